#include "common/catalog/catalog_text.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "common/catalog/catalog.h"
#include "common/text/utf8.h"

namespace catalog {
namespace detail {
namespace {

enum class Encoding { Latin1, Latin9, Windows1252 };

// Windows-1252's 0x80-0x9F; the five bytes it leaves undefined keep their
// Latin-1 code points, as DAT tools and browsers read them.
constexpr std::array<char16_t, 32> windows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char32_t decodeByte(unsigned char b, Encoding encoding)
{
    if (encoding == Encoding::Windows1252 && b >= 0x80 && b < 0xA0) return windows1252High[b - 0x80];
    if (encoding == Encoding::Latin9) {
        switch (b) {
        case 0xA4: return 0x20AC;
        case 0xA6: return 0x0160;
        case 0xA8: return 0x0161;
        case 0xB4: return 0x017D;
        case 0xB8: return 0x017E;
        case 0xBC: return 0x0152;
        case 0xBD: return 0x0153;
        case 0xBE: return 0x0178;
        default: break;
        }
    }
    return b;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

// The encoding an XML declaration at the start of the text names, if any.
std::string declaredEncoding(std::string_view text)
{
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || text.substr(start, 5) != "<?xml") return {};
    const std::size_t end = text.find("?>", start);
    const std::string_view declaration = text.substr(start, end == std::string_view::npos ? 200 : end - start);
    const std::size_t key = declaration.find("encoding");
    if (key == std::string_view::npos) return {};
    const std::size_t quote = declaration.find_first_of("\"'", key);
    if (quote == std::string_view::npos) return {};
    const std::size_t close = declaration.find(declaration[quote], quote + 1);
    if (close == std::string_view::npos) return {};
    std::string name(declaration.substr(quote + 1, close - quote - 1));
    for (char& c : name) c = lowerAscii(c);
    return name;
}

Encoding encodingNamed(const std::string& name)
{
    static constexpr const char* latin1[] = {"iso-8859-1", "iso_8859-1", "iso8859-1", "latin1", "latin-1", "l1"};
    static constexpr const char* latin9[] = {"iso-8859-15", "iso_8859-15", "iso8859-15", "latin9", "latin-9"};
    for (const char* n : latin1)
        if (name == n) return Encoding::Latin1;
    for (const char* n : latin9)
        if (name == n) return Encoding::Latin9;
    // windows-1252 and cp1252 by name; anything else (a UTF-8 claim the bytes
    // belie, a name we do not know) the way DAT tools fall back.
    return Encoding::Windows1252;
}

} // namespace

bool isUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        // ASCII eight bytes at a time: nearly all of a DAT.
        if (i + 8 <= text.size()) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        char32_t c;
        const std::size_t n = common::decodeUtf8(text.substr(i), c);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string_view decodeDatText(std::string_view text, std::string& storage)
{
    if (isUtf8(text)) return text;
    const Encoding encoding = encodingNamed(declaredEncoding(text));
    storage.clear();
    storage.reserve(text.size() + text.size() / 8);
    for (char byte : text) {
        const auto b = static_cast<unsigned char>(byte);
        if (b < 0x80)
            storage += byte;
        else
            common::appendUtf8(storage, decodeByte(b, encoding));
    }
    return storage;
}

namespace {

// What XML 1.0 can hold at all (its Char production).
bool xmlChar(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD)
        || (c >= 0x10000 && c <= 0x10FFFF);
}

constexpr char32_t Replacement = 0xFFFD;

} // namespace

void appendXmlEscaped(std::string& out, std::string_view text)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        std::size_t n = common::decodeUtf8(text.substr(i), c);
        if (n == 0) { // a byte that is no UTF-8
            c = Replacement;
            n = 1;
        }
        if (!xmlChar(c)) c = Replacement;
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            // Tab, line breaks, DEL and C1 as references: an attribute keeps
            // them through a reader's normalisation, and a terminal showing
            // the file never acts on them.
            if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
                out += "&#x";
                if (c >= 0x10) out += digits[c >> 4];
                out += digits[c & 15];
                out += ';';
            } else if (c == Replacement) { // also what stood for a character XML cannot hold
                common::appendUtf8(out, c);
            } else {
                out.append(text.substr(i, n));
            }
        }
        i += n;
    }
}

} // namespace detail

std::string fixdatText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        std::size_t n = common::decodeUtf8(text.substr(i), c);
        if (n == 0 || !detail::xmlChar(c)) {
            common::appendUtf8(out, detail::Replacement);
            i += n == 0 ? 1 : n;
            continue;
        }
        out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

} // namespace catalog
