/*
 * Switches the calling thread to a UTF-8 character classification for a Utf8CharacterSet's life,
 * and back afterwards.
 */
#include "common/platform/locale.h"

#include <locale.h>

namespace platform::locale {

Utf8CharacterSet::Utf8CharacterSet()
{
    // Built once for all objects; stays null when neither name exists.
    static const locale_t utf8 = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
        if (!l) l = ::newlocale(LC_CTYPE_MASK, "C.utf8", locale_t(nullptr));
        return l;
    }();
    if (utf8) previous_ = static_cast<void*>(::uselocale(utf8));
}

Utf8CharacterSet::~Utf8CharacterSet()
{
    if (previous_) ::uselocale(static_cast<locale_t>(previous_));
}

} // namespace platform::locale
