#pragma once
// The image the patch fuzz target applies every input to, and that its seeds
// are made against: small, so each run is cheap, with an N64 header.
#include <cstdint>
#include <vector>

#include "tools/romgen/romgen.h"

namespace fuzzpatch {

inline constexpr std::size_t SourceSize = 64 * 1024;
// What a fuzzed patch may make: a few times the source, far below a real image.
inline constexpr std::uint64_t MaxResult = 1u << 20;

inline std::vector<std::uint8_t> source()
{
    std::vector<std::uint8_t> image = romgen::makeHeader(romgen::RomSpec{});
    image.resize(SourceSize);
    for (std::size_t i = 64; i < image.size(); ++i) image[i] = std::uint8_t(i * 31 + (i >> 8));
    return image;
}

} // namespace fuzzpatch
