#pragma once
// What the cart benchmarks share: a 64 MiB cart on the emulator, and the bare dump
// loop the operations and vandrel-cli are measured against (the same blocks over
// the same link into a file, with nothing around them).
#include "tools/cartemu/emulator_process.h"
#include "tools/romgen/romgen.h"
#include "vandrel/link/cart_link.h"

#include <cstdio>
#include <memory>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace cartbench {

inline constexpr std::size_t Total = 0x4000000;
inline constexpr std::size_t Blocks = Total / vandrel::BlockSize;

// Writes a 64 MiB BigEndian image named BENCH to romPath and starts an emulator
// holding it; null (and said why) when either fails.
inline std::unique_ptr<cartemu::EmulatorProcess> startBenchCart(const std::string& romPath)
{
    if (!romgen::writeRom(romPath, {.size = Total, .order = romgen::Order::BigEndian, .name = "BENCH"})) {
        std::fprintf(stderr, "cannot write %s\n", romPath.c_str());
        return nullptr;
    }
    cartemu::EmulatorOptions options;
    options.rom = romPath;
    auto emu = std::make_unique<cartemu::EmulatorProcess>(options);
    if (!emu->start()) {
        std::fprintf(stderr, "emulator: %s\n", emu->error().c_str());
        return nullptr;
    }
    return emu;
}

// Where the two sides run. Left to the scheduler, the emulator and the host
// share one core for part of some runs and not of others (wake-ups pull them
// together, the balancer pulls them apart): the same 64 MiB write then takes
// 70, 100, 120 or 200 ms. A cart is hardware beside the host, so the emulator
// gets a core of its own, the second of those this process may use, and the
// host - every thread of it, the bare loops as the operations - the first.
// With one core allowed both stay on it. Returns the line that says so.
inline std::string placeHostAndCart(pid_t emulator)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return "placement: left to the scheduler (affinity unknown)";
    int cores[2] = {-1, -1};
    for (int c = 0, found = 0; c < CPU_SETSIZE && found < 2; ++c)
        if (CPU_ISSET(c, &allowed))
            cores[found++] = c;
    if (cores[1] < 0)
        cores[1] = cores[0];
    auto pin = [](pid_t pid, int core) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(core, &one);
        return ::sched_setaffinity(pid, sizeof one, &one) == 0;
    };
    if (!pin(emulator, cores[1]) || !pin(0, cores[0]))
        return "placement: left to the scheduler (pinning refused)";
    return "placement: host on core " + std::to_string(cores[0]) + ", emulator on core " + std::to_string(cores[1]);
}

// flush: fsync the file before closing, as a program that keeps its dumps safe does.
inline bool bareDump(vandrel::CartLink& link, const std::string& path, bool flush = false)
{
    if (!link.OpenCartLink() || !link.SetCartAddress(0))
        return false;
    std::FILE* f = std::fopen(path.c_str(), "w+b");
    if (!f)
        return false;
    std::vector<char> buffer(1 << 20);
    std::setvbuf(f, buffer.data(), _IOFBF, buffer.size());
    bool ok = true;
    for (std::size_t i = 0; i < Blocks && ok; ++i)
        ok = link.ReadCartBlock(vandrel::ReadRom, link.DataBlock.data())
            && std::fwrite(link.DataBlock.data(), 1, vandrel::BlockSize, f) == vandrel::BlockSize;
    if (flush)
        ok = std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0 && ok;
    return (std::fclose(f) == 0) && ok;
}

} // namespace cartbench
