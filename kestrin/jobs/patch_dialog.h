#pragma once
// Apply Patch...: a small dialog for the marked row (the patch file, what it
// is for, the output's name and byte order), then the patch job in a progress
// dialog with Stop like the other jobs; the new image appears in the list.
// The reading, applying and writing are the Qt-free patch module's.
#include <functional>
#include <optional>
#include <string>

#include <QDialog>

#include "common/catalog/catalog.h"
#include "kestrin/jobs/job_host.h"
#include "kestrin/patches/patch_job.h"
#include "kestrin/settings/settings.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kestrin {

inline constexpr int ApplyPatchCommand = 40029;

namespace patch_ids {
inline constexpr int Dialog = 116;   // the choice
inline constexpr int Progress = 117; // the job
inline constexpr int PatchFile = 1101;
inline constexpr int Browse = 1102;
inline constexpr int Facts = 1103;
inline constexpr int Output = 1104;
inline constexpr int ByteOrder = 1105;
inline constexpr int FixChecksums = 1106;
inline constexpr int Status = 1107;
inline constexpr int ProgressBar = 1108;
inline constexpr int Stop = 1109;
} // namespace patch_ids

inline constexpr const char* ApplyPatchCaption = "Apply Patch";
inline constexpr const char* PatchProgressCaption = "Patch Progress";

// The choice: OK is enabled once the patch file reads as a patch.
class ApplyPatchDialog : public QDialog {
public:
    ApplyPatchDialog(QWidget* parent, const RomEntry& image, const Settings& settings,
                     const catalog::CatalogSet& catalogs);
    // Reads the patch at `path` and shows what it is for.
    void choosePatch(const QString& path);
    const patches::LoadedPatch* patch() const { return loaded_ ? &*loaded_ : nullptr; }
    // What OK asks for: the output path (beside the image), its order, Fix Checksums.
    patches::ApplyRequest request() const;

private:
    void updateOutputName();
    const RomEntry image_;
    const Settings& settings_;
    const catalog::CatalogSet& catalogs_;
    std::optional<patches::LoadedPatch> loaded_;
    QLineEdit* patchFile_ = nullptr;
    QLabel* facts_ = nullptr;
    QLineEdit* output_ = nullptr;
    QComboBox* order_ = nullptr;
    QCheckBox* fix_ = nullptr;
    QPushButton* ok_ = nullptr;
};

// Called when the choice is about to run (tests fill and accept it). Empty by default.
void setApplyPatchDialogObserver(std::function<void(ApplyPatchDialog&)> observer);

// The whole command for the marked row (else the first selected one); with
// patchPath the dialog opens with that patch chosen (a patch dropped on a row).
void runApplyPatch(QWidget* parent, JobHost& host, const Settings& settings, const catalog::CatalogSet& catalogs,
                   const QString& patchPath = {});

} // namespace kestrin
