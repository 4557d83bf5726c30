// The readers on small patches written here byte by byte from the published
// formats, on patches xdelta3 makes at test time, and on damaged patches of
// every kind; the makers through a round trip.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>
#include <zlib.h>

#include "kestrin/patches/patch.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;
using namespace kestrin::patches;

// The string's bytes without a terminator, used for magic numbers and payloads.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Appends and returns the left side, so pieces chain as in out << a << b.
Bytes& operator<<(Bytes& out, const Bytes& more)
{
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

// The low `bytes` bytes of v, most significant first: big(0x0102, 3) gives 00 01 02. IPS offsets
// (3 bytes) and lengths (2 bytes) are built with it.
Bytes big(std::uint32_t v, int bytes)
{
    Bytes out;
    for (int i = bytes - 1; i >= 0; --i) out.push_back(std::uint8_t(v >> (8 * i)));
    return out;
}

// Four bytes, least significant first: the layout of BPS CRCs and of APS offsets and sizes.
Bytes little32(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }

// zlib's CRC-32 from a zero start, the value BPS stores.
std::uint32_t crc(const Bytes& b) { return std::uint32_t(crc32(0, b.data(), uInt(b.size()))); }

// Holds everything one read-and-apply leaves behind, so a test can check whichever stage failed.
struct Applied {
    bool read = false;
    std::string error;
    PatchInfo info;
    ApplyResult result;
    Bytes target;
};

// The result buffer is sized by resultSize for this source's length, because IPS and APS can grow
// or cut the result. It is filled with 0xEE, so a byte the patch should have written but did not
// shows up in a comparison. applyPatch runs only when the read succeeded.
Applied applyBytes(const Bytes& patch, const Bytes& source, const Limits& limits = {})
{
    Applied a;
    a.read = readPatch(patch.data(), patch.size(), a.info, a.error, limits);
    if (!a.read) return a;
    a.target.assign(std::size_t(a.info.resultSize(source.size())), 0xEE);
    a.result = applyPatch(a.info, patch.data(), patch.size(), source.data(), source.size(), a.target.data(),
                          a.target.size());
    return a;
}

// ---- IPS ----

Bytes ipsRecord(std::uint32_t offset, const std::string& data)
{
    // A plain IPS record: a 3-byte offset, a 2-byte length, then the data.
    Bytes out = big(offset, 3);
    out << big(std::uint32_t(data.size()), 2) << text(data);
    return out;
}

Bytes ipsRun(std::uint32_t offset, std::uint16_t count, std::uint8_t value)
{
    // An IPS run: the zero length marks it, followed by a 2-byte count and the one value to
    // repeat.
    Bytes out = big(offset, 3);
    out << big(0, 2) << big(count, 2);
    out.push_back(value);
    return out;
}

TEST(IpsPatch, RecordsRunsGrowthAndTruncation)
{
    const Bytes source(16, 0x11);
    Bytes patch = text("PATCH");
    // One record and one run, so records is 2 and the rest of the source passes through unchanged.
    patch << ipsRecord(2, "abc") << ipsRun(10, 4, 'Z') << text("EOF");
    Applied a = applyBytes(patch, source);
    ASSERT_TRUE(a.read) << a.error;
    ASSERT_TRUE(a.result.ok()) << a.result.message;
    EXPECT_EQ(a.info.format, Format::Ips);
    EXPECT_EQ(a.info.records, 2u);
    Bytes expected = source;
    expected[2] = 'a', expected[3] = 'b', expected[4] = 'c';
    for (int i = 10; i < 14; ++i) expected[i] = 'Z';
    EXPECT_EQ(a.target, expected);

    // A record past the source grows the result, zeros between.
    Bytes grow = text("PATCH");
    // Writing "xy" at offset 20 of a 16-byte source makes 22 bytes. Bytes 16-19 come out as zeros,
    // not the 0xEE fill, so the applier itself writes them.
    grow << ipsRecord(20, "xy") << text("EOF");
    a = applyBytes(grow, source);
    ASSERT_TRUE(a.result.ok()) << a.result.message;
    ASSERT_EQ(a.target.size(), 22u);
    EXPECT_EQ(a.target[15], 0x11);
    EXPECT_EQ(a.target[16], 0);
    EXPECT_EQ(a.target[19], 0);
    EXPECT_EQ(a.target[20], 'x');

    // The size after the end marker cuts the result; a write past it is dropped.
    Bytes cut = text("PATCH");
    // The three bytes after EOF give a size of 8: "qrstu" lands at 6-10, but only 'q' and 'r' at 6
    // and 7 survive.
    cut << ipsRecord(6, "qrstu") << text("EOF") << big(8, 3);
    a = applyBytes(cut, source);
    ASSERT_TRUE(a.result.ok()) << a.result.message;
    ASSERT_EQ(a.info.truncateTo, 8u);
    EXPECT_EQ(a.target, (Bytes{0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 'q', 'r'}));
}

TEST(IpsPatch, DamagedPatchesAreRefused)
{
    struct Case {
        const char* what;
        Bytes patch;
        const char* says;
    };
    Bytes noEnd = text("PATCH");
    noEnd << ipsRecord(1, "ab");
    Bytes cutRecord = text("PATCH");
    // The record states 10 bytes but holds only 3.
    cutRecord << big(1, 3) << big(10, 2) << text("abc");
    Bytes emptyRun = text("PATCH");
    emptyRun << ipsRun(1, 0, 7) << text("EOF");
    Bytes stray = text("PATCH");
    // The two bytes after EOF are neither nothing nor a 3-byte size.
    stray << text("EOF") << Bytes{1, 2};
    const Case cases[] = {
        {"no end marker", noEnd, "no end marker"},
        {"truncated record", cutRecord, "truncated inside a record"},
        {"run of no bytes", emptyRun, "no bytes"},
        {"stray bytes after the end", stray, "stray bytes"},
        {"only the magic", text("PATCH"), "no end marker"},
    };
    for (const Case& c : cases) {
        PatchInfo info;
        std::string error;
        EXPECT_FALSE(readPatch(c.patch.data(), c.patch.size(), info, error)) << c.what;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
    }
    // A write past the cap is refused before anything is allocated.
    Bytes far = text("PATCH");
    // 0xFFFFF0 + 20 = 0x1000004, past the 1 MiB cap given through Limits. The reader refuses from
    // the offsets alone, before any buffer exists.
    far << ipsRecord(0xFFFFF0, "0123456789abcdefghij") << text("EOF");
    PatchInfo info;
    std::string error;
    EXPECT_FALSE(readPatch(far.data(), far.size(), info, error, Limits{1u << 20}));
    EXPECT_NE(error.find("larger than any N64 image"), std::string::npos) << error;
}

// ---- BPS ----

// The format's numbers, written here from its description.
Bytes bpsNumber(std::uint64_t v)
{
    // Seven bits per byte, low group first, high bit on the last byte, and one subtracted after
    // each continuing byte. Example: 300 gives 0x2C (300 & 0x7F = 44), then v = 2 - 1 = 1, which
    // ends as 0x81.
    Bytes out;
    for (;;) {
        std::uint8_t x = v & 0x7F;
        v >>= 7;
        if (v == 0) {
            out.push_back(0x80 | x);
            return out;
        }
        out.push_back(x);
        --v;
    }
}

// The header is "BPS1", the source size, the target size, then the metadata's length and bytes.
Bytes bpsHeader(std::uint64_t source, std::uint64_t target, const std::string& metadata = "")
{
    Bytes out = text("BPS1");
    out << bpsNumber(source) << bpsNumber(target) << bpsNumber(metadata.size()) << text(metadata);
    return out;
}

// Kinds 0-3 are SourceRead, TargetRead, SourceCopy and TargetCopy. The length is stored as length
// - 1, above the two kind bits.
Bytes bpsAction(int kind, std::uint64_t length) { return bpsNumber((length - 1) << 2 | std::uint64_t(kind)); }
// Copy offsets are relative: the magnitude is shifted up one bit and the low bit is set for a
// negative offset, so -1 encodes as 3 and 7 as 14.
Bytes bpsOffset(std::int64_t delta) { return bpsNumber(std::uint64_t(delta < 0 ? -delta : delta) << 1 | (delta < 0)); }

// The three CRC-32s: of the source, the target and the patch up to its last field.
Bytes seal(Bytes body, const Bytes& source, const Bytes& target)
{
    // The third CRC covers the body with the first two CRCs already appended. body is taken by
    // value and returned grown.
    body << little32(crc(source)) << little32(crc(target));
    body << little32(crc(body));
    return body;
}

const Bytes BpsSource = text("ABCDEFGHIJ");
const Bytes BpsTarget = text("ABCxyHIHIHIH");

// Traced: SourceRead 3 writes "ABC" from the source's same positions, and TargetRead writes "xy"
// at 3-4. SourceCopy moves the source cursor +7 and copies "HI" to 5-6. TargetCopy moves the
// target cursor from 0 to 5 and copies byte by byte, first the "HI" just written, then its own
// output, giving "HIHIH" at 7-11: 12 bytes in all.
Bytes bpsBody()
{
    Bytes body = bpsHeader(BpsSource.size(), BpsTarget.size(), "<notes>caf\xC3\xA9</notes>");
    body << bpsAction(0, 3);                               // SourceRead "ABC"
    body << bpsAction(1, 2) << text("xy");                 // TargetRead
    body << bpsAction(2, 2) << bpsOffset(7);               // SourceCopy "HI" from 7
    body << bpsAction(3, 5) << bpsOffset(5);               // TargetCopy from 5, overlapping itself
    return body;
}

TEST(BpsPatch, EveryActionAndTheMetadata)
{
    const Bytes patch = seal(bpsBody(), BpsSource, BpsTarget);
    Applied a = applyBytes(patch, BpsSource);
    ASSERT_TRUE(a.read) << a.error;
    ASSERT_TRUE(a.result.ok()) << a.result.message;
    EXPECT_EQ(a.target, BpsTarget);
    // The four actions are counted as four records.
    EXPECT_EQ(a.info.records, 4u);
    EXPECT_EQ(a.info.metadata, "<notes>caf\xC3\xA9</notes>");
    EXPECT_EQ(a.info.sourceCrc32, crc(BpsSource));
    EXPECT_EQ(a.info.targetCrc32, crc(BpsTarget));
    EXPECT_EQ(a.info.sourceSize, BpsSource.size());
}

TEST(BpsPatch, DamagedPatchesAreRefused)
{
    struct Case {
        const char* what;
        Bytes patch;
        const char* says;
    };
    auto sealed = [](Bytes body) { return seal(std::move(body), BpsSource, BpsTarget); };
    Bytes badCrc = sealed(bpsBody());
    // Byte 6 lies in the header, so the body no longer matches the stored patch CRC-32.
    badCrc[6] ^= 1;
    Bytes truncated = sealed(bpsBody());
    // Losing the last byte shifts the footer, so the own-CRC check fails before anything else.
    truncated.resize(truncated.size() - 1);
    // A result size of 2^32 bytes.
    Bytes huge = bpsHeader(10, 0x100000000ull); // a 4 GiB result
    huge << bpsAction(0, 1);
    Bytes pastTarget = bpsHeader(10, 4);
    // A TargetRead of 5 bytes into a 4-byte result.
    pastTarget << bpsAction(1, 5) << text("abcde");
    Bytes pastSource = bpsHeader(10, 12);
    // SourceRead reads at the output position, so 12 bytes need a 12-byte source; this one has 10.
    pastSource << bpsAction(0, 12);
    Bytes beforeSource = bpsHeader(10, 2);
    // The source cursor starts at 0, so an offset of -1 points before the source.
    beforeSource << bpsAction(2, 2) << bpsOffset(-1);
    Bytes unwritten = bpsHeader(10, 4);
    // After SourceRead 1, only byte 0 exists; a TargetCopy from offset 1 reads the very byte it is
    // about to write.
    unwritten << bpsAction(0, 1) << bpsAction(3, 3) << bpsOffset(1);
    Bytes endless = bpsHeader(10, 4);
    // Every zero byte has its high bit clear, meaning "more follows", so the number runs on into
    // the footer.
    endless << Bytes(20, 0x00); // a number that never ends
    Bytes short_ = bpsHeader(10, 4);
    // Only two of the four result bytes are made.
    short_ << bpsAction(0, 2);
    Bytes metadata = text("BPS1");
    // A metadata length of 1000 with only 3 bytes after it.
    metadata << bpsNumber(10) << bpsNumber(4) << bpsNumber(1000) << text("abc");
    // The sealed cases carry correct CRCs, so each refusal comes from the content check named
    // rather than from the patch CRC. The last case, five bytes, is shorter than the 12-byte
    // footer.
    const Case cases[] = {
        {"patch CRC", badCrc, "own CRC-32"},
        {"truncated", truncated, "own CRC-32"},
        {"4 GiB result", sealed(huge), "larger than any N64 image"},
        {"write past the result", sealed(pastTarget), "past the end of its result"},
        {"read past the source", sealed(pastSource), "past the end of its source"},
        {"copy before the source", sealed(beforeSource), "outside its source"},
        {"copy from unwritten result", sealed(unwritten), "not yet written"},
        {"never-ending number", sealed(endless), "runs past its end"},
        {"ends early", sealed(short_), "before its result is complete"},
        {"metadata past the end", sealed(metadata), "header runs past its end"},
        {"too short for its footer", text("BPS1\x80"), "truncated"},
    };
    for (const Case& c : cases) {
        PatchInfo info;
        std::string error;
        EXPECT_FALSE(readPatch(c.patch.data(), c.patch.size(), info, error)) << c.what;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
    }
}

TEST(BpsPatch, WrongSourceAndWrongResultAreTold)
{
    Bytes other = BpsSource;
    // A different last byte: the stored source CRC-32 no longer matches, so the apply stops with
    // SourceMismatch.
    other[9] = 'j';
    Applied a = applyBytes(seal(bpsBody(), BpsSource, BpsTarget), other);
    ASSERT_TRUE(a.read);
    EXPECT_EQ(a.result.status, ApplyStatus::SourceMismatch);
    // The right source, but the patch states another result.
    a = applyBytes(seal(bpsBody(), BpsSource, text("something else")), BpsSource);
    ASSERT_TRUE(a.read);
    EXPECT_EQ(a.result.status, ApplyStatus::TargetMismatch);
    // Another size than the patch states.
    a = applyBytes(seal(bpsBody(), BpsSource, BpsTarget), text("ABCDEFGHI"));
    EXPECT_EQ(a.result.status, ApplyStatus::SourceMismatch);
    EXPECT_NE(a.result.message.find("10 bytes"), std::string::npos) << a.result.message;
}

// ---- APS ----

Bytes apsHeader(std::uint8_t type, std::uint8_t order, const Bytes& cartId, const Bytes& headerCrc, std::uint32_t size,
                const std::string& description = "Test patch")
{
    // "APS10", then the type (1 for N64), an encoding byte and a 50-byte space-padded description.
    // Type 1 adds an order byte, a 3-byte cart ID, 8 header CRC bytes and 5 zero bytes. The result
    // size ends the header.
    Bytes out = text("APS10");
    out.push_back(type);
    out.push_back(0); // encoding
    std::string d = description;
    d.resize(50, ' ');
    out << text(d);
    if (type == 1) {
        out.push_back(order);
        out << cartId << headerCrc << Bytes(5, 0);
    }
    out << little32(size);
    return out;
}

// A 4-byte offset, a 1-byte length (so at most 255 data bytes), then the data.
Bytes apsRecord(std::uint32_t offset, const std::string& data)
{
    Bytes out = little32(offset);
    out.push_back(std::uint8_t(data.size()));
    out << text(data);
    return out;
}

// A zero length marks a run: the value, then the count.
Bytes apsRun(std::uint32_t offset, std::uint8_t value, std::uint8_t count)
{
    Bytes out = little32(offset);
    out << Bytes{0, value, count};
    return out;
}

// A 128-byte "image" whose header carries an identity.
Bytes apsSource()
{
    // Each byte is i*7, wrapping, with the header CRC bytes at 0x10-0x17 and the cart ID at
    // 0x3C-0x3E, the fields an N64 APS header is checked against.
    Bytes s(128);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::uint8_t(i * 7);
    const Bytes crcs = {1, 2, 3, 4, 5, 6, 7, 8};
    std::copy(crcs.begin(), crcs.end(), s.begin() + 0x10);
    s[0x3C] = 'N', s[0x3D] = 'X', s[0x3E] = 'E';
    return s;
}

TEST(ApsPatch, N64HeaderRecordsAndRuns)
{
    const Bytes source = apsSource();
    // A result size of 132 grows the 128-byte source. "zz" at 129 lands in the grown part, and
    // bytes 128 and 131 are zeros.
    Bytes patch = apsHeader(1, 1, text("NXE"), {1, 2, 3, 4, 5, 6, 7, 8}, 132, "Translation \xE6\x97\xA5");
    patch << apsRecord(0x40, "abc") << apsRun(0x50, 0x77, 5) << apsRecord(129, "zz");
    Applied a = applyBytes(patch, source);
    ASSERT_TRUE(a.read) << a.error;
    ASSERT_TRUE(a.result.ok()) << a.result.message;
    EXPECT_TRUE(a.info.apsN64);
    // Order byte 1 is read as big-endian.
    EXPECT_EQ(a.info.apsOrder, kestrin::BigEndian);
    EXPECT_EQ(a.info.metadata, "Translation \xE6\x97\xA5");
    EXPECT_EQ(a.info.records, 3u);
    Bytes expected = source;
    expected.resize(132, 0);
    expected[0x40] = 'a', expected[0x41] = 'b', expected[0x42] = 'c';
    for (int i = 0x50; i < 0x55; ++i) expected[i] = 0x77;
    expected[129] = 'z', expected[130] = 'z';
    EXPECT_EQ(a.target, expected);

    // Another cart: refused before anything is written.
    Bytes other = source;
    // Changing one cart ID byte is enough for a SourceMismatch before anything is written.
    other[0x3E] = 'J';
    a = applyBytes(patch, other);
    EXPECT_EQ(a.result.status, ApplyStatus::SourceMismatch);
    // The simple type has no identity to check.
    Bytes simple = apsHeader(0, 0, {}, {}, 128);
    simple << apsRecord(0, "Q");
    a = applyBytes(simple, other);
    ASSERT_TRUE(a.result.ok()) << a.result.message;
    EXPECT_EQ(a.target[0], 'Q');
}

TEST(ApsPatch, DamagedPatchesAreRefused)
{
    struct Case {
        const char* what;
        Bytes patch;
        const char* says;
    };
    const Bytes id = text("NXE"), hcrc = {1, 2, 3, 4, 5, 6, 7, 8};
    Bytes past = apsHeader(1, 1, id, hcrc, 128);
    // 126 + 3 = 129 bytes, past a 128-byte result.
    past << apsRecord(126, "abc");
    Bytes cut = apsHeader(1, 1, id, hcrc, 128);
    cut << apsRecord(1, "abc");
    // The last data byte is dropped.
    cut.pop_back();
    Bytes emptyRun = apsHeader(1, 1, id, hcrc, 128);
    emptyRun << apsRun(3, 1, 0);
    Bytes header = apsHeader(1, 1, id, hcrc, 128);
    // Cutting to 40 bytes stops inside the 50-byte description.
    header.resize(40);
    // 0xFFFFFFFF as the result size.
    Bytes huge = apsHeader(1, 1, id, hcrc, 0xFFFFFFFFu);
    const Case cases[] = {
        {"record past the result", past, "past the end of its result"},
        {"truncated record", cut, "truncated inside a record"},
        {"run of no bytes", emptyRun, "no bytes"},
        {"truncated header", header, "truncated in its header"},
        {"4 GiB result", huge, "larger than any N64 image"},
        {"unknown type", apsHeader(2, 1, id, hcrc, 128), "type 2"},
        {"unknown order", apsHeader(1, 5, id, hcrc, 128), "unknown byte order"},
    };
    for (const Case& c : cases) {
        PatchInfo info;
        std::string error;
        EXPECT_FALSE(readPatch(c.patch.data(), c.patch.size(), info, error)) << c.what;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
    }
}

// ---- VCDIFF ----

Bytes vcdNumber(std::uint64_t v)
{
    // VCDIFF integers use seven bits per byte, most significant group first, with the high bit on
    // every byte but the last and no bias: 300 = 2*128 + 44 gives 0x82 0x2C.
    Bytes out{std::uint8_t(v & 0x7F)};
    while (v >>= 7) out.insert(out.begin(), std::uint8_t(0x80 | (v & 0x7F)));
    return out;
}

// One window with no source: the given sections, the delta length worked out.
Bytes vcdWindow(std::uint64_t targetLength, const Bytes& data, const Bytes& insts, const Bytes& addrs,
                std::uint8_t deltaIndicator = 0)
{
    // The delta holds the target window length, the delta indicator (which sections are
    // compressed), the three section lengths, then the sections. The leading window indicator 0
    // means no source or target segment and no Adler-32. The delta's own length is written before
    // it.
    Bytes delta = vcdNumber(targetLength);
    delta.push_back(deltaIndicator);
    delta << vcdNumber(data.size()) << vcdNumber(insts.size()) << vcdNumber(addrs.size()) << data << insts << addrs;
    Bytes out{0};
    out << vcdNumber(delta.size()) << delta;
    return out;
}

Bytes vcdHeader(std::uint8_t indicator = 0, std::uint8_t secondary = 0)
{
    // The magic D6 C3 C4, version 0, then the header indicator; bit 0 says a secondary compressor
    // ID byte follows.
    Bytes out{0xD6, 0xC3, 0xC4, 0x00, indicator};
    if (indicator & 1) out.push_back(secondary);
    return out;
}

TEST(VcdiffPatch, HandWrittenWindowsDecode)
{
    // RUN of four 'Q', then ADD "ab" (code 3: ADD size 2), then COPY 4 from
    // address 0 (code 20: COPY size 4 mode 0): "QQQQabQQQQ".
    Bytes patch = vcdHeader();
    // The window length 10 is 4 + 2 + 4. With no source segment, address 0 is the start of the
    // result made so far, so the COPY repeats the four 'Q's.
    patch << vcdWindow(10, text("Qab"), {0x00, 0x04, 0x03, 20}, {0x00});
    Applied a = applyBytes(patch, {});
    ASSERT_TRUE(a.read) << a.error;
    ASSERT_TRUE(a.result.ok()) << a.result.message;
    EXPECT_EQ(a.target, text("QQQQabQQQQ"));
    // Window indicator 0 carries no Adler-32 flag.
    EXPECT_FALSE(a.info.windowChecksums);
}

TEST(VcdiffPatch, DamagedPatchesAreRefused)
{
    struct Case {
        const char* what;
        Bytes patch;
        const char* says;
    };
    Bytes huge = vcdHeader();
    huge << vcdWindow(0x100000000ull, {}, {}, {});
    Bytes unmade = vcdHeader();
    // Address 5 when nothing has been made yet.
    unmade << vcdWindow(4, {}, {20}, {0x05}); // COPY from address 5 of nothing
    Bytes tooMuch = vcdHeader();
    // Code 4 is an ADD of 3 bytes into a window of 2.
    tooMuch << vcdWindow(2, text("abc"), {0x04}, {}); // ADD 3 into 2 bytes
    Bytes short_ = vcdHeader();
    // Code 3 ADDs 2 bytes, filling only 2 of the 5.
    short_ << vcdWindow(5, text("ab"), {0x03}, {});
    Bytes cut = vcdHeader();
    cut << vcdWindow(10, text("Qab"), {0x00, 0x04, 0x03, 20}, {0x00});
    // Two bytes cut from the end of the address section.
    cut.resize(cut.size() - 2);
    // Header indicator bit 0 with compressor ID 1, and delta indicator bit 0 marking the data
    // section as compressed; the reader refuses it by the name DJW.
    Bytes djw = vcdHeader(1, 1);
    djw << vcdWindow(4, text("x"), {0x00, 0x04}, {}, 0x01);
    // Compressor ID 16, which the reader names FGK, with delta indicator bit 1 marking the
    // instruction section as compressed.
    Bytes fgk = vcdHeader(1, 16);
    fgk << vcdWindow(4, text("x"), {0x00, 0x04}, {}, 0x02);
    // Header indicator 2 announces the patch's own code table. The version case puts 1 in the
    // fourth byte.
    const Case cases[] = {
        {"4 GiB window", huge, "larger than any N64 image"},
        {"copy from nothing", unmade, "not yet made"},
        {"add past the window", tooMuch, "writes past its window"},
        {"ends early", short_, "before its result is complete"},
        {"truncated", cut, "truncated"},
        {"code table", vcdHeader(2), "own code table"},
        {"version", Bytes{0xD6, 0xC3, 0xC4, 0x01, 0x00}, "version 1"},
        {"DJW", djw, "DJW secondary compression"},
        {"FGK", fgk, "FGK secondary compression"},
        {"no windows", vcdHeader(), "no windows"},
    };
    for (const Case& c : cases) {
        PatchInfo info;
        std::string error;
        const bool read = readPatch(c.patch.data(), c.patch.size(), info, error);
        // Faults inside the instructions, such as a COPY from nothing, pass the read and fail only
        // in applyPatch; its message then replaces the empty read error.
        if (read) { // some faults show only when the instructions run
            // No source (null pointer, size 0): these windows use none.
            Bytes target(std::size_t(info.resultSize(0)));
            const ApplyResult r = applyPatch(info, c.patch.data(), c.patch.size(), nullptr, 0, target.data(),
                                             target.size());
            EXPECT_FALSE(r.ok()) << c.what;
            error = r.message;
        }
        EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
    }
}

// Each test gets a fresh temporary folder where xdelta3 runs. SetUp skips the test when xdelta3
// cannot be run.
class Xdelta : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef _WIN32
        // The patches are made by the Linux tool at test time; a Windows
        // build of it is not part of this build's set-up.
        if (std::system("xdelta3 -V >NUL 2>&1") != 0)
            GTEST_SKIP() << "xdelta3 cannot be run here (no Windows xdelta3 on the PATH): its VCDIFF patches were not tried";
#else
        if (std::system("xdelta3 -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdelta3 is not installed";
#endif
        // The process ID keeps parallel test processes apart, and the counter keeps successive
        // tests apart within one process.
        static int made = 0;
        const fs::path folder = fs::temp_directory_path()
            / ("patch-xdelta-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
        // Clearing first means create_directory returning true proves a fresh, empty folder.
        fs::remove_all(folder);
        ASSERT_TRUE(fs::create_directory(folder)) << folder;
        dir = folder.string();
    }
    void TearDown() override
    {
        // dir stays empty when SetUp skipped before making the folder.
        if (!dir.empty()) fs::remove_all(dir);
    }
    void write(const std::string& name, const Bytes& b)
    {
        std::ofstream(dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    Bytes read(const std::string& name)
    {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // xdelta3 -e with the given options, from source.bin to target.bin.
    Bytes encode(const std::string& options)
    {
        // -f lets each encode overwrite out.xd within one test.
        const std::string command = "cd " + dir + " && xdelta3 -e -f " + options + " -s source.bin target.bin out.xd";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return read("out.xd");
    }
    std::string dir;
};

// A source and a target that differs in text-like runs (which LZMA packs),
// random bytes, a moved block and a grown end.
void makePair(Bytes& source, Bytes& target)
{
    // A fixed seed of 7 gives the same 1 MiB random source on every run. The target gets a phrase
    // every 4099 bytes from 1000, source bytes 5000-69999 copied to 600000, and 3000 bytes
    // appended: 1,051,576 bytes in all.
    std::mt19937 random(7);
    source.resize(1u << 20);
    for (auto& b : source) b = std::uint8_t(random());
    target = source;
    // The at + 64 bound keeps each phrase inside the buffer.
    for (std::size_t at = 1000; at + 64 < target.size(); at += 4099) {
        const std::string words = "the quick brown fox jumps " + std::to_string(at);
        std::copy(words.begin(), words.end(), target.begin() + long(at));
    }
    std::copy(source.begin() + 5000, source.begin() + 70000, target.begin() + 600000);
    for (int i = 0; i < 3000; ++i) target.push_back(std::uint8_t(i * 13));
}

TEST_F(Xdelta, PatchesWithAndWithoutSecondaryCompression)
{
    Bytes source, target;
    makePair(source, target);
    write("source.bin", source);
    write("target.bin", target);
    struct Case {
        const char* options;
        const char* secondary;
        bool checksums;
    };
    // -n leaves out the window checksums, and -9 is the top compression level. -W 65536 caps
    // windows at 64 KiB, so the 1,051,576-byte target needs at least 17 windows, and the check
    // below expects more than 10 records.
    const Case cases[] = {
        {"-S none", "", true},
        {"", "LZMA", true}, // xdelta3's default
        {"-S lzma -W 65536", "LZMA", true}, // many windows
        {"-S none -n", "", false},          // no checksums
        {"-9", "LZMA", true},
    };
    for (const Case& c : cases) {
        const Bytes patch = encode(c.options);
        Applied a = applyBytes(patch, source);
        ASSERT_TRUE(a.read) << c.options << ": " << a.error;
        ASSERT_TRUE(a.result.ok()) << c.options << ": " << a.result.message;
        EXPECT_EQ(a.target, target) << c.options;
        EXPECT_EQ(a.info.secondary, c.secondary) << c.options;
        EXPECT_EQ(a.info.windowChecksums, c.checksums) << c.options;
        // xdelta3 stores the file names in its application header, which the reader keeps as
        // metadata.
        EXPECT_NE(a.info.metadata.find("source.bin"), std::string::npos) << c.options;
        if (std::string(c.options).find("-W") != std::string::npos) {
            EXPECT_GT(a.info.records, 10u);
        }
        // With another source the Adler-32 of the windows tells.
        if (c.checksums) {
            Bytes other = source;
            // Every fourth byte is inverted, so the copied source bytes differ. The Adler-32 of
            // the rebuilt windows then fails, giving TargetMismatch rather than a read error.
            for (std::size_t i = 0; i < other.size(); i += 4) other[i] ^= 0xFF;
            Applied wrong = applyBytes(patch, other);
            EXPECT_EQ(wrong.result.status, ApplyStatus::TargetMismatch) << c.options;
        }
    }
}

TEST_F(Xdelta, UnsupportedSecondaryIsRefusedByName)
{
    Bytes source, target;
    makePair(source, target);
    write("source.bin", source);
    write("target.bin", target);
    // The refusal must name the compressor and point at -S none.
    for (const auto& [option, name] : {std::pair{"-S djw", "DJW"}, std::pair{"-S fgk", "FGK"}}) {
        const Bytes patch = encode(option);
        PatchInfo info;
        std::string error;
        EXPECT_FALSE(readPatch(patch.data(), patch.size(), info, error)) << option;
        EXPECT_NE(error.find(name), std::string::npos) << error;
        EXPECT_NE(error.find("-S none"), std::string::npos) << error;
    }
}

TEST_F(Xdelta, DamagedLzmaSectionIsRefused)
{
    Bytes source, target;
    makePair(source, target);
    write("source.bin", source);
    write("target.bin", target);
    Bytes patch = encode("");
    // Somewhere in the compressed data of the first window.
    for (std::size_t at : {patch.size() / 2, patch.size() - 40}) {
        Bytes damaged = patch;
        damaged[at] ^= 0x55;
        Applied a = applyBytes(damaged, source);
        if (!a.read) continue; // a header field: refused on reading
        EXPECT_FALSE(a.result.ok()) << at;
    }
}

// ---- make ----

TEST(MakePatch, RoundTripsThroughTheReaders)
{
    // A 3 MiB random original with fixed seed 3. Each case resizes it (growing with 0x42 or
    // cutting), flips every 997th byte from 100 within the shared length, and zeros 100 bytes so
    // IPS can use a run.
    std::mt19937 random(3);
    Bytes original(3u << 20);
    for (auto& b : original) b = std::uint8_t(random());
    struct Case {
        const char* what;
        std::size_t size;
    };
    // The cut case is 2 MiB + 7 bytes, so the made patch must truncate.
    const Case cases[] = {{"same size", 3u << 20}, {"grown", (3u << 20) + 1000}, {"cut", (2u << 20) + 7}};
    for (const Case& c : cases) {
        Bytes modified = original;
        modified.resize(c.size, 0x42);
        for (std::size_t i = 100; i < std::min(c.size, original.size()); i += 997) modified[i] ^= 0xA5;
        for (std::size_t i = 5000; i < 5100; ++i) modified[i] = 0; // a run
        for (const MakeFormat format : {MakeFormat::Bps, MakeFormat::Ips}) {
            std::string out, error;
            ASSERT_TRUE(makePatch(format, original.data(), original.size(), modified.data(), modified.size(), out,
                                  error))
                << c.what << ": " << error;
            const Bytes patch(out.begin(), out.end());
            Applied a = applyBytes(patch, original);
            ASSERT_TRUE(a.read) << c.what << ": " << a.error;
            ASSERT_TRUE(a.result.ok()) << c.what << ": " << a.result.message;
            EXPECT_EQ(a.target, modified) << c.what;
            EXPECT_EQ(a.info.format, format == MakeFormat::Bps ? Format::Bps : Format::Ips);
        }
    }
}

TEST(MakePatch, IpsAvoidsTheEndMarkerOffsetAndRefusesChangesPast16MiB)
{
    Bytes original(6u << 20, 0x20);
    Bytes modified = original;
    modified[0x454F46] = 'X'; // a record here would read as the end marker
    modified[0x500000] = 'Y'; // and this one would then be lost
    std::string out, error;
    ASSERT_TRUE(makePatch(MakeFormat::Ips, original.data(), original.size(), modified.data(), modified.size(), out, error));
    // Walk the records: none starts at the marker's offset.
    std::vector<std::uint32_t> offsets;
    // Walks from after the 5-byte "PATCH": each record is a 3-byte offset, a 2-byte length and the
    // data, and the walk stops at the end marker's offset. The expected offsets show the maker
    // starting the first record one byte early, at 0x454F45, carrying the unchanged byte before
    // 'X'.
    for (std::size_t at = 5; at + 3 <= out.size();) {
        const auto byte = [&](std::size_t i) { return std::uint32_t(std::uint8_t(out[i])); };
        const std::uint32_t offset = byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2);
        if (offset == 0x454F46) break;
        offsets.push_back(offset);
        at += 5 + (byte(at + 3) << 8 | byte(at + 4));
    }
    EXPECT_EQ(offsets, (std::vector<std::uint32_t>{0x454F45, 0x500000}));
    const Bytes patch(out.begin(), out.end());
    Applied a = applyBytes(patch, original);
    ASSERT_TRUE(a.result.ok()) << a.result.message;
    EXPECT_EQ(a.target, modified);
    EXPECT_EQ(a.info.records, 2u);

    // 17 MiB of zeros with one change at 16 MiB + 10, beyond the largest 3-byte offset, 0xFFFFFF.
    Bytes large(17u << 20, 0);
    Bytes changed = large;
    changed[(16u << 20) + 10] = 1;
    EXPECT_FALSE(makePatch(MakeFormat::Ips, large.data(), large.size(), changed.data(), changed.size(), out, error));
    EXPECT_NE(error.find("past 16 MiB"), std::string::npos) << error;
    // BPS has no such limit.
    EXPECT_TRUE(makePatch(MakeFormat::Bps, large.data(), large.size(), changed.data(), changed.size(), out, error));
}

TEST(InPlace, OnlyWherePossibleAndTheSameResult)
{
    std::mt19937 random(11);
    Bytes original(1u << 20);
    for (auto& b : original) b = std::uint8_t(random());
    Bytes modified = original;
    // Zeroing every 5003rd byte from 300 keeps the size and positions, so the made patches write
    // in place.
    for (std::size_t i = 300; i < modified.size(); i += 5003) modified[i] = 0;
    struct Case {
        const char* what;
        Bytes patch;
        bool inPlace;
    };
    std::vector<Case> cases;
    for (const MakeFormat format : {MakeFormat::Bps, MakeFormat::Ips}) {
        std::string out, error;
        ASSERT_TRUE(makePatch(format, original.data(), original.size(), modified.data(), modified.size(), out, error));
        cases.push_back({format == MakeFormat::Bps ? "linear BPS" : "IPS", Bytes(out.begin(), out.end()), true});
    }
    // A BPS that copies from elsewhere in its source cannot be made in place.
    const Bytes copying = seal(bpsBody(), BpsSource, BpsTarget);
    Bytes grow = text("PATCH");
    // A record at the source's end would grow the image, which a buffer of the source's size
    // cannot hold.
    grow << ipsRecord(std::uint32_t(original.size()), "more") << text("EOF");
    Bytes cut = text("PATCH");
    // Truncating to 1000 bytes only shrinks the image, so it still applies in place.
    cut << ipsRecord(5, "x") << text("EOF") << big(1000, 3);
    cases.push_back({"IPS that grows the image", grow, false});
    cases.push_back({"IPS that cuts it", cut, true});
    for (const Case& c : cases) {
        Applied copy = applyBytes(c.patch, original);
        ASSERT_TRUE(copy.result.ok()) << c.what << ": " << copy.result.message;
        EXPECT_EQ(canApplyInPlace(copy.info, original.size()), c.inPlace) << c.what;
        if (!c.inPlace) continue;
        Bytes image = original;
        const ApplyResult r = applyInPlace(copy.info, c.patch.data(), c.patch.size(), image.data(), image.size());
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.message;
        // applyInPlace leaves the buffer's size alone; the resize to resultSize drops the cut tail
        // before comparing with the copied result.
        image.resize(std::size_t(copy.info.resultSize(original.size())));
        EXPECT_EQ(image, copy.target) << c.what;
    }
    // Undoable: the source's CRC-32 from the result and what was kept, and the image given back.
    {
        // applyInPlaceUndoable keeps the overwritten bytes in undo, one per TargetRead byte as the
        // size check shows. sourceCrcAfter rebuilds the source's CRC-32 from the result and undo,
        // so the source check can run after writing. undoInPlace then restores the original.
        const Bytes& bps = cases[0].patch;
        PatchInfo info;
        std::string error;
        ASSERT_TRUE(readPatch(bps.data(), bps.size(), info, error)) << error;
        Bytes image = original;
        std::vector<std::uint8_t> undo;
        ASSERT_TRUE(applyInPlaceUndoable(info, bps.data(), bps.size(), image.data(), image.size(), undo).ok());
        EXPECT_EQ(image, modified);
        EXPECT_EQ(undo.size(), info.targetReadBytes);
        EXPECT_EQ(sourceCrcAfter(info, bps.data(), bps.size(), image.data(), image.size(), undo), crc(original));
        undoInPlace(info, bps.data(), bps.size(), image.data(), undo);
        EXPECT_EQ(image, original);
        // Only for an image of the source's size.
        Bytes shorter(original.begin(), original.end() - 4);
        // Four bytes short of the source's size: refused.
        EXPECT_FALSE(applyInPlaceUndoable(info, bps.data(), bps.size(), shorter.data(), shorter.size(), undo).ok());
    }
    PatchInfo info;
    std::string error;
    ASSERT_TRUE(readPatch(copying.data(), copying.size(), info, error)) << error;
    // bpsBody's copies mark it as not sequential, and both canApplyInPlace and applyInPlace refuse
    // it.
    EXPECT_FALSE(info.sequential);
    EXPECT_FALSE(canApplyInPlace(info, BpsSource.size()));
    Bytes image = BpsSource;
    EXPECT_FALSE(applyInPlace(info, copying.data(), copying.size(), image.data(), image.size()).ok());
}

TEST(DetectFormat, ByContentNotByName)
{
    // Formats are told apart by their magic: "PATCH", "BPS1", "APS10", and D6 C3 C4 00 for VCDIFF.
    EXPECT_EQ(detectFormat(reinterpret_cast<const std::uint8_t*>("PATCHxx"), 7), Format::Ips);
    EXPECT_EQ(detectFormat(reinterpret_cast<const std::uint8_t*>("BPS1"), 4), Format::Bps);
    EXPECT_EQ(detectFormat(reinterpret_cast<const std::uint8_t*>("APS10"), 5), Format::Aps);
    const std::uint8_t vcd[] = {0xD6, 0xC3, 0xC4, 0};
    EXPECT_EQ(detectFormat(vcd, 4), Format::Vcdiff);
    // Four bytes are too few to hold "PATCH", so no format is found.
    EXPECT_FALSE(detectFormat(reinterpret_cast<const std::uint8_t*>("PATC"), 4));
    PatchInfo info;
    std::string error;
    // "UPS1" is not a format read here, so it is refused as not a patch.
    EXPECT_FALSE(readPatch(reinterpret_cast<const std::uint8_t*>("UPS1...."), 8, info, error));
    EXPECT_NE(error.find("not a patch"), std::string::npos);
}

} // namespace
