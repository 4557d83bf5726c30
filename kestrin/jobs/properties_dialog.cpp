#include "kestrin/jobs/properties_dialog.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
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
    const char* field = nullptr; // the engine's name of the value, when it differs from the label
    bool shows(const RomField& f) const { return field ? f.label == field : f.label + ":" == label; }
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
    // Named apart from the header's CRC1 and CRC2 above, so a reader never
    // speaks one name for two fields.
    {"CRC1 Check:", properties_ids::Crc1Check, "CRC1"},
    {"CRC2 Check:", properties_ids::Crc2Check, "CRC2"},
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

class PropertiesDialog;

IntegrityCheck& integrityCheckSlot()
{
    static IntegrityCheck check;
    return check;
}

// What a dialog and its worker share. The worker owns a reference, so a dialog
// that closes early frees nothing the worker still reads.
struct IntegrityRun {
    std::atomic<int> stop{0};
    std::atomic<bool> finished{false};
    QPointer<PropertiesDialog> dialog; // UI thread only
    std::shared_ptr<const catalog::CatalogSet> catalogs; // read-only once the worker starts
};

// The job's stop flag, also for loads that can give up between their parts.
class StopFlagProgress : public RomProgress {
public:
    explicit StopFlagProgress(const std::atomic<int>& stop) : stop_(stop) {}
    bool stopRequested() const override { return stop_.load() == 1; }

private:
    const std::atomic<int>& stop_;
};

// The integrity workers of every dialog, UI thread only. A closed dialog's
// worker runs on here until its next chunk; finished ones are joined at the
// next start, and the rest are stopped and joined before the program ends.
class IntegrityWorkers {
public:
    ~IntegrityWorkers() { stopAll(); }
    void start(const std::shared_ptr<IntegrityRun>& run, const RomEntry& entry);
    void stopAll();

private:
    void reap();
    std::vector<std::pair<std::thread, std::shared_ptr<IntegrityRun>>> runs_;
    bool postRoutineAdded_ = false;
};

IntegrityWorkers& integrityWorkers()
{
    static IntegrityWorkers workers;
    return workers;
}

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

    // Closing only asks the check to stop: the worker ends at its next chunk
    // on its own, and its result finds no dialog to fill.
    ~PropertiesDialog() override
    {
        if (run_) run_->stop.store(1);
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
        run_ = std::make_shared<IntegrityRun>();
        run_->dialog = this;
        run_->catalogs = catalogs_;
        integrityWorkers().start(run_, entry);
    }

    void showIntegrity(const std::map<int, std::string>& texts)
    {
        showTexts(texts);
    }

protected:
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

    std::shared_ptr<IntegrityRun> run_;
    // Shared: the window may load new catalogs while this dialog is still open.
    std::shared_ptr<const catalog::CatalogSet> catalogs_;
};

void IntegrityWorkers::start(const std::shared_ptr<IntegrityRun>& run, const RomEntry& entry)
{
    reap();
    if (!postRoutineAdded_) {
        // Before the application goes, every worker stops and is joined, so
        // none outlives what it posts to.
        qAddPostRoutine([] { integrityWorkers().stopAll(); });
        postRoutineAdded_ = true;
    }
    runs_.emplace_back(std::thread([run, entry, check = integrityCheckSlot()] {
        Settings settings;
        RecordingNotices notices; // a failure shows in the group, not in a box
        StopFlagProgress progress(run->stop);
        EngineContext context{settings, notices, progress, nullptr};
        ZipArchivedRomIo archives(context);
        context.archives = &archives;
        const RomIntegrity result =
            check ? check(entry, context, &run->stop) : checkRomIntegrity(entry, context, &run->stop);
        if (result.result != RomIntegrity::Result::Stopped && run->stop.load() == 0) {
            auto texts = formatRomIntegrity(
                result, notices.notices.empty() ? "Error Reading ROM" : notices.notices.back().text);
            if (run->catalogs && result.result == RomIntegrity::Result::Done)
                texts.merge(formatRomCatalog(run->catalogs->match(catalogHashes(result.hashes, entry.fileSize))));
            // The application outlives every worker (see stopAll); the dialog
            // may not, so it is looked up on the UI thread.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [run, texts = std::move(texts)] {
                    if (run->dialog) run->dialog->showIntegrity(texts);
                },
                Qt::QueuedConnection);
        }
        run->finished.store(true);
    }), run);
}

void IntegrityWorkers::reap()
{
    std::erase_if(runs_, [](auto& r) {
        if (!r.second->finished.load()) return false;
        r.first.join(); // it has said its last word; only its return is left
        return true;
    });
}

void IntegrityWorkers::stopAll()
{
    for (auto& r : runs_) r.second->stop.store(1);
    for (auto& r : runs_) r.first.join();
    runs_.clear();
}

} // namespace

void setIntegrityCheck(IntegrityCheck check) { integrityCheckSlot() = std::move(check); }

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
            if (row.shows(field)) fields[row.id] = std::move(field.text);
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
            if (row.shows(field)) fields[row.id] = std::move(field.text);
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
