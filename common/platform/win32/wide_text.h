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

} // namespace platform::win32
