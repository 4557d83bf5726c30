// Boot chip, header checksums and content hashes of generated images, and the
// checksum fix: every chip, every byte order, flipped bytes, short images, and
// hashes against md5sum/sha1sum of a big-endian copy.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include <zlib.h>

#include "kestrin/engine/integrity.h"
#include "test_support.h"
#include "tools/romgen/romgen.h"

namespace {

using namespace kestrin;
#ifndef _WIN32
using testsupport::FileSizeLimit;
#endif
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;
using Bytes = std::vector<std::uint8_t>;
using Names = std::set<std::string>;

// One MiB, 1048576 bytes; image sizes below are multiples of it.
constexpr std::uint64_t Mib = 1u << 20;

// One row per boot chip: its number, the enum the engine should name, and the seed the checksum
// registers start from in the hand-worked answers.
struct ChipCase {
    int number;
    BootChip chip;
    std::uint32_t seed;
};
const ChipCase chipCases[] = {
    {6101, BootChip::Cic6101, 0xF8CA4DDC}, {6102, BootChip::Cic6102, 0xF8CA4DDC},
    {6103, BootChip::Cic6103, 0xA3886759}, {6105, BootChip::Cic6105, 0xDF26F436},
    {6106, BootChip::Cic6106, 0x1FEA617A},
};

// The four file orders every conversion and check is run over.
const romgen::Order fileOrders[] = {romgen::Order::BigEndian, romgen::Order::Byteswapped,
                                    romgen::Order::LittleEndian, romgen::Order::Wordswapped};

// Builds a generator spec from a size, an order and a seed, with every other field left at its
// default.
romgen::RomSpec shape(std::uint64_t size, romgen::Order order = romgen::Order::BigEndian, std::uint32_t seed = 1)
{
    romgen::RomSpec romSpec;
    romSpec.size = size;
    romSpec.order = order;
    romSpec.seed = seed;
    return romSpec;
}

#ifndef _WIN32
// Runs a digest tool on one file and keeps the text before the first space of its first output
// line; if the pipe cannot be opened the result is empty, which the size checks in the hash test
// then catch.
std::string runDigest(const std::string& tool, const std::string& path)
{
    std::string out;
    if (FILE* pipe = ::popen((tool + " '" + path + "'").c_str(), "r")) {
        char buf[128];
        if (std::fgets(buf, sizeof buf, pipe)) out = buf;
        ::pclose(pipe);
    }
    // With no space, find gives npos and the whole line, newline included, is kept.
    return out.substr(0, out.find(' '));
}
#endif

// Each test gets a fresh scratch folder, settings, recorded notices and progress, bound together
// in the context the engine calls take.
class Integrity : public ::testing::Test {
protected:
    ScratchDir dir;
    Settings settings;
    RecordingNotices notices;
    RomProgress progress;
    EngineContext context{settings, notices, progress, nullptr};

    // Writes a generated image and probes it as the list would; EXPECT rather than ASSERT lets the
    // test go on and report later checks too.
    RomEntry listed(const std::string& name, const romgen::RomSpec& romSpec)
    {
        RomEntry e;
        e.path = dir.file(name);
        EXPECT_TRUE(romgen::writeRom(e.path, romSpec));
        EXPECT_TRUE(probeRomFile(e, notices)) << name;
        return e;
    }
    RomEntry listed(const std::string& name, const Bytes& data)
    {
        RomEntry e;
        e.path = dir.file(name);
        writeFile(e.path, data);
        EXPECT_TRUE(probeRomFile(e, notices)) << name;
        return e;
    }
    // Every call here is expected to run to Done; stopped or failed runs are tested directly
    // against checkRomIntegrity.
    RomIntegrity check(const RomEntry& e)
    {
        RomIntegrity r = checkRomIntegrity(e, context);
        EXPECT_EQ(r.result, RomIntegrity::Result::Done) << e.path;
        return r;
    }
};

TEST_F(Integrity, EveryChipInEveryOrderIsNamedAndItsChecksumsAreRight)
{
    for (const ChipCase& c : chipCases) {
        std::optional<ContentHashes> first;
        for (romgen::Order order : fileOrders) {
            SCOPED_TRACE(std::to_string(c.number) + " order " + std::to_string(int(order)));
            romgen::RomSpec romSpec;
            romSpec.size = 2 * Mib;
            romSpec.order = order;
            romSpec.seed = std::uint32_t(c.number);
            // specForChip gives an image whose stored checksum words match its boot code, so both
            // words must read as right; the seed is the chip number, so each chip gets its own
            // content but every order of one chip has the same.
            const RomIntegrity right = check(listed("right", romgen::specForChip(c.number, romSpec)));
            EXPECT_EQ(right.boot.chip, c.chip);
            EXPECT_EQ(bootChipName(right.boot.chip), "CIC-NUS-" + std::to_string(c.number));
            EXPECT_TRUE(right.boot.crc1Right() && right.boot.crc2Right());
            // The same image with other header words: the verdict turns, the expected words stay.
            romSpec.bootCodeCrc = bootCodeCrcOf(c.chip);
            // Only the boot code comes from the chip here, so the stored words are the generator's
            // defaults while the expected words, computed from the same checked area, match the
            // right image.
            const RomIntegrity wrong = check(listed("wrong", romSpec));
            EXPECT_EQ(wrong.boot.chip, c.chip);
            EXPECT_FALSE(wrong.boot.crc1Right() || wrong.boot.crc2Right());
            EXPECT_EQ(wrong.boot.stored, (BootChecksum{0x12345678, 0x9ABCDEF0}));
            EXPECT_EQ(wrong.boot.expected, right.boot.expected);
            // Hashes are of the big-endian image, whatever the file's order.
            if (!first) first = right.hashes;
            // The first order seen sets the reference; each other order of the same chip must hash
            // the same.
            EXPECT_EQ(right.hashes, *first);
        }
    }
}

// Known answers worked out by hand from the algorithm for two simple areas:
// all zero words and all words 1. Every register but t1 ends in a closed form;
// t1 is summed here step by step. The 6105 mixes in its boot words instead.
TEST(BootChecksum, KnownAnswersForPlainAreas)
{
    // (0x101000 - 0x1000) / 4 gives 0x40000 words.
    constexpr std::uint32_t steps = 0x40000; // words in 0x1000..0x101000
    for (const ChipCase& c : chipCases) {
        for (std::uint32_t fill : {0u, 1u}) {
            SCOPED_TRACE(std::to_string(c.number) + " fill " + std::to_string(fill));
            Bytes area(ChecksumEnd, 0);
            // Writing fill into the low byte makes each big-endian word read as 0 or 1.
            for (std::size_t i = BootCodeEnd; i < ChecksumEnd; i += 4) area[i + 3] = std::uint8_t(fill);
            std::uint32_t bootWords[64];
            for (std::uint32_t k = 0; k < 64; ++k) {
                // 64 boot words placed big-endian at 0x750 + 4k, e.g. k = 0 gives 0x01030507 and k
                // = 1 gives 0x02060A0E; they lie in the boot code, outside the words the other
                // chips sum.
                bootWords[k] = 0x01030507u * (k + 1);
                for (int b = 0; b < 4; ++b) area[0x750 + 4 * k + b] = std::uint8_t(bootWords[k] >> (24 - 8 * b));
            }
            const std::uint32_t s = c.seed;
            // t1 starts at the seed; with fill 0 and a chip other than the 6105 each step adds
            // just the seed, so t1 ends as seed * 0x40001.
            std::uint32_t t1 = s;
            for (std::uint32_t k = 1; k <= steps; ++k)
                t1 += (c.chip == BootChip::Cic6105 ? bootWords[(k - 1) % 64] : s + 2 * fill * k) ^ fill;
            // The closed forms: each word adds fill to t6 and twice fill to t5, and t2, t3, t4
            // never leave the seed; all arithmetic wraps at 32 bits.
            const std::uint32_t t6 = s + fill * steps, t5 = s + 2 * fill * steps, t4 = s, t3 = s, t2 = s;
            BootChecksum want;
            // The 6103 combines with xor then add, the 6106 with multiply then add, and the other
            // chips xor all three registers.
            if (c.chip == BootChip::Cic6103) want = {(t6 ^ t4) + t3, (t5 ^ t2) + t1};
            else if (c.chip == BootChip::Cic6106) want = {t6 * t4 + t3, t5 * t2 + t1};
            else want = {t6 ^ t4 ^ t3, t5 ^ t2 ^ t1};
            EXPECT_EQ(bootChecksum(area.data(), area.size(), c.chip), want);
        }
    }
    // A chip the engine does not know gives no checksum at all.
    EXPECT_EQ(bootChecksum(Bytes(ChecksumEnd).data(), ChecksumEnd, BootChip::Unknown), std::nullopt);
}

TEST(BootChecksum, The6105ReadsItsBootWordsFrom0x750To0x850)
{
    Bytes area = romgen::makeRom(romgen::specForChip(6105, shape(2 * Mib)));
    const auto before6105 = bootChecksum(area.data(), area.size(), BootChip::Cic6105);
    const auto before6102 = bootChecksum(area.data(), area.size(), BootChip::Cic6102);
    const struct {
        std::size_t offset;
        bool counts;
    } cases[] = {{0x74F, false}, {0x750, true}, {0x7A3, true}, {0x84F, true}, {0x850, false}};
    // Offsets just before, at, inside, at the last byte of and just past 0x750..0x850; only the
    // middle three may move the 6105 result, and the 6102 result must stay at every offset.
    for (const auto& c : cases) {
        Bytes changed = area;
        changed[c.offset] ^= 0x5A;
        EXPECT_EQ(bootChecksum(changed.data(), changed.size(), BootChip::Cic6105) != before6105, c.counts)
            << std::hex << c.offset;
        EXPECT_EQ(bootChecksum(changed.data(), changed.size(), BootChip::Cic6102), before6102) << std::hex << c.offset;
    }
}

TEST_F(Integrity, FlippedBytesInsideTheCheckedAreaMakeBothWrongOutsideLeaveThemRight)
{
    romgen::RomSpec romSpec = romgen::specForChip(6102, shape(2 * Mib, romgen::Order::Byteswapped));
    const Bytes image = romgen::makeRom(romSpec);
    const RomIntegrity original = check(listed("Flip.v64", image));
    ASSERT_TRUE(original.boot.crc1Right() && original.boot.crc2Right());
    enum Verdict { Right, Wrong, NoChip };
    const struct {
        std::size_t offset;
        Verdict verdict;
    } cases[] = {
        {0x1000, Wrong}, {0x80001, Wrong}, {0x100FFF, Wrong},      // 0x1000..0x101000
        {0x101000, Right}, {0x1FFFFF, Right}, {0x20, Right},       // after it, header name
        {0x41, NoChip}, {0xFFF, NoChip},                           // boot code
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        Bytes data = image;
        data[c.offset] ^= 0xA5;
        const RomIntegrity r = check(listed("Flip.v64", data));
        // Flips in the boot code change its CRC, so the chip can no longer be named; flips in the
        // header name or after the checked area leave the chip known.
        EXPECT_EQ(r.boot.chip, c.verdict == NoChip ? BootChip::Unknown : BootChip::Cic6102);
        EXPECT_EQ(r.boot.expected.has_value(), c.verdict != NoChip);
        // A single change can leave one word as it was (CRC1 is sums and xors of
        // the same words), never both.
        EXPECT_EQ(r.boot.crc1Right() && r.boot.crc2Right(), c.verdict == Right);
        if (c.verdict != NoChip) {
            // The expected words move only when a byte they are computed from changes.
            EXPECT_EQ(r.boot.expected == original.boot.expected, c.verdict == Right);
        }
    }
}

TEST_F(Integrity, ShortImagesAreCheckedAsIfPaddedWithZeros)
{
    for (int chip : {6102, 6105}) {
        const Bytes image = romgen::makeRom(romgen::specForChip(chip, shape(Mib, romgen::Order::Wordswapped)));
        const RomIntegrity r = check(listed("Short.n64", image));
        EXPECT_TRUE(r.boot.crc1Right() && r.boot.crc2Right()) << chip;

        Bytes padded = romgen::makeRom(romgen::specForChip(chip, shape(Mib)));
        // Zero bytes are added up to ChecksumEnd, giving the padded image the short file should be
        // checked as.
        padded.resize(ChecksumEnd, 0);
        EXPECT_EQ(r.boot.expected, bootChecksum(padded.data(), padded.size(), r.boot.chip)) << chip;
        // The same buffer passed as only 1 MiB long must give the same words, so bootChecksum
        // treats bytes past the length as zero.
        EXPECT_EQ(r.boot.expected, bootChecksum(padded.data(), Mib, r.boot.chip)) << chip;
        // Shorter than the boot code itself.
        Bytes cut(padded.begin(), padded.begin() + 0x800);
        // A copy cut at 0x800 and zero-filled to BootCodeEnd must give the same boot code CRC as
        // the 0x800-byte read of the padded image.
        cut.resize(BootCodeEnd, 0);
        EXPECT_EQ(bootCodeCrc(padded.data(), 0x800), bootCodeCrc(cut.data(), cut.size())) << chip;
    }
}

TEST_F(Integrity, HashesAreThoseOfABigEndianCopy)
{
#ifdef _WIN32
    GTEST_SKIP() << "md5sum and sha1sum, the independent reference, are not on this system";
#else
    romgen::RomSpec romSpec = romgen::specForChip(6103, shape(5 * Mib, romgen::Order::BigEndian, 9)); // three read chunks
    const std::string copy = dir.file("copy.z64");
    ASSERT_TRUE(romgen::writeRom(copy, romSpec));
    const Bytes bigEndian = readFile(copy);
    // zlib's CRC-32 of the big-endian bytes, started from the value crc32 returns for no data.
    const uLong crc = crc32(crc32(0, Z_NULL, 0), bigEndian.data(), uInt(bigEndian.size()));
    // The reference digests are taken once from the big-endian copy; every order listed below must
    // hash to them.
    const std::string md5 = runDigest("md5sum", copy), sha1 = runDigest("sha1sum", copy);
    // 32 and 40 hex digits; an empty result from a missing tool stops the test here.
    ASSERT_EQ(md5.size(), 32u);
    ASSERT_EQ(sha1.size(), 40u);
    for (romgen::Order order : fileOrders) {
        SCOPED_TRACE(int(order));
        romSpec.order = order;
        const RomIntegrity r = check(listed("image", romSpec));
        EXPECT_EQ(r.hashes.crc32, crc);
        EXPECT_EQ(hexDigits(r.hashes.md5.data(), 16), md5);
        EXPECT_EQ(hexDigits(r.hashes.sha1.data(), 20), sha1);
        EXPECT_TRUE(r.boot.crc1Right() && r.boot.crc2Right());
    }
#endif
}

TEST_F(Integrity, StopAndReadFailuresGiveNoResult)
{
    const romgen::RomSpec romSpec = romgen::specForChip(6102, shape(4 * Mib, romgen::Order::Byteswapped));
    // The stop flag is already set before the call, so the check returns Stopped and tells the
    // user nothing.
    const std::atomic<int> stop{1};
    RomEntry e = listed("Game.v64", romSpec);
    EXPECT_EQ(checkRomIntegrity(e, context, &stop).result, RomIntegrity::Result::Stopped);
    EXPECT_TRUE(notices.notices.empty());

    const struct {
        const char* what;
        std::function<void(RomEntry&)> change;
        const char* message;
    } cases[] = {
        {"grew", [](RomEntry& x) { std::ofstream(x.path, std::ios::app) << "more"; },
         "ROM File Size Error: Changed Unexpectedly!"},
        {"gone", [](RomEntry& x) { std::remove(x.path.c_str()); }, "Error Reading ROM: Create File"},
        {"other order", [](RomEntry& x) { x.byteOrder = BigEndian; }, "ROM Byte Order Error: Changed Unexpectedly!"},
        {"archive without its module", [](RomEntry& x) { x.inArchive = true; }, "Error Reading ROM: Read File"},
    };
    // Each case probes a fresh file, then changes the file or the entry so it no longer matches
    // what was listed.
    for (const auto& c : cases) {
        RomEntry x = listed("Game.v64", romSpec);
        c.change(x);
        // Cleared after listing, so only the check's own message is compared.
        notices.notices.clear();
        EXPECT_EQ(checkRomIntegrity(x, context).result, RomIntegrity::Result::Failed) << c.what;
        EXPECT_EQ(notices.texts(), std::vector<std::string>{c.message}) << c.what;
    }
}

TEST_F(Integrity, FixWritesTheTwoWordsInTheFilesOwnOrderAndTouchesNothingElse)
{
    // Renaming is on, yet the expected names keep Game.v64: a checksum fix never renames.
    settings.RenameExts = true;
    enum Kind { Wrong, Right, NoChip };
    const struct {
        Kind kind;
        romgen::Order order;
        bool backups;
        FixResult result;
    } cases[] = {
        {Wrong, romgen::Order::Byteswapped, true, FixResult::Fixed},
        {Wrong, romgen::Order::Wordswapped, false, FixResult::Fixed},
        {Wrong, romgen::Order::BigEndian, true, FixResult::Fixed},
        {Right, romgen::Order::LittleEndian, true, FixResult::AlreadyRight},
        {NoChip, romgen::Order::Byteswapped, true, FixResult::UnknownChip},
    };
    for (const auto& c : cases) {
        // Order times ten plus kind tells the rows apart in a failure.
        SCOPED_TRACE(int(c.order) * 10 + c.kind);
        ScratchDir one;
        romgen::RomSpec romSpec = shape(2 * Mib, c.order);
        // The NoChip row keeps the generator's default boot code, which no chip matches, so the
        // fix answers UnknownChip and writes nothing.
        if (c.kind != NoChip) romSpec.bootCodeCrc = bootCodeCrcOf(BootChip::Cic6106);
        romSpec.rightChecksums = c.kind == Right;
        RomEntry e;
        e.path = one.file("Game.v64");
        ASSERT_TRUE(romgen::writeRom(e.path, romSpec));
        ASSERT_TRUE(probeRomFile(e, notices));
        const Bytes before = readFile(e.path);
        settings.CreateBackups = c.backups;

        EXPECT_EQ(fixRomChecksums(e, context), c.result);
        EXPECT_TRUE(notices.notices.empty());
        const Bytes after = readFile(e.path);
        const bool written = c.result == FixResult::Fixed;
        Names names{"Game.v64"};
        if (written && c.backups) names.insert("Game.v64.bak");
        EXPECT_EQ(one.names(), names) << "the name is kept; a backup only when written";
        if (written && c.backups) {
            EXPECT_TRUE(readFile(one.file("Game.v64.bak")) == before);
        }
        // Only the bytes of the two words differ, and the file keeps its order.
        for (std::size_t i = 0; i < before.size(); ++i)
            if (before[i] != after[i]) {
                // Any changed byte must lie within the two checksum words, Crc1Offset through
                // Crc2Offset + 3.
                ASSERT_TRUE(i >= Crc1Offset && i < Crc2Offset + 4) << i;
            }
        EXPECT_EQ(before != after, written);
        // Regenerating the spec with right checksums in the same order must give the fixed file
        // byte for byte; for NoChip the flag stays off and the file must equal the untouched
        // image.
        romSpec.rightChecksums = c.kind != NoChip;
        EXPECT_TRUE(after == romgen::makeRom(romSpec));
        RomEntry again = e;
        ASSERT_TRUE(probeRomFile(again, notices));
        EXPECT_EQ(again.byteOrder, e.byteOrder);
        const RomIntegrity r = check(again);
        EXPECT_EQ(r.boot.crc1Right() && r.boot.crc2Right(), c.kind != NoChip);
    }
}

TEST_F(Integrity, AFailedFixLeavesTheFileWhole)
{
    romgen::RomSpec romSpec = shape(2 * Mib, romgen::Order::Byteswapped);
    romSpec.bootCodeCrc = bootCodeCrcOf(BootChip::Cic6102);
    RomEntry e = listed("Game.v64", romSpec);
    const Bytes before = readFile(e.path);
    settings.CreateBackups = false;
    {
#ifdef _WIN32
        // GTEST_SKIP returns from the test, so the checks after the block are not reached on
        // Windows.
        GTEST_SKIP() << "Windows has no per-process file-size limit to make a write fail";
#else
        // A 1 MiB limit lies below the 2 MiB image, so the write-back fails part-way; the limit is
        // lifted when the block ends, before the file is read back.
        FileSizeLimit limit(Mib);
        ASSERT_TRUE(limit.ok());
        EXPECT_EQ(fixRomChecksums(e, context), FixResult::Failed);
#endif
    }
    // Besides the one message, no temporary file or backup is left and the bytes on disk are as
    // before.
    EXPECT_EQ(notices.texts(), std::vector<std::string>{"Error Writing ROM: Size"});
    EXPECT_EQ(dir.names(), Names{"Game.v64"});
    EXPECT_TRUE(readFile(e.path) == before);
}

} // namespace
