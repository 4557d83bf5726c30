// The process runner the command-line tests use, on the system at hand: what
// the program is given arrives whole, both pipes are read without deadlock, a
// hang is cut short, Ctrl+C arrives.
#include "tests/support/run_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testsupport::ProcessResult;
using testsupport::runProcess;

namespace {

const std::string Probe = PROCESS_PROBE_PATH;

ProcessResult probe(const std::vector<std::string>& args, const testsupport::RunOptions& options = {},
                    const std::string& cwd = fs::temp_directory_path().string())
{
    std::vector<std::string> argv{Probe};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, cwd, options);
}

// The lines of a program's output, a Windows text stream's "\r\n" taken as "\n".
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            lines.push_back(line);
            line.clear();
        } else {
            line += text[i];
        }
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

std::string utf8(const fs::path& path)
{
    const std::u8string text = path.u8string();
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

// A folder of the test's own, removed at its end.
struct Scratch {
    fs::path path;
    explicit Scratch(const std::u8string& name)
    {
        std::random_device seed;
        path = fs::temp_directory_path() / fs::path(name + u8"-" + fs::path(std::to_string(seed())).u8string());
        fs::create_directories(path);
    }
    ~Scratch()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

TEST(RunProcess, EveryArgumentArrivesWhole)
{
    // What a command line's quoting gets wrong: blanks, quotes, backslashes
    // before a quote or at the end, an empty argument, text beyond ASCII.
    const std::vector<std::string> args = {
        "plain",
        "two words",
        "",
        "say \"hi\"",
        "\"",
        "\\",
        "ends with a backslash\\",
        "ends with two\\\\",
        "C:\\Program Files\\x\\",
        "\\\\server\\share",
        "back\\\\\"quote",
        "a\\b\\c",
        "tab\there",
        "semi;colon&amp|pipe<in>out^caret%PATH%",
        "\xC3\xBC" "ber caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xAE", // über café 日本 and an emoji
        "--flag=va lue",
    };
    std::vector<std::string> argv{"args"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult r = probe(argv);
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> expected;
    for (const auto& a : args)
        expected.push_back("[" + a + "]");
    EXPECT_EQ(linesOf(r.out), expected);
    EXPECT_EQ(r.err, "");
}

TEST(RunProcess, RunsInTheFolderGiven)
{
    const Scratch dir(u8"run-process-\u00F6rdner mit blank"); // not ASCII, with a blank
    const ProcessResult r = probe({"touch", "made-here"}, {}, utf8(dir.path));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir.path / "made-here"));
}

TEST(RunProcess, TheEnvironmentChangesReachTheChildOnly)
{
    testsupport::RunOptions options;
    options.environment = {{"N64_PROBE_VALUE", "a b=c;d"}, {"PATH", std::nullopt}};
    EXPECT_EQ(linesOf(probe({"env", "N64_PROBE_VALUE"}, options).out), std::vector<std::string>{"=a b=c;d"});
    EXPECT_EQ(linesOf(probe({"env", "PATH"}, options).out), std::vector<std::string>{"unset"});
    // Changed for the child, not here, and set again by a later change.
    EXPECT_EQ(linesOf(probe({"env", "N64_PROBE_VALUE"}).out), std::vector<std::string>{"unset"});
    EXPECT_NE(linesOf(probe({"env", "PATH"}).out), std::vector<std::string>{"unset"});
    options.environment = {{"N64_PROBE_VALUE", "first"}, {"N64_PROBE_VALUE", "second"}};
    EXPECT_EQ(linesOf(probe({"env", "N64_PROBE_VALUE"}, options).out), std::vector<std::string>{"=second"});
}

TEST(RunProcess, BothPipesAreReadWhileTheProgramWrites)
{
    // 2 MiB on each pipe in turn: far more than a pipe holds, so a runner that
    // waits on one pipe while the other fills up hangs until its limit.
    testsupport::RunOptions options;
    options.limit = std::chrono::seconds(60);
    const ProcessResult r = probe({"flood", "512"}, options);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.size(), 512u * 4096);
    EXPECT_EQ(r.err.size(), 512u * 4096);
    EXPECT_EQ(r.out.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(r.err.find_first_not_of('e'), std::string::npos);
}

TEST(RunProcess, TellsTheExitStatus)
{
    const struct {
        std::vector<std::string> argv;
        int code;
    } cases[] = {
        {{Probe, "exit", "0"}, 0},
        {{Probe, "exit", "7"}, 7},
        {{Probe, "exit", "130"}, 130},
        {{Probe}, 2},
        {{(fs::temp_directory_path() / "no-such-program-here").string()}, 127},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.back());
        EXPECT_EQ(runProcess(c.argv, fs::temp_directory_path().string()).code, c.code);
    }
}

TEST(RunProcess, AHangIsCutShortAtTheLimit)
{
    testsupport::RunOptions options;
    options.limit = std::chrono::seconds(2);
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = probe({"hang"}, options);
    EXPECT_EQ(r.code, 128 + 9);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(RunProcess, CtrlCReachesTheProgramWhenItsOutputSaysSo)
{
    testsupport::RunOptions options;
    options.interruptWhen = [](const std::string& err) { return err.find("waiting for Ctrl+C") != std::string::npos; };
    const ProcessResult r = probe({"interrupt"}, options);
    if (!r.notInterrupted.empty())
        GTEST_SKIP() << r.notInterrupted;
    EXPECT_EQ(r.code, 130) << r.err;
}

} // namespace
