#include "common/platform/console.h"

#include <csignal>

#include <unistd.h>

namespace platform::console {
namespace {

volatile std::sig_atomic_t gSeen = 0;
void (*gHandler)() = nullptr;

extern "C" void onSignal(int signal)
{
    if (gSeen != 0) {
        // The second press: the user wants out now, and the shell reports the signal.
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    gSeen = 1;
    if (gHandler) gHandler();
}

} // namespace

void prepare() {}

bool isTerminal(std::FILE* stream) { return stream != nullptr && ::isatty(::fileno(stream)) == 1; }

bool understandsEscapes(std::FILE* stream) { return isTerminal(stream); }

std::vector<std::string> utf8Arguments(int argc, char** argv) { return {argv, argv + argc}; }

void onInterrupt(void (*handler)())
{
    gHandler = handler;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Restart interrupted calls: the flag is seen between blocks, and code below
    // need not treat EINTR as a failed transfer.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace platform::console
