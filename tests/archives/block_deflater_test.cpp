// The multi-core deflate: pieces joined in order must inflate to the input,
// whatever the number of lanes, batches and the length of the last block.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>
#include <zlib.h>

#include "kestrin/archives/block_deflater.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Drives the deflater the way the archive writer does: batches of whole blocks.
Bytes deflateAll(const Bytes& data, int level, std::size_t block, unsigned lanes, std::uint32_t& crc)
{
    kestrin::BlockDeflater deflater(level, block, lanes);
    EXPECT_TRUE(deflater.ok());
    Bytes out;
    crc = 0;
    std::size_t at = 0;
    std::vector<std::size_t> lengths(deflater.lanes());
    bool finished = false;
    while (!finished) {
        unsigned used = 0;
        while (used < deflater.lanes() && (at < data.size() || (data.empty() && used == 0))) {
            std::size_t n = std::min(block, data.size() - at);
            std::copy_n(data.data() + at, n, deflater.input(used));
            lengths[used++] = n;
            at += n;
            if (data.empty()) break;
        }
        finished = at == data.size();
        EXPECT_TRUE(deflater.run(lengths.data(), used, finished));
        for (unsigned k = 0; k < used; ++k) {
            out.insert(out.end(), deflater.output(k), deflater.output(k) + deflater.outputLength(k));
            crc = std::uint32_t(crc32_combine(crc, deflater.crc(k), z_off_t(lengths[k])));
        }
    }
    return out;
}

Bytes inflateRaw(const Bytes& compressed, std::size_t expected)
{
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
    Bytes out(expected + 16);
    z.next_in = const_cast<Bytes::value_type*>(compressed.data());
    z.avail_in = uInt(compressed.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u); // nothing after the end of the stream
    out.resize(std::min<std::size_t>(out.size(), z.total_out));
    inflateEnd(&z);
    return out;
}

TEST(BlockDeflater, PiecesJoinIntoOneStreamForAnyLanesAndLengths)
{
    std::mt19937 random(3);
    const std::size_t block = 64 * 1024;
    for (bool noise : {false, true})
    for (std::size_t size : {std::size_t(0), std::size_t(1), block, 3 * block + 17, 7 * block}) {
        Bytes data(size);
        // Repeats far apart test the priming with the previous block's tail;
        // noise does not compress at all and must still fit each block's output.
        for (std::size_t i = 0; i < size; ++i)
            data[i] = noise ? std::uint8_t(random()) : i % 3000 < 1500 ? std::uint8_t(random() % 4) : data[i % 1500];
        for (unsigned lanes : {1u, 2u, 3u}) {
            for (int level : {1, 0, 5, 9}) {
                SCOPED_TRACE(testing::Message() << size << (noise ? " bytes of noise, " : " bytes, ") << lanes
                                                << " lanes, level " << level);
                std::uint32_t crc = 0;
                Bytes compressed = deflateAll(data, level, block, lanes, crc);
                EXPECT_EQ(inflateRaw(compressed, size), data);
                EXPECT_EQ(crc, std::uint32_t(crc32(0, data.data(), uInt(data.size()))));
            }
        }
    }
}

// The archive writer's own block size: stored blocks of noise must fit each
// block's output at every level.
TEST(BlockDeflater, NoiseInWholeMiBBlocksFitsAndInflates)
{
    std::mt19937 random(5);
    const std::size_t block = 1u << 20;
    Bytes data(2 * block + 4097);
    for (auto& b : data) b = std::uint8_t(random());
    for (int level : {1, 5, 9}) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        std::uint32_t crc = 0;
        Bytes compressed = deflateAll(data, level, block, 2, crc);
        EXPECT_EQ(inflateRaw(compressed, data.size()), data);
        EXPECT_EQ(crc, std::uint32_t(crc32(0, data.data(), uInt(data.size()))));
    }
}

} // namespace

// A file is read straight into each lane's input: every one starts 1 KiB past
// a page, where the kernel's copy from the page cache runs at full speed.
TEST(BlockDeflater, EveryLaneInputIsPlacedForTheKernelsCopy)
{
    kestrin::BlockDeflater deflater(6, 1u << 20, 3);
    ASSERT_TRUE(deflater.ok());
    ASSERT_EQ(deflater.lanes(), 3u);
    for (unsigned k = 0; k < deflater.lanes(); ++k)
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(deflater.input(k)) % 4096, 1024u) << "lane " << k;
}
