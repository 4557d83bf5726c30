#pragma once
// What the two batch-job dialogs share: a modal dialog laid out in dialog units,
// one worker thread started once the dialog's loop runs and joined before the
// dialog goes, a way for the worker to run code on the UI thread and wait for
// it, and the per-ROM part (bar, status line, name lines) as a RomProgress.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <QDialog>
#include <QString>

#include "kestrin/engine/reorder.h"
#include "kestrin/engine/rom.h"
#include "kestrin/engine/rom_progress.h"
#include "kestrin/jobs/dialog_units.h"
#include "kestrin/jobs/job_host.h"
#include "kestrin/settings/settings.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace kestrin {

// The two kinds of message a dialog procedure handles.
enum class DialogMessage { InitDialog, Command };

inline constexpr int JobFinished = 3001; // the worker's "job done" command
inline constexpr int CancelCommand = 2;  // close box and Escape

class DialogRomProgress;

class JobDialog : public QDialog {
public:
    using Procedure = std::function<void(DialogMessage message, int parameter)>;

    // Size in dialog units; placed at (100, 50) units from the parent's top left.
    JobDialog(QWidget* parent, const QString& title, int widthUnits, int heightUnits);
    ~JobDialog() override;

    // Controls, each named by its id (object name and lookup key).
    QLineEdit* addLine(int id, int x, int y, int width, int height);
    QLabel* addLabel(const QString& text, int x, int y, int width, int height);
    QProgressBar* addBar(int id, int x, int y, int width, int height);
    QPushButton* addDefaultButton(int id, const QString& text, int x, int y, int width, int height);
    QLineEdit* line(int id) const;
    QProgressBar* bar(int id) const;

    // The per-ROM part; ids of 0 mean the dialog has no such line.
    void setRomProgressControls(int barId, int statusId, int sourceId, int targetId);
    RomProgress& romProgress();

    // Runs the modal loop. procedure gets InitDialog (with startParameter) once
    // the loop runs, then every command. Returns the dialog's result after the
    // worker, if one was started, has ended.
    int run(Procedure procedure, int startParameter);

    // From InitDialog: starts the job's one worker.
    void startWorker(std::function<void()> body);

    // Runs f on the UI thread and waits for it; directly when already there.
    void runOnUiThread(const std::function<void()>& f);
    // Delivers a command to the procedure on the UI thread and waits, as a sent
    // message would. Has no effect once the dialog has ended.
    void sendCommand(int id);
    // Ends the modal loop with result; later calls have no effect.
    void endDialog(int result);
    bool hasEnded() const { return ended_; }

    // Total bar helpers, UI thread.
    void setBarRange(int id, int maximum);
    void advanceBar(int id, int delta);

protected:
    void reject() override; // close box and Escape arrive as command 2

private:
    void dispatch(int id);
    void waitForWorker();

    DialogUnits units_;
    Procedure procedure_;
    std::map<int, QWidget*> controls_;
    std::unique_ptr<DialogRomProgress> progress_;
    std::thread worker_;
    std::atomic<bool> workerDone_{false};
    bool ended_ = false;
};

// Drives the per-ROM controls from the worker. Every call but the byte position
// waits for the UI thread; positions are coalesced (only the latest pending one
// is applied), which keeps a fast stream of updates from stalling the worker
// while the bar still ends exactly where the worker left it.
class DialogRomProgress : public RomProgress {
public:
    DialogRomProgress(JobDialog& dialog, int barId, int statusId, int sourceId, int targetId);
    void setStatus(std::string_view text) override;
    void setNames(std::string_view source, std::string_view target) override;
    void resetBar(std::uint32_t maximum) override;
    void advanceBar(std::uint32_t delta) override;
    void setBarPosition(std::uint32_t position) override;

private:
    void showPosition(); // UI thread

    JobDialog& dialog_;
    int barId_, statusId_, sourceId_, targetId_;
    // UI-thread state: the bar's unscaled position and the shift that fits the
    // 32-bit range into the bar's int range.
    std::uint64_t position_ = 0;
    int shift_ = 0;
    // Worker-to-UI hand-off of the coalesced position.
    std::atomic<std::uint32_t> pendingPosition_{0};
    std::atomic<bool> positionPosted_{false};
};

// A dialog's per-ROM part whose Stop is the job's stop flag (1: stop).
class StoppableRomProgress : public RomProgress {
public:
    StoppableRomProgress(RomProgress& inner, const std::atomic<int>& stop) : inner_(inner), stop_(stop) {}
    void setStatus(std::string_view text) override { inner_.setStatus(text); }
    void setNames(std::string_view source, std::string_view target) override { inner_.setNames(source, target); }
    void resetBar(std::uint32_t maximum) override { inner_.resetBar(maximum); }
    void advanceBar(std::uint32_t delta) override { inner_.advanceBar(delta); }
    void setBarPosition(std::uint32_t position) override { inner_.setBarPosition(position); }
    bool stopRequested() const override { return stop_.load() == 1; }

private:
    RomProgress& inner_;
    const std::atomic<int>& stop_;
};

// Called on the UI thread when a job dialog is about to run, before its worker
// starts; lets tests watch and drive the dialog. Empty by default.
using JobDialogObserver = std::function<void(JobDialog&)>;
void setJobDialogObserver(JobDialogObserver observer);

// On the worker: copies of the selected rows; with none, the dialog ends and
// "No Items Selected." is shown (an empty result).
std::vector<RomEntry> selectedRowsOrEnd(JobDialog& dialog, JobHost& host);

// The walk both batch jobs share, on the worker: take the selected rows (none:
// end the dialog, then "No Items Selected."), set the total bar, hand each row to
// handleRow until stop reads 1, then rebuild the list. handleRow's context reports
// through the dialog. False when nothing was selected.
bool walkSelectedRows(JobDialog& dialog, JobHost& host, const Settings& settings,
                      const std::atomic<int>& stop, int totalBarId,
                      const std::function<void(RomEntry& row, EngineContext& context)>& handleRow);

// The same walk for work that takes all rows at once (one pass or one rewrite
// per archive): handleRows gets every selected row and hooks whose end
// advances the total bar; it sees stop through context.progress.
bool walkSelectedBatch(JobDialog& dialog, JobHost& host, const Settings& settings, const std::atomic<int>& stop,
                       int totalBarId,
                       const std::function<void(std::vector<RomEntry>& rows, EngineContext& context,
                                                const BatchHooks& hooks)>& handleRows);

// The file-name part of an entry's path: after the last '/', and for an entry
// inside an archive also after the last '\'.
std::string fileNamePart(const RomEntry& entry);
// Paths are bytes; this is how they are shown.
QString displayText(std::string_view bytes);

} // namespace kestrin
