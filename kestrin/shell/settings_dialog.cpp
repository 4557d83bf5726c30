/*
 * Shows the Settings dialog with fixed geometry in dialog units and keeps the user's edits in its
 * own members until OK. The two switches, the four extensions and the DAT list are copied from
 * Settings when the dialog is built. accept stores the switches first, then each extension,
 * stopping at the first improper character, and then the DAT list. LengthLimit caps typing in the
 * extension fields but lets longer text set by the program stay. DAT files pass through the
 * injected chooser and check, and datFiles_ is kept index for index beside the list widget's
 * items.
 */
#include "kestrin/shell/settings_dialog.h"

#include <QCheckBox>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include "kestrin/engine/notices.h"
#include "kestrin/jobs/dialog_units.h"
#include "kestrin/jobs/message_box_notices.h"
#include "kestrin/resources/commands.h"

namespace kestrin {

// The validator is parented to the edit, so setText can find it as a child. lastLength_ follows
// every text change, so it always holds the edit's current length.
LengthLimit::LengthLimit(QLineEdit* edit, int limit) : QValidator(edit), limit_(limit)
{
    lastLength_ = static_cast<int>(edit->text().size());
    connect(edit, &QLineEdit::textChanged, this, [this](const QString& text) { lastLength_ = static_cast<int>(text.size()); });
}

QValidator::State LengthLimit::validate(QString& input, int&) const
{
    const int length = static_cast<int>(input.size());
    // Accepts up to limit_ characters, or any input no longer than the current text. For example,
    // with a limit of 10 and a 14-character value set by the program, deleting down to 13 passes,
    // but typing up to 15 is refused.
    return length <= limit_ || length <= lastLength_ ? Acceptable : Invalid;
}

void LengthLimit::setText(QLineEdit* edit, const QString& text)
{
    // The edit validates the new text before it reports the change, so the
    // allowance must be raised first.
    if (auto* limit = edit->findChild<LengthLimit*>()) limit->lastLength_ = static_cast<int>(text.size());
    edit->setText(text);
}

bool isExtensionCharacter(QChar c)
{
    // Characters outside ASCII are refused before the narrowing to char, so a wide character
    // cannot alias an allowed byte.
    return c.unicode() < 0x80 && isExtensionByte(static_cast<char>(c.unicode()));
}

namespace {

QLineEdit* makeExtensionEdit(QWidget* parent, int id, const QString& label)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::number(id));
    edit->setAccessibleName(label);
    edit->setValidator(new LengthLimit(edit, SettingsDialog::ExtensionTypingLimit));
    return edit;
}

std::optional<std::string> chooseDatWithDialog(QWidget* parent, const QString& prompt)
{
    const QString file = QFileDialog::getOpenFileName(parent, prompt, QString(),
                                                      QStringLiteral("DAT files (*.dat *.xml);;All files (*)"));
    if (file.isEmpty()) return std::nullopt;
    // The path is kept as bytes in the file system's encoding; pathForDisplay turns it back into
    // text for the list.
    return QFile::encodeName(file).toStdString();
}

QString pathForDisplay(const std::string& path)
{
    return QFile::decodeName(QByteArray(path.data(), static_cast<qsizetype>(path.size())));
}

} // namespace

SettingsDialog::SettingsDialog(Settings& settings, std::function<void()> switchesStored, Notices* notices,
                               QWidget* parent, DatOptions datOptions)
    : QDialog(parent),
      settings_(settings),
      switchesStored_(std::move(switchesStored)),
      notices_(notices),
      backupFlag_(settings.CreateBackups),
      renameFlag_(settings.RenameExts),
      dat_(std::move(datOptions)),
      datFiles_(settings.DatFiles)
{
    // An empty chooser falls back to the platform's file dialog; check and stored may stay empty.
    if (!dat_.chooseFile) dat_.chooseFile = chooseDatWithDialog;
    setObjectName(QString::number(res::DlgSettings));
    setWindowTitle(QStringLiteral("Settings"));
    // du converts dialog units into pixels based on the font, and every rectangle below goes
    // through it.
    const DialogUnits du(font());

    // Created top to bottom as the dialog is laid out, which is also the tab order.
    backups_ = new QCheckBox(QStringLiteral("Auto Create Backups"), this);
    backups_->setObjectName(QString::number(res::IdCreateBackupsBox));
    renames_ = new QCheckBox(QStringLiteral("Auto Rename Extensions"), this);
    renames_->setObjectName(QString::number(res::IdRenameExtsBox));
    auto* group = new QGroupBox(QStringLiteral("Extensions"), this);

    struct Field {
        const char* label;
        int labelX, labelY, labelW, labelH;
        int id, editY;
        QLineEdit** edit;
    };
    const Field fields[] = {
        {"Byteswapped:", 13, 47, 46, 8, res::IdExtByteswapped, 45, &byteswapped_},
        {"Big Endian:", 13, 67, 37, 8, res::IdExtBigEndian, 65, &bigEndian_},
        {"Little Endian:", 13, 88, 42, 8, res::IdExtLittleEndian, 85, &littleEndian_},
        {"Backup:", 13, 108, 28, 8, res::IdExtBackup, 105, &backup_},
    };
    for (const Field& f : fields) {
        auto* label = new QLabel(QString::fromLatin1(f.label), this);
        QRect area = du.rect(f.labelX, f.labelY, f.labelW, f.labelH);
        // A label grows to its size hint when the dialog-unit box is smaller, so a larger font
        // does not clip its text.
        area.setWidth(std::max(area.width(), label->sizeHint().width()));
        area.setHeight(std::max(area.height(), label->sizeHint().height()));
        label->setGeometry(area);
        *f.edit = makeExtensionEdit(this, f.id, label->text());
        label->setBuddy(*f.edit);
        QRect editArea = du.rect(70, f.editY, 40, 14);
        editArea.setHeight(std::max(editArea.height(), (*f.edit)->sizeHint().height()));
        (*f.edit)->setGeometry(editArea);
    }

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QString::number(res::IdOk));
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QString::number(res::IdCancel));
    auto* defaults = new QPushButton(QStringLiteral("Defaults"), this);
    defaults->setObjectName(QString::number(res::IdDefaults));

    // The catalog files the user added, below the first version's controls.
    auto* datGroup = new QGroupBox(QStringLiteral("DAT Files"), this);
    datList_ = new QListWidget(this);
    datList_->setObjectName(QString::number(res::IdDatFiles));
    datList_->setAccessibleName(datGroup->title());
    datList_->setSelectionMode(QAbstractItemView::SingleSelection);
    for (const std::string& path : datFiles_) datList_->addItem(pathForDisplay(path));
    auto* addDat = new QPushButton(QStringLiteral("Add..."), this);
    addDat->setObjectName(QString::number(res::IdAddDat));
    removeDat_ = new QPushButton(QStringLiteral("Remove"), this);
    removeDat_->setObjectName(QString::number(res::IdRemoveDat));
    removeDat_->setEnabled(false);

    auto place = [&du](QWidget* w, int x, int y, int width, int height) {
        QRect area = du.rect(x, y, width, height);
        area.setWidth(std::max(area.width(), w->sizeHint().width()));
        area.setHeight(std::max(area.height(), w->sizeHint().height()));
        w->setGeometry(area);
    };
    place(backups_, 7, 7, 83, 10);
    place(renames_, 7, 20, 95, 10);
    group->setGeometry(du.rect(7, 34, 108, 91));
    // The group is a sibling of the fields it frames, not their parent, so it is lowered beneath
    // them.
    group->lower();
    place(ok, 124, 7, 32, 14);
    place(cancel, 124, 24, 32, 14);
    place(defaults, 124, 110, 32, 14);
    // Its buttons line up under OK and Cancel; the group reaches just past them.
    place(addDat, 124, 142, 32, 14);
    place(removeDat_, 124, 159, 32, 14);
    datList_->setGeometry(du.rect(13, 142, 106, 48));
    QRect datArea = du.rect(7, 130, 149, 66);
    // The group's right edge reaches 4 units past the wider of the two buttons, in case their size
    // hints widened them.
    datArea.setRight(
        std::max(datArea.right(), std::max(addDat->geometry().right(), removeDat_->geometry().right()) + du.x(4)));
    datGroup->setGeometry(datArea);
    datGroup->lower();
    for (QWidget* w : std::initializer_list<QWidget*>{backups_, renames_, ok, cancel, defaults, addDat, removeDat_})
        w->setAccessibleName(static_cast<QAbstractButton*>(w)->text());
    group->setAccessibleName(group->title());
    datGroup->setAccessibleName(datGroup->title());
    // The width is the largest of three values: 163 units, OK's right edge plus 7 units, or the
    // DAT group's right edge plus 7 units. The height is fixed at 203 units.
    setFixedSize(std::max({du.x(163), ok->geometry().right() + du.x(7), datArea.right() + du.x(7)}), du.y(203));

    backups_->setChecked(backupFlag_);
    renames_->setChecked(renameFlag_);
    // setText raises each edit's allowance, so a stored extension longer than the typing limit
    // loads whole.
    LengthLimit::setText(byteswapped_, QString::fromLatin1(settings.ExtByteswapped));
    LengthLimit::setText(bigEndian_, QString::fromLatin1(settings.ExtBigEndian));
    LengthLimit::setText(littleEndian_, QString::fromLatin1(settings.ExtLittleEndian));
    LengthLimit::setText(backup_, QString::fromLatin1(settings.ExtBackup));

    // The flags toggle on each click instead of reading the box. clicked fires only on user
    // action, not on setChecked, so the flags follow the boxes.
    connect(backups_, &QCheckBox::clicked, this, [this] { backupFlag_ = !backupFlag_; });
    connect(renames_, &QCheckBox::clicked, this, [this] { renameFlag_ = !renameFlag_; });
    connect(defaults, &QPushButton::clicked, this, &SettingsDialog::restoreDefaults);
    connect(ok, &QPushButton::clicked, this, &SettingsDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &SettingsDialog::reject);
    connect(addDat, &QPushButton::clicked, this, &SettingsDialog::addDatFile);
    connect(removeDat_, &QPushButton::clicked, this, &SettingsDialog::removeDatFile);
    // Remove is enabled only while a row is selected; the current row is -1 when there is none.
    connect(datList_, &QListWidget::currentRowChanged, this, [this](int row) { removeDat_->setEnabled(row >= 0); });
}

void SettingsDialog::notifyError(const std::string& text)
{
    const Notice notice{text, "Error", NoticeIcon::Error};
    // When notices_ is null, a message box owned by this dialog shows this one notice.
    if (notices_) {
        notices_->notify(notice);
    } else {
        MessageBoxNotices owned(this);
        owned.notify(notice);
    }
}

void SettingsDialog::addDatFile()
{
    const std::optional<std::string> path = dat_.chooseFile(this, QString::fromLatin1(DatPrompt));
    if (!path || path->empty()) return;
    // A path already listed (compared byte for byte) is selected instead of being added twice.
    for (std::size_t i = 0; i < datFiles_.size(); ++i) {
        if (datFiles_[i] != *path) continue;
        datList_->setCurrentRow(static_cast<int>(i)); // already listed
        return;
    }
    // A file that is not a catalog, or is damaged, is told and not taken.
    if (dat_.check) {
        if (const std::optional<std::string> failure = dat_.check(*path)) {
            notifyError(*failure);
            return;
        }
    }
    // The length check runs after the catalog check, so a damaged file reports its damage first.
    if (path->size() >= DatFilePathCapacity) {
        notifyError("DAT File Path Too Long.");
        return;
    }
    // The vector and the widget grow together, so list row i always matches datFiles_[i].
    datFiles_.push_back(*path);
    datList_->addItem(pathForDisplay(*path));
    datList_->setCurrentRow(datList_->count() - 1);
}

void SettingsDialog::removeDatFile()
{
    const int row = datList_->currentRow();
    // Guards against no selection and against the list and the vector falling out of step.
    if (row < 0 || static_cast<std::size_t>(row) >= datFiles_.size()) return;
    datFiles_.erase(datFiles_.begin() + row);
    delete datList_->takeItem(row);
    // After takeItem, the widget may select a neighbouring row, so the button follows whatever is
    // current now.
    removeDat_->setEnabled(datList_->currentRow() >= 0);
}

void SettingsDialog::restoreDefaults()
{
    // Only the edits change here; nothing reaches Settings until OK.
    LengthLimit::setText(byteswapped_, QStringLiteral("v64"));
    LengthLimit::setText(bigEndian_, QStringLiteral("z64"));
    LengthLimit::setText(littleEndian_, QStringLiteral("n64"));
    LengthLimit::setText(backup_, QStringLiteral("bak"));
}

bool SettingsDialog::storeExtension(QLineEdit* edit, std::string& setting, const char* fieldName)
{
    const QString text = edit->text();
    for (QChar c : text) {
        if (isExtensionCharacter(c)) continue;
        // Shown as the one byte it would be in the program's 8-bit texts.
        const char shown = c.unicode() <= 0xFF ? static_cast<char>(c.unicode()) : '?';
        std::string message = "Improper Character in\n";
        message += fieldName;
        message += " Extension.\n\n' ";
        message += shown;
        message += " '";
        const Notice notice{message, "Error", NoticeIcon::Error};
        if (notices_) {
            notices_->notify(notice);
        } else {
            MessageBoxNotices owned(this);
            owned.notify(notice);
        }
        // The field reverts to the stored value, so a refused field shows what Settings still
        // holds.
        LengthLimit::setText(edit, QString::fromLatin1(setting));
        return false;
    }
    // Every character has passed isExtensionCharacter, so toLatin1 loses nothing. The result is
    // cut to one byte short of ExtensionCapacity.
    setting = text.toLatin1().left(static_cast<qsizetype>(ExtensionCapacity - 1)).toStdString();
    return true;
}

void SettingsDialog::accept()
{
    settings_.CreateBackups = backupFlag_;
    settings_.RenameExts = renameFlag_;
    // The switches are stored and announced before any extension is checked, so they remain stored
    // even when a bad extension keeps the dialog open.
    if (switchesStored_) switchesStored_();
    // Each field is written as soon as it passes. A refusal returns without closing, leaving
    // earlier fields written and later fields and the DAT list unchanged.
    if (!storeExtension(byteswapped_, settings_.ExtByteswapped, "Byteswapped")) return;
    if (!storeExtension(bigEndian_, settings_.ExtBigEndian, "Big Endian")) return;
    if (!storeExtension(littleEndian_, settings_.ExtLittleEndian, "Little Endian")) return;
    if (!storeExtension(backup_, settings_.ExtBackup, "Backup")) return;
    // stored runs only when the list actually changed.
    if (settings_.DatFiles != datFiles_) {
        settings_.DatFiles = datFiles_;
        if (dat_.stored) dat_.stored();
    }
    QDialog::accept();
}

} // namespace kestrin
