// The emulator harness on POSIX: posix_spawn, poll on its output, SIGTERM.
#include "tools/cartemu/emulator_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace cartemu {

PrivateRuntimeDir::PrivateRuntimeDir()
{
    // The previous value is kept so the destructor can restore it, or unset the variable if there
    // was none.
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) {
        old_ = old;
        hadOld_ = true;
    }
    std::string pattern = std::filesystem::temp_directory_path().string() + "/cartemu-run-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // mkdtemp fills in the XXXXXX in place. On failure path_ stays empty and XDG_RUNTIME_DIR is
    // left as it was.
    if (::mkdtemp(buf.data()))
        path_ = buf.data();
    if (!path_.empty())
        ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
}

PrivateRuntimeDir::~PrivateRuntimeDir()
{
    if (hadOld_)
        ::setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ec);
}

bool EmulatorProcess::start(int timeoutMs)
{
    if (pid_ > 0)
        return true;
    std::vector<std::string> args = arguments();

    int fds[2];
    // O_CLOEXEC keeps both ends out of the child; the dup2 action gives the child its own stdout
    // copy, which does not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent then closes its write end, so the pipe reports end of file once the child exits;
    // both the ready wait and waitForExit rely on this.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        error_ = "cannot start " + args[0] + ": " + std::strerror(rc);
        return false;
    }
    pid_ = pid;
    stdoutFd_ = fds[0];

    // Wait for "ready <dir>\n": the emulator prints it once its FIFOs are served.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()).count();
        pollfd p{stdoutFd_, POLLIN, 0};
        // With no time left this counts as a timeout (r is 0) without polling; EINTR retries with
        // the remaining time.
        int r = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
        if (r < 0 && errno == EINTR)
            continue;
        char buf[512];
        ssize_t n = r > 0 ? ::read(stdoutFd_, buf, sizeof buf) : 0;
        // n is 0 both on timeout and at end of file, and r tells the two apart for the message.
        // Each failure stops the child before returning.
        if (n <= 0) {
            error_ = r == 0 ? "the emulator did not get ready in time" : "the emulator ended before it was ready";
            stop();
            return false;
        }
        line.append(buf, static_cast<std::size_t>(n));
    }
    // Only the first line matters; anything read after its newline is discarded.
    line.resize(line.find('\n'));
    if (line.rfind("ready ", 0) != 0) {
        error_ = "unexpected output from the emulator: " + line;
        stop();
        return false;
    }
    // 6 is the length of "ready "; the rest is the device directory.
    devicePath_ = line.substr(6);
    return true;
}

bool EmulatorProcess::waitForExit(int timeoutMs, int* status)
{
    if (pid_ <= 0) {
        if (status)
            *status = exitStatus_;
        return true;
    }
    // The stdout pipe closes when the process ends: wait on it rather than sleep.
    pollfd p{stdoutFd_, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        // A timeout leaves the process running with pid_ still set, so it can be waited on or
        // stopped later.
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        char buf[256];
        // Output is read and discarded until end of file, which comes once the process has closed
        // its stdout.
        if (::read(stdoutFd_, buf, sizeof buf) <= 0)
            break;
    }
    int st = 0;
    // Blocks until the child is reaped, retrying on EINTR.
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    // Exit codes pass through unchanged, and a death by signal becomes 128 plus the signal number:
    // SIGTERM (15) gives 143.
    exitStatus_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    pid_ = -1;
    ::close(stdoutFd_);
    stdoutFd_ = -1;
    if (status)
        *status = exitStatus_;
    return true;
}

std::vector<int> EmulatorProcess::stopRequests()
{
    return {SIGTERM, SIGINT};
}

bool EmulatorProcess::requestStop(int request)
{
    return pid_ > 0 && ::kill(pid_, request) == 0;
}

bool EmulatorProcess::servesPipes() const
{
    // Both FIFOs must exist.
    return std::filesystem::exists(devicePath_ + "/PIPE00") && std::filesystem::exists(devicePath_ + "/PIPE01");
}

int EmulatorProcess::stop()
{
    if (pid_ <= 0)
        return exitStatus_;
    ::kill(pid_, SIGTERM);
    int st = -1;
    // The process gets ten seconds to exit cleanly; after that it is sent SIGKILL and waited on
    // once more.
    if (!waitForExit(10000, &st)) {
        ::kill(pid_, SIGKILL);
        waitForExit(10000, &st);
    }
    return st;
}

} // namespace cartemu
