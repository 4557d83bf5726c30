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
constexpr RegionInfo Regions[] = {
    {0x30, "0", -1},       {0x37, "Beta", -1},     {0x41, "NTSC", 0},  {0x44, "Germany", 1},
    {0x45, "USA", 2},      {0x46, "France", 3},    {0x49, "Italy", 4}, {0x4A, "Japan", 5},
    {0x50, "Europe", 6},   {0x53, "Spain", 7},     {0x55, "Australia", 8},
    {0x58, "PAL", 6},      {0x59, "PAL", 6},
};

std::string cut(std::string_view text, std::size_t capacity)
{
    if (capacity == 0) return {};
    return std::string(text.substr(0, capacity - 1));
}

template <std::size_t N>
std::array<std::uint8_t, N> bytesAt(const std::uint8_t* h, std::size_t offset)
{
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), h + offset, N);
    return out;
}

} // namespace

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
    if (from == to || !isKnownByteOrder(from) || !isKnownByteOrder(to)) return std::nullopt;
    // Index the orders 0..3 as BigEndian, Byteswapped, LittleEndian, Wordswapped.
    auto index = [](std::uint32_t code) {
        return code == BigEndian ? 0 : code == Byteswapped ? 1 : code == LittleEndian ? 2 : 3;
    };
    using P = WordPermutation;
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
    h.name.assign(name, ::strnlen(name, 23));
    h.manufacturerId = bytesAt<4>(bytes64, 0x38);
    h.cartridgeId = bytesAt<2>(bytes64, 0x3C);
    h.countryCode = bytes64[0x3E];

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
    std::uint8_t header[RomHeaderSize];
    platform::files::FileHead head{name, header, sizeof header};
    platform::files::readHeadsOneByOne(folderFd, {&head, 1}, mayBeRomFile);
    return romFromHead(head, entry, notices);
}

bool mayBeRomFile(const platform::files::FileStatus& status) { return status.regular && isRomSize(status.size); }

bool romFromHead(const platform::files::FileHead& head, RomEntry& entry, Notices& notices)
{
    entry.inArchive = false;
    // Not opened, or no image by its status: nothing to say, it is not listed.
    if (!head.status || !mayBeRomFile(*head.status)) return false;
    entry.fileSize = std::uint32_t(head.status->size);
    if (!head.read) {
        showError(notices, "Error Reading ROM");
        return false;
    }
    if (head.length < RomHeaderSize) return false;
    return decodeRomHeader(head.data, entry);
}

std::string_view romFileName(const RomEntry& entry)
{
    // An entry's name may use either separator; a file's path those of the system.
    const std::string_view path = entry.path;
    if (!entry.inArchive) return platform::files::fileNameOf(path);
    const auto cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string_view byteOrderLabel(std::uint32_t order)
{
    for (const auto& o : Orders)
        if (o.code == order) return o.name;
    return "Unknown";
}

std::string byteOrderName(std::uint32_t order, std::size_t capacity) { return cut(byteOrderLabel(order), capacity); }

int byteOrderIcon(std::uint32_t order)
{
    for (const auto& o : Orders)
        if (o.code == order) return o.icon;
    return -1;
}

std::string_view regionLabel(std::uint8_t countryCode)
{
    for (const auto& r : Regions)
        if (r.code == countryCode) return r.name;
    return "Unknown";
}

std::string regionName(std::uint8_t countryCode, std::size_t capacity) { return cut(regionLabel(countryCode), capacity); }

int regionIcon(std::uint8_t countryCode)
{
    for (const auto& r : Regions)
        if (r.code == countryCode) return r.icon;
    return -1;
}

} // namespace kestrin
