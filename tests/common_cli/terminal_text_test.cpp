// Names from outside shown on a terminal: hostile bytes escaped, widths in
// screen cells, and the lossless form that JSON carries.
#include <gtest/gtest.h>

#include <clocale>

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
