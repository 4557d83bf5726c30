// The emulator catalog: an INI file with one section per image, named by the
// MD5 of the big-endian image. RefMD5 points at another section whose fields
// this one takes where it states none of its own.
#include "common/catalog/emulator_catalog.h"

#include "common/platform/files.h"
#include "common/text/errno_text.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "common/catalog/catalog_parsers.h"
#include "common/catalog/sorted_index.h"

namespace catalog {
namespace {

std::string_view trim(std::string_view s)
{
    const auto begin = s.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) return {};
    const auto end = s.find_last_not_of(" \t\r");
    return s.substr(begin, end - begin + 1);
}

// The file writes its CRC words without leading zeros ("272EA8C").
bool parseCrcWord(std::string_view text, std::uint32_t& out)
{
    if (text.empty() || text.size() > 8) return false;
    char padded[8];
    std::fill(padded, padded + 8 - text.size(), '0');
    std::copy(text.begin(), text.end(), padded + 8 - text.size());
    return detail::parseCrc({padded, 8}, out);
}

std::optional<bool> yesNo(std::string_view value)
{
    if (value == "Yes") return true;
    if (value == "No") return false;
    return std::nullopt;
}

constexpr std::uint32_t NoReference = std::uint32_t(-1);
// Offsets and counts are kept in 32 bits; no real catalog comes near.
constexpr std::uint64_t Largest = std::uint32_t(-1) - 1;

bool md5Less(const Md5& a, const Md5& b) { return std::memcmp(a.data(), b.data(), a.size()) < 0; }

} // namespace

using Section = EmulatorCatalog::Section;
static_assert(sizeof(Section) == 44 && alignof(Section) == 4 && std::is_trivially_copyable_v<Section>,
              "the cache file holds sections as they lie in memory");

namespace {

std::optional<bool> factOf(const Section& s, std::uint8_t known, std::uint8_t value)
{
    if (!(s.facts & known)) return std::nullopt;
    return (s.facts & value) != 0;
}

void setFact(Section& s, std::uint8_t known, std::uint8_t value, std::optional<bool> fact)
{
    s.facts = std::uint8_t(s.facts & ~(known | value));
    if (fact) s.facts = std::uint8_t(s.facts | known | (*fact ? value : 0));
}

} // namespace

// What the views of an EmulatorCatalog point into: the arrays a scan made, or
// the bytes of a cache file.
struct EmulatorCatalog::Storage {
    std::vector<Section> sections;
    std::string names;
    std::vector<std::uint32_t> byMd5, byPair;
    detail::FileText file;
    // The views, into one or the other.
    const Section* sectionsAt = nullptr;
    std::size_t count = 0;
    std::string_view namesAt;
    const std::uint32_t* byMd5At = nullptr;
    const std::uint32_t* byPairAt = nullptr;
    std::size_t pairs = 0;
    void viewArrays()
    {
        sectionsAt = sections.data();
        count = sections.size();
        namesAt = names;
        byMd5At = byMd5.data();
        byPairAt = byPair.data();
        pairs = byPair.size();
    }
};

const EmulatorCatalog::Storage& EmulatorCatalog::data() const
{
    static const Storage none;
    return storage_ ? *storage_ : none;
}

std::size_t EmulatorCatalog::size() const { return data().count; }

// Reads the file line by line into an EmulatorCatalog. The first fault ends
// the reading; a second section for one MD5 is found at the end, and told
// instead when it came first, as a reader that stopped there would have.
class EmulatorScan {
public:
    explicit EmulatorScan(const std::string& path) : storage_(std::make_shared<EmulatorCatalog::Storage>())
    {
        built_.path_ = path;
        built_.name_ = detail::fileNameOf(path);
    }

    // Room from the file's size: a section takes well over 64 bytes of text.
    // Pages of the reserve that no section reaches are never touched.
    void reserveFor(std::uint64_t bytes)
    {
        const std::size_t sections = std::size_t(std::min<std::uint64_t>(bytes / 64 + 1, 1u << 20));
        storage_->sections.reserve(sections);
        references_.reserve(sections / 2);
        storage_->names.reserve(std::size_t(std::min<std::uint64_t>(bytes / 2 + 1, 64u << 20)));
    }

    // False once the text is known not to be a catalog: the rest need not be read.
    bool line(std::string_view line)
    {
        if (++lineNumber_ > Largest) return fail("the catalog is too large");
        if (lineNumber_ == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
        line = trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') return true;
        auto& sections = storage_->sections;
        if (line[0] == '[') {
            Section section;
            if (line.back() != ']'
                || !fromHex(trim(line.substr(1, line.size() - 2)), section.md5.data(), section.md5.size()))
                return fail("a section must be named by the 32-digit MD5 of an image");
            section.line = std::uint32_t(lineNumber_);
            sections.push_back(section);
            return true;
        }
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) return fail("expected a section or a KEY=VALUE line");
        if (sections.empty()) return fail("a value before the first section");
        const std::string_view key = trim(line.substr(0, equals));
        const std::string_view value = trim(line.substr(equals + 1));
        Section& section = sections.back();
        if (key == "GoodName") {
            std::string& names = storage_->names;
            if (names.size() + value.size() > Largest) return fail("the catalog is too large");
            section.nameAt = std::uint32_t(names.size());
            section.nameLength = std::uint32_t(value.size());
            names.append(value);
            section.status = std::uint8_t(statusFromTags(value).value_or(DumpStatus::Listed));
        } else if (key == "CRC") {
            const auto blank = value.find(' ');
            if (blank == std::string_view::npos || !parseCrcWord(value.substr(0, blank), section.crc1)
                || !parseCrcWord(trim(value.substr(blank + 1)), section.crc2))
                return fail("CRC must be two hex numbers of up to 8 digits");
            section.facts |= EmulatorCatalog::HasCrc;
        } else if (key == "SaveType") {
            SaveType type = SaveType::NotStated;
            if (value == "None") type = SaveType::None;
            else if (value == "Eeprom 4KB") type = SaveType::Eeprom4K;
            else if (value == "Eeprom 16KB") type = SaveType::Eeprom16K;
            else if (value == "SRAM") type = SaveType::Sram;
            else if (value == "Flash RAM") type = SaveType::FlashRam;
            // Another word is a save type this reader does not know: not stated.
            if (type != SaveType::NotStated) section.saveType = std::uint8_t(type);
        } else if (key == "Players") {
            unsigned players = 0;
            for (char c : value) {
                if (c < '0' || c > '9' || players > 99) return fail("Players must be a number");
                players = players * 10 + unsigned(c - '0');
            }
            section.players = std::uint16_t(players);
        } else if (key == "Rumble") {
            setFact(section, EmulatorCatalog::RumbleKnown, EmulatorCatalog::Rumble, yesNo(value));
        } else if (key == "Mempak") {
            setFact(section, EmulatorCatalog::PakKnown, EmulatorCatalog::Pak, yesNo(value));
        } else if (key == "Transferpak") {
            setFact(section, EmulatorCatalog::TransferKnown, EmulatorCatalog::Transfer, yesNo(value));
        } else if (key == "RefMD5") {
            Md5 ref;
            if (!fromHex(value, ref.data(), ref.size())) return fail("RefMD5 must be a 32-digit MD5");
            const auto at = std::uint32_t(sections.size() - 1);
            if (!references_.empty() && references_.back().first == at)
                references_.back().second = ref;
            else
                references_.emplace_back(at, ref);
        }
        // Emulator settings (CountPerOp, Status, ...) are not catalog facts.
        return true;
    }

    bool finish(EmulatorCatalog& out, CatalogError& error)
    {
        auto& sections = storage_->sections;
        if (!failed_ && sections.empty()) fail("no image is listed");
        auto& byMd5 = storage_->byMd5;
        byMd5.resize(sections.size());
        for (std::size_t i = 0; i < sections.size(); ++i) byMd5[i] = std::uint32_t(i);
        std::sort(byMd5.begin(), byMd5.end(), [&](std::uint32_t a, std::uint32_t b) {
            const int order = std::memcmp(sections[a].md5.data(), sections[b].md5.data(), 16);
            return order != 0 ? order < 0 : a < b;
        });
        // Every section read lies before a fault, so a repeated MD5 is the first fault.
        if (const std::size_t repeated = firstRepeatedSection()) {
            error = {built_.path_, repeated, "this MD5 has a section already"};
            return false;
        }
        if (failed_) {
            error = {built_.path_, failLine_, failMessage_};
            return false;
        }
        storage_->viewArrays();
        built_.storage_ = storage_;
        followReferences();
        auto& byPair = storage_->byPair;
        for (std::size_t i = 0; i < sections.size(); ++i)
            if (sections[i].facts & EmulatorCatalog::HasCrc) byPair.push_back(std::uint32_t(i));
        std::sort(byPair.begin(), byPair.end(), [&](std::uint32_t a, std::uint32_t b) {
            const std::uint64_t ka = detail::pairKey(sections[a].crc1, sections[a].crc2);
            const std::uint64_t kb = detail::pairKey(sections[b].crc1, sections[b].crc2);
            return ka != kb ? ka < kb : a < b;
        });
        storage_->viewArrays();
        out = std::move(built_);
        return true;
    }

private:
    bool fail(std::string message)
    {
        failed_ = true;
        failLine_ = lineNumber_;
        failMessage_ = std::move(message);
        return false;
    }

    // The line of the earliest section whose MD5 an earlier one has; 0 if none.
    // Sorted by MD5 then file order, a repeat follows its first.
    std::size_t firstRepeatedSection() const
    {
        const auto& order = storage_->byMd5;
        const auto& sections = storage_->sections;
        std::size_t first = 0;
        for (std::size_t k = 1; k < order.size(); ++k) {
            const Section& repeat = sections[order[k]];
            if (repeat.md5 == sections[order[k - 1]].md5 && (first == 0 || repeat.line < first)) first = repeat.line;
        }
        return first;
    }

    // Takes what a section does not state from the section it names, following
    // chains; a chain that loops or names nothing stops there. Sections are
    // done in file order, each from the others as they stand by then.
    void followReferences()
    {
        auto& sections = storage_->sections;
        std::vector<std::uint32_t> target(sections.size(), NoReference);
        for (const auto& [section, md5] : references_)
            if (auto found = built_.findMd5(md5)) target[section] = std::uint32_t(*found);
        for (std::size_t i = 0; i < sections.size(); ++i) {
            std::size_t at = i;
            for (std::size_t steps = 0; target[at] != NoReference && steps < sections.size(); ++steps) {
                if (target[at] == i) break;
                at = target[at];
                const Section& from = sections[at];
                Section& s = sections[i];
                if (!(s.facts & EmulatorCatalog::HasCrc) && (from.facts & EmulatorCatalog::HasCrc)) {
                    s.facts |= EmulatorCatalog::HasCrc;
                    s.crc1 = from.crc1;
                    s.crc2 = from.crc2;
                }
                if (s.saveType == std::uint8_t(SaveType::NotStated)) s.saveType = from.saveType;
                if (s.players == 0) s.players = from.players;
                for (const auto& [known, value] : {std::pair{EmulatorCatalog::RumbleKnown, EmulatorCatalog::Rumble},
                                                  std::pair{EmulatorCatalog::PakKnown, EmulatorCatalog::Pak},
                                                  std::pair{EmulatorCatalog::TransferKnown, EmulatorCatalog::Transfer}})
                    if (!(s.facts & known)) setFact(s, known, value, factOf(from, known, value));
            }
        }
    }

    std::shared_ptr<EmulatorCatalog::Storage> storage_;
    EmulatorCatalog built_; // its path and name; its views once finished
    std::vector<std::pair<std::uint32_t, Md5>> references_; // section, the MD5 its RefMD5 names
    std::size_t lineNumber_ = 0;
    bool failed_ = false;
    std::size_t failLine_ = 0;
    std::string failMessage_;
};

bool EmulatorCatalog::fromText(std::string_view text, const std::string& path, EmulatorCatalog& out,
                               CatalogError& error)
{
    EmulatorScan scan(path);
    scan.reserveFor(text.size());
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        if (!scan.line(text.substr(at, end - at))) break;
        at = end + 1;
    }
    return scan.finish(out, error);
}

bool EmulatorCatalog::open(const std::filesystem::path& file, EmulatorCatalog& out, CatalogError& error)
{
    const std::string path = platform::files::pathText(file);
    std::uint64_t size = 0;
    const platform::files::Fd fd(detail::openCatalogFile(path, size, error));
    if (!fd) return false;
    EmulatorScan scan(path);
    scan.reserveFor(size);
    // A small buffer used over and over: the whole file in memory would cost
    // more pages than all that is kept of it.
    std::size_t capacity = 16 << 10;
    auto buffer = std::make_unique<char[]>(capacity);
    std::size_t kept = 0; // an unfinished line, at the buffer's start
    std::uint64_t offset = 0;
    bool reading = true;
    while (reading) {
        if (kept == capacity) { // a line longer than the buffer
            auto larger = std::make_unique<char[]>(capacity * 2);
            std::memcpy(larger.get(), buffer.get(), kept);
            buffer = std::move(larger);
            capacity *= 2;
        }
        const auto n = platform::files::readAt(fd.get(), offset, reinterpret_cast<std::uint8_t*>(buffer.get()) + kept,
                                               capacity - kept);
        if (!n) {
            error = {path, 0, "cannot be read: " + common::errnoReason(errno)};
            return false;
        }
        if (*n == 0) break;
        offset += *n;
        const std::string_view data(buffer.get(), kept + *n);
        std::size_t at = 0;
        for (std::size_t end; (end = data.find('\n', at)) != std::string_view::npos; at = end + 1) {
            if (!scan.line(data.substr(at, end - at))) {
                reading = false;
                break;
            }
        }
        kept = reading ? data.size() - at : 0;
        std::memmove(buffer.get(), buffer.get() + at, kept);
    }
    if (kept > 0) scan.line({buffer.get(), kept});
    return scan.finish(out, error);
}

namespace {

// The cache file: this header, the catalog's path, then the sections, the
// two sorted indexes and the names, each as it lies in memory. It is only
// ever read back by the build that wrote it, so the layout may change with
// IndexVersion; any other file is read past.
constexpr char IndexMagic[8] = {'N', '6', '4', 'C', 'A', 'T', 'I', 'X'};
constexpr std::uint32_t IndexVersion = 1;
constexpr std::uint32_t ByteOrderMark = 0x01020304;

struct IndexHeader {
    char magic[8];
    std::uint32_t version, byteOrder, sectionSize;
    std::uint32_t count, pairs, namesSize, pathSize, spare;
    std::uint64_t device, inode, size;
    std::int64_t mtimeNs, ctimeNs;
};
static_assert(sizeof(IndexHeader) == 80);

std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t(3); }

IndexHeader headerFor(const platform::files::FileStatus& source, const std::string& path)
{
    IndexHeader h{};
    std::memcpy(h.magic, IndexMagic, sizeof h.magic);
    h.version = IndexVersion;
    h.byteOrder = ByteOrderMark;
    h.sectionSize = sizeof(Section);
    h.pathSize = std::uint32_t(path.size());
    h.device = source.identity.volume;
    h.inode = source.identity.file;
    h.size = source.size;
    h.mtimeNs = source.modifiedNs;
    h.ctimeNs = source.changedNs;
    return h;
}

// The file's bytes as a catalog, when they were made from `path` as it is now
// and every offset and index in them stays inside them.
bool readIndex(const std::string& cacheFile, const std::string& path, const platform::files::FileStatus& source,
               const std::shared_ptr<EmulatorCatalog::Storage>& storage)
{
    const platform::files::Fd fd = platform::files::openForReadingAt(platform::files::CurrentFolder, cacheFile.c_str());
    if (!fd) return false;
    const auto st = platform::files::statusOf(fd.get());
    // A catalog's cache is well under this; anything larger is not ours.
    constexpr std::uint64_t Limit = 256u << 20;
    if (!st || !st->regular || st->size < sizeof(IndexHeader) || st->size > Limit
        || !storage->file.read(fd.get(), std::size_t(st->size)))
        return false;
    const std::string_view bytes = storage->file.text();
    if (bytes.size() < sizeof(IndexHeader)) return false;
    IndexHeader h;
    std::memcpy(&h, bytes.data(), sizeof h);
    IndexHeader expected = headerFor(source, path);
    if (std::memcmp(h.magic, expected.magic, sizeof h.magic) != 0 || h.version != IndexVersion
        || h.byteOrder != ByteOrderMark || h.sectionSize != sizeof(Section) || h.pathSize != path.size()
        || h.device != expected.device || h.inode != expected.inode || h.size != expected.size
        || h.mtimeNs != expected.mtimeNs || h.ctimeNs != expected.ctimeNs || h.count == 0 || h.pairs > h.count)
        return false;
    const std::uint64_t pathAt = sizeof(IndexHeader);
    const std::uint64_t sectionsAt = pathAt + padded(h.pathSize);
    const std::uint64_t byMd5At = sectionsAt + std::uint64_t(h.count) * sizeof(Section);
    const std::uint64_t byPairAt = byMd5At + std::uint64_t(h.count) * 4;
    const std::uint64_t namesAt = byPairAt + std::uint64_t(h.pairs) * 4;
    if (namesAt + h.namesSize != bytes.size() || bytes.substr(pathAt, h.pathSize) != path) return false;
    // The buffer is page-aligned and every offset a multiple of four.
    const auto* sections = reinterpret_cast<const Section*>(bytes.data() + sectionsAt);
    const auto* byMd5 = reinterpret_cast<const std::uint32_t*>(bytes.data() + byMd5At);
    const auto* byPair = reinterpret_cast<const std::uint32_t*>(bytes.data() + byPairAt);
    for (std::size_t i = 0; i < h.count; ++i) {
        const Section& s = sections[i];
        if (std::uint64_t(s.nameAt) + s.nameLength > h.namesSize || s.saveType > std::uint8_t(SaveType::FlashRam)
            || s.status > std::uint8_t(DumpStatus::NotChecked) || (s.facts & 0x80) || byMd5[i] >= h.count)
            return false;
    }
    for (std::size_t i = 0; i < h.pairs; ++i)
        if (byPair[i] >= h.count) return false;
    storage->sectionsAt = sections;
    storage->count = h.count;
    storage->namesAt = bytes.substr(namesAt, h.namesSize);
    storage->byMd5At = byMd5;
    storage->byPairAt = byPair;
    storage->pairs = h.pairs;
    return true;
}

// Writes the cache file whole or not at all: to a temporary beside it, then
// moved over it, so a reader sees the old file or the new one.
bool writeIndex(const std::filesystem::path& cacheFile, const IndexHeader& header, const std::string& path,
                const EmulatorCatalog::Storage& made)
{
    std::error_code ignored;
    if (cacheFile.has_parent_path()) std::filesystem::create_directories(cacheFile.parent_path(), ignored);
    const std::string target = platform::files::pathText(cacheFile);
    platform::files::TempFile temp;
    if (!temp.create(target, 0600)) return false;
    static const char zeros[4] = {};
    const struct Piece {
        const void* data;
        std::size_t size;
    } pieces[] = {
        {&header, sizeof header},
        {path.data(), path.size()},
        {zeros, padded(path.size()) - path.size()},
        {made.sectionsAt, made.count * sizeof(Section)},
        {made.byMd5At, made.count * sizeof(std::uint32_t)},
        {made.byPairAt, made.pairs * sizeof(std::uint32_t)},
        {made.namesAt.data(), made.namesAt.size()},
    };
    for (const Piece& piece : pieces)
        if (platform::files::writeAll(temp.fd(), static_cast<const std::uint8_t*>(piece.data), piece.size)
            != platform::files::IoResult::Ok)
            return false; // the temporary goes with `temp`
    if (!temp.finish() || !temp.replace(target)) return false;
    // What a writer killed before its move left here: only files shown to be
    // ours and abandoned go.
    platform::files::sweepTemporaryFiles(platform::files::folderOf(target));
    return true;
}

} // namespace

bool EmulatorCatalog::openCached(const std::filesystem::path& file, const std::filesystem::path& cacheFile,
                                 EmulatorCatalog& out, CatalogError& error)
{
    const std::string path = platform::files::pathText(file);
    const auto source = platform::files::statusOfPath(path);
    if (!source || path.size() > 4096) return open(file, out, error);
    auto storage = std::make_shared<Storage>();
    if (readIndex(platform::files::pathText(cacheFile), path, *source, storage)) {
        EmulatorCatalog cached;
        cached.path_ = path;
        cached.name_ = detail::fileNameOf(path);
        cached.fromCache_ = true;
        cached.storage_ = std::move(storage);
        out = std::move(cached);
        return true;
    }
    EmulatorCatalog fresh;
    if (!open(file, fresh, error)) return false;
    // Kept for the next run, under the identity seen before the read: a file
    // changed meanwhile has another one now, so this copy is never taken for it.
    const Storage& made = fresh.data();
    IndexHeader header = headerFor(*source, path);
    header.count = std::uint32_t(made.count);
    header.pairs = std::uint32_t(made.pairs);
    header.namesSize = std::uint32_t(made.namesAt.size());
    writeIndex(cacheFile, header, path, made);
    out = std::move(fresh);
    return true;
}

CatalogEntry EmulatorCatalog::entry(std::size_t i) const
{
    const Storage& d = data();
    if (i >= d.count) throw std::out_of_range("no such catalog entry");
    const Section& s = d.sectionsAt[i];
    CatalogEntry e;
    e.game = std::string(d.namesAt.substr(s.nameAt, s.nameLength));
    e.romName = e.game;
    e.status = DumpStatus(s.status);
    e.md5 = s.md5;
    if (s.facts & HasCrc) e.headerCrc = std::array<std::uint32_t, 2>{s.crc1, s.crc2};
    e.saveType = SaveType(s.saveType);
    e.players = s.players;
    e.rumble = factOf(s, RumbleKnown, Rumble);
    e.controllerPak = factOf(s, PakKnown, Pak);
    e.transferPak = factOf(s, TransferKnown, Transfer);
    return e;
}

std::optional<std::size_t> EmulatorCatalog::findMd5(const Md5& md5) const
{
    const Storage& d = data();
    const std::uint32_t* end = d.byMd5At + d.count;
    const auto it = std::lower_bound(d.byMd5At, end, md5, [&](std::uint32_t i, const Md5& key) {
        return md5Less(d.sectionsAt[i].md5, key);
    });
    if (it == end || d.sectionsAt[*it].md5 != md5) return std::nullopt;
    return *it;
}

std::optional<std::size_t> EmulatorCatalog::findHeaderPair(std::uint32_t crc1, std::uint32_t crc2) const
{
    const Storage& d = data();
    const std::uint64_t key = detail::pairKey(crc1, crc2);
    auto keyOf = [&](std::uint32_t i) { return detail::pairKey(d.sectionsAt[i].crc1, d.sectionsAt[i].crc2); };
    const std::uint32_t* last = d.byPairAt + d.pairs;
    const auto begin =
        std::lower_bound(d.byPairAt, last, key, [&](std::uint32_t i, std::uint64_t k) { return keyOf(i) < k; });
    auto end = begin;
    while (end != last && keyOf(*end) == key) ++end;
    if (begin == end) return std::nullopt;
    for (auto it = begin; it != end; ++it)
        if (DumpStatus(d.sectionsAt[*it].status) == DumpStatus::Verified) return *it;
    return *begin;
}

Catalog EmulatorCatalog::toCatalog() const
{
    Catalog result;
    result.kind = CatalogKind::Emulator;
    result.path = path_;
    result.name = name_;
    const std::size_t count = size();
    result.entries.reserve(count);
    result.games.reserve(count);
    result.gameOf.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        result.entries.push_back(entry(i));
        result.gameOf.push_back(result.games.size());
        result.games.push_back(result.entries.back().game);
    }
    return result;
}

namespace detail {

bool parseEmulatorCatalog(std::string_view text, const std::string& path, Catalog& out, CatalogError& error)
{
    EmulatorCatalog read;
    if (!EmulatorCatalog::fromText(text, path, read, error)) return false;
    out = read.toCatalog();
    return true;
}

} // namespace detail
} // namespace catalog
