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
// every other control character (C0, DEL, C1), every bidirectional control
// (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069), the line and
// paragraph separators (U+2028, U+2029) and every byte that is not part of
// valid UTF-8 becomes a backslash and three octal digits per byte, as `ls -b`
// shows them ("\033", U+202E as "\342\200\256"). The result holds no control
// byte at all and cannot reorder or break the line it is on.
std::string printable(std::string_view bytes);

// JSON text as a serializer wrote it, with the same characters as printable()
// escapes written as \uXXXX wherever they stand (they can only stand inside
// strings; a serializer escapes C0 itself and leaves DEL, C1 and the
// bidirectional controls raw). Newline, tab and carriage return are left: the
// serializer uses them only for layout. A byte that is not UTF-8 becomes \ufffd.
std::string jsonControlsEscaped(std::string_view json);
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
