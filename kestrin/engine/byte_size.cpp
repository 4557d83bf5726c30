#include "kestrin/engine/byte_size.h"

#include <cstdio>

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
    char text[48];
    if (hundredths < 1000)
        std::snprintf(text, sizeof text, "%llu.%02llu %s", (unsigned long long)(hundredths / 100),
                      (unsigned long long)(hundredths % 100), Units[unit]);
    else if (hundredths < 10000)
        std::snprintf(text, sizeof text, "%llu.%llu %s", (unsigned long long)(hundredths / 100),
                      (unsigned long long)(hundredths / 10 % 10), Units[unit]);
    else
        std::snprintf(text, sizeof text, "%llu %s", (unsigned long long)(hundredths / 100), Units[unit]);
    return text;
}

} // namespace kestrin
