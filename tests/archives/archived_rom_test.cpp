// Images inside archives: the list probe with its cursor and acceptance rule,
// archives of other makers, loading for a conversion, and the conversion that
// rewrites the archive.
#include <algorithm>
#include <ctime>

#include <sys/stat.h>

#include "kestrin/archives/archives.h"
#include "kestrin/archives/zip_archive.h"
#include "tests/archives/fixtures.h"

namespace {

using namespace archtest;
using kestrin::RomEntry;

// Built once, through a function-local static, so every test compares against the same 2 MiB
// byteswapped image; otherZ64 below is the 1 MiB big-endian one.
const Bytes& gameV64()
{
    static const Bytes image = makeImage(2 * MiB, romgen::Order::Byteswapped, 11);
    return image;
}
const Bytes& otherZ64()
{
    static const Bytes image = makeImage(MiB, romgen::Order::BigEndian, 12);
    return image;
}
const Bytes readme = {'r', 'e', 'a', 'd', ' ', 'm', 'e', '\n'};

// Roms.zip: Game.v64 (2 MiB, byteswapped), readme.txt, Other.z64 (1 MiB, big endian).
// Made once, copied for each test.
std::string makeRoms(const Scratch& dir, const std::string& name = "Roms.zip")
{
    // The static Scratch lives until the process ends, so pythonZip builds Roms.zip only once.
    // Each test gets its own copy in its own folder, so a test that rewrites the archive never
    // touches the shared one. With copy_file's default options an existing target is refused, so a
    // second call with the same name in one folder throws.
    static Scratch cache;
    static const std::string made = [] {
        std::string path = cache.file("Roms.zip");
        EXPECT_TRUE(pythonZip(path, {{"Game.v64", "", gameV64()}, {"readme.txt", "", readme}, {"Other.z64", "", otherZ64()}}));
        return path;
    }();
    std::string path = dir.file(name);
    fs::copy_file(made, path);
    return path;
}

struct EntryData {
    kestrin::ZipEntryInfo info;
    Bytes data;
};

// Every entry in directory order, read back through the adapter and verified.
std::vector<EntryData> entriesOf(const std::string& archivePath)
{
    // Each entry is read whole, exactly info->size bytes, and readsToVerifiedEnd must then be true
    // before the entry is closed. An entry whose info cannot be had is left out, so a caller
    // comparing counts or indexes sees a shorter vector.
    std::vector<EntryData> out;
    kestrin::ZipArchive archive;
    EXPECT_EQ(archive.openReadOnly(archivePath), kestrin::ZipOpen::Ok);
    for (std::uint64_t i = 0; i < archive.count(); ++i) {
        auto info = archive.info(i);
        EXPECT_TRUE(info);
        if (!info) continue;
        Bytes data(info->size);
        EXPECT_EQ(archive.openEntry(i), kestrin::ZipEntryOpen::Ok);
        EXPECT_EQ(archive.read(data.data(), data.size()), std::int64_t(data.size()));
        EXPECT_TRUE(archive.readsToVerifiedEnd());
        archive.closeEntryUnverified();
        out.push_back({*info, std::move(data)});
    }
    return out;
}

// Trace of the cursor over Game.v64, readme.txt, Other.z64: the first probe accepts index 0 and
// leaves the cursor at 1. The second passes over readme.txt, which is not an image, accepts index
// 2 and leaves 3. The third finds nothing and leaves the cursor at 3. An accepted probe moves the
// archive path into archivePath and puts the entry name in path.
TEST(ProbeArchivedRom, WalksTheCursorPastEachAcceptedEntry)
{
    Scratch dir;
    const std::string archive = makeRoms(dir);
    std::size_t cursor = 0;
    RomEntry first;
    first.path = archive;
    ASSERT_TRUE(kestrin::probeArchivedRom(first, cursor));
    EXPECT_EQ(cursor, 1u);
    EXPECT_TRUE(first.inArchive);
    EXPECT_EQ(first.archivePath, archive);
    EXPECT_EQ(first.path, "Game.v64");
    EXPECT_EQ(first.fileSize, 2 * MiB);
    EXPECT_EQ(first.byteOrder, std::uint32_t(kestrin::Byteswapped));
    EXPECT_EQ(first.header.name.substr(0, 12), "SAMPLE IMAGE");

    RomEntry second;
    second.path = archive;
    ASSERT_TRUE(kestrin::probeArchivedRom(second, cursor));
    EXPECT_EQ(cursor, 3u);
    EXPECT_EQ(second.path, "Other.z64");
    EXPECT_EQ(second.fileSize, MiB);
    EXPECT_EQ(second.byteOrder, std::uint32_t(kestrin::BigEndian));

    RomEntry third;
    third.path = archive;
    EXPECT_FALSE(kestrin::probeArchivedRom(third, cursor));
    EXPECT_EQ(cursor, 3u);
}

// A walk that goes on after the archive changed lists what is there now.
TEST(ProbeArchivedRom, SeesAnArchiveChangedDuringTheWalk)
{
    // The cursor is only an index into the directory as it is now. After the rewrite, index 1 is
    // New.n64, so the walk goes on there rather than at the old readme.txt. Once the archive is
    // removed, the probe returns false.
    Scratch dir;
    const std::string archive = makeRoms(dir);
    std::size_t cursor = 0;
    RomEntry first;
    first.path = archive;
    ASSERT_TRUE(kestrin::probeArchivedRom(first, cursor));
    ASSERT_EQ(cursor, 1u);
    ASSERT_TRUE(pythonZip(archive, {{"Game.v64", "", gameV64()},
                                    {"New.n64", "", makeImage(MiB, romgen::Order::LittleEndian, 5)},
                                    {"Last.z64", "", otherZ64()}}));
    RomEntry second;
    second.path = archive;
    ASSERT_TRUE(kestrin::probeArchivedRom(second, cursor));
    EXPECT_EQ(second.path, "New.n64");
    EXPECT_EQ(second.byteOrder, std::uint32_t(kestrin::LittleEndian));
    EXPECT_EQ(cursor, 2u);
    fs::remove(archive);
    RomEntry third;
    third.path = archive;
    EXPECT_FALSE(kestrin::probeArchivedRom(third, cursor));
}

// Trace of the rule: one.z64 is listed. big.z64 (1.5 MiB) and half.z64 (0.5 MiB) fail the
// whole-mebibyte test. The folder entry is refused. inner.zip begins with a zip local-header
// signature rather than a known image word. bad.z64 has a good size but an unknown first word.
// words.bin is listed although its extension is not an image one, so the extension plays no part
// in acceptance.
TEST(ProbeArchivedRom, AcceptsOnlyWholeMebibyteImagesWithAKnownFirstWord)
{
    Scratch dir;
    Bytes oneAndHalf = makeImage(2 * MiB, romgen::Order::BigEndian);
    oneAndHalf.resize(MiB + MiB / 2);
    Bytes half = makeImage(MiB, romgen::Order::BigEndian);
    half.resize(MiB / 2);
    Bytes innerZip(MiB, 0);
    innerZip[0] = 'P', innerZip[1] = 'K', innerZip[2] = 3, innerZip[3] = 4;
    ASSERT_TRUE(pythonZip(dir.file("Mixed.zip"),
                          {
                              {"one.z64", "", makeImage(MiB, romgen::Order::BigEndian)},
                              {"big.z64", "", oneAndHalf},
                              {"half.z64", "", half},
                              {"Folder/", "", {}},
                              {"inner.zip", "", innerZip, true},
                              {"bad.z64", "", makeImage(2 * MiB, romgen::Order::Bad)},
                              {"words.bin", "", makeImage(3 * MiB, romgen::Order::Wordswapped), true},
                              {"little.n64", "", makeImage(MiB, romgen::Order::LittleEndian)},
                          }));
    std::vector<std::string> names;
    for (const auto& row : listArchive(dir.file("Mixed.zip"))) names.push_back(row.path);
    EXPECT_EQ(names, (std::vector<std::string>{"one.z64", "words.bin", "little.n64"}));
}

// Archives of other makers read as the list expects.
TEST(ProbeArchivedRom, ReadsArchivesOfInfoZipAndPython)
{
    // Each case runs the tool inside the scratch folder, then lists the result and loads every
    // row. The expected bytes are picked by size, since the two images are 2 MiB and 1 MiB. Zip
    // reading standard input names its entry "-" and uses data descriptors. The encrypted entry is
    // passed over, leaving only Sub/Other.z64. In the recursive case the folder entry and the text
    // file give no row, and rows keep archive order.
    if (!haveTool("zip")) GTEST_SKIP() << "Info-ZIP zip not installed";
    Scratch dir;
    const std::string d = dir.path().string();
    writeFile(dir.file("Game.v64"), gameV64());
    writeFile(dir.file("readme.txt"), readme);
    fs::create_directory(dir.path() / "Sub");
    writeFile(dir.file("Sub/Other.z64"), otherZ64());
    const struct {
        const char* what;
        std::string make;
        std::vector<std::string> rows;
    } cases[] = {
        {"level 0", "zip -q -0 a.zip Game.v64 readme.txt", {"Game.v64"}},
        {"level 1", "zip -q -1 a.zip Game.v64 readme.txt", {"Game.v64"}},
        {"level 6", "zip -q -6 a.zip readme.txt Game.v64", {"Game.v64"}},
        {"level 9", "zip -q -9 a.zip Game.v64", {"Game.v64"}},
        {"streamed with data descriptors", "cat Game.v64 | zip -q | cat > a.zip", {"-"}},
        {"encrypted entry passed over", "zip -q -e -P pw a.zip Game.v64 && zip -q a.zip Sub/Other.z64",
         {"Sub/Other.z64"}},
        {"folders and a text file", "zip -q -r a.zip Sub readme.txt Game.v64", {"Sub/Other.z64", "Game.v64"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir.file("a.zip"));
        ASSERT_EQ(run("cd " + d + " && " + c.make), 0);
        auto rows = listArchive(dir.file("a.zip"));
        std::vector<std::string> names;
        for (const auto& row : rows) names.push_back(row.path);
        EXPECT_EQ(names, c.rows);
        for (const auto& row : rows) {
            Context ctx;
            kestrin::RomImage image;
            ASSERT_TRUE(kestrin::loadArchivedRom(row, image, ctx.engine)) << row.path;
            const Bytes& expected = row.fileSize == 2 * MiB ? gameV64() : otherZ64();
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image.get()));
        }
    }
    {
        SCOPED_TRACE("python zipfile with ZIP64 records");
        // The trailing true asks pythonZip for ZIP64 records; the text file still gives no row, so
        // exactly one row is expected.
        ASSERT_TRUE(pythonZip(dir.file("z64.zip"), {{"Game.v64", "", gameV64()}, {"readme.txt", "", readme}}, true));
        auto rows = listArchive(dir.file("z64.zip"));
        ASSERT_EQ(rows.size(), 1u);
        Context ctx;
        kestrin::RomImage image;
        ASSERT_TRUE(kestrin::loadArchivedRom(rows[0], image, ctx.engine));
        EXPECT_TRUE(std::equal(gameV64().begin(), gameV64().end(), image.get()));
    }
}

// "Roms.ZIP" is listed like a lower-case name and gives its two images. Junk bytes, a missing path
// and a folder named like an archive each give an empty list, not an error.
TEST(ProbeArchivedRom, ReadsAnyCaseOfNameAndGivesNoRowForADamagedArchive)
{
    Scratch dir;
    EXPECT_EQ(listArchive(makeRoms(dir, "Roms.ZIP")).size(), 2u);
    writeFile(dir.file("Roms.zip"), Bytes(4096, 0x5A));
    EXPECT_TRUE(listArchive(dir.file("Roms.zip")).empty());
    EXPECT_TRUE(listArchive(dir.file("Missing.zip")).empty());
    fs::create_directory(dir.path() / "Folder.zip");
    EXPECT_TRUE(listArchive(dir.file("Folder.zip")).empty());
}

TEST(LoadArchivedRom, LoadsTheWholeImageOrTellsWhatChanged)
{
    // The message field selects the check: null means loading fails with no notice at all, ""
    // means success with no notice, and any other text must be the one notice given. Every case
    // starts from a fresh copy and row 0, Game.v64, and changes either the row or the archive
    // before loading.
    const struct {
        const char* what;
        void (*change)(RomEntry&, const std::string& archive);
        const char* message; // null: silent failure; "" success
    } cases[] = {
        {"unchanged", [](RomEntry&, const std::string&) {}, ""},
        {"found by case", [](RomEntry& r, const std::string&) { r.path = "GAME.V64"; }, ""},
        {"size changed", [](RomEntry& r, const std::string&) { r.fileSize = 4 * MiB; },
         "ROM File Size Error: Changed Unexpectedly!"},
        {"order changed", [](RomEntry& r, const std::string&) { r.byteOrder = kestrin::BigEndian; },
         "ROM Byte Order Error: Changed Unexpectedly!"},
        {"crc mismatch",
         [](RomEntry&, const std::string& a) { ASSERT_TRUE(patchEntry(a, "Game.v64", {.crc = 1u, .size = {}})); },
         "Error Reading ROM: Size""\nThe data in the archive is damaged (CRC mismatch)."},
        {"inflates past its size",
         [](RomEntry& r, const std::string& a) {
             // The directory's size is cut to 1 MiB, and the row agrees with it, so only the data
             // itself outlasts the stated size; this too is reported as a CRC mismatch. The two
             // literals in the message join into one string.
             ASSERT_TRUE(patchEntry(a, "Game.v64", {.crc = {}, .size = MiB}));
             r.fileSize = MiB;
         },
         "Error Reading ROM: Size""\nThe data in the archive is damaged (CRC mismatch)."},
        {"archive gone", [](RomEntry&, const std::string& a) { fs::remove(a); }, nullptr},
        {"entry gone", [](RomEntry& r, const std::string&) { r.path = "Gone.v64"; }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch dir;
        const std::string archive = makeRoms(dir);
        RomEntry row = listArchive(archive).at(0);
        c.change(row, archive);
        Context ctx;
        kestrin::RomImage image;
        bool loaded = kestrin::loadArchivedRom(row, image, ctx.engine);
        // The null check comes first, so a null message never reaches the dereference; only the ""
        // case is taken as success.
        if (c.message && !*c.message) {
            EXPECT_TRUE(loaded);
            EXPECT_TRUE(ctx.notices.notices.empty());
            ASSERT_TRUE(image);
            EXPECT_TRUE(std::equal(gameV64().begin(), gameV64().end(), image.get()));
        } else {
            EXPECT_FALSE(loaded);
            EXPECT_FALSE(image);
            EXPECT_EQ(ctx.notices.texts(), c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
        }
    }
}

// Names that differ only in case: the exact name wins, case is the fallback.
TEST(LoadArchivedRom, FindsTheExactNameBeforeIgnoringCase)
{
    // Two entries differ only in case. An exact name always wins, whatever its place. "Game.z64"
    // matches neither exactly, and the case-insensitive fallback here takes GAME.Z64, the first
    // entry.
    Scratch dir;
    const Bytes upper = makeImage(MiB, romgen::Order::BigEndian, 21);
    const Bytes lower = makeImage(MiB, romgen::Order::BigEndian, 22);
    ASSERT_TRUE(pythonZip(dir.file("Two.zip"), {{"GAME.Z64", "", upper}, {"game.z64", "", lower}}));
    const struct {
        const char* asked;
        const Bytes* expected;
    } cases[] = {{"GAME.Z64", &upper}, {"game.z64", &lower}, {"Game.z64", &upper}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        RomEntry row = listArchive(dir.file("Two.zip")).at(0);
        row.path = c.asked;
        Context ctx;
        kestrin::RomImage image;
        ASSERT_TRUE(kestrin::loadArchivedRom(row, image, ctx.engine));
        EXPECT_TRUE(std::equal(c.expected->begin(), c.expected->end(), image.get()));
    }
}

TEST(LoadArchivedRom, RefusesAnEncryptedEntry)
{
    if (!haveTool("zip")) GTEST_SKIP() << "Info-ZIP zip not installed";
    Scratch dir;
    writeFile(dir.file("Game.v64"), gameV64());
    ASSERT_EQ(run("cd " + dir.path().string() + " && zip -q -e -P pw Enc.zip Game.v64"), 0);
    // The row is built by hand because listing passes over encrypted entries, as the Info-ZIP case
    // above shows, so there is no listed row to load.
    RomEntry row;
    row.inArchive = true;
    row.archivePath = dir.file("Enc.zip");
    row.path = "Game.v64";
    row.fileSize = 2 * MiB;
    row.byteOrder = kestrin::Byteswapped;
    Context ctx;
    kestrin::RomImage image;
    EXPECT_FALSE(kestrin::loadArchivedRom(row, image, ctx.engine));
    EXPECT_EQ(ctx.notices.texts(), std::vector<std::string>{"Error Reading ROM: Unzip"});
}

// Conversion inside an archive: the entry moves last under its new name, the
// other entries keep their data, a backup of the old archive is kept.
TEST(ConvertInArchive, MovesTheConvertedEntryLastAndKeepsTheOthers)
{
    // With RenameExts on, the converted entry takes the .z64 name; with it off, it keeps Game.v64
    // although its data is now big endian.
    const struct {
        bool renameExts;
        const char* newName;
    } cases[] = {{true, "Game.z64"}, {false, "Game.v64"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.newName);
        Scratch dir;
        const std::string archive = makeRoms(dir);
        const Bytes original = readFile(archive);
        const auto before = entriesOf(archive);
        RomEntry row = listArchive(archive).at(0);
        Context ctx;
        ctx.settings.RenameExts = c.renameExts;
        kestrin::ZipArchivedRomIo io(ctx.engine);
        ctx.engine.archives = &io;
        const std::time_t start = std::time(nullptr);

        ASSERT_TRUE(kestrin::reorderRom(row, kestrin::ToBigEndian, ctx.engine));
        EXPECT_TRUE(ctx.notices.notices.empty());
        EXPECT_EQ(row.path, c.newName);

        const auto after = entriesOf(archive);
        ASSERT_EQ(after.size(), 3u);
        EXPECT_EQ(after[0].info.name, "readme.txt");
        EXPECT_EQ(after[1].info.name, "Other.z64");
        // After the rewrite, readme.txt and Other.z64 sit at indexes 0 and 1. Their data, CRC and
        // time must equal what indexes 1 and 2 held before.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(after[i].data, before[i + 1].data);
            EXPECT_EQ(after[i].info.crc, before[i + 1].info.crc);
            EXPECT_EQ(after[i].info.mtime, before[i + 1].info.mtime);
        }
        EXPECT_EQ(after[2].info.name, c.newName);
        // Swapping each byte pair of the byteswapped image gives the big-endian data the
        // conversion must have written.
        Bytes converted = gameV64();
        kestrin::swapWords(converted.data(), converted.size(), kestrin::WordPermutation::PairSwap);
        EXPECT_EQ(after[2].data, converted);
        // The new entry's time must fall between the test's start and now, with two seconds of
        // slack either way. The .bak file holds the archive exactly as it was.
        EXPECT_GE(after[2].info.mtime, start - 2);
        EXPECT_LE(after[2].info.mtime, std::time(nullptr) + 2);
        EXPECT_EQ(readFile(archive + ".bak"), original);
        // When unzip is installed, its own integrity test must also accept the rewritten archive.
        if (haveTool("unzip")) {
            EXPECT_EQ(run("unzip -tq " + archive), 0);
        }
    }
}

TEST(ConvertInArchive, TheReplacingEntryTellsTheLevelItWasDeflatedAt)
{
    // Bits 1 and 2 of the zip general-purpose flag record the deflate option. A level of -1 is
    // zlib's default and leaves both bits clear. The local and central headers of the rewritten
    // entry must agree, while Other.z64, copied through as it was, keeps its clear bits.
    const struct {
        std::int32_t level;
        std::uint16_t optionBits; // fast, normal (zlib's default), maximum
    } cases[] = {{1, 0x4}, {-1, 0x0}, {9, 0x2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        Scratch dir;
        const std::string archive = makeRoms(dir);
        RomEntry row = listArchive(archive).at(0);
        Context ctx;
        ctx.settings.CompressionLevel = c.level;
        kestrin::ZipArchivedRomIo io(ctx.engine);
        ctx.engine.archives = &io;
        ASSERT_TRUE(kestrin::reorderRom(row, kestrin::ToBigEndian, ctx.engine));
        const auto flags = entryFlags(archive, row.path);
        ASSERT_TRUE(flags);
        EXPECT_EQ(flags->local & 0x6, c.optionBits);
        EXPECT_EQ(flags->central & 0x6, c.optionBits);
        // An entry copied as it was keeps its own bits.
        const auto other = entryFlags(archive, "Other.z64");
        ASSERT_TRUE(other);
        EXPECT_EQ(other->central & 0x6, 0);
    }
}

// The rewrite keeps what the user set on the archive file: its permissions, and
// a symbolic link stays a link to the rewritten archive.
TEST(ConvertInArchive, KeepsTheArchivesModeAndLinks)
{
    // The conversion goes through Link.zip. Afterwards the link must still be a link, the target
    // must keep mode 0640, and its last entry must be the converted image. CreateBackups is off,
    // so the folder holding only the link and the archive also shows that no temporary file was
    // left.
    Scratch dir;
    const std::string archive = makeRoms(dir);
    if (const auto why = whyNoPermissionBits()) GTEST_SKIP() << *why;
    fs::permissions(archive, fs::perms(0640));
    fs::create_symlink(archive, dir.file("Link.zip"));
    RomEntry row = listArchive(dir.file("Link.zip")).at(0);
    Context ctx;
    ctx.settings.CreateBackups = false;
    kestrin::ZipArchivedRomIo io(ctx.engine);
    ctx.engine.archives = &io;
    ASSERT_TRUE(kestrin::reorderRom(row, kestrin::ToBigEndian, ctx.engine));
    EXPECT_TRUE(fs::is_symlink(dir.file("Link.zip")));
    EXPECT_EQ(modeOf(archive), 0640u);
    EXPECT_EQ(entriesOf(archive).back().info.name, "Game.z64");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"Link.zip", "Roms.zip"}));
}

// Every refused save leaves the archive exactly as it was and no temporary file.
TEST(ConvertInArchive, ARefusedOrFailedSaveLeavesTheArchiveWhole)
{
    // The clash entry "game.Z64" differs from the new name "Game.z64" only in case and still
    // counts as taken. The direct case hands saveArchivedRom a 2 MiB image with a row claiming 1
    // MiB. Each case must leave the archive's bytes unchanged and only Roms.zip in the folder.
    const struct {
        const char* what;
        bool clash;       // the archive already holds the renamed name
        bool diskFull;
        bool direct;      // call saveArchivedRom with a changed size
        const char* message;
    } cases[] = {
        {"new name taken", true, false, false, "Error Writing ROM: Unzip\nAn entry named Game.z64 is already in the archive."},
        {"disk full while rewriting", false, true, false, "Error Writing ROM: Unzip"},
        {"entry changed after load", false, false, true, "ROM File Size Error: Changed After Reorder!"},
    };
    // A case this system cannot set up is passed over, while the other cases still run; the skip
    // is reported once all have run.
    std::optional<std::string> notHere; // a case this system cannot set up
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.diskFull && (notHere = whyNoFileSizeLimit())) continue;
        Scratch dir;
        const std::string archive = dir.file("Roms.zip");
        std::vector<PyEntry> entries = {{"Game.v64", "", gameV64()}, {"readme.txt", "", readme}};
        if (c.clash) entries.push_back({"game.Z64", "", otherZ64()});
        ASSERT_TRUE(pythonZip(archive, entries));
        const Bytes original = readFile(archive);
        RomEntry row = listArchive(archive).at(0);
        Context ctx;
        ctx.settings.CreateBackups = false;
        kestrin::ZipArchivedRomIo io(ctx.engine);
        ctx.engine.archives = &io;
        bool ok;
        if (c.direct) {
            Bytes image = gameV64();
            row.fileSize = MiB;
            ok = kestrin::saveArchivedRom(image.data(), row, kestrin::ToBigEndian, ctx.engine);
        } else if (c.diskFull) {
            // Writing is limited to 256 KiB, less than the 2 MiB image, so the rewrite cannot
            // finish.
            FileSizeLimit full(256 * 1024);
            ok = kestrin::reorderRom(row, kestrin::ToBigEndian, ctx.engine);
        } else {
            ok = kestrin::reorderRom(row, kestrin::ToBigEndian, ctx.engine);
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(ctx.notices.texts(), std::vector<std::string>{c.message});
        EXPECT_EQ(readFile(archive), original);
        EXPECT_EQ(dir.names(), std::vector<std::string>{"Roms.zip"});
    }
    if (notHere) GTEST_SKIP() << "the disk-full case: " << *notHere;
}

// An archive that is read-only, or damaged in a way the tolerant listing lets
// pass, is never rewritten: the archive save message, and not a byte changed.
TEST(ConvertInArchive, AReadOnlyOrDamagedArchiveIsRefusedAndKept)
{
    // localCrcLies patches only readme.txt's local header, through patchEntry's trailing true, so
    // the local header and the directory disagree. The NUL case is written with '@' and then
    // edited in the bytes, because no tool writes a NUL into a name.
    const struct {
        const char* what;
        const char* otherName;
        bool readOnly;
        bool localCrcLies; // readme.txt's local header disagrees with the directory
    } cases[] = {
        {"read-only archive", "readme.txt", true, false},
        {"local header disagrees with the directory", "readme.txt", false, true},
        {"control character in another entry's name", "read\x01me.txt", false, false},
        {"NUL byte in another entry's name", "read@me.txt", false, false}, // '@' becomes NUL below
    };
    // The message, and why on its own line.
    const std::string readOnly = "Error Writing ROM: Unzip\nRoms.zip: Permission denied.";
    const std::string damaged = "Error Writing ROM: Unzip\nThe archive is damaged or has entry names with "
                                "control characters; it is left as it is.";
    std::optional<std::string> notBinding; // the read-only case, where the attribute binds nobody
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The archive is writable by anyone but in the read-only case, so the
        // unprivileged child meets the permission only there.
        const bool permissionFirst = c.readOnly;
        Scratch dir;
        const std::string archive = dir.file("Roms.zip");
        ASSERT_TRUE(pythonZip(archive, {{"Game.v64", "", gameV64()}, {c.otherName, "", readme}}));
        if (c.localCrcLies) {
            ASSERT_TRUE(patchEntry(archive, "readme.txt", {.crc = 0x12345678u}, true));
        }
        // Each place the name occurs, in the local header and in the directory, gets its fifth
        // byte, the '@', set to zero. The search starts again one byte past each hit.
        if (std::string(c.otherName) == "read@me.txt") { // no tool writes a NUL into a name
            Bytes bytes = readFile(archive);
            const std::string name = c.otherName;
            for (auto at = bytes.begin();
                 (at = std::search(at, bytes.end(), name.begin(), name.end())) != bytes.end(); ++at)
                at[4] = 0;
            writeFile(archive, bytes);
        }
        // Only the read-only case may fail for want of permission; the others
        // must be refused for what they hold.
        ASSERT_TRUE(setReadOnly(archive, c.readOnly));
        ASSERT_TRUE(openToEveryone(dir.path())); // the unprivileged child may write the folder
        // Where the read-only attribute does not stop writing on this system, the attribute is
        // cleared again, the case is passed over and noted, and the skip is reported at the end.
        if (c.readOnly && (notBinding = whyReadOnlyDoesNotBind(archive))) {
            ASSERT_TRUE(setReadOnly(archive, false));
            continue;
        }
        const Bytes original = readFile(archive);
        RomEntry row = listArchive(archive).at(0);
        ASSERT_EQ(row.path, "Game.v64");
        // The conversion runs in a child process and hands back only whether it was refused with
        // the one expected notice. Afterwards the parent checks that the archive's bytes and the
        // folder's contents did not change.
        const bool refused = inChild(
            [&] {
                Context ctx;
                ctx.settings.CreateBackups = false;
                kestrin::ZipArchivedRomIo io(ctx.engine);
                ctx.engine.archives = &io;
                return !kestrin::reorderRom(row, kestrin::ToBigEndian, ctx.engine)
                    && ctx.notices.texts() == std::vector<std::string>{permissionFirst ? readOnly : damaged};
            },
            true);
        EXPECT_TRUE(refused);
        EXPECT_EQ(readFile(archive), original);
        EXPECT_EQ(dir.names(), std::vector<std::string>{"Roms.zip"});
    }
    if (notBinding) GTEST_SKIP() << "the read-only case: " << *notBinding;
}

// The archive is rewritten after listing, so the row's recorded 2 MiB and byteswapped order no
// longer fit: one case has a 1 MiB entry, the other a little-endian one. The conversion must
// refuse, and the archive must still hold the replaced bytes, not the original ones.
TEST(ConvertInArchive, AnEntryChangedSinceListingIsLeftUntouched)
{
    const struct {
        const char* what;
        Bytes replacement;
        const char* message;
    } cases[] = {
        {"other size", makeImage(MiB, romgen::Order::Byteswapped), "ROM File Size Error: Changed Unexpectedly!"},
        {"other order", makeImage(2 * MiB, romgen::Order::LittleEndian), "ROM Byte Order Error: Changed Unexpectedly!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch dir;
        const std::string archive = makeRoms(dir);
        RomEntry row = listArchive(archive).at(0);
        ASSERT_TRUE(pythonZip(archive, {{"Game.v64", "", c.replacement}, {"readme.txt", "", readme}}));
        const Bytes replaced = readFile(archive);
        Context ctx;
        ctx.settings.CreateBackups = false;
        kestrin::ZipArchivedRomIo io(ctx.engine);
        ctx.engine.archives = &io;
        EXPECT_FALSE(kestrin::reorderRom(row, kestrin::ToBigEndian, ctx.engine));
        EXPECT_EQ(ctx.notices.texts(), std::vector<std::string>{c.message});
        EXPECT_EQ(readFile(archive), replaced);
    }
}

} // namespace
