#include "common/cli/interrupt.h"

#include <csignal>

namespace cli {
namespace {

volatile std::sig_atomic_t gSignals = 0;
std::atomic<bool>* gBoolFlag = nullptr;
std::atomic<int>* gIntFlag = nullptr;

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "set from a signal handler");

extern "C" void onInterrupt(int signal)
{
    if (gSignals != 0) {
        // The second press: the user wants out now.
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    gSignals = 1;
    if (gBoolFlag) gBoolFlag->store(true);
    if (gIntFlag) gIntFlag->store(1);
}

void install()
{
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    // Restart interrupted calls: the flag is seen between blocks, and code below
    // need not treat EINTR as a failed transfer.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace

void installInterruptHandler(std::atomic<bool>* cancel)
{
    gBoolFlag = cancel;
    install();
}

void installInterruptHandler(std::atomic<int>* cancel)
{
    gIntFlag = cancel;
    install();
}

bool interrupted() { return gSignals != 0; }

} // namespace cli
