#include "common/platform/win32/wide_text.h"

#include <climits>

#include <windows.h>

namespace platform::win32 {

std::optional<std::wstring> toWide(std::string_view text)
{
    if (text.empty()) return std::wstring();
    if (text.size() > std::size_t(INT_MAX)) return std::nullopt;
    const int size = int(text.size());
    const int wide = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (wide <= 0) return std::nullopt;
    std::wstring out(std::size_t(wide), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), wide) != wide)
        return std::nullopt;
    return out;
}

std::string fromWide(std::wstring_view text)
{
    if (text.empty() || text.size() > std::size_t(INT_MAX)) return std::string();
    const int size = int(text.size());
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::string();
    std::string out(std::size_t(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), bytes, nullptr, nullptr);
    return out;
}

} // namespace platform::win32
