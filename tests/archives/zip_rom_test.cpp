// Packing one plain image: names, progress, levels, interoperability with
// Info-ZIP, and the mended refusals (never replace, never leave half an archive).
#include <sys/stat.h>

#include "kestrin/archives/archives.h"
#include "kestrin/archives/zip_archive.h"
#include "tests/archives/fixtures.h"

namespace {

using namespace archtest;
using kestrin::RomEntry;

constexpr std::int64_t RomTime = 1600000000; // even: survives ZIP's 2-second times

// Writes a generated image, gives it the even RomTime, and returns a row with the path, size and a
// byte-order code taken from the image's first bytes.
RomEntry plainRom(const std::string& path, std::uint32_t size, romgen::Order order = romgen::Order::Byteswapped)
{
    Bytes image = makeImage(size, order);
    writeFile(path, image);
    setMtime(path, RomTime);
    RomEntry entry;
    entry.path = path;
    entry.fileSize = size;
    entry.byteOrder = kestrin::byteOrderCode(image.data());
    return entry;
}

// Sets the process-wide umask while the guard lives, and the destructor restores the previous mask
// that `::umask` returned.
struct UmaskGuard {
    mode_t old;
    explicit UmaskGuard(mode_t mask) : old(::umask(mask)) {}
    ~UmaskGuard() { ::umask(old); }
};

TEST(ZipRom, PacksTheImageAsTheOnlyEntryAtEachLevel)
{
    // Under umask 022, a file created with mode 0666 ends up as 0644, the mode checked for the
    // archive and its entry.
    UmaskGuard mask(022);
    std::vector<std::uintmax_t> sizes;
    // Deflate option bits 1-2 tell the level used: fast, normal (zlib's default), maximum.
    const struct {
        std::int32_t level;
        std::uint16_t optionBits;
    } levels[] = {{1, 0x4}, {-1, 0x0}, {9, 0x2}};
    // Level -1 asks for zlib's default; 1 and 9 ask for fast and maximum compression.
    for (const auto [level, optionBits] : levels) {
        SCOPED_TRACE(level);
        Scratch dir;
        RomEntry entry = plainRom(dir.file("Game.v64"), 4 * MiB);
        Context ctx;
        ctx.settings.CompressionLevel = level;

        ASSERT_TRUE(kestrin::zipRom(entry, ctx.engine));
        EXPECT_TRUE(ctx.notices.notices.empty());
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"Game.v64", "Game.zip"}));
        // Progress names run image first, then archive, which is the reverse of unzipRom.
        EXPECT_EQ(ctx.progress.names, std::make_pair(std::string("Game.v64"), std::string("Game.zip")));
        EXPECT_EQ(ctx.progress.resets, std::vector<std::uint32_t>{4 * MiB});
        std::vector<std::uint32_t> chunks;
        for (std::uint32_t i = 1; i <= 4; ++i) chunks.push_back(i * MiB);
        // A 4 MiB image reports positions 1, 2, 3 and 4 MiB after a single reset carrying the
        // total size.
        EXPECT_EQ(ctx.progress.positions, chunks);
        if (!whyNoPermissionBits()) {
            EXPECT_EQ(modeOf(dir.file("Game.zip")), 0644u);
        }

        kestrin::ZipArchive archive;
        ASSERT_EQ(archive.openReadOnly(dir.file("Game.zip")), kestrin::ZipOpen::Ok);
        ASSERT_EQ(archive.count(), 1u);
        auto info = archive.info(0);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->name, "Game.v64");
        EXPECT_EQ(info->size, 4u * MiB);
        // Sizes are collected in level order (fast, default, maximum) for the comparison after the
        // loop. They are pushed before the tool checks, so a missing tool still leaves three
        // sizes.
        sizes.push_back(fs::file_size(dir.file("Game.zip")));
        EXPECT_EQ(info->mtime, RomTime);
        if (!whyNoPermissionBits()) { // on Windows 0666
            EXPECT_EQ(info->unixMode & 0777, 0644u);
        }
        const auto flags = entryFlags(dir.file("Game.zip"), "Game.v64");
        ASSERT_TRUE(flags);
        // The level bits must match in both the local and the central header of the entry.
        EXPECT_EQ(flags->local & 0x6, optionBits);
        EXPECT_EQ(flags->central & 0x6, optionBits);

        // Info-ZIP's unzip and zipinfo checks run only when both tools are installed.
        if (!haveTool("unzip") || !haveTool("zipinfo")) continue;
        EXPECT_EQ(run("unzip -tq " + dir.file("Game.zip")), 0);
        EXPECT_EQ(run("unzip -p " + dir.file("Game.zip") + " Game.v64 > " + dir.file("out")), 0);
        EXPECT_EQ(readFile(dir.file("out")), readFile(dir.file("Game.v64")));
        std::string listing = capture("zipinfo " + dir.file("Game.zip"));
        EXPECT_NE(listing.find("Game.v64"), std::string::npos) << listing;
        // 4194304 is 4 MiB in bytes, the size zipinfo should list for the entry.
        EXPECT_NE(listing.find("4194304"), std::string::npos) << listing;
    }
    // The level reaches the compressor: fast is larger than default, default no smaller than max.
    ASSERT_EQ(sizes.size(), 3u);
    EXPECT_GT(sizes[0], sizes[1]);
    EXPECT_GE(sizes[1], sizes[2]);
}

// Only the last extension is replaced ("Mario.Kart.v64" becomes "Mario.Kart.zip"), and a name with
// no extension just gains ".zip". The archive sits in the image's folder, and the entry name has
// no folder part.
TEST(ZipRom, NamesTheArchiveAfterTheBaseNameBesideTheRom)
{
    const struct {
        const char* rom;
        const char* archive;
        const char* entry;
    } cases[] = {
        {"Game", "Game.zip", "Game"},
        {"Mario.Kart.v64", "Mario.Kart.zip", "Mario.Kart.v64"},
        {"sub/Game.n64", "sub/Game.zip", "Game.n64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rom);
        Scratch dir;
        fs::create_directory(dir.path() / "sub");
        RomEntry entry = plainRom(dir.file(c.rom), MiB, romgen::Order::LittleEndian);
        Context ctx;
        ASSERT_TRUE(kestrin::zipRom(entry, ctx.engine));
        kestrin::ZipArchive archive;
        ASSERT_EQ(archive.openReadOnly(dir.file(c.archive)), kestrin::ZipOpen::Ok);
        ASSERT_EQ(archive.count(), 1u);
        EXPECT_EQ(archive.info(0)->name, c.entry);
        // Zipping keeps the plain image in place.
        EXPECT_TRUE(fs::exists(dir.file(c.rom)));
    }
}

// A row marked as in an archive is refused without a notice, and nothing is written.
TEST(ZipRom, PassesOverARomInsideAnArchiveSilently)
{
    Scratch dir;
    RomEntry entry = plainRom(dir.file("Game.v64"), MiB);
    entry.inArchive = true;
    entry.archivePath = dir.file("Other.zip");
    Context ctx;
    EXPECT_FALSE(kestrin::zipRom(entry, ctx.engine));
    EXPECT_TRUE(ctx.notices.notices.empty());
    EXPECT_EQ(dir.names(), std::vector<std::string>{"Game.v64"});
}

// The image's folder is removed after the row is made, so the archive cannot be created. The
// failure gives no notice and no progress reset.
TEST(ZipRom, AnArchiveThatCannotBeCreatedFailsSilently)
{
    Scratch dir;
    fs::create_directory(dir.path() / "gone");
    RomEntry entry = plainRom(dir.file("gone/Game.v64"), MiB);
    fs::remove_all(dir.path() / "gone");
    Context ctx;
    EXPECT_FALSE(kestrin::zipRom(entry, ctx.engine));
    EXPECT_TRUE(ctx.notices.notices.empty());
    EXPECT_TRUE(ctx.progress.resets.empty()); // the bar keeps what the previous image left
    EXPECT_TRUE(dir.names().empty());
}

// Failures while packing leave no archive and no temporary file behind.
TEST(ZipRom, AFailedPackLeavesNothingBehind)
{
    {
        SCOPED_TRACE("rom deleted after listing");
        Scratch dir;
        RomEntry entry = plainRom(dir.file("Game.v64"), MiB);
        fs::remove(entry.path);
        Context ctx;
        EXPECT_FALSE(kestrin::zipRom(entry, ctx.engine));
        EXPECT_EQ(ctx.notices.texts(), std::vector<std::string>{"Error Creating Zip: Zip"});
        EXPECT_TRUE(dir.names().empty());
    }
    // Skipping here drops only the disk-full part; the deleted-ROM part above has already run.
    if (const auto why = whyNoFileSizeLimit()) {
        GTEST_SKIP() << "the disk-full case: " << *why;
    } else {
        SCOPED_TRACE("disk full while the archive is written");
        Scratch dir;
        RomEntry entry = plainRom(dir.file("Game.v64"), 4 * MiB);
        Context ctx;
        bool zipped;
        {
            // A 64 KiB cap on file size makes writing the archive fail. Only the image must
            // remain, with no partial archive and no temporary file.
            FileSizeLimit full(64 * 1024);
            zipped = kestrin::zipRom(entry, ctx.engine);
        }
        EXPECT_FALSE(zipped);
        EXPECT_EQ(ctx.notices.texts(), std::vector<std::string>{"Error Creating Zip: Zip"});
        EXPECT_EQ(dir.names(), std::vector<std::string>{"Game.v64"});
    }
}

// An archive already at the target name is never replaced; one that holds
// exactly this image counts as done.
TEST(ZipRom, NeverReplacesAnExistingArchive)
{
    const struct {
        const char* what;
        std::int32_t earlierLevel; // 0: the existing file is not an archive of this ROM
        bool differentRom;
        bool expectDone;
    } cases[] = {
        {"same image, same level", 9, false, true},
        {"same image, other level", 1, false, true},
        {"another image", 9, true, false},
        {"not an archive", 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch dir;
        RomEntry entry = plainRom(dir.file("Game.v64"), 2 * MiB);
        // Five plain bytes stand for an existing file that is not an archive.
        if (c.earlierLevel == 0) {
            writeFile(dir.file("Game.zip"), Bytes{'h', 'e', 'l', 'l', 'o'});
        } else {
            Context earlier;
            earlier.settings.CompressionLevel = c.earlierLevel;
            // A different seed-7 image is zipped under the same name and size. plainRom then
            // writes the original image back, so Game.zip holds a different image than the one
            // `entry` describes.
            if (c.differentRom) writeFile(entry.path, makeImage(2 * MiB, romgen::Order::Byteswapped, 7));
            ASSERT_TRUE(kestrin::zipRom(entry, earlier.engine));
            if (c.differentRom) plainRom(entry.path, 2 * MiB);
        }
        const Bytes before = readFile(dir.file("Game.zip"));
        Context ctx;
        // Level 9 is used against an archive made at level 1 as well, and that case still counts
        // as done, so a match does not depend on the compression level.
        ctx.settings.CompressionLevel = 9;
        EXPECT_EQ(kestrin::zipRom(entry, ctx.engine), c.expectDone);
        if (c.expectDone) {
            EXPECT_TRUE(ctx.notices.notices.empty());
        } else {
            // The usual caption and text, and why on a second line.
            ASSERT_EQ(ctx.notices.notices.size(), 1u);
            EXPECT_EQ(ctx.notices.notices[0].caption, "Error");
            EXPECT_EQ(ctx.notices.notices[0].text,
                      "Error Creating Zip: Zip\nA different file named Game.zip is already there.");
        }
        // The existing Game.zip keeps its exact bytes in every case, whether the call counts as
        // done or is refused.
        EXPECT_EQ(readFile(dir.file("Game.zip")), before);
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"Game.v64", "Game.zip"}));
    }
}

} // namespace
