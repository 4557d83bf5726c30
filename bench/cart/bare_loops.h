#pragma once
// The bare dump loop the benchmarks measure the operations and vandrel-cli against:
// the same blocks over the same link into a file, with nothing around them.
#include "vandrel/link/cart_link.h"

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace cartbench {

inline constexpr std::size_t Total = 0x4000000;
inline constexpr std::size_t Blocks = Total / vandrel::BlockSize;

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
