#pragma once
// The programmer's window for a terminal: the operations' log lines go to stderr,
// transfers show on the shared progress line, Ctrl+C arrives where the window
// would see a click on Cancel, and the file dialogs are answered by the command.
#include "common/cli/progress_line.h"
#include "vandrel/operations/operations.h"

#include <functional>
#include <optional>
#include <string>

namespace vandrel::terminal {

struct TerminalChoices {
    int storage = ROM;
    bool autoErase = true;   // --no-erase turns it off
    bool eraseOnSize = true; // --erase-all turns it off
    bool verify = false;     // --verify
    std::optional<std::string> openFile;
    // Answers the save dialog: the file to write, or nothing to refuse.
    std::function<std::optional<std::string>(std::string_view proposedName)> chooseSaveFile;
};

class TerminalWindow : public ProgrammerWindow {
public:
    TerminalWindow(bool quiet, TerminalChoices choices);

    // The flag that Ctrl+C sets; re-raised between blocks, because every
    // operation clears it when it starts.
    void watchCancel(std::atomic<bool>* cancel) { cancel_ = cancel; }
    // Log lines name `shown` where the operation names `written` (a dump's
    // temporary file, which becomes `shown` once it is whole).
    void showPathAs(std::string written, std::string shown)
    {
        written_ = std::move(written);
        shown_ = std::move(shown);
    }
    // Messages of the program itself, kept apart from the progress line.
    void message(std::string_view line);

    void addLogLine(std::string_view line) override;
    void setRomName(std::string_view name) override;
    std::string romName() const override { return romName_; }
    void setProgress(int) override {}
    void setBarColor(std::uint32_t) override {}
    void setStatusText(std::string_view) override {}
    void stepAnimation() override {}
    void setBusyControls() override {}
    void setIdleControls() override {}
    void handlePendingEvents() override;
    std::optional<std::string> askSaveFile(std::string_view proposedName) override;
    std::optional<std::string> askOpenFile() override { return choices_.openFile; }
    bool autoErase() const override { return choices_.autoErase; }
    bool eraseOnSize() const override { return choices_.eraseOnSize; }
    int storageType() const override { return choices_.storage; }
    void setTransferred(std::int64_t done, std::int64_t total) override;
    bool verifyAfterWrite() const override { return choices_.verify; }
    // The dump went to the temporary file: the user's file of that name, if
    // one was there (--force), was never touched.
    std::string failedDumpFate(const std::string& fileName, bool removed) const override;

private:
    bool quiet_;
    TerminalChoices choices_;
    ::cli::ProgressLine progress_;
    std::string label_ = "Working";
    std::string written_;
    std::string shown_;
    bool phaseStarted_ = false;
    std::string romName_ = "Undefined";
    std::atomic<bool>* cancel_ = nullptr;
};

// Exit code for how an operation ended.
int exitCodeOf(Outcome outcome);

} // namespace vandrel::terminal
