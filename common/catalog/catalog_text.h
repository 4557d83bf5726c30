#pragma once
// The text of DAT files, in and out: a DAT is read as UTF-8 whatever its bytes
// are, and a fixdat holds only what XML 1.0 allows. Plain C++, no locale.
#include <string>
#include <string_view>

namespace catalog::detail {

// True when every byte sequence is well-formed UTF-8 (no overlong forms, no
// surrogates, nothing past U+10FFFF).
bool isUtf8(std::string_view text);

// A DAT's text as UTF-8: the text itself when it is UTF-8; otherwise decoded
// from the 8-bit encoding its XML declaration names (ISO-8859-1, ISO-8859-15,
// Windows-1252), else from Windows-1252, the encoding DAT tools have always
// assumed. A decoded text is kept in `storage`. Line breaks stay where they
// were, so line numbers of errors do not move.
std::string_view decodeDatText(std::string_view text, std::string& storage);

// Appends text escaped for an XML 1.0 attribute or element: the markup
// characters as entities; tab, line breaks, DEL and C1 controls as character
// references; what XML 1.0 cannot hold at all (the other C0 controls, NUL
// included, U+FFFE, U+FFFF) and bytes that are not UTF-8 as U+FFFD. Reading it
// back gives fixdatText(text).
void appendXmlEscaped(std::string& out, std::string_view text);

} // namespace catalog::detail
