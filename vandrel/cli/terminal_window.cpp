#include "vandrel/cli/terminal_window.h"

#include "common/cli/exit_codes.h"
#include "common/cli/interrupt.h"
#include "common/cli/terminal_text.h"
#include "common/platform/files.h"

#include <cstdio>

namespace vandrel::terminal {
namespace {

// What --quiet still prints: the lines that say why something did not happen.
bool isFailureLine(std::string_view line)
{
    return line.starts_with("Error") || line == "Quorrel is not found!" || line == "Device is not present!"
        || line == "You should save file." || line.starts_with("Reason: ");
}

} // namespace

TerminalWindow::TerminalWindow(bool quiet, TerminalChoices choices)
    : quiet_(quiet), choices_(std::move(choices)), progress_(quiet)
{
}

void TerminalWindow::message(std::string_view line)
{
    progress_.clear();
    // Lines name files the user chose and the cart's game: escaped, so no
    // name can drive the terminal. Results on stdout go first.
    std::fflush(stdout);
    const std::string shown = ::cli::printable(line) + "\n";
    std::fwrite(shown.data(), 1, shown.size(), stderr);
}

void TerminalWindow::addLogLine(std::string_view line)
{
    // An operation announces each phase ("Reading...", "Verifying..."): the
    // progress line takes it as its label.
    if (line.ends_with("...")) {
        label_ = std::string(line.substr(0, line.size() - 3));
        phaseStarted_ = false;
    }
    // Empty lines part operations in the window's log; here one runs.
    if (line.empty() || (quiet_ && !isFailureLine(line)))
        return;
    if (!written_.empty()) {
        if (const auto at = line.find(written_); at != std::string_view::npos) {
            std::string text(line);
            text.replace(at, written_.size(), shown_);
            message(text);
            return;
        }
    }
    message(line);
}

std::string TerminalWindow::failedDumpFate(const std::string& fileName, bool removed) const
{
    if (written_.empty() || fileName != written_)
        return ProgrammerWindow::failedDumpFate(fileName, removed);
    // Nothing else at the name: to the user, the dump is simply gone.
    const bool kept = platform::files::statusOfName(shown_).has_value();
    if (removed)
        return kept ? "the incomplete dump is removed, and " + shown_ + " is kept as it was" : shown_ + " is removed";
    // Not named by its own path: log lines show that path as the target's.
    return "the incomplete dump, a hidden file beside " + shown_ + ", could not be removed"
        + (kept ? "; " + shown_ + " is kept as it was" : std::string());
}

void TerminalWindow::setRomName(std::string_view name)
{
    romName_.assign(name.substr(0, name.find('\0')));
}

void TerminalWindow::handlePendingEvents()
{
    if (cancel_ && ::cli::interrupted())
        cancel_->store(true);
}

std::optional<std::string> TerminalWindow::askSaveFile(std::string_view proposedName)
{
    if (!choices_.chooseSaveFile)
        return std::nullopt;
    return choices_.chooseSaveFile(proposedName);
}

void TerminalWindow::setTransferred(std::int64_t done, std::int64_t total)
{
    if (!phaseStarted_) {
        progress_.start(label_, static_cast<std::uint64_t>(total));
        phaseStarted_ = true;
    }
    progress_.update(static_cast<std::uint64_t>(done));
}

int exitCodeOf(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Done: return ::cli::Done;
    case Outcome::Cancelled: return ::cli::interrupted() ? ::cli::Interrupted : ::cli::Failed;
    case Outcome::NotFound: return ::cli::NothingFound;
    case Outcome::Failed: break;
    }
    return ::cli::Failed;
}

} // namespace vandrel::terminal
