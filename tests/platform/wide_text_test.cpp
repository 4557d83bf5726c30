// UTF-8 inside, UTF-16 at the Win32 calls: every name survives the round trip,
// and bytes that are not UTF-8 are refused instead of guessed at.
#include <gtest/gtest.h>

#include "common/platform/win32/wide_text.h"

namespace {

TEST(WideText, RoundTripsEveryPlane)
{
    const std::string names[] = {
        "",
        "plain.z64",
        "R\xc3\xb6m.v64",                       // Latin-1 range
        "\xe3\x83\xad\xe3\x83\xa0.n64",         // Japanese
        "\xf0\x9f\x8e\xae game.z64",            // outside the BMP: a surrogate pair
        std::string("a\0b", 3),                 // an embedded zero is kept, not the end
    };
    for (const std::string& name : names) {
        const auto wide = platform::win32::toWide(name);
        ASSERT_TRUE(wide) << name;
        EXPECT_EQ(platform::win32::fromWide(*wide), name);
    }
    EXPECT_EQ(platform::win32::toWide("\xf0\x9f\x8e\xae")->size(), 2u);
}

TEST(WideText, RefusesBytesThatAreNotUtf8)
{
    const char* const bad[] = {"\xff", "abc\xc3", "\xc0\xaf", "\xed\xa0\x80"}; // stray, cut, overlong, surrogate
    for (const char* text : bad) EXPECT_FALSE(platform::win32::toWide(text)) << text;
}

TEST(WideText, AnUnpairedSurrogateFromWindowsBecomesTheReplacementCharacter)
{
    const std::wstring lone = {L'a', wchar_t(0xD800), L'b'};
    EXPECT_EQ(platform::win32::fromWide(lone), "a\xef\xbf\xbd" "b");
}

} // namespace
