/*
 * Reads an image's byte order from its first four bytes, converts between the four orders with one
 * of three word permutations, and decodes the 64-byte header into a RomEntry after rearranging it
 * to Big Endian. probeRomFileAt opens a file, rejects anything that is not a regular file of an
 * image's size, reads the header and passes it to decodeRomHeader. probeRomFile does the same
 * relative to the current folder. Fixed tables map order and country codes to display names and
 * icon indices.
 */
#include "kestrin/engine/rom.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/bytes/word_lanes.h"
#include "common/platform/files.h"
#include "kestrin/engine/notices.h"

namespace kestrin {
namespace {

struct OrderInfo {
    std::uint32_t code;
    const char* name;
    int icon;
};
// Searched linearly; an order not listed here gets "Unknown" and icon -1.
constexpr OrderInfo Orders[] = {
    {BigEndian, "Big Endian (z64)", 9},
    {Byteswapped, "Byteswapped (v64)", 10},
    {LittleEndian, "Little Endian", 11},
    {Wordswapped, "Wordswapped", 12},
};

struct RegionInfo {
    std::uint8_t code;
    const char* name;
    int icon;
};
// Both 0x58 and 0x59 show as "PAL" with Europe's icon 6; codes with icon -1 show a name but no
// icon.
constexpr RegionInfo Regions[] = {
    {0x30, "0", -1},       {0x37, "Beta", -1},     {0x41, "NTSC", 0},  {0x44, "Germany", 1},
    {0x45, "USA", 2},      {0x46, "France", 3},    {0x49, "Italy", 4}, {0x4A, "Japan", 5},
    {0x50, "Europe", 6},   {0x53, "Spain", 7},     {0x55, "Australia", 8},
    {0x58, "PAL", 6},      {0x59, "PAL", 6},
};

// Keeps room for a terminating zero, as a C buffer of `capacity` bytes would. With capacity 5,
// "Unknown" becomes "Unkn"; with capacity 0 the result is empty.
std::string cut(const char* text, std::size_t capacity)
{
    if (capacity == 0) return {};
    std::string s(text);
    if (s.size() > capacity - 1) s.resize(capacity - 1);
    return s;
}

// The caller keeps offset + N within the 64 header bytes; the furthest read is 0x3C + 2.
template <std::size_t N>
std::array<std::uint8_t, N> bytesAt(const std::uint8_t* h, std::size_t offset)
{
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), h + offset, N);
    return out;
}

} // namespace

// For example, bytes 80 37 12 40 give 0x40123780, which is BigEndian.
std::uint32_t byteOrderCode(const std::uint8_t* first4)
{
    return std::uint32_t(first4[0]) | std::uint32_t(first4[1]) << 8 | std::uint32_t(first4[2]) << 16 |
           std::uint32_t(first4[3]) << 24;
}

bool isKnownByteOrder(std::uint32_t code)
{
    return code == BigEndian || code == Byteswapped || code == LittleEndian || code == Wordswapped;
}

void swapWords(std::uint8_t* buffer, std::size_t length, WordPermutation permutation)
{
    switch (permutation) {
    case WordPermutation::PairSwap: wordlanes::apply<wordlanes::pairSwap>(buffer, length); break;
    case WordPermutation::HalfSwap: wordlanes::apply<wordlanes::halfSwap>(buffer, length); break;
    case WordPermutation::Reverse: wordlanes::apply<wordlanes::reverse>(buffer, length); break;
    }
}

std::optional<WordPermutation> conversionFor(std::uint32_t from, std::uint32_t to)
{
    // The early return for equal orders means the table's diagonal is never read.
    if (from == to || !isKnownByteOrder(from) || !isKnownByteOrder(to)) return std::nullopt;
    // Index the orders 0..3 as BigEndian, Byteswapped, LittleEndian, Wordswapped.
    auto index = [](std::uint32_t code) {
        return code == BigEndian ? 0 : code == Byteswapped ? 1 : code == LittleEndian ? 2 : 3;
    };
    using P = WordPermutation;
    // Since each permutation is its own inverse, the table is symmetric. For example, Byteswapped
    // 37 80 40 12 under HalfSwap gives 40 12 37 80, which is Little Endian.
    static constexpr P Table[4][4] = {
        {P::PairSwap, P::PairSwap, P::Reverse, P::HalfSwap}, // diagonal never used
        {P::PairSwap, P::PairSwap, P::HalfSwap, P::Reverse},
        {P::Reverse, P::HalfSwap, P::PairSwap, P::PairSwap},
        {P::HalfSwap, P::Reverse, P::PairSwap, P::PairSwap},
    };
    return Table[index(from)][index(to)];
}

bool decodeRomHeader(std::uint8_t* bytes64, RomEntry& entry)
{
    const std::uint32_t code = byteOrderCode(bytes64);
    if (!isKnownByteOrder(code)) return false;
    // Swaps the caller's buffer in place. An image already in Big Endian gets no conversion, so it
    // is left as it is.
    if (const auto p = conversionFor(code, BigEndian)) swapWords(bytes64, RomHeaderSize, *p);

    RomHeader h;
    h.clockRate = bytesAt<4>(bytes64, 0x04);
    h.programCounter = bytesAt<4>(bytes64, 0x08);
    h.release = bytesAt<4>(bytes64, 0x0C);
    h.crc1 = bytesAt<4>(bytes64, 0x10);
    h.crc2 = bytesAt<4>(bytes64, 0x14);
    // The name runs from 0x20 to the first zero; a field with no zero stops at
    // 23 characters, which is all the record holds.
    const auto* name = reinterpret_cast<const char*>(bytes64 + 0x20);
    // A name field with no zero byte is cut at 23 characters.
    h.name.assign(name, ::strnlen(name, 23));
    h.manufacturerId = bytesAt<4>(bytes64, 0x38);
    h.cartridgeId = bytesAt<2>(bytes64, 0x3C);
    h.countryCode = bytes64[0x3E];

    // The entry is written only here, after every field has decoded, so an unknown order leaves it
    // untouched.
    entry.byteOrder = code;
    entry.header = std::move(h);
    return true;
}

bool probeRomFile(RomEntry& entry, Notices& notices)
{
    return probeRomFileAt(platform::files::CurrentFolder, entry.path.c_str(), entry, notices);
}

bool probeRomFileAt(int folderFd, const char* name, RomEntry& entry, Notices& notices)
{
    // This is set before any check, so it holds even when the probe fails.
    entry.inArchive = false;
    // Non-blocking so that a FIFO or device in the folder cannot hang the scan.
    platform::files::Fd fd = platform::files::openForReadingAt(folderFd, name);
    if (!fd) return false;
    const auto status = platform::files::statusOf(fd.get());
    if (!status || !status->regular) return false;
    // The size check also guarantees that the uint32 cast below cannot overflow.
    if (!isRomSize(status->size)) return false;
    entry.fileSize = std::uint32_t(status->size);

    std::uint8_t header[RomHeaderSize];
    const auto n = platform::files::readAt(fd.get(), 0, header, sizeof header);
    // Only a failed read is reported to the user; a short read at 284 fails silently.
    if (!n) {
        fd.reset();
        showError(notices, "Error Reading ROM");
        return false;
    }
    fd.reset();
    if (*n < sizeof header) return false;
    return decodeRomHeader(header, entry);
}

std::string_view romFileName(const RomEntry& entry)
{
    // An entry's name may use either separator; a file's path those of the system.
    const std::string_view path = entry.path;
    // An archive entry may split at either separator, while a file path splits only at the
    // system's separators.
    const auto cut = path.find_last_of(entry.inArchive ? "/\\" : platform::files::PathSeparators);
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string byteOrderName(std::uint32_t order, std::size_t capacity)
{
    for (const auto& o : Orders)
        if (o.code == order) return cut(o.name, capacity);
    return cut("Unknown", capacity);
}

// Returns -1 for an unlisted order, matching the table's "no icon" value.
int byteOrderIcon(std::uint32_t order)
{
    for (const auto& o : Orders)
        if (o.code == order) return o.icon;
    return -1;
}

std::string regionName(std::uint8_t countryCode, std::size_t capacity)
{
    for (const auto& r : Regions)
        if (r.code == countryCode) return cut(r.name, capacity);
    return cut("Unknown", capacity);
}

int regionIcon(std::uint8_t countryCode)
{
    for (const auto& r : Regions)
        if (r.code == countryCode) return r.icon;
    return -1;
}

} // namespace kestrin
