#pragma once
// The cart on a simulated USB bus: a umockdev test bed shows each cart as a
// high-speed USB device (0a3c:0002, one bulk IN and one bulk OUT endpoint of 512
// bytes) in a private sysfs and /dev/bus/usb, and answers the usbfs ioctls that
// libusb sends from a program started under umockdev's preload library. Behind the
// endpoints sits the same CartCore the FIFO transport serves.
//
// Only this module includes umockdev.h; without umockdev the bus is not built and
// usbBusAvailable() says so.
#include "tools/cartemu/cart_core.h"

#include <memory>
#include <string>
#include <vector>

namespace cartemu {

// What the system or the wire does to the host, beyond the cart core's own faults.
struct UsbFaults {
    bool denyOpen = false;     // the device node cannot be opened (EACCES)
    bool claimedElsewhere = false; // claiming interface 0 answers EBUSY
    bool goneOnClaim = false;  // the device vanishes as it is claimed (ENODEV)
    long haltAfter = -1;       // after this many blocks, the IN endpoint halts (EPIPE)
    int haltTimes = 1;         // how many times it halts again after being cleared
    long lateMs = 0;           // every answer leaves the cart this late
};

bool usbBusAvailable();

// The test bed's own process must run under the preload too, or the events it
// sends (a cart unplugged) name devices its libudev cannot see. Re-executes this
// program under it unless it already is; returns only on failure.
void runUnderPreload(char** argv);

class UsbBus {
public:
    UsbBus();
    ~UsbBus();
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    // Plugs a cart into the next port of bus 1 (ports 1, 2, ...). The core must
    // outlive the bus.
    void addCart(CartCore& core, const UsbFaults& faults);
    // Builds the test bed with every cart added so far; false with error() set.
    bool start();
    // Runs argv under the preload in a process group of its own, forwarding SIGINT,
    // SIGTERM, SIGHUP and SIGQUIT to it once each (also when they were sent to our
    // whole group) and stopping it with us on Ctrl+Z; serves the bus until it ends.
    // Returns its exit status (128 + signal when a signal ended it), or -1 when it could not start.
    int run(const std::vector<std::string>& argv);
    const std::string& error() const { return error_; }

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::string error_;
};

} // namespace cartemu
