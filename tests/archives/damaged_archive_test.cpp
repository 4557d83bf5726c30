// Damaged and lying archives fed to the list probe: it must never crash, never
// loop, and never make a row of anything but a whole-MiB image whose first
// word is a byte-order code. Deterministic: fixed seeds, bounded iterations.
#include <algorithm>
#include <cstdio>
#include <random>


#include "kestrin/archives/archives.h"
#include "tests/archives/fixtures.h"

namespace {

using namespace archtest;
using kestrin::RomEntry;

void expectPlausibleRows(const std::vector<RomEntry>& rows, const std::string& archive, std::size_t most)
{
    EXPECT_LE(rows.size(), most);
    for (const auto& row : rows) {
        EXPECT_TRUE(row.inArchive);
        EXPECT_EQ(row.archivePath, archive);
        EXPECT_TRUE(kestrin::isKnownByteOrder(row.byteOrder)) << std::hex << row.byteOrder;
        EXPECT_GE(row.fileSize, MiB);
        EXPECT_EQ(row.fileSize % MiB, 0u);
    }
}

class DamagedArchive : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pythonZip(original_, {{"A.z64", "", makeImage(MiB, romgen::Order::BigEndian, 1), true},
                                          {"notes.txt", "", Bytes(300, 'n')},
                                          {"B.v64", "", makeImage(MiB, romgen::Order::Byteswapped, 2)}}));
        good_ = readFile(original_);
        ASSERT_EQ(listArchive(original_).size(), 2u);
    }
    Scratch dir_;
    const std::string original_ = dir_.file("good.zip");
    const std::string damaged_ = dir_.file("bad.zip");
    Bytes good_;
};

TEST_F(DamagedArchive, TruncatedAnywhereGivesNoRowFromGarbage)
{
    // Dense near the end, where the directory lives; sparse through the data.
    std::vector<std::size_t> cuts = {0, 1, 4, 22, 30, 64, 100};
    for (std::size_t at = 0; at < good_.size(); at += good_.size() / 40) cuts.push_back(at);
    for (std::size_t back = 1; back < 400 && back < good_.size(); back += 7) cuts.push_back(good_.size() - back);
    for (std::size_t cut : cuts) {
        SCOPED_TRACE(cut);
        writeFile(damaged_, Bytes(good_.begin(), good_.begin() + long(cut)));
        expectPlausibleRows(listArchive(damaged_), damaged_, 2);
    }
}

TEST_F(DamagedArchive, FlippedBytesNeverCrashOrMakeGarbageRows)
{
    std::mt19937 random(20261215);
    // Headers and directory are where a flipped byte changes the parse.
    const std::size_t tail = std::min<std::size_t>(good_.size(), 400);
    for (int round = 0; round < 200; ++round) {
        Bytes bytes = good_;
        const int flips = 1 + int(random() % 4);
        for (int f = 0; f < flips; ++f) {
            std::size_t at;
            switch (random() % 3) {
            case 0: at = bytes.size() - 1 - random() % tail; break;
            case 1: at = random() % 160; break;
            default: at = random() % bytes.size(); break;
            }
            bytes[at] ^= std::uint8_t(1u << (random() % 8));
        }
        SCOPED_TRACE(round);
        writeFile(damaged_, bytes);
        auto rows = listArchive(damaged_);
        expectPlausibleRows(rows, damaged_, 2);
        for (const auto& row : rows) { // whatever is listed must load whole, or fail with a message
            Context ctx;
            kestrin::RomImage image;
            if (!kestrin::loadArchivedRom(row, image, ctx.engine)) {
                EXPECT_EQ(ctx.notices.notices.size(), 1u);
            }
        }
    }
}

// A recorded size that cannot be true makes no row; one that could be true
// but is not fails the load with a message.
// A conversion inside a damaged archive either refuses it, leaving every byte,
// or writes an archive that tests clean whenever the damaged one did (damage
// in data the conversion copies stays as it was): never made worse.
TEST_F(DamagedArchive, ConvertingInADamagedArchiveNeverMakesItWorse)
{
    if (!haveTool("unzip")) GTEST_SKIP() << "Info-ZIP unzip not installed";
    std::mt19937 random(1215);
    const std::size_t tail = std::min<std::size_t>(good_.size(), 400);
    int tried = 0, refused = 0, rewritten = 0;
    for (int round = 0; round < 60; ++round) {
        Bytes bytes = good_;
        for (int f = 1 + int(random() % 3); f > 0; --f) {
            const std::size_t at = random() % 2 ? bytes.size() - 1 - random() % tail : random() % bytes.size();
            bytes[at] ^= std::uint8_t(1u << (random() % 8));
        }
        writeFile(damaged_, bytes);
        auto rows = listArchive(damaged_);
        if (rows.empty()) continue;
        SCOPED_TRACE(round);
        Context ctx;
        ctx.settings.CreateBackups = false;
        kestrin::ZipArchivedRomIo io(ctx.engine);
        ctx.engine.archives = &io;
        ++tried;
        const bool testedClean = run("unzip -tqq '" + damaged_ + "'") == 0;
        if (kestrin::reorderRom(rows[0], kestrin::ToLittleEndian, ctx.engine)) {
            ++rewritten;
            if (testedClean) {
                EXPECT_EQ(run("unzip -tqq '" + damaged_ + "'"), 0);
            }
        } else {
            ++refused;
            EXPECT_EQ(readFile(damaged_), bytes);
        }
        EXPECT_EQ(dir_.names(), (std::vector<std::string>{"bad.zip", "good.zip"}));
    }
    std::printf("damaged archives converted: %d tried, %d refused, %d rewritten\n", tried, refused, rewritten);
    EXPECT_GT(tried, 0);
}

TEST_F(DamagedArchive, LyingSizesAreCaughtByTheProbeOrByTheLoad)
{
    const struct {
        const char* entry;
        ZipFields lie;
        std::size_t rows;      // rows listed after the lie
        bool loadFails;        // the lying row, if listed, must not load
    } cases[] = {
        {"notes.txt", {.size = MiB}, 2, false},          // text claiming an image's size: first word decides
        {"B.v64", {.size = 2 * MiB}, 2, true},           // header reads fine, the rest is missing
        {"B.v64", {.size = 3 * MiB + 5}, 1, false},      // not a whole MiB: passed over
        {"B.v64", {.size = 0xFFFFFFFFu}, 0, false},      // points at a ZIP64 record that is not there: unreadable
        {"B.v64", {.size = 4032 * MiB}, 1, false},       // beyond deflate's largest ratio
        {"B.v64", {.compressedSize = 64 * MiB}, 1, false}, // data running past the end of the archive
        {"A.z64", {.size = 4 * MiB}, 1, false},          // stored, yet longer than its stored data
        {"B.v64", {.size = 0}, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " " + std::to_string(c.lie.size.value_or(0)) + " "
                     + std::to_string(c.lie.compressedSize.value_or(0)));
        writeFile(damaged_, good_);
        ASSERT_TRUE(patchEntry(damaged_, c.entry, c.lie));
        auto rows = listArchive(damaged_);
        expectPlausibleRows(rows, damaged_, 2);
        EXPECT_EQ(rows.size(), c.rows);
        for (const auto& row : rows) {
            if (row.path != c.entry) continue;
            Context ctx;
            kestrin::RomImage image;
            EXPECT_EQ(kestrin::loadArchivedRom(row, image, ctx.engine), !c.loadFails);
            if (c.loadFails) {
                EXPECT_EQ(ctx.notices.texts(), std::vector<std::string>{"Error Reading ROM: Size""\nThe data in the archive is damaged (CRC mismatch)."});
            }
        }
    }
}

// A size that could be true but is not never makes the load ask for it up
// front: with memory capped far below the claim, the load reads what is there
// and reports the short read, not a failed allocation.
TEST_F(DamagedArchive, ALyingSizeIsNeverAllocatedUpFront)
{
    writeFile(damaged_, good_);
    ASSERT_TRUE(patchEntry(damaged_, "B.v64", {.size = kestrin::MaxRomSize}));
    const auto rows = listArchive(damaged_);
    const auto lying = std::find_if(rows.begin(), rows.end(), [](const RomEntry& r) { return r.path == "B.v64"; });
    ASSERT_NE(lying, rows.end());
    if (const auto why = whyNoAddressSpaceCap()) GTEST_SKIP() << *why;
    EXPECT_TRUE(inChild(
        [&] {
            if (!capAddressSpace(128 * MiB)) return false;
            Context ctx;
            kestrin::RomImage image;
            return !kestrin::loadArchivedRom(*lying, image, ctx.engine)
                && ctx.notices.texts() == std::vector<std::string>{"Error Reading ROM: Size""\nThe data in the archive is damaged (CRC mismatch)."};
        },
        false));
}

TEST(GarbageArchive, RandomBytesGiveNoRows)
{
    Scratch dir;
    std::mt19937 random(7);
    const std::string path = dir.file("junk.zip");
    const Bytes endOfDirectory = {0x50, 0x4b, 0x05, 0x06, 0, 0, 0, 0, 2, 0, 2, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (std::size_t size : {0u, 1u, 21u, 22u, 100u, 4096u, 70000u}) {
        for (bool withEnd : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (withEnd ? " with end record" : ""));
            Bytes bytes(size);
            for (auto& b : bytes) b = std::uint8_t(random());
            if (withEnd) bytes.insert(bytes.end(), endOfDirectory.begin(), endOfDirectory.end());
            writeFile(path, bytes);
            EXPECT_TRUE(listArchive(path).empty());
        }
    }
}

} // namespace
