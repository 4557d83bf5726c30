// The folder scan and the row order of the ROM list, without any window.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "common/platform/files.h"
#include "kestrin/engine/notices.h"
#include "kestrin/engine/reorder.h"
#include "kestrin/shell/rom_list_model.h"
#include "kestrin/shell/rom_scan.h"
#include "shell_test_support.h"
#include "tools/romgen/romgen.h"

namespace kestrin {
namespace {

using shelltest::Image;
using shelltest::TempDir;
using romgen::Order;
namespace fs = std::filesystem;

// Turns rows into their shown names and sorts them byte-wise, so the result ignores scan order and
// capitals sort first, as with "GAME2.BAK" before "game.bak".
std::vector<std::string> namesOf(const std::vector<RomEntry>& rows)
{
    std::vector<std::string> names;
    for (const RomEntry& row : rows) names.emplace_back(romFileName(row));
    std::sort(names.begin(), names.end());
    return names;
}

// Each test starts from a folder holding a big-endian image, two backups whose extensions differ
// only in case, an image without an extension, a text file and, in a subfolder, a byteswapped
// image; a test changes settings, then calls scan.
class ScanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings.RomsDir = dir.path().string();
        shelltest::writeImage(dir.path(), {"game.z64", Order::BigEndian});
        shelltest::writeImage(dir.path(), {"game.bak", Order::BigEndian});
        shelltest::writeImage(dir.path(), {"GAME2.BAK", Order::Byteswapped});
        shelltest::writeImage(dir.path(), {"noext", Order::LittleEndian});
        shelltest::writeText(dir.path() / "notes.txt", "not an image");
        fs::create_directory(dir.path() / "sub");
        shelltest::writeImage(dir.path() / "sub", {"inner.v64", Order::Byteswapped});
    }

    std::vector<std::string> scan()
    {
        // Notices go to a RecordingNotices so that a test can assert a scan raised none.
        return namesOf(scanRomsDir(settings, notices));
    }

    TempDir dir;
    Settings settings;
    RecordingNotices notices;
};

TEST_F(ScanTest, SubfoldersAndBackupsFollowTheSwitches)
{
    struct Case {
        bool subfolders;
        bool backups;
        std::vector<std::string> expected;
    };
    // noext is listed in every case, so a file without an extension is judged by its content; the
    // backup extension matches in either case, and inner.v64 needs the subfolder switch.
    const Case cases[] = {
        {false, false, {"game.z64", "noext"}},
        {false, true, {"GAME2.BAK", "game.bak", "game.z64", "noext"}},
        {true, false, {"game.z64", "inner.v64", "noext"}},
        {true, true, {"GAME2.BAK", "game.bak", "game.z64", "inner.v64", "noext"}},
    };
    for (const Case& c : cases) {
        settings.ViewSubdirectories = c.subfolders;
        settings.ViewBackups = c.backups;
        EXPECT_EQ(scan(), c.expected) << "subfolders " << c.subfolders << " backups " << c.backups;
    }
    EXPECT_TRUE(notices.notices.empty());
}

// A backup made beside the user's own takes a numbered name; it is a backup all
// the same. Names that only look numbered stay images.
TEST_F(ScanTest, NumberedBackupsFollowTheBackupSwitch)
{
    // With backups off, "game.z64.bak.~1~" and "game.z64.BAK.~12~" vanish as backups;
    // "game.z64.~1~" has no backup extension before its number, and "~01~" and "~x~" are not taken
    // as numbers, so those three stay listed.
    for (const char* name : {"game.z64.bak.~1~", "game.z64.BAK.~12~", "game.z64.~1~", "game.bak.~01~", "game.bak.~x~"})
        shelltest::writeImage(dir.path(), {name, Order::BigEndian});
    settings.ViewBackups = false;
    EXPECT_EQ(scan(), (std::vector<std::string>{"game.bak.~01~", "game.bak.~x~", "game.z64", "game.z64.~1~", "noext"}));
    settings.ViewBackups = true;
    EXPECT_EQ(scan(), (std::vector<std::string>{"GAME2.BAK", "game.bak", "game.bak.~01~", "game.bak.~x~", "game.z64",
                                                "game.z64.BAK.~12~", "game.z64.bak.~1~", "game.z64.~1~", "noext"}));
}

TEST_F(ScanTest, BackupExtensionComesFromTheSettings)
{
    // With the backup extension set to Z64, game.z64 becomes the hidden backup, so the match
    // ignores case, and the .bak and .BAK files now list as images.
    settings.ExtBackup = "Z64";
    EXPECT_EQ(scan(), (std::vector<std::string>{"GAME2.BAK", "game.bak", "noext"}));
}

TEST_F(ScanTest, MissingOrEmptyFolderGivesNoRows)
{
    // A missing folder, an empty setting and a path that names a file all give no rows instead of
    // failing.
    settings.RomsDir = (dir.path() / "gone").string();
    EXPECT_TRUE(scan().empty());
    settings.RomsDir.clear();
    EXPECT_TRUE(scan().empty());
    settings.RomsDir = (dir.path() / "notes.txt").string();
    EXPECT_TRUE(scan().empty());

    // scanRomFolder returns false for a missing path or a file and true for a real folder, whose
    // one image then lands in entries.
    RomScanner scanner(settings, notices);
    EXPECT_FALSE(scanner.scanRomFolder((dir.path() / "gone").string()));
    EXPECT_FALSE(scanner.scanRomFolder((dir.path() / "game.z64").string()));
    EXPECT_TRUE(scanner.scanRomFolder((dir.path() / "sub").string()));
    EXPECT_EQ(scanner.entries().size(), 1u);
}

TEST_F(ScanTest, LinksBackIntoTheTreeDoNotLoop)
{
    // One link leads back to the top folder and one to its own folder; the expected list holds
    // each image once, so a folder reached again through a link adds no rows.
    fs::create_directory_symlink(dir.path(), dir.path() / "sub" / "back-to-top");
    fs::create_directory_symlink(dir.path() / "sub", dir.path() / "sub" / "self");
    settings.ViewSubdirectories = true;
    // Runs on its own thread so a loop fails the test instead of hanging it.
    auto result = std::async(std::launch::async, [this] { return scan(); });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(result.get(), (std::vector<std::string>{"game.z64", "inner.v64", "noext"}));
}

TEST_F(ScanTest, FifosAndFileLinksAreHandled)
{
    // Opening a FIFO to read blocks until a writer appears, so the thread and its timeout guard
    // this case too; the FIFO must not become a row.
    ASSERT_EQ(mkfifo((dir.path() / "pipe.z64").c_str(), 0600), 0);
    fs::create_symlink(dir.path() / "game.z64", dir.path() / "linked.z64");
    fs::create_symlink(dir.path() / "nowhere.z64", dir.path() / "dangling.z64");
    auto result = std::async(std::launch::async, [this] { return scan(); });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The link to a file lists as a row under its own name, while the dangling link gives none.
    EXPECT_EQ(result.get(), (std::vector<std::string>{"game.z64", "linked.z64", "noext"}));
}

TEST_F(ScanTest, UnreadableSubfolderStillLeavesTheOthers)
{
    // Root passes permission checks, so the locked folder would be read and hidden.z64 listed.
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    fs::create_directory(dir.path() / "locked");
    shelltest::writeImage(dir.path() / "locked", {"hidden.z64", Order::BigEndian});
    fs::permissions(dir.path() / "locked", fs::perms::none);
    settings.ViewSubdirectories = true;
    // The locked folder's image is missing, but the other folders' rows remain.
    EXPECT_EQ(scan(), (std::vector<std::string>{"game.z64", "inner.v64", "noext"}));
}

// Files named as our temporary files are never rows, whatever they hold; one
// of ours left by a crash (marked ours, old, nobody holding it) is removed, one
// still being written is not, and a user's file of such a name (say, unpacked
// from an archive) is never removed, only not shown.
TEST_F(ScanTest, OwnTemporaryFilesAreNeverRowsAndStaleOnesGo)
{
    // An old, unheld file with our mark is removed; a new one is kept, an old one held under a
    // lock is kept, and one without our mark is kept although it is old.
    struct Case {
        const char* name;
        int ageSeconds;
        bool held; // a writer still holds it open and locked
        bool ours; // carries our mark
        bool staysOnDisk;
    } cases[] = {
        {".kestrin-tmp.crashed.z64.a1B2c3", 3600, false, true, false},
        {".kestrin-tmp.fresh.z64.d4E5f6", 0, false, true, true},
        {".kestrin-tmp.busy.z64.g7H8i9", 3600, true, true, true},
        {".kestrin-tmp.Mine.z64.abc123", 3600, false, false, true},
    };
    std::vector<int> holders;
    for (const Case& c : cases) {
        shelltest::writeImage(dir.path(), {c.name, Order::BigEndian});
        // Opened read-write so the mark can be set and the lock taken on the same descriptor.
        const int fd = ::open((dir.path() / c.name).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // A file system without user attributes cannot carry the mark, so ours cannot be told
        // apart and the test is skipped.
        if (c.ours && !platform::files::markOwnTemporary(fd, c.name)) {
            ::close(fd);
            GTEST_SKIP() << "this file system keeps no user attributes";
        }
        if (c.held) {
            ASSERT_EQ(::flock(fd, LOCK_EX), 0);
            holders.push_back(fd);
        } else {
            ::close(fd);
        }
        // The age is set last, through the modification time, so the earlier writes do not reset
        // it; 3600 puts the file an hour in the past.
        const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(c.ageSeconds);
        fs::last_write_time(dir.path() / c.name, when);
    }
    // None of the temporary names becomes a row.
    EXPECT_EQ(scan(), (std::vector<std::string>{"game.z64", "noext"}));
    for (const Case& c : cases) EXPECT_EQ(fs::exists(dir.path() / c.name), c.staysOnDisk) << c.name;
    // Held descriptors are closed only after the checks, so the busy file stays locked through the
    // scan.
    for (int fd : holders) ::close(fd);
}

// A folder of thousands of files is probed on several cores: the rows must be
// exactly those of probing each file on its own, in the folder's order, with a
// subfolder's and an archive's rows where they were met.
TEST(ScanMany, RowsEqualProbingEachFileAlone)
{
    TempDir dir;
    const Order orders[] = {Order::BigEndian, Order::Byteswapped, Order::LittleEndian, Order::Wordswapped};
    // Every 9th header is bad, the rest cycle through four byte orders, and country codes run from
    // A to Z; sizes are 1 to 3 MiB.
    for (int i = 0; i < 2000; ++i) {
        romgen::RomSpec shape;
        shape.order = i % 9 == 0 ? Order::Bad : orders[i % 4];
        shape.countryCode = static_cast<std::uint8_t>('A' + i % 26);
        std::vector<std::uint8_t> header = romgen::makeHeader(shape);
        const fs::path path = dir.path() / ("rom" + std::to_string(i) + ".z64");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, header.data(), header.size()), static_cast<ssize_t>(header.size()));
        // Every 13th has a size no image has.
        ASSERT_EQ(::ftruncate(fd, i % 13 == 0 ? 12345 : off_t(1 + i % 3) << 20), 0);
        ::close(fd);
    }
    fs::create_directory(dir.path() / "sub");
    shelltest::writeImage(dir.path() / "sub", {"inner.v64", Order::Byteswapped});
    shelltest::writeImage(dir.path(), {"packed.z64", Order::BigEndian});
    // packed.z64 is zipped and then removed, so it can be found only inside pack.zip.
    shelltest::zipFiles(dir.path(), "pack.zip", {"packed.z64"});
    fs::remove(dir.path() / "packed.z64");

    Settings settings;
    settings.RomsDir = dir.path().string();
    settings.ViewSubdirectories = true;
    RecordingNotices notices;
    const std::vector<RomEntry> rows = scanRomsDir(settings, notices);

    // The same folder walked one file at a time, in the order the folder lists it.
    RomScanner one(settings, notices);
    std::vector<std::string> listed;
    // directory_iterator yields the folder's own listing order, which the scan's rows must follow.
    for (const auto& item : fs::directory_iterator(dir.path())) listed.push_back(item.path().string());
    for (const std::string& path : listed) {
        // The subfolder is walked at the point where it was listed, and pack.zip goes through
        // addRomFile like any other file.
        if (fs::is_directory(path))
            one.scanRomFolder(path);
        else
            one.addRomFile(path);
    }
    ASSERT_EQ(rows.size(), one.entries().size());
    // Of 2000 files, indices divisible by 9 (0 to 1998) give 223 bad headers and those divisible
    // by 13 (0 to 1989) give 154 bad sizes; 18 divisible by 117 are both, so 359 drop and 1641
    // remain, plus inner.v64 and the zipped image: 1643.
    EXPECT_EQ(rows.size(), 2000u - 2000 / 9 - 1 - (2000 / 13 + 1) + 2000 / 117 + 1 + 2);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const RomEntry& a = rows[i];
        const RomEntry& b = one.entries()[i];
        // ASSERT stops at the first misaligned path, since every later row would then differ too.
        ASSERT_EQ(a.path, b.path) << i;
        EXPECT_EQ(a.archivePath, b.archivePath);
        EXPECT_EQ(a.byteOrder, b.byteOrder);
        EXPECT_EQ(a.fileSize, b.fileSize);
        EXPECT_EQ(a.header.countryCode, b.header.countryCode);
    }
    EXPECT_TRUE(notices.notices.empty());
}

TEST(ScanArchives, OneRowPerAcceptedImageWithTheArchiveName)
{
    TempDir dir;
    shelltest::writeImage(dir.path(), {"a.z64", Order::BigEndian});
    shelltest::writeImage(dir.path(), {"b.v64", Order::Byteswapped});
    shelltest::writeImage(dir.path(), {"c.n64", Order::LittleEndian});
    shelltest::writeText(dir.path() / "readme.txt", "text among images");
    // The archive's mixed-case extension still marks it as an archive; the text file adds no row,
    // so none.zip yields nothing.
    shelltest::zipFiles(dir.path(), "Three.ZiP", {"a.z64", "b.v64", "c.n64", "readme.txt"});
    shelltest::zipFiles(dir.path(), "none.zip", {"readme.txt"});
    for (const char* loose : {"a.z64", "b.v64", "c.n64"}) fs::remove(dir.path() / loose);

    Settings settings;
    settings.RomsDir = dir.path().string();
    RecordingNotices notices;
    std::vector<RomEntry> rows = scanRomsDir(settings, notices);
    ASSERT_EQ(rows.size(), 3u);
    // Sorting by inner path puts a, b and c in rows 0 to 2, matching the orders they were written
    // with.
    std::sort(rows.begin(), rows.end(), [](const RomEntry& x, const RomEntry& y) { return x.path < y.path; });
    const std::uint32_t orders[] = {BigEndian, Byteswapped, LittleEndian};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_TRUE(rows[i].inArchive);
        EXPECT_EQ(pathFileName(rows[i].archivePath), "Three.ZiP");
        EXPECT_EQ(rows[i].byteOrder, orders[i]);
        // Each image is expected at 1 << 20 bytes, one MiB.
        EXPECT_EQ(rows[i].fileSize, 1u << 20);
    }
    EXPECT_EQ(romFileName(rows[0]), "a.z64");

    RomScanner scanner(settings, notices);
    // addRomFile on an archive reports whether it gave any row: true for three images, false when
    // only text is inside.
    EXPECT_TRUE(scanner.addRomFile((dir.path() / "Three.ZiP").string()));
    EXPECT_FALSE(scanner.addRomFile((dir.path() / "none.zip").string()));
    EXPECT_TRUE(notices.notices.empty());
}

TEST(ScanArchives, SevenZipArchivesListLikeZipArchives)
{
    // Building the archive needs the 7z command; without it the test is skipped.
    if (std::system("command -v 7z >/dev/null") != 0) GTEST_SKIP() << "7z is not installed";
    TempDir dir, cache;
    ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1); // never the user's own listing cache
    shelltest::writeImage(dir.path(), {"a.z64", Order::BigEndian});
    shelltest::writeText(dir.path() / "readme.txt", "text among images");
    const std::string command = "cd '" + dir.path().string() + "' && 7z a -bd -mx1 Pair.7Z a.z64 readme.txt >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    fs::remove(dir.path() / "a.z64");

    Settings settings;
    settings.RomsDir = dir.path().string();
    RecordingNotices notices;
    const std::vector<RomEntry> rows = scanRomsDir(settings, notices);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].inArchive);
    // The row's path is the name inside the archive, not a file on disk.
    EXPECT_EQ(rows[0].path, "a.z64");
    EXPECT_EQ(pathFileName(rows[0].archivePath), "Pair.7Z");
    EXPECT_EQ(rows[0].byteOrder, std::uint32_t(BigEndian));
    EXPECT_TRUE(notices.notices.empty());
}

TEST(PathParts, NamesAndExtensions)
{
    // pathFileName keeps what follows the last slash, or the whole name if there is none;
    // entryFileName also splits on backslashes. romFileName splits a plain file's path on slashes
    // only, so a backslash stays part of its name, while an archive entry's path is split on both.
    EXPECT_EQ(pathFileName("/roms/sub/Game.v64"), "Game.v64");
    EXPECT_EQ(pathFileName("Game"), "Game");
    EXPECT_EQ(entryFileName("dir\\sub/inner\\Game.z64"), "Game.z64");
    RomEntry plain;
    plain.path = "/roms/odd\\name.z64";
    EXPECT_EQ(romFileName(plain), "odd\\name.z64");
    RomEntry inside = plain;
    inside.inArchive = true;
    EXPECT_EQ(romFileName(inside), "name.z64");
}

// Sorting: a table of rows where every column orders them differently.
RomEntry row(std::string name, std::uint32_t order, char country, std::uint32_t mib, std::string archive = {})
{
    // A plain row's path is under /roms/; an archive row keeps the bare name as its inner path and
    // puts the archive under /roms/. mib is shifted left by 20, so 8 means 8 MiB.
    RomEntry e;
    e.inArchive = !archive.empty();
    e.path = e.inArchive ? name : "/roms/" + name;
    e.archivePath = archive.empty() ? std::string() : "/roms/" + archive;
    e.byteOrder = order;
    e.header.countryCode = static_cast<std::uint8_t>(country);
    e.fileSize = mib << 20;
    return e;
}

std::vector<std::string> sortedNames(std::vector<RomEntry> rows, int column, bool descending)
{
    // stable_sort needs a strict ordering, given by compareRomEntries returning below 0; rows is
    // taken by value, so each call sorts its own copy.
    std::stable_sort(rows.begin(), rows.end(), [&](const RomEntry& a, const RomEntry& b) {
        return compareRomEntries(a, b, column, descending) < 0;
    });
    std::vector<std::string> names;
    for (const RomEntry& r : rows) names.emplace_back(romFileName(r));
    return names;
}

TEST(CompareRomEntries, EveryColumnBothDirectionsTiesByName)
{
    // Every column orders these five rows differently, so a key confused with another would show.
    const std::vector<RomEntry> rows = {
        row("delta.N64", LittleEndian, 'J', 8),
        row("Alpha.z64", BigEndian, 'E', 16),
        row("charlie.v64", Byteswapped, 'P', 8, "Pack.zip"),
        row("bravo.rom", Wordswapped, 'D', 4, "archive.zip"),
        row("echo.Z64", Byteswapped, 'E', 32),
    };
    struct Case {
        int column;
        std::vector<std::string> ascending;
        std::vector<std::string> descending;
    };
    // Ties keep ascending names in both directions: charlie and delta share 8 MiB, and charlie
    // comes before delta in both size orders.
    const Case cases[] = {
        {ColFileName, {"Alpha.z64", "bravo.rom", "charlie.v64", "delta.N64", "echo.Z64"},
         {"echo.Z64", "delta.N64", "charlie.v64", "bravo.rom", "Alpha.z64"}},
        // .n64 < .rom < .v64 < .z64 without case; Alpha and echo tie on .z64.
        {ColExt, {"delta.N64", "bravo.rom", "charlie.v64", "Alpha.z64", "echo.Z64"},
         {"Alpha.z64", "echo.Z64", "charlie.v64", "bravo.rom", "delta.N64"}},
        // Byteswapped, Wordswapped, Big Endian, Little Endian by code.
        {ColByteOrder, {"charlie.v64", "echo.Z64", "bravo.rom", "Alpha.z64", "delta.N64"},
         {"delta.N64", "Alpha.z64", "bravo.rom", "charlie.v64", "echo.Z64"}},
        // Europe < Germany < Japan < USA (two of them).
        {ColRegion, {"charlie.v64", "bravo.rom", "delta.N64", "Alpha.z64", "echo.Z64"},
         {"Alpha.z64", "echo.Z64", "delta.N64", "bravo.rom", "charlie.v64"}},
        {ColSize, {"bravo.rom", "charlie.v64", "delta.N64", "Alpha.z64", "echo.Z64"},
         {"echo.Z64", "Alpha.z64", "charlie.v64", "delta.N64", "bravo.rom"}},
        // Plain files (empty archive name) first when ascending.
        {ColZipFileName, {"Alpha.z64", "delta.N64", "echo.Z64", "bravo.rom", "charlie.v64"},
         {"charlie.v64", "bravo.rom", "Alpha.z64", "delta.N64", "echo.Z64"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sortedNames(rows, c.column, false), c.ascending) << "column " << c.column;
        EXPECT_EQ(sortedNames(rows, c.column, true), c.descending) << "column " << c.column;
    }
}

// The Ext column, its sort and the rename after a conversion agree on what the
// extension is: a blank after the last dot means there is none.
TEST(PathParts, ExtColumnFollowsTheRenameRule)
{
    struct Case {
        const char* name;
        const char* ext;
    };
    const Case cases[] = {
        {"Game.v64", ".v64"}, {"Game.tar.gz", ".gz"}, {"Game", ""},       {"My. Game", ""},
        {"A.b c", ""},        {"A. b.z64", ".z64"},   {".hidden", ".hidden"}, {"Trail.", "."},
    };
    // "A. b.z64" gives ".z64" and "My. Game" gives nothing; ".hidden" is all extension, and
    // "Trail." keeps only its dot.
    for (const Case& c : cases) {
        EXPECT_EQ(pathExtension(c.name), c.ext) << c.name;
        RomEntry e;
        e.path = std::string("/roms/") + c.name;
        EXPECT_EQ(RomListModel::cellText(e, ColExt), QString::fromLatin1(c.ext)) << c.name;
        // The rename replaces exactly what the column shows.
        std::string renamed = c.name;
        Settings settings;
        // Converting to little endian puts .n64 in place of exactly that extension: "Game.tar.gz"
        // becomes "Game.tar.n64" and "My. Game" becomes "My. Game.n64".
        ASSERT_TRUE(renameEntryExtension(renamed, ToLittleEndian, settings));
        const std::string stem = std::string(c.name).substr(0, std::strlen(c.name) - std::strlen(c.ext));
        EXPECT_EQ(renamed, stem + ".n64") << c.name;
    }

    // Both names have no extension, so they tie and go by name: under a
    // dot-only rule ". x" < ". y" would put "b. x" first.
    std::vector<RomEntry> rows = {row("b. x", BigEndian, 'E', 8), row("a. y", BigEndian, 'E', 8),
                                  row("c.n64", BigEndian, 'E', 8)};
    EXPECT_EQ(sortedNames(rows, ColExt, false), (std::vector<std::string>{"a. y", "b. x", "c.n64"}));
    // The model's own sort must give the same order as compareRomEntries for these names.
    RomListModel model;
    model.resetRows(rows);
    model.sortRows(ColExt, false);
    std::vector<std::string> shown;
    // Names are read back through the file-name column, row by row in display order.
    for (int r = 0; r < model.rowCount(); ++r) shown.push_back(model.index(r, ColFileName).data().toString().toStdString());
    EXPECT_EQ(shown, (std::vector<std::string>{"a. y", "b. x", "c.n64"}));
}

TEST(CompareRomEntries, EqualKeysFallBackToAscendingNames)
{
    // Both codes show "Unknown": the tie goes to the file name in both directions.
    const RomEntry a = row("b.z64", BigEndian, 'e', 1);
    const RomEntry b = row("a.z64", BigEndian, 'Q', 1);
    EXPECT_GT(compareRomEntries(a, b, ColRegion, false), 0);
    EXPECT_GT(compareRomEntries(a, b, ColRegion, true), 0);
    // compareNoCase ignores case, and a shorter prefix sorts first.
    EXPECT_EQ(compareNoCase("ABC", "abc"), 0);
    EXPECT_LT(compareNoCase("ab", "abc"), 0);
    EXPECT_GT(compareNoCase("b", "A"), 0);
}

} // namespace
} // namespace kestrin

namespace kestrin {
namespace {

// The model sorts by keys worked out once per row; its order must be exactly
// the one compareRomEntries gives.
TEST(ModelSort, MatchesCompareRomEntriesOnEveryColumn)
{
    std::vector<RomEntry> rows;
    const std::uint32_t orders[] = {BigEndian, Byteswapped, LittleEndian, Wordswapped, 0x12345678};
    const char countries[] = {'E', 'J', 'P', 'X', 'Y', 'e', '0', 'D'};
    const char* names[] = {"Zeta.z64", "alpha.V64", "Alpha.v64", "beta", "_under.n64", "Beta.Z64", "b.e.t.a"};
    const char* archives[] = {"", "", "Pack.zip", "pack.ZIP", "other.zip"};
    // Each field cycles with its own step (archive i % 5, name i % 7, order (i / 3) % 5, country
    // (i * 5) % 8, size (i * 37) % 5 + 1 MiB), so the 60 rows mix ties and differences on every
    // column.
    for (int i = 0; i < 60; ++i) {
        RomEntry e;
        // An empty archive name makes a plain file; archive rows use a backslash in their inner
        // path.
        e.inArchive = *archives[i % 5] != '\0';
        e.path = e.inArchive ? std::string("dir\\") + names[i % 7] : std::string("/r/") + names[i % 7];
        e.archivePath = e.inArchive ? std::string("/r/") + archives[i % 5] : std::string();
        e.byteOrder = orders[(i / 3) % 5];
        e.header.countryCode = static_cast<std::uint8_t>(countries[(i * 5) % 8]);
        e.fileSize = std::uint32_t((i * 37) % 5 + 1) << 20;
        rows.push_back(e);
    }
    for (int column = 0; column < RomColumnCount; ++column) {
        for (bool descending : {false, true}) {
            RomListModel model;
            model.resetRows(rows);
            model.sortRows(column, descending);
            // A correct order has every neighbouring pair compare at most 0 under the same column
            // and direction.
            for (int r = 1; r < model.rowCount(); ++r)
                EXPECT_LE(compareRomEntries(model.entry(r - 1), model.entry(r), column, descending), 0)
                    << "column " << column << " descending " << descending << " row " << r;
        }
    }
}

} // namespace
} // namespace kestrin

namespace kestrin {
namespace {

TEST(ModelCells, TextAndImagesComeFromTheRecord)
{
    // Images are given by number, -1 for none; the 7z copy differs from the zip one only in its
    // archive path, and so only in the archive column's image.
    RomEntry inside;
    inside.inArchive = true;
    inside.path = "games\\Kart.V64";
    inside.archivePath = "/roms/Pack.ZIP";
    inside.byteOrder = Byteswapped;
    inside.header.countryCode = 'P';
    inside.fileSize = 12u << 20;
    RomEntry inside7z = inside;
    inside7z.archivePath = "/roms/Pack.7z";
    RomEntry plain;
    plain.path = "/roms/odd name";
    plain.byteOrder = Wordswapped;
    plain.header.countryCode = 'e';
    plain.fileSize = 64u << 20;

    struct Case {
        const RomEntry* entry;
        int column;
        QString text;
        int image;
    };
    // Size shows in MB with one decimal, so 12 << 20 bytes reads "12.0 MB"; the archive entry's
    // backslash path shows only "Kart.V64".
    const Case cases[] = {
        {&inside, ColFileName, "Kart.V64", 10},
        {&inside, ColExt, ".V64", -1},
        {&inside, ColByteOrder, "Byteswapped (v64)", -1},
        {&inside, ColRegion, "Europe", 6},
        {&inside, ColSize, "12.0 MB", -1},
        {&inside, ColZipFileName, "Pack.ZIP", 13},
        {&inside7z, ColZipFileName, "Pack.7z", 14},
        {&plain, ColFileName, "odd name", 12},
        {&plain, ColExt, "", -1},
        {&plain, ColByteOrder, "Wordswapped", -1},
        {&plain, ColRegion, "Unknown", -1},
        {&plain, ColSize, "64.0 MB", -1},
        {&plain, ColZipFileName, "", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RomListModel::cellText(*c.entry, c.column), c.text) << c.column;
        EXPECT_EQ(RomListModel::cellImage(*c.entry, c.column), c.image) << c.column;
    }
}

} // namespace
} // namespace kestrin
