/*
 * Recovers each entry name's stored bytes by reading the archive's central directory straight from
 * the file, and tests a name for control bytes. read finds the end record in the file's last
 * EndSize + MaxComment bytes. When any of its fields holds its all-ones marker, it follows the
 * ZIP64 locator instead. It then bounds-checks the directory and walks its entries in order. Any
 * malformed or out-of-range field yields nullopt, never a partial list.
 */
#include "kestrin/archives/zip_raw_names.h"

#include <algorithm>
#include <cerrno>


#include "common/platform/files.h"

namespace kestrin::zip_raw_names {

namespace {

constexpr std::uint32_t EndSignature = 0x06054b50;        // end of central directory
constexpr std::uint32_t Zip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t Zip64EndSignature = 0x06064b50;
constexpr std::uint32_t EntrySignature = 0x02014b50;      // one central directory entry
constexpr std::size_t EndSize = 22, Zip64LocatorSize = 20, Zip64EndSize = 56, EntrySize = 46;
constexpr std::size_t MaxComment = 0xFFFF;
// A directory larger than this is no ROM archive we would rewrite.
constexpr std::uint64_t MaxDirectory = 256u << 20;

// Builds a little-endian number from the last byte backwards: the bytes 01 02 give 0x0201.
std::uint64_t little(const std::uint8_t* p, int bytes)
{
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
    return value;
}

bool readAt(int fd, std::uint64_t offset, void* buffer, std::size_t length)
{
    return platform::files::readAllAt(fd, offset, static_cast<std::uint8_t*>(buffer), length);
}

} // namespace

std::optional<std::vector<std::string>> read(int fd, std::uint64_t fileSize)
{
    if (fileSize < EndSize) return std::nullopt;
    // The end record is the last thing in the file, followed only by its comment.
    const std::size_t tailSize = std::size_t(std::min<std::uint64_t>(fileSize, EndSize + MaxComment));
    std::vector<std::uint8_t> tail(tailSize);
    const std::uint64_t tailStart = fileSize - tailSize;
    if (!readAt(fd, tailStart, tail.data(), tail.size())) return std::nullopt;
    std::optional<std::size_t> end;
    // Scans backwards from the last offset where a whole end record fits, so the candidate nearest
    // the end wins. A candidate counts only if its comment length (offset 20) makes it end exactly
    // at the file's end. For example, a 22-byte tail with comment length 0 is matched only at 0.
    for (std::size_t at = tailSize - EndSize + 1; at-- > 0;) {
        if (little(&tail[at], 4) == EndSignature && at + EndSize + little(&tail[at + 20], 2) == tailSize) {
            end = at;
            break;
        }
    }
    if (!end) return std::nullopt;
    // The end record holds the total entry count at offset 10, the directory size at 12 and the
    // directory offset at 16.
    std::uint64_t entries = little(&tail[*end + 10], 2);
    std::uint64_t directorySize = little(&tail[*end + 12], 4);
    std::uint64_t directoryOffset = little(&tail[*end + 16], 4);
    const std::uint64_t endOffset = tailStart + *end;
    if (entries == 0xFFFF || directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF) {
        // ZIP64: the locator just before the end record points at the larger record.
        std::uint8_t locator[Zip64LocatorSize], record[Zip64EndSize];
        if (endOffset < Zip64LocatorSize || !readAt(fd, endOffset - Zip64LocatorSize, locator, sizeof locator)
            || little(locator, 4) != Zip64LocatorSignature)
            return std::nullopt;
        // The locator's offset 8 gives the ZIP64 end record's position. That record's 8-byte
        // count, size and offset, at 32, 40 and 48, replace the short fields.
        const std::uint64_t recordOffset = little(locator + 8, 8);
        if (recordOffset > fileSize - Zip64EndSize || !readAt(fd, recordOffset, record, sizeof record)
            || little(record, 4) != Zip64EndSignature)
            return std::nullopt;
        entries = little(record + 32, 8);
        directorySize = little(record + 40, 8);
        directoryOffset = little(record + 48, 8);
    }
    // Subtracting rather than adding offset and size keeps the check from overflowing. Requiring
    // 46 bytes per entry rejects an impossible count before memory is reserved.
    if (directorySize > MaxDirectory || directoryOffset > fileSize || directorySize > fileSize - directoryOffset
        || entries > directorySize / EntrySize)
        return std::nullopt;
    std::vector<std::uint8_t> directory(static_cast<std::size_t>(directorySize));
    if (!readAt(fd, directoryOffset, directory.data(), directory.size())) return std::nullopt;

    std::vector<std::string> names;
    names.reserve(std::size_t(entries));
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < entries; ++i) {
        // Each entry's fixed 46 bytes carry its name, extra and comment lengths at 28, 30 and 32.
        // The whole entry must lie inside the directory before its name is copied, and the next
        // entry starts right after it.
        if (directory.size() - at < EntrySize || little(&directory[at], 4) != EntrySignature) return std::nullopt;
        const std::size_t nameLength = std::size_t(little(&directory[at + 28], 2));
        const std::size_t extraLength = std::size_t(little(&directory[at + 30], 2));
        const std::size_t commentLength = std::size_t(little(&directory[at + 32], 2));
        const std::size_t length = EntrySize + nameLength + extraLength + commentLength;
        if (directory.size() - at < length) return std::nullopt;
        // Copied by length, so a NUL inside the name is kept.
        names.emplace_back(reinterpret_cast<const char*>(&directory[at + EntrySize]), nameLength);
        at += length;
    }
    return names;
}

bool isPlainName(const std::string& name)
{
    // Bytes 0x80 and above pass, so UTF-8 names are plain; an empty name is plain too.
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

} // namespace kestrin::zip_raw_names
