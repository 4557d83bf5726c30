/*
 * Runs the Zip and Unzip batches behind the "Zip Progress" dialog. runArchiveDialog lays out the
 * controls, ties the job to the dialog, and runs it modally with the command as the start
 * parameter. On InitDialog, archiveDialogProc stores the command and starts archiveWorker on the
 * dialog's worker thread. The worker runs runArchiveJob over the selected rows, then sends
 * JobFinished, which ends the dialog. The Stop button only sets archiveStop, which the walk reads
 * between rows.
 */
#include "kestrin/jobs/archive_job.h"

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>

#include "kestrin/archives/archives.h"
#include "kestrin/jobs/jobs.h"

namespace kestrin {

bool archiveDialogProc(ArchiveJob& job, DialogMessage message, int parameter)
{
    switch (message) {
    case DialogMessage::InitDialog:
        // Only the low 16 bits of the start parameter are kept; ZipCommand and UnzipCommand both
        // fit.
        job.archiveCommand = static_cast<std::uint16_t>(parameter & 0xFFFF);
        // Cleared before the worker starts, so the walk begins with no stop pending.
        job.archiveStop.store(0);
        job.archiveDialog->startWorker([&job] { archiveWorker(&job); });
        return true;
    case DialogMessage::Command:
        if (parameter == archive_ids::Stop) {
            // Only a flag: the walk sees it before the next row, and long steps see it between
            // their parts through the stop-aware progress.
            job.archiveStop.store(1);
            job.archiveDialog->setWindowTitle(QStringLiteral("Stopping..."));
        } else if (parameter == JobFinished) {
            // JobFinished comes from the worker. endDialog makes exec() return, and run() then
            // joins the worker.
            job.archiveDialog->endDialog(1);
        }
        return true;
    }
    return false;
}

void archiveWorker(ArchiveJob* job)
{
    runArchiveJob(*job, job->archiveCommand);
    // Sent even when nothing was selected. The dialog has already ended then, and dispatch drops
    // commands after the end.
    job->archiveDialog->sendCommand(JobFinished);
}

bool runArchiveJob(ArchiveJob& job, int command)
{
    JobDialog& dialog = *job.archiveDialog;
    // Unzip hands the whole selection to unzipRoms at once, rather than row by row.
    if (command == UnzipCommand) {
        // One pass per 7z archive, however many of its rows are selected.
        return walkSelectedBatch(dialog, job.host, job.settings, job.archiveStop, archive_ids::TotalBar,
                                 [&](std::vector<RomEntry>& rows, EngineContext& context, const BatchHooks& hooks) {
                                     // runOnUiThread blocks the worker until the title is set.
                                     dialog.runOnUiThread([&] { dialog.setWindowTitle(QStringLiteral("Unzip")); });
                                     unzipRoms(rows, context, hooks);
                                 });
    }
    return walkSelectedRows(dialog, job.host, job.settings, job.archiveStop, archive_ids::TotalBar,
                            [&](RomEntry& row, EngineContext& context) {
                                if (command == ZipCommand) {
                                    dialog.runOnUiThread([&] { dialog.setWindowTitle(QStringLiteral("Zip")); });
                                    // For any other command the row is left untouched, but the
                                    // total bar still advances.
                                    zipRom(row, context);
                                } else if (command == UnzipCommand) {
                                    dialog.runOnUiThread([&] { dialog.setWindowTitle(QStringLiteral("Unzip")); });
                                    unzipRom(row, context);
                                }
                            });
}

void runArchiveDialog(QWidget* parent, int command, JobHost& host, const Settings& settings)
{
    using namespace archive_ids;
    ArchiveJob job{host, settings};
    // Size in dialog units, turned into pixels from the application font.
    JobDialog dialog(parent, QStringLiteral("Zip Progress"), 147, 101);
    dialog.setObjectName(QString::number(Dialog));
    dialog.addLine(Source, 8, 5, 130, 12)->setAccessibleName(QStringLiteral("Source"));
    dialog.addLine(Target, 8, 18, 130, 12)->setAccessibleName(QStringLiteral("Target"));
    // The label is the bar's buddy, so the bar takes the label's text as its name.
    dialog.addLabel(QStringLiteral("Rom Progress:"), 8, 33, 47, 8)->setBuddy(dialog.addBar(ProgressBar, 8, 43, 130, 8));
    dialog.bar(ProgressBar)->setAccessibleName(QStringLiteral("Rom Progress:"));
    dialog.addLabel(QStringLiteral("Total Progress:"), 8, 53, 48, 8)->setBuddy(dialog.addBar(TotalBar, 8, 63, 130, 8));
    dialog.bar(TotalBar)->setAccessibleName(QStringLiteral("Total Progress:"));
    dialog.addDefaultButton(Stop, QStringLiteral("Stop"), 61, 80, 25, 14);
    // Status id 0: the dialog has no status line, so engine status text is dropped, while the
    // source and target lines take setNames.
    dialog.setRomProgressControls(ProgressBar, 0, Source, Target);
    job.archiveDialog = &dialog;
    // Blocks until the dialog has ended and its worker has been joined; the procedure's bool is
    // discarded.
    dialog.run([&job](DialogMessage message, int parameter) { archiveDialogProc(job, message, parameter); },
               command);
}

} // namespace kestrin
