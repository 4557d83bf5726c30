#include "common/platform/locale.h"

namespace platform::locale {

// Nothing to switch: the callers ask libarchive for UTF-8 and wide names,
// which it converts from and to UTF-16 without the locale's code page.
Utf8CharacterSet::Utf8CharacterSet() = default;
Utf8CharacterSet::~Utf8CharacterSet() = default;

} // namespace platform::locale
