// What a crash leaves outside ROM folders: temporary files of ours in the
// settings folder and in the per-user cache go when a run opens them; files of
// the user's that merely look like ours never go.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/platform/files.h"
#include "tests/archives/fixtures.h"

// Handed to posix_spawn as the child's environment, so the child sees the XDG_CONFIG_HOME and
// XDG_CACHE_HOME values the test sets with setenv.
extern char** environ;

namespace {

using archtest::Bytes;
using archtest::MiB;
using archtest::Scratch;
namespace fs = std::filesystem;

// Returns the child's exit status, or -1 if the spawn fails or the child does not exit normally;
// its stdout and stderr both go to the scratch file "output".
int runCli(const std::vector<std::string>& args, const Scratch& scratch)
{
    std::vector<std::string> all{KESTRIN_CLI};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // posix_spawn takes non-const char pointers, so these point into `all`, which must outlive
    // argv.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = scratch.file("output");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Opening the file a second time with O_APPEND puts stderr after stdout's text instead of
    // writing over it from offset 0; the truncating open on fd 1 has to come first.
    posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    int status = -1;
    if (posix_spawn(&pid, KESTRIN_CLI, &actions, nullptr, argv.data(), environ) == 0) ::waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An old file of that name; marked as ours, or not (a user's).
bool leave(const fs::path& path, bool ours)
{
    fs::create_directories(path.parent_path());
    archtest::writeFile(path.string(), Bytes(32, 'x'));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A user's file needs no mark, so it counts as done; for ours, a failed open or mark gives
    // false.
    const bool marked = !ours || (fd >= 0 && platform::files::markOwnTemporary(fd, path.filename().string()));
    if (fd >= 0) ::close(fd);
    // Set two hours back so each file is clearly older than the run.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(2));
    return marked;
}

TEST(LeftoversOutsideRomFolders, AreSweptWhenTheSettingsAndTheCacheAreOpened)
{
    if (!archtest::haveTool("7z")) GTEST_SKIP() << "7z is not installed";
    Scratch scratch;
    const fs::path config = scratch.path() / "config", cache = scratch.path() / "cache";
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    const struct {
        fs::path path;
        bool ours;
    } files[] = {
        {config / "Hollin" / ".kestrin-tmp.Kestrin.reg.Ab12Cd", true},
        {config / "Hollin" / ".kestrin-tmp.Kestrin.reg.Mine00", false},
        {cache / "Hollin" / "Kestrin" / "7z" / ".kestrin-tmp.0123abcd.list.Ef34Gh", true},
        {cache / "Hollin" / "Kestrin" / "7z" / ".kestrin-tmp.notes.txt.Mine01", false},
        {cache / "Hollin" / "Kestrin" / ".kestrin-tmp.cache.db.Ij56Kl", true},
    };
    for (const auto& f : files)
        if (!leave(f.path, f.ours)) GTEST_SKIP() << "this file system keeps no user attributes";

    const fs::path roms = scratch.path() / "roms";
    fs::create_directories(roms);
    archtest::writeFile((roms / "Game.v64").string(), archtest::makeImage(MiB, romgen::Order::Byteswapped));
    ASSERT_EQ(archtest::run("cd '" + roms.string() + "' && 7z a -bd R.7z Game.v64"), 0);
    // Running info on a 7z archive is the run that opens both the settings folder and the 7z
    // cache.
    ASSERT_EQ(runCli({"info", (roms / "R.7z").string()}, scratch), 0);
    // Each file of ours must be gone, and each of the user's must still be there.
    for (const auto& f : files) EXPECT_EQ(fs::exists(f.path), !f.ours) << f.path;
}

} // namespace
