#pragma once
// The three rearrangements of the bytes of each 4-byte word that turn one N64
// byte order into another, done on 64-bit lanes (two words at a time) so the
// compiler makes fast code of them even where it does not vectorise, and a
// pass over an image runs near memory speed. Header only: both programs use it.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace wordlanes {

static_assert(std::endian::native == std::endian::little, "the lanes assume a little-endian host");

// B A D C: the bytes of each pair swapped.
inline std::uint64_t pairSwap(std::uint64_t x)
{
    return ((x & 0x00FF00FF00FF00FFull) << 8) | ((x >> 8) & 0x00FF00FF00FF00FFull);
}
// C D A B: the halves of each word swapped.
inline std::uint64_t halfSwap(std::uint64_t x)
{
    return ((x & 0x0000FFFF0000FFFFull) << 16) | ((x >> 16) & 0x0000FFFF0000FFFFull);
}
// D C B A: each word reversed. Reversing all eight bytes also swaps the two
// words; rotating puts them back.
inline std::uint64_t reverse(std::uint64_t x)
{
    const std::uint64_t y = __builtin_bswap64(x);
    return (y << 32) | (y >> 32);
}

// Op over every whole word of p[0, length); a last odd word too.
template <std::uint64_t (*Op)(std::uint64_t)>
void apply(std::uint8_t* p, std::size_t length)
{
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, p + i, 8);
        v = Op(v);
        std::memcpy(p + i, &v, 8);
    }
    if (i + 4 <= length) {
        std::uint64_t v = 0;
        std::memcpy(&v, p + i, 4);
        v = Op(v);
        std::memcpy(p + i, &v, 4);
    }
}

} // namespace wordlanes
