// A link in the listed folder that leads out of it, and the sweep of what a
// crash left: only files shown to be ours are ever removed.
#include <gtest/gtest.h>

#include <chrono>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "common/platform/files.h"
#include "kestrin/engine/notices.h"
#include "kestrin/engine/reorder.h"
#include "test_support.h"
#include "tools/romgen/romgen.h"

namespace {

using namespace kestrin;
using testsupport::readFile;
using testsupport::RecordingProgress;
using testsupport::ScratchDir;
using testsupport::writeFile;
using Bytes = std::vector<std::uint8_t>;
using Names = std::set<std::string>;
namespace fs = std::filesystem;

Bytes image(romgen::Order order)
{
    romgen::RomSpec spec;
    spec.size = 1u << 20;
    spec.order = order;
    return romgen::makeRom(spec);
}

// The link is converted through: the real file out there takes the new
// order in place under its own name, the link keeps its name and target, and
// the backup lies beside the link, in the folder the user works in.
TEST(LinkOutOfTheFolder, TheTargetIsConvertedInPlaceAndTheLinkKeptAsItIs)
{
    ScratchDir listed, elsewhere;
    const std::string real = elsewhere.file("real.v64");
    writeFile(real, image(romgen::Order::Byteswapped));
    const Bytes old = readFile(real);
    ASSERT_EQ(::symlink(real.c_str(), listed.file("Game.v64").c_str()), 0);
    Settings settings;
    settings.CreateBackups = true;
    settings.RenameExts = true;
    RecordingNotices notices;
    RecordingProgress progress;
    EngineContext context{settings, notices, progress, nullptr};
    RomEntry e;
    e.path = listed.file("Game.v64");
    ASSERT_TRUE(probeRomFile(e, notices));
    ASSERT_TRUE(reorderRom(e, ToBigEndian, context));
    EXPECT_TRUE(notices.texts().empty());
    EXPECT_TRUE(readFile(real) == image(romgen::Order::BigEndian));
    EXPECT_EQ(elsewhere.names(), Names{"real.v64"});
    EXPECT_EQ(listed.names(), (Names{"Game.v64", "Game.v64.bak"}));
    EXPECT_TRUE(fs::is_symlink(listed.file("Game.v64")));
    EXPECT_EQ(fs::read_symlink(listed.file("Game.v64")), real);
    EXPECT_FALSE(fs::is_symlink(listed.file("Game.v64.bak")));
    EXPECT_TRUE(readFile(listed.file("Game.v64.bak")) == old);
}

void makeOld(const std::string& path)
{
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(path, when);
}

bool userXattrsWork(const std::string& folder)
{
    const std::string probe = folder + "/probe";
    writeFile(probe, Bytes{1});
    const int fd = ::open(probe.c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && platform::files::markOwnTemporary(fd, "probe");
    if (fd >= 0) ::close(fd);
    fs::remove(probe);
    return ok;
}

// The sweep of one folder: each file is named as ours; only the ones that
// carry our mark for that very name, that nobody holds and that are old are
// removed. A user's file of the same name is never removed.
TEST(Sweep, RemovesOnlyOurOwnAbandonedFiles)
{
    ScratchDir folder;
    if (!userXattrsWork(folder.path().string())) GTEST_SKIP() << "this file system keeps no user attributes";
    struct Case {
        const char* name;
        const char* mark; // nullptr: none (a user's file)
        bool old;
        bool held;
        bool removed;
    } cases[] = {
        {".kestrin-tmp.crashed.z64.a1B2c3", ".kestrin-tmp.crashed.z64.a1B2c3", true, false, true},
        {".kestrin-tmp.fresh.z64.d4E5f6", ".kestrin-tmp.fresh.z64.d4E5f6", false, false, false},
        {".kestrin-tmp.busy.z64.g7H8i9", ".kestrin-tmp.busy.z64.g7H8i9", true, true, false},
        {".kestrin-tmp.Mine.z64.abc123", nullptr, true, false, false},
        // Ours once, copied or renamed since: the mark names another file.
        {".kestrin-tmp.copy.z64.j1K2l3", ".kestrin-tmp.crashed.z64.a1B2c3", true, false, false},
        {"Game.z64", "Game.z64", true, false, false}, // not our pattern at all
    };
    std::vector<int> holders;
    for (const Case& c : cases) {
        const std::string path = folder.file(c.name);
        writeFile(path, Bytes(64, 7));
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        if (c.mark) {
            ASSERT_TRUE(platform::files::markOwnTemporary(fd, c.mark));
        }
        if (c.held) {
            ASSERT_EQ(::flock(fd, LOCK_EX), 0);
            holders.push_back(fd);
        } else {
            ::close(fd);
        }
        if (c.old) makeOld(path);
    }
    EXPECT_EQ(platform::files::sweepTemporaryFiles(folder.path().string()), 1);
    for (const Case& c : cases) EXPECT_EQ(fs::exists(folder.file(c.name)), !c.removed) << c.name;
    for (int fd : holders) ::close(fd);
}

// What a real write leaves when it dies between naming its file and moving
// it into place carries the mark; the file that did take its place does not.
TEST(Sweep, OurWritesMarkTheirTemporaryNameOnly)
{
    ScratchDir folder;
    if (!userXattrsWork(folder.path().string())) GTEST_SKIP() << "this file system keeps no user attributes";
    const std::string target = folder.file("Game.z64");
    writeFile(target, Bytes(16, 1));
    platform::files::TempFile temp;
    ASSERT_TRUE(temp.create(target, 0644));
    ASSERT_EQ(::write(temp.fd(), "new", 3), 3);
    ASSERT_TRUE(temp.finish());
    ASSERT_TRUE(temp.replace(target));
    char value[256];
    EXPECT_LT(::getxattr(target.c_str(), "user.kestrin.temporary", value, sizeof value), 0);
    EXPECT_EQ(folder.names(), Names{"Game.z64"});
}

} // namespace
