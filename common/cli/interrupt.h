#pragma once
// Ctrl+C as Cancel: the first interrupt (Ctrl+C, SIGTERM; see the console seam) sets a flag that the running
// operation tests where the window's Cancel button would be seen; a second one
// ends the program at once, as a shell user expects.
#include <atomic>

namespace cli {

// Installs the handlers; every signal sets `cancel` (if given) and the flag that
// interrupted() reads. Call once, before the operation starts.
void installInterruptHandler(std::atomic<bool>* cancel = nullptr);
void installInterruptHandler(std::atomic<int>* cancel);
bool interrupted();

} // namespace cli
