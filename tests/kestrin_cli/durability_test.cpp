// The order in which a conversion makes its files durable, read from the
// system calls themselves (strace): every file's bytes are synced before it
// takes a name, every new name (the backup's and the image's) is synced into
// the folder before the old content can go, and the folder is synced once
// more after it went. A crash at any point then leaves the old image, or the
// new one and its complete backup.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tools/romgen/romgen.h"

namespace {

namespace fs = std::filesystem;

struct Call {
    std::string name;   // fsync, linkat, unlink, rename...
    std::string target; // the descriptor's file (fsync) or the new name (linkat, rename) or the name (unlink)
    std::string source; // linkat: the descriptor linked; rename: the old name
};

// strace -y lines: `fsync(3</path>) = 0` (`fsync(3</d/#123>(deleted)) = 0` for an unnamed file), `linkat(AT_FDCWD</d>, "/proc/self/fd/3", AT_FDCWD</d>, "a/b", ...) = 0`,
// `unlink("a/b") = 0`, `rename("a", "b") = 0`; failed calls are left out.
std::vector<Call> readTrace(const fs::path& file)
{
    static const std::regex fsyncLine(R"re(^(?:\d+ +)?f(?:data)?sync\(\d+<([^>]*)>(\(deleted\))?\) += 0)re");
    static const std::regex linkLine(R"re(^(?:\d+ +)?linkat\([^,]*, "/proc/self/fd/(\d+)", [^,]*, "([^"]*)", .*\) += 0)re");
    static const std::regex unlinkLine(R"re(^(?:\d+ +)?unlink\("([^"]*)"\) += 0)re");
    static const std::regex renameLine(R"re(^(?:\d+ +)?rename\("([^"]*)", "([^"]*)"\) += 0)re");
    std::vector<Call> calls;
    std::ifstream in(file);
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, fsyncLine)) calls.push_back({"fsync", m[1].str() + m[2].str(), ""});
        else if (std::regex_search(line, m, linkLine)) calls.push_back({"linkat", m[2], m[1]});
        else if (std::regex_search(line, m, unlinkLine)) calls.push_back({"unlink", m[1], ""});
        else if (std::regex_search(line, m, renameLine)) calls.push_back({"rename", m[2], m[1]});
    }
    return calls;
}

class Durability : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override
    {
        if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
        std::random_device random;
        dir = fs::temp_directory_path() / ("kestrin-durable-" + std::to_string(random()));
        fs::create_directories(dir / "roms");
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::vector<Call> convert(const std::string& switches, const std::string& image)
    {
        romgen::RomSpec shape;
        shape.size = 1u << 20;
        shape.order = romgen::Order::Byteswapped;
        EXPECT_TRUE(romgen::writeRom((dir / "roms" / image).string(), shape));
        const fs::path trace = dir / "trace";
        // Relative names, as the user gives them: the trace shows them so. The
        // sanitizer build's leak check cannot run under a tracer, so it is off
        // for this one run (the rest of the suite keeps it).
        const std::string command = "cd '" + (dir / "roms").string() + "' && ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" strace -f -y -qq -o '" + trace.string()
                                  + "' -e trace=fsync,fdatasync,linkat,unlink,rename " + KESTRIN_CLI
                                  + " --quiet convert --to z64 --backup " + switches + " '" + image
                                  + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return readTrace(trace);
    }
};

// Where in `calls` the first call of this name and target is, from `from` on; npos when none.
std::size_t find(const std::vector<Call>& calls, const std::string& name, const std::string& target, std::size_t from = 0)
{
    for (std::size_t i = from; i < calls.size(); ++i)
        if (calls[i].name == name && calls[i].target == target) return i;
    return std::string::npos;
}

// The linked descriptor's bytes were synced before the link: an fsync of an
// unnamed file (strace shows it as "(deleted)") after the previous link.
bool syncedBeforeLink(const std::vector<Call>& calls, std::size_t link)
{
    for (std::size_t i = link; i-- > 0;) {
        if (calls[i].name == "linkat" || calls[i].name == "rename") return false;
        if (calls[i].name == "fsync" && calls[i].target.find("(deleted)") != std::string::npos) return true;
    }
    return false;
}

TEST_F(Durability, EveryNameIsSyncedBeforeTheOldContentGoes)
{
    struct Case {
        const char* switches;
        const char* image;
        bool renamed; // the old name goes by unlink after the new one is linked
    };
    for (const Case c : {Case{"--rename", "Game.v64", true}, Case{"--no-rename", "Other.v64", false}}) {
        SCOPED_TRACE(c.switches);
        const std::vector<Call> calls = convert(c.switches, c.image);
        ASSERT_FALSE(calls.empty());
        const std::string folder = (dir / "roms").string();
        const std::string stem = fs::path(c.image).stem().string();
        const std::size_t backup = find(calls, "linkat", std::string(c.image) + ".bak");
        ASSERT_NE(backup, std::string::npos) << "the backup was linked into place";
        EXPECT_TRUE(syncedBeforeLink(calls, backup)) << "the backup's bytes are synced before it has a name";
        // The step that takes the old content away, and the last name made before it.
        std::size_t gone, lastName;
        if (c.renamed) {
            lastName = find(calls, "linkat", stem + ".z64");
            ASSERT_NE(lastName, std::string::npos);
            EXPECT_TRUE(syncedBeforeLink(calls, lastName)) << "the image's bytes are synced before it has a name";
            gone = find(calls, "unlink", c.image, lastName);
        } else {
            lastName = backup;
            gone = find(calls, "rename", c.image);
        }
        ASSERT_NE(gone, std::string::npos) << "the old content went";
        ASSERT_LT(backup, gone);
        ASSERT_LT(lastName, gone);
        const std::size_t between = find(calls, "fsync", folder, std::max(backup, lastName));
        EXPECT_LT(between, gone) << "every new name is synced into the folder before the old content goes";
        EXPECT_NE(find(calls, "fsync", folder, gone), std::string::npos) << "and the folder once more after it";
        EXPECT_TRUE(fs::exists(dir / "roms" / (std::string(c.image) + ".bak")));
    }
}

} // namespace
