#include "kestrin/cli/session.h"

#include <cstdio>

#include "common/cli/exit_codes.h"
#include "common/cli/interrupt.h"
#include "common/cli/terminal_text.h"
#include "kestrin/cache/cache.h"

namespace kestrin::cmdline {
namespace {

constexpr const char* Program = "kestrin-cli";

// A message box breaks lines; a terminal line reads better with blanks.
std::string oneLine(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// Names in messages are bytes from outside: escaped, so a crafted name cannot
// drive the terminal. What stdout holds so far goes first, so a summary never
// overtakes the rows it sums up when both reach the same file.
void printMessage(::cli::ProgressLine& line, const std::string& text)
{
    line.clear();
    std::fflush(stdout);
    const std::string shown = std::string(Program) + ": " + ::cli::printable(text) + "\n";
    std::fwrite(shown.data(), 1, shown.size(), stderr);
    std::fflush(stderr);
}

} // namespace

void TerminalNotices::notify(const Notice& notice)
{
    // Only errors count against the run; a note (where a backup went) does not.
    if (notice.icon == NoticeIcon::Error) ++count_;
    std::string text = oneLine(notice.text);
    if (notice.caption != "Error" && !notice.caption.empty()) text = notice.caption + ": " + text;
    printMessage(line_, item_.empty() ? text : item_ + ": " + text);
}

void TerminalRomProgress::startBatch(std::string label, std::uint64_t totalBytes)
{
    finished_ = 0;
    line_.start(std::move(label), totalBytes);
}

void TerminalRomProgress::beginItem(std::string label, std::uint32_t size)
{
    label_ = std::move(label);
    size_ = size;
    barMaximum_ = 0;
    barPosition_ = 0;
    line_.setLabel(label_);
    show();
}

void TerminalRomProgress::endItem()
{
    finished_ += size_;
    size_ = 0;
    barMaximum_ = 0;
    show();
}

void TerminalRomProgress::setStatus(std::string_view text)
{
    line_.setLabel(label_ + "  " + std::string(text));
}

void TerminalRomProgress::resetBar(std::uint32_t maximum)
{
    barMaximum_ = maximum;
    barPosition_ = 0;
    show();
}

void TerminalRomProgress::advanceBar(std::uint32_t delta)
{
    barPosition_ += delta;
    show();
}

void TerminalRomProgress::setBarPosition(std::uint32_t position)
{
    barPosition_ = position;
    show();
}

void TerminalRomProgress::show()
{
    std::uint64_t share = 0;
    if (barMaximum_ > 0) {
        const std::uint32_t position = barPosition_ < barMaximum_ ? barPosition_ : barMaximum_;
        share = std::uint64_t(size_) * position / barMaximum_;
    }
    line_.update(finished_ + share);
}

int Tally::exitCode() const
{
    if (stopped) return ::cli::Interrupted;
    if (done == 0 && failed == 0) return ::cli::NothingFound;
    if (failed > 0 || notFound > 0 || errorsTold > 0) return ::cli::Failed;
    return ::cli::Done;
}

Session::Session(bool quietRun) : quiet(quietRun), line(quietRun) { progress.watchStop(&stop); }

Session::~Session()
{
    line.clear(); // no progress line is left on the terminal
    // Once, whatever the command: the run waited for a cache another program
    // holds locked, then went on without it.
    if (cache::Database::userWentUncached())
        complain("the cache is busy (another program holds it locked): this run is not cached");
}

void Session::loadSettings() { initSettings(settings, notices); }

void Session::catchInterrupt() { ::cli::installInterruptHandler(&stop); }

bool Session::firstMention(const std::string& path)
{
    const auto status = platform::files::statusOfPath(path);
    if (!status) return true; // told later, as not found
    return mentioned_.insert(status->identity).second;
}

void Session::say(const std::string& text)
{
    if (!quiet) printMessage(line, text);
}

void Session::complain(const std::string& text) { printMessage(line, text); }

void Session::reportStop(const Tally& tally, int total, const char* verb)
{
    if (!tally.stopped) return;
    const int handled = tally.done + tally.failed;
    complain("interrupted: " + std::to_string(handled) + " of " + std::to_string(total) + " image(s) " + verb +
             "; the other " + std::to_string(total - handled) + " were not touched");
}

} // namespace kestrin::cmdline
