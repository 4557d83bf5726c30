#include "kestrin/engine/byte_size.h"

#include <string>

namespace kestrin {

std::string formatByteSize(std::uint64_t bytes)
{
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    // The unit is the largest that keeps the figure under 1000 (1000 KB shows as
    // "0.97 MB"), so three significant digits always fit.
    static constexpr const char* Units[] = {"KB", "MB", "GB"};
    int unit = 0;
    unsigned __int128 scale = 1024;
    while (unit < 2 && bytes >= 1000 * scale) {
        scale *= 1024;
        ++unit;
    }
    // Further digits are dropped, never rounded up.
    const auto hundredths = std::uint64_t((unsigned __int128)bytes * 100 / scale);
    // Built by hand: a list formats thousands of these, and printf is slow.
    std::string text = std::to_string(hundredths / 100);
    if (hundredths < 10000) {
        text += '.';
        text += char('0' + hundredths / 10 % 10);
        if (hundredths < 1000) text += char('0' + hundredths % 10);
    }
    text += ' ';
    text += Units[unit];
    return text;
}

} // namespace kestrin
