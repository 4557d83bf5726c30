/*
 * Runs Verify and Rename to Catalog Name inside one modal progress dialog. runVerifyDialog and
 * runCatalogRenameDialog build a CatalogJob, and runCatalogDialog lays out the controls. On
 * InitDialog, catalogDialogProc starts a worker that runs runVerifyJob or runRenameJob, then sends
 * JobFinished. Both jobs take the selection through selectedRowsOrEnd and verify it with
 * verifyWithProgress, which mirrors each finished row onto the lines and bars. Rename goes on to
 * plan and perform the renames and rebuild the list, and both end with a message-box report built
 * by verifyReport or renameReport. job.stop is shared by the Stop button and the verify and rename
 * loops.
 */
#include "kestrin/jobs/catalog_jobs.h"

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>

#include "kestrin/archives/archives.h"
#include "kestrin/jobs/jobs.h"
#include "kestrin/jobs/message_box_notices.h"
#include "kestrin/verify/verify.h"

namespace kestrin {
namespace {

// Bytes shown in KiB, so a large batch still fits the bar's int range.
int barUnits(std::uint64_t bytes) { return static_cast<int>(std::min<std::uint64_t>(bytes >> 10, INT_MAX)); }

// Verifies `rows` with the dialog's bars following: the read bar over the
// bytes that are read now, the total bar one step per row.
std::vector<VerifiedRom> verifyWithProgress(CatalogJob& job, const std::vector<RomEntry>& rows)
{
    JobDialog& dialog = *job.dialog;
    VerifyOptions options;
    // Both point into the job, which outlives verifyRoms.
    options.catalogs = &job.catalogs;
    options.stop = &job.stop;
    // verifyRoms calls this with an index into rows. The strings are built on the calling thread,
    // and only the widget updates go to the UI thread; runOnUiThread blocks meanwhile, so the
    // captured locals stay valid.
    options.rowDone = [&](std::size_t row, const VerifiedRom& result, const VerifyProgress& progress) {
        const QString name = displayText(fileNamePart(rows[row]));
        const QString status = QString::fromLatin1(catalog::statusName(result.match.status));
        dialog.runOnUiThread([&] {
            dialog.line(catalog_ids::FileName)->setText(name);
            dialog.line(catalog_ids::Status)->setText(status);
            QProgressBar* read = dialog.bar(catalog_ids::ProgressBar);
            // The range is at least 1. When there are no bytes to read, the value 1 shows the bar
            // full, 1 of 1.
            read->setRange(0, std::max(1, barUnits(progress.bytesTotal)));
            read->setValue(progress.bytesTotal ? barUnits(progress.bytesDone) : 1);
            // In a rename the total range is twice the row count, so verifying fills the first
            // half.
            dialog.advanceBar(catalog_ids::TotalBar, 1);
        });
    };
    return verifyRoms(rows, job.settings, options);
}

// Each image that could not be read, with the reader's reason: at most
// `maxLines`, then how many more.
std::string failureLines(const std::vector<RomEntry>& rows, const std::vector<VerifiedRom>& results,
                         std::size_t maxLines)
{
    std::string text;
    std::size_t failed = 0;
    // Walks up to the shorter vector, so result i always belongs to row i.
    for (std::size_t i = 0; i < rows.size() && i < results.size(); ++i) {
        if (results[i].outcome != VerifiedRom::Outcome::Failed) continue;
        // Every failure is counted but only the first maxLines are listed: with 20 allowed and 23
        // failures, 20 lines then "... and 3 more".
        if (++failed > maxLines) continue;
        text += "\n" + fileNamePart(rows[i]) + ": " +
                (results[i].messages.empty() ? std::string("Error Reading ROM") : results[i].messages.front().text);
    }
    if (failed > maxLines) text += "\n... and " + std::to_string(failed - maxLines) + " more";
    return text;
}

// One box for every image that could not be read, not one per image.
void tellFailures(JobDialog& dialog, const std::vector<RomEntry>& rows, const std::vector<VerifiedRom>& results)
{
    // The count comes from VerifySummary and the list from failureLines; a zero count shows no
    // box.
    const std::size_t failed = VerifySummary::of(results).failed;
    if (failed == 0) return;
    MessageBoxNotices(&dialog).notify({"Not Verified: " + std::to_string(failed) + " Rom(s)\n" +
                                           failureLines(rows, results, 20),
                                       "Error", NoticeIcon::Error});
}

} // namespace

bool catalogDialogProc(CatalogJob& job, DialogMessage message, int parameter)
{
    switch (message) {
    case DialogMessage::InitDialog:
        job.stop.store(0);
        job.dialog->startWorker([&job] {
            // The kind fixed when the dialog was built picks the job.
            if (job.kind == CatalogJobKind::Verify)
                runVerifyJob(job);
            else
                runRenameJob(job);
            // Sent even when the job found nothing selected. The dialog has ended by then, and
            // dispatch ignores it.
            job.dialog->sendCommand(JobFinished);
        });
        return true;
    case DialogMessage::Command:
        if (parameter == catalog_ids::Stop) {
            job.stop.store(1);
            job.dialog->setWindowTitle(QStringLiteral("Stopping..."));
        } else if (parameter == JobFinished) {
            job.dialog->endDialog(1);
        }
        return true;
    }
    return false;
}

bool runVerifyJob(CatalogJob& job)
{
    JobDialog& dialog = *job.dialog;
    // On an empty selection, selectedRowsOrEnd has already ended the dialog and shown the notice.
    const std::vector<RomEntry> rows = selectedRowsOrEnd(dialog, job.host);
    if (rows.empty()) return false;
    dialog.runOnUiThread([&] { dialog.setBarRange(catalog_ids::TotalBar, static_cast<int>(rows.size())); });
    const std::vector<VerifiedRom> results = verifyWithProgress(job, rows);

    // Rows the Stop left unread keep what they showed.
    std::vector<RomEntry> shownRows;
    std::vector<catalog::Match> matches;
    for (std::size_t i = 0; i < rows.size() && i < results.size(); ++i) {
        // shownRows and matches grow together, so entry i of one pairs with entry i of the other.
        if (!results[i].hashed()) continue;
        shownRows.push_back(rows[i]);
        matches.push_back(results[i].match);
    }
    // The run ends with what it found, as a rename ends with its report: in a
    // box over the dialog, and beside the row count once the dialog is gone.
    const VerifySummary summary = VerifySummary::of(results);
    dialog.runOnUiThread([&] {
        // Both host updates happen in one UI-thread call, after verification.
        job.host.showVerified(shownRows, matches);
        job.host.showJobSummary(verifyStatusLine(summary));
    });
    // Shown from the worker, parented to the dialog. The icon is Error when any image could not be
    // read.
    MessageBoxNotices(&dialog).notify({verifyReport(summary, rows, results), VerifyReportCaption,
                                       summary.failed ? NoticeIcon::Error : NoticeIcon::Information});
    return true;
}

bool runRenameJob(CatalogJob& job)
{
    JobDialog& dialog = *job.dialog;
    const std::vector<RomEntry> rows = selectedRowsOrEnd(dialog, job.host);
    if (rows.empty()) return false;
    // Each row is verified (from the cache where it can be), then renamed.
    dialog.runOnUiThread([&] { dialog.setBarRange(catalog_ids::TotalBar, 2 * static_cast<int>(rows.size())); });
    const std::vector<VerifiedRom> results = verifyWithProgress(job, rows);
    // Read failures get their one box before renaming; their rows still go to planCatalogRenames
    // with their results.
    tellFailures(dialog, rows, results);
    const std::vector<RenamePlan> plans = planCatalogRenames(rows, results, job.settings);

    MessageBoxNotices notices(&dialog);
    // The progress is the dialog's RomProgress, which for a rename drives the read bar. archives
    // is filled in afterwards because ZipArchivedRomIo takes the context.
    EngineContext context{job.settings, notices, dialog.romProgress(), nullptr};
    ZipArchivedRomIo archives(context);
    context.archives = &archives;
    // Called per result: it shows the old and new names and advances the second half of the total
    // bar. The stop flag is passed by pointer.
    std::vector<RenameResult> renamed = renameToCatalogNames(rows, plans, context, &job.stop,
                                                             [&](const RenameResult& result) {
        const QString from = displayText(result.plan.from);
        const QString to = displayText(result.plan.to);
        dialog.runOnUiThread([&] {
            dialog.line(catalog_ids::FileName)->setText(from);
            dialog.line(catalog_ids::Status)->setText(to);
            dialog.advanceBar(catalog_ids::TotalBar, 1);
        });
    });
    // Names on disk may have changed, so the list is rebuilt before the report box.
    job.host.refreshRomList();
    notices.notify({renameReport(renamed), RenameReportCaption, NoticeIcon::Information});
    return true;
}

namespace {

// The counts a Verify summary names: the three every run has, then the others
// only when there are any.
std::vector<std::pair<const char*, std::size_t>> summaryCounts(const VerifySummary& summary)
{
    // These three counts always come first; the others follow in this order, only when nonzero.
    std::vector<std::pair<const char*, std::size_t>> counts = {
        {"Verified", summary.verified}, {"Bad", summary.bad}, {"Unknown", summary.unknown}};
    if (summary.other) counts.emplace_back("Other", summary.other);
    if (summary.failed) counts.emplace_back("Not Read", summary.failed);
    if (summary.notChecked) counts.emplace_back("Not Checked", summary.notChecked);
    return counts;
}

} // namespace

std::string verifyReport(const VerifySummary& summary, const std::vector<RomEntry>& rows,
                         const std::vector<VerifiedRom>& results, std::size_t maxLines)
{
    std::string text;
    for (const auto& [name, count] : summaryCounts(summary))
        text += (text.empty() ? "" : "\n") + std::string(name) + ": " + std::to_string(count) + " Rom(s)";
    // failureLines starts each line with "\n", so the list runs on below the heading.
    if (summary.failed) text += "\n\nNot Read:" + failureLines(rows, results, maxLines);
    return text;
}

std::string verifyStatusLine(const VerifySummary& summary)
{
    std::string text = "Verify:";
    for (const auto& [name, count] : summaryCounts(summary))
        text += (text.back() == ':' ? " " : ", ") + std::to_string(count) + " " + name;
    return text;
}

std::string renameReport(const std::vector<RenameResult>& results, std::size_t maxLines)
{
    std::vector<std::string> changed, skipped, failed;
    for (const RenameResult& r : results) {
        // The plan's item name is preferred when set, else the from name.
        const std::string& from = r.plan.item.empty() ? r.plan.from : r.plan.item;
        // Done goes to changed. A planned Rename that was not done goes to failed, with its
        // failure text or "Not Renamed". Any other action goes to skipped, with the plan's reason.
        if (r.done)
            changed.push_back(from + " -> " + r.plan.to);
        else if (r.plan.action == RenamePlan::Action::Rename)
            failed.push_back(from + ": " + (r.failure.empty() ? std::string("Not Renamed") : r.failure));
        else
            skipped.push_back(from + ": " + r.plan.reason);
    }
    // Failures are counted apart from skips: a skip was planned, a failure was not.
    std::string text = "Renamed: " + std::to_string(changed.size()) + " Rom(s)\nSkipped: " +
                       std::to_string(skipped.size()) + " Rom(s)";
    // The Renamed and Skipped lines always appear; Failed only when there is one.
    if (!failed.empty()) text += "\nFailed: " + std::to_string(failed.size()) + " Rom(s)";
    auto section = [&](const char* title, const std::vector<std::string>& lines) {
        if (lines.empty()) return;
        text += std::string("\n\n") + title;
        // Each section is capped on its own: 25 changes with a cap of 20 list 20, then "... and 5
        // more".
        for (std::size_t i = 0; i < lines.size() && i < maxLines; ++i) text += "\n" + lines[i];
        if (lines.size() > maxLines) text += "\n... and " + std::to_string(lines.size() - maxLines) + " more";
    };
    // Sections appear in this order; empty ones are left out.
    section("Renamed:", changed);
    section("Failed:", failed);
    section("Skipped:", skipped);
    return text;
}

namespace {

void runCatalogDialog(QWidget* parent, CatalogJob& job)
{
    using namespace catalog_ids;
    const bool verify = job.kind == CatalogJobKind::Verify;
    // Size in dialog units.
    JobDialog dialog(parent, QString::fromLatin1(verify ? VerifyCaption : RenameCaption), 144, 101);
    dialog.setObjectName(QString::number(Dialog));
    dialog.addLine(FileName, 7, 7, 130, 12)->setAccessibleName(QStringLiteral("File name"));
    // The second line shows the match status in Verify and the new name in Rename.
    dialog.addLine(Status, 7, 20, 130, 12)->setAccessibleName(verify ? QStringLiteral("Status")
                                                                     : QStringLiteral("New name"));
    const QString barCaption = verify ? QStringLiteral("Read Progress:") : QStringLiteral("Rom Progress:");
    dialog.addLabel(barCaption, 7, 35, 60, 8)->setBuddy(dialog.addBar(ProgressBar, 7, 45, 130, 8));
    dialog.bar(ProgressBar)->setAccessibleName(barCaption);
    dialog.addLabel(QStringLiteral("Total Progress:"), 7, 55, 48, 8)->setBuddy(dialog.addBar(TotalBar, 7, 65, 130, 8));
    dialog.bar(TotalBar)->setAccessibleName(QStringLiteral("Total Progress:"));
    dialog.addDefaultButton(Stop, QStringLiteral("Stop"), 59, 80, 25, 14);
    // A rename inside an archive rewrites it: its bytes drive the bar.
    if (!verify) dialog.setRomProgressControls(ProgressBar, 0, 0, 0);
    job.dialog = &dialog;
    // catalogDialogProc does not read the start parameter.
    dialog.run([&job](DialogMessage message, int parameter) { catalogDialogProc(job, message, parameter); }, 0);
}

} // namespace

void runVerifyDialog(QWidget* parent, JobHost& host, const Settings& settings, const catalog::CatalogSet& catalogs)
{
    // The job lives on this frame for the whole modal run, so the worker's references to it stay
    // valid.
    CatalogJob job{host, settings, catalogs, CatalogJobKind::Verify};
    runCatalogDialog(parent, job);
}

void runCatalogRenameDialog(QWidget* parent, JobHost& host, const Settings& settings,
                            const catalog::CatalogSet& catalogs)
{
    CatalogJob job{host, settings, catalogs, CatalogJobKind::Rename};
    runCatalogDialog(parent, job);
}

} // namespace kestrin
