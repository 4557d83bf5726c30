#pragma once
// Why a system call failed, in words: the C library's own English description
// of the errno code, plain ASCII whatever the process locale. strerror()
// follows LC_MESSAGES and may answer in a character set that is not UTF-8,
// which a terminal line would show as escaped bytes.
#include <cstring>
#include <string>

namespace common {

inline std::string errnoReason(int code)
{
    if (const char* description = ::strerrordesc_np(code)) return description;
    return "error " + std::to_string(code);
}

} // namespace common
