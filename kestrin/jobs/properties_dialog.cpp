#include "kestrin/jobs/properties_dialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringDecoder>

#include "kestrin/engine/rom_properties.h"
#include "kestrin/jobs/dialog_units.h"
#include "kestrin/jobs/job_dialog.h"
#include "kestrin/jobs/job_host.h"
#include "kestrin/jobs/jobs.h"
#include "kestrin/jobs/message_box_notices.h"

namespace kestrin {
namespace {

struct FieldRow {
    const char* label;
    int id;
    int y;
};

// Top to bottom, as the dialog shows them.
constexpr FieldRow fileRows[] = {
    {"File Name:", properties_ids::FileName, 20},
    {"File Size:", properties_ids::FileSize, 33},
};
constexpr FieldRow romRows[] = {
    {"Rom Name:", properties_ids::RomName, 60},
    {"Rom ID:", properties_ids::RomId, 72},
    {"Region:", properties_ids::Region, 84},
    {"CRC1:", properties_ids::Crc1, 96},
    {"CRC2:", properties_ids::Crc2, 108},
    {"Manufacturer ID:", properties_ids::Manufacturer, 120},
    {"Release:", properties_ids::Release, 132},
    {"Clock Rate:", properties_ids::ClockRate, 144},
    {"Program Counter:", properties_ids::ProgramCounter, 156},
};

class PropertiesDialog : public QDialog {
public:
    explicit PropertiesDialog(QWidget* parent)
        : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                              Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint)
    {
        setAttribute(Qt::WA_DeleteOnClose);
        setModal(false);
        setObjectName(QString::number(properties_ids::Dialog));
        setWindowTitle(QStringLiteral("Rom Properties"));
        setFont(QApplication::font());
        DialogUnits du(font());
        setFixedSize(du.x(242), du.y(196));
        if (parent) move(parent->mapToGlobal(QPoint(du.x(200), du.y(0))));

        auto* fileBox = new QGroupBox(QStringLiteral("File Info"), this);
        fileBox->setGeometry(du.rect(5, 10, 229, 35));
        auto* romBox = new QGroupBox(QStringLiteral("Rom Info"), this);
        romBox->setGeometry(du.rect(5, 50, 229, 120));
        for (const FieldRow& row : fileRows) addField(du, row);
        for (const FieldRow& row : romRows) addField(du, row);

        auto* ok = new QPushButton(QStringLiteral("OK"), this);
        ok->setObjectName(QString::number(properties_ids::Ok));
        ok->setAccessibleName(QStringLiteral("OK"));
        ok->setDefault(true);
        ok->setGeometry(du.rect(95, 175, 50, 14));
        connect(ok, &QPushButton::clicked, this, &QDialog::close);
    }

protected:
    // Only OK and the close box close it; Escape does nothing.
    void reject() override {}
    void closeEvent(QCloseEvent* event) override { event->accept(); }

private:
    void addField(const DialogUnits& du, const FieldRow& row)
    {
        // Labels and fields are children of the dialog, laid over the group
        // boxes, so every position stays in dialog coordinates.
        auto* label = new QLabel(QString::fromLatin1(row.label), this);
        label->setGeometry(du.rect(15, row.y, 75, 8));
        auto* edit = new QLineEdit(this);
        edit->setObjectName(QString::number(row.id));
        edit->setReadOnly(true);
        edit->setFrame(false);
        edit->setAccessibleName(label->text());
        edit->setGeometry(du.rect(91, row.y, 134, 12));
        label->setBuddy(edit);
    }
};

} // namespace

QString headerText(const std::string& bytes)
{
    QByteArray raw(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QStringDecoder decoder("Shift_JIS");
    if (decoder.isValid()) {
        QString text = decoder.decode(raw);
        if (!decoder.hasError()) return text;
    }
    return QString::fromLatin1(raw);
}

std::map<int, std::string> formatRomProperties(const RomEntry& entry)
{
    // The texts come from the engine; the dialog's tables only place them.
    std::map<int, std::string> fields;
    auto place = [&fields](RomField& field, const auto& rows) {
        for (const FieldRow& row : rows)
            if (field.label + ":" == row.label) fields[row.id] = std::move(field.text);
    };
    for (RomField& field : romProperties(entry)) {
        place(field, fileRows);
        place(field, romRows);
    }
    return fields;
}

bool fillRomProperties(QDialog& dialog, JobHost& host)
{
    RomEntry entry;
    JobHost::MarkState state = host.markedEntry(entry);
    if (state != JobHost::MarkState::Ok) {
        dialog.close();
        MessageBoxNotices notices(nullptr);
        if (state == JobHost::MarkState::Unreadable)
            showError(notices, "Reading Items");
        else
            notices.notify({"No Items Selected.", "Error", NoticeIcon::Information});
        return false;
    }
    dialog.setWindowTitle(headerText(entry.header.name));
    for (const auto& [id, text] : formatRomProperties(entry)) {
        auto* edit = dialog.findChild<QLineEdit*>(QString::number(id));
        if (!edit) continue;
        if (id == properties_ids::FileName)
            edit->setText(displayText(text));
        else if (id == properties_ids::RomName)
            edit->setText(headerText(text));
        else
            edit->setText(QString::fromLatin1(text));
        edit->setCursorPosition(0);
    }
    return true;
}

void openPropertiesDialog(QWidget* parent, JobHost& host)
{
    // Built hidden, filled, and shown only when there is something to show.
    auto* dialog = new PropertiesDialog(parent);
    if (!fillRomProperties(*dialog, host)) return; // closed, and so deleted
    dialog->show();
}

} // namespace kestrin
