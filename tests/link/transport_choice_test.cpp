// Which transport reaches a cart on Windows, by the driver bound to it, and the
// reasons an open that failed gives: the same rules on every system.
#include "vandrel/link/cart_link.h"

#include <gtest/gtest.h>

namespace {

using namespace vandrel;

TEST(TransportChoice, TheBoundDriverDecides)
{
    const struct {
        const char* service;
        CartTransport transport;
    } cases[] = {
        {"", CartTransport::None},              // no driver at all
        {"WinUSB", CartTransport::Libusb},      // as Windows spells it
        {"winusb", CartTransport::Libusb},
        {"libusbK", CartTransport::Libusb},
        {"libusb0", CartTransport::Libusb},
        {"quorrel", CartTransport::DriverPipes}, // the cart's own driver
        {"WinUSBx", CartTransport::DriverPipes}, // no prefix match
        {"usbccgp", CartTransport::DriverPipes},
    };
    for (const auto& c : cases)
        EXPECT_EQ(transportForDriver(c.service), c.transport) << '"' << c.service << '"';
}

TEST(TransportChoice, EveryFailureButNoneHasItsReason)
{
    for (OpenFailure why : {OpenFailure::Busy, OpenFailure::Vanished, OpenFailure::Refused}) {
        const std::string_view reason = openFailureReason(why);
        EXPECT_EQ(reason.substr(0, 8), "Reason: ") << int(why);
    }
    EXPECT_EQ(openFailureReason(OpenFailure::None), "");
    // What the system has to say is the whole reason for those it speaks to.
    for (OpenFailure why : {OpenFailure::NoPermission, OpenFailure::NoDriver})
        EXPECT_EQ(openFailureReason(why), systemOpenAdvice(why)) << int(why);
    EXPECT_NE(systemOpenAdvice(OpenFailure::NoPermission), ""); // the udev rule, or the driver on Windows
}

} // namespace
