#pragma once
// Bytes as lower-case hex digits: hashes shown, stored and written to catalogs.
#include <cstddef>
#include <cstdint>
#include <string>

namespace common {

inline std::string lowerHex(const std::uint8_t* bytes, std::size_t length)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

} // namespace common
