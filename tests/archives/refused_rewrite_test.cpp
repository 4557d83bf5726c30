// Rewrites that must not happen, and what a refused one leaves: a change made
// to a ZIP by another program while we convert it, a read-only 7z, a NUL inside
// a stored name, and the backup a refused conversion made.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "kestrin/archives/archive_file_source.h"
#include "kestrin/archives/archives.h"
#include "kestrin/engine/reorder.h"
#include "tests/archives/fixtures.h"

namespace {

using namespace archtest;
using kestrin::RomEntry;

Bytes gameV64() { return makeImage(2 * MiB, romgen::Order::Byteswapped, 7); }
const Bytes readme = {'r', 'e', 'a', 'd', ' ', 'm', 'e', '\n'};

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Roms.7z made by the 7z program from the same two files.
std::string make7z(const Scratch& dir, const std::string& name)
{
    Scratch source;
    writeFile(source.file("Game.v64"), gameV64());
    writeFile(source.file("readme.txt"), readme);
    const std::string archive = dir.file(name);
    EXPECT_EQ(run("cd " + quoted(source.path().string()) + " && 7z a -bd " + quoted(archive)
                  + " Game.v64 readme.txt >/dev/null"),
              0);
    return archive;
}

std::string makeZip(const Scratch& dir, const std::string& name)
{
    const std::string archive = dir.file(name);
    EXPECT_TRUE(pythonZip(archive, {{"Game.v64", "", gameV64()}, {"readme.txt", "", readme}}));
    return archive;
}

// Converts the archive's one image with backups on, in this process.
bool convertFirstRow(const std::string& archive, Context& ctx)
{
    RomEntry row = listArchive(archive).at(0);
    kestrin::ZipArchivedRomIo io(ctx.engine);
    ctx.engine.archives = &io;
    return kestrin::reorderRom(row, kestrin::ToBigEndian, ctx.engine);
}

class Refused : public ::testing::Test {
protected:
    void SetUp() override { useCacheFolder(cache.path()); }
    Scratch cache;
};

// The archive another program writes while our conversion runs, at the one
// moment it matters: after everything was read, just before the rename.
std::string changedArchive;
Bytes changedContent;
bool replaceIt = false;
void changeArchive(const std::string& target)
{
    if (target != changedArchive) return;
    if (replaceIt) { // a new file under the name, as most programs save
        const std::string other = target + ".new";
        writeFile(other, changedContent);
        std::error_code moved;
        fs::rename(pathOf(other), pathOf(target), moved);
        ASSERT_FALSE(moved);
    } else { // the same file, written in place
        std::ofstream(target, std::ios::binary | std::ios::app).write("more", 4);
    }
    changedContent = readFile(target);
}

TEST_F(Refused, AZipChangedWhileConvertingIsLeftAsTheOtherProgramMadeIt)
{
    const struct {
        const char* what;
        bool replace;
    } cases[] = {{"replaced by a new file", true}, {"written in place", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch folder;
        const std::string archive = makeZip(folder, "Roms.zip");
        Scratch elsewhere;
        ASSERT_TRUE(pythonZip(elsewhere.file("new.zip"), {{"Game.v64", "", gameV64()}, {"theirs.txt", "", readme}}));
        changedArchive = archive;
        changedContent = readFile(elsewhere.file("new.zip"));
        replaceIt = c.replace;
        kestrin::archive_source::setBeforeCommitHook(&changeArchive);
        Context ctx;
        ctx.settings.CreateBackups = false;
        const bool converted = convertFirstRow(archive, ctx);
        kestrin::archive_source::setBeforeCommitHook(nullptr);
        EXPECT_FALSE(converted);
        EXPECT_EQ(ctx.notices.texts(), std::vector<std::string>{"ROM File Size Error: Changed After Reorder!"});
        EXPECT_TRUE(readFile(archive) == changedContent);
        EXPECT_EQ(folder.names(), std::vector<std::string>{"Roms.zip"});
    }
}

// Read-only archives and images are refused with their own message, and the
// backup the refused run made is not left behind; a backup that was there
// before the run is the user's and stays. Run as an unprivileged user so the
// file mode binds even when the tests run as root.
TEST_F(Refused, AReadOnlyFileIsRefusedAndLeavesNoBackup)
{
    if (!haveTool("7z")) GTEST_SKIP() << "7z is not installed";
    const struct {
        const char* name;
        const char* message;
        bool earlierBackup;
    } cases[] = {
        {"Game.v64", "Error Saving ROM: Create File", false},
        {"Roms.zip", "Error Writing ROM: Unzip\nRoms.zip: Permission denied.", false},
        {"Roms.7z", "Error Writing ROM: Unzip\nRoms.7z: Permission denied.", false},
        {"Game.v64", "Error Saving ROM: Create File", true},
        {"Roms.7z", "Error Writing ROM: Unzip\nRoms.7z: Permission denied.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.earlierBackup ? " with an earlier backup" : ""));
        Scratch folder;
        const std::string name = c.name;
        const std::string path = folder.file(name);
        if (name == "Game.v64") writeFile(path, gameV64());
        else if (name == "Roms.zip") makeZip(folder, name);
        else make7z(folder, name);
        ASSERT_TRUE(setReadOnly(path, true));
        const Bytes earlier(100, 'b');
        if (c.earlierBackup) writeFile(path + ".bak", earlier);
        ASSERT_TRUE(openToEveryone(folder.path())); // the folder stays writable
        ASSERT_TRUE(openToEveryone(cache.path()));
        const Bytes original = readFile(path);
        const bool refused = inChild(
            [&] {
                Context ctx;
                ctx.settings.CreateBackups = true;
                bool converted;
                if (name == "Game.v64") {
                    RomEntry row;
                    row.path = path;
                    if (!kestrin::probeRomFile(row, ctx.notices)) return false;
                    converted = kestrin::reorderRom(row, kestrin::ToBigEndian, ctx.engine);
                } else {
                    converted = convertFirstRow(path, ctx);
                }
                return !converted && ctx.notices.texts() == std::vector<std::string>{c.message};
            },
            true);
        EXPECT_TRUE(refused);
        EXPECT_TRUE(readFile(path) == original);
        if (c.earlierBackup) {
            EXPECT_EQ(folder.names(), (std::vector<std::string>{name, name + ".bak"}));
            EXPECT_TRUE(readFile(path + ".bak") == earlier);
        } else {
            EXPECT_EQ(folder.names(), std::vector<std::string>{name});
        }
    }
}

// A NUL inside any stored name refuses the whole archive: the library would
// show it as a blank and write that blank back, changing the name.
TEST_F(Refused, AZipWithANulInAStoredNameIsNeverRewritten)
{
    const struct {
        const char* what;
        const char* name; // '@' becomes the NUL
        bool isImage;
    } cases[] = {
        {"in another image's name", "evil7.z64@hidden", true},
        {"in a text entry's name", "read@me.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch folder;
        const std::string archive = folder.file("Roms.zip");
        ASSERT_TRUE(pythonZip(archive, {{"Game.v64", "", gameV64()},
                                        {c.name, "", c.isImage ? makeImage(MiB, romgen::Order::BigEndian) : readme}}));
        Bytes bytes = readFile(archive);
        const std::string name = c.name;
        int patched = 0;
        for (auto at = bytes.begin(); (at = std::search(at, bytes.end(), name.begin(), name.end())) != bytes.end();
             ++at, ++patched)
            at[std::ptrdiff_t(name.find('@'))] = 0;
        ASSERT_EQ(patched, 2); // its local and its central header
        writeFile(archive, bytes);
        const Bytes original = readFile(archive);
        Context ctx;
        ctx.settings.CreateBackups = true;
        RomEntry row = listArchive(archive).at(0);
        ASSERT_EQ(row.path, "Game.v64");
        kestrin::ZipArchivedRomIo io(ctx.engine);
        ctx.engine.archives = &io;
        EXPECT_FALSE(kestrin::reorderRom(row, kestrin::ToBigEndian, ctx.engine));
        EXPECT_EQ(ctx.notices.texts(),
                  std::vector<std::string>{"Error Writing ROM: Unzip\nThe archive is damaged or has entry names with "
                                           "control characters; it is left as it is."});
        EXPECT_TRUE(readFile(archive) == original);
        EXPECT_EQ(folder.names(), std::vector<std::string>{"Roms.zip"});
    }
}

} // namespace
