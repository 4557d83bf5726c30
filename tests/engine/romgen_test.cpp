// The generator is the source of every fixture, so its promises are checked:
// exact bytes on disk, the four orders, header fields, realistic compression.
#include <gtest/gtest.h>

#include <filesystem>

#include <zlib.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "test_support.h"
#include "kestrin/engine/rom.h"
#include "tools/romgen/romgen.h"

namespace {

using romgen::Order;
using testsupport::readFile;

TEST(Romgen, WrittenFileEqualsImageInMemoryAndIsSparse)
{
    testsupport::ScratchDir dir;
    romgen::RomSpec shape;
    shape.size = 16u << 20;
    shape.order = Order::Byteswapped;
    shape.seed = 42;
    const std::string path = dir.file("sparse.v64");
    ASSERT_TRUE(romgen::writeRom(path, shape));
    EXPECT_EQ(readFile(path), romgen::makeRom(shape));
    EXPECT_EQ(std::filesystem::file_size(path), shape.size);
#ifndef _WIN32 // Windows makes no holes unless a file is marked sparse first
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The zero-padded tail (two MiB here) is a hole where the file system allows it.
    EXPECT_LE(std::uint64_t(st.st_blocks) * 512, shape.size - (1u << 20));
#endif
}

TEST(Romgen, FirstWordAndHeaderFieldsInEveryOrder)
{
    struct Case {
        Order order;
        std::vector<std::uint8_t> first4;
    };
    const Case cases[] = {
        {Order::BigEndian, {0x80, 0x37, 0x12, 0x40}},   {Order::Byteswapped, {0x37, 0x80, 0x40, 0x12}},
        {Order::LittleEndian, {0x40, 0x12, 0x37, 0x80}}, {Order::Wordswapped, {0x12, 0x40, 0x80, 0x37}},
        {Order::Bad, {0x80, 0x37, 0x12, 0x41}},
    };
    romgen::RomSpec shape;
    shape.size = 1u << 20;
    shape.name = "NAME";
    shape.crc1 = 0x01020304;
    shape.countryCode = 'J';
    shape.cartridgeId = "ZX";
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.order));
        shape.order = c.order;
        const auto rom = romgen::makeRom(shape);
        ASSERT_EQ(rom.size(), shape.size);
        EXPECT_EQ(std::vector<std::uint8_t>(rom.begin(), rom.begin() + 4), c.first4);
        EXPECT_EQ(romgen::makeHeader(shape), std::vector<std::uint8_t>(rom.begin(), rom.begin() + 64));
    }
    shape.order = Order::BigEndian;
    const auto h = romgen::makeHeader(shape);
    EXPECT_EQ(std::vector<std::uint8_t>(h.begin() + 0x10, h.begin() + 0x14),
              (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(std::string(h.begin() + 0x20, h.begin() + 0x34), "NAME                ");
    EXPECT_EQ(h[0x3C], 'Z');
    EXPECT_EQ(h[0x3D], 'X');
    EXPECT_EQ(h[0x3E], 'J');
}

TEST(Romgen, BodyIsDeterministicAndVariesWithSeed)
{
    romgen::RomSpec a;
    a.size = 2u << 20;
    romgen::RomSpec b = a;
    b.seed = 2;
    EXPECT_EQ(romgen::makeRom(a), romgen::makeRom(a));
    EXPECT_NE(romgen::makeRom(a), romgen::makeRom(b));
}

TEST(Romgen, DeflateKeepsBetweenFortyAndSeventyPercent)
{
    for (std::uint64_t mib : {1u, 8u}) {
        romgen::RomSpec shape;
        shape.size = mib << 20;
        const auto rom = romgen::makeRom(shape);
        uLongf packedSize = compressBound(uLong(rom.size()));
        std::vector<Bytef> packed(packedSize);
        ASSERT_EQ(compress2(packed.data(), &packedSize, rom.data(), uLong(rom.size()), 6), Z_OK);
        const double ratio = double(packedSize) / double(rom.size());
        EXPECT_GE(ratio, 0.40) << mib << " MiB";
        EXPECT_LE(ratio, 0.70) << mib << " MiB";
    }
}

TEST(Romgen, OddSizesForBrokenFixtures)
{
    for (std::uint64_t size : {0ull, 3ull, 64ull, 524288ull, (1ull << 20) + 4}) {
        romgen::RomSpec shape;
        shape.size = size;
        EXPECT_EQ(romgen::makeRom(shape).size(), size);
    }
}

// Tests name a boot chip without real boot code: four bytes at the end of the
// boot code bring its CRC-32 to any value, and nothing else moves. The CRC is
// taken here with zlib over a big-endian copy, not with the engine.
TEST(Romgen, ForcesTheBootCodeCrcWithFourBytes)
{
    const std::uint32_t targets[] = {0, 0xFFFFFFFF, 0x90BB6CB5, 0x12345678};
    romgen::RomSpec plain;
    plain.size = 1u << 20;
    const auto before = romgen::makeRom(plain);
    for (std::uint32_t target : targets) {
        SCOPED_TRACE(target);
        romgen::RomSpec forced = plain;
        forced.bootCodeCrc = target;
        const auto bigEndian = romgen::makeRom(forced);
        EXPECT_EQ(crc32(0, bigEndian.data() + 0x40, 0x1000 - 0x40), target);
        for (std::size_t i = 0; i < before.size(); ++i)
            if (before[i] != bigEndian[i]) {
                ASSERT_TRUE(i >= 0xFFC && i < 0x1000) << i;
            }
        // The other orders hold the same image.
        forced.order = Order::Byteswapped;
        auto swapped = romgen::makeRom(forced);
        kestrin::swapWords(swapped.data(), swapped.size(), kestrin::WordPermutation::PairSwap);
        EXPECT_TRUE(swapped == bigEndian);
    }
}

} // namespace
