#pragma once
// Text from outside (file and entry names, cart headers) on a terminal: bytes
// that could move the cursor, recolour the screen or split a row are shown
// escaped, columns are measured in screen cells, and JSON keeps a lossless
// ASCII form beside the readable one. UTF-8 is decoded here, never through the
// process locale, so the output is the same under LANG=C.
#include <cstddef>
#include <string>
#include <string_view>

namespace cli {

// Valid UTF-8 stays as it is; tab, newline and carriage return become \t \n \r,
// every other control character (C0, DEL, C1) and every byte that is not part
// of valid UTF-8 becomes a backslash and three octal digits, as `ls -b` shows
// them ("\033"). The result holds no control byte at all.
std::string printable(std::string_view bytes);

// Whether text is printable ASCII only: printable() leaves it as it is, and
// it takes one screen cell a byte.
bool isPlainAscii(std::string_view text);

// Screen cells that text takes: UTF-8 decoded, each character as wide as
// wcwidth() says in the C.UTF-8 locale (two for East Asian wide characters,
// none for combining marks); a byte that is not UTF-8 counts one cell.
std::size_t displayWidth(std::string_view text);

// Text padded with blanks to `width` screen cells (never cut).
std::string padded(std::string_view text, std::size_t width);

// Lossless and plain ASCII: printable ASCII other than '%' as it is, every
// other byte as %HH (upper-case hex), so a script decodes it back to the exact
// bytes (Python: urllib.parse.unquote_to_bytes).
std::string percentEncoded(std::string_view bytes);

// Whether bytes are valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// Leading and trailing characters of code 32 or below removed (a cart
// header's padding).
std::string_view trimmedBlanks(std::string_view text);

} // namespace cli
