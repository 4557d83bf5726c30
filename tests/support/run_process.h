#pragma once
// A program run as the user runs it, for tests that drive the command lines:
// stdout and stderr collected apart, Ctrl+C sent on cue, a hang cut short.
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

struct ProcessResult {
    int code = -1; // the exit status, or 128 + the signal that ended it
    std::string out, err;
};

using Trigger = std::function<bool(const std::string& err)>;

// Runs argv (argv[0] a path) in cwd. With interruptWhen, SIGINT goes to the
// process once that holds of its stderr so far. inChild runs in the child just
// before the program starts (its environment). A run past `limit` is killed:
// a hang fails the test that waits for it, it does not stop the suite. With
// toGroup the program leads a process group of its own and SIGINT goes to the
// whole group, as Ctrl+C in a terminal does.
inline ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& cwd,
                                const Trigger& interruptWhen = {},
                                std::chrono::seconds limit = std::chrono::seconds(120),
                                const std::function<void()>& inChild = {}, bool toGroup = false)
{
    int outPipe[2], errPipe[2];
    if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (toGroup)
            ::setpgid(0, 0);
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        if (inChild)
            inChild();
        if (::chdir(cwd.c_str()) != 0)
            ::_exit(127);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    if (toGroup)
        ::setpgid(pid, pid); // also here, before any signal is sent
    const pid_t target = toGroup ? -pid : pid;
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ProcessResult r;
    bool interrupted = !interruptWhen;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (::poll(fds, 2, 10) < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                continue;
            }
            (i == 0 ? r.out : r.err).append(buf, std::size_t(n));
        }
        if (!interrupted && interruptWhen(r.err)) {
            ::kill(target, SIGINT);
            interrupted = true;
        }
    }
    if (open > 0)
        ::kill(target, SIGKILL);
    for (const pollfd& f : fds)
        if (f.fd >= 0)
            ::close(f.fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

} // namespace testsupport
