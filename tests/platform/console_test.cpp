// The console seam: what a redirected stream is, the arguments as UTF-8, and an
// interrupt reaching the handler once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <thread>

#include "common/platform/console.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace {

TEST(Console, AFileIsNoTerminalAndGetsNoEscapes)
{
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(platform::console::isTerminal(file));
    EXPECT_FALSE(platform::console::understandsEscapes(file));
    EXPECT_FALSE(platform::console::isTerminal(nullptr));
    std::fclose(file);
}

#ifdef _WIN32
// Redirected output carries the bytes written: a C runtime stream in text
// mode would put "\r" before every "\n".
TEST(Console, OutputStreamsWriteTheirBytesAsTheyAre)
{
    platform::console::prepare();
    EXPECT_EQ(::_setmode(::_fileno(stdout), _O_BINARY), _O_BINARY);
    EXPECT_EQ(::_setmode(::_fileno(stderr), _O_BINARY), _O_BINARY);
}
#endif

TEST(Console, TheUserLocaleKeepsThePointInNumbers)
{
    platform::console::useUserLocale();
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
#ifdef _WIN32
    // No ANSI code page for the C library to turn names into.
    EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
#endif
    std::setlocale(LC_ALL, "C");
}

TEST(Console, ArgumentsArriveWholeAsUtf8)
{
    char program[] = "prog";
    char name[] = "R\xc3\xb6m \xe3\x83\xad\xe3\x83\xa0.z64"; // "Röm ロム.z64"
    char* argv[] = {program, name, nullptr};
    const std::vector<std::string> args = platform::console::utf8Arguments(2, argv);
#ifdef _WIN32
    // Taken from this process's own UTF-16 command line, not from argv.
    ASSERT_FALSE(args.empty());
    EXPECT_NE(args[0].find("platform_tests"), std::string::npos) << args[0];
#else
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0], "prog");
    EXPECT_EQ(args[1], name); // the bytes as given
#endif
}

TEST(Console, Utf8ArgvTakesThePlaceOfArgcAndArgv)
{
    char program[] = "prog";
    char name[] = "R\xc3\xb6m.z64";
    char* original[] = {program, name, nullptr};
    int argc = 2;
    char** argv = original;
    const platform::console::Utf8Argv utf8(argc, argv);
    const std::vector<std::string> expected = platform::console::utf8Arguments(2, original);
    ASSERT_EQ(argc, int(expected.size()));
    for (int i = 0; i < argc; ++i) EXPECT_EQ(std::string(argv[i]), expected[std::size_t(i)]);
    EXPECT_EQ(argv[argc], nullptr); // ended as main()'s own
    EXPECT_NE(argv, original);
}

std::atomic<int> gCalls{0};
void countCall() { gCalls.fetch_add(1); }

TEST(Console, AnInterruptCallsTheHandler)
{
    platform::console::prepare();
    platform::console::onInterrupt(countCall);
#ifdef _WIN32
    // Ctrl+C to every process of this console; without a console (a CI runner)
    // there is nobody to send it to.
    if (::GetConsoleWindow() == nullptr && !::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
        GTEST_SKIP() << "no console to send Ctrl+C through (GenerateConsoleCtrlEvent failed)";
    ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    // The handler runs on a thread Windows starts for it.
    for (int i = 0; i < 200 && gCalls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
#else
    std::raise(SIGINT);
#endif
    EXPECT_EQ(gCalls.load(), 1);
}

} // namespace
