// Many images of one 7z archive at once: unpacking, integrity and conversion
// read the archive once (the reader's counts show it), a batch conversion
// rewrites it once and Stop leaves it whole; the compression method is kept;
// split sets and archives with the wrong extension are read by signature;
// sizes no image has make no row.
#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <set>
#include <sstream>

#include "kestrin/archives/archives.h"
#include "kestrin/archives/sevenzip_archive.h"
#include "kestrin/engine/integrity.h"
#include "tests/archives/fixtures.h"

namespace {

using namespace archtest;
using kestrin::RomEntry;
namespace sevenzip = kestrin::sevenzip;

constexpr int ImageCount = 6;

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Images G1.v64 .. G6.v64 (byte-swapped, 1 MiB, each its own body) in one
// source folder, made once.
const Scratch& images()
{
    static Scratch dir;
    static bool made = [] {
        for (int i = 1; i <= ImageCount; ++i)
            writeFile(dir.file("G" + std::to_string(i) + ".v64"), makeImage(MiB, romgen::Order::Byteswapped, 40 + i));
        writeFile(dir.file("notes.txt"), Bytes{'h', 'i', '\n'});
        return true;
    }();
    (void)made;
    return dir;
}

// An archive of every source file made by the 7z program with these switches.
std::string make7z(const Scratch& folder, const std::string& name, const std::string& switches)
{
    const std::string path = folder.file(name);
    EXPECT_EQ(run("cd " + quoted(images().path().string()) + " && 7z a -bd -y " + switches + " " + quoted(path)
                  + " . >/dev/null"),
              0);
    return path;
}

Bytes imageNumber(int i) { return readFile(images().file("G" + std::to_string(i) + ".v64")); }

struct Counts {
    std::uint64_t passes, bytes;
};
Counts now()
{
    return {sevenzip::readCounts().dataPasses.load(), sevenzip::readCounts().bytesRead.load()};
}

class SevenZipBatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!haveTool("7z")) GTEST_SKIP() << "7z is not installed";
        useCacheFolder(cache.path());
    }
    Scratch dir;
    Scratch cache;
};

struct Kind {
    const char* name;
    const char* switches;
};
const Kind kinds[] = {
    {"solid", "-t7z -ms=on -m0=lzma2 -mx1"},
    {"non-solid", "-t7z -ms=off -m0=lzma2 -mx1"},
};

TEST_F(SevenZipBatch, EveryWorkOnManyImagesReadsTheArchiveOnce)
{
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        struct Work {
            const char* name;
            std::function<void(std::vector<RomEntry>& rows, Context& ctx)> run;
            std::function<void(const std::vector<RomEntry>& rows, const Scratch& folder)> check;
        };
        const Work works[] = {
            {"unzip",
             [](std::vector<RomEntry>& rows, Context& ctx) {
                 int ended = 0;
                 kestrin::unzipRoms(rows, ctx.engine, {nullptr, [&](RomEntry&, bool ok) { ended += ok; }});
                 EXPECT_EQ(ended, ImageCount);
             },
             [](const std::vector<RomEntry>&, const Scratch& folder) {
                 for (int i = 1; i <= ImageCount; ++i)
                     EXPECT_EQ(readFile(folder.file("G" + std::to_string(i) + ".v64")), imageNumber(i));
             }},
            {"integrity",
             [](std::vector<RomEntry>& rows, Context& ctx) {
                 kestrin::ZipArchivedRomIo io(ctx.engine);
                 ctx.engine.archives = &io;
                 std::map<std::string, kestrin::ContentHashes> seen;
                 kestrin::checkRomsIntegrity(rows, ctx.engine, nullptr, nullptr,
                                             [&](std::size_t i, const kestrin::RomIntegrity& integrity) {
                                                 EXPECT_EQ(integrity.result, kestrin::RomIntegrity::Result::Done);
                                                 seen[rows[i].path] = integrity.hashes;
                                             });
                 ASSERT_EQ(seen.size(), std::size_t(ImageCount));
                 // The same hashes as the image read from its plain file.
                 for (int i = 1; i <= ImageCount; ++i) {
                     Scratch plain;
                     writeFile(plain.file("G.v64"), imageNumber(i));
                     RomEntry row;
                     row.path = plain.file("G.v64");
                     ASSERT_TRUE(kestrin::probeRomFile(row, ctx.notices));
                     EXPECT_EQ(seen["G" + std::to_string(i) + ".v64"],
                               kestrin::checkRomIntegrity(row, ctx.engine).hashes);
                 }
             },
             nullptr},
            {"convert",
             [](std::vector<RomEntry>& rows, Context& ctx) {
                 kestrin::ZipArchivedRomIo io(ctx.engine);
                 ctx.engine.archives = &io;
                 ctx.settings.CompressionLevel = 1;
                 int ended = 0;
                 kestrin::reorderRoms(rows, kestrin::ToBigEndian, ctx.engine,
                                      {nullptr, [&](RomEntry&, bool ok) { ended += ok; }});
                 EXPECT_EQ(ended, ImageCount);
             },
             [](const std::vector<RomEntry>& rows, const Scratch& folder) {
                 const std::string archive = rows.front().archivePath;
                 EXPECT_EQ(run("7z t -bd " + quoted(archive) + " >/dev/null"), 0);
                 const auto after = listArchive(archive);
                 ASSERT_EQ(after.size(), std::size_t(ImageCount));
                 for (const RomEntry& row : after) EXPECT_EQ(row.byteOrder, std::uint32_t(kestrin::BigEndian));
                 (void)folder;
             }},
        };
        for (const Work& work : works) {
            SCOPED_TRACE(work.name);
            Scratch folder;
            const std::string archive = make7z(folder, "Set.7z", kind.switches);
            const std::uint64_t archiveSize = fs::file_size(archive);
            auto rows = listArchive(archive);
            ASSERT_EQ(rows.size(), std::size_t(ImageCount));
            Context ctx;
            const Counts before = now();
            work.run(rows, ctx);
            const Counts after = now();
            EXPECT_TRUE(ctx.notices.texts().empty());
            // One data pass, and no byte of the archive read twice over (the
            // directory reads at the end add a few blocks at most).
            EXPECT_EQ(after.passes - before.passes, 1u);
            EXPECT_LT(after.bytes - before.bytes, archiveSize + archiveSize / 2);
            if (work.check) work.check(rows, folder);
        }
    }
}

TEST_F(SevenZipBatch, AnArchiveNotListedBeforeIsListedAndReadInOnePass)
{
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        Scratch folder, cache;
        useCacheFolder(cache.path()); // nothing listed yet
        const std::string archive = make7z(folder, "Set.7z", kind.switches);
        const auto unlisted = kestrin::unlistedImages(archive);
        ASSERT_TRUE(unlisted.has_value());
        EXPECT_EQ(unlisted->count, std::size_t(ImageCount));
        EXPECT_EQ(unlisted->bytes, std::uint64_t(ImageCount) * MiB);

        Context ctx;
        std::deque<RomEntry> rows;
        std::vector<std::string> ended;
        const Counts before = now();
        const auto pass = kestrin::unzipUnlistedArchive(
            archive, rows, ctx.engine, {nullptr, [&](RomEntry& row, bool ok) { if (ok) ended.push_back(row.path); }});
        EXPECT_EQ(now().passes - before.passes, 1u);
        EXPECT_TRUE(pass.done);
        EXPECT_FALSE(pass.stopped || pass.damaged);
        EXPECT_TRUE(ctx.notices.texts().empty());
        ASSERT_EQ(ended.size(), std::size_t(ImageCount));
        for (int i = 1; i <= ImageCount; ++i)
            EXPECT_EQ(readFile(folder.file("G" + std::to_string(i) + ".v64")), imageNumber(i));

        // The same rows as a listing makes, which was kept on the way: listing
        // now reads no data and the archive no longer counts as unlisted.
        const Counts listed = now();
        const auto again = listArchive(archive);
        EXPECT_EQ(now().passes, listed.passes);
        EXPECT_FALSE(kestrin::unlistedImages(archive).has_value());
        ASSERT_EQ(again.size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(again[i].path, rows[i].path);
            EXPECT_EQ(again[i].fileSize, rows[i].fileSize);
            EXPECT_EQ(again[i].byteOrder, rows[i].byteOrder);
            EXPECT_EQ(again[i].header.name, rows[i].header.name);
        }
    }
}

TEST_F(SevenZipBatch, AnUnlistedPassStoppedInsideAnImageKeepsNoListing)
{
    Scratch folder;
    const std::string archive = make7z(folder, "Set.7z", "-t7z -ms=on -mx1");
    std::atomic<int> stop{0};
    std::deque<RomEntry> rows;
    std::map<std::string, kestrin::ContentHashes> seen;
    Context ctx;
    const auto pass = kestrin::readUnlistedArchive(
        archive, rows,
        [&](RomEntry& row, kestrin::ImageStream& stream) {
            if (rows.size() == 3) stop = 1; // the third image is cut short
            const auto integrity = kestrin::checkImageStream(row, stream, ctx.engine, &stop);
            if (integrity.result == kestrin::RomIntegrity::Result::Done) seen[row.path] = integrity.hashes;
        },
        &stop);
    EXPECT_TRUE(pass.stopped);
    EXPECT_EQ(rows.size(), 3u);
    EXPECT_EQ(pass.notReached, std::size_t(ImageCount - 3));
    // The images read whole have the hashes of the same image read alone.
    ASSERT_EQ(seen.size(), 2u);
    for (int i = 1; i <= 2; ++i) {
        Scratch plain;
        writeFile(plain.file("G.v64"), imageNumber(i));
        RomEntry row;
        row.path = plain.file("G.v64");
        ASSERT_TRUE(kestrin::probeRomFile(row, ctx.notices));
        EXPECT_EQ(seen["G" + std::to_string(i) + ".v64"], kestrin::checkRomIntegrity(row, ctx.engine).hashes);
    }
    // Half a listing is never kept: the next command lists it whole.
    EXPECT_TRUE(kestrin::unlistedImages(archive).has_value());
    EXPECT_EQ(listArchive(archive).size(), std::size_t(ImageCount));
}

// Each entry's CRC as the 7z program lists it (`7z l -slt`), by path.
std::map<std::string, std::uint32_t> crcsBy7z(const std::string& archive)
{
    std::map<std::string, std::uint32_t> crcs;
    std::istringstream lines(capture("7z l -slt " + quoted(archive)));
    std::string path;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Path = ", 0) == 0) path = line.substr(7);
        if (line.rfind("CRC = ", 0) == 0 && line.size() > 6) crcs[path] = std::uint32_t(std::stoul(line.substr(6), nullptr, 16));
    }
    return crcs;
}

TEST_F(SevenZipBatch, EachEntrysCrcIsReadFromTheHeaderAsThe7zProgramListsIt)
{
    // Besides the images: an empty file and a folder (entries without data).
    writeFile(images().file("empty.txt"), Bytes{});
    fs::create_directories(images().path() / "folder");
    writeFile(images().file("folder/inner.txt"), Bytes{'x'});
    struct TakenAway { // the other tests see the images alone, however this one ends
        ~TakenAway()
        {
            fs::remove_all(images().path() / "folder");
            fs::remove(images().file("empty.txt"));
        }
    } takenAway;
    const Kind shapes[] = {
        {"solid, packed header", "-t7z -ms=on -mx1"},
        {"non-solid", "-t7z -ms=off -mx1"},
        {"plain header", "-t7z -ms=on -mx1 -mhc=off"},
        {"two files a block", "-t7z -ms=2f -mx1"},
        {"stored", "-t7z -m0=copy"},
        {"filter and method", "-t7z -mf=BCJ -m0=lzma -mx1"},
    };
    for (const Kind& shape : shapes) {
        SCOPED_TRACE(shape.name);
        Scratch folder;
        const std::string archive = make7z(folder, "Set.7z", shape.switches);
        const auto expected = crcsBy7z(archive);
        ASSERT_GE(expected.size(), std::size_t(ImageCount + 1));
        const auto read = kestrin::archivedEntryCrcs(archive);
        const std::map<std::string, std::uint32_t> sorted(read.begin(), read.end());
        EXPECT_EQ(sorted, expected);
        // One row at a time gives the same.
        for (const RomEntry& row : listArchive(archive)) EXPECT_EQ(kestrin::archivedEntryCrc(row), expected.at(row.path));
    }
    // A header large enough that 7-Zip packs it with a dictionary of its own size.
    Scratch many, folder;
    for (int i = 0; i < 300; ++i) writeFile(many.file("file" + std::to_string(i) + ".txt"), Bytes(std::size_t(i % 7), 'a'));
    const std::string archive = folder.file("Many.7z");
    ASSERT_EQ(run("cd " + quoted(many.path().string()) + " && 7z a -bd -y -mx1 " + quoted(archive) + " . >/dev/null"), 0);
    const auto read = kestrin::archivedEntryCrcs(archive);
    const std::map<std::string, std::uint32_t> sorted(read.begin(), read.end());
    EXPECT_EQ(sorted, crcsBy7z(archive));
    EXPECT_EQ(sorted.size(), 300u - 300u / 7 - 1u); // the empty files have no CRC
}

TEST_F(SevenZipBatch, BlocksUnpackedInPiecesGiveTheSameImagesAndTellDamage)
{
    // Packed on two threads, 7z resets the LZMA2 dictionary every MiB: the
    // pieces are unpacked side by side, and must give what libarchive gives.
    const char* const pieces = "-t7z -ms=on -m0=lzma2 -mx1 -mmt=2";
    // Also blocks of five files and of one, which is a single piece.
    for (const char* switches : {pieces, "-t7z -ms=5f -m0=lzma2 -mx1 -mmt=2"}) {
        SCOPED_TRACE(switches);
        Scratch folder;
        const std::string archive = make7z(folder, "Set.7z", switches);
        auto rows = listArchive(archive);
        ASSERT_EQ(rows.size(), std::size_t(ImageCount));
        Context ctx;
        const auto own = sevenzip::readCounts().ownUnpacks.load();
        int ended = 0;
        kestrin::unzipRoms(rows, ctx.engine, {nullptr, [&](RomEntry&, bool ok) { ended += ok; }});
        EXPECT_GT(sevenzip::readCounts().ownUnpacks.load(), own);
        EXPECT_EQ(ended, ImageCount);
        EXPECT_TRUE(ctx.notices.texts().empty());
        for (int i = 1; i <= ImageCount; ++i)
            EXPECT_EQ(readFile(folder.file("G" + std::to_string(i) + ".v64")), imageNumber(i));
    }
    // One byte changed in the middle of the packed data: the images up to it
    // come out whole, the one it spoils is called damaged, nothing wrong is written.
    Scratch folder;
    const std::string archive = make7z(folder, "Set.7z", pieces);
    auto rows = listArchive(archive);
    ASSERT_EQ(rows.size(), std::size_t(ImageCount));
    Bytes bytes = readFile(archive);
    bytes[32 + (bytes.size() - 32) / 3] ^= 0x55;
    writeFile(archive, bytes);
    for (RomEntry& row : rows) row.archivePath = archive;
    Context ctx;
    std::vector<std::string> unpacked;
    kestrin::unzipRoms(rows, ctx.engine, {nullptr, [&](RomEntry& row, bool ok) { if (ok) unpacked.push_back(row.path); }});
    EXPECT_LT(unpacked.size(), std::size_t(ImageCount));
    ASSERT_FALSE(ctx.notices.texts().empty());
    EXPECT_NE(ctx.notices.texts().front().find("damaged"), std::string::npos) << ctx.notices.texts().front();
    for (int i = 1; i <= ImageCount; ++i) {
        const std::string name = "G" + std::to_string(i) + ".v64";
        const bool said = std::find(unpacked.begin(), unpacked.end(), name) != unpacked.end();
        EXPECT_EQ(fs::exists(folder.file(name)), said) << name;
        if (said) {
            EXPECT_EQ(readFile(folder.file(name)), imageNumber(i)) << name;
        }
    }
}

TEST_F(SevenZipBatch, TheCountsSeeEveryPassOfImageByImageWork)
{
    // The same unpacking row by row makes one pass per image: what the counts
    // would show of a batch that went back to the start for each image.
    Scratch folder;
    const std::string archive = make7z(folder, "Set.7z", "-t7z -ms=on -mx1");
    auto rows = listArchive(archive);
    ASSERT_EQ(rows.size(), std::size_t(ImageCount));
    Context ctx;
    const Counts before = now();
    for (const RomEntry& row : rows) EXPECT_TRUE(kestrin::unzipRom(row, ctx.engine));
    EXPECT_EQ(now().passes - before.passes, std::uint64_t(ImageCount));
}

TEST_F(SevenZipBatch, ABatchRewritesTheArchiveOnceWithOneBackup)
{
    Scratch folder;
    const std::string archive = make7z(folder, "Set.7z", "-t7z -ms=on -mx1");
    const Bytes before = readFile(archive);
    auto rows = listArchive(archive);
    ASSERT_EQ(rows.size(), std::size_t(ImageCount));
    Context ctx;
    ctx.settings.CompressionLevel = 1;
    ctx.settings.CreateBackups = 1;
    kestrin::ZipArchivedRomIo io(ctx.engine);
    ctx.engine.archives = &io;
    std::vector<std::string> ended;
    kestrin::reorderRoms(rows, kestrin::ToBigEndian, ctx.engine,
                         {nullptr, [&](RomEntry& row, bool ok) { if (ok) ended.push_back(row.path); }});
    EXPECT_TRUE(ctx.notices.texts().empty());
    ASSERT_EQ(ended.size(), std::size_t(ImageCount));
    for (const std::string& name : ended) EXPECT_EQ(fs::path(name).extension(), ".z64");
    // One backup: the archive as it was; nothing else beside it.
    EXPECT_EQ(readFile(archive + ".bak"), before);
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"Set.7z", "Set.7z.bak"}));
    Scratch out;
    ASSERT_EQ(run("7z x -bd -y -o" + quoted(out.path().string()) + " " + quoted(archive) + " >/dev/null"), 0);
    for (int i = 1; i <= ImageCount; ++i) {
        Bytes converted = imageNumber(i);
        kestrin::swapWords(converted.data(), converted.size(), kestrin::WordPermutation::PairSwap);
        EXPECT_EQ(readFile(out.file("G" + std::to_string(i) + ".z64")), converted);
    }
    EXPECT_EQ(readFile(out.file("notes.txt")), (Bytes{'h', 'i', '\n'}));

    // Again: the first backup stays as it is, the new one takes a numbered
    // name, and one note says so.
    const Bytes converted = readFile(archive);
    auto again = listArchive(archive);
    ASSERT_EQ(again.size(), std::size_t(ImageCount));
    kestrin::reorderRoms(again, kestrin::ToLittleEndian, ctx.engine, {});
    EXPECT_EQ(readFile(archive + ".bak"), before);
    EXPECT_EQ(readFile(archive + ".bak.~1~"), converted);
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"Set.7z", "Set.7z.bak", "Set.7z.bak.~1~"}));
    EXPECT_EQ(ctx.notices.texts(), std::vector<std::string>{
                                       "Set.7z.bak is already there and is kept; the backup of this change is "
                                       "Set.7z.bak.~1~."});
}

TEST_F(SevenZipBatch, StopBetweenOrInsideImagesLeavesTheArchiveAsItWas)
{
    // Stop comes after so many questions: before the first image, between
    // two images, and inside an image (between its chunks).
    struct StopAfter : Progress {
        explicit StopAfter(int n) : left(n) {}
        bool stopRequested() const override { return --left < 0; }
        mutable int left;
    };
    struct Case {
        const char* name;
        int questions; // how many times stopRequested answers no
        bool stopAtBegin; // stop once this many images began instead
        int images;
    };
    const Case cases[] = {
        {"at once", 0, false, 0},
        {"between images", 1 << 30, true, 2},
        {"inside the rewrite", 30, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch folder;
        const std::string archive = make7z(folder, "Set.7z", "-t7z -ms=on -mx1");
        const Bytes before = readFile(archive);
        auto rows = listArchive(archive);
        ASSERT_EQ(rows.size(), std::size_t(ImageCount));
        kestrin::Settings settings;
        settings.CompressionLevel = 1;
        settings.CreateBackups = 1;
        kestrin::RecordingNotices notices;
        StopAfter progress(c.questions);
        kestrin::EngineContext engine{settings, notices, progress};
        kestrin::ZipArchivedRomIo io(engine);
        engine.archives = &io;
        int begun = 0, ended = 0;
        kestrin::reorderRoms(rows, kestrin::ToBigEndian, engine,
                             {[&](RomEntry&) {
                                  if (c.stopAtBegin && ++begun == c.images) progress.left = 0;
                              },
                              [&](RomEntry&, bool) { ++ended; }});
        EXPECT_EQ(ended, 0);
        EXPECT_TRUE(notices.texts().empty());
        EXPECT_EQ(readFile(archive), before);
        EXPECT_EQ(folder.names(), std::vector<std::string>{"Set.7z"}); // no backup, no temporaries
        for (const RomEntry& row : rows) EXPECT_EQ(fs::path(row.path).extension(), ".v64");
    }
}

TEST_F(SevenZipBatch, AStopFlagEndsAReadInsideAnImage)
{
    // A stop set while the first image streams: the pass gives up at the next
    // chunk, and no other image is handed out.
    Scratch folder;
    const std::string archive = make7z(folder, "Set.7z", "-t7z -ms=on -mx1");
    const auto rows = listArchive(archive);
    std::atomic<int> stop{0};
    int handled = 0;
    std::int64_t readAfterStop = 0;
    const auto result = kestrin::readArchivedImages(
        archive, rows,
        [&](std::size_t, kestrin::ImageFound found, kestrin::ImageStream* stream) {
            ++handled;
            ASSERT_EQ(found, kestrin::ImageFound::Found);
            std::vector<std::uint8_t> chunk(64 * 1024);
            ASSERT_GT(stream->read(chunk.data(), chunk.size()), 0);
            stop = 1;
            readAfterStop = stream->read(chunk.data(), chunk.size());
        },
        &stop);
    EXPECT_EQ(result, kestrin::PassResult::Stopped);
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(readAfterStop, -1);
}

TEST_F(SevenZipBatch, TheCompressionMethodIsKept)
{
    struct Method {
        const char* switches;
        const char* shown; // start of 7z's "Method = " text
    };
    const Method methods[] = {
        {"-m0=copy", "Copy"},   {"-m0=deflate", "Deflate"}, {"-m0=bzip2", "BZip2"},
        {"-m0=ppmd", "PPMD"},   {"-m0=lzma", "LZMA:"},      {"-m0=lzma2", "LZMA2:"},
    };
    for (const Method& m : methods) {
        SCOPED_TRACE(m.switches);
        Scratch folder;
        const std::string archive = make7z(folder, "Set.7z", std::string("-t7z -mx1 ") + m.switches);
        auto rows = listArchive(archive);
        ASSERT_EQ(rows.size(), std::size_t(ImageCount));
        rows.resize(2);
        Context ctx;
        ctx.settings.CompressionLevel = 1;
        kestrin::ZipArchivedRomIo io(ctx.engine);
        ctx.engine.archives = &io;
        kestrin::reorderRoms(rows, kestrin::ToBigEndian, ctx.engine, {});
        EXPECT_TRUE(ctx.notices.texts().empty());
        EXPECT_EQ(run("7z t -bd " + quoted(archive) + " >/dev/null"), 0);
        const std::string technical = capture("7z l -slt " + quoted(archive));
        EXPECT_NE(technical.find(std::string("Method = ") + m.shown), std::string::npos) << technical.substr(0, 400);
    }
}

TEST_F(SevenZipBatch, SplitSetsAndMisnamedArchivesAreListedShownAndUnpacked)
{
    struct Case {
        const char* name;
        const char* archive;  // made by 7z under this name
        const char* switches;
        const char* listed;   // what the list is pointed at
    };
    const Case cases[] = {
        {"split set", "Split.7z", "-t7z -ms=on -mx0 -v1m", "Split.7z.001"}, // stored: several volumes
        {"zip named .7z", "Zipped.7z", "-tzip -mx1", "Zipped.7z"},
        {"7z named .zip", "Seven.zip", "-t7z -mx1", "Seven.zip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch folder;
        make7z(folder, c.archive, c.switches);
        const std::string path = folder.file(c.listed);
        EXPECT_TRUE(kestrin::isArchiveFileName(path));
        auto rows = listArchive(path);
        ASSERT_EQ(rows.size(), std::size_t(ImageCount));
        Context ctx;
        kestrin::ZipArchivedRomIo io(ctx.engine);
        ctx.engine.archives = &io;
        // Shown: Properties' integrity reads the image.
        EXPECT_EQ(kestrin::checkRomIntegrity(rows.back(), ctx.engine).result, kestrin::RomIntegrity::Result::Done);
        int unpacked = 0;
        kestrin::unzipRoms(rows, ctx.engine, {nullptr, [&](RomEntry&, bool ok) { unpacked += ok; }});
        EXPECT_EQ(unpacked, ImageCount);
        for (int i = 1; i <= ImageCount; ++i)
            EXPECT_EQ(readFile(folder.file("G" + std::to_string(i) + ".v64")), imageNumber(i));
        EXPECT_TRUE(ctx.notices.texts().empty());
    }
    EXPECT_GT(fs::file_size(images().file("G1.v64")), 0u);
}

TEST_F(SevenZipBatch, ConvertingInsideASplitSetIsRefusedAndChangesNothing)
{
    Scratch folder;
    make7z(folder, "Split.7z", "-t7z -ms=on -mx0 -v1m");
    std::map<std::string, Bytes> before;
    for (const std::string& name : folder.names()) before[name] = readFile(folder.file(name));
    auto rows = listArchive(folder.file("Split.7z.001"));
    ASSERT_EQ(rows.size(), std::size_t(ImageCount));
    rows.resize(2);
    for (bool batch : {true, false}) {
        SCOPED_TRACE(batch ? "batch" : "one image");
        Context ctx;
        ctx.settings.CreateBackups = 1;
        kestrin::ZipArchivedRomIo io(ctx.engine);
        ctx.engine.archives = &io;
        const std::string refusal = "Error Writing ROM: Unzip\nA split (multi-volume) archive is never rewritten.";
        if (batch) {
            int failed = 0;
            kestrin::reorderRoms(rows, kestrin::ToBigEndian, ctx.engine,
                                 {nullptr, [&](RomEntry&, bool ok) { failed += !ok; }});
            EXPECT_EQ(failed, 2);
            EXPECT_EQ(ctx.notices.texts(), (std::vector<std::string>{refusal, refusal}));
        } else {
            // The one-image save (Fix Checksums) refuses the same way.
            RomEntry row = rows.front();
            kestrin::RomImage image;
            ASSERT_TRUE(kestrin::loadArchivedRom(row, image, ctx.engine));
            EXPECT_FALSE(kestrin::saveArchivedRom(image.get(), row, kestrin::ToBigEndian, ctx.engine));
            EXPECT_EQ(ctx.notices.texts(), std::vector<std::string>{refusal});
        }
        std::map<std::string, Bytes> after;
        for (const std::string& name : folder.names()) after[name] = readFile(folder.file(name));
        EXPECT_EQ(after, before);
    }
}

TEST_F(SevenZipBatch, ImagesLargerThanTheLargestCartridgeWindowGetNoRow)
{
    // A real header on a body of zeros: the archives stay small however large
    // the image is, as a lying or padded archive would be.
    Scratch folder;
    const Bytes header = makeImage(MiB, romgen::Order::BigEndian, 9);
    struct Case {
        std::uint64_t size;
        bool listed;
    };
    const Case cases[] = {{MiB, true}, {std::uint64_t(kestrin::MaxRomSize) + MiB, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Scratch src;
        const std::string image = src.file("Big.z64");
        writeFile(image, Bytes(header.begin(), header.begin() + 4096));
        fs::resize_file(image, c.size);
        const std::string tag = std::to_string(c.size >> 20);
        const std::string zip = folder.file("Big" + tag + ".zip");
        const std::string seven = folder.file("Big" + tag + ".7z");
        ASSERT_EQ(run("cd " + quoted(src.path().string()) + " && 7z a -bd -tzip -mx1 " + quoted(zip)
                      + " Big.z64 >/dev/null && 7z a -bd -t7z -m0=bzip2 -mx1 " + quoted(seven) + " Big.z64 >/dev/null"),
                  0);
        for (const std::string& path : {image, zip, seven}) {
            SCOPED_TRACE(path);
            std::vector<RomEntry> rows;
            if (path == image) {
                RomEntry row;
                row.path = image;
                kestrin::RecordingNotices notices;
                if (kestrin::probeRomFile(row, notices)) rows.push_back(row);
            } else {
                rows = listArchive(path);
            }
            EXPECT_EQ(rows.size(), c.listed ? 1u : 0u);
        }
    }
}

} // namespace
