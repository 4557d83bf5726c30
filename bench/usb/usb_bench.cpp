// A 64 MiB dump and a 64 MiB write by vandrel-cli through libusb, with the cart on
// cartemu's simulated USB bus, beside the same commands over the emulated FIFOs.
// The bus answers each usbfs ioctl through umockdev's socket to the test bed: a
// round trip per transfer, which the ratio shows.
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

    cartemu::EmulatorProcess emu;
    if (!emu.start()) {
        std::fprintf(stderr, "%s\n", emu.error().c_str());
        return 1;
    }
    // Keep each one's best round, alternating which goes first, so a busy moment of
    // the shared machine does not decide the ratio.
    double fifoDump = 1e9, usbDump = 1e9, fifoWrite = 1e9, usbWrite = 1e9, t = 0;
    bool ok = true;
    for (int r = 0; r < rounds && ok; ++r) {
        auto fifo = [&] {
            ok = timed(dump, t) == 0 && ok;
            fifoDump = std::min(fifoDump, t);
            ok = timed(write, t) == 0 && ok;
            fifoWrite = std::min(fifoWrite, t);
        };
        auto usb = [&] {
            ok = timed(onBus(dump), t) == 0 && ok;
            usbDump = std::min(usbDump, t);
            ok = timed(onBus(write), t) == 0 && ok;
            usbWrite = std::min(usbWrite, t);
        };
        if (r % 2 == 0) {
            fifo();
            usb();
        } else {
            usb();
            fifo();
        }
    }
    if (!ok) {
        std::fprintf(stderr, "a dump or write failed\n");
        return 1;
    }
    const double mib = 64;
    std::printf("best of %d rounds, 64 MiB each, vandrel-cli against cartemu\n", rounds);
    std::printf("%-10s usbfs (simulated bus) %7.1f MiB/s   FIFOs %7.1f MiB/s   ratio (time) %.2f  (goal <= 1.3)\n",
                "ROM dump", mib / usbDump, mib / fifoDump, usbDump / fifoDump);
    std::printf("%-10s usbfs (simulated bus) %7.1f MiB/s   FIFOs %7.1f MiB/s   ratio (time) %.2f  (goal <= 1.3)\n",
                "ROM write", mib / usbWrite, mib / fifoWrite, usbWrite / fifoWrite);
    return 0;
}
