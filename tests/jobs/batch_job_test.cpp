// The reorder and archive jobs driven through their real dialogs (offscreen),
// over generated images on disk.
#include <chrono>
#include <fstream>
#include <map>

#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "job_test_support.h"
#include "kestrin/archives/archives.h"
#include "kestrin/engine/reorder.h"
#include "kestrin/jobs/archive_job.h"
#include "kestrin/jobs/jobs.h"
#include "kestrin/jobs/reorder_job.h"
#include "tests/support/accessible_controls.h"

using namespace jobs_test;
using kestrin::JobDialog;
using kestrin::RomEntry;

namespace {

constexpr std::uint32_t MiB = 1u << 20;
// These are the generator's first word in big-endian and little-endian order; little-endian
// reverses each four-byte word, so 80 37 12 40 becomes 40 12 37 80.
const std::vector<std::uint8_t> BigEndianMagic{0x80, 0x37, 0x12, 0x40};
const std::vector<std::uint8_t> LittleEndianMagic{0x40, 0x12, 0x37, 0x80};

std::vector<std::uint8_t> first4(const fs::path& path)
{
    auto bytes = readFile(path);
    // A shorter or missing file is padded with zeros to four bytes, so the comparison fails
    // instead of reading past the end.
    bytes.resize(4);
    return bytes;
}

// Commands 40008 to 40010 inclusive go through the reorder dialog, and any other value goes
// through the archive dialog.
bool isReorder(int command) { return command >= 40008 && command <= 40010; }

// Ids of the controls a test looks at, per dialog.
struct DialogIds {
    int nameLine, stop, totalBar, romBar;
};
// Both dialogs name their stop button and bars alike but take them from separate id namespaces;
// the row name sits in FileName for reorder and in Source for archives.
DialogIds idsFor(int command)
{
    if (isReorder(command)) {
        using namespace kestrin::reorder_ids;
        return {FileName, Stop, TotalBar, ProgressBar};
    }
    using namespace kestrin::archive_ids;
    return {Source, Stop, TotalBar, ProgressBar};
}

void runJob(int command, FakeJobHost& host, const kestrin::Settings& settings)
{
    if (isReorder(command))
        kestrin::runReorderDialog(nullptr, command, host, settings);
    else
        kestrin::runArchiveDialog(nullptr, command, host, settings);
}

// What the dialog showed when the worker rebuilt the list (its last act before
// JobFinished), read on the UI thread.
struct SeenAtRefresh {
    QString title;
    // Every number starts at -1 so a refresh that never happened cannot pass for a real zero.
    int total = -1, totalMax = -1;
    int romBar = -1, romBarMax = -1;
    QString nameLine, statusLine;
    QColor romBarColour;
    bool visible = false;
};

class JobFixture : public ::testing::Test {
protected:
    // Clears the global observer so a dialog in a later test cannot call into this fixture after
    // it is destroyed.
    void TearDown() override { kestrin::setJobDialogObserver(nullptr); }

    // Watches the next job dialog: records titles and what it shows at refresh.
    void watch(int command, std::function<void(JobDialog&)> more = {})
    {
        DialogIds ids = idsFor(command);
        kestrin::setJobDialogObserver([this, ids, more](JobDialog& dialog) {
            // dialog_ is a QPointer, so it becomes null once the dialog is destroyed; the tests
            // use that to tell the dialog has gone.
            dialog_ = &dialog;
            QObject::connect(&dialog, &QWidget::windowTitleChanged,
                             [this](const QString& t) { titles.push_back(t); });
            // The host calls onRefresh from the worker (the tests expect refreshedOffUiThread),
            // but widgets may only be read on the UI thread, so every read goes through
            // runOnUiThread.
            host.onRefresh = [this, ids, &dialog] {
                dialog.runOnUiThread([&] {
                    seen.title = dialog.windowTitle();
                    seen.total = dialog.bar(ids.totalBar)->value();
                    seen.totalMax = dialog.bar(ids.totalBar)->maximum();
                    seen.romBar = dialog.bar(ids.romBar)->value();
                    seen.romBarMax = dialog.bar(ids.romBar)->maximum();
                    seen.romBarColour = dialog.bar(ids.romBar)->palette().color(QPalette::Highlight);
                    seen.nameLine = dialog.line(ids.nameLine)->text();
                    // The status line is looked up by the reorder id even in an archive dialog;
                    // when line() returns null, statusLine keeps its empty default.
                    if (auto* status = dialog.line(kestrin::reorder_ids::Status)) seen.statusLine = status->text();
                    seen.visible = dialog.isVisible();
                });
            };
            // The test's own setup runs after the standard hooks are attached, so it can add
            // further connections to the same dialog.
            if (more) more(dialog);
        });
    }

    TempDir dir;
    FakeJobHost host;
    RecordingPresenter boxes;
    kestrin::Settings settings;
    SeenAtRefresh seen;
    std::vector<QString> titles;
    QPointer<JobDialog> dialog_;
};

// ---- Stop during the second of five rows --------------------------------------

class StopDuringSecond : public JobFixture, public ::testing::WithParamInterface<int> {};

TEST_P(StopDuringSecond, FinishesTheSecondLeavesTheRestAndRebuildsTheList)
{
    const int command = GetParam();
    std::vector<fs::path> roms;
    std::vector<std::vector<std::uint8_t>> before;
    for (int i = 1; i <= 5; ++i) {
        romgen::RomSpec romSpec;
        romSpec.size = MiB;
        romSpec.order = romgen::Order::Byteswapped;
        // A different seed per row makes each image's bytes different, so a row written over
        // another would show.
        romSpec.seed = std::uint32_t(i);
        roms.push_back(dir / ("rom" + std::to_string(i) + ".v64"));
        host.selected.push_back(makePlainRom(roms.back(), romSpec));
        before.push_back(readFile(roms.back()));
    }
    // The worker shows the second row's name and waits for the UI thread; Stop
    // is pressed right then, so the flag is up before the second ROM starts.
    watch(command, [&](JobDialog& dialog) {
        DialogIds ids = idsFor(command);
        QObject::connect(dialog.line(ids.nameLine), &QLineEdit::textChanged, [&dialog, ids](const QString& t) {
            // The click happens inside textChanged, the moment the name line shows the second row.
            // The job then finishes that row and starts no other.
            if (t == "rom2.v64") dialog.findChild<QPushButton*>(QString::number(ids.stop))->click();
        });
    });

    runJob(command, host, settings);

    EXPECT_TRUE(boxes.shown.empty()) << boxes.texts().front();
    // The list is rebuilt exactly once even when the job is stopped, and that happens off the UI
    // thread.
    EXPECT_EQ(host.refreshCount, 1);
    EXPECT_TRUE(host.refreshedOffUiThread);
    EXPECT_EQ(seen.title, "Stopping...") << "the caption holds until the list is rebuilt";
    EXPECT_TRUE(seen.visible);
    // The total reads 2 of 5 because the second row still completes after Stop.
    EXPECT_EQ(seen.total, 2);
    EXPECT_EQ(seen.totalMax, 5);
    EXPECT_EQ(seen.nameLine, "rom2.v64");
    // Once runJob returns, the dialog has been destroyed and the QPointer reads null.
    ASSERT_FALSE(dialog_) << "the dialog has ended and gone";

    for (int i = 0; i < 2; ++i) {
        if (isReorder(command)) {
            fs::path converted = dir / ("rom" + std::to_string(i + 1) + ".z64");
            ASSERT_TRUE(fs::exists(converted)) << converted;
            auto expected = before[i];
            // A byteswapped image converted to .z64 must equal the original with each pair of
            // bytes swapped.
            kestrin::swapWords(expected.data(), expected.size(), kestrin::WordPermutation::PairSwap);
            EXPECT_EQ(readFile(converted), expected);
            EXPECT_FALSE(fs::exists(roms[i]));
        } else {
            fs::path archive = dir / ("rom" + std::to_string(i + 1) + ".zip");
            ASSERT_TRUE(fs::exists(archive)) << archive;
            // Archiving leaves the source file byte for byte as it was.
            EXPECT_EQ(readFile(roms[i]), before[i]);
        }
    }
    // Rows three to five must be untouched, with no converted file, backup or archive beside them.
    for (int i = 2; i < 5; ++i) {
        std::string base = "rom" + std::to_string(i + 1);
        EXPECT_EQ(readFile(roms[i]), before[i]) << base;
        EXPECT_FALSE(fs::exists(dir / (base + ".z64")));
        EXPECT_FALSE(fs::exists(dir / (base + ".v64.bak")));
        EXPECT_FALSE(fs::exists(dir / (base + ".zip")));
    }
    if (!isReorder(command)) {
        EXPECT_EQ(seen.romBar, seen.romBarMax) << "the byte bar ends exactly where the ROM ended";
        EXPECT_EQ(titles.back(), "Stopping...");
        EXPECT_EQ(titles.front(), "Zip");
    }
}

// 40009 takes the reorder branch and 40017 the archive branch; the archive run expects its first
// title to be Zip.
INSTANTIATE_TEST_SUITE_P(ReorderAndZip, StopDuringSecond, ::testing::Values(40009, 40017));

// ---- Rows already in the target order ------------------------------------------

TEST_F(JobFixture, RowsAlreadyInTargetOrderOnlyAdvanceTheTotalBar)
{
    std::vector<std::vector<std::uint8_t>> before;
    for (int i = 1; i <= 3; ++i) {
        romgen::RomSpec romSpec;
        romSpec.size = MiB;
        // The images are already big-endian despite the .v64 name, so converting to big-endian has
        // nothing to do.
        romSpec.order = romgen::Order::BigEndian;
        romSpec.seed = std::uint32_t(i);
        host.selected.push_back(makePlainRom(dir / ("b" + std::to_string(i) + ".v64"), romSpec));
        before.push_back(readFile(host.selected.back().path));
    }
    auto mtime = fs::last_write_time(host.selected[0].path);
    watch(kestrin::ToBigEndian);

    kestrin::runReorderDialog(nullptr, kestrin::ToBigEndian, host, settings);

    EXPECT_EQ(seen.total, 3);
    EXPECT_EQ(seen.totalMax, 3);
    EXPECT_EQ(seen.romBar, 0) << "the per-ROM bar is never touched";
    EXPECT_EQ(seen.statusLine, "");
    EXPECT_EQ(seen.nameLine, "b3.v64");
    EXPECT_TRUE(boxes.shown.empty());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(readFile(host.selected[i].path), before[i]);
    // An unchanged modification time shows the first file was never rewritten, not merely
    // rewritten with the same bytes.
    EXPECT_EQ(fs::last_write_time(host.selected[0].path), mtime);
    // Only the three source files remain in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3)
        << "no backup, no rename";
    EXPECT_EQ(host.refreshCount, 1);
}

// ---- What a screen reader reads in a job dialog --------------------------------

class JobDialogFields : public JobFixture, public ::testing::WithParamInterface<int> {};

TEST_P(JobDialogFields, EveryFieldIsNamedAndEachBarByItsLabel)
{
    const int command = GetParam();
    romgen::RomSpec romSpec;
    romSpec.size = MiB;
    romSpec.order = romgen::Order::Byteswapped;
    host.selected.push_back(makePlainRom(dir / "a.v64", romSpec));
    // The sentinel makes the test fail if the observer never ran, because unnamed would then not
    // be empty.
    QStringList unnamed{QStringLiteral("dialog never shown")};
    QStringList barLabels;
    watch(command, [&](JobDialog& dialog) {
        unnamed = a11ytest::unnamedControls(&dialog);
        const DialogIds ids = idsFor(command);
        // The ROM bar is checked first and then the total bar, which fixes the order of barLabels
        // that the final check expects.
        for (int id : {ids.romBar, ids.totalBar}) {
            QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(dialog.bar(id));
            ASSERT_NE(bar, nullptr);
            EXPECT_NE(bar->valueInterface(), nullptr) << "the bar tells its value";
            for (const auto& [label, relation] : bar->relations(QAccessible::Label))
                barLabels << label->text(QAccessible::Name);
            // Each bar's accessible name must equal the last label collected, meaning the label
            // attached to that bar.
            EXPECT_EQ(bar->text(QAccessible::Name), barLabels.isEmpty() ? QString() : barLabels.back());
        }
    });
    runJob(command, host, settings);
    EXPECT_EQ(unnamed.join(QLatin1Char('|')).toStdString(), "");
    EXPECT_EQ(barLabels, (QStringList{QStringLiteral("Rom Progress:"), QStringLiteral("Total Progress:")}));
}

INSTANTIATE_TEST_SUITE_P(ReorderAndZip, JobDialogFields, ::testing::Values(40009, 40017));

// ---- Mixed selections of plain and in-archive rows -----------------------------

struct MixedRows {
    RomEntry plainV64, archived, plainZ64;
    std::vector<std::uint8_t> v64Bytes, archivedBytes, z64Bytes, archiveFile;
};

// Builds one plain byteswapped file, one archive made by zipping a second image and deleting its
// source, and one plain big-endian file. The helper throws instead of using ASSERT because gtest's
// ASSERT macros need a function that returns void.
MixedRows makeMixed(const TempDir& dir)
{
    MixedRows m;
    romgen::RomSpec romSpec;
    romSpec.size = MiB;
    romSpec.order = romgen::Order::Byteswapped;
    romSpec.seed = 11;
    m.plainV64 = makePlainRom(dir / "a.v64", romSpec);
    m.v64Bytes = readFile(dir / "a.v64");

    romSpec.seed = 12;
    RomEntry packed = makePlainRom(dir / "b.v64", romSpec);
    m.archivedBytes = readFile(dir / "b.v64");
    kestrin::RecordingNotices notices;
    kestrin::RomProgress progress;
    kestrin::Settings settings;
    kestrin::EngineContext context{settings, notices, progress, nullptr};
    if (!kestrin::zipRom(packed, context)) throw std::runtime_error("zipRom failed");
    fs::remove(dir / "b.v64");
    m.archived.path = (dir / "b.zip").string();
    std::size_t cursor = 0;
    // The probe fills the archived row from b.zip, starting at entry position zero.
    if (!kestrin::probeArchivedRom(m.archived, cursor)) throw std::runtime_error("archive not listed");
    m.archiveFile = readFile(dir / "b.zip");

    romSpec.seed = 13;
    romSpec.order = romgen::Order::BigEndian;
    m.plainZ64 = makePlainRom(dir / "c.z64", romSpec);
    m.z64Bytes = readFile(dir / "c.z64");
    return m;
}

TEST_F(JobFixture, ReorderOfAMixedSelectionConvertsEachByItsKindInListOrder)
{
    MixedRows m = makeMixed(dir);
    host.selected = {m.plainV64, m.archived, m.plainZ64};
    std::vector<QString> names;
    watch(kestrin::ToLittleEndian, [&](JobDialog& dialog) {
        QObject::connect(dialog.line(kestrin::reorder_ids::FileName), &QLineEdit::textChanged,
                         [&](const QString& t) { names.push_back(t); });
    });

    kestrin::runReorderDialog(nullptr, kestrin::ToLittleEndian, host, settings);

    EXPECT_TRUE(boxes.shown.empty()) << boxes.texts().front();
    // The rows run in list order, and the archived row shows the name of the image inside it.
    EXPECT_EQ(names, (std::vector<QString>{"a.v64", "b.v64", "c.z64"}));
    EXPECT_EQ(seen.total, 3);
    // "Saving..." is the last status because the final row was a plain file.
    EXPECT_EQ(seen.statusLine, "Saving...") << "the last row was a plain file";
    EXPECT_EQ(seen.romBar, 3);
    EXPECT_EQ(seen.romBarMax, 3);
    // A finished ROM bar shows full, at 3 of 3, in pure green.
    EXPECT_EQ(seen.romBarColour, QColor(0, 255, 0));
    EXPECT_EQ(first4(dir / "a.n64"), LittleEndianMagic);
    EXPECT_EQ(first4(dir / "c.n64"), LittleEndianMagic);
    // Each plain file keeps a .bak of its original bytes, while the archived row's whole archive
    // is backed up as b.zip.bak.
    EXPECT_EQ(readFile(dir / "a.v64.bak"), m.v64Bytes);
    EXPECT_EQ(readFile(dir / "b.zip.bak"), m.archiveFile);

    RomEntry after;
    after.path = (dir / "b.zip").string();
    std::size_t cursor = 0;
    ASSERT_TRUE(kestrin::probeArchivedRom(after, cursor));
    // After the reorder, the image inside the archive carries the new name and the little-endian
    // order.
    EXPECT_EQ(after.path, "b.n64");
    EXPECT_EQ(after.byteOrder, kestrin::LittleEndian);
}

// The window's reorder is the engine's: a taken new name refuses that row before
// anything is written (its box at once), and the backups that found the user's
// own in the way take numbered names, told in one box when the job ends.
TEST_F(JobFixture, ReorderKeepsTheUsersBackupsAndRefusesATakenName)
{
    const std::vector<std::uint8_t> users{'u', 's', 'e', 'r'};
    host.selected.clear();
    std::map<std::string, std::vector<std::uint8_t>> before;
    for (const char* name : {"a.v64", "b.v64", "c.v64"}) {
        // The designated initializers fill only the size and order of RomSpec and leave the other
        // fields at their defaults.
        host.selected.push_back(makePlainRom(dir / name, {.size = MiB, .order = romgen::Order::Byteswapped}));
        before[name] = readFile(dir / name);
    }
    // Each of these four-byte files stands in the way of a backup or a target name.
    for (const char* name : {"a.v64.bak", "b.v64.bak", "c.z64"})
        std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(users.data()), 4);

    kestrin::runReorderDialog(nullptr, kestrin::ToBigEndian, host, settings);

    // There are exactly two boxes: the refusal for c appears at once, and a single box listing
    // both numbered backups follows when the job ends.
    ASSERT_EQ(boxes.shown.size(), 2u) << boxes.texts().front();
    EXPECT_EQ(boxes.shown[0].notice.text, "Error Renaming File\nA file named c.z64 is already there; c.v64 is not converted.");
    EXPECT_EQ(boxes.shown[1].notice,
              (kestrin::Notice{"a.v64.bak is already there and is kept; the backup of this change is a.v64.bak.~1~.\n"
                               "b.v64.bak is already there and is kept; the backup of this change is b.v64.bak.~1~.",
                               "Backup", kestrin::NoticeIcon::Information}));
    for (const char* name : {"a.v64.bak", "b.v64.bak", "c.z64"}) EXPECT_EQ(readFile(dir / name), users) << name;
    // When a .bak is already there, the backup takes the .~1~ suffix and holds the bytes from
    // before the change.
    EXPECT_EQ(readFile(dir / "a.v64.bak.~1~"), before["a.v64"]);
    EXPECT_EQ(readFile(dir / "b.v64.bak.~1~"), before["b.v64"]);
    EXPECT_EQ(readFile(dir / "c.v64"), before["c.v64"]); // byte for byte as it was
    EXPECT_EQ(first4(dir / "a.z64"), BigEndianMagic);
    EXPECT_EQ(first4(dir / "b.z64"), BigEndianMagic);
    EXPECT_FALSE(fs::exists(dir / "a.v64"));
    // The refused row is stopped before anything is written, so it has no backup.
    EXPECT_FALSE(fs::exists(dir / "c.v64.bak"));
}

TEST_F(JobFixture, ZipOfAMixedSelectionPacksOnlyThePlainRows)
{
    MixedRows m = makeMixed(dir);
    host.selected = {m.plainV64, m.archived, m.plainZ64};
    watch(kestrin::ZipCommand);

    kestrin::runArchiveDialog(nullptr, kestrin::ZipCommand, host, settings);

    EXPECT_TRUE(boxes.shown.empty()) << boxes.texts().front();
    // The archived row is skipped for packing but still counts toward the total.
    EXPECT_EQ(seen.total, 3) << "the in-archive row still advances the total bar";
    EXPECT_EQ(seen.totalMax, 3);
    EXPECT_EQ(seen.title, "Zip");
    EXPECT_EQ(seen.nameLine, "c.z64");
    EXPECT_EQ(seen.romBar, seen.romBarMax);
    EXPECT_TRUE(fs::exists(dir / "a.zip"));
    EXPECT_TRUE(fs::exists(dir / "c.zip"));
    // The archived row's archive is left byte for byte as it was.
    EXPECT_EQ(readFile(dir / "b.zip"), m.archiveFile);
    EXPECT_EQ(readFile(dir / "a.v64"), m.v64Bytes);

    RomEntry packed;
    packed.path = (dir / "c.zip").string();
    std::size_t cursor = 0;
    ASSERT_TRUE(kestrin::probeArchivedRom(packed, cursor));
    // The new archive holds the image under its original file name and at its original size.
    EXPECT_EQ(packed.path, "c.z64");
    EXPECT_EQ(packed.fileSize, MiB);
}

TEST_F(JobFixture, UnzipOfAMixedSelectionUnpacksOnlyTheArchivedRows)
{
    MixedRows m = makeMixed(dir);
    host.selected = {m.plainV64, m.archived};
    watch(kestrin::UnzipCommand);

    kestrin::runArchiveDialog(nullptr, kestrin::UnzipCommand, host, settings);

    EXPECT_TRUE(boxes.shown.empty()) << boxes.texts().front();
    EXPECT_EQ(seen.total, 2);
    EXPECT_EQ(seen.title, "Unzip");
    // Unpacking restores the archived image's bytes under its inner name and keeps the archive.
    EXPECT_EQ(readFile(dir / "b.v64"), m.archivedBytes);
    EXPECT_EQ(readFile(dir / "b.zip"), m.archiveFile);
    EXPECT_EQ(readFile(dir / "a.v64"), m.v64Bytes);
    // The plain row is skipped and gets no archive.
    EXPECT_FALSE(fs::exists(dir / "a.zip"));
}

// ---- Nothing selected ---------------------------------------------------------------

class NoSelection : public JobFixture, public ::testing::WithParamInterface<int> {};

TEST_P(NoSelection, EndsTheDialogThenSaysSoAndScansNothing)
{
    const int command = GetParam();
    bool dialogVisibleAtBox = true;
    watch(command);
    // Looks at the dialog at the moment the box is shown, then records it.
    struct Probe : kestrin::MessageBoxPresenter {
        RecordingPresenter* inner;
        QPointer<JobDialog>* dialog;
        bool* visible;
        void exec(QWidget* parent, const kestrin::Notice& n) override
        {
            *visible = *dialog && (*dialog)->isVisible();
            inner->exec(parent, n);
        }
        void open(QWidget* parent, const kestrin::Notice& n, std::function<void()> closed) override
        {
            inner->open(parent, n, std::move(closed));
        }
    } probe;
    probe.inner = &boxes;
    probe.dialog = &dialog_;
    probe.visible = &dialogVisibleAtBox;
    kestrin::setMessageBoxPresenter(&probe);

    runJob(command, host, settings);
    // Restores the recording presenter so later tests do not get the probe, whose pointers would
    // then dangle.
    kestrin::setMessageBoxPresenter(&boxes);

    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].notice,
              (kestrin::Notice{"No Items Selected.", "Error", kestrin::NoticeIcon::Information}));
    // The box has no parent because the dialog has already ended when it is shown.
    EXPECT_EQ(boxes.shown[0].parent, nullptr) << "no owner window";
    EXPECT_FALSE(dialogVisibleAtBox) << "the dialog ends before the box shows";
    // With nothing selected, the list is never rebuilt.
    EXPECT_EQ(host.refreshCount, 0);
}

INSTANTIATE_TEST_SUITE_P(EveryJobCommand, NoSelection, ::testing::Values(40008, 40009, 40010, 40017, 40018));

// ---- A worker's message box, the close box, Escape and Enter ---------------------------

TEST_F(JobFixture, WhileAWorkerBoxIsOpenCloseAndEscapeDoNothingAndEnterStops)
{
    romgen::RomSpec romSpec;
    romSpec.size = MiB;
    romSpec.order = romgen::Order::Byteswapped;
    RomEntry grown = makePlainRom(dir / "grown.v64", romSpec);
    RomEntry second = makePlainRom(dir / "second.v64", romSpec);
    // Grows after it was listed: the worker reports it and waits for the answer.
    std::ofstream(grown.path, std::ios::binary | std::ios::app).write(std::string(MiB, '\0').data(), MiB);
    auto secondBefore = readFile(second.path);
    host.selected = {grown, second};
    watch(kestrin::ToBigEndian);

    bool checked = false;
    // This runs while the worker's box is open: Escape and close() are ignored, the title stays
    // unchanged, and Return triggers Stop. Calling closed() answers the box so the worker can go
    // on.
    boxes.onOpen = [&](QWidget* parent, const kestrin::Notice&, std::function<void()> closed) {
        ASSERT_TRUE(dialog_);
        JobDialog& dialog = *dialog_;
        EXPECT_EQ(parent, &dialog) << "a worker's box belongs to the job dialog";
        QTest::keyClick(&dialog, Qt::Key_Escape);
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_FALSE(dialog.close());
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_EQ(dialog.windowTitle(), "Reorder Progress");
        QTest::keyClick(&dialog, Qt::Key_Return);
        EXPECT_EQ(dialog.windowTitle(), "Stopping...") << "Enter presses Stop";
        checked = true;
        closed();
    };

    kestrin::runReorderDialog(nullptr, kestrin::ToBigEndian, host, settings);

    EXPECT_TRUE(checked);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].notice.text, "ROM File Size Error: Changed Unexpectedly!");
    EXPECT_TRUE(boxes.shown[0].fromWorker);
    // The second row stays unchanged because Stop took effect before it started.
    EXPECT_EQ(readFile(second.path), secondBefore) << "stopped before the second row";
    EXPECT_EQ(seen.total, 1);
    EXPECT_EQ(host.refreshCount, 1);
}

// ---- The UI thread keeps serving the dialog during a large image ---------------------

TEST_F(JobFixture, ReorderOf64MiBKeepsTheDialogResponsive)
{
    romgen::RomSpec romSpec;
    romSpec.size = 64u * MiB;
    romSpec.order = romgen::Order::Byteswapped;
    host.selected = {makePlainRom(dir / "big.v64", romSpec)};

    using Clock = std::chrono::steady_clock;
    QTimer ticker;
    // The timer fires every 5 ms; any longer gap between ticks means the UI thread was busy.
    ticker.setInterval(5);
    int ticks = 0, paints = 0;
    Clock::duration maxGap{};
    Clock::time_point last;
    QString phase = "start", gapPhase;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        auto now = Clock::now();
        // The comma operator updates both values together, recording the longest gap and the
        // status shown while it happened.
        if (now - last > maxGap) maxGap = now - last, gapPhase = phase;
        last = now;
        ++ticks;
        if (dialog_) dialog_->update(); // ask for a repaint every tick
    });
    struct PaintCounter : QObject {
        int* paints;
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::Paint) ++*paints;
            return false;
        }
    } counter;
    counter.paints = &paints;
    Clock::time_point loadStart, loadEnd;
    int ticksAtLoadStart = 0, ticksAtLoadEnd = 0;
    watch(kestrin::ToBigEndian, [&](JobDialog& dialog) {
        dialog.installEventFilter(&counter);
        QObject::connect(dialog.line(kestrin::reorder_ids::Status), &QLineEdit::textChanged, [&](const QString& t) {
            phase = t;
            if (t == "Loading...") loadStart = Clock::now(), ticksAtLoadStart = ticks;
            if (t == "Swapping...") loadEnd = Clock::now(), ticksAtLoadEnd = ticks;
        });
        // Timing starts when the dialog appears, so the first gap is measured from then and not
        // from test setup.
        last = Clock::now();
        ticker.start();
    });

    const auto jobStart = Clock::now();
    kestrin::runReorderDialog(nullptr, kestrin::ToBigEndian, host, settings);
    const auto jobEnd = Clock::now();
    const auto job = std::chrono::duration_cast<std::chrono::milliseconds>(jobEnd - jobStart).count();
    ticker.stop();
    // Covers the stretch after the last tick, which the timer itself cannot measure if the loop
    // never ran again.
    if (jobEnd - last > maxGap) maxGap = jobEnd - last, gapPhase = "end"; // a loop that never ticked again

    using ms = std::chrono::milliseconds;
    const auto gap = std::chrono::duration_cast<ms>(maxGap).count();
    const auto load = std::chrono::duration_cast<ms>(loadEnd - loadStart).count();
    RecordProperty("max_event_gap_ms", int(gap));
    RecordProperty("load_ms", int(load));
    std::printf("64 MiB reorder: job %lld ms, load %lld ms, %d ticks during load, longest event-loop gap %lld ms (%s), %d paints\n",
                static_cast<long long>(job), static_cast<long long>(load), ticksAtLoadEnd - ticksAtLoadStart, static_cast<long long>(gap), qPrintable(gapPhase), paints);
    EXPECT_TRUE(boxes.shown.empty()) << boxes.texts().front();
    EXPECT_EQ(first4(dir / "big.z64"), BigEndianMagic);
    EXPECT_GT(paints, 0);
    RecordProperty("job_ms", int(job));
    // A UI thread that did or waited for the image's I/O would stall for nearly
    // the whole job (load, backup, save); a free one sees only scheduling noise.
    EXPECT_LT(gap * 4, job * 3) << "job " << job << " ms";
}

} // namespace

// ---- A row whose file went after the listing ----------------------------------

TEST_F(JobFixture, ConvertAndFixChecksumsSayWhenARowsFileIsGone)
{
    MixedRows m = makeMixed(dir);
    const struct {
        const char* what;
        RomEntry row;
        fs::path removed;
    } rows[] = {
        {"plain file", m.plainV64, dir / "a.v64"},
        {"archive", m.archived, dir / "b.zip"},
    };
    // The files are deleted after the rows were listed, so each command finds a row whose file is
    // gone.
    for (const auto& r : rows) fs::remove(r.removed);
    for (int command : {int(kestrin::ToBigEndian), kestrin::FixChecksumsCommand}) {
        for (const auto& r : rows) {
            boxes.shown.clear();
            host.selected = {r.row};
            kestrin::runReorderDialog(nullptr, command, host, settings);
            // Each command and row yields exactly one box with this text, and the missing file is
            // not recreated.
            EXPECT_EQ(boxes.texts(), std::vector<std::string>{"Error Reading ROM: Create File"})
                << r.what << ", command " << command;
            EXPECT_FALSE(fs::exists(r.removed)) << r.what;
        }
    }
}
