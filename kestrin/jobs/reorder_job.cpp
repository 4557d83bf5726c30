/*
 * Runs a reorder or Fix Checksums job behind a progress dialog. runReorderDialog builds the
 * controls and hands the command to the dialog as its start parameter. reorderDialogProc turns
 * InitDialog into a worker thread that runs runReorderJob and then posts JobFinished, which ends
 * the dialog. Stop only raises the shared flag that the row walk reads. Fix Checksums goes through
 * walkSelectedRows one row at a time, and every other target goes through walkSelectedBatch.
 */
#include "kestrin/jobs/reorder_job.h"

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>

#include "kestrin/engine/integrity.h"
#include "kestrin/engine/reorder.h"
#include "kestrin/jobs/jobs.h"
#include "kestrin/jobs/message_box_notices.h"

namespace kestrin {

bool reorderDialogProc(ReorderJob& job, DialogMessage message, int parameter)
{
    switch (message) {
    case DialogMessage::InitDialog:
        // Only the low 16 bits are kept, so each command id must fit them; FixChecksumsCommand
        // (40023) does, which is why the comparison in runReorderJob still sees it after the mask.
        job.reorderTarget = static_cast<std::uint16_t>(parameter & 0xFFFF);
        // The flag is cleared before the worker starts, so a worker never sees a stop from an
        // earlier run.
        job.reorderStop.store(0);
        job.reorderDialog->startWorker([&job] { reorderWorker(&job); });
        return true;
    case DialogMessage::Command:
        if (parameter == reorder_ids::Stop) {
            job.reorderStop.store(1);
            // The worker is not interrupted; it ends when the walk next reads reorderStop, and the
            // dialog stays open until that JobFinished arrives.
            job.reorderDialog->setWindowTitle(QStringLiteral("Stopping..."));
        } else if (parameter == JobFinished) {
            job.reorderDialog->endDialog(1);
        }
        return true;
    }
    return false;
}

void reorderWorker(ReorderJob* job)
{
    runReorderJob(*job, job->reorderTarget);
    // Sent whatever the job returned, including an empty selection or a stop, so the dialog always
    // closes once the worker is done.
    job->reorderDialog->sendCommand(JobFinished);
}

bool runReorderJob(ReorderJob& job, int targetCommand)
{
    JobDialog& dialog = *job.reorderDialog;
    int unknownChips = 0;
    // Any command other than Fix Checksums is passed on to reorderRoms as the target order.
    if (targetCommand != FixChecksumsCommand) {
        // One rewrite per 7z archive, however many of its rows are selected.
        return walkSelectedBatch(dialog, job.host, job.settings, job.reorderStop, reorder_ids::TotalBar,
                                 [&](std::vector<RomEntry>& rows, EngineContext& context, const BatchHooks& walk) {
                                     BatchHooks hooks = walk;
                                     hooks.begin = [&](RomEntry& row) {
                                         QString name = displayText(fileNamePart(row));
                                         dialog.runOnUiThread(
                                             [&] { dialog.line(reorder_ids::FileName)->setText(name); });
                                     };
                                     reorderRoms(rows, targetCommand, context, hooks);
                                 });
    }
    const bool walked = walkSelectedRows(
        dialog, job.host, job.settings, job.reorderStop, reorder_ids::TotalBar,
        [&](RomEntry& row, EngineContext& context) {
            QString name = displayText(fileNamePart(row));
            dialog.runOnUiThread([&] { dialog.line(reorder_ids::FileName)->setText(name); });
            // Rows whose boot chip is unknown are counted rather than reported one by one; other
            // results are left to the context's notices.
            if (fixRomChecksums(row, context) == FixResult::UnknownChip) ++unknownChips;
        });
    // One message for all of them, not a box per row.
    if (unknownChips > 0)
        MessageBoxNotices(&dialog).notify({"Boot Chip Unknown: " + std::to_string(unknownChips) + " Rom(s) Skipped",
                                           "Error", NoticeIcon::Information});
    return walked;
}

void runReorderDialog(QWidget* parent, int command, JobHost& host, const Settings& settings)
{
    using namespace reorder_ids;
    ReorderJob job{host, settings};
    const bool fixing = command == FixChecksumsCommand;
    JobDialog dialog(parent, fixing ? QStringLiteral("Checksum Progress") : QStringLiteral("Reorder Progress"), 144,
                     101);
    dialog.setObjectName(QString::number(Dialog));
    dialog.addLine(FileName, 7, 7, 130, 12)->setAccessibleName(QStringLiteral("File name"));
    dialog.addLine(Status, 7, 20, 130, 12)->setAccessibleName(QStringLiteral("Status"));
    dialog.addLabel(QStringLiteral("Rom Progress:"), 7, 35, 47, 8)->setBuddy(dialog.addBar(ProgressBar, 7, 45, 130, 8));
    dialog.bar(ProgressBar)->setAccessibleName(QStringLiteral("Rom Progress:"));
    dialog.addLabel(QStringLiteral("Total Progress:"), 7, 55, 48, 8)->setBuddy(dialog.addBar(TotalBar, 7, 65, 130, 8));
    dialog.bar(TotalBar)->setAccessibleName(QStringLiteral("Total Progress:"));
    dialog.addDefaultButton(Stop, QStringLiteral("Stop"), 59, 80, 25, 14);
    dialog.setRomProgressControls(ProgressBar, Status, 0, 0);
    job.reorderDialog = &dialog;
    // The command becomes the InitDialog parameter that reorderDialogProc stores as reorderTarget.
    dialog.run([&job](DialogMessage message, int parameter) { reorderDialogProc(job, message, parameter); },
               command);
}

} // namespace kestrin
