#pragma once
// UTF-8 inside, UTF-16 at every Win32 call: the one conversion the Win32 twins use.
#include <optional>
#include <string>
#include <string_view>

namespace platform::win32 {

// Nothing when `text` is not valid UTF-8 (a name that cannot be spelt for Windows).
std::optional<std::wstring> toWide(std::string_view text);
// UTF-16 from Windows to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string fromWide(std::wstring_view text);

// A UTF-8 path as the W file calls take it: '/' turned into '\', made absolute,
// and given the "\\?\" prefix (or "\\?\UNC\" for a share), so that paths
// past MAX_PATH work too. Nothing when the path is not UTF-8.
std::optional<std::wstring> toWidePath(std::string_view path);
// The other way: the prefix taken off again.
std::string fromWidePath(std::wstring_view path);

} // namespace platform::win32
