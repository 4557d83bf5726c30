#pragma once
// The three rearrangements of the bytes of each 4-byte word that turn one N64
// byte order into another. A pass over an image goes 16 bytes at a time in the
// compiler's vector types (SSE2 on every x86-64, nothing more asked of the
// processor), the rest two words at a time on 64-bit lanes, so it runs near the
// speed of the cache: a ROM write makes it over every block it sends. Header
// only: both programs use it.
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

namespace detail {

using Halves = std::uint16_t __attribute__((vector_size(16)));
using Words = std::uint32_t __attribute__((vector_size(16)));

// What each rearrangement is on vector lanes: the halves of each word swapped,
// then the bytes of each half. Told by specialisation, not by comparing the
// functions' addresses, which some builds (the sanitizers') cannot do at
// compile time. Any other Op goes on 64-bit lanes alone.
template <std::uint64_t (*Op)(std::uint64_t)>
struct VectorShape {
    static constexpr bool known = false, swapHalves = false, swapBytes = false;
};
template <>
struct VectorShape<pairSwap> {
    static constexpr bool known = true, swapHalves = false, swapBytes = true;
};
template <>
struct VectorShape<halfSwap> {
    static constexpr bool known = true, swapHalves = true, swapBytes = false;
};
template <>
struct VectorShape<reverse> {
    static constexpr bool known = true, swapHalves = true, swapBytes = true;
};

// Op on eight 16-bit or four 32-bit lanes at once: whole-lane shifts, no masks.
template <std::uint64_t (*Op)(std::uint64_t)>
inline Words onVector(Words w)
{
    if constexpr (VectorShape<Op>::swapHalves)
        w = (w << 16) | (w >> 16);
    if constexpr (VectorShape<Op>::swapBytes) {
        Halves h = reinterpret_cast<Halves>(w);
        w = reinterpret_cast<Words>((h << 8) | (h >> 8));
    }
    return w;
}

} // namespace detail

// Op over every whole word of p[0, length); a last odd word too.
template <std::uint64_t (*Op)(std::uint64_t)>
void apply(std::uint8_t* p, std::size_t length)
{
    std::size_t i = 0;
    if constexpr (detail::VectorShape<Op>::known) {
        for (; i + 16 <= length; i += 16) {
            detail::Words w;
            std::memcpy(&w, p + i, sizeof w);
            w = detail::onVector<Op>(w);
            std::memcpy(p + i, &w, sizeof w);
        }
    }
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
