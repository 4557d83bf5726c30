// The 64-byte header decode, and the names shown for its order and region.
// Properties: the decode accepts exactly the four known first words and leaves
// the record alone otherwise; the same header in any other order decodes to the
// same fields; a name cut to a capacity is a prefix that fits it.
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "kestrin/engine/rom.h"

using namespace kestrin;

namespace {

void checkCut(const std::string& full, const std::string& cut, std::size_t capacity)
{
    FUZZ_CHECK(cut.size() + 1 <= std::max<std::size_t>(capacity, 1));
    FUZZ_CHECK(full.compare(0, cut.size(), cut) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < RomHeaderSize) return 0;
    std::uint8_t bytes[RomHeaderSize];
    std::memcpy(bytes, data, RomHeaderSize);
    const std::size_t capacity = size > RomHeaderSize ? data[RomHeaderSize] : 64;

    RomEntry entry;
    entry.path = "untouched";
    entry.byteOrder = 0xDEADBEEF;
    const RomEntry before = entry;
    const std::uint32_t code = byteOrderCode(bytes);
    const bool decoded = decodeRomHeader(bytes, entry);
    FUZZ_CHECK(decoded == isKnownByteOrder(code));
    checkCut(byteOrderName(entry.byteOrder), byteOrderName(entry.byteOrder, capacity), capacity);
    checkCut(regionName(entry.header.countryCode), regionName(entry.header.countryCode, capacity), capacity);
    if (!decoded) {
        FUZZ_CHECK(entry == before);
        FUZZ_CHECK(std::memcmp(bytes, data, RomHeaderSize) == 0);
        return 0;
    }
    FUZZ_CHECK(entry.byteOrder == code);
    FUZZ_CHECK(entry.header.name.size() <= 23);
    FUZZ_CHECK(entry.header.name.find('\0') == std::string::npos);

    // The decode left the bytes in big-endian order; every order of them must
    // describe the same image.
    for (std::uint32_t order : {BigEndian, Byteswapped, LittleEndian, Wordswapped}) {
        std::uint8_t again[RomHeaderSize];
        std::memcpy(again, bytes, RomHeaderSize);
        if (const auto p = conversionFor(BigEndian, order)) swapWords(again, RomHeaderSize, *p);
        RomEntry other;
        FUZZ_CHECK(decodeRomHeader(again, other));
        FUZZ_CHECK(other.byteOrder == order);
        FUZZ_CHECK(other.header == entry.header);
        FUZZ_CHECK(std::memcmp(again, bytes, RomHeaderSize) == 0);
    }
    return 0;
}
