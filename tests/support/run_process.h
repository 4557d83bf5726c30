#pragma once
// A program run as the user runs it, for tests that drive the command lines:
// stdout and stderr collected apart, Ctrl+C sent on cue, a hang cut short. One
// interface; the POSIX (fork, exec, poll) or the Win32 (CreateProcessW, pipes)
// twin is linked, chosen by CMake (the test_process library).
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
    int code = -1; // the exit status, or 128 + the signal that ended it (137 for a run cut short)
    std::string out, err;
    // Why the interrupt that was due could not be sent (on Windows, when no
    // console event could be); empty when it was sent or none was asked for. The run is then cut short at once; a
    // test that needs the interrupt skips with this.
    std::string notInterrupted;
};

using Trigger = std::function<bool(const std::string& err)>;

// One change to the child's environment: set to `value`, or removed when it has none.
struct EnvironmentChange {
    std::string name;
    std::optional<std::string> value;
};

struct RunOptions {
    // With it, Ctrl+C goes to the program once this holds of its stderr so far
    // (SIGINT on POSIX; on Windows Ctrl+C through a hidden console of the
    // program's own, or Ctrl+Break to a process group of its own where this
    // process has a console).
    Trigger interruptWhen;
    // A run past it is killed: a hang fails the test that waits for it, it
    // does not stop the suite.
    std::chrono::seconds limit{120};
    // Applied to a copy of this process's environment for the child, in order.
    std::vector<EnvironmentChange> environment;
    // POSIX only: runs in the forked child just before the program starts (a
    // resource limit, a seccomp filter). Windows has no such moment; a run that
    // asks for one there fails with code -1 and says so in err.
    std::function<void()> inChild;
    // POSIX: the program leads a process group of its own and SIGINT goes to the
    // whole group, as Ctrl+C in a terminal does. (On Windows the event reaches
    // the program and its children either way.)
    bool toGroup = false;
};

// Runs argv (argv[0] a path, UTF-8 like every argument) in cwd.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& cwd, const RunOptions& options);

// The same, with the options in order.
inline ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& cwd,
                                const Trigger& interruptWhen = {},
                                std::chrono::seconds limit = std::chrono::seconds(120),
                                const std::function<void()>& inChild = {}, bool toGroup = false)
{
    RunOptions options;
    options.interruptWhen = interruptWhen;
    options.limit = limit;
    options.inChild = inChild;
    options.toGroup = toGroup;
    return runProcess(argv, cwd, options);
}

// POSIX only, in a forked child: becomes argv (argv[0] a path), or ends with 127.
[[noreturn]] void execOrExit(const std::vector<std::string>& argv);

} // namespace testsupport
