// The emulated cart's pipes on POSIX: two FIFOs in a device-interface directory.
#include "tools/cartemu/pipe_server.h"

#include "vandrel/link/emulated_transport.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace cartemu {
namespace {

volatile std::sig_atomic_t stopFlag = 0;
void onSignal(int) { stopFlag = 1; }
bool stopRequestedNow() { return stopFlag != 0; }

bool makeDirs(const std::string& dir)
{
    for (std::size_t pos = 1; pos != std::string::npos;) {
        pos = dir.find('/', pos + 1);
        std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// Sends everything, waiting a while for room; a host that stopped reading loses it.
void sendAll(int fd, const std::vector<std::uint8_t>& out)
{
    std::size_t done = 0;
    while (done < out.size() && !stopRequestedNow()) {
        ssize_t w = ::write(fd, out.data() + done, out.size() - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR)
            return;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 5000) == 0)
            return;
    }
}

int servePipesIn(const std::string& rootGiven, const std::string& name, CartCore& cart)
{
    const std::string root = rootGiven.empty() ? vandrel::emulatedCartRoot() : rootGiven;
    if (!makeDirs(root)) {
        std::fprintf(stderr, "cartemu: cannot create %s: %s\n", root.c_str(), std::strerror(errno));
        return 1;
    }
    // Built under a hidden name and renamed into place, so a host never sees the
    // FIFOs before someone reads them.
    const std::string tmp = root + "/.cartemu-" + std::to_string(::getpid());
    const std::string dir = root + "/" + name;
    const std::string in = "/" + std::string(vandrel::EmulatedWriteFifo);  // host to cart
    const std::string out = "/" + std::string(vandrel::EmulatedReadFifo);  // cart to host
    auto removeDir = [&](const std::string& d) {
        ::unlink((d + in).c_str());
        ::unlink((d + out).c_str());
        ::rmdir(d.c_str());
    };
    if (::mkdir(tmp.c_str(), 0700) != 0 || ::mkfifo((tmp + in).c_str(), 0600) != 0
        || ::mkfifo((tmp + out).c_str(), 0600) != 0) {
        std::fprintf(stderr, "cartemu: cannot create FIFOs in %s: %s\n", tmp.c_str(), std::strerror(errno));
        removeDir(tmp);
        return 1;
    }
    int inFd = ::open((tmp + in).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Read-write, so it opens without a host and writing never raises SIGPIPE.
    int outFd = ::open((tmp + out).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // A directory left by an emulator that was killed has nobody reading its
    // PIPE01: it is stale and may go. A live one is refused.
    if (int probe = ::open((dir + in).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); probe >= 0) {
        ::close(probe);
        std::fprintf(stderr, "cartemu: %s is served by another emulator\n", dir.c_str());
        ::close(inFd);
        ::close(outFd);
        removeDir(tmp);
        return 1;
    } else if (errno == ENXIO) {
        removeDir(dir);
    }
    if (inFd < 0 || outFd < 0 || ::rename(tmp.c_str(), dir.c_str()) != 0) {
        std::fprintf(stderr, "cartemu: cannot serve %s: %s\n", dir.c_str(), std::strerror(errno));
        removeDir(tmp);
        return 1;
    }
    std::printf("ready %s\n", dir.c_str());
    std::fflush(stdout);

    std::vector<std::uint8_t> buffer(65536);
    std::vector<std::uint8_t> answer;
    answer.reserve(65536 + 2048);
    while (!stopRequestedNow() && !cart.unplugged()) {
        pollfd p{inFd, POLLIN, 0};
        int r = ::poll(&p, 1, -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        ssize_t n = ::read(inFd, buffer.data(), buffer.size());
        if (n > 0) {
            answer.clear();
            cart.receive(buffer.data(), static_cast<std::size_t>(n), answer);
            sendAll(outFd, answer);
        } else if (n == 0) {
            // The host closed its end: start afresh. The new reader opens before the
            // old one closes so a host opening right now never meets ENXIO.
            int fresh = ::open((dir + in).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fresh < 0)
                break;
            ::close(inFd);
            inFd = fresh;
            cart.reset();
        } else if (errno != EAGAIN && errno != EINTR) {
            break;
        }
    }

    // Commands the host sent before we were stopped still count (a save on exit
    // must hold a write that was already on its way).
    if (!cart.unplugged()) {
        ssize_t n;
        while ((n = ::read(inFd, buffer.data(), buffer.size())) > 0) {
            answer.clear();
            cart.receive(buffer.data(), static_cast<std::size_t>(n), answer);
        }
    }
    removeDir(dir);
    ::close(inFd);
    ::close(outFd);
    return 0;
}

} // namespace

void installStopHandlers()
{
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: poll must wake up
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

bool stopRequested() { return stopFlag != 0; }

int servePipes(const std::string& root, const std::string& name, CartCore& cart)
{
    return servePipesIn(root, name, cart);
}

} // namespace cartemu
