#include "common/cli/terminal_text.h"

#include <clocale>
#include <cwchar>
#include <locale.h>

namespace cli {
namespace {

// Length of the valid UTF-8 sequence at the start of s and its code point;
// 0 when the first byte does not start one.
std::size_t decodeOne(std::string_view s, char32_t& out)
{
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t length = 0;
    char32_t value = 0, least = 0;
    if ((b0 & 0xE0) == 0xC0) {
        length = 2, value = b0 & 0x1F, least = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, value = b0 & 0x0F, least = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, value = b0 & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return 0;
        value = (value << 6) | (b & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    out = value;
    return length;
}

bool isPlainByte(char c) { return c >= 0x20 && c < 0x7F; }

bool isControl(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0); }

void appendOctal(std::string& out, unsigned char byte)
{
    out += '\\';
    out += char('0' + ((byte >> 6) & 7));
    out += char('0' + ((byte >> 3) & 7));
    out += char('0' + (byte & 7));
}

// The widths of C.UTF-8, whatever locale the process runs in.
class Utf8Widths {
public:
    Utf8Widths() : locale_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr))) {}
    ~Utf8Widths()
    {
        if (locale_) ::freelocale(locale_);
    }
    Utf8Widths(const Utf8Widths&) = delete;
    Utf8Widths& operator=(const Utf8Widths&) = delete;

    std::size_t of(char32_t c) const
    {
        if (c < 0x80 || !locale_) return 1;
        const locale_t before = ::uselocale(locale_);
        const int width = ::wcwidth(static_cast<wchar_t>(c));
        ::uselocale(before);
        return width < 0 ? 1 : std::size_t(width);
    }

private:
    locale_t locale_;
};

} // namespace

std::string printable(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        // Runs of printable ASCII, nearly every name, go over as they are.
        std::size_t plain = 0;
        while (plain < bytes.size() && isPlainByte(bytes[plain])) ++plain;
        if (plain > 0) {
            out.append(bytes.substr(0, plain));
            bytes.remove_prefix(plain);
            continue;
        }
        char32_t c = 0;
        const std::size_t length = decodeOne(bytes, c);
        if (length == 0) {
            appendOctal(out, static_cast<unsigned char>(bytes[0]));
            bytes.remove_prefix(1);
            continue;
        }
        if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (isControl(c)) {
            for (std::size_t i = 0; i < length; ++i) appendOctal(out, static_cast<unsigned char>(bytes[i]));
        } else {
            out.append(bytes.substr(0, length));
        }
        bytes.remove_prefix(length);
    }
    return out;
}

bool isPlainAscii(std::string_view text)
{
    for (const char c : text)
        if (!isPlainByte(c)) return false;
    return true;
}

std::size_t displayWidth(std::string_view text)
{
    std::size_t cells = 0;
    // ASCII is one cell a byte; the locale is asked only past it.
    std::size_t ascii = 0;
    while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
    cells += ascii;
    text.remove_prefix(ascii);
    if (text.empty()) return cells;
    static const Utf8Widths widths;
    while (!text.empty()) {
        char32_t c = 0;
        std::size_t length = decodeOne(text, c);
        if (length == 0) {
            ++cells;
            length = 1;
        } else {
            cells += widths.of(c);
        }
        text.remove_prefix(length);
    }
    return cells;
}

std::string padded(std::string_view text, std::size_t width)
{
    std::string out(text);
    const std::size_t cells = displayWidth(text);
    if (cells < width) out.append(width - cells, ' ');
    return out;
}

std::string percentEncoded(std::string_view bytes)
{
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (b >= 0x20 && b < 0x7F && b != '%') {
            out += ch;
        } else {
            out += '%';
            out += Hex[b >> 4];
            out += Hex[b & 15];
        }
    }
    return out;
}

bool isValidUtf8(std::string_view bytes)
{
    while (!bytes.empty()) {
        char32_t c = 0;
        const std::size_t length = decodeOne(bytes, c);
        if (length == 0) return false;
        bytes.remove_prefix(length);
    }
    return true;
}

std::string_view trimmedBlanks(std::string_view text)
{
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 32) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32) text.remove_suffix(1);
    return text;
}

} // namespace cli
