#pragma once
// The one-line progress display on stderr: percent, bytes, MiB/s and time left,
// redrawn at most ten times a second, and only when stderr is a terminal.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace cli {

// "label  42%  28.0 MiB / 64.0 MiB  95.3 MiB/s  0:01 left"; total 0 leaves out
// percent and time left. The label is escaped as printable() does.
std::string formatProgressLine(const std::string& label, std::uint64_t done, std::uint64_t total,
                               double elapsedSeconds);

class ProgressLine {
public:
    // Shown only when `out` is a terminal and not quiet.
    explicit ProgressLine(bool quiet, std::FILE* out = stderr);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    bool shown() const { return enabled_; }
    void start(std::string label, std::uint64_t total);
    // A new label for the same run (the item in hand of a batch); the rate and
    // time left keep counting from start().
    void setLabel(std::string label) { label_ = std::move(label); }
    // Cheap when nothing is due: one clock read.
    void update(std::uint64_t done);
    // Draws the last state and ends the line, so messages start on a fresh line.
    void finish();
    // Clears the line without ending it (before a message is printed).
    void clear();

private:
    using Clock = std::chrono::steady_clock;
    void draw();

    std::FILE* out_;
    bool enabled_;
    bool drawn_ = false;
    std::string label_;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    Clock::time_point started_{};
    Clock::time_point lastDraw_{};
};

} // namespace cli
