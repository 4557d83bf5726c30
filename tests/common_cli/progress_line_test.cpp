// The progress line's text and its silence when stderr is not a terminal.
#include <gtest/gtest.h>

#include <cstdio>

#include "common/cli/progress_line.h"

namespace {

TEST(ProgressLineText, ShowsPercentBytesRateAndTimeLeft)
{
    struct Case {
        std::uint64_t done, total;
        double seconds;
        const char* expected;
    };
    const Case cases[] = {
        {32u << 20, 64u << 20, 2.0, "read  50%  32.0 MiB / 64.0 MiB  16.0 MiB/s  0:02 left"},
        {64u << 20, 64u << 20, 4.0, "read  100%  64.0 MiB / 64.0 MiB  16.0 MiB/s"},
        {0, 64u << 20, 0.0, "read  0%  0.0 MiB / 64.0 MiB"},
        {1u << 20, 0, 1.0, "read  1.0 MiB  1.0 MiB/s"},                 // size unknown
        {70u << 20, 64u << 20, 1.0, "read  100%  70.0 MiB / 64.0 MiB  70.0 MiB/s"}, // never past 100 %
        {1u << 20, 121u << 20, 1.0, "read  0%  1.0 MiB / 121.0 MiB  1.0 MiB/s  2:00 left"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cli::formatProgressLine("read", c.done, c.total, c.seconds), c.expected);
    // The label names the image in hand: a crafted name is shown, never obeyed.
    EXPECT_EQ(cli::formatProgressLine("a\x1b[2J\xE2\x80\xAE" "b\xE9.z64", 0, 0, 0.0),
              "a\\033[2J\\342\\200\\256b\\351.z64  0.0 MiB");
}

TEST(ProgressLineText, DrawsNothingWhenNotATerminal)
{
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    {
        cli::ProgressLine line(false, file);
        EXPECT_FALSE(line.shown());
        line.start("read", 100);
        line.update(50);
        line.finish();
    }
    EXPECT_EQ(std::ftell(file), 0);
    std::fclose(file);
}

} // namespace
