#pragma once
// What the cart benchmarks share: a 64 MiB cart on the emulator, and the bare dump
// loop the operations and vandrel-cli are measured against (the same blocks over
// the same link into a file, with nothing around them).
#include "tools/cartemu/emulator_process.h"
#include "tools/romgen/romgen.h"
#include "vandrel/link/cart_link.h"

#include <cstdio>
#include <memory>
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
