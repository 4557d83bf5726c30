/*
 * Builds the Apply Patch choice dialog and runs the patch job. The choice dialog loads a patch
 * file each time its path is chosen or edited and shows what the patch says about itself. It
 * derives a default output name from the patch, the image, the chosen byte order and the settings,
 * and keeps OK disabled until a patch has loaded. runApplyPatch picks the image, runs the choice
 * dialog modally, then runs a JobDialog. That dialog's worker applies the patch with a stoppable
 * progress, and once the modal loop returns the outcome is shown in a message box.
 */
#include "kestrin/jobs/patch_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include "kestrin/archives/archives.h"
#include "kestrin/jobs/job_dialog.h"
#include "kestrin/jobs/message_box_notices.h"

namespace kestrin {
namespace {

namespace p = patches;

// Set through setApplyPatchDialogObserver; it gets the choice dialog just before it runs modally,
// after any given patch path has been loaded.
std::function<void(ApplyPatchDialog&)> dialogObserver;

// Paths and names are bytes; shown as UTF-8 where they are, Latin-1 otherwise.
QString shown(const std::string& bytes)
{
    // A replacement character in the decoded text means the bytes were not valid UTF-8 (or already
    // held U+FFFD), so Latin-1, which maps every byte, is used instead.
    const QString text = QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
    return text.contains(QChar::ReplacementCharacter) ? QString::fromLatin1(bytes.data(), qsizetype(bytes.size()))
                                                      : text;
}

// The folder holding the image or its archive, with its trailing '/'; empty when the path has no
// '/'. Example: archivePath "roms/set.zip" gives "roms/", and path "game.z64" gives "".
std::string folderPrefix(const RomEntry& image)
{
    const std::string& beside = image.inArchive ? image.archivePath : image.path;
    const auto slash = beside.rfind('/');
    return slash == std::string::npos ? std::string() : beside.substr(0, slash + 1);
}

// The orders of the byte-order box, in its order; none keeps the image's.
const std::optional<std::uint32_t> OrderChoices[] = {std::nullopt, BigEndian, Byteswapped, LittleEndian};

// Plain-text facts, one per line, starting like "IPS patch, 1234 bytes"; sizes, compression and
// catalog names appear only when the patch or catalogs supply them.
std::string factsOf(const p::LoadedPatch& patch, const catalog::CatalogSet& catalogs)
{
    const p::PatchInfo& info = patch.info;
    std::string text = std::string(p::formatName(info.format)) + " patch, " + std::to_string(info.patchSize) + " bytes";
    if (info.sourceSize) text += "\nSource: " + std::to_string(*info.sourceSize) + " bytes";
    if (info.targetSize) text += "\nResult: " + std::to_string(*info.targetSize) + " bytes";
    if (!info.secondary.empty()) text += "\nCompression: " + info.secondary;
    const catalog::Match wants = p::expectedSource(info, catalogs);
    const catalog::Match makes = p::expectedTarget(info, catalogs);
    if (wants.known()) text += "\nFor: " + p::entryName(wants);
    if (makes.known()) text += "\nMakes: " + p::entryName(makes);
    if (!p::tellsOrder(info)) text += "\nIt does not say which byte order it was made for: the big-endian form is patched.";
    return text;
}

} // namespace

// Replaces any earlier observer; an empty function turns it off.
void setApplyPatchDialogObserver(std::function<void(ApplyPatchDialog&)> observer)
{
    dialogObserver = std::move(observer);
}

ApplyPatchDialog::ApplyPatchDialog(QWidget* parent, const RomEntry& image, const Settings& settings,
                                   const catalog::CatalogSet& catalogs)
    : QDialog(parent), image_(image), settings_(settings), catalogs_(catalogs)
{
    using namespace patch_ids;
    setWindowTitle(QString::fromLatin1(ApplyPatchCaption));
    setObjectName(QString::number(Dialog));
    auto* grid = new QGridLayout(this);
    // Gives the field a mnemonic label and an accessible name without the '&': "&Patch File:"
    // becomes "Patch File:".
    auto label = [&](const char* text, int row, QWidget* buddy) {
        auto* l = new QLabel(QString::fromLatin1(text), this);
        l->setBuddy(buddy);
        buddy->setAccessibleName(QString::fromLatin1(text).remove(QLatin1Char('&')));
        grid->addWidget(l, row, 0);
    };
    auto* imageName = new QLabel(shown(std::string(romFileName(image))), this);
    imageName->setAccessibleName(QStringLiteral("Image"));
    grid->addWidget(new QLabel(QStringLiteral("Image:"), this), 0, 0);
    grid->addWidget(imageName, 0, 1, 1, 2);

    patchFile_ = new QLineEdit(this);
    patchFile_->setObjectName(QString::number(PatchFile));
    label("&Patch File:", 1, patchFile_);
    grid->addWidget(patchFile_, 1, 1);
    auto* browse = new QPushButton(QStringLiteral("&Browse..."), this);
    browse->setObjectName(QString::number(Browse));
    grid->addWidget(browse, 1, 2);
    connect(browse, &QPushButton::clicked, this, [this] {
        const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Patch File"), QString(),
                                                          QStringLiteral("Patches (*.ips *.bps *.xdelta *.vcdiff *.aps);;All Files (*)"));
        if (!path.isEmpty()) choosePatch(path);
    });
    // Editing the path by hand reloads it the same way Browse does.
    connect(patchFile_, &QLineEdit::editingFinished, this, [this] { choosePatch(patchFile_->text()); });

    facts_ = new QLabel(QStringLiteral("Choose a patch file (IPS, BPS, xdelta/VCDIFF or APS)."), this);
    facts_->setObjectName(QString::number(Facts));
    facts_->setAccessibleName(QStringLiteral("Patch"));
    facts_->setWordWrap(true);
    facts_->setTextFormat(Qt::PlainText);
    grid->addWidget(facts_, 2, 1, 1, 2);

    output_ = new QLineEdit(this);
    output_->setObjectName(QString::number(Output));
    label("&Output Name:", 3, output_);
    grid->addWidget(output_, 3, 1, 1, 2);

    order_ = new QComboBox(this);
    order_->setObjectName(QString::number(ByteOrder));
    // Index 0 stands for OrderChoices[0] (nullopt), so its text names the image's own order; the
    // loop starts at 1 so the remaining items keep the array's order and index.
    order_->addItem(QStringLiteral("As the image (") + QString::fromLatin1(byteOrderName(image.byteOrder)) +
                    QStringLiteral(")"));
    for (std::size_t i = 1; i < std::size(OrderChoices); ++i)
        order_->addItem(QString::fromLatin1(byteOrderName(*OrderChoices[i])));
    label("Byte &Order:", 4, order_);
    grid->addWidget(order_, 4, 1, 1, 2);
    // A new order recomputes the output name, replacing any name typed by hand.
    connect(order_, &QComboBox::currentIndexChanged, this, [this] { updateOutputName(); });

    fix_ = new QCheckBox(QStringLiteral("Fi&x Checksums"), this);
    fix_->setObjectName(QString::number(FixChecksums));
    fix_->setAccessibleName(QStringLiteral("Fix Checksums"));
    grid->addWidget(fix_, 5, 1, 1, 2);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    ok_ = buttons->button(QDialogButtonBox::Ok);
    // Stays disabled until choosePatch has loaded a patch.
    ok_->setEnabled(false);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    grid->addWidget(buttons, 6, 0, 1, 3);
}

void ApplyPatchDialog::choosePatch(const QString& path)
{
    // Setting the text only when it differs leaves the field alone when the call comes from its
    // own editingFinished.
    if (patchFile_->text() != path) patchFile_->setText(path);
    const QByteArray bytes = path.toUtf8();
    p::LoadedPatch patch;
    std::string error;
    // An empty path clears the facts silently, and a failed load shows the loader's error. Either
    // way the earlier patch is dropped and OK is disabled.
    if (path.isEmpty() || !p::loadPatchFile(std::string(bytes.constData(), std::size_t(bytes.size())), patch, error)) {
        loaded_.reset();
        facts_->setText(path.isEmpty() ? QString() : shown(error));
        ok_->setEnabled(false);
        return;
    }
    facts_->setText(shown(factsOf(patch, catalogs_)));
    // Stored before updateOutputName, which does nothing while loaded_ is empty.
    loaded_ = std::move(patch);
    ok_->setEnabled(true);
    updateOutputName();
}

void ApplyPatchDialog::updateOutputName()
{
    if (!loaded_) return;
    // currentIndex is -1 on an empty box; clamping to 0 picks the image's own order.
    const auto order = OrderChoices[std::size_t(std::max(0, order_->currentIndex()))];
    const std::string path = p::defaultOutputPath(loaded_->path, image_, order.value_or(image_.byteOrder),
                                                  settings_.RenameExts, settings_);
    // The field shows the path with the image folder's length cut off; request() puts the folder
    // back. Example: with prefix "roms/", "roms/x.z64" shows as "x.z64".
    output_->setText(shown(path.substr(folderPrefix(image_).size())));
}

p::ApplyRequest ApplyPatchDialog::request() const
{
    p::ApplyRequest request;
    const QByteArray name = output_->text().toUtf8();
    // Whatever name the user left in the field is placed in the image's folder.
    request.output = folderPrefix(image_) + std::string(name.constData(), std::size_t(name.size()));
    request.outputOrder = OrderChoices[std::size_t(std::max(0, order_->currentIndex()))];
    request.fixChecksums = fix_->isChecked();
    return request;
}

void runApplyPatch(QWidget* parent, JobHost& host, const Settings& settings, const catalog::CatalogSet& catalogs,
                   const QString& patchPath)
{
    RomEntry image;
    // The marked row is preferred; when it is missing, unselected or unreadable, the first
    // selected row in list order is used.
    if (host.markedEntry(image) != JobHost::MarkState::Ok) {
        const std::vector<RomEntry> selected = host.selectedEntries();
        if (selected.empty()) {
            MessageBoxNotices(parent).notify({"No Items Selected.", "Error", NoticeIcon::Information});
            return;
        }
        image = selected.front();
    }
    ApplyPatchDialog choice(parent, image, settings, catalogs);
    if (!patchPath.isEmpty()) choice.choosePatch(patchPath);
    if (dialogObserver) dialogObserver(choice);
    // Cancel, or OK without a loaded patch, ends here with nothing applied.
    if (choice.exec() != QDialog::Accepted || !choice.patch()) return;
    const p::ApplyRequest request = choice.request();

    using namespace patch_ids;
    JobDialog dialog(parent, QString::fromLatin1(PatchProgressCaption), 144, 62);
    dialog.setObjectName(QString::number(Progress));
    dialog.addLine(Status, 7, 7, 130, 12)->setAccessibleName(QStringLiteral("Status"));
    dialog.addLabel(QStringLiteral("Rom Progress:"), 7, 22, 60, 8)->setBuddy(dialog.addBar(ProgressBar, 7, 32, 130, 8));
    dialog.bar(ProgressBar)->setAccessibleName(QStringLiteral("Rom Progress:"));
    dialog.addDefaultButton(Stop, QStringLiteral("Stop"), 59, 44, 25, 14);
    // Source and target ids of 0: this dialog has no name lines.
    dialog.setRomProgressControls(ProgressBar, Status, 0, 0);
    // stop and outcome are locals the worker uses by reference; they outlive it because run
    // returns only after the worker has ended.
    std::atomic<int> stop{0};
    p::ApplyOutcome outcome;
    dialog.run(
        [&](DialogMessage message, int parameter) {
            if (message == DialogMessage::InitDialog) {
                dialog.startWorker([&] {
                    // Boxes from the worker belong to the job dialog, so they are not blocked by
                    // it while it is modal.
                    MessageBoxNotices notices(&dialog);
                    StoppableRomProgress progress(dialog.romProgress(), stop);
                    // archives starts null because ZipArchivedRomIo is built from this context; it
                    // is set once that object exists.
                    EngineContext context{settings, notices, progress, nullptr};
                    ZipArchivedRomIo archives(context);
                    context.archives = &archives;
                    outcome = p::applyPatchToImage(*choice.patch(), image, request, context, &catalogs);
                    // refreshRomList may run on the worker; only the model reset goes to the UI
                    // thread.
                    if (outcome.ok) host.refreshRomList(); // the new image appears
                    // Waits until the UI thread has handled JobFinished, which ends the dialog
                    // with result 1.
                    dialog.sendCommand(JobFinished);
                });
            } else if (parameter == Stop) {
                // Stop only sets the flag, seen through progress.stopRequested(); the worker still
                // ends by sending JobFinished.
                stop.store(1);
                dialog.setWindowTitle(QStringLiteral("Stopping..."));
            } else if (parameter == JobFinished) {
                dialog.endDialog(1);
            }
        },
        0);

    // Back on the UI thread after the loop, so each box is shown and closed before notify returns.
    MessageBoxNotices notices(parent);
    if (!outcome.ok) {
        notices.notify({outcome.error, "Error", NoticeIcon::Error});
        return;
    }
    // Shown relative to the image's folder, like the output field.
    std::string text = "Patched: " + outcome.outputPath.substr(folderPrefix(image).size());
    for (const std::string& note : outcome.notes) text += "\nNote: " + note;
    // The catalog line appears only when the result matched a catalog entry.
    if (outcome.result.known())
        text += "\nCatalog: " + p::entryName(outcome.result) + " (" +
                std::string(catalog::statusName(outcome.result.status)) + ")";
    notices.notify({text, ApplyPatchCaption, NoticeIcon::Information});
}

} // namespace kestrin
