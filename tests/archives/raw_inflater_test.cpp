// The inflater behind unzip: intact data reads back and verifies; every way
// an entry can be damaged or misrecorded ends in -1, never in silent data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>
#include <zlib.h>

#include "kestrin/archives/raw_inflater.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes deflateRaw(const Bytes& data)
{
    z_stream z{};
    // Negative window bits give a raw deflate stream with no zlib header or trailer, so the
    // inflater is fed only the deflate data.
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound sizes the buffer for the worst case, so a single Z_FINISH call must reach
    // Z_STREAM_END; the buffer is then trimmed to total_out.
    Bytes out(deflateBound(&z, uLong(data.size())));
    z.next_in = const_cast<std::uint8_t*>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Reads everything `piece` bytes at a time, then asks for the end's verdict:
// the bytes delivered, and whether every read and the verdict succeeded.
struct Outcome {
    Bytes data;
    // Set only when read returned 0 before any negative result.
    bool verified = false;
};
Outcome readAll(const Bytes& compressed, std::uint64_t size, std::uint32_t crc, std::size_t piece,
                std::size_t sourceChunk, bool sourceFails = false)
{
    std::size_t at = 0;
    kestrin::RawInflater inflater(
        [&](std::uint8_t* into, std::size_t length) -> std::int64_t {
            // A failing source hands out only the first half, then answers -1 rather than the 0 of
            // a clean end.
            const std::size_t end = sourceFails ? compressed.size() / 2 : compressed.size();
            if (sourceFails && at >= end) return -1;
            // Each call yields at most the smallest of the request, sourceChunk and what is left:
            // asked for 65536 with chunks of 1000, it gives 1000, so the inflater must cope with
            // short reads.
            const std::size_t n = std::min({length, sourceChunk, end - at});
            std::memcpy(into, compressed.data() + at, n);
            at += n;
            return std::int64_t(n);
        },
        size, crc);
    // The inflater is checked right after construction, before any read.
    EXPECT_TRUE(inflater.ok());
    Outcome out;
    Bytes buffer(piece);
    for (;;) {
        const std::int64_t n = inflater.read(buffer.data(), buffer.size());
        // A failed read ends the run unverified, keeping the bytes delivered so far.
        if (n < 0) return out;
        // Only a read of 0 means the end, and reaching it is the verdict that everything matched.
        if (n == 0) break;
        out.data.insert(out.data.end(), buffer.begin(), buffer.begin() + n);
        if (out.data.size() > size + piece) return out; // never reached: the inflater stops first
    }
    out.verified = true;
    return out;
}

TEST(RawInflater, IntactDataVerifiesAndEveryDamageIsRefused)
{
    std::mt19937 random(7);
    Bytes data(300000);
    // Each 5000 bytes are 2500 random values from 0 to 6, then a copy of the first 2500 bytes,
    // giving both literals and long back-references.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = i % 5000 < 2500 ? std::uint8_t(random() % 7) : data[i % 2500];
    const Bytes compressed = deflateRaw(data);
    const auto crc = std::uint32_t(crc32(0, data.data(), uInt(data.size())));
    Bytes flipped = compressed;
    // Flipping a middle byte damages the stream without shortening it.
    flipped[flipped.size() / 2] ^= 0x5A;
    const Bytes cut(compressed.begin(), compressed.begin() + long(compressed.size() / 2));
    const Bytes garbage(4096, 0xFF);

    struct Case {
        const char* what;
        const Bytes& input;
        std::uint64_t size;
        std::uint32_t crc;
        bool sourceFails;
        bool verifies;
    } cases[] = {
        {"intact", compressed, data.size(), crc, false, true},
        {"recorded CRC-32 differs", compressed, data.size(), crc ^ 1u, false, false},
        {"recorded size one short", compressed, data.size() - 1, crc, false, false},
        {"recorded size one long", compressed, data.size() + 1, crc, false, false},
        {"a byte changed in the data", flipped, data.size(), crc, false, false},
        {"data cut in half", cut, data.size(), crc, false, false},
        {"not deflate data", garbage, data.size(), crc, false, false},
        {"the source fails half way", compressed, data.size(), crc, true, false},
    };
    for (const Case& c : cases) {
        // Reads of 7 bytes, of 64 KiB, and of more than the whole image in one call.
        for (std::size_t piece : {std::size_t(7), std::size_t(65536), data.size() + 100}) {
            for (std::size_t chunk : {std::size_t(1), std::size_t(1000), std::size_t(1) << 20}) {
                if (piece == 7 && chunk == 1) continue; // slow and adds nothing
                SCOPED_TRACE(testing::Message() << c.what << ", reads of " << piece << ", source pieces of " << chunk);
                const Outcome out = readAll(c.input, c.size, c.crc, piece, chunk, c.sourceFails);
                EXPECT_EQ(out.verified, c.verifies);
                if (c.verifies) {
                    EXPECT_EQ(out.data, data);
                }
                EXPECT_LE(out.data.size(), c.size); // never a byte past the recorded size
            }
        }
    }
}

TEST(RawInflater, AnEmptyEntryVerifies)
{
    // Even empty input deflates to a final block that must be read through.
    const Bytes compressed = deflateRaw({});
    // The CRC-32 of no bytes is 0; claiming one byte for the same stream must fail.
    EXPECT_TRUE(readAll(compressed, 0, 0, 16, 16).verified);
    EXPECT_FALSE(readAll(compressed, 1, 0, 16, 16).verified);
}

} // namespace
