// A 64 MiB dump and a 64 MiB write by vandrel-cli through libusb, with the cart on
// cartemu's simulated USB bus, beside a bare libusb loop making the same
// transfers on the same bus (usb_bare_loop); the same commands over the emulated
// FIFOs are shown for reference.
// The bus answers each usbfs ioctl through umockdev's socket to the test bed: a
// round trip per transfer, which both sides pay alike.
#include "bench/support/goal.h"
#include "tools/cartemu/emulator_process.h"
#include "tools/romgen/romgen.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs argv with stdout and stderr to /dev/null; its exit status, and the seconds taken.
int timed(const std::vector<std::string>& args, double& seconds)
{
    ::sync(); // the previous dump's dirty pages must not land in this measurement
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child's output is not measured; a failed redirect only adds noise.
        if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) ::_exit(127);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

} // namespace

int main(int argc, char** argv)
{
    if (!CARTEMU_HAS_USB) {
        std::printf("skipped: cartemu was built without umockdev, so there is no simulated USB bus\n");
        return 0;
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    cartemu::PrivateRuntimeDir runtime;
    const std::string work = runtime.path();
    const std::string image = work + "/bench.z64";
    if (!romgen::writeRom(image, {.size = 64u << 20, .order = romgen::Order::BigEndian, .name = "BENCH"}))
        return 1;
    const std::string cli = VANDREL_CLI_PATH;
    const std::vector<std::string> dump{cli, "read", "rom", "-o", work + "/dump.v64", "--force", "--quiet"};
    const std::vector<std::string> write{cli, "write", "rom", image, "--no-erase", "--quiet"};
    auto onBus = [&](const std::vector<std::string>& program) {
        std::vector<std::string> a{cartemu::EmulatorProcess::binaryPath(), "--usb", "--erase-ms", "0", "--"};
        a.insert(a.end(), program.begin(), program.end());
        return a;
    };

    const std::string bare = USB_BARE_LOOP_PATH;
    const std::vector<std::string> bareDump{bare, "dump", work + "/bare.v64"};
    const std::vector<std::string> bareWrite{bare, "write", image};

    cartemu::EmulatorProcess emu;
    if (!emu.start()) {
        std::fprintf(stderr, "%s\n", emu.error().c_str());
        return 1;
    }
    // Each figure is the best round; which side goes first alternates, so a busy
    // moment of the shared machine does not decide a ratio.
    double usbDump = 1e9, usbWrite = 1e9, bareDumpTime = 1e9, bareWriteTime = 1e9, fifoDump = 1e9, fifoWrite = 1e9;
    double t = 0;
    bool ok = true;
    auto best = [&](const std::vector<std::string>& program, double& into) {
        ok = timed(program, t) == 0 && ok;
        into = std::min(into, t);
    };
    for (int r = 0; r < rounds && ok; ++r) {
        if (r % 2 == 0) {
            best(onBus(dump), usbDump);
            best(onBus(bareDump), bareDumpTime);
            best(onBus(write), usbWrite);
            best(onBus(bareWrite), bareWriteTime);
        } else {
            best(onBus(bareDump), bareDumpTime);
            best(onBus(dump), usbDump);
            best(onBus(bareWrite), bareWriteTime);
            best(onBus(write), usbWrite);
        }
        best(dump, fifoDump);
        best(write, fifoWrite);
    }
    if (!ok) {
        std::fprintf(stderr, "a dump or write failed\n");
        return 1;
    }
    const double mib = 64;
    std::printf("best of %d rounds, 64 MiB each, on cartemu's simulated USB bus\n", rounds);
    bench::goal("ROM dump, vandrel-cli vs a bare libusb loop", usbDump / bareDumpTime, 1.1, "x",
                bench::figures("vandrel-cli %.1f MiB/s, loop %.1f MiB/s", mib / usbDump, mib / bareDumpTime));
    bench::goal("ROM write, vandrel-cli vs a bare libusb loop", usbWrite / bareWriteTime, 1.1, "x",
                bench::figures("vandrel-cli %.1f MiB/s, loop %.1f MiB/s", mib / usbWrite, mib / bareWriteTime));
    std::printf("for reference, over the emulated FIFOs: dump %.1f MiB/s (the bus takes %.2fx its time), "
                "write %.1f MiB/s (%.2fx)\n",
                mib / fifoDump, usbDump / fifoDump, mib / fifoWrite, usbWrite / fifoWrite);
    return 0;
}
