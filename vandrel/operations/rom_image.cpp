#include "vandrel/operations/op_common.h"

#include "common/bytes/word_lanes.h"

#include <algorithm>
#include <cstring>

namespace vandrel {

namespace {

constexpr StorageInfo Table[] = {
    {0x4000000, ".v64", 0x2A, 0x25, 0x2E, 300},
    {0x8000, ".sra", 0x3A, 0x35, 0x3E, 2},
    {0x18000, ".fla", 0x4A, 0x45, 0x4E, 10},
};

bool blank(char c)
{
    return static_cast<unsigned char>(c) <= 32;
}

std::string trimmed(std::string s)
{
    auto first = std::find_if_not(s.begin(), s.end(), blank);
    auto last = std::find_if_not(s.rbegin(), s.rend(), blank).base();
    return first < last ? std::string(first, last) : std::string();
}

} // namespace

const StorageInfo& storageInfo(int storageType)
{
    return storageType >= 0 && storageType <= 2 ? Table[storageType] : Table[0];
}

std::string RomNameFromHeader(const std::uint8_t* block)
{
    std::string text;
    text.reserve(32);
    for (int i = 32; i < 64; i += 2) {
        text += static_cast<char>(block[i + 1]);
        text += static_cast<char>(block[i]);
    }
    text = trimmed(std::move(text));
    return text.substr(0, text.find('\0'));
}

void NormaliseRomByteOrder(std::uint8_t* image, std::size_t length)
{
    if (length == 0) return; // no first word to take the order from
    detail::normaliseGroups(image, length, image);
}

void detail::normaliseGroups(std::uint8_t* image, std::size_t length, const std::uint8_t* head)
{
    // Where each magic byte sits; a repeated value keeps its later place, a
    // missing one place 0.
    int at80 = 0, at37 = 0, at12 = 0, at40 = 0;
    for (int i = 0; i < 4; ++i) {
        switch (head[i]) {
        case 0x80: at80 = i; break;
        case 0x37: at37 = i; break;
        case 0x12: at12 = i; break;
        case 0x40: at40 = i; break;
        default: break;
        }
    }
    if (at37 == 0 && at80 == 1 && at40 == 2 && at12 == 3)
        return;
    // The three real orders on 64-bit lanes, two words at a time; anything else
    // byte by byte below.
    if (at37 == 1 && at80 == 0 && at40 == 3 && at12 == 2) // B A D C
        return wordlanes::apply<wordlanes::pairSwap>(image, length);
    if (at37 == 2 && at80 == 3 && at40 == 0 && at12 == 1) // C D A B
        return wordlanes::apply<wordlanes::halfSwap>(image, length);
    if (at37 == 3 && at80 == 2 && at40 == 1 && at12 == 0) // D C B A
        return wordlanes::apply<wordlanes::reverse>(image, length);
    for (std::size_t off = 0; off < length; off += 4) {
        std::uint8_t* g = image + off;
        const std::uint8_t a = g[at37], b = g[at80], c = g[at40], d = g[at12];
        g[0] = a;
        g[1] = b;
        g[2] = c;
        g[3] = d;
    }
}

bool HasRomMagic(const std::uint8_t* image, std::size_t length)
{
    if (length < 4)
        return false;
    static constexpr std::uint8_t orders[4][4] = {
        {0x80, 0x37, 0x12, 0x40}, {0x37, 0x80, 0x40, 0x12}, {0x40, 0x12, 0x37, 0x80}, {0x12, 0x40, 0x80, 0x37}};
    for (const auto& o : orders)
        if (std::equal(o, o + 4, image))
            return true;
    return false;
}

namespace {

bool sjisLead(unsigned char u)
{
    return (u >= 0x81 && u <= 0x9F) || (u >= 0xE0 && u <= 0xFC);
}

bool sjisTrail(unsigned char u)
{
    return u >= 0x40 && u <= 0xFC && u != 0x7F;
}

// True when every lead byte has its trail byte and no byte is outside the code.
bool isShiftJis(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto u = static_cast<unsigned char>(text[i]);
        if (sjisLead(u)) {
            if (i + 1 >= text.size() || !sjisTrail(static_cast<unsigned char>(text[i + 1])))
                return false;
            ++i;
        } else if (u == 0x80 || u == 0xA0 || u >= 0xFD) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string SafeFileName(std::string_view name)
{
    // Japanese titles are Shift-JIS: there a trail byte may be 0x5C, which is part
    // of its character and no separator. Any other text is taken byte by byte.
    const bool sjis = isShiftJis(name);
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const auto u = static_cast<unsigned char>(c);
        if (sjis && sjisLead(u)) {
            out += c;
            out += name[++i];
            continue;
        }
        if (u < 32 || u == 127 || c == '/' || c == '\\')
            continue;
        out += c;
    }
    // A leading dot would hide the dump in the folder, and "." or ".." is no file.
    const auto visible = out.find_first_not_of(". \t");
    out = visible == std::string::npos ? std::string() : trimmed(out.substr(visible));
    return out.empty() ? std::string("Undefined") : out;
}

int ProgressPercent(std::int64_t done, std::int64_t size)
{
    if (size <= 0 || done <= 0)
        return 0;
    const std::int64_t step = size / 100;
    const std::int64_t p = step > 0 ? done / step : done * 100 / size;
    return static_cast<int>(std::min<std::int64_t>(p, 100));
}

} // namespace vandrel
