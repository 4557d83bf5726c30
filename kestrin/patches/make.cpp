// Making BPS and IPS patches from two images. Both encoders are linear: they
// walk the images side by side and store the bytes that differ, which is what
// ROM hacks change (data in place); moved data costs its bytes.
#include <algorithm>

#include "kestrin/patches/patch_readers.h"

namespace kestrin::patches {
namespace {

// Equal bytes shorter than this between two changes are stored as changed:
// a new record or action would cost more than they do.
constexpr std::size_t BpsJoin = 4, IpsJoin = 6;

void putBpsNumber(std::string& out, std::uint64_t value)
{
    for (;;) {
        const std::uint8_t x = value & 0x7F;
        value >>= 7;
        if (value == 0) {
            out.push_back(char(0x80 | x));
            return;
        }
        out.push_back(char(x));
        --value;
    }
}

void putLittle32(std::string& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(char(v >> (8 * i)));
}

void putBig(std::string& out, std::uint32_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) out.push_back(char(v >> (8 * i)));
}

// The next run of changed bytes at or after `from`: [begin, end), with equal
// stretches shorter than `join` inside it. Bytes past the original are changed.
bool nextChange(const std::uint8_t* a, std::size_t aSize, const std::uint8_t* b, std::size_t bSize,
                std::size_t from, std::size_t join, std::size_t& begin, std::size_t& end)
{
    auto same = [&](std::size_t i) { return i < aSize && a[i] == b[i]; };
    std::size_t i = from;
    while (i < bSize && same(i)) ++i;
    if (i == bSize) return false;
    begin = i;
    for (;;) {
        while (i < bSize && !same(i)) ++i;
        std::size_t j = i;
        while (j < bSize && same(j) && j - i < join) ++j;
        if (j == bSize || j - i >= join) break; // a long enough equal stretch (or the end) closes the run
        i = j;
    }
    end = i;
    return true;
}

std::string makeBps(const std::uint8_t* a, std::size_t aSize, const std::uint8_t* b, std::size_t bSize)
{
    std::string out = "BPS1";
    putBpsNumber(out, aSize);
    putBpsNumber(out, bSize);
    putBpsNumber(out, 0); // no metadata
    std::size_t at = 0, begin = 0, end = 0;
    auto sourceRead = [&](std::size_t length) {
        if (length) putBpsNumber(out, (std::uint64_t(length) - 1) << 2 | 0);
    };
    while (nextChange(a, aSize, b, bSize, at, BpsJoin, begin, end)) {
        sourceRead(begin - at);
        putBpsNumber(out, (std::uint64_t(end - begin) - 1) << 2 | 1);
        out.append(reinterpret_cast<const char*>(b + begin), end - begin);
        at = end;
    }
    sourceRead(bSize - at);
    putLittle32(out, detail::crc32Of(a, aSize));
    putLittle32(out, detail::crc32Of(b, bSize));
    putLittle32(out, detail::crc32Of(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
    return out;
}

constexpr std::uint32_t IpsLimit = 1u << 24;    // a record's offset has 24 bits
constexpr std::uint32_t IpsEndMarker = 0x454F46; // "EOF": no record may start there
constexpr std::size_t IpsMaxRecord = 0xFFFF;

bool makeIps(const std::uint8_t* a, std::size_t aSize, const std::uint8_t* b, std::size_t bSize, std::string& out,
             std::string& error)
{
    out = "PATCH";
    std::size_t at = 0, begin = 0, end = 0;
    while (nextChange(a, aSize, b, bSize, at, IpsJoin, begin, end)) {
        for (std::size_t start = begin; start < end;) {
            std::size_t length = std::min(end - start, IpsMaxRecord);
            std::size_t offset = start;
            // A record at the end marker's offset would read as the end: start
            // it a byte earlier, rewriting that byte with its own new value.
            if (offset == IpsEndMarker) {
                --offset;
                length = std::min(length + 1, IpsMaxRecord);
            }
            if (offset >= IpsLimit) {
                error = "IPS cannot express a change past 16 MiB (at offset " + std::to_string(offset) +
                        "); make a BPS patch instead";
                return false;
            }
            putBig(out, std::uint32_t(offset), 3);
            putBig(out, std::uint32_t(length), 2);
            out.append(reinterpret_cast<const char*>(b + offset), length);
            start = offset + length;
        }
        at = end;
    }
    out += "EOF";
    if (bSize < aSize) {
        if (bSize >= IpsLimit) {
            error = "IPS cannot cut a result to " + std::to_string(bSize) + " bytes (past 16 MiB); make a BPS patch instead";
            return false;
        }
        putBig(out, std::uint32_t(bSize), 3);
    }
    return true;
}

} // namespace

bool makePatch(MakeFormat format, const std::uint8_t* original, std::size_t originalSize,
               const std::uint8_t* modified, std::size_t modifiedSize, std::string& out, std::string& error)
{
    if (originalSize > MaxTargetSize || modifiedSize > MaxTargetSize) {
        error = "an image larger than any N64 image";
        return false;
    }
    if (format == MakeFormat::Bps) {
        out = makeBps(original, originalSize, modified, modifiedSize);
        return true;
    }
    return makeIps(original, originalSize, modified, modifiedSize, out, error);
}

} // namespace kestrin::patches
