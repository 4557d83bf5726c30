#pragma once
// The emulated cart: a directory per device interface, named by its device path,
// holding two FIFOs, PIPE00 (cart to host) and PIPE01 (host to cart). The cart
// emulator in tools/cartemu creates them; the link finds and opens them here.
#include <string>
#include <string_view>

namespace vandrel {

// $XDG_RUNTIME_DIR/quorrel, or /tmp/quorrel-<uid> where that is unset or empty.
std::string emulatedCartRoot();

inline constexpr std::string_view EmulatedReadFifo = "PIPE00";
inline constexpr std::string_view EmulatedWriteFifo = "PIPE01";

// The directory name an emulated cart uses when none is given.
inline constexpr std::string_view DefaultEmulatedDeviceName =
    "usb#vid_0a3c&pid_0002#emulated#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

} // namespace vandrel
