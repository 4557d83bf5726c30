#pragma once
// The batch archive job: the "Zip Progress" dialog, its worker, and the walk
// over the selected rows that packs (Zip) or unpacks (Unzip) each.
#include <atomic>
#include <cstdint>

#include "kestrin/jobs/job_dialog.h"
#include "kestrin/jobs/job_host.h"
#include "kestrin/settings/settings.h"

namespace kestrin {

inline constexpr int ZipCommand = 40017;
inline constexpr int UnzipCommand = 40018;

// Dialog 114 and its controls.
namespace archive_ids {
inline constexpr int Dialog = 114;
inline constexpr int Stop = 1027;
inline constexpr int Source = 1028;
inline constexpr int Target = 1029;
inline constexpr int TotalBar = 1030;
inline constexpr int ProgressBar = 1031; // per ROM, in bytes
} // namespace archive_ids

struct ArchiveJob {
    JobHost& host;
    const Settings& settings;
    JobDialog* archiveDialog = nullptr;
    std::uint16_t archiveCommand = 0;
    std::atomic<int> archiveStop{0};
};

bool archiveDialogProc(ArchiveJob& job, DialogMessage message, int parameter);
void archiveWorker(ArchiveJob* job);
// Packs or unpacks every selected row; false when nothing was selected.
bool runArchiveJob(ArchiveJob& job, int command);

} // namespace kestrin
