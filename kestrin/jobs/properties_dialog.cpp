#include "kestrin/jobs/properties_dialog.h"

#include <atomic>
#include <cstdio>
#include <span>
#include <string_view>
#include <thread>

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringDecoder>

#include "kestrin/archives/archives.h"
#include "kestrin/engine/byte_size.h"
#include "kestrin/engine/rom_properties.h"
#include "kestrin/jobs/dialog_units.h"
#include "kestrin/jobs/job_dialog.h"
#include "kestrin/jobs/job_host.h"
#include "kestrin/jobs/jobs.h"
#include "kestrin/jobs/message_box_notices.h"
#include "kestrin/verify/verify.h"

namespace kestrin {
namespace {

struct FieldRow {
    const char* label;
    int id;
};

// Layout in dialog units. The value column is wide enough for a SHA-1 in full.
// Rows are 12 units apart and labels share their value's box, so both texts sit
// on one baseline; groups are 5 units apart, their first row 10 units in.
constexpr int DialogWidth = 280;
constexpr int GroupX = 5, GroupWidth = DialogWidth - 2 * GroupX, GroupGap = 5;
constexpr int FirstRow = 10, RowHeight = 12, GroupEnd = 3;
constexpr int LabelX = 15, LabelWidth = 75;
constexpr int ValueX = 91, ValueWidth = DialogWidth - ValueX - 13;
constexpr int OkWidth = 50, OkHeight = 14, Margin = 7;

struct Group {
    const char* title;
    std::span<const FieldRow> rows;
    int height() const { return FirstRow + RowHeight * int(rows.size()) + GroupEnd; }
};

// Top to bottom, as the dialog shows them.
constexpr FieldRow fileRows[] = {
    {"File Name:", properties_ids::FileName},
    {"File Size:", properties_ids::FileSize},
};
constexpr FieldRow romRows[] = {
    {"Rom Name:", properties_ids::RomName},
    {"Rom ID:", properties_ids::RomId},
    {"Region:", properties_ids::Region},
    {"CRC1:", properties_ids::Crc1},
    {"CRC2:", properties_ids::Crc2},
    {"Manufacturer ID:", properties_ids::Manufacturer},
    {"Release:", properties_ids::Release},
    {"Clock Rate:", properties_ids::ClockRate},
    {"Program Counter:", properties_ids::ProgramCounter},
};
constexpr FieldRow integrityRows[] = {
    {"Boot Chip:", properties_ids::BootChipName},
    {"CRC1:", properties_ids::Crc1Check},
    {"CRC2:", properties_ids::Crc2Check},
    {"CRC-32:", properties_ids::Crc32},
    {"MD5:", properties_ids::Md5},
    {"SHA-1:", properties_ids::Sha1},
};
constexpr FieldRow catalogRows[] = {
    {"Game:", properties_ids::Game},
    {"Status:", properties_ids::DumpStatus},
    {"Save Type:", properties_ids::SaveType},
    {"Players:", properties_ids::Players},
    {"Accessories:", properties_ids::Accessories},
    {"Catalog:", properties_ids::CatalogName},
};
constexpr const char* IntegrityTitle = "Integrity";
constexpr const char* CatalogTitle = "Catalog";
constexpr Group groups[] = {
    {"File Info", fileRows},
    {"Rom Info", romRows},
    {IntegrityTitle, integrityRows},
    {CatalogTitle, catalogRows},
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
        if (parent) move(parent->mapToGlobal(QPoint(du.x(200), du.y(0))));
        // Group titles sit on the frame line; the style's own puts them above it.
        setStyleSheet(QStringLiteral(
            "QGroupBox { border: 1px solid palette(mid); border-radius: 2px; margin-top: 0.5em; }"
            "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 0.5em;"
            " padding: 0 0.25em; background-color: palette(window); }"
            // Read-only values lie on the dialog's own face, not in white boxes.
            "QLineEdit { background-color: palette(window); }"));

        int y = 10;
        for (const Group& g : groups) {
            auto* box = new QGroupBox(QString::fromLatin1(g.title), this);
            box->setGeometry(du.rect(GroupX, y, GroupWidth, g.height()));
            const char* described = std::string_view(g.title) == IntegrityTitle || std::string_view(g.title) == CatalogTitle
                                        ? g.title
                                        : nullptr;
            for (std::size_t i = 0; i < g.rows.size(); ++i)
                addField(du, g.rows[i], y + FirstRow + RowHeight * int(i), described);
            y += g.height() + GroupGap;
        }

        auto* ok = new QPushButton(QStringLiteral("OK"), this);
        ok->setObjectName(QString::number(properties_ids::Ok));
        ok->setAccessibleName(QStringLiteral("OK"));
        ok->setDefault(true);
        ok->setGeometry(du.rect((DialogWidth - OkWidth) / 2, y, OkWidth, OkHeight));
        setFixedSize(du.x(DialogWidth), du.y(y + OkHeight + Margin));
        connect(ok, &QPushButton::clicked, this, &QDialog::close);
    }

    // Closing stops the check; the window waits at most for the chunk in hand.
    ~PropertiesDialog() override
    {
        stop_.store(1);
        if (worker_.joinable()) worker_.join();
    }

    // The catalog's candidate now; the hash's match when the worker has read the image.
    void setCatalogs(std::shared_ptr<const catalog::CatalogSet> catalogs, const RomEntry& entry)
    {
        catalogs_ = std::move(catalogs);
        if (catalogs_) showTexts(formatRomCatalog(headerCandidate(entry, *catalogs_)));
    }

    // Reads the image on a worker; the group fills in when it is done.
    void startIntegrityCheck(const RomEntry& entry)
    {
        for (const FieldRow& row : integrityRows) setValue(row.id, {});
        setValue(properties_ids::BootChipName, QString::fromLatin1(IntegrityPending));
        worker_ = std::thread([this, entry, catalogs = catalogs_] {
            Settings settings;
            RecordingNotices notices; // a failure shows in the group, not in a box
            RomProgress progress;
            EngineContext context{settings, notices, progress, nullptr};
            ZipArchivedRomIo archives(context);
            context.archives = &archives;
            const RomIntegrity result = checkRomIntegrity(entry, context, &stop_);
            if (result.result == RomIntegrity::Result::Stopped) return;
            auto texts =
                formatRomIntegrity(result, notices.notices.empty() ? "Error Reading ROM" : notices.notices.back().text);
            if (catalogs && result.result == RomIntegrity::Result::Done)
                texts.merge(formatRomCatalog(catalogs->match(catalogHashes(result.hashes, entry.fileSize))));
            // Dropped by Qt if the dialog is gone by then.
            QMetaObject::invokeMethod(
                this,
                [this, texts] {
                    for (const auto& [id, text] : texts) setValue(id, QString::fromStdString(text));
                },
                Qt::QueuedConnection);
        });
    }

protected:
    // Only OK and the close box close it; Escape does nothing.
    void reject() override {}
    void closeEvent(QCloseEvent* event) override { event->accept(); }

private:
    void setValue(int id, const QString& text)
    {
        if (auto* edit = findChild<QLineEdit*>(QString::number(id))) {
            edit->setText(text);
            edit->setCursorPosition(0);
        }
    }

    void showTexts(const std::map<int, std::string>& texts)
    {
        for (const auto& [id, text] : texts) setValue(id, QString::fromStdString(text));
    }

    void addField(const DialogUnits& du, const FieldRow& row, int y, const char* group)
    {
        // Labels and fields are children of the dialog, laid over the group
        // boxes, so every position stays in dialog coordinates.
        auto* label = new QLabel(QString::fromLatin1(row.label), this);
        label->setGeometry(du.rect(LabelX, y, LabelWidth, RowHeight));
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        auto* edit = new QLineEdit(this);
        edit->setObjectName(QString::number(row.id));
        edit->setReadOnly(true);
        edit->setFrame(false);
        edit->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        // A reader says the label, then the value: "CRC1: 0x12345678".
        edit->setAccessibleName(label->text());
        if (group) edit->setAccessibleDescription(QString::fromLatin1(group));
        edit->setGeometry(du.rect(ValueX, y, ValueWidth, RowHeight));
        label->setBuddy(edit);
    }

    std::atomic<int> stop_{0};
    std::thread worker_;
    // Shared: the window may load new catalogs while this dialog is still open.
    std::shared_ptr<const catalog::CatalogSet> catalogs_;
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

std::map<int, std::string> formatRomIntegrity(const RomIntegrity& integrity, const std::string& failure)
{
    std::map<int, std::string> fields;
    for (const FieldRow& row : integrityRows) fields[row.id] = {};
    if (integrity.result != RomIntegrity::Result::Done) {
        fields[properties_ids::BootChipName] = failure;
        return fields;
    }
    for (RomField& field : integrityFields(integrity))
        for (const FieldRow& row : integrityRows)
            if (field.label + ":" == row.label) fields[row.id] = std::move(field.text);
    return fields;
}

std::map<int, std::string> formatRomCatalog(const catalog::Match& match)
{
    std::map<int, std::string> fields;
    for (const FieldRow& row : catalogRows) fields[row.id] = {};
    fields[properties_ids::DumpStatus] = std::string(catalog::statusName(match.status));
    if (!match.entry) return fields;
    fields[properties_ids::Game] = match.entry->game;
    fields[properties_ids::CatalogName] = match.catalogName;
    // Only the emulator catalog tells how a game saves and what it plugs in.
    const catalog::CatalogEntry& facts = match.emulatorEntry ? *match.emulatorEntry : *match.entry;
    fields[properties_ids::SaveType] = std::string(catalog::saveTypeName(facts.saveType));
    if (facts.players > 0) fields[properties_ids::Players] = std::to_string(facts.players);
    std::string accessories;
    const std::pair<const std::optional<bool>&, const char*> paks[] = {
        {facts.rumble, "Rumble Pak"}, {facts.controllerPak, "Controller Pak"}, {facts.transferPak, "Transfer Pak"}};
    bool stated = false;
    for (const auto& [has, name] : paks) {
        stated = stated || has.has_value();
        if (has.value_or(false)) accessories += (accessories.empty() ? "" : ", ") + std::string(name);
    }
    fields[properties_ids::Accessories] = stated && accessories.empty() ? "None" : accessories;
    return fields;
}

bool fillRomProperties(QDialog& dialog, JobHost& host, RomEntry* shown)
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
    if (shown) *shown = entry;
    return true;
}

void openPropertiesDialog(QWidget* parent, JobHost& host, std::shared_ptr<const catalog::CatalogSet> catalogs)
{
    // Built hidden, filled, and shown only when there is something to show.
    auto* dialog = new PropertiesDialog(parent);
    RomEntry entry;
    if (!fillRomProperties(*dialog, host, &entry)) return; // closed, and so deleted
    dialog->show();
    dialog->setCatalogs(std::move(catalogs), entry);
    dialog->startIntegrityCheck(entry);
}

} // namespace kestrin
