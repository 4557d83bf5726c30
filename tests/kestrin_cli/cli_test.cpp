// kestrin-cli as a script sees it: exit codes and outputs of every subcommand,
// the list against the window's rows, Ctrl+C in a batch, and the settings store.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <pty.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/cli/terminal_text.h"
#include "kestrin/engine/notices.h"
#include "kestrin/settings/settings.h"
#include "kestrin/shell/rom_list_model.h"
#include "kestrin/shell/rom_scan.h"
#include "tests/archives/fixtures.h"

// Declared here so that posix_spawn in start hands the children this process's own environment,
// including the XDG variables that SetUp and the tests set with setenv.
extern char** environ;

namespace {

using archtest::Bytes;
using archtest::MiB;
using archtest::readFile;
using archtest::Scratch;
namespace fs = std::filesystem;

// Outcome of one run. code stays -1 when the spawn or the wait fails, because finish returns -1 in
// those cases; out and err hold the whole stdout and stderr files.
struct Result {
    int code = -1;
    std::string out;
    std::string err;
};

// Reads a whole file as bytes. When the file cannot be opened the stream fails and the iterator
// range is empty, so a missing file gives an empty string rather than an error.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Starts kestrin-cli with stdout and stderr in files; its pid.
pid_t start(const std::vector<std::string>& args, const std::string& out, const std::string& err)
{
    // argv[0] is the binary's own path, and the caller's arguments follow it in order.
    std::vector<std::string> all{KESTRIN_CLI};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The char pointers point into the strings in all. This works because all lives until the
    // function returns, which is after posix_spawn has copied the arguments.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The file actions run in the child before the program starts. They open fd 1 and fd 2 on the
    // two files and truncate them, so each run sees only its own output even when the same paths
    // are used again.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // Passing environ lets the child inherit every setenv made in this process, such as
    // XDG_CONFIG_HOME.
    const int rc = posix_spawn(&pid, KESTRIN_CLI, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Gives -1 when the spawn fails, and finish turns a negative pid into -1.
    return rc == 0 ? pid : -1;
}

// Runs kestrin-cli with stdout and stderr in one file (as `>file 2>&1`), as the
// unprivileged user when we are root (so that file modes bind) and with extra
// environment settings; exit code and what the file holds.
struct RunAs {
    // When true, fd 2 is the same descriptor as fd 1, so stdout and stderr land in one file in the
    // order they were written, as with 2>&1.
    bool oneFile = false;
    // The uid and gid are dropped to 65534 only when the test runs as root. Otherwise the run
    // keeps the caller's ids, and the mode checks already bind.
    bool unprivileged = false;
    // Set in the forked child only, just before exec, so this process's environment is left
    // unchanged.
    std::vector<std::pair<std::string, std::string>> env;
};

// Uses fork and execv instead of posix_spawn because the child must redirect, change its ids and
// set variables before it execs. Returns the exit code and the stdout file, and fills err from the
// separate stderr file when asked.
std::pair<int, std::string> runWith(const std::vector<std::string>& args, const std::string& out, const RunAs& how,
                                    std::string* err = nullptr)
{
    // stderr goes beside the output file with a .err suffix. When oneFile is set this file is not
    // opened.
    const std::string errFile = out + ".err";
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Mode 0666 is reduced by the umask. The file is truncated so it holds only this run's
        // output.
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int efd = how.oneFile ? fd : ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        // Exit code 126 marks a failed redirection before the program starts.
        if (fd < 0 || efd < 0 || ::dup2(fd, 1) < 0 || ::dup2(efd, 2) < 0) ::_exit(126);
        // setgid must come before setuid. Once the uid is no longer root, changing the group is
        // refused. Exit code 125 marks a failed drop.
        if (how.unprivileged && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(125);
        // The third argument of 1 overwrites a value the test process already set, such as its own
        // XDG_CONFIG_HOME.
        for (const auto& [name, value] : how.env) ::setenv(name.c_str(), value.c_str(), 1);
        std::vector<std::string> all{KESTRIN_CLI};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(KESTRIN_CLI, argv.data());
        ::_exit(127);
    }
    // Only the wait's status is used. A child killed by a signal is mapped like finish maps it.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The stderr file is read only after waitpid returns, so it is complete.
    if (err) *err = slurp(errFile);
    // A signal death becomes 128 plus the signal number, the shell's convention. For example,
    // SIGINT gives 130.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(out)};
}

// Waits for a child started by start. Returns -1 for a failed spawn (negative pid) or a failed
// wait. Otherwise returns the exit code, or 128 plus the signal for a child that was killed.
int finish(pid_t pid)
{
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Each test has its own scratch folder and its own settings store.
class Cli : public ::testing::Test {
protected:
    // The variable is set in this process so every child started later inherits it, which makes
    // each test begin with its own empty settings location inside its scratch folder.
    void SetUp() override
    {
        ::setenv("XDG_CONFIG_HOME", scratch.file("config").c_str(), 1);
        // The roms folder exists even before any image is written, so listing it works in every
        // test.
        fs::create_directories(roms);
    }

    // Runs synchronously. The stdout and stderr scratch files are shared by every call, and start
    // truncates them, so each Result holds only its own call's output.
    Result run(const std::vector<std::string>& args)
    {
        Result r;
        const std::string out = scratch.file("stdout"), err = scratch.file("stderr");
        r.code = finish(start(args, out, err));
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    // Names may contain slashes, as in sub/c.z64, which places the file in a subfolder of roms.
    std::string rom(const std::string& name) const { return (roms / name).string(); }
    // Resolved in this process, where XDG_CONFIG_HOME has been set to the same value the children
    // inherit.
    std::string store() const { return kestrin::defaultSettingsPath().string(); }

    // Writes one generated image under roms. The tests pass different seeds where they need images
    // of the same size and order to differ as files, as with One.v64 and Two.v64.
    void image(const std::string& name, std::uint32_t size, romgen::Order order, std::uint8_t country = 'E',
               std::uint32_t seed = 1)
    {
        romgen::RomSpec shape;
        shape.size = size;
        shape.order = order;
        shape.countryCode = country;
        shape.seed = seed;
        // Makes parent folders for nested names before writing.
        fs::create_directories(fs::path(rom(name)).parent_path());
        // ASSERT inside a void helper returns only from the helper. The calling test goes on after
        // a failure here.
        ASSERT_TRUE(romgen::writeRom(rom(name), shape));
    }

    // An archive of two images and a text file, written by another ZIP writer.
    void pack(const std::string& name)
    {
        // The archive holds a big-endian image at its top level, a byteswapped image in a
        // subfolder, and a text file that is not an image. Listings therefore count two images
        // from it.
        ASSERT_TRUE(archtest::pythonZip(rom(name), {{"Inner.z64", "", archtest::makeImage(MiB, romgen::Order::BigEndian, 3)},
                                                    {"dir/Other.v64", "", archtest::makeImage(2 * MiB, romgen::Order::Byteswapped, 4)},
                                                    {"readme.txt", "", Bytes(100, 'x')}}));
    }

    // Declared before roms because members are initialized in declaration order, and roms's
    // initializer calls scratch.path().
    Scratch scratch;
    // Created in SetUp; every rom() path lies below it.
    fs::path roms = scratch.path() / "roms";
};

TEST_F(Cli, SubcommandsExitCodesAndOutputs)
{
    // Listing roms then finds 3 images: Alpha.v64 plus the two images inside Pack.zip. The text
    // files are not counted.
    image("Alpha.v64", MiB, romgen::Order::Byteswapped);
    pack("Pack.zip");
    // A file of one MiB of zero bytes, which every subcommand must report as holding no N64 image.
    archtest::writeFile(rom("notes.txt"), Bytes(MiB, 0));
    fs::create_directories(scratch.path() / "empty");

    struct Case {
        std::vector<std::string> args;
        // Exit codes as this table uses them: 0 for success, 2 for usage errors refused before any
        // work, 3 when nothing holding an image was found, and 1 when some item failed at run
        // time.
        int code;
        std::string out; // a line or part of one that stdout holds; empty: stdout is empty
        std::string err; // part of stderr; empty: not looked at
    };
    // Names the empty folder made above, which list must report as 0 Rom(s) with exit 3.
    const std::string empty = scratch.file("empty");
    // The cases run in order against one scratch folder, and none of them changes the images. For
    // example, convert to v64 on Alpha.v64 and notes.txt prints the "already" line for Alpha on
    // stdout and the notes.txt error on stderr, and the mix of success and failure exits 1.
    const std::vector<Case> cases = {
        {{"--help"}, 0, "Exit codes:", ""},
        {{"convert", "--help"}, 0, "130  interrupted", ""},
        {{"settings", "set", "--help"}, 0, "Exit codes:", ""},
        {{"--version"}, 0, "kestrin-cli " KESTRIN_VERSION, ""},
        {{}, 2, "", "subcommand is required"},
        {{"convert", rom("Alpha.v64")}, 2, "", "--to is required"},
        {{"convert", "--to", "x64", rom("Alpha.v64")}, 2, "", "x64"},
        {{"zip", "--level", "huge", rom("Alpha.v64")}, 2, "", "huge"},
        {{"convert", "--to", "z64", "--backup", "--no-backup", rom("Alpha.v64")}, 2, "", "excludes"},
        {{"list"}, 2, "", "no folder given and none stored"},
        {{"list", empty}, 3, "", "0 Rom(s)"},
        {{"list", "--quiet", empty}, 3, "", ""},
        {{"list", rom("missing")}, 1, "", "not a folder"},
        {{"list", roms.string()}, 0, "Alpha.v64  .v64  Byteswapped (v64)  USA     1.00 MB", "3 Rom(s)"},
        {{"list", roms.string()}, 0, "Other.v64  .v64  Byteswapped (v64)  USA     2.00 MB  Pack.zip", ""},
        {{"info", rom("Alpha.v64")}, 0, "Region:           0x45   (USA)", ""},
        {{"info", rom("Alpha.v64")}, 0, "Clock Rate:       251658240", ""},
        {{"info", rom("Pack.zip"), "--entry", "inner.Z64"}, 0, "File Name:        Inner.z64", ""},
        {{"info", rom("Pack.zip"), "--entry", "nope.z64"}, 3, "", "no N64 image of that name"},
        {{"info", rom("notes.txt")}, 3, "", "notes.txt: no N64 image there"},
        {{"unzip", rom("Alpha.v64")}, 3, "", "not inside an archive"},
        {{"zip", rom("Pack.zip")}, 3, "", "already inside an archive"},
        {{"convert", "--to", "v64", rom("Alpha.v64"), rom("notes.txt")}, 1, "Alpha.v64: already Byteswapped (v64)",
         "no N64 image there"},
        {{"settings", "set", "Bogus", "1"}, 2, "", "Bogus: no such setting"},
        {{"settings", "set", "CompressionLevel", "9"}, 2, "", "not stored"},
        {{"settings", "set", "ExtBackup", "b/k"}, 2, "", "Improper Character in Backup Extension. ' / '"},
        {{"settings", "set", "ExtBigEndian", "0123456789abcdef"}, 2, "", "at most 15 characters"},
        {{"settings", "set", "RenameExts", "maybe"}, 2, "", "takes 1 or 0"},
        {{"settings", "set", "RomsDir", rom("missing")}, 1, "", "not a folder"},
    };
    // Each case is checked on its own. A failing case does not stop the rest.
    for (const Case& c : cases) {
        std::string shown;
        // Joins the arguments into one string, only for the failure messages.
        for (const auto& a : c.args) shown += a + " ";
        const Result r = run(c.args);
        EXPECT_EQ(r.code, c.code) << shown << "\n" << r.err;
        // An empty expected out means stdout must be exactly empty, not just lacking some text.
        if (c.out.empty()) {
            EXPECT_EQ(r.out, "") << shown;
        } else {
            // Otherwise only a substring is required, so a case can check one row of a longer
            // table.
            EXPECT_NE(r.out.find(c.out), std::string::npos) << shown << "\n" << r.out;
        }
        // An empty expected err means stderr is not looked at at all.
        if (!c.err.empty()) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << shown << "\n" << r.err;
        }
    }
    // None of the refused values reached a store.
    EXPECT_FALSE(fs::exists(store()));
}

TEST_F(Cli, ListJsonIsTheWindowsRowsInItsOrder)
{
    // Six images plus the archive's two. One file has no extension, one is named like a backup,
    // and one lies in a subfolder, so the two flags each add exactly one row.
    image("b.z64", 2 * MiB, romgen::Order::BigEndian, 'J');
    image("A.v64", MiB, romgen::Order::Byteswapped, 'P');
    image("a2.n64", MiB, romgen::Order::LittleEndian, 'E');
    image("zeta", 3 * MiB, romgen::Order::Wordswapped, 'D');
    image("A.v64.bak", MiB, romgen::Order::Byteswapped, 'P');
    image("sub/c.z64", MiB, romgen::Order::BigEndian, 'U');
    pack("Pack.zip");

    // The keys are ordered by the model's column index. keys[column] must name the JSON field that
    // holds the text of that column.
    const char* keys[kestrin::RomColumnCount] = {"fileName", "ext", "byteOrder", "region", "size", "zipFileName"};
    // All four flag combinations are checked. Each run is compared with a model built in this
    // process from the same switches.
    for (const bool subfolders : {false, true}) {
        for (const bool backups : {false, true}) {
            std::vector<std::string> args{"list", roms.string(), "--json"};
            if (subfolders) args.push_back("--subfolders");
            if (backups) args.push_back("--backups");
            const Result r = run(args);
            ASSERT_EQ(r.code, 0) << r.err;
            // The JSON is expected to be an array with one object per row.
            const auto rows = nlohmann::json::parse(r.out);

            // These settings are built in memory and never written to the store, and they carry
            // the same switches as the flags.
            kestrin::Settings settings;
            settings.RomsDir = roms.string();
            settings.ViewSubdirectories = subfolders;
            settings.ViewBackups = backups;
            // Collects the notices the scan raises so that scanRomsDir can run without a window.
            kestrin::RecordingNotices notices;
            kestrin::RomListModel model;
            model.resetRows(kestrin::scanRomsDir(settings, notices));
            // Sorted by the file-name column, the order the CLI's rows must match row by row.
            model.sortRows(kestrin::ColFileName, false);

            // Worked count: the base is 6 (b, A, a2, zeta, Inner, Other). Adding --subfolders
            // brings in sub/c.z64 and --backups brings in A.v64.bak, so with both flags the count
            // is 8.
            const std::size_t expected = 6 + (subfolders ? 1 : 0) + (backups ? 1 : 0);
            ASSERT_EQ(rows.size(), expected) << subfolders << backups;
            // Both sides must agree on the count before the cells are compared by index.
            ASSERT_EQ(rows.size(), std::size_t(model.rowCount()));
            // Every cell is compared as the text the window would draw.
            for (int row = 0; row < model.rowCount(); ++row)
                for (int column = 0; column < kestrin::RomColumnCount; ++column)
                    EXPECT_EQ(rows[std::size_t(row)][keys[column]].get<std::string>(),
                              kestrin::RomListModel::cellText(model.entry(row), column).toStdString())
                        << "row " << row << " column " << column;
        }
    }
}

TEST_F(Cli, CtrlCStopsBetweenImagesAndEveryFileIsWholeOldOrWholeNew)
{
    // Twelve 4 MiB images give the signal time to arrive while later images are still waiting.
    constexpr int Count = 12;
    // With backups and renaming on, a finished image leaves a .z64 file and a .v64.bak file. An
    // untouched image leaves only its .v64, which lets each file be classified afterwards.
    std::vector<std::string> args{"convert", "--to", "z64", "--backup", "--rename"};
    std::vector<Bytes> before;
    for (int i = 0; i < Count; ++i) {
        const std::string name = "G" + std::to_string(i) + ".v64";
        // Distinct seeds make each image's bytes differ, so a mix-up between files would be
        // caught.
        image(name, 4 * MiB, romgen::Order::Byteswapped, 'E', std::uint32_t(i + 1));
        // Keeps the original bytes to check the backups and the untouched files against.
        before.push_back(readFile(rom(name)));
        args.push_back(rom(name));
    }
    // start is used instead of run so the test can signal the child while it works.
    const std::string out = scratch.file("stdout"), err = scratch.file("stderr");
    const pid_t pid = start(args, out, err);
    // A failed spawn gives -1, and then there is nothing to signal.
    ASSERT_GT(pid, 0);
    // Interrupt as soon as the first image is reported done.
    for (int i = 0; i < 20000 && slurp(out).find('\n') == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(pid, SIGINT);
    // 130 is 128 plus SIGINT.
    EXPECT_EQ(finish(pid), 130);
    // stderr must explain the stop, not just end.
    EXPECT_NE(slurp(err).find("interrupted:"), std::string::npos) << slurp(err);

    // Counts the images that reached the new state, to compare with the stdout lines.
    int converted = 0;
    for (int i = 0; i < Count; ++i) {
        const std::string stem = rom("G" + std::to_string(i));
        // The expected z64 bytes are the v64 bytes with each pair swapped. For example, the bytes
        // AB CD become BA DC.
        Bytes swapped = before[std::size_t(i)];
        for (std::size_t k = 0; k + 1 < swapped.size(); k += 2) std::swap(swapped[k], swapped[k + 1]);
        // Each image must be wholly new (.z64 present, .v64 gone, backup equal to the old bytes)
        // or wholly old (.v64 unchanged, no backup). There is no third state.
        if (fs::exists(stem + ".z64")) {
            ++converted;
            EXPECT_FALSE(fs::exists(stem + ".v64")) << i;
            EXPECT_TRUE(readFile(stem + ".z64") == swapped) << i;
            EXPECT_TRUE(readFile(stem + ".v64.bak") == before[std::size_t(i)]) << i;
        } else {
            EXPECT_TRUE(readFile(stem + ".v64") == before[std::size_t(i)]) << i;
            EXPECT_FALSE(fs::exists(stem + ".v64.bak")) << i;
        }
    }
    // At least one image was done, since the signal was sent only after the first stdout line. Not
    // all were done, since the run was interrupted.
    EXPECT_GE(converted, 1);
    EXPECT_LT(converted, Count);
    // The stdout lines name exactly the images converted.
    const std::string lines = slurp(out);
    // One stdout line per converted image, so the count of newlines must equal converted.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), converted);
    // A file whose name starts with a dot is treated as a leftover temporary from an interrupted
    // write.
    for (const auto& entry : fs::directory_iterator(roms))
        EXPECT_NE(entry.path().filename().string()[0], '.') << "temporary left: " << entry.path();
}

TEST_F(Cli, FlagsNeverWriteTheStoreAndTheStoreSteersWhatFlagsLeaveOpen)
{
    image("One.v64", MiB, romgen::Order::Byteswapped);
    image("Two.v64", MiB, romgen::Order::Byteswapped, 'E', 2);
    // The runs execute in order. unzip depends on One.zip, which the zip run before it made.
    const std::vector<std::vector<std::string>> flagRuns = {
        {"list", roms.string(), "--subfolders", "--backups", "--json"},
        {"zip", "--level", "max", rom("One.v64")},
        {"unzip", rom("One.zip")},
        {"info", rom("Two.v64")},
    };
    // Each of these runs must succeed without creating the store.
    for (const auto& args : flagRuns) EXPECT_EQ(run(args).code, 0) << args[0];
    // Only settings set may create the store.
    EXPECT_FALSE(fs::exists(store())) << "a run without settings set wrote the store";

    // The name is given in lower case and the value as off. The show output below confirms both
    // were taken as CreateBackups and false.
    ASSERT_EQ(run({"settings", "set", "createbackups", "off"}).code, 0);
    ASSERT_EQ(run({"settings", "set", "RenameExts", "0"}).code, 0);
    // A snapshot of the store, used to prove that later convert runs leave it byte for byte
    // unchanged.
    const std::string stored = slurp(store());

    // Without flags the stored switches hold: no backup, no rename.
    EXPECT_EQ(run({"convert", "--to", "z64", rom("One.v64")}).code, 0);
    // No backup was made, because the stored CreateBackups is false.
    EXPECT_FALSE(fs::exists(rom("One.v64.bak")));
    // The file keeps its .v64 name, because the stored RenameExts is 0 and no flag overrides it.
    EXPECT_TRUE(fs::exists(rom("One.v64")));
    // Flags win for that run only.
    EXPECT_EQ(run({"convert", "--to", "n64", "--backup", "--rename", rom("Two.v64")}).code, 0);
    // --backup overrides the stored switch for this run.
    EXPECT_TRUE(fs::exists(rom("Two.v64.bak")));
    // --rename overrides the stored switch, so Two.v64 becomes Two.n64.
    EXPECT_TRUE(fs::exists(rom("Two.n64")));

    // Flags on convert leave the stored switches untouched.
    EXPECT_EQ(slurp(store()), stored);
    const Result shown = run({"settings", "show", "--json"});
    ASSERT_EQ(shown.code, 0);
    const auto json = nlohmann::json::parse(shown.out);
    EXPECT_EQ(json["CreateBackups"], false);
    EXPECT_EQ(json["RenameExts"], false);
    // A key never set is shown with its default value.
    EXPECT_EQ(json["ExtBackup"], "bak");
}

TEST_F(Cli, SettingsSetStoresWhatTheWindowReads)
{
    // Keep.z64.old counts as a backup only once ExtBackup is set to old, which the list check
    // below relies on.
    image("Keep.z64", MiB, romgen::Order::BigEndian);
    // In that listing Keep.z64.old is shown because ViewBackups is on.
    image("Keep.z64.old", MiB, romgen::Order::BigEndian);
    struct Case {
        std::string name, value;
        std::string shown; // as settings show prints it afterwards
    };
    // The working directory belongs to the whole process. It is saved and restored because the
    // relative RomsDir below is resolved against the directory the child inherits.
    const fs::path cwd = fs::current_path();
    fs::current_path(scratch.path());
    // Keys are matched regardless of case, on counts as 1, and an empty extension is accepted and
    // shown as empty.
    const std::vector<Case> cases = {
        {"RomsDir", "roms/", roms.string()}, // relative: stored absolute, without the slash
        {"viewbackups", "on", "1"},
        {"ExtBackup", "old", "old"},
        {"ExtByteswapped", "v64!", "v64!"},
        {"ExtWordswapped", "", ""},
    };
    for (const Case& c : cases) {
        const Result r = run({"settings", "set", c.name, c.value});
        EXPECT_EQ(r.code, 0) << c.name << r.err;
    }
    // Restored before reading, so later paths in this test resolve as before.
    fs::current_path(cwd);
    kestrin::Settings read;
    // Reads the store with the window's own reader, proving the CLI wrote it in a form the window
    // accepts.
    ASSERT_TRUE(kestrin::readSettingsFromRegistry(read));
    EXPECT_EQ(read.RomsDir, roms.string());
    EXPECT_TRUE(read.ViewBackups);
    EXPECT_EQ(read.ExtBackup, "old");
    EXPECT_EQ(read.ExtByteswapped, "v64!");
    const Result shown = run({"settings", "show"});
    // Each value must appear as =value at the end of a line. For RomsDir that is the absolute path
    // without the trailing slash.
    for (const Case& c : cases) EXPECT_NE(shown.out.find("=" + c.shown + "\n"), std::string::npos) << c.name;

    // list without a folder lists RomsDir, with its backups shown.
    const Result listed = run({"list", "--json"});
    // With no folder given, list falls back to the stored RomsDir.
    ASSERT_EQ(listed.code, 0) << listed.err;
    // Two rows: Keep.z64, and Keep.z64.old shown as a backup, because the stored ViewBackups is on
    // and ExtBackup is old.
    EXPECT_EQ(nlohmann::json::parse(listed.out).size(), 2u);

    // A store that cannot be read is never written over.
    archtest::writeFile(store(), Bytes{'n', 'o', 't', ' ', 'a', ' ', 's', 't', 'o', 'r', 'e'});
    // The store now holds bytes that do not parse, so set must refuse rather than rewrite it from
    // defaults.
    const Result refused = run({"settings", "set", "ViewBackups", "0"});
    // Exit 1 is a run-time failure, not a usage error.
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("Reading From Registry."), std::string::npos);
    // The unreadable content is still there byte for byte.
    EXPECT_EQ(slurp(store()), "not a store");
}

TEST_F(Cli, ZipUnzipAndConvertInsideAnArchive)
{
    image("Solo.v64", 2 * MiB, romgen::Order::Byteswapped);
    const Bytes original = readFile(rom("Solo.v64"));
    // The level name fast is one of those zip accepts, next to max; huge was refused above.
    const Result zipped = run({"zip", "--level", "fast", rom("Solo.v64")});
    ASSERT_EQ(zipped.code, 0) << zipped.err;
    // Exactly one line: the source path, an arrow and the archive path.
    EXPECT_EQ(zipped.out, rom("Solo.v64") + " -> " + rom("Solo.zip") + "\n");
    // The image is removed so unzip must recreate it from the archive alone.
    fs::remove(rom("Solo.v64"));
    const Result unzipped = run({"unzip", rom("Solo.zip")});
    ASSERT_EQ(unzipped.code, 0) << unzipped.err;
    // A round trip through zip and unzip keeps every byte.
    EXPECT_TRUE(readFile(rom("Solo.v64")) == original);

    // A different file in the way is never replaced: the window's message.
    archtest::writeFile(rom("Solo.v64"), Bytes(2 * MiB, 1));
    // A file already at the target name with different content blocks the extraction.
    const Result blocked = run({"unzip", rom("Solo.zip")});
    // Exit 1, with the blocking file left as it was.
    EXPECT_EQ(blocked.code, 1);
    // Entries are named as archive:entry in messages.
    EXPECT_NE(blocked.err.find(rom("Solo.zip") + ":Solo.v64: Error Extracting ROM: Unzip"), std::string::npos)
        << blocked.err;
    // The differing file was not replaced.
    EXPECT_TRUE(readFile(rom("Solo.v64")) == Bytes(2 * MiB, 1));

    pack("Pack.zip");
    // The entry name is matched regardless of case. No rename flag is given, yet the entry comes
    // out as Other.n64, so with no store renaming is on.
    const Result converted = run({"convert", "--to", "n64", "--no-backup", rom("Pack.zip"), "--entry", "dir/other.v64"});
    ASSERT_EQ(converted.code, 0) << converted.err;
    // info --json on an archive gives one item per image inside it.
    const Result listed = run({"info", rom("Pack.zip"), "--json"});
    ASSERT_EQ(listed.code, 0);
    // Maps each image name to its path and entry, so the check does not depend on item order.
    std::map<std::string, std::string> names;
    for (const auto& item : nlohmann::json::parse(listed.out))
        names[item["fileName"]] = item["path"].get<std::string>() + ":" + item["entry"].get<std::string>();
    // Still two images. The text entry is not listed, and the converted entry replaced its old
    // self rather than being added.
    EXPECT_EQ(names.size(), 2u);
    // The converted entry keeps its folder inside the archive and takes the new extension.
    EXPECT_EQ(names["Other.n64"], rom("Pack.zip") + ":dir/Other.n64");
    EXPECT_EQ(names["Inner.z64"], rom("Pack.zip") + ":Inner.z64");
}

// A 7z that nothing listed before is listed and read in the same pass: what
// unzip and info print is what they print once the listing is known.
TEST_F(Cli, ASevenZipNotListedBeforeGivesWhatAListedOneGives)
{
    // Skipped rather than failed when 7z is missing, since both archives are built with it.
    if (!archtest::haveTool("7z")) GTEST_SKIP() << "7z is not installed";
    // The sources are kept outside roms so they are never listed and can serve as the reference
    // bytes.
    const fs::path src = scratch.path() / "src";
    fs::create_directories(src);
    for (int i = 1; i <= 3; ++i)
        archtest::writeFile((src / ("G" + std::to_string(i) + ".v64")).string(),
                            archtest::makeImage(MiB, romgen::Order::Byteswapped, std::uint8_t(20 + i)));
    // Text.7z holds only this file, so it contains no entry of an image's size.
    archtest::writeFile((src / "notes.txt").string(), Bytes{'h', 'i'});
    // Set.7z is built from the whole source folder and so also holds notes.txt. Text.7z holds
    // notes.txt alone.
    ASSERT_EQ(archtest::run("cd '" + src.string() + "' && 7z a -bd -y -ms=on -mx1 '" + rom("Set.7z") + "' . >/dev/null && "
                            "7z a -bd -y '" + rom("Text.7z") + "' notes.txt >/dev/null"), 0);
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    // The third case names both archives. One has images and one does not, so the run exits 1
    // while still printing Set.7z's items.
    const std::vector<Case> cases = {
        {{"unzip", rom("Set.7z")}, 0},
        {{"info", rom("Set.7z")}, 0},
        {{"info", "--json", rom("Set.7z"), rom("Text.7z")}, 1}, // one archive without an image
    };
    // Each case runs twice: first with nothing listed, then after a list run. Both runs must print
    // the same stdout and stderr.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        // seen[0] holds the output without a prior listing and seen[1] the output after one.
        Result seen[2];
        for (int listed = 0; listed < 2; ++listed) {
            // A fresh cache folder for each pass, so the first pass starts with nothing from
            // earlier runs.
            Scratch cache;
            ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
            // The images an earlier unzip wrote are removed, so each pass starts without them.
            for (int i = 1; i <= 3; ++i) fs::remove(rom("G" + std::to_string(i) + ".v64"));
            if (listed) {
                // This list run is what makes the archive known before the case's own run.
                ASSERT_EQ(run({"list", roms.string()}).code, 0);
            }
            // The case's run must not depend on whether the list run came first.
            seen[listed] = run(c.args);
            EXPECT_EQ(seen[listed].code, c.code) << seen[listed].err;
            // After unzip, each extracted image must match its source byte for byte.
            for (int i = 1; c.args[0] == "unzip" && i <= 3; ++i) {
                const std::string name = "G" + std::to_string(i) + ".v64";
                EXPECT_EQ(readFile(rom(name)), readFile((src / name).string()));
            }
        }
        // Byte-for-byte equal outputs show that a pass which first had to list the archive prints
        // nothing extra.
        EXPECT_EQ(seen[0].out, seen[1].out);
        EXPECT_EQ(seen[0].err, seen[1].err);
        // The last image is named, so the listing covered all entries.
        EXPECT_NE(seen[0].out.find("G3.v64"), std::string::npos) << seen[0].out;
        // The mixed run's stderr gives Text.7z's reason.
        if (c.code == 1) {
            EXPECT_NE(seen[0].err.find("Text.7z: no N64 image there: no entry has an image's size"), std::string::npos)
                << seen[0].err;
        }
    }
    ::unsetenv("XDG_CACHE_HOME");
}

// info ends with the Integrity group: a verdict only where the chip is known,
// and hashes of the big-endian image whatever the file's order.
TEST_F(Cli, InfoShowsTheIntegrityGroup)
{
    // An image made for chip 6102. By default it is written with the right checksum words.
    romgen::RomSpec right = romgen::specForChip(6102);
    right.size = MiB;
    // Big-endian, so the file's own bytes are the bytes that are hashed, and md5sum and sha1sum
    // can check them directly below.
    right.order = romgen::Order::BigEndian;
    ASSERT_TRUE(romgen::writeRom(rom("Right.z64"), right));
    romgen::RomSpec swapped = right;
    swapped.order = romgen::Order::Byteswapped;
    swapped.rightChecksums = false; // the same body and chip, but the header's own words
    ASSERT_TRUE(romgen::writeRom(rom("Wrong.v64"), swapped));
    // An image from the plain generator, for which no chip is known, so no verdict is given.
    image("Plain.z64", MiB, romgen::Order::BigEndian);

    const Result text = run({"info", rom("Right.z64")});
    ASSERT_EQ(text.code, 0) << text.err;
    // The text form ends with an Integrity group, with a fixed column layout.
    EXPECT_NE(text.out.find("\nIntegrity\n  Boot Chip:  CIC-NUS-6102\n  CRC1:       OK\n  CRC2:       OK\n"),
              std::string::npos)
        << text.out;

    // Both maps are keyed by fileName, so results from three runs can be compared by name.
    std::map<std::string, nlohmann::json> items, checks;
    for (const char* name : {"Right.z64", "Wrong.v64", "Plain.z64"}) {
        const Result json = run({"info", rom(name), "--json"});
        ASSERT_EQ(json.code, 0) << json.err;
        for (const auto& item : nlohmann::json::parse(json.out)) items[item["fileName"]] = item;
    }
    // Three distinct names, one item each.
    ASSERT_EQ(items.size(), 3u);
    // The dialog's texts, under "display".
    for (const auto& [name, item] : items) checks[name] = item["display"]["Integrity"];
    // Same body, same chip: the words it should hold are those the right image holds.
    EXPECT_EQ(checks["Wrong.v64"]["Boot Chip"], "CIC-NUS-6102");
    // The expected value shown for Wrong.v64 is Right.z64's actual word, because both have the
    // same body and chip.
    EXPECT_EQ(checks["Wrong.v64"]["CRC1"], "Wrong (should be " + items["Right.z64"]["crc1"].get<std::string>() + ")");
    EXPECT_EQ(checks["Wrong.v64"]["CRC2"], "Wrong (should be " + items["Right.z64"]["crc2"].get<std::string>() + ")");
    // With the chip unknown, both CRC lines say Not Checked.
    EXPECT_EQ(checks["Plain.z64"]["Boot Chip"], "Unknown");
    EXPECT_EQ(checks["Plain.z64"]["CRC1"], "Not Checked");
    // The same facts as values.
    EXPECT_EQ(items["Wrong.v64"]["integrity"]["bootChip"], "CIC-NUS-6102");
    // The JSON form has the same verdicts as booleans next to the display strings.
    EXPECT_EQ(items["Wrong.v64"]["integrity"]["crc1Right"], false);
    EXPECT_EQ(items["Right.z64"]["integrity"]["crc1Right"], true);
    EXPECT_EQ(items["Right.z64"]["integrity"]["crc2Right"], true);
    // crc1Expected holds the word the right image holds.
    EXPECT_EQ(items["Wrong.v64"]["integrity"]["crc1Expected"], items["Right.z64"]["crc1"]);
    // With no chip known, the values are JSON null rather than false, so unknown and wrong stay
    // apart.
    EXPECT_TRUE(items["Plain.z64"]["integrity"]["bootChip"].is_null());
    EXPECT_TRUE(items["Plain.z64"]["integrity"]["crc1Right"].is_null());
    // The display hash and the value hash are the same string.
    EXPECT_EQ(items["Right.z64"]["integrity"]["md5"], checks["Right.z64"]["MD5"]);

    // The hashes are those of the big-endian bytes, as md5sum and sha1sum give them.
    auto sum = [](const std::string& tool, const std::string& path) {
        // When the tool cannot start, out stays empty and the lambda returns an empty string,
        // which then fails the comparison.
        std::string out;
        if (FILE* pipe = ::popen((tool + " '" + path + "'").c_str(), "r")) {
            char buffer[128];
            while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
            ::pclose(pipe);
        }
        // md5sum and sha1sum print the hex digest, a space, then the name. Only the digest is
        // kept.
        std::string hex = out.substr(0, out.find(' '));
        // Upper-cased, because the display strings are compared in upper-case hex.
        for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return hex;
    };
    // Right.z64 is big-endian on disk, so the file's hash is the hash of the big-endian image.
    EXPECT_EQ(checks["Right.z64"]["MD5"], sum("md5sum", rom("Right.z64")));
    EXPECT_EQ(checks["Right.z64"]["SHA-1"], sum("sha1sum", rom("Right.z64")));
    // Wrong.v64 differs from Right.z64 only in its order and its CRC1 word.
    EXPECT_NE(checks["Wrong.v64"]["MD5"], checks["Right.z64"]["MD5"]);
}

// Names from outside reach the terminal escaped, one row per image, columns
// aligned by screen cells, the same under any locale; JSON keeps the exact
// bytes of a name that is not UTF-8.
TEST_F(Cli, NamesAreEscapedAndColumnsLineUpByScreenWidth)
{
    // Names with multi-byte UTF-8, one with terminal control bytes and a newline inside it, one
    // with a tab, one holding a single byte that is not UTF-8, and one plain name.
    const std::vector<std::string> names = {"M\xC3\xA1rio.z64",
                                            "\xE3\x82\xBC\xE3\x83\xAB\xE3\x83\x80\xE3\x81\xAE\xE4\xBC\x9D\xE8\xAA\xAC.v64",
                                            "ev\x1b[2J\x1b]0;x\x07il\nrow.z64", "tab\there.z64", "caf\xE9.z64", "Plain.z64"};
    // Only the second image is byteswapped. Seeds i+1 keep the files distinct.
    for (std::size_t i = 0; i < names.size(); ++i)
        image(names[i], MiB, i == 1 ? romgen::Order::Byteswapped : romgen::Order::BigEndian, 'E', std::uint32_t(i + 1));
    // Too small to be an image, so it appears only in messages and never as a row.
    archtest::writeFile(rom("bad\x1b[31m.z64"), Bytes(100, 'x')); // no image: named in a message

    // Holds the first locale's output, so the second locale must print exactly the same.
    std::string first;
    for (const char* locale : {"C", "C.UTF-8"}) {
        // stdout and stderr go to separate files, and only LC_ALL changes between the two passes.
        const auto [code, out] = runWith({"list", roms.string()}, scratch.file("out"), {false, false, {{"LC_ALL", locale}}});
        EXPECT_EQ(code, 0) << out;
        if (first.empty()) first = out;
        EXPECT_EQ(out, first) << "the output depends on the locale " << locale;
        // One line per image plus the captions, and no control byte but the line ends.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), std::ptrdiff_t(names.size() + 1)) << out;
        // Only newline is allowed among the bytes below 0x20, and DEL is not allowed.
        for (const char c : out) EXPECT_FALSE((std::uint8_t(c) < 0x20 && c != '\n') || c == 0x7f) << out;
        // A byte is shown as a backslash and three octal digits, a newline as backslash-n and a
        // tab as backslash-t.
        EXPECT_NE(out.find("ev\\033[2J\\033]0;x\\007il\\nrow.z64"), std::string::npos) << out;
        EXPECT_NE(out.find("tab\\there.z64"), std::string::npos) << out;
        // The lone byte 0xE9 is shown in octal as 351.
        EXPECT_NE(out.find("caf\\351.z64"), std::string::npos) << out;
        // The Ext column starts at the same screen column on every line.
        std::istringstream lines(out);
        std::string line;
        std::set<std::size_t> columns;
        while (std::getline(lines, line)) {
            // On the caption line the column starts at Ext. On rows it starts after the two spaces
            // before the extension's dot. For example, in "Plain.z64  .z64" the column begins at
            // ".z64".
            const auto at = line.find("Ext") != std::string::npos ? line.find("Ext") : line.find("  .") + 2;
            // The width is measured in screen cells by displayWidth, not in bytes, so rows with
            // multi-byte names still count as aligned.
            columns.insert(cli::displayWidth(line.substr(0, at)));
        }
        // Every line gives the same width, so the column is aligned.
        EXPECT_EQ(columns.size(), 1u) << out;
    }

    // Messages naming a file escape it too.
    std::string err;
    // err is filled from the separate stderr file.
    const auto [code, out] = runWith({"info", rom("bad\x1b[31m.z64")}, scratch.file("out"), {}, &err);
    // Exit 3: the named file holds no image.
    EXPECT_EQ(code, 3);
    EXPECT_NE(err.find("bad\\033[31m.z64: no N64 image there"), std::string::npos) << err;
    // No raw escape byte reaches the terminal through stderr.
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;

    // JSON: the exact bytes of a name that is not UTF-8, percent-encoded, open the file again.
    const Result json = run({"list", roms.string(), "--json"});
    ASSERT_EQ(json.code, 0) << json.err;
    int withBytes = 0;
    for (const auto& row : nlohmann::json::parse(json.out)) {
        // A row without pathBytes has a path that is valid text, and that path must name an
        // existing file.
        if (!row.contains("pathBytes")) {
            EXPECT_TRUE(fs::exists(row["path"].get<std::string>())) << row;
            continue;
        }
        ++withBytes;
        // pathBytes percent-encodes raw bytes. Decoding it must give a path that names the file
        // again.
        const std::string encoded = row["pathBytes"];
        std::string path;
        for (std::size_t i = 0; i < encoded.size(); ++i) {
            if (encoded[i] == '%') {
                // The two hex digits after % become one byte. For example, %E9 becomes the byte
                // 0xE9.
                path += char(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                path += encoded[i];
            }
        }
        // Only the name with the non-UTF-8 byte needs the encoded form.
        EXPECT_EQ(path, rom("caf\xE9.z64"));
    }
    // Exactly one row carries pathBytes.
    EXPECT_EQ(withBytes, 1);
}

// A file named twice is handled once; a conversion whose rename failed has
// printed an error line and so does not exit 0.
TEST_F(Cli, TheSameFileOnceAndAnyErrorLineFails)
{
    // A hard link gives a second name for the same file.
    image("Twice.v64", MiB, romgen::Order::Byteswapped);
    fs::create_hard_link(rom("Twice.v64"), rom("Linked.v64"));
    // Three spellings of one file: the plain path, a path through ".", and the hard link.
    const Result twice = run({"convert", "--to", "z64", "--no-rename", rom("Twice.v64"),
                              (roms / "." / "Twice.v64").string(), rom("Linked.v64")});
    // All three are handled once, and the run succeeds.
    EXPECT_EQ(twice.code, 0) << twice.err;
    // One line only, naming the first spelling.
    EXPECT_EQ(twice.out, rom("Twice.v64") + ": Byteswapped (v64) -> Big Endian (z64)\n");
    // (The conversion wrote a new file under the name, so the hard link now
    // keeps the old one: name the converted file twice.)
    const Result info = run({"info", "--json", rom("Twice.v64"), (roms / "." / "Twice.v64").string()});
    // Two paths to one file give one item.
    EXPECT_EQ(info.code, 0);
    EXPECT_EQ(nlohmann::json::parse(info.out).size(), 1u);

    image("Clash.v64", MiB, romgen::Order::Byteswapped);
    // A different image already holds the name the conversion would rename to.
    image("Clash.z64", MiB, romgen::Order::BigEndian, 'E', 9);
    const Result clash = run({"convert", "--to", "z64", "--rename", "--no-backup", rom("Clash.v64")});
    // The rename fails, and stderr says why.
    EXPECT_NE(clash.err.find("Error Renaming File"), std::string::npos) << clash.err;
    // An error line on stderr means a nonzero exit, even when other work was done.
    EXPECT_EQ(clash.code, 1);
    const Result help = run({"--help"});
    // The help text states the same rule.
    EXPECT_NE(help.out.find("a run that prints one never exits 0"), std::string::npos);
}

// A conversion either happens whole (converted, renamed, backed up) or not at
// all: a taken new name is found before anything is written, a taken backup
// name keeps the user's backup and numbers the new one, and every refused
// path leaves each file byte for byte as it was.
TEST_F(Cli, ConvertEndsWholeOrNotAtAll)
{
    // The marker content of the user's own files, checked after every case to prove they were not
    // touched.
    const Bytes users{'u', 's', 'e', 'r'};
    struct Case {
        const char* what;
        std::string name;                 // the image, Byteswapped
        std::vector<std::string> present; // the user's files beside it
        std::vector<std::string> flags;
        int code;
        std::string err;                  // stderr, whole
        std::vector<std::string> made;    // new names: backup, converted image
    };
    // The string is split so the hex escape ends before Evil. Otherwise the E would be read as
    // another hex digit.
    const std::string evil = "\x1b]0;x\x07" "Evil.v64"; // a name that would drive the terminal
    // Backup names are numbered upward from .~1~ past any that exist. For example, with c.v64.bak
    // and c.v64.bak.~1~ present, the new backup is c.v64.bak.~2~.
    const Case cases[] = {
        {"new name taken", "a.v64", {"a.z64"}, {"--rename", "--no-backup"}, 1,
         "kestrin-cli: a.v64: Error Renaming File A file named a.z64 is already there; a.v64 is not converted.\n", {}},
        {"new name taken, with backup", "a.v64", {"a.z64"}, {"--rename", "--backup"}, 1,
         "kestrin-cli: a.v64: Error Renaming File A file named a.z64 is already there; a.v64 is not converted.\n", {}},
        {"backup taken", "c.v64", {"c.v64.bak"}, {"--no-rename", "--backup"}, 0,
         "kestrin-cli: c.v64: Backup: c.v64.bak is already there and is kept; the backup of this change is c.v64.bak.~1~.\n",
         {"c.v64.bak.~1~"}},
        {"backup taken, renamed", "c.v64", {"c.v64.bak", "c.v64.bak.~1~"}, {"--rename", "--backup"}, 0,
         "kestrin-cli: c.v64: Backup: c.v64.bak is already there and is kept; the backup of this change is c.v64.bak.~2~.\n",
         {"c.v64.bak.~2~", "c.z64"}},
        {"backup and new name taken", "c.v64", {"c.v64.bak", "c.z64"}, {"--rename", "--backup"}, 1,
         "kestrin-cli: c.v64: Error Renaming File A file named c.z64 is already there; c.v64 is not converted.\n", {}},
        {"hostile name taken", evil, {"\x1b]0;x\x07" "Evil.z64"}, {"--rename", "--no-backup"}, 1,
         "kestrin-cli: \\033]0;x\\007Evil.v64: Error Renaming File A file named \\033]0;x\\007Evil.z64 is already there; "
         "\\033]0;x\\007Evil.v64 is not converted.\n",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own folder, named after its description, so the cases cannot see each
        // other's files.
        const fs::path work = scratch.path() / c.what;
        fs::create_directories(work);
        // Seed 5 makes the expected big-endian result reproducible with makeImage below.
        const Bytes old = archtest::makeImage(MiB, romgen::Order::Byteswapped, 5);
        // The image is written byteswapped, the input order every case converts from.
        archtest::writeFile((work / c.name).string(), old);
        for (const auto& p : c.present) archtest::writeFile((work / p).string(), users);
        std::vector<std::string> args{"convert", "--to", "z64"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        args.push_back(c.name);
        Result r;
        {
            // Relative names, so the lines are short and exact.
            const fs::path back = fs::current_path();
            fs::current_path(work);
            r = run(args);
            fs::current_path(back);
        }
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(r.err, c.err);
        // Expected names: the user's files, the new files, and the original name unless it was
        // renamed. For example, "backup taken, renamed" expects c.v64.bak, c.v64.bak.~1~,
        // c.v64.bak.~2~ and c.z64.
        std::set<std::string> expected(c.present.begin(), c.present.end());
        expected.insert(c.made.begin(), c.made.end());
        const bool converted = c.code == 0;
        // Only a case whose made list includes c.z64 counts as renamed. The failing cases make
        // nothing.
        const bool renamed = std::find(c.made.begin(), c.made.end(), "c.z64") != c.made.end();
        if (!renamed) expected.insert(c.name);
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(work)) names.insert(e.path().filename().string());
        EXPECT_EQ(names, expected);
        // Every user file still holds exactly the marker bytes.
        for (const auto& p : c.present) EXPECT_EQ(readFile((work / p).string()), users) << p;
        // A refused conversion prints nothing on stdout and leaves the image as it was.
        if (!converted) {
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(readFile((work / c.name).string()) == old); // byte for byte as it was
            continue;
        }
        EXPECT_EQ(r.out, c.name + ": Byteswapped (v64) -> Big Endian (z64)\n");
        // made[0] is always the new backup in the successful cases.
        EXPECT_TRUE(readFile((work / c.made[0]).string()) == old); // the new backup holds the old image
        // The converted file, under the new or the old name, holds the big-endian image of the
        // same seed.
        EXPECT_TRUE(readFile((work / (renamed ? "c.z64" : c.name)).string())
                    == archtest::makeImage(MiB, romgen::Order::BigEndian, 5));
    }

    // A write that fails part-way (a full disk; here the file-size limit, which
    // the program meets as EFBIG): the same, with the user's backup untouched.
    const fs::path work = scratch.path() / "write fails";
    fs::create_directories(work);
    // A separate seed, and a user backup already in place, for the partial-write case.
    const Bytes old = archtest::makeImage(MiB, romgen::Order::Byteswapped, 6);
    archtest::writeFile((work / "d.v64").string(), old);
    archtest::writeFile((work / "d.v64.bak").string(), users);
    Result r;
    {
        // RLIMIT_FSIZE and the SIGXFSZ disposition are both inherited by the spawned child. At 64
        // KiB, writing the 1 MiB image goes past the limit.
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit low = saved;
        low.rlim_cur = 64 * 1024;
        // With SIGXFSZ ignored, the write fails with EFBIG instead of the signal killing the
        // process.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        // The limit applies to this process too until it is restored after the run.
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
        r = run({"convert", "--to", "z64", "--rename", "--backup", (work / "d.v64").string()});
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);
    }
    // Exit 1, with the size error named on stderr.
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("d.v64: Error Writing ROM: Size"), std::string::npos) << r.err;
    // The image and the user's backup are unchanged.
    EXPECT_TRUE(readFile((work / "d.v64").string()) == old);
    EXPECT_EQ(readFile((work / "d.v64.bak").string()), users);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(work)) names.insert(e.path().filename().string());
    // No numbered backup and no partial file are left behind.
    EXPECT_EQ(names, (std::set<std::string>{"d.v64", "d.v64.bak"}));
}

// Messages say why: the program's words, then the reason.
TEST_F(Cli, MessagesSayWhy)
{
    image("Game.v64", MiB, romgen::Order::Byteswapped);
    // One byte more than a MiB, so the message gives its size as 1048577 bytes.
    archtest::writeFile(rom("odd.z64"), Bytes(MiB + 1, 0x80));
    // A folder whose name looks like an image's.
    fs::create_directories(roms / "folder.z64");
    // A ZIP whose only image is encrypted, and a 7z cut short.
    ASSERT_EQ(archtest::run("cd '" + roms.string() + "' && zip -q -P secret Locked.zip Game.v64"), 0);
    ASSERT_EQ(archtest::run("cd '" + roms.string() + "' && 7z a -bd -y Cut.7z Game.v64 >/dev/null"), 0);
    // Truncated to half its length, so the 7z can no longer be read whole.
    fs::resize_file(rom("Cut.7z"), fs::file_size(rom("Cut.7z")) / 2);
    // An entry already named as the converted image would be.
    ASSERT_TRUE(archtest::pythonZip(rom("Clash.zip"), {{"Game.v64", rom("Game.v64"), {}}, {"Game.z64", "", Bytes(10, 'x')}}));

    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    // Cut.7z is checked in two parts, the message prefix and a phrase within its reason.
    const std::vector<Case> cases = {
        {{"info", rom("missing.z64")}, 3, "missing.z64: no N64 image there: No such file or directory"},
        {{"info", rom("folder.z64")}, 3, "folder.z64: no N64 image there: is a folder"},
        {{"info", rom("odd.z64")}, 3, "odd.z64: no N64 image there: its size (1048577 bytes) is not an image's"},
        {{"info", rom("Locked.zip")}, 3, "Locked.zip: no N64 image there: its images are encrypted"},
        {{"info", rom("Cut.7z")}, 3, "Cut.7z: no N64 image there: "},
        {{"info", rom("Cut.7z")}, 3, "damaged or cut short"},
        {{"info", rom("Game.v64"), "--entry", "Game.v64"}, 3, "Game.v64: not an archive; --entry picks images"},
        {{"convert", "--to", "z64", "--rename", "--no-backup", rom("Clash.zip")}, 1,
         "Error Writing ROM: Unzip An entry named Game.z64 is already in the archive."},
    };
    for (const Case& c : cases) {
        const Result r = run(c.args);
        // args[1] is printed as the subject in failure messages.
        EXPECT_EQ(r.code, c.code) << c.args[1] << "\n" << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args[1] << "\n" << r.err;
    }

    // Folders and files whose modes refuse us (as an unprivileged user when we are root).
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    // A tree whose modes stop an unprivileged writer: locked and the config folder are read-only,
    // Pack.zip is read-only, Secret.v64 has mode 0 and shut cannot be entered.
    const fs::path locked = scratch.path() / "locked";
    fs::create_directories(locked / "in");
    archtest::writeFile((locked / "in" / "Game.v64").string(), readFile(rom("Game.v64")));
    ASSERT_TRUE(archtest::pythonZip((locked / "Pack.zip").string(), {{"Game.v64", rom("Game.v64"), {}}}));
    const fs::path config = scratch.path() / "lockedconfig";
    fs::create_directories(config);
    archtest::writeFile((locked / "in" / "Secret.v64").string(), readFile(rom("Game.v64")));
    ASSERT_EQ(::chmod((locked / "in" / "Secret.v64").c_str(), 0), 0);
    // in can be read by others but written only by its owner, so zip cannot create Game.zip there.
    ASSERT_EQ(::chmod((locked / "in").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((locked / "Pack.zip").c_str(), 0444), 0);
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    ASSERT_EQ(::chmod(config.c_str(), 0555), 0);
    fs::create_directories(locked / "shut");
    ASSERT_EQ(::chmod((locked / "shut").c_str(), 0), 0);
    // stderr is kept separate. The run drops to the unprivileged user, and both the settings and
    // the cache point into the read-only folder.
    const RunAs user{false, true, {{"XDG_CONFIG_HOME", config.string()}, {"XDG_CACHE_HOME", config.string()}}};
    struct Refused {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    // Each message ends with the system's reason for the refusal.
    const std::vector<Refused> refused = {
        {{"zip", (locked / "in" / "Game.v64").string()}, 1, "Game.v64: not packed: " + (locked / "in").string() + ": Permission denied"},
        {{"convert", "--to", "z64", "--no-backup", (locked / "Pack.zip").string()}, 1,
         "Error Writing ROM: Unzip Pack.zip: Permission denied."},
        {{"unzip", (locked / "Pack.zip").string()}, 1, "Error Extracting ROM: Unzip locked: Permission denied."},
        {{"list", (locked / "shut").string()}, 1, "shut: not listed: Permission denied"},
        {{"info", (locked / "in" / "Secret.v64").string()}, 3, "Secret.v64: no N64 image there: Permission denied"},
        {{"settings", "set", "ViewBackups", "1"}, 1, config.string() + "/Hollin: Permission denied"},
    };
    // Each refused run uses its own runWith, with the same scratch output file truncated each
    // time.
    for (const Refused& c : refused) {
        std::string err;
        const auto [code, out] = runWith(c.args, scratch.file("out"), user, &err);
        EXPECT_EQ(code, c.code) << c.args[0] << "\n" << err;
        EXPECT_NE(err.find(c.err), std::string::npos) << c.args[0] << "\n" << err;
    }
    // The refused zip left no archive behind.
    EXPECT_FALSE(fs::exists(locked / "in" / "Game.zip"));
    ::chmod((locked / "shut").c_str(), 0755);
    ::chmod(locked.c_str(), 0755);
}

// A folder too deep to open as one path is told, not skipped in silence.
TEST_F(Cli, AFolderTooDeepIsTold)
{
    // A normal image at the top, which must still be listed beside the error.
    image("Top.z64", MiB, romgen::Order::BigEndian);
    // Built one step at a time from an open folder, since the whole path is too long to name.
    const std::string part(200, 'd');
    // mkdirat and openat work relative to an open folder, so no call ever names the whole path.
    int fd = ::open(roms.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int depth = 0; depth < 22; ++depth) {
        ASSERT_EQ(::mkdirat(fd, part.c_str(), 0755), 0);
        const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(next, 0);
        // Only the deepest folder's descriptor stays open, since each parent is closed after its
        // child is opened.
        fd = next;
    }
    ::close(fd);
    // Listing with subfolders has to reach the deepest folder.
    const Result r = run({"list", roms.string(), "--subfolders"});
    // Exit 1 with the reason named, and Top.z64 still listed.
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(": not listed: File name too long"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Top.z64"), std::string::npos) << r.out;
    // Removed from the inside, for the same reason.
    ASSERT_EQ(archtest::run("cd '" + roms.string() + "' && rm -rf " + part), 0);
}

// An entry whose data fails its CRC is called damaged, under the window's message.
TEST_F(Cli, ADamagedEntrySaysSo)
{
    // A valid archive with one byteswapped image.
    ASSERT_TRUE(archtest::pythonZip(rom("Bad.zip"), {{"Game.v64", "", archtest::makeImage(MiB, romgen::Order::Byteswapped)}}));
    // Only the stored CRC of the entry changes, so the data no longer matches it.
    ASSERT_TRUE(archtest::patchEntry(rom("Bad.zip"), "Game.v64", {.crc = 0x12345678u}));
    const std::string damaged = "The data in the archive is damaged (CRC mismatch).";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"info", rom("Bad.zip")}, "Bad.zip:Game.v64: Error Reading ROM: Size " + damaged},
        {{"convert", "--to", "z64", rom("Bad.zip")}, "Bad.zip:Game.v64: Error Reading ROM: Size " + damaged},
        {{"unzip", rom("Bad.zip")}, "Bad.zip:Game.v64: Error Extracting ROM: Unzip " + damaged},
    };
    // Each subcommand reports the damage under its own window message and exits 1.
    for (const Case& c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.code, 1) << c.args[0] << "\n" << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args[0] << "\n" << r.err;
    }
    // The failed unzip left no extracted image.
    EXPECT_FALSE(fs::exists(rom("Game.v64")));
}

// The summary on stderr comes after the rows on stdout when both go to one
// file, and no progress line is left on a terminal.
TEST_F(Cli, OutputOrderAndNoProgressLeftOver)
{
    for (int i = 0; i < 3; ++i)
        image("R" + std::to_string(i) + ".v64", MiB, romgen::Order::Byteswapped, 'E', std::uint32_t(i + 1));
    // stdout and stderr share one descriptor, so the file keeps the order in which the writes
    // happened.
    const auto [code, both] = runWith({"list", roms.string()}, scratch.file("both"), {true, false, {}});
    EXPECT_EQ(code, 0);
    const auto table = both.find("R2.v64"), summary = both.find("3 Rom(s)");
    ASSERT_NE(table, std::string::npos) << both;
    ASSERT_NE(summary, std::string::npos) << both;
    // The summary must be written after the table, not before it.
    EXPECT_LT(table, summary) << both;

    // On a terminal: the progress line is drawn, then cleared at the end.
    int master = -1;
    // The child gets a pseudo-terminal as its stdin, stdout and stderr, so it behaves as on a real
    // terminal.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Converts the three byteswapped images, which is enough work to draw a progress line.
        std::vector<std::string> all{KESTRIN_CLI, "convert", "--to", "z64", rom("R0.v64"), rom("R1.v64"), rom("R2.v64")};
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(KESTRIN_CLI, argv.data());
        ::_exit(127);
    }
    std::string screen;
    char buffer[4096];
    // Reads everything the child writes until the end, so the whole screen is captured.
    for (;;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break; // EIO once the child has gone
        screen.append(buffer, std::size_t(n));
    }
    ::close(master);
    // The child is reaped only after reading stops, and it must have exited 0.
    EXPECT_EQ(finish(pid), 0) << screen;
    // The last percent sign marks the last progress line drawn.
    const auto lastPercent = screen.rfind('%');
    ASSERT_NE(lastPercent, std::string::npos) << "no progress line was drawn: " << screen;
    // After that, the clearing sequence must appear, so the progress line does not stay on screen.
    EXPECT_NE(screen.find("\r\033[K", lastPercent), std::string::npos) << "the progress line stays: " << screen;
    // The result line for the last image is still printed.
    EXPECT_NE(screen.find("R2.v64: Byteswapped (v64) -> Big Endian (z64)"), std::string::npos) << screen;
}

} // namespace
