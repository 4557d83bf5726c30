/*
 * Draws one self-overwriting status line. start() resets the counters and the clock, update()
 * records progress and redraws at most every 100 ms, clear() wipes the line before other output,
 * and finish() draws the final state and ends the line. Every draw rebuilds the whole text through
 * formatProgressLine and writes it after a carriage return and erase-to-end-of-line, so no longer,
 * earlier text stays visible.
 */
#include "common/cli/progress_line.h"

#include "common/cli/terminal_text.h"

#include <unistd.h>

namespace cli {
namespace {

constexpr auto RedrawInterval = std::chrono::milliseconds(100);

std::string mebibytes(std::uint64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

} // namespace

std::string formatProgressLine(const std::string& label, std::uint64_t done, std::uint64_t total,
                               double elapsedSeconds)
{
    // The label holds the name of the image in hand: bytes from outside.
    std::string line = printable(label);
    if (total > 0) {
        // Clamping keeps the percentage at 100 at most: done 70 with total 64 shows 100%.
        const std::uint64_t shownDone = done > total ? total : done;
        line += "  " + std::to_string(shownDone * 100 / total) + "%";
    }
    line += "  " + mebibytes(done);
    if (total > 0) line += " / " + mebibytes(total);
    if (elapsedSeconds > 0.0 && done > 0) {
        const double rate = static_cast<double>(done) / elapsedSeconds;
        char text[64];
        std::snprintf(text, sizeof text, "  %.1f MiB/s", rate / (1024.0 * 1024.0));
        line += text;
        if (total > done) {
            // Rounds to whole seconds: 36 MiB left at 12 MiB/s gives 3.0, shown as "0:03".
            const auto left = static_cast<std::uint64_t>(static_cast<double>(total - done) / rate + 0.5);
            std::snprintf(text, sizeof text, "  %llu:%02llu left",
                          static_cast<unsigned long long>(left / 60),
                          static_cast<unsigned long long>(left % 60));
            line += text;
        }
    }
    return line;
}

ProgressLine::ProgressLine(bool quiet, std::FILE* out)
    : out_(out), enabled_(!quiet && out != nullptr && isatty(fileno(out)) == 1)
{
}

ProgressLine::~ProgressLine()
{
    // A line still on screen is ended, so later output starts on a fresh line.
    if (drawn_) finish();
}

void ProgressLine::start(std::string label, std::uint64_t total)
{
    label_ = std::move(label);
    total_ = total;
    done_ = 0;
    started_ = Clock::now();
    lastDraw_ = Clock::time_point{};
    if (enabled_) draw();
}

void ProgressLine::update(std::uint64_t done)
{
    done_ = done;
    if (!enabled_) return;
    const auto now = Clock::now();
    // This throttle is what keeps update() cheap: one clock read when no redraw is due.
    if (now - lastDraw_ < RedrawInterval) return;
    draw();
}

void ProgressLine::finish()
{
    if (!enabled_ || !drawn_) return;
    draw();
    std::fputc('\n', out_);
    std::fflush(out_);
    drawn_ = false;
}

void ProgressLine::clear()
{
    if (!enabled_ || !drawn_) return;
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
    drawn_ = false;
    // A zero last-draw time makes the next update() redraw at once, instead of waiting out the
    // interval.
    lastDraw_ = Clock::time_point{};
}

void ProgressLine::draw()
{
    const auto now = Clock::now();
    lastDraw_ = now;
    const double elapsed = std::chrono::duration<double>(now - started_).count();
    const std::string line = formatProgressLine(label_, done_, total_, elapsed);
    std::fprintf(out_, "\r\033[K%s", line.c_str());
    std::fflush(out_);
    drawn_ = true;
}

} // namespace cli
