// A link in the listed folder that leads out of it, and the sweep of what a
// crash left: only files shown to be ours are ever removed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#include "common/platform/win32/wide_text.h"
#else
#include <sys/file.h>
#include <sys/xattr.h>
#endif

#include "common/platform/files.h"
#include "kestrin/engine/notices.h"
#include "kestrin/engine/reorder.h"
#include "test_support.h"
#include "tools/romgen/romgen.h"

namespace {

using namespace kestrin;
using testsupport::generatedImage;
using testsupport::readFile;
using testsupport::RecordingProgress;
using testsupport::ScratchDir;
using testsupport::writeFile;
using Bytes = std::vector<std::uint8_t>;
using Names = std::set<std::string>;
namespace fs = std::filesystem;


// The link is converted through: the real file out there takes the new
// order in place under its own name, the link keeps its name and target, and
// the backup lies beside the link, in the folder the user works in.
TEST(LinkOutOfTheFolder, TheTargetIsConvertedInPlaceAndTheLinkKeptAsItIs)
{
    ScratchDir listed, elsewhere;
    const std::string real = elsewhere.file("real.v64");
    writeFile(real, generatedImage(romgen::Order::Byteswapped));
    const Bytes old = readFile(real);
    std::error_code error;
    fs::create_symlink(real, listed.file("Game.v64"), error);
#ifdef _WIN32
    // A privilege on Windows (developer mode or an administrator), and Wine makes none.
    if (error) GTEST_SKIP() << "no symbolic link can be made here: " << error.message();
#endif
    ASSERT_FALSE(error) << error.message();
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
    EXPECT_TRUE(readFile(real) == generatedImage(romgen::Order::BigEndian));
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

// Whether files here can carry our mark (user attributes on POSIX, an NTFS
// stream on Windows; Wine's view of a Unix folder keeps no streams).
bool userXattrsWork(const std::string& folder)
{
    const std::string probe = folder + "/probe";
    writeFile(probe, Bytes{1});
    bool ok;
    {
        const platform::files::Fd fd = platform::files::openExisting(probe, platform::files::OpenFor::Reading);
        ok = fd && platform::files::markOwnTemporary(fd.get(), "probe");
    }
    fs::remove(probe);
    return ok;
}

#ifdef _WIN32
// As a live writer does: the byte far past any data locked (files_win32.cpp).
bool holdLikeAWriter(int fd)
{
    OVERLAPPED at{};
    at.OffsetHigh = 0x7FFFFFFF;
    return ::LockFileEx(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,
                        0, 1, 0, &at)
        != 0;
}
#else
bool holdLikeAWriter(int fd) { return ::flock(fd, LOCK_EX) == 0; }
#endif

// The sweep of one folder: each file is named as ours; only the ones that
// carry our mark for that very name, that nobody holds and that are old are
// removed. A user's file of the same name is never removed.
TEST(Sweep, RemovesOnlyOurOwnAbandonedFiles)
{
    ScratchDir folder;
    if (!userXattrsWork(folder.path().string()))
        GTEST_SKIP() << "this file system keeps no marks of ours (user attributes, or NTFS streams on Windows)";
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
    std::vector<platform::files::Fd> holders;
    for (const Case& c : cases) {
        const std::string path = folder.file(c.name);
        writeFile(path, Bytes(64, 7));
        platform::files::Fd fd = platform::files::openExisting(path, platform::files::OpenFor::Reading);
        ASSERT_TRUE(fd);
        if (c.mark) {
            ASSERT_TRUE(platform::files::markOwnTemporary(fd.get(), c.mark));
        }
        if (c.held) {
            ASSERT_TRUE(holdLikeAWriter(fd.get()));
            holders.push_back(std::move(fd));
        }
        fd.reset();
        if (c.old) makeOld(path); // after the mark, which may count as a write
    }
    EXPECT_EQ(platform::files::sweepTemporaryFiles(folder.path().string()), 1);
    for (const Case& c : cases) EXPECT_EQ(fs::exists(folder.file(c.name)), !c.removed) << c.name;
    holders.clear();
}

// What a real write leaves when it dies between naming its file and moving
// it into place carries the mark; the file that did take its place does not.
TEST(Sweep, OurWritesMarkTheirTemporaryNameOnly)
{
    ScratchDir folder;
    if (!userXattrsWork(folder.path().string()))
        GTEST_SKIP() << "this file system keeps no marks of ours (user attributes, or NTFS streams on Windows)";
    const std::string target = folder.file("Game.z64");
    writeFile(target, Bytes(16, 1));
    platform::files::TempFile temp;
    ASSERT_TRUE(temp.create(target, 0644));
    const Bytes fresh{'n', 'e', 'w'};
    ASSERT_EQ(platform::files::writeAll(temp.fd(), fresh.data(), fresh.size()), platform::files::IoResult::Ok);
    ASSERT_TRUE(temp.finish());
    ASSERT_TRUE(temp.replace(target));
#ifdef _WIN32
    const auto wide = platform::win32::toWidePath(target);
    ASSERT_TRUE(wide);
    EXPECT_EQ(::GetFileAttributesW((*wide + L":kestrin.temporary").c_str()), INVALID_FILE_ATTRIBUTES);
#else
    char value[256];
    EXPECT_LT(::getxattr(target.c_str(), "user.kestrin.temporary", value, sizeof value), 0);
#endif
    EXPECT_EQ(folder.names(), Names{"Game.z64"});
}

} // namespace
