#pragma once
// The emulator's side of the emulated cart's two pipes, one twin per system:
// FIFOs in a device-interface directory on POSIX (pipe_server_posix.cpp), named
// pipes \\.\pipe\quorrel\<device path>\PIPE00 and PIPE01 on Windows
// (pipe_server_win32.cpp). Either serves one host at a time and starts afresh
// when the host goes away.
#include "tools/cartemu/cart_core.h"

#include <string>

namespace cartemu {

// What stops the emulator: SIGINT and SIGTERM on POSIX; on Windows Ctrl+C,
// Ctrl+Break, closing its console, or the event stopEventName() being set (how
// a program without a console to share stops it). Call once, before serving.
void installStopHandlers();
bool stopRequested();
// The name of that event on Windows (the emulator makes it, its harness sets it).
inline std::string stopEventName(unsigned long processId)
{
    return "Local\\cartemu-stop-" + std::to_string(processId);
}

// Serves the cart until stopped or an injected unplug, printing "ready <device
// path>" once a host may open the pipes. `root` is where the FIFOs' directory
// goes on POSIX (empty: the link's default); Windows has one pipe namespace and
// takes no other. 0 when it served, 1 when the pipes could not be set up.
int servePipes(const std::string& root, const std::string& name, CartCore& cart);

} // namespace cartemu
