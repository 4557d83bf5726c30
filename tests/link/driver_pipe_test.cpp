// The cart driver's pipes on Windows, without the hardware: the SetupAPI search
// finds no cart and says nothing more, the default link then reports "not
// found" cleanly, and the driver messages name what to install.
#include "vandrel/link/cart_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vandrel;

TEST(DriverPipes, WithoutACartTheSearchFindsNothingAndTheOpenSaysOnlyNotFound)
{
    auto backend = makeDriverPipeBackend();
    std::vector<std::string> paths;
    backend->listDevicePaths(paths);
    EXPECT_EQ(paths, std::vector<std::string>{}); // no cart on this machine (nor under Wine)
    // The fallback path is the driver's kind of path, and opening it is no cart, not a refusal.
    EXPECT_TRUE(backend->ownsPath(FallbackDevicePath));
    EXPECT_EQ(backend->openPipe(std::string(FallbackDevicePath) + std::string(ReadPipeSuffix)), nullptr);
    EXPECT_EQ(backend->lastOpenFailure(), OpenFailure::None);
    EXPECT_FALSE(backend->ownsPath("\\\\.\\pipe\\quorrel\\usb#vid_0a3c&pid_0002#emulated"));
    EXPECT_FALSE(backend->ownsPath("usb#vid_0a3c&pid_0002#1-2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}")); // libusb's

    std::vector<std::string> log;
    std::vector<std::unique_ptr<CartBackend>> backends;
    backends.push_back(makeDriverPipeBackend());
    CartLink link(std::move(backends));
    link.setLog([&](std::string_view line) { log.emplace_back(line); });
    EXPECT_FALSE(link.OpenCartLink());
    EXPECT_EQ(log, std::vector<std::string>{"Quorrel is not found!"});
}

TEST(DriverPipes, TheMessagesSayWhichDriverAndHowToInstallIt)
{
    const std::string noDriver(openFailureReason(OpenFailure::NoDriver));
    for (const char* words : {"Reason: the cart is plugged in", "the cart's own driver", "PIPE00 and PIPE01", "WinUSB",
                              "Device Manager", "USB\\VID_0A3C&PID_0002", "WinUsb Device",
                              "\"The real cart on Windows\" in the README"})
        EXPECT_NE(noDriver.find(words), std::string::npos) << words << "\n" << noDriver;
    const std::string noPermission(openFailureReason(OpenFailure::NoPermission));
    EXPECT_NE(noPermission.find("WinUSB"), std::string::npos) << noPermission;
    EXPECT_EQ(noPermission.find("udev"), std::string::npos) << noPermission; // Linux's words, not here
}

} // namespace
