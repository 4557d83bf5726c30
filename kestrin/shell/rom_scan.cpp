#include "kestrin/shell/rom_scan.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <numeric>
#include <functional>
#include <thread>

#include "kestrin/engine/byte_size.h"
#include "common/platform/cores.h"
#include "common/platform/files.h"
#include "kestrin/engine/notices.h"
#include "kestrin/engine/reorder.h"
#include "kestrin/archives/archives.h"

namespace kestrin {

std::string_view pathFileName(std::string_view path) { return platform::files::fileNameOf(path); }

std::string_view entryFileName(std::string_view entryName)
{
    const auto slash = entryName.find_last_of("/\\");
    return slash == std::string_view::npos ? entryName : entryName.substr(slash + 1);
}

std::string_view pathExtension(std::string_view fileName) { return fileExtension(fileName); }

int compareNoCase(std::string_view a, std::string_view b)
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        auto fold = [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return (u >= 'A' && u <= 'Z') ? u + ('a' - 'A') : u;
        };
        const int ca = fold(a[i]);
        const int cb = fold(b[i]);
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

std::string romCellText(const RomEntry& entry, int column)
{
    std::string scratch;
    return std::string(romCellView(entry, column, scratch));
}

std::string_view romCellView(const RomEntry& entry, int column, std::string& scratch)
{
    switch (column) {
    case ColFileName: return romFileName(entry);
    case ColExt: return pathExtension(romFileName(entry));
    case ColByteOrder: return byteOrderLabel(entry.byteOrder);
    case ColRegion: return regionLabel(entry.header.countryCode);
    case ColSize: scratch = formatByteSize(entry.fileSize); return scratch;
    case ColZipFileName: return pathFileName(entry.archivePath);
    default: return {};
    }
}

std::string catalogCellText(const RowCatalog& catalog, int column)
{
    switch (column) {
    case ColGame: return catalog.game;
    case ColStatus: return catalog.status;
    case ColSaveType: return catalog.saveType;
    default: return {};
    }
}

namespace {

int compareNumbers(std::uint32_t a, std::uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Region names are compared as the list shows them, cut to 19 characters.
constexpr std::size_t RegionKeyCapacity = 20;

int compareKeys(const RomEntry& a, const RomEntry& b, int column)
{
    switch (column) {
    case ColExt:
        return compareNoCase(pathExtension(romFileName(a)), pathExtension(romFileName(b)));
    case ColByteOrder:
        return compareNumbers(a.byteOrder, b.byteOrder);
    case ColRegion:
        return compareNoCase(regionName(a.header.countryCode, RegionKeyCapacity),
                             regionName(b.header.countryCode, RegionKeyCapacity));
    case ColSize:
        return compareNumbers(a.fileSize, b.fileSize);
    case ColZipFileName:
        return compareNoCase(pathFileName(a.archivePath), pathFileName(b.archivePath));
    default:
        return compareNoCase(romFileName(a), romFileName(b));
    }
}

bool equalsNoCase(std::string_view a, std::string_view b) { return a.size() == b.size() && compareNoCase(a, b) == 0; }

// Text after the last dot of a name, without the dot.
std::string_view bareExtension(std::string_view name)
{
    const auto ext = pathExtension(name);
    return ext.empty() ? ext : ext.substr(1);
}

} // namespace

int compareRomEntries(const RomEntry& first, const RomEntry& second, int column, bool descending)
{
    const RomEntry& a = descending ? second : first;
    const RomEntry& b = descending ? first : second;
    if (const int key = compareKeys(a, b, column)) return key;
    return compareNoCase(romFileName(first), romFileName(second));
}

std::vector<int> sortedRowOrder(const std::vector<RomEntry>& rows, int column, bool descending)
{
    return sortedRowOrder(rows, {}, column, descending);
}

std::vector<int> sortedRowOrder(const std::vector<RomEntry>& rows, const std::vector<RowCatalog>& catalog,
                                int column, bool descending)
{
    // Keys are folded for case once, so the sort compares ready values.
    struct Key {
        std::uint32_t number = 0;
        std::string text;
        std::string name;
        std::uint64_t head = 0; // the name's first 8 bytes, most significant first: most compares end there
    };
    auto folded = [](std::string_view text) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        return out;
    };
    std::vector<Key> keys(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const RomEntry& e = rows[i];
        Key& k = keys[i];
        k.name = folded(romFileName(e));
        for (std::size_t b = 0; b < 8; ++b)
            k.head = k.head << 8 | (b < k.name.size() ? static_cast<unsigned char>(k.name[b]) : 0u);
        switch (column) {
        case ColExt: k.text = folded(pathExtension(romFileName(e))); break;
        case ColByteOrder: k.number = e.byteOrder; break;
        case ColRegion: k.text = folded(regionName(e.header.countryCode, RegionKeyCapacity)); break;
        case ColSize: k.number = e.fileSize; break;
        case ColZipFileName: k.text = folded(pathFileName(e.archivePath)); break;
        case ColGame:
        case ColStatus:
        case ColSaveType:
            if (i < catalog.size()) k.text = folded(catalogCellText(catalog[i], column));
            break;
        default: break; // the name is the key itself
        }
    }
    const bool byName = column < ColExt || column >= ListColumnCount;
    std::vector<int> order(rows.size());
    if (byName) {
        // The name alone: compact pairs of head and row sort with few misses,
        // the whole names compared only where the heads tie (names never hold
        // a zero byte, so the padded heads order as the names do); equal
        // names keep their order, as a stable sort keeps it.
        struct NameKey {
            std::uint64_t head;
            std::uint32_t row;
        };
        std::vector<NameKey> byHead(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) byHead[i] = {keys[i].head, static_cast<std::uint32_t>(i)};
        std::sort(byHead.begin(), byHead.end(), [&](const NameKey& a, const NameKey& b) {
            if (a.head != b.head) return descending ? a.head > b.head : a.head < b.head;
            if (const int c = keys[a.row].name.compare(keys[b.row].name)) return descending ? c > 0 : c < 0;
            return a.row < b.row;
        });
        for (std::size_t i = 0; i < rows.size(); ++i) order[i] = static_cast<int>(byHead[i].row);
        return order;
    }
    std::iota(order.begin(), order.end(), 0);
    // Names never hold a zero byte, so the padded heads order as the names do.
    auto nameBefore = [](const Key& a, const Key& b) { return a.head != b.head ? a.head < b.head : a.name < b.name; };
    std::stable_sort(order.begin(), order.end(), [&](int ia, int ib) {
        const Key& a = keys[static_cast<std::size_t>(descending ? ib : ia)];
        const Key& b = keys[static_cast<std::size_t>(descending ? ia : ib)];
        if (a.number != b.number) return a.number < b.number;
        if (const int c = a.text.compare(b.text)) return c < 0;
        // Ties go by ascending name whatever the direction.
        return nameBefore(keys[static_cast<std::size_t>(ia)], keys[static_cast<std::size_t>(ib)]);
    });
    return order;
}

RomScanner::RomScanner(const Settings& settings, Notices& notices) : settings_(settings), notices_(notices) {}

bool RomScanner::scanRomFolder(const std::string& folder)
{
    // A FIFO named like a folder cannot stall the scan: the seam never blocks on one.
    platform::files::OpenFolder dir;
    if (!dir.open(folder)) {
        skipped_.push_back({folder, errno});
        return false;
    }
    const auto identity = dir.identity();
    if (!identity) return false;
    if (!visited_.insert(*identity).second) return true; // reached again through a link: its rows are there
    std::vector<platform::files::FolderEntry> listed;
    if (!dir.list(listed)) {
        skipped_.push_back({folder, errno});
        return false;
    }

    // The folder's entries in their order; plain files are probed after the
    // read, a batch at a time and on several threads over many files, then
    // every row goes in in order. An item stays small: thousands of them are
    // moved while the list grows.
    struct Item {
        enum Kind : std::uint8_t { Plain, Archive, Folder } kind;
        std::string path;
        std::uint32_t plain = 0; // a plain file's place among the plain files
    };
    std::vector<Item> items;
    std::size_t plainCount = 0;
    for (const platform::files::FolderEntry& item : listed) {
        const std::string_view name(item.name);
        std::string full = platform::files::joinedPath(folder, name);
        if (full.size() >= platform::files::LongestPath) { // cannot be opened as one path
            skipped_.push_back({full, ENAMETOOLONG});
            continue;
        }
        if (platform::files::isTemporaryName(name)) {
            // Our own unfinished file, never a ROM: one left by a crash is cleared away.
            platform::files::removeStaleTemporary(full);
            continue;
        }

        if (item.kind == platform::files::EntryKind::Folder) {
            if (settings_.ViewSubdirectories) items.push_back({Item::Folder, std::move(full), 0});
            continue; // a folder never becomes a row
        }
        if (item.kind != platform::files::EntryKind::Regular) continue; // FIFOs, devices and sockets are never opened
        // Numbered backups ("Game.v64.bak.~2~", beside the user's own) are backups too.
        if (!settings_.ViewBackups
            && equalsNoCase(bareExtension(platform::files::withoutBackupNumber(name)), settings_.ExtBackup))
            continue;
        if (isArchiveFileName(full)) items.push_back({Item::Archive, std::move(full), 0});
        else items.push_back({Item::Plain, std::move(full), std::uint32_t(plainCount++)});
    }

    const int folderFd = dir.at();
    // The plain files' rows and notices, in the order met; a file without a
    // row leaves its place empty.
    std::vector<RomEntry> probed(plainCount);
    std::vector<char> hasRow(plainCount, 0);
    struct PlainNotice {
        std::size_t plain;
        Notice notice;
    };
    // What each thread's files said, the thread's notices in its order.
    struct Recorder : Notices {
        std::vector<PlainNotice> said;
        std::size_t current = 0;
        void notify(const Notice& notice) override { said.push_back({current, notice}); }
    };
    std::atomic<std::size_t> next{0};
    auto probeSome = [&](Recorder& recorder) {
        // Each thread reads through a reader of its own, a batch at a time.
        constexpr std::size_t Batch = 64;
        platform::files::HeadReader reader;
        std::uint8_t headers[Batch][RomHeaderSize];
        platform::files::FileHead heads[Batch];
        std::size_t plains[Batch];
        for (;;) {
            const std::size_t from = next.fetch_add(Batch);
            if (from >= items.size()) return;
            std::size_t count = 0;
            for (std::size_t i = from; i < std::min(items.size(), from + Batch); ++i) {
                const Item& it = items[i];
                if (it.kind != Item::Plain) continue;
                heads[count] = {dir.nameFor(it.path), headers[count], RomHeaderSize};
                plains[count++] = it.plain;
            }
            reader.read(folderFd, {heads, count}, mayBeRomFile);
            for (std::size_t k = 0; k < count; ++k) {
                recorder.current = plains[k];
                hasRow[plains[k]] = romFromHead(heads[k], probed[plains[k]], recorder);
            }
        }
    };
    // A helper pays for itself only over many files.
    constexpr std::size_t FilesPerHelper = 512;
    const unsigned helpers =
        unsigned(std::min<std::size_t>(std::clamp(platform::cores::usable(), 1u, 4u) - 1, plainCount / FilesPerHelper));
    std::vector<Recorder> recorders(helpers + 1);
    std::vector<std::thread> threads;
    for (unsigned k = 0; k < helpers; ++k) threads.emplace_back(probeSome, std::ref(recorders[k + 1]));
    probeSome(recorders[0]);
    for (std::thread& t : threads) t.join();
    // Notices go out in the files' order, as probing one file after the other gives them.
    std::vector<PlainNotice> said;
    for (Recorder& r : recorders) said.insert(said.end(), r.said.begin(), r.said.end());
    std::stable_sort(said.begin(), said.end(),
                     [](const PlainNotice& a, const PlainNotice& b) { return a.plain < b.plain; });

    entries_.reserve(entries_.size() + plainCount);
    auto notice = said.begin();
    for (Item& it : items) {
        switch (it.kind) {
        case Item::Folder: scanRomFolder(it.path); break;
        case Item::Archive: addRomFile(it.path, folderFd, dir.nameFor(it.path)); break;
        case Item::Plain: {
            const std::size_t k = it.plain;
            for (; notice != said.end() && notice->plain == k; ++notice) notices_.notify(notice->notice);
            if (!hasRow[k]) break;
            RomEntry& entry = probed[k];
            entry.path = std::move(it.path);
            entries_.push_back(std::move(entry));
            break;
        }
        }
    }
    return true;
}

bool RomScanner::addRomFile(const std::string& path)
{
    return addRomFile(path, platform::files::CurrentFolder, path.c_str());
}

bool RomScanner::addRomFile(const std::string& path, int folderFd, const char* name)
{
    RomEntry entry;
    entry.path = path;
    if (isArchiveFileName(path)) {
        bool added = false;
        std::size_t cursor = 0;
        while (probeArchivedRom(entry, cursor)) {
            entries_.push_back(std::move(entry));
            added = true;
            entry = RomEntry();
            entry.path = path;
        }
        return added;
    }
    if (!probeRomFileAt(folderFd, name, entry, notices_)) return false;
    entries_.push_back(std::move(entry));
    return true;
}

std::vector<RomEntry> scanRomsDir(const Settings& settings, Notices& notices)
{
    RomScanner scanner(settings, notices);
    if (!settings.RomsDir.empty()) scanner.scanRomFolder(settings.RomsDir);
    return std::move(scanner.entries());
}

} // namespace kestrin
