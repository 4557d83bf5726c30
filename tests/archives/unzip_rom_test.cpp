// Unpacking one in-archive image: round trip, folders in entry names, the
// lookup by case, and every damaged or refused case leaving nothing behind.
#include <sys/stat.h>

#include "kestrin/archives/archives.h"
#include "tests/archives/fixtures.h"

namespace {

using namespace archtest;
using kestrin::RomEntry;

// Sets the process-wide umask for the guard's lifetime. `::umask` returns the previous mask, so
// the initializer installs the new mask and keeps the old one in a single call, and the destructor
// puts the old mask back.
struct UmaskGuard {
    mode_t old;
    explicit UmaskGuard(mode_t mask) : old(::umask(mask)) {}
    ~UmaskGuard() { ::umask(old); }
};

// Lists the archive and returns the first row whose path equals `name` exactly. If nothing
// matches, it records a non-fatal failure and returns a default entry, so the calling test goes on
// and fails at its later checks.
RomEntry rowNamed(const std::string& archive, const std::string& name)
{
    for (const auto& row : listArchive(archive))
        if (row.path == name) return row;
    ADD_FAILURE() << "no row " << name << " in " << archive;
    return {};
}

// Packs a plain image, deletes it, and unpacks it again from a listed row. The bytes, the
// modification time, the untouched archive and the progress calls are all checked.
TEST(UnzipRom, RoundTripGivesTheSameFileWithItsTime)
{
    Scratch dir;
    const Bytes image = makeImage(4 * MiB, romgen::Order::Byteswapped);
    writeFile(dir.file("Game.v64"), image);
    setMtime(dir.file("Game.v64"), 1600000000);
    RomEntry plain;
    plain.path = dir.file("Game.v64");
    plain.fileSize = 4 * MiB;
    Context zipCtx;
    ASSERT_TRUE(kestrin::zipRom(plain, zipCtx.engine));
    fs::remove(dir.file("Game.v64"));
    const Bytes archiveBefore = readFile(dir.file("Game.zip"));

    RomEntry row = rowNamed(dir.file("Game.zip"), "Game.v64");
    Context ctx;
    ASSERT_TRUE(kestrin::unzipRom(row, ctx.engine));
    EXPECT_TRUE(ctx.notices.notices.empty());
    EXPECT_EQ(readFile(dir.file("Game.v64")), image);
    EXPECT_EQ(mtimeOf(dir.file("Game.v64")), 1600000000);
    EXPECT_EQ(readFile(dir.file("Game.zip")), archiveBefore);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"Game.v64", "Game.zip"}));
    // Progress names run archive first, then image, which is the reverse of zipRom.
    EXPECT_EQ(ctx.progress.names, std::make_pair(std::string("Game.zip"), std::string("Game.v64")));
    // One reset carries the total size, then a position is reported after each MiB: 4 MiB gives 1,
    // 2, 3 and 4 MiB, ending at the full size.
    EXPECT_EQ(ctx.progress.resets, std::vector<std::uint32_t>{4 * MiB});
    std::vector<std::uint32_t> chunks;
    for (std::uint32_t i = 1; i <= 4; ++i) chunks.push_back(i * MiB);
    EXPECT_EQ(ctx.progress.positions, chunks);
}

// Three entries, one with no folder, one with a forward-slash folder and one with backslash
// folders. Each must unpack as its last name part only, beside the archive.
TEST(UnzipRom, DropsFolderPartsOfEitherSeparatorAndFindsNamesByCase)
{
    Scratch dir;
    const Bytes a = makeImage(MiB, romgen::Order::BigEndian, 1);
    const Bytes b = makeImage(MiB, romgen::Order::Byteswapped, 2);
    const Bytes c = makeImage(MiB, romgen::Order::LittleEndian, 3);
    ASSERT_TRUE(pythonZip(dir.file("Pack.zip"),
                          {{"A.z64", "", a}, {"Sub/B.v64", "", b}, {"Win\\Dir\\C.n64", "", c}}));
    const struct {
        const char* listed;
        const char* asked; // the name the row holds when unzipped
        const char* file;
        const Bytes* data;
    } cases[] = {
        {"A.z64", "A.z64", "A.z64", &a},
        {"Sub/B.v64", "sub/b.V64", "b.V64", &b},
        {"Win\\Dir\\C.n64", "Win\\Dir\\C.n64", "C.n64", &c},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.listed);
        RomEntry row = rowNamed(dir.file("Pack.zip"), k.listed);
        // The row's path is replaced before unzipping. For B, "sub/b.V64" still finds the stored
        // "Sub/B.v64" although the case differs, and the file is written as "b.V64", the last part
        // of the asked name.
        row.path = k.asked;
        Context ctx;
        EXPECT_TRUE(kestrin::unzipRom(row, ctx.engine));
        EXPECT_TRUE(ctx.notices.notices.empty());
        EXPECT_EQ(readFile(dir.file(k.file)), *k.data);
    }
    // The expected list is in byte order, where capitals sort before lower case, so "b.V64" comes
    // after "Pack.zip".
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"A.z64", "C.n64", "Pack.zip", "b.V64"}));
}

// Three rows that unzipRom turns down without a notice and without writing anything: one not
// marked as in an archive, one whose archive is missing, and one whose entry is not in the
// archive.
TEST(UnzipRom, SilentCasesWriteNothing)
{
    Scratch dir;
    ASSERT_TRUE(pythonZip(dir.file("Pack.zip"), {{"A.z64", "", makeImage(MiB, romgen::Order::BigEndian)}}));
    RomEntry row = rowNamed(dir.file("Pack.zip"), "A.z64");
    const struct {
        const char* what;
        void (*change)(RomEntry&, const Scratch&);
    } cases[] = {
        {"plain row", [](RomEntry& r, const Scratch&) { r.inArchive = false; }},
        {"archive deleted", [](RomEntry& r, const Scratch& d) { r.archivePath = d.file("Gone.zip"); }},
        {"entry gone", [](RomEntry& r, const Scratch&) { r.path = "B.z64"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case changes a fresh copy of the listed row, so earlier changes do not carry over.
        RomEntry changed = row;
        c.change(changed, dir);
        Context ctx;
        EXPECT_FALSE(kestrin::unzipRom(changed, ctx.engine));
        EXPECT_TRUE(ctx.notices.notices.empty());
        EXPECT_EQ(dir.names(), std::vector<std::string>{"Pack.zip"});
    }
}

// Every refused or damaged entry gives its message and leaves the folder as
// it was: no target file, no temporary file.
TEST(UnzipRom, DamagedOrRefusedEntriesLeaveNothingBehind)
{
    const Bytes image = makeImage(2 * MiB, romgen::Order::BigEndian);
    // `lie` is patched into the entry's headers, `rowSize` is the size the row claims, and
    // `message` is the only notice expected.
    const struct {
        const char* what;
        const char* entryName;
        ZipFields lie;
        bool encrypt;
        const char* message;
        std::uint32_t rowSize;
    } cases[] = {
        {"crc mismatch", "A.z64", {.crc = 0x12345678u, .size = {}}, false, "Error Extracting ROM: Unzip""\nThe data in the archive is damaged (CRC mismatch).", 2 * MiB},
        {"inflates past its size", "A.z64", {.crc = {}, .size = MiB}, false, "Error Extracting ROM: Unzip""\nThe data in the archive is damaged (CRC mismatch).", MiB},
        {"encrypted", "A.z64", {}, true, "Error Extracting ROM: Unzip", 2 * MiB},
        {"dot-dot name", "..", {}, false, "Error Extracting ROM: Unzip", 2 * MiB},
        {"dot name", "x\\.", {}, false, "Error Extracting ROM: Unzip", 2 * MiB},
        {"size changed", "A.z64", {}, false, "ROM File Size Error: Changed Unexpectedly!", 4 * MiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch dir;
        // The encrypted case needs the external zip tool. When the tool is absent, the case is
        // passed over without a failure.
        if (c.encrypt) {
            if (!haveTool("zip")) continue;
            writeFile(dir.file("A.z64"), image);
            // The command runs inside the scratch folder, so the entry is stored under the bare
            // name "A.z64".
            ASSERT_EQ(run("cd " + dir.path().string() + " && zip -q -e -P pw Pack.zip A.z64"), 0);
            fs::remove(dir.file("A.z64"));
        } else {
            ASSERT_TRUE(pythonZip(dir.file("Pack.zip"), {{c.entryName, "", image}}));
        }
        if (c.lie.crc || c.lie.size) {
            ASSERT_TRUE(patchEntry(dir.file("Pack.zip"), c.entryName, c.lie));
        }
        // The row is built by hand rather than listed. That lets its size disagree with the
        // archive, and lets names such as ".." reach unzipRom as they are.
        RomEntry row;
        row.inArchive = true;
        row.archivePath = dir.file("Pack.zip");
        row.path = c.entryName;
        row.fileSize = c.rowSize;
        row.byteOrder = kestrin::BigEndian;
        Context ctx;
        EXPECT_FALSE(kestrin::unzipRom(row, ctx.engine));
        EXPECT_EQ(ctx.notices.texts(), std::vector<std::string>{c.message});
        EXPECT_EQ(dir.names(), std::vector<std::string>{"Pack.zip"});
    }
}

// Unpacks a 4 MiB entry under a 1 MiB file-size cap, so the write fails partway. The test is
// skipped where no such cap can be set.
TEST(UnzipRom, AFailedWriteLeavesNothingBehind)
{
    if (const auto why = whyNoFileSizeLimit()) GTEST_SKIP() << *why;
    Scratch dir;
    ASSERT_TRUE(pythonZip(dir.file("Pack.zip"), {{"A.z64", "", makeImage(4 * MiB, romgen::Order::BigEndian)}}));
    RomEntry row = rowNamed(dir.file("Pack.zip"), "A.z64");
    Context ctx;
    bool unzipped;
    {
        FileSizeLimit full(MiB);
        unzipped = kestrin::unzipRom(row, ctx.engine);
    }
    EXPECT_FALSE(unzipped);
    EXPECT_EQ(ctx.notices.texts(), std::vector<std::string>{"Error Extracting ROM: Unzip\nFile too large."});
    EXPECT_EQ(dir.names(), std::vector<std::string>{"Pack.zip"});
}

// A file already at the target name is never replaced; one that holds the
// same data counts as done.
TEST(UnzipRom, NeverReplacesADifferentFile)
{
    const Bytes image = makeImage(MiB, romgen::Order::BigEndian);
    Bytes sameSizeOther = image;
    // Flipping one byte keeps the size at 1 MiB but changes the content.
    sameSizeOther[1000] ^= 0xFF;
    const struct {
        const char* what;
        Bytes existing;
        bool expectDone;
    } cases[] = {
        {"same data", image, true},
        {"same size, other data", sameSizeOther, false}, // found once unpacked beside it
        {"other size", Bytes(100, 7), false},             // found before anything is unpacked
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch dir;
        ASSERT_TRUE(pythonZip(dir.file("Pack.zip"), {{"A.z64", "", image}}));
        writeFile(dir.file("A.z64"), c.existing);
        RomEntry row = rowNamed(dir.file("Pack.zip"), "A.z64");
        Context ctx;
        EXPECT_EQ(kestrin::unzipRom(row, ctx.engine), c.expectDone);
        if (c.expectDone) {
            EXPECT_TRUE(ctx.notices.notices.empty());
        } else {
            ASSERT_EQ(ctx.notices.notices.size(), 1u);
            EXPECT_EQ(ctx.notices.notices[0].caption, "Error");
            EXPECT_EQ(ctx.notices.notices[0].text,
                      "Error Extracting ROM: Unzip\nA different file named A.z64 is already there.");
        }
        EXPECT_EQ(readFile(dir.file("A.z64")), c.existing);
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"A.z64", "Pack.zip"}));
    }
}

// Under umask 027, the stored mode keeps only its read and write bits and then loses the masked
// ones. For example, 04755 & 0666 = 0644, and 0644 & ~027 = 0640, so setuid and execute bits never
// reach the unpacked file.
TEST(UnzipRom, GivesPermissionBitsOnlyUnderTheUmask)
{
    if (const auto why = whyNoPermissionBits()) GTEST_SKIP() << *why;
    UmaskGuard mask(027);
    const struct {
        unsigned stored;
        unsigned expected;
    } cases[] = {{04755, 0640}, {0644, 0640}, {0600, 0600}, {0666, 0640}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        Scratch dir;
        PyEntry entry{"A.z64", "", makeImage(MiB, romgen::Order::BigEndian)};
        entry.mode = c.stored;
        ASSERT_TRUE(pythonZip(dir.file("Pack.zip"), {entry}));
        Context ctx;
        ASSERT_TRUE(kestrin::unzipRom(rowNamed(dir.file("Pack.zip"), "A.z64"), ctx.engine));
        EXPECT_EQ(modeOf(dir.file("A.z64")), c.expected);
    }
}

} // namespace
