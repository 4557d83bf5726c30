// The emulator's FIFOs on POSIX: what a killed emulator leaves behind is taken
// over; a live one's are not.
#include "tests/operations/test_support.h"
#include "tools/cartemu/emulator_process.h"
#include "vandrel/link/emulated_transport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

using namespace carttest;
using cartemu::EmulatorProcess;

TEST(EmulatorE2E, ReplacesAStaleDirectoryButNotALiveOne)
{
    cartemu::PrivateRuntimeDir runtime;
    // What a killed emulator leaves behind: the FIFOs, and nobody reading them.
    const std::string stale = runtime.path() + "/quorrel/" + std::string(vandrel::DefaultEmulatedDeviceName);
    std::filesystem::create_directories(stale);
    ASSERT_EQ(::mkfifo((stale + "/PIPE00").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((stale + "/PIPE01").c_str(), 0600), 0);

    EmulatorProcess first;
    ASSERT_TRUE(first.start()) << first.error();
    EXPECT_EQ(first.devicePath(), stale);
    EmulatorProcess second;
    EXPECT_FALSE(second.start());
    EXPECT_TRUE(std::filesystem::exists(stale + "/PIPE01")); // the live one keeps its FIFOs

    EXPECT_EQ(detectedLine(), "Quorrel is detected!");
}
