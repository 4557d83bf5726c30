// The POSIX twin of the process runner: fork, exec and poll.
#include "tests/support/run_process.h"

#include <csignal>
#include <cstdlib>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

// The char* array points into argv's strings and ends with a null entry, as execv needs. execv
// takes args[0] as a path and does no PATH search. It returns only on failure; _exit(127) then
// ends the child without running the parent's exit handlers or flushing its stdio buffers.
void execOrExit(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& cwd, const RunOptions& options)
{
    int outPipe[2], errPipe[2];
    // If a pipe cannot be made, the default result comes back with code -1.
    if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child joins its own group as well as the parent, so the group exists whichever of
        // the two runs first.
        if (options.toGroup)
            ::setpgid(0, 0);
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        // Changes are applied in order, so the last one for a name wins: "first" and then "second"
        // leaves "second".
        for (const EnvironmentChange& change : options.environment) {
            if (change.value)
                ::setenv(change.name.c_str(), change.value->c_str(), 1);
            else
                ::unsetenv(change.name.c_str());
        }
        if (options.inChild)
            options.inChild();
        // chdir comes after inChild, so inChild runs in the parent's folder. A failed chdir exits
        // with 127, the same as a failed exec.
        if (::chdir(cwd.c_str()) != 0)
            ::_exit(127);
        execOrExit(argv);
    }
    if (options.toGroup)
        ::setpgid(pid, pid); // also here, before any signal is sent
    // A negative pid makes kill signal the whole process group.
    const pid_t target = options.toGroup ? -pid : pid;
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ProcessResult r;
    // With no trigger the run counts as already interrupted, so the trigger is never called.
    bool interrupted = !options.interruptWhen;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    // The loop ends when both pipes reach end of file or the limit passes. Reading whichever pipe
    // has data keeps either one from filling and blocking the child. The 10 ms poll timeout lets
    // the deadline and the trigger be checked often.
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (::poll(fds, 2, 10) < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            // Zero bytes means end of file, and a negative count is an error. Either way the pipe
            // is closed, and its fd becomes -1, which poll ignores.
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                continue;
            }
            (i == 0 ? r.out : r.err).append(buf, std::size_t(n));
        }
        // The trigger sees all of stderr so far and fires at most once.
        if (!interrupted && options.interruptWhen(r.err)) {
            ::kill(target, SIGINT);
            interrupted = true;
        }
    }
    // A pipe still open at the deadline means the run is cut short with SIGKILL, which yields code
    // 137.
    if (open > 0)
        ::kill(target, SIGKILL);
    for (const pollfd& f : fds)
        if (f.fd >= 0)
            ::close(f.fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A normal exit gives its status. A death by signal gives 128 plus the signal number, for
    // example SIGKILL (9) gives 137.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

} // namespace testsupport
