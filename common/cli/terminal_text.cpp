#include "common/cli/terminal_text.h"

#include "common/platform/console.h"
#include "common/text/utf8.h"

namespace cli {
namespace {

// Length of the valid UTF-8 sequence at the start of s and its code point;
// 0 when the first byte does not start one.
std::size_t decodeOne(std::string_view s, char32_t& out) { return common::decodeUtf8(s, out); }

bool isPlainByte(char c) { return c >= 0x20 && c < 0x7F; }

bool isControl(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0); }

// Characters that reorder the text around them or end its line on a terminal
// that follows the bidirectional algorithm: the marks and embeddings, the
// overrides and isolates, the Arabic letter mark, and the line and paragraph
// separators.
bool isBidiOrSeparator(char32_t c)
{
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)
           || c == 0x2028 || c == 0x2029;
}

bool needsEscape(char32_t c) { return isControl(c) || isBidiOrSeparator(c); }

void appendOctal(std::string& out, unsigned char byte)
{
    out += '\\';
    out += char('0' + ((byte >> 6) & 7));
    out += char('0' + ((byte >> 3) & 7));
    out += char('0' + (byte & 7));
}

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
        } else if (needsEscape(c)) {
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
    // ASCII is one cell a byte; the width table is asked only past it.
    std::size_t ascii = 0;
    while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
    cells += ascii;
    text.remove_prefix(ascii);
    if (text.empty()) return cells;
    while (!text.empty()) {
        char32_t c = 0;
        std::size_t length = decodeOne(text, c);
        if (length == 0) {
            ++cells;
            length = 1;
        } else {
            cells += platform::console::cellWidth(c);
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

std::string jsonControlsEscaped(std::string_view json)
{
    static constexpr char Hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(json.size());
    while (!json.empty()) {
        char32_t c = 0;
        std::size_t length = decodeOne(json, c);
        if (length == 0) { // no serializer writes one, but a lone 0x9B is still a CSI
            out += "\\ufffd";
            length = 1;
        } else if (needsEscape(c) && c != '\n' && c != '\t' && c != '\r') { // those three: the layout
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += Hex[(c >> shift) & 15];
        } else {
            out.append(json.substr(0, length));
        }
        json.remove_prefix(length);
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
