/*
 * Reaches emulated carts on POSIX systems through FIFOs under one root directory, with each cart
 * as a subdirectory. listDevicePaths turns the subdirectories into device paths. openPipe maps the
 * link's "<path>\PIPE0x" name onto the FIFO "<path>/PIPE0x". FifoPipe moves bytes on a
 * non-blocking descriptor and waits with poll until a deadline set once per call.
 */
#include "vandrel/link/emulated_transport.h"
#include "vandrel/link/cart_link.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vandrel {

std::string emulatedCartRoot()
{
    // An empty value counts as unset; the fallback carries the user id, so each user on a machine
    // gets a separate root.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime)
        return std::string(runtime) + "/quorrel";
    return "/tmp/quorrel-" + std::to_string(::getuid());
}

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline)
{
    // The count is truncated to whole milliseconds and clamped at zero, so a passed deadline makes
    // poll return at once: 0.7 ms left gives 0.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A FIFO is not a USB pipe: it never blocks us here (non-blocking fd plus poll with
// the time-out), and end-of-file or a broken pipe mean the emulator went away.
class FifoPipe final : public CartPipe {
public:
    explicit FifoPipe(int fd) : fd_(fd) {}
    ~FifoPipe() override { ::close(fd_); }

    TransferResult write(const std::uint8_t* data, std::size_t n, int timeoutMs) override
    {
        // The deadline covers the whole transfer, not each chunk: with 5000 ms, 2048 bytes that
        // trickle in get 5000 ms in all.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        std::size_t done = 0;
        while (done < n) {
            ssize_t w = ::write(fd_, data + done, n - done);
            if (w > 0) {
                done += static_cast<std::size_t>(w);
                continue;
            }
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0 && errno == EPIPE)
                return TransferResult::Unplugged;
            // A zero return or EAGAIN falls through to wait for room in the FIFO.
            if (w < 0 && errno != EAGAIN)
                return TransferResult::Failed;
            pollfd p{fd_, POLLOUT, 0};
            int r = ::poll(&p, 1, remainingMs(deadline));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return TransferResult::Failed;
            // Some bytes moved before the time-out gives Short, none gives TimedOut: 1024 of 2048
            // written and then silence gives Short.
            if (r == 0)
                return done ? TransferResult::Short : TransferResult::TimedOut;
            // POLLERR on a FIFO's write end is taken as no reader left.
            if (p.revents & POLLERR)
                return TransferResult::Unplugged;
        }
        return TransferResult::Ok;
    }

    TransferResult read(std::uint8_t* data, std::size_t n, int timeoutMs) override
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        std::size_t done = 0;
        while (done < n) {
            ssize_t r = ::read(fd_, data + done, n - done);
            if (r > 0) {
                done += static_cast<std::size_t>(r);
                continue;
            }
            // On a non-blocking FIFO, zero means no writer has it open, so this is reported at
            // once rather than waited out.
            if (r == 0)
                return TransferResult::Unplugged; // no writer left: the cart is gone
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                return TransferResult::Failed;
            pollfd p{fd_, POLLIN, 0};
            int pr = ::poll(&p, 1, remainingMs(deadline));
            if (pr < 0 && errno == EINTR)
                continue;
            if (pr < 0)
                return TransferResult::Failed;
            if (pr == 0)
                return done ? TransferResult::Short : TransferResult::TimedOut;
        }
        return TransferResult::Ok;
    }

private:
    int fd_;
};

class EmulatedBackend final : public CartBackend {
public:
    EmulatedBackend()
    {
        // A write to a FIFO whose reader has gone must fail with EPIPE, not kill us.
        std::signal(SIGPIPE, SIG_IGN);
    }

    void listDevicePaths(std::vector<std::string>& out) override
    {
        const std::string root = emulatedCartRoot();
        DIR* d = ::opendir(root.c_str());
        if (!d)
            return;
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
            std::string_view name = e->d_name;
            if (name.empty() || name[0] == '.') // also the emulator's half-built directories
                continue;
            names.emplace_back(name);
        }
        ::closedir(d);
        // readdir order is unspecified; sorting gives FindCartDevice the same first match on each
        // call.
        std::sort(names.begin(), names.end());
        for (const auto& n : names)
            out.push_back(root + "/" + n);
    }

    bool ownsPath(std::string_view devicePath) const override
    {
        const std::string root = emulatedCartRoot() + "/";
        // The length test keeps the root itself from counting, so something must follow the slash.
        return devicePath.size() > root.size() && devicePath.substr(0, root.size()) == root;
    }

    std::unique_ptr<CartPipe> openPipe(std::string_view pipeName) override
    {
        const auto slash = pipeName.rfind('\\');
        if (slash == std::string_view::npos)
            return nullptr;
        const std::string_view pipe = pipeName.substr(slash + 1);
        const std::string fifo = std::string(pipeName.substr(0, slash)) + "/" + std::string(pipe);
        struct stat st {};
        // The FIFO test comes first, so the open calls below never reach a regular file or other
        // node under that name.
        if (::stat(fifo.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
            return nullptr;
        if (pipe == EmulatedWriteFifo) {
            // ENXIO: nobody reads this FIFO, so no emulator serves it.
            int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd < 0 ? nullptr : std::make_unique<FifoPipe>(fd);
        }
        if (pipe == EmulatedReadFifo) {
            // Because of O_NONBLOCK, the read end opens at once even when no writer exists yet.
            int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                return nullptr;
            // Answers a previous host left unread would be taken for ours.
            std::uint8_t stale[4096];
            // Stops at the first read that is not positive: 0 when no writer is present, or -1
            // with EAGAIN once the FIFO is empty.
            while (::read(fd, stale, sizeof stale) > 0) {
            }
            return std::make_unique<FifoPipe>(fd);
        }
        // Any other pipe name matches neither FIFO and opens nothing.
        return nullptr;
    }
};

} // namespace

std::unique_ptr<CartBackend> makeEmulatedBackend()
{
    return std::make_unique<EmulatedBackend>();
}

} // namespace vandrel
