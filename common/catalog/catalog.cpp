/*
 * Turns catalog values into display text, converts between bytes and hex, and loads a catalog
 * file. Loading opens the file, reads it whole into page-backed memory and hands the text to
 * parseCatalog, which picks one of three readers from the first non-blank character or word.
 * loadCatalogFile goes through openCatalogFile first, because the size it reports sets the size of
 * the read buffer. statusFromTags and the hex helpers serve the readers in detail, which call
 * datStatus to turn a DAT rom's name and status words into a verdict.
 */
#include "common/catalog/catalog.h"

#include "common/text/errno_text.h"
#include "common/text/hex.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "common/platform/files.h"
#include "common/platform/user_folders.h"

#include "common/catalog/catalog_parsers.h"
#include "common/catalog/catalog_text.h"

namespace catalog {

// Every enumerator has its own case; the trailing return only covers a value outside the
// enumeration, such as one made by a cast.
std::string_view statusName(DumpStatus status)
{
    switch (status) {
    case DumpStatus::Verified: return "Verified";
    case DumpStatus::BadDump: return "Bad Dump";
    case DumpStatus::Hack: return "Hack";
    case DumpStatus::Trained: return "Trained";
    case DumpStatus::Overdump: return "Overdump";
    case DumpStatus::Fixed: return "Fixed";
    case DumpStatus::Alternate: return "Alternate";
    case DumpStatus::Translated: return "Translated";
    case DumpStatus::Listed: return "Listed";
    case DumpStatus::Unknown: return "Unknown";
    case DumpStatus::NotChecked: return "Not Checked";
    }
    return "Unknown";
}

// Marks every verdict that any bracketed tag fits, then returns the first marked one in the
// table's order, so the table's order alone decides precedence. Example: "Game [t1][b2]" marks
// Trained and BadDump, and BadDump is returned because it comes first.
std::optional<DumpStatus> statusFromTags(std::string_view name)
{
    // The worst tag wins: a trained copy of a bad dump is still a bad dump.
    static constexpr struct {
        char tag;
        DumpStatus status;
    } order[] = {{'b', DumpStatus::BadDump}, {'o', DumpStatus::Overdump}, {'h', DumpStatus::Hack},
                 {'t', DumpStatus::Trained}, {'f', DumpStatus::Fixed},    {'T', DumpStatus::Translated},
                 {'a', DumpStatus::Alternate}, {'!', DumpStatus::Verified}};
    bool seen[std::size(order)] = {};
    // Each search starts one byte after the last '[', so in "[[b]" the tag "[b" fits nothing and
    // the next tag, "b", marks BadDump; an unclosed '[' ends the scan.
    for (std::size_t at = name.find('['); at != std::string_view::npos; at = name.find('[', at + 1)) {
        const std::size_t close = name.find(']', at);
        if (close == std::string_view::npos) break;
        const std::string_view tag = name.substr(at + 1, close - at - 1);
        // "[]" carries no verdict and is passed over.
        if (tag.empty()) continue;
        for (std::size_t i = 0; i < std::size(order); ++i) {
            if (tag[0] != order[i].tag) continue;
            const std::string_view rest = tag.substr(1);
            bool fits = false;
            switch (order[i].tag) {
            // '!' counts only on its own, so "[!p]" does not mark Verified.
            case '!': fits = rest.empty(); break;
            // [T+Ita], [T-Spa1.0_name]
            case 'T': fits = !rest.empty() && (rest[0] == '+' || rest[0] == '-'); break;
            // [h1C], [hI], [b1], [o2], [t1], [f1], [a1]: a digit, a capital or nothing follows.
            default:
                // A space or '+' may also follow the letter, so "[h I]" and "[t+2]" count;
                // "[hack]" does not, because a lower-case letter follows.
                fits = rest.empty() || (rest[0] >= '0' && rest[0] <= '9') || (rest[0] >= 'A' && rest[0] <= 'Z')
                    || rest[0] == ' ' || rest[0] == '+';
            }
            if (fits) seen[i] = true;
        }
    }
    // With nothing marked the result is nullopt, which datStatus then answers from the status
    // words.
    for (std::size_t i = 0; i < std::size(order); ++i)
        if (seen[i]) return order[i].status;
    return std::nullopt;
}

std::string_view saveTypeName(SaveType type)
{
    switch (type) {
    case SaveType::NotStated: return "";
    case SaveType::None: return "None";
    case SaveType::Eeprom4K: return "EEPROM 4K";
    case SaveType::Eeprom16K: return "EEPROM 16K";
    case SaveType::Sram: return "SRAM";
    case SaveType::FlashRam: return "Flash RAM";
    }
    return "";
}

std::string CatalogError::text() const
{
    return line > 0 ? file + ":" + std::to_string(line) + ": " + message : file + ": " + message;
}

std::string toHex(const std::uint8_t* bytes, std::size_t length)
{
    return common::lowerHex(bytes, length);
}

namespace {

// Each character's value as a hex digit, or 16: a table, because catalogs are
// mostly hex and branching on random digits costs more than the look-up.
constexpr std::array<std::uint8_t, 256> hexValues = [] {
    // Every byte starts at 16, a value no digit has, so bit 4 set means the character is not hex.
    std::array<std::uint8_t, 256> values{};
    for (auto& v : values) v = 16;
    for (int c = 0; c < 10; ++c) values[std::size_t('0' + c)] = std::uint8_t(c);
    // Upper and lower case map to the same values, so "Ab" and "aB" read alike.
    for (int c = 0; c < 6; ++c) values[std::size_t('a' + c)] = values[std::size_t('A' + c)] = std::uint8_t(10 + c);
    return values;
}();

} // namespace

bool fromHex(std::string_view text, std::uint8_t* bytes, std::size_t length)
{
    // Exactly two digits per byte: any prefix, spacing or odd count fails before anything is
    // written.
    if (text.size() != length * 2) return false;
    // Errors are OR-ed together instead of returned at once, so every pair is decoded and bytes is
    // written in full even when the result is false.
    unsigned bad = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned high = hexValues[static_cast<unsigned char>(text[2 * i])];
        const unsigned low = hexValues[static_cast<unsigned char>(text[2 * i + 1])];
        bad |= (high | low) & 16;
        // Masking the low digit keeps its flag bit out of the byte, and a bad high digit's flag
        // shifts above the eight bits the cast keeps. Example: "1f" gives 1<<4 | 15 = 0x1f.
        bytes[i] = std::uint8_t(high << 4 | (low & 15));
    }
    return bad == 0;
}

namespace detail {

std::size_t lineAt(std::string_view text, std::size_t offset)
{
    std::size_t line = 1;
    // An offset past the end counts every newline in the text.
    const std::size_t end = std::min(offset, text.size());
    for (std::size_t i = 0; i < end; ++i)
        if (text[i] == '\n') ++line;
    return line;
}

std::string fileNameOf(const std::string& path) { return std::string(platform::files::fileNameOf(path)); }

bool parseCrc(std::string_view text, std::uint32_t& out)
{
    std::uint8_t bytes[4];
    if (!fromHex(text, bytes, 4)) return false;
    // The first pair is the most significant byte: "0a1b2c3d" gives 0x0A1B2C3D.
    out = std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8 | bytes[3];
    return true;
}

DumpStatus datStatus(std::string_view name, std::string_view statusWords)
{
    if (auto tagged = statusFromTags(name)) return *tagged;
    // Any occurrence of "baddump" within the words counts, not only a whole word.
    if (statusWords.find("baddump") != std::string_view::npos) return DumpStatus::BadDump;
    return DumpStatus::Verified;
}

} // namespace detail

bool parseCatalog(std::string_view text, const std::string& path, Catalog& out, CatalogError& error)
{
    std::string_view rest = text;
    // A UTF-8 byte order mark is skipped before looking for the first character.
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
    const std::size_t first = rest.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos) {
        const char c = rest[first];
        // A DAT's names are read as UTF-8 whatever its bytes (the emulator
        // catalog is the system's own file, read as it is).
        std::string decoded;
        // A BOM says UTF-8, yet the bytes after it may not be: it goes first.
        if (c == '<') return detail::parseLogiqxDat(detail::decodeDatText(rest, decoded), path, out, error);
        // A section header or comment marks the emulator catalog; its reader is given the original
        // text.
        if (c == '[' || c == ';') return detail::parseEmulatorCatalog(text, path, out, error);
        // The first word ends at a blank or '(', so "game (" and "game(" both read as "game"; when
        // neither follows, npos makes substr take the rest.
        const std::string_view word = rest.substr(first, rest.find_first_of(" \t\r\n(", first) - first);
        if (word == "clrmamepro" || word == "game" || word == "machine" || word == "resource")
            return detail::parseClrMameProDat(detail::decodeDatText(rest, decoded), path, out, error);
    }
    error = {path, first == std::string_view::npos ? 0 : detail::lineAt(text, first + (text.size() - rest.size())),
             "not a ROM catalog (a Logiqx XML DAT, a ClrMamePro DAT or the emulator catalog)"};
    return false;
}

namespace detail {

bool FileText::read(int fd, std::size_t size)
{
    // errno is set so that the caller, which reports errno, has a reason to give when allocation
    // fails.
    if (!pages_.allocate(size)) {
        errno = ENOMEM;
        return false;
    }
    const auto got = platform::files::readAt(fd, 0, static_cast<std::uint8_t*>(pages_.data()), size);
    if (!got) return false;
    // The count actually read is kept, not the size requested, so a file that shrank gives shorter
    // text.
    size_ = *got;
    return true;
}

int openCatalogFile(const std::string& path, std::uint64_t& size, CatalogError& error)
{
    // Never blocking on a FIFO or a device: only a plain file is read.
    platform::files::Fd fd = platform::files::openForReadingAt(platform::files::CurrentFolder, path.c_str());
    // The status is only asked for when the open worked; after a failed open, errno is saved
    // before the path check, which may change it.
    auto status = fd ? platform::files::statusOf(fd.get()) : std::nullopt;
    if (!status) {
        const int why = errno;
        // Windows opens no folder as a file: what is there still tells.
        status = platform::files::statusOfPath(path);
        // A missing path or a regular file reports the open's own errno; anything else exists but
        // is not a file and gets "not a file" below.
        if (!status || status->regular) {
            error = {path, 0, "cannot be read: " + common::errnoReason(why)};
            return -1;
        }
    }
    if (!status->regular) {
        error = {path, 0, "not a file"};
        return -1;
    }
    size = status->size;
    // release hands the descriptor over to the caller.
    return fd.release();
}

} // namespace detail

bool loadCatalogFile(const std::filesystem::path& file, Catalog& out, CatalogError& error)
{
    const std::string path = platform::files::pathText(file);
    std::uint64_t size = 0;
    // The descriptor is wrapped again so that it stays owned here for the rest of the function.
    const platform::files::Fd fd(detail::openCatalogFile(path, size, error));
    if (!fd) return false;
    detail::FileText text;
    const bool read = text.read(fd.get(), std::size_t(size));
    // errno is taken right after the read, before any other call can change it.
    const int why = errno;
    if (!read) {
        error = {path, 0, "cannot be read: " + common::errnoReason(why)};
        return false;
    }
    return parseCatalog(text.text(), path, out, error);
}

std::optional<std::filesystem::path> findEmulatorCatalog()
{
    // Folders are tried in the order systemDataFolders gives them; the first regular file wins,
    // and a folder or a missing path is passed over.
    for (const auto& folder : platform::systemDataFolders()) {
        const std::filesystem::path candidate = folder / "games" / "mupen64plus" / "mupen64plus.ini";
        const auto status = platform::files::statusOfPath(platform::files::pathText(candidate));
        if (status && status->regular) return candidate;
    }
    return std::nullopt;
}

} // namespace catalog
