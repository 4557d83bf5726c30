/*
 * Provides JobDialog, a fixed-size modal Qt dialog whose controls are looked up by integer id, and
 * the worker plumbing the jobs share. run() installs the procedure, posts InitDialog into the
 * modal loop, and after exec() waits for the worker while still serving events. The worker reaches
 * widgets through runOnUiThread and sendCommand, which block until the UI thread has run them, and
 * ended_ turns every command after endDialog into a no-op. DialogRomProgress forwards engine
 * progress to the bar and lines. walkSelectedBatch and walkSelectedRows wrap a selection in an
 * EngineContext with message boxes, batched backup notes and stop-aware progress.
 */
#include "kestrin/jobs/job_dialog.h"

#include <climits>

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include "kestrin/archives/archives.h"
#include "kestrin/jobs/message_box_notices.h"

namespace kestrin {
namespace {

// One observer for the whole process, built on first use; run() calls it for each dialog before
// exec.
JobDialogObserver& observerSlot()
{
    static JobDialogObserver observer;
    return observer;
}

bool onUiThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application object every thread counts as the UI thread, so calls run inline.
    return !app || QThread::currentThread() == app->thread();
}

} // namespace

void setJobDialogObserver(JobDialogObserver observer) { observerSlot() = std::move(observer); }

std::string fileNamePart(const RomEntry& entry)
{
    return std::string(romFileName(entry));
}

QString displayText(std::string_view bytes)
{
    // The bytes are decoded as a file name, the way Qt decodes local file names.
    return QFile::decodeName(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

JobDialog::JobDialog(QWidget* parent, const QString& title, int widthUnits, int heightUnits)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      units_(QApplication::font())
{
    setFont(QApplication::font());
    setWindowTitle(title);
    setModal(true);
    setFixedSize(units_.x(widthUnits), units_.y(heightUnits));
    // Placed 100 by 50 dialog units from the parent's top-left corner, in global coordinates.
    if (parent) move(parent->mapToGlobal(QPoint(units_.x(100), units_.y(50))));
}

JobDialog::~JobDialog()
{
    // A dialog never outlives its worker; run() has normally joined it already.
    if (worker_.joinable()) waitForWorker();
}

QLineEdit* JobDialog::addLine(int id, int x, int y, int width, int height)
{
    auto* edit = new QLineEdit(this);
    edit->setObjectName(QString::number(id));
    edit->setReadOnly(true);
    edit->setFocusPolicy(Qt::NoFocus); // no tab stop
    edit->setGeometry(units_.rect(x, y, width, height));
    // line() and bar() look widgets up here; adding a second control with the same id replaces the
    // first.
    controls_[id] = edit;
    return edit;
}

QLabel* JobDialog::addLabel(const QString& text, int x, int y, int width, int height)
{
    auto* label = new QLabel(text, this);
    label->setGeometry(units_.rect(x, y, width, height));
    return label;
}

QProgressBar* JobDialog::addBar(int id, int x, int y, int width, int height)
{
    auto* bar = new QProgressBar(this);
    bar->setObjectName(QString::number(id));
    bar->setTextVisible(false);
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setGeometry(units_.rect(x, y, width, height));
    controls_[id] = bar;
    return bar;
}

QPushButton* JobDialog::addDefaultButton(int id, const QString& text, int x, int y, int width, int height)
{
    auto* button = new QPushButton(text, this);
    button->setObjectName(QString::number(id));
    button->setAccessibleName(text);
    // As the default button, Enter presses it; a click reaches the procedure as a Command carrying
    // its id.
    button->setDefault(true);
    button->setGeometry(units_.rect(x, y, width, height));
    connect(button, &QPushButton::clicked, this, [this, id] { dispatch(id); });
    controls_[id] = button;
    button->setFocus();
    return button;
}

QLineEdit* JobDialog::line(int id) const
{
    auto it = controls_.find(id);
    // qobject_cast gives null when the id names another kind of widget, as does an unknown id;
    // callers check for null.
    return it == controls_.end() ? nullptr : qobject_cast<QLineEdit*>(it->second);
}

QProgressBar* JobDialog::bar(int id) const
{
    auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : qobject_cast<QProgressBar*>(it->second);
}

void JobDialog::setRomProgressControls(int barId, int statusId, int sourceId, int targetId)
{
    progress_ = std::make_unique<DialogRomProgress>(*this, barId, statusId, sourceId, targetId);
}

RomProgress& JobDialog::romProgress()
{
    // Shared do-nothing progress for dialogs without connected controls: stopRequested stays
    // false.
    static RomProgress none;
    return progress_ ? static_cast<RomProgress&>(*progress_) : none;
}

int JobDialog::run(Procedure procedure, int startParameter)
{
    procedure_ = std::move(procedure);
    // The worker must start only once the modal loop is there to serve it.
    QTimer::singleShot(0, this, [this, startParameter] {
        if (procedure_) procedure_(DialogMessage::InitDialog, startParameter);
    });
    // Called once per run, before the modal loop starts.
    if (observerSlot()) observerSlot()(*this);
    int result = exec();
    // exec() returns on endDialog, but the worker may still be running.
    waitForWorker();
    return result;
}

void JobDialog::startWorker(std::function<void()> body)
{
    // A call while a worker is running does nothing.
    if (worker_.joinable()) return; // one worker per dialog
    workerDone_.store(false);
    worker_ = std::thread([this, body = std::move(body)] {
        try {
            body();
        } catch (...) {
            // Whatever went wrong, the dialog must not be left waiting.
            sendCommand(JobFinished);
        }
        // The release store pairs with the acquire load in waitForWorker, so the worker's writes
        // are seen before the join.
        workerDone_.store(true, std::memory_order_release);
        // processEvents(WaitForMoreEvents) can sleep until an event arrives; this empty queued
        // call is that event.
        QMetaObject::invokeMethod(this, [] {}, Qt::QueuedConnection); // wakes waitForWorker
    });
}

void JobDialog::waitForWorker()
{
    if (!worker_.joinable()) return;
    // The worker may still need the UI thread (a last sent command, a message
    // box), so keep serving events until it says it is done.
    while (!workerDone_.load(std::memory_order_acquire))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // workerDone_ is set just before the thread returns, so the join is brief.
    worker_.join();
}

void JobDialog::runOnUiThread(const std::function<void()>& f)
{
    if (onUiThread())
        f();
    else
        QMetaObject::invokeMethod(this, f, Qt::BlockingQueuedConnection);
}

void JobDialog::sendCommand(int id)
{
    runOnUiThread([this, id] { dispatch(id); });
}

void JobDialog::dispatch(int id)
{
    // Commands arriving before run() or after endDialog are dropped.
    if (ended_ || !procedure_) return;
    procedure_(DialogMessage::Command, id);
}

void JobDialog::endDialog(int result)
{
    if (ended_) return;
    ended_ = true;
    // ended_ is set first, so a second JobFinished or endDialog finds the dialog already closed.
    QDialog::done(result);
}

// Escape and the close box do not close the dialog; they reach the procedure as CancelCommand.
void JobDialog::reject() { dispatch(CancelCommand); }

void JobDialog::setBarRange(int id, int maximum)
{
    if (QProgressBar* b = bar(id)) {
        b->setRange(0, maximum);
        b->setValue(0);
    }
}

void JobDialog::advanceBar(int id, int delta)
{
    // The new value is clamped to the bar's maximum.
    if (QProgressBar* b = bar(id)) b->setValue(std::min(b->maximum(), b->value() + delta));
}

DialogRomProgress::DialogRomProgress(JobDialog& dialog, int barId, int statusId, int sourceId, int targetId)
    : dialog_(dialog), barId_(barId), statusId_(statusId), sourceId_(sourceId), targetId_(targetId)
{
}

void DialogRomProgress::setStatus(std::string_view text)
{
    // A status id of 0 means there is no status line.
    if (!statusId_) return;
    QString shown = displayText(text);
    dialog_.runOnUiThread([this, &shown] {
        if (QLineEdit* e = dialog_.line(statusId_)) e->setText(shown);
    });
}

void DialogRomProgress::setNames(std::string_view source, std::string_view target)
{
    QString from = displayText(source), to = displayText(target);
    dialog_.runOnUiThread([this, &from, &to] {
        if (QLineEdit* e = dialog_.line(sourceId_)) e->setText(from);
        if (QLineEdit* e = dialog_.line(targetId_)) e->setText(to);
    });
}

void DialogRomProgress::resetBar(std::uint32_t maximum)
{
    dialog_.runOnUiThread([this, maximum] {
        QProgressBar* b = dialog_.bar(barId_);
        if (!b) return;
        shift_ = 0;
        while ((std::uint64_t{maximum} >> shift_) > static_cast<std::uint64_t>(INT_MAX)) ++shift_;
        position_ = 0;
        QPalette palette = b->palette();
        // The highlight is reset to pure green on each reset.
        palette.setColor(QPalette::Highlight, QColor(0, 255, 0));
        b->setPalette(palette);
        b->setRange(0, static_cast<int>(maximum >> shift_));
        b->setValue(0);
    });
}

void DialogRomProgress::advanceBar(std::uint32_t delta)
{
    dialog_.runOnUiThread([this, delta] {
        position_ += delta;
        showPosition();
    });
}

void DialogRomProgress::setBarPosition(std::uint32_t position)
{
    // The worker may call this often; at most one queued update is in flight, and it shows the
    // latest stored position.
    pendingPosition_.store(position);
    if (positionPosted_.exchange(true)) return; // an update is on its way and will read this one
    auto apply = [this] {
        // Clear first: a position stored after this read posts a fresh update.
        positionPosted_.store(false);
        position_ = pendingPosition_.load(std::memory_order_relaxed);
        showPosition();
    };
    // Queued rather than blocking, so the worker does not wait for the bar.
    if (QThread::currentThread() == dialog_.thread())
        apply();
    else
        QMetaObject::invokeMethod(&dialog_, apply, Qt::QueuedConnection);
}

void DialogRomProgress::showPosition()
{
    QProgressBar* b = dialog_.bar(barId_);
    if (!b) return;
    // Scaled by the same shift as the range, then clamped to the maximum.
    std::uint64_t shown = position_ >> shift_;
    b->setValue(static_cast<int>(std::min<std::uint64_t>(shown, static_cast<std::uint64_t>(b->maximum()))));
}

namespace {

// The dialog's per-ROM part, plus the job's Stop flag for steps that can give
// up between their parts.

} // namespace

std::vector<RomEntry> selectedRowsOrEnd(JobDialog& dialog, JobHost& host)
{
    std::vector<RomEntry> rows;
    // The host's selection is read on the UI thread.
    dialog.runOnUiThread([&] { rows = host.selectedEntries(); });
    if (rows.empty()) {
        dialog.runOnUiThread([&] {
            // The dialog is ended before the notice, and the box has no parent.
            dialog.endDialog(1);
            MessageBoxNotices(nullptr).notify({"No Items Selected.", "Error", NoticeIcon::Information});
        });
    }
    return rows;
}

namespace {

// Where each backup went when the user's own had its name: told once when the
// batch ends, not in a box per row. Every other notice passes at once.
class BackupNotes : public Notices {
public:
    explicit BackupNotes(Notices& next) : next_(next) {}
    void notify(const Notice& notice) override
    {
        // Notes are recognised only by their caption.
        if (notice.caption == BackupNoteCaption)
            notes_.push_back(notice.text);
        else
            next_.notify(notice);
    }
    void tellOnce()
    {
        if (notes_.empty()) return;
        constexpr std::size_t Listed = 10;
        std::string text;
        // With 13 notes, ten lines and then "... and 3 more.".
        for (std::size_t i = 0; i < notes_.size() && i < Listed; ++i) text += (i ? "\n" : "") + notes_[i];
        if (notes_.size() > Listed) text += "\n... and " + std::to_string(notes_.size() - Listed) + " more.";
        next_.notify({text, std::string(BackupNoteCaption), NoticeIcon::Information});
        // Cleared so that a second tellOnce shows nothing.
        notes_.clear();
    }

private:
    Notices& next_;
    std::vector<std::string> notes_;
};

} // namespace

bool walkSelectedBatch(JobDialog& dialog, JobHost& host, const Settings& settings, const std::atomic<int>& stop,
                       int totalBarId,
                       const std::function<void(std::vector<RomEntry>& rows, EngineContext& context,
                                                const BatchHooks& hooks)>& handleRows)
{
    std::vector<RomEntry> rows = selectedRowsOrEnd(dialog, host);
    if (rows.empty()) return false;

    MessageBoxNotices boxes(&dialog);
    BackupNotes notices(boxes);
    // Wraps the dialog's RomProgress with the job's stop flag.
    StoppableRomProgress progress(dialog.romProgress(), stop);
    EngineContext context{settings, notices, progress, nullptr};
    ZipArchivedRomIo archives(context);
    // Set after construction because ZipArchivedRomIo takes the context itself.
    context.archives = &archives;

    const int count = static_cast<int>(rows.size());
    // The total range equals the selected count, and hooks.end advances it one step per handled
    // row.
    dialog.runOnUiThread([&] { dialog.setBarRange(totalBarId, count); });
    BatchHooks hooks;
    // The bool passed to the hook is ignored.
    hooks.end = [&](RomEntry&, bool) { dialog.runOnUiThread([&] { dialog.advanceBar(totalBarId, 1); }); };
    handleRows(rows, context, hooks);
    host.refreshRomList();
    // Backup notes come as one box, after the list has been refreshed.
    notices.tellOnce();
    return true;
}

bool walkSelectedRows(JobDialog& dialog, JobHost& host, const Settings& settings,
                      const std::atomic<int>& stop, int totalBarId,
                      const std::function<void(RomEntry& row, EngineContext& context)>& handleRow)
{
    return walkSelectedBatch(dialog, host, settings, stop, totalBarId,
                             [&](std::vector<RomEntry>& rows, EngineContext& context, const BatchHooks& hooks) {
                                 for (RomEntry& row : rows) {
                                     // Checked before each row, so a row already started finishes,
                                     // and rows after the stop leave the total bar short.
                                     if (stop.load() == 1) break;
                                     handleRow(row, context);
                                     hooks.end(row, true);
                                 }
                             });
}

} // namespace kestrin
