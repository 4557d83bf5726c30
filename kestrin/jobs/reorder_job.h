#pragma once
// The batch reorder job: the "Reorder Progress" dialog, its worker, and the walk
// over the selected rows that converts each with reorderRom. Fix Checksums runs
// through the same dialog and walk, fixing each row with fixRomChecksums.
#include <atomic>
#include <cstdint>

#include "kestrin/jobs/job_dialog.h"
#include "kestrin/jobs/job_host.h"
#include "kestrin/settings/settings.h"

namespace kestrin {

// Dialog 108 and its controls.
namespace reorder_ids {
inline constexpr int Dialog = 108;
inline constexpr int ProgressBar = 1001; // per ROM, 0..3
inline constexpr int Stop = 1002;
inline constexpr int TotalBar = 1003;
inline constexpr int FileName = 1004;
inline constexpr int Status = 1005;
} // namespace reorder_ids

// Rewrites the header checksums of the selected rows (not a target order).
inline constexpr int FixChecksumsCommand = 40023;

// One run of the dialog. Each job has its own; nothing survives it.
struct ReorderJob {
    JobHost& host;
    const Settings& settings;
    JobDialog* reorderDialog = nullptr;
    std::uint16_t reorderTarget = 0;
    std::atomic<int> reorderStop{0};
};

// The dialog's procedure: InitDialog starts the worker, Stop asks it to stop,
// JobFinished ends the dialog, every other command (close box, Escape) does nothing.
bool reorderDialogProc(ReorderJob& job, DialogMessage message, int parameter);
// The worker thread's body: the job, then JobFinished.
void reorderWorker(ReorderJob* job);
// Converts (or, for FixChecksumsCommand, fixes) every selected row; false when
// nothing was selected.
bool runReorderJob(ReorderJob& job, int targetCommand);

} // namespace kestrin
