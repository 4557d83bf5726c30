// The link's system part on POSIX: libusb, then the emulated carts; a cart
// this user may not open wants the udev rule.
#include "vandrel/link/cart_link.h"

namespace vandrel {

std::vector<std::unique_ptr<CartBackend>> makeSystemBackends()
{
    std::vector<std::unique_ptr<CartBackend>> backends;
    backends.push_back(makeUsbBackend());
    backends.push_back(makeEmulatedBackend());
    return backends;
}

std::string_view systemOpenAdvice(OpenFailure why)
{
    if (why != OpenFailure::NoPermission)
        return {};
    return "Reason: the cart is plugged in, but this user has no permission to open it. Install the udev "
           "rule 70-vandrel-cart.rules that the package installs (packaging/udev/70-vandrel-cart.rules), "
           "then plug the cart in again; see \"The real cart without root (Linux)\" in the README.";
}

} // namespace vandrel
