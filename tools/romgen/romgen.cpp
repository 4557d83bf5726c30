#include "tools/romgen/romgen.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/platform/files.h"
#include "kestrin/engine/integrity.h"

namespace romgen {
namespace {

constexpr std::uint64_t ChunkSize = 1u << 20; // generation unit; a multiple of 4
constexpr std::size_t HeaderSize = 64;
constexpr std::size_t SegmentSize = 256;

// splitmix64: small, fast and the same on every platform.
struct Rng {
    std::uint64_t state;
    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

void putBe32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

// Real images end in padding; keeping the last eighth zero (whole MiB) gives the
// writer holes to skip and the archive code a realistic long zero run.
std::uint64_t paddingStart(std::uint64_t size)
{
    const std::uint64_t pad = (size / 8) / ChunkSize * ChunkSize;
    return size - pad;
}

void buildHeader(const RomSpec& shape, std::uint8_t* h)
{
    std::memset(h, 0, HeaderSize);
    putBe32(h + 0x00, shape.order == Order::Bad ? 0x80371241u : 0x80371240u);
    putBe32(h + 0x04, shape.clockRate);
    putBe32(h + 0x08, shape.programCounter);
    putBe32(h + 0x0C, shape.release);
    putBe32(h + 0x10, shape.crc1);
    putBe32(h + 0x14, shape.crc2);
    // The name field is 20 bytes padded with blanks; a longer name runs on into
    // the four bytes after it, as some images do.
    std::memset(h + 0x20, ' ', 20);
    std::memcpy(h + 0x20, shape.name.data(), std::min<std::size_t>(shape.name.size(), 24));
    putBe32(h + 0x38, shape.manufacturer);
    for (std::size_t i = 0; i < 2 && i < shape.cartridgeId.size(); ++i)
        h[0x3C + i] = std::uint8_t(shape.cartridgeId[i]);
    h[0x3E] = shape.countryCode;
}

// Mix of segments shaped like code and data: narrow-alphabet runs (instructions
// and tables), incompressible runs (already packed assets) and repeats of recent
// segments. Tuned so deflate level 6 keeps about 55-60 % of the body.
void fillBody(const RomSpec& shape, std::uint64_t chunkIndex, std::uint8_t* out, std::size_t len)
{
    Rng rng{(std::uint64_t(shape.seed) << 32) ^ (chunkIndex * 0xD1B54A32D192ED03ull) ^ 0x5EEDull};
    std::array<std::uint8_t, 16> alphabet{};
    for (auto& a : alphabet) a = std::uint8_t(rng.next());
    std::size_t pos = 0;
    while (pos < len) {
        const std::size_t n = std::min(SegmentSize, len - pos);
        std::uint8_t* seg = out + pos;
        const std::uint64_t pick = rng.next() % 100;
        if (pick < 12 && pos >= 8 * SegmentSize) {
            const std::size_t back = SegmentSize * (1 + rng.next() % 8);
            std::memmove(seg, seg - back, n);
        } else if (pick < 28) {
            for (std::size_t i = 0; i < n; i += 8) {
                const std::uint64_t r = rng.next();
                std::memcpy(seg + i, &r, std::min<std::size_t>(8, n - i));
            }
        } else {
            for (std::size_t i = 0; i < n; i += 16) {
                std::uint64_t r = rng.next();
                const std::size_t m = std::min<std::size_t>(16, n - i);
                for (std::size_t k = 0; k < m; ++k, r >>= 4) seg[i + k] = alphabet[r & 15];
            }
        }
        pos += n;
    }
}

void reorder(std::uint8_t* p, std::size_t len, Order order)
{
    const std::size_t words = len / 4;
    for (std::size_t w = 0; w < words; ++w, p += 4) {
        const std::uint8_t a = p[0], b = p[1], c = p[2], d = p[3];
        switch (order) {
        case Order::Byteswapped: p[0] = b; p[1] = a; p[2] = d; p[3] = c; break;
        case Order::LittleEndian: p[0] = d; p[1] = c; p[2] = b; p[3] = a; break;
        case Order::Wordswapped: p[0] = c; p[1] = d; p[2] = a; p[3] = b; break;
        default: return;
        }
    }
}

// One generation unit in big-endian order. Returns false when the whole unit
// is zero padding (nothing written to out).
bool makeBigEndianChunk(const RomSpec& shape, std::uint64_t index, std::uint8_t* out, std::size_t len)
{
    const std::uint64_t begin = index * ChunkSize;
    const std::uint64_t pad = paddingStart(shape.size);
    if (begin >= pad && begin >= HeaderSize) return false;
    const std::size_t bodyLen = std::size_t(std::min<std::uint64_t>(len, pad - begin));
    fillBody(shape, index, out, bodyLen);
    std::memset(out + bodyLen, 0, len - bodyLen);
    if (index == 0) {
        std::array<std::uint8_t, HeaderSize> h{};
        buildHeader(shape, h.data());
        std::memcpy(out, h.data(), std::min<std::size_t>(HeaderSize, len));
    }
    return true;
}

// CRC-32 is affine over GF(2): each bit of four chosen bytes flips a fixed set
// of result bits, and for four adjacent bytes those 32 sets are independent.
// Solving for them reaches any value. The bytes are the boot code's last four.
void forceBootCodeCrc(std::uint8_t* image, std::uint32_t target)
{
    using kestrin::BootCodeEnd;
    constexpr std::size_t at = BootCodeEnd - 4;
    std::memset(image + at, 0, 4);
    const std::uint32_t base = kestrin::bootCodeCrc(image, BootCodeEnd);
    std::array<std::uint32_t, 32> flips{}, bits{};
    for (unsigned k = 0; k < 32; ++k) {
        image[at + k / 8] = std::uint8_t(1u << (k % 8));
        flips[k] = kestrin::bootCodeCrc(image, BootCodeEnd) ^ base;
        bits[k] = 1u << k;
        image[at + k / 8] = 0;
    }
    // Gauss-Jordan: afterwards flips[k] is the single result bit that the patch
    // bits[k] flips.
    for (unsigned row = 0, pivot = 0; pivot < 32; ++pivot) {
        unsigned k = row;
        while (k < 32 && !(flips[k] >> pivot & 1)) ++k;
        if (k == 32) continue;
        std::swap(flips[k], flips[row]);
        std::swap(bits[k], bits[row]);
        for (unsigned j = 0; j < 32; ++j)
            if (j != row && (flips[j] >> pivot & 1)) {
                flips[j] ^= flips[row];
                bits[j] ^= bits[row];
            }
        ++row;
    }
    std::uint32_t patch = 0;
    const std::uint32_t wanted = base ^ target;
    for (unsigned k = 0; k < 32; ++k)
        if (flips[k] & wanted) patch ^= bits[k];
    for (unsigned b = 0; b < 4; ++b) image[at + b] = std::uint8_t(patch >> (8 * b));
}

// The first unit carries the boot code and the header checksums, which cover
// the first 4 KiB of the second unit too.
void applyBootFacts(const RomSpec& shape, std::uint8_t* first, std::size_t len)
{
    using kestrin::ChecksumEnd;
    if (shape.bootCodeCrc && len >= kestrin::BootCodeEnd) forceBootCodeCrc(first, *shape.bootCodeCrc);
    if (!shape.rightChecksums) return;
    std::vector<std::uint8_t> start(ChecksumEnd, 0);
    std::memcpy(start.data(), first, std::min<std::size_t>(len, ChecksumEnd));
    if (shape.size > ChunkSize) {
        std::vector<std::uint8_t> second(std::size_t(std::min<std::uint64_t>(ChunkSize, shape.size - ChunkSize)));
        if (makeBigEndianChunk(shape, 1, second.data(), second.size()))
            std::memcpy(start.data() + ChunkSize, second.data(),
                        std::min<std::size_t>(second.size(), ChecksumEnd - ChunkSize));
    }
    const auto check = kestrin::checkBoot(start.data(), std::size_t(std::min<std::uint64_t>(shape.size, ChecksumEnd)));
    if (!check.expected) return;
    putBe32(first + 0x10, check.expected->crc1);
    putBe32(first + 0x14, check.expected->crc2);
}

// One generation unit, final bytes in the chosen order. Returns false when the
// whole unit is zero padding (nothing written to out).
bool makeChunk(const RomSpec& shape, std::uint64_t index, std::uint8_t* out, std::size_t len)
{
    if (!makeBigEndianChunk(shape, index, out, len)) return false;
    if (index == 0) applyBootFacts(shape, out, len);
    reorder(out, len, shape.order);
    return true;
}

} // namespace

RomSpec specForChip(int chip, RomSpec base)
{
    using kestrin::BootChip;
    BootChip named = BootChip::Unknown;
    switch (chip) {
    case 6101: named = BootChip::Cic6101; break;
    case 6102: named = BootChip::Cic6102; break;
    case 6103: named = BootChip::Cic6103; break;
    case 6105: named = BootChip::Cic6105; break;
    case 6106: named = BootChip::Cic6106; break;
    default: break;
    }
    base.bootCodeCrc = kestrin::bootCodeCrcOf(named);
    base.rightChecksums = true;
    return base;
}

std::vector<std::uint8_t> makeHeader(const RomSpec& shape)
{
    std::vector<std::uint8_t> h(HeaderSize);
    buildHeader(shape, h.data());
    reorder(h.data(), h.size(), shape.order);
    return h;
}

std::vector<std::uint8_t> makeRom(const RomSpec& shape)
{
    std::vector<std::uint8_t> rom(shape.size);
    for (std::uint64_t off = 0, i = 0; off < shape.size; off += ChunkSize, ++i) {
        const std::size_t len = std::size_t(std::min<std::uint64_t>(ChunkSize, shape.size - off));
        if (!makeChunk(shape, i, rom.data() + off, len)) std::memset(rom.data() + off, 0, len);
    }
    return rom;
}

bool writeRom(const std::string& path, const RomSpec& shape)
{
    // Through a temporary file, so a test never sees half an image under the name.
    platform::files::TempFile temp;
    if (!temp.create(path, 0644)) return false;
    std::vector<std::uint8_t> chunk(std::size_t(std::min<std::uint64_t>(ChunkSize, shape.size)));
    bool ok = true;
    for (std::uint64_t off = 0, i = 0; ok && off < shape.size; off += ChunkSize, ++i) {
        const std::size_t len = std::size_t(std::min<std::uint64_t>(ChunkSize, shape.size - off));
        if (makeChunk(shape, i, chunk.data(), len))
            ok = platform::files::writeAllAt(temp.fd(), off, chunk.data(), len);
    }
    // Padding that was skipped becomes a hole; setting the size also fixes it.
    return ok && platform::files::setFileSize(temp.fd(), shape.size) && temp.finish() && temp.replace(path);
}

} // namespace romgen
