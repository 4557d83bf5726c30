/*
 * Converts UTF-8 to UTF-16 and back with the Win32 code-page calls, each call pair sizing the
 * output first and filling it second. toWidePath builds on toWide, then swaps slashes, makes the
 * path absolute and adds the long-path prefix; fromWidePath strips that prefix and passes the rest
 * to fromWide.
 */
#include "common/platform/win32/wide_text.h"

#include <climits>

#include <windows.h>

namespace platform::win32 {

std::optional<std::wstring> toWide(std::string_view text)
{
    if (text.empty()) return std::wstring();
    // The Win32 calls take an int length, so longer text cannot be passed.
    if (text.size() > std::size_t(INT_MAX)) return std::nullopt;
    const int size = int(text.size());
    const int wide = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    // Under MB_ERR_INVALID_CHARS an invalid byte also yields zero here.
    if (wide <= 0) return std::nullopt;
    std::wstring out(std::size_t(wide), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), wide) != wide)
        return std::nullopt;
    return out;
}

std::string fromWide(std::wstring_view text)
{
    // Too long or failing input gives an empty string, like empty input.
    if (text.empty() || text.size() > std::size_t(INT_MAX)) return std::string();
    const int size = int(text.size());
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::string();
    std::string out(std::size_t(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), bytes, nullptr, nullptr);
    return out;
}

std::optional<std::wstring> toWidePath(std::string_view path)
{
    auto wide = toWide(path);
    if (!wide || wide->empty()) return wide;
    for (auto& c : *wide)
        if (c == L'/') c = L'\\';
    if (wide->rfind(L"\\\\?\\", 0) == 0) return wide; // already in that form
    // Relative names and "C:\a\..\b" become one absolute path; the prefix
    // turns off that processing, so it has to happen first.
    const DWORD needed = ::GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
    if (needed == 0) return std::nullopt;
    std::wstring full(needed, L'\0');
    const DWORD got = ::GetFullPathNameW(wide->c_str(), needed, full.data(), nullptr);
    // On success the length excludes the terminator, so a result of needed or more means the
    // buffer fell short.
    if (got == 0 || got >= needed) return std::nullopt;
    full.resize(got);
    // "\\srv\share\a" becomes "\\?\UNC\srv\share\a", the two leading backslashes dropped.
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::string fromWidePath(std::wstring_view path)
{
    // Skipping the 8 characters of "\\?\UNC\" and restoring "\\" turns "\\?\UNC\srv\x" back into
    // "\\srv\x".
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return "\\\\" + fromWide(path.substr(8));
    if (path.rfind(L"\\\\?\\", 0) == 0) return fromWide(path.substr(4));
    return fromWide(path);
}

} // namespace platform::win32
