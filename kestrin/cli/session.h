#pragma once
// What every kestrin-cli command shares: the stored settings, the terminal side
// of the engine's Notices and RomProgress seams, the Ctrl+C flag and the count
// of what was done, which becomes the exit code.
#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include <string_view>

#include "common/cli/progress_line.h"
#include "common/platform/files.h"
#include "kestrin/engine/notices.h"
#include "kestrin/engine/rom_progress.h"
#include "kestrin/settings/settings.h"

namespace kestrin::cmdline {

// Engine messages on stderr, in the window's words, after the item they are about.
class TerminalNotices : public Notices {
public:
    explicit TerminalNotices(::cli::ProgressLine& line) : line_(line) {}
    void setItem(std::string item) { item_ = std::move(item); }
    void notify(const Notice& notice) override;
    int count() const { return count_; } // the errors told so far

private:
    ::cli::ProgressLine& line_;
    std::string item_;
    int count_ = 0;
};

// The job dialog's bars as one line for the whole batch, in bytes: the images
// finished plus the share of the one in hand that its per-ROM bar shows.
class TerminalRomProgress : public RomProgress {
public:
    explicit TerminalRomProgress(::cli::ProgressLine& line) : line_(line) {}
    void startBatch(std::string label, std::uint64_t totalBytes);
    void beginItem(std::string label, std::uint32_t size);
    void endItem();

    void setStatus(std::string_view text) override;
    void resetBar(std::uint32_t maximum) override;
    void advanceBar(std::uint32_t delta) override;
    void setBarPosition(std::uint32_t position) override;
    // Ctrl+C reaches long steps (an archive rewrite) between their chunks.
    void watchStop(const std::atomic<int>* stop) { stop_ = stop; }
    bool stopRequested() const override { return stop_ && stop_->load() == 1; }

private:
    void show();
    const std::atomic<int>* stop_ = nullptr;
    ::cli::ProgressLine& line_;
    std::string label_;
    std::uint64_t finished_ = 0;
    std::uint32_t size_ = 0;
    std::uint32_t barMaximum_ = 0;
    std::uint32_t barPosition_ = 0;
};

// Items of one run: the exit code follows from them.
struct Tally {
    int done = 0;      // handled (or already as asked)
    int failed = 0;    // the engine refused or failed; it has said why
    int notFound = 0;  // named but no image there
    int errorsTold = 0; // handled, but with an error line (a failed rename after a conversion)
    bool stopped = false;
    int exitCode() const;
};

struct Session {
    explicit Session(bool quietRun);
    ~Session();
    bool quiet;
    ::cli::ProgressLine line;
    TerminalNotices notices{line};
    TerminalRomProgress progress{line};
    Settings settings;            // as stored; a flag changes a copy, never the store
    std::atomic<int> stop{0};     // set by Ctrl+C; tested between images

    // Reads the store as the window does at start (a failed read is told and
    // what was read stands).
    void loadSettings();
    // Ctrl+C stops the batch between two images.
    void catchInterrupt();
    // False when the file `path` names (its identity: device and inode, or
    // volume and file index) was named before in this run, under this name or
    // another: each file is handled once.
    bool firstMention(const std::string& path);
    // An informational line on stderr (not with --quiet).
    void say(const std::string& text);
    // A failure of our own (not the engine's) on stderr, always.
    void complain(const std::string& text);
    // Says what a stopped batch left, when it was stopped.
    void reportStop(const Tally& tally, int total, const char* verb);

private:
    std::set<platform::files::FileIdentity> mentioned_;
};

} // namespace kestrin::cmdline
