#pragma once
// The catalog's batch jobs: Verify (which game is each selected image, and is
// it a good dump) and Rename to Catalog Name. Both run in one progress dialog
// laid out like the reorder's, with a worker, Stop and a total bar; the
// hashing, matching and renaming are the Qt-free verify module's.
#include <atomic>
#include <string>
#include <vector>

#include "common/catalog/catalog.h"
#include "kestrin/jobs/job_dialog.h"
#include "kestrin/jobs/job_host.h"
#include "kestrin/settings/settings.h"
#include "kestrin/verify/catalog_rename.h"
#include "kestrin/verify/verify.h"
#include "kestrin/verify/verify_summary.h"

class QWidget;

namespace kestrin {

// Dialog 115 and its controls.
namespace catalog_ids {
inline constexpr int Dialog = 115;
inline constexpr int ProgressBar = 1001; // Verify: bytes read of the images the cache did not know
inline constexpr int Stop = 1002;
inline constexpr int TotalBar = 1003;    // one step per selected row
inline constexpr int FileName = 1004;
inline constexpr int Status = 1005;
} // namespace catalog_ids

inline constexpr const char* VerifyCaption = "Verify Progress";
inline constexpr const char* RenameCaption = "Rename Progress";
inline constexpr const char* RenameReportCaption = "Rename to Catalog Name";
inline constexpr const char* VerifyReportCaption = "Verify";

enum class CatalogJobKind { Verify, Rename };

// One run of the dialog; nothing survives it.
struct CatalogJob {
    JobHost& host;
    const Settings& settings;
    const catalog::CatalogSet& catalogs;
    CatalogJobKind kind = CatalogJobKind::Verify;
    JobDialog* dialog = nullptr;
    std::atomic<int> stop{0};
};

// InitDialog starts the worker, Stop asks it to stop, JobFinished ends the
// dialog; the close box and Escape do nothing.
bool catalogDialogProc(CatalogJob& job, DialogMessage message, int parameter);
// Verifies the selected rows and shows what the catalogs say in their cells;
// false when nothing was selected. The list is not rebuilt: nothing on disk changed.
bool runVerifyJob(CatalogJob& job);
// Verifies, then renames the selected rows to their catalog names, rebuilds the
// list and tells what was renamed and what was skipped; false when nothing was selected.
bool runRenameJob(CatalogJob& job);

// The closing report of a Verify: each count, then every image that could not
// be read with the reason (at most `maxLines`, then how many more).
std::string verifyReport(const VerifySummary& summary, const std::vector<RomEntry>& rows,
                         const std::vector<VerifiedRom>& results, std::size_t maxLines = 20);
// The same counts on one line, for the status bar.
std::string verifyStatusLine(const VerifySummary& summary);

// The closing report of a rename: counts, then each change and each skip
// (at most `maxLines` of each, then how many more).
std::string renameReport(const std::vector<RenameResult>& results, std::size_t maxLines = 20);

// Modal "Verify Progress" and "Rename Progress" dialogs; return when they end.
void runVerifyDialog(QWidget* parent, JobHost& host, const Settings& settings, const catalog::CatalogSet& catalogs);
void runCatalogRenameDialog(QWidget* parent, JobHost& host, const Settings& settings,
                            const catalog::CatalogSet& catalogs);

} // namespace kestrin
