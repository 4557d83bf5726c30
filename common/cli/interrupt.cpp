/*
 * Routes the console's interrupt callback into a process-wide flag and, when installed, one bool
 * and one int cancel flag. A later install of the same kind replaces the earlier pointer.
 */
#include "common/cli/interrupt.h"

#include "common/platform/console.h"

namespace cli {
namespace {

std::atomic<bool> gInterrupted{false};
std::atomic<bool>* gBoolFlag = nullptr;
std::atomic<int>* gIntFlag = nullptr;

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "set from a signal handler");

void onInterrupt()
{
    gInterrupted.store(true);
    if (gBoolFlag) gBoolFlag->store(true);
    // An int cancel flag is set to 1.
    if (gIntFlag) gIntFlag->store(1);
}

} // namespace

void installInterruptHandler(std::atomic<bool>* cancel)
{
    gBoolFlag = cancel;
    platform::console::onInterrupt(onInterrupt);
}

void installInterruptHandler(std::atomic<int>* cancel)
{
    gIntFlag = cancel;
    platform::console::onInterrupt(onInterrupt);
}

bool interrupted() { return gInterrupted.load(); }

} // namespace cli
