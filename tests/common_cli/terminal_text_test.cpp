// Names from outside shown on a terminal: hostile bytes escaped, widths in
// screen cells, and the lossless form that JSON carries.
#include <gtest/gtest.h>

#include <clocale>

#include <nlohmann/json.hpp>

#include "common/cli/json_text.h"
#include "common/cli/terminal_text.h"

namespace {

TEST(TerminalText, PrintableEscapesEveryControlAndStrayByte)
{
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"Game.z64", "Game.z64"},
        {"M\xC3\xA1rio.z64", "M\xC3\xA1rio.z64"},                     // Mário: valid UTF-8 kept
        {"\xE3\x82\xBC\xE3\x83\xAB\xE3\x83\x80.v64", "\xE3\x82\xBC\xE3\x83\xAB\xE3\x83\x80.v64"}, // ゼルダ
        {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
        {"\x1b[2J\x1b]0;owned\x07.z64", "\\033[2J\\033]0;owned\\007.z64"},
        {"del\x7f", "del\\177"},
        {"c1\xC2\x9B" "31m", "c1\\302\\23331m"},                          // U+009B, the 8-bit CSI
        {"caf\xE9.z64", "caf\\351.z64"},                                 // Latin-1 é: not UTF-8
        {"\xC0\xAF", "\\300\\257"},                                      // overlong '/'
        {"\xED\xA0\x80", "\\355\\240\\200"},                             // a surrogate
        {"cut\xE3\x82", "cut\\343\\202"},                                // a sequence cut short
        {std::string("nul\0x", 5), "nul\\000x"},
        // Bidirectional controls and separators: each would reorder or break the row.
        {"a\xE2\x80\xAE" "46v.z64", "a\\342\\200\\25646v.z64"},            // U+202E right-to-left override
        {"\xE2\x81\xA6x\xE2\x81\xA9", "\\342\\201\\246x\\342\\201\\251"}, // U+2066 isolate .. U+2069 pop
        {"\xE2\x81\xA7\xE2\x81\xA8", "\\342\\201\\247\\342\\201\\250"},   // U+2067, U+2068
        {"l\xE2\x80\xA8p\xE2\x80\xA9", "l\\342\\200\\250p\\342\\200\\251"}, // U+2028, U+2029
        {"\xE2\x80\x8E\xE2\x80\x8F", "\\342\\200\\216\\342\\200\\217"},   // U+200E, U+200F marks
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD",
         "\\342\\200\\252\\342\\200\\253\\342\\200\\254\\342\\200\\255"}, // U+202A..U+202D
        {"\xD8\x9C", "\\330\\234"},                                     // U+061C Arabic letter mark
        // Their neighbours are ordinary text and stay.
        {"\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xD8\x9B",
         "\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xD8\x9B"}, // U+200D, U+202F, U+2065, U+206A, U+061B
    };
    for (const Case& c : cases) {
        const std::string shown = cli::printable(c.in);
        EXPECT_EQ(shown, c.out) << c.in;
        for (const char ch : shown) {
            const auto b = static_cast<unsigned char>(ch);
            EXPECT_FALSE(b < 0x20 || b == 0x7F) << "control byte left in " << shown;
        }
    }
}

// Every JSON output goes through jsonText: what a serializer leaves raw (DEL,
// C1, the bidirectional controls and separators) is escaped, the layout is
// kept, and the text parses back to the very same value.
TEST(TerminalText, JsonTextEscapesWhatTheSerializerLeavesRaw)
{
    struct Case {
        std::string name;   // a string value, UTF-8
        std::string inJson; // how it must appear between the quotes
    };
    const Case cases[] = {
        {"plain \xC3\xA9", "plain \xC3\xA9"},
        {"csi\xC2\x9B" "2J", "csi\\u009b2J"},        // U+009B
        {"nel\xC2\x85", "nel\\u0085"},                // U+0085, the C1 line break
        {"c1 \xC2\x80\xC2\x9F", "c1 \\u0080\\u009f"},
        {"del\x7F", "del\\u007f"},
        {"rlo\xE2\x80\xAEgnp", "rlo\\u202egnp"},
        {"iso\xE2\x81\xA6\xE2\x81\xA9", "iso\\u2066\\u2069"},
        {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\u2028ps\\u2029"},
        {"alm\xD8\x9C\xE2\x80\x8E", "alm\\u061c\\u200e"},
        {"esc\x1B[31m tab\t nl\n", "esc\\u001b[31m tab\\t nl\\n"}, // C0: the serializer's own escapes
        {"U+00A0\xC2\xA0 kept", "U+00A0\xC2\xA0 kept"},
    };
    for (const Case& c : cases) {
        const nlohmann::ordered_json value = {{"k", c.name}, {"list", {c.name, 1}}};
        const std::string text = cli::jsonText(value);
        EXPECT_NE(text.find("\"k\": \"" + c.inJson + "\""), std::string::npos) << text;
        EXPECT_EQ(nlohmann::ordered_json::parse(text), value) << text;
        EXPECT_EQ(text.find('\x7F'), std::string::npos) << text;
        EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos) << text;
        EXPECT_EQ(text.find("\xE2\x80\xAE"), std::string::npos) << text;
        EXPECT_NE(text.find("\n  \"list\": [\n"), std::string::npos) << "layout kept: " << text;
    }
    // Bytes that are not UTF-8 become U+FFFD, whether the serializer or this step meets them.
    EXPECT_EQ(cli::jsonText(nlohmann::json("caf\xE9")), "\"caf\xEF\xBF\xBD\"");
    EXPECT_EQ(cli::jsonControlsEscaped("\"\x9B\""), "\"\\ufffd\"");
}

TEST(TerminalText, WidthIsScreenCellsWhateverTheLocale)
{
    struct Case {
        std::string text;
        std::size_t cells;
    };
    const Case cases[] = {
        {"Game.z64", 8},
        {"M\xC3\xA1rio.z64", 9},                                     // Mário.z64: 10 bytes, 9 cells
        {"\xE3\x82\xBC\xE3\x83\xAB\xE3\x83\x80\xE3\x81\xAE\xE4\xBC\x9D\xE8\xAA\xAC.v64", 16}, // ゼルダの伝説.v64
        {"e\xCC\x81", 1},                                              // e + combining acute
        {"\\033", 4},
        {"", 0},
    };
    for (const char* locale : {"C", "C.UTF-8"}) {
        std::setlocale(LC_ALL, locale);
        for (const Case& c : cases) {
            EXPECT_EQ(cli::displayWidth(c.text), c.cells) << c.text << " in " << locale;
            EXPECT_EQ(cli::displayWidth(cli::padded(c.text, 20)), 20u) << c.text;
        }
    }
    std::setlocale(LC_ALL, "C");
}

TEST(TerminalText, PercentEncodingIsLosslessAscii)
{
    const std::string names[] = {"Game.z64", "caf\xE9 100%.z64", std::string("\0\x1b\xff/\\ ", 6),
                                 "\xE3\x82\xBC.v64"};
    for (const std::string& name : names) {
        const std::string encoded = cli::percentEncoded(name);
        std::string back;
        for (std::size_t i = 0; i < encoded.size(); ++i) {
            const auto b = static_cast<unsigned char>(encoded[i]);
            ASSERT_TRUE(b >= 0x20 && b < 0x7F) << encoded;
            if (encoded[i] == '%') {
                back += char(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                back += encoded[i];
            }
        }
        EXPECT_EQ(back, name);
    }
    EXPECT_EQ(cli::percentEncoded("caf\xE9 100%"), "caf%E9 100%25");
}

TEST(TerminalText, Utf8ValidityAndBlankTrimming)
{
    EXPECT_TRUE(cli::isValidUtf8("M\xC3\xA1rio"));
    EXPECT_FALSE(cli::isValidUtf8("caf\xE9"));
    EXPECT_FALSE(cli::isValidUtf8("\xF4\x90\x80\x80")); // past U+10FFFF
    EXPECT_EQ(cli::trimmedBlanks(std::string_view(" \x01GAME NAME   \0\0", 16)), "GAME NAME");
    EXPECT_EQ(cli::trimmedBlanks("   "), "");
}

} // namespace
