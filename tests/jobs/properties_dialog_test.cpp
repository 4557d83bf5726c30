// The "Rom Properties" dialog: every field's format, and how it opens and closes.
#include <chrono>
#include <map>
#include <thread>

#include <QAccessible>
#include <QApplication>
#include <QPointer>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QStringDecoder>
#include <QTest>
#include <gtest/gtest.h>

#include "job_test_support.h"
#include "kestrin/jobs/jobs.h"
#include "kestrin/jobs/properties_dialog.h"
#include "tools/romgen/romgen.h"

using namespace jobs_test;
using kestrin::RomEntry;
namespace ids = kestrin::properties_ids;

namespace {

// Each header field holds distinct bytes, so a field read from the wrong bytes or in the wrong
// order shows in the cases below.
RomEntry sampleEntry()
{
    RomEntry e;
    e.path = "/roms/sub/Sample Game.v64";
    e.fileSize = 8u << 20;
    e.byteOrder = kestrin::Byteswapped;
    e.header.name = "SAMPLE GAME         ";
    // Read least significant byte first as a signed 32-bit number, 00 00 00 0F becomes 0x0F000000,
    // which is 251658240.
    e.header.clockRate = {0x00, 0x00, 0x00, 0x0F};
    e.header.programCounter = {0x80, 0x00, 0x04, 0x00};
    e.header.release = {0x00, 0x00, 0x14, 0x44};
    // Mixed-case hex digits here, to show the dialog's CRC text in upper case.
    e.header.crc1 = {0xDE, 0xAD, 0xbe, 0xef};
    e.header.crc2 = {0x01, 0x02, 0x0a, 0x0b};
    e.header.manufacturerId = {0x00, 0x00, 0x00, 0x4E};
    // The zero byte shows as a blank, giving "N ".
    e.header.cartridgeId = {0x4E, 0x00};
    e.header.countryCode = 0x45;
    return e;
}

// One check of the format table: a label for failures, a change applied to a fresh sample entry,
// the field's id and the text expected there.
struct FieldCase {
    const char* what;
    std::function<void(RomEntry&)> change;
    int id;
    std::string expected;
};

TEST(RomPropertiesFormat, EveryFieldAsTheDialogShowsIt)
{
    // Worked values: 80 00 00 00 read least significant byte first is 0x80, 128; 00 00 00 80 is
    // 0x80000000, -2147483648 as signed; manufacturer 00 00 00 4E keeps only 0x004E and shows its
    // zero byte as a blank.
    const std::vector<FieldCase> cases = {
        {"clock rate taken least significant byte first", [](RomEntry&) {}, ids::ClockRate, "251658240"},
        {"clock rate 80 00 00 00", [](RomEntry& e) { e.header.clockRate = {0x80, 0, 0, 0}; }, ids::ClockRate, "128"},
        {"clock rate is signed", [](RomEntry& e) { e.header.clockRate = {0, 0, 0, 0x80}; }, ids::ClockRate,
         "-2147483648"},
        {"rom id with a zero byte", [](RomEntry&) {}, ids::RomId, "N "},
        {"rom id of two zero bytes", [](RomEntry& e) { e.header.cartridgeId = {0, 0}; }, ids::RomId, "  "},
        {"manufacturer: last two bytes, three blanks", [](RomEntry&) {}, ids::Manufacturer, "0x004E   ( N)"},
        {"manufacturer ignores its first two bytes",
         [](RomEntry& e) { e.header.manufacturerId = {0x12, 0x34, 0x43, 0x44}; }, ids::Manufacturer,
         "0x4344   (CD)"},
        {"region with a name", [](RomEntry&) {}, ids::Region, "0x45   (USA)"},
        {"region codes are case-sensitive", [](RomEntry& e) { e.header.countryCode = 0x65; }, ids::Region,
         "0x65   (Unknown)"},
        {"crc in header order, upper-case hex", [](RomEntry&) {}, ids::Crc1, "0xDEADBEEF"},
        {"crc2", [](RomEntry&) {}, ids::Crc2, "0x01020A0B"},
        {"release", [](RomEntry&) {}, ids::Release, "0x00001444"},
        {"program counter", [](RomEntry&) {}, ids::ProgramCounter, "0x80000400"},
        {"file size in the short form", [](RomEntry&) {}, ids::FileSize, "8.00 MB"},
        {"rom name keeps its blanks", [](RomEntry&) {}, ids::RomName, "SAMPLE GAME         "},
        {"file name part of a path", [](RomEntry&) {}, ids::FileName, "Sample Game.v64"},
        {"a plain file name may hold a backslash", [](RomEntry& e) { e.path = "/roms/a\\b.z64"; }, ids::FileName,
         "a\\b.z64"},
        {"an entry name splits at both separators",
         [](RomEntry& e) {
             // Inside an archive the path is the entry's name, which is split at both '/' and '\'
             // to get the file name.
             e.inArchive = true;
             e.archivePath = "/roms/x.zip";
             e.path = "dir/sub\\Inner.z64";
         },
         ids::FileName, "Inner.z64"},
    };
    for (const auto& c : cases) {
        // Every case starts from an unchanged sample, so one change never leaks into the next.
        RomEntry e = sampleEntry();
        c.change(e);
        // Fields are keyed by control id; at() throws if a field is missing.
        auto fields = kestrin::formatRomProperties(e);
        EXPECT_EQ(fields.at(c.id), c.expected) << c.what;
        // Each change must leave the number of fields at 11.
        EXPECT_EQ(fields.size(), 11u) << c.what;
    }
}

TEST(RomPropertiesFormat, HeaderNamesDecodeAsShiftJisElseLatin1)
{
    // Skips where this Qt build has no Shift_JIS codec.
    if (!QStringDecoder("Shift_JIS").isValid()) GTEST_SKIP() << "no Shift_JIS decoder in this Qt";
    // Valid Shift-JIS bytes decode to the corresponding characters.
    EXPECT_EQ(kestrin::headerText("\x83\x65\x83\x58\x83\x67"), QString::fromUtf8("\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88"));
    // 0x80 and 0xA0 are not Shift-JIS.
    EXPECT_EQ(kestrin::headerText("A\x80\xA0"), QString::fromLatin1("A\x80\xA0"));
    // ASCII comes out unchanged.
    EXPECT_EQ(kestrin::headerText("PLAIN NAME"), "PLAIN NAME");
}

// Visible top-level widgets named with the dialog's id, cast to QDialog; the order is whatever Qt
// lists them in.
std::vector<QDialog*> propertiesDialogs()
{
    std::vector<QDialog*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QString::number(ids::Dialog) && w->isVisible()) out.push_back(qobject_cast<QDialog*>(w));
    return out;
}

// Delivers pending deferred deletions, so a dialog that deletes itself on close is gone
// afterwards.
void settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

class PropertiesDialogTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Dialogs left open would be counted by the next test's propertiesDialogs().
        for (QDialog* d : propertiesDialogs()) d->close();
        settle();
    }
    FakeJobHost host;
    RecordingPresenter boxes;
};

TEST_F(PropertiesDialogTest, EachUseOpensOneMoreModelessSnapshot)
{
    host.mark = kestrin::JobHost::MarkState::Ok;
    host.marked = sampleEntry();
    kestrin::openPropertiesDialog(nullptr, host);
    host.marked.header.name = "OTHER";
    host.marked.path = "/roms/Other.z64";
    // Opened after the mark changed, so each dialog must show the entry as it was at its own
    // opening.
    kestrin::openPropertiesDialog(nullptr, host);

    auto dialogs = propertiesDialogs();
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_TRUE(boxes.shown.empty());
    // The top-level order is not fixed, so the first dialog is picked by its title.
    QDialog* first = dialogs[0]->windowTitle() == "SAMPLE GAME         " ? dialogs[0] : dialogs[1];
    QDialog* second = first == dialogs[0] ? dialogs[1] : dialogs[0];
    EXPECT_FALSE(first->isModal());
    EXPECT_EQ(second->windowTitle(), "OTHER");
    auto text = [](QDialog* d, int id) { return d->findChild<QLineEdit*>(QString::number(id))->text(); };
    EXPECT_EQ(text(first, ids::FileName), "Sample Game.v64") << "keeps what it showed when it opened";
    EXPECT_EQ(text(first, ids::ClockRate), "251658240");
    EXPECT_EQ(text(first, ids::Manufacturer), "0x004E   ( N)");
    EXPECT_EQ(text(second, ids::FileName), "Other.z64");
    EXPECT_TRUE(text(first, ids::Crc1) == "0xDEADBEEF" && text(first, ids::RomId) == "N ");

    // OK closes only its own dialog.
    first->findChild<QPushButton*>(QString::number(ids::Ok))->click();
    settle();
    ASSERT_EQ(propertiesDialogs().size(), 1u);
    EXPECT_EQ(propertiesDialogs()[0], second);
}

TEST_F(PropertiesDialogTest, EscapeClosesItWhereverTheFocusIs)
{
    host.mark = kestrin::JobHost::MarkState::Ok;
    host.marked = sampleEntry();
    // Focus is tried in two read-only fields of different groups, a header field and the OK
    // button.
    const int focused[] = {ids::Md5, ids::FileName, ids::Crc1, ids::Ok};
    for (int id : focused) {
        kestrin::openPropertiesDialog(nullptr, host);
        ASSERT_EQ(propertiesDialogs().size(), 1u) << id;
        // The QPointer becomes null when the dialog is deleted, which is what the check below
        // reads.
        QPointer<QDialog> d = propertiesDialogs()[0];
        d->activateWindow();
        QWidget* field = d->findChild<QWidget*>(QString::number(id));
        ASSERT_NE(field, nullptr) << id;
        field->setFocus();
        QTest::keyClick(field, Qt::Key_Escape);
        settle();
        EXPECT_FALSE(d) << "Escape in field " << id << " closes (and so deletes) the dialog";
        EXPECT_TRUE(propertiesDialogs().empty()) << id;
    }
    EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(PropertiesDialogTest, WithoutAUsableMarkNoDialogStaysAndTheUserIsTold)
{
    using M = kestrin::JobHost::MarkState;
    // Each mark that is not Ok, with the notice it must produce; the first two share an
    // Information icon under an "Error" title.
    const struct {
        M mark;
        kestrin::Notice notice;
    } cases[] = {
        {M::None, {"No Items Selected.", "Error", kestrin::NoticeIcon::Information}},
        {M::NotSelected, {"No Items Selected.", "Error", kestrin::NoticeIcon::Information}},
        {M::Unreadable, {"Reading Items", "Error", kestrin::NoticeIcon::Error}},
    };
    for (const auto& c : cases) {
        // Clearing per case keeps the count at one box per mark.
        boxes.shown.clear();
        host.mark = c.mark;
        kestrin::openPropertiesDialog(nullptr, host);
        settle();
        EXPECT_TRUE(propertiesDialogs().empty());
        ASSERT_EQ(boxes.shown.size(), 1u);
        EXPECT_EQ(boxes.shown[0].notice, c.notice);
        // The parent passed to openPropertiesDialog is null, and the box gets that null parent.
        EXPECT_EQ(boxes.shown[0].parent, nullptr);
    }
}

// ---- The Integrity group ----------------------------------------------------------

TEST(RomIntegrityFormat, VerdictsHashesAndFailures)
{
    using R = kestrin::RomIntegrity::Result;
    // Stored first word matches the expected one, the second does not, giving one OK and one Wrong
    // verdict.
    kestrin::RomIntegrity done;
    done.result = R::Done;
    done.boot.chip = kestrin::BootChip::Cic6102;
    done.boot.stored = {0x11111111, 0x0000ABCD};
    done.boot.expected = kestrin::BootChecksum{0x11111111, 0xFEDC0042};
    done.hashes.crc32 = 0x0A1B2C3D;
    for (std::uint8_t i = 0; i < 16; ++i) done.hashes.md5[i] = std::uint8_t(0xA0 + i);
    // 0x0F × i wraps as a byte: i = 17 gives 0xFF, i = 18 gives 270 − 256 = 0x0E, i = 19 gives
    // 0x1D, the tail of the expected SHA-1.
    for (std::uint8_t i = 0; i < 20; ++i) done.hashes.sha1[i] = std::uint8_t(0x0F * i);
    // Same hashes, but no chip and no expected words, so the verdicts cannot be given.
    kestrin::RomIntegrity unknown = done;
    unknown.boot.chip = kestrin::BootChip::Unknown;
    unknown.boot.expected.reset();
    // Default-constructed: the group shows the failure text in its first field and leaves the
    // others empty.
    kestrin::RomIntegrity failed;

    const struct {
        const char* what;
        // A reference to one of the three results above, which live for the whole loop.
        const kestrin::RomIntegrity& integrity;
        int id;
        std::string expected;
    } cases[] = {
        {"chip", done, ids::BootChipName, "CIC-NUS-6102"},
        {"right word", done, ids::Crc1Check, "OK"},
        {"wrong word names the right one", done, ids::Crc2Check, "Wrong (should be 0xFEDC0042)"},
        {"crc-32 as databases list it", done, ids::Crc32, "0A1B2C3D"},
        {"md5", done, ids::Md5, "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"},
        {"sha-1", done, ids::Sha1, "000F1E2D3C4B5A69788796A5B4C3D2E1F0FF0E1D"},
        {"unknown chip", unknown, ids::BootChipName, "Unknown"},
        {"no verdict without a chip", unknown, ids::Crc1Check, "Not Checked"},
        {"no verdict without a chip", unknown, ids::Crc2Check, "Not Checked"},
        {"hashes still shown", unknown, ids::Crc32, "0A1B2C3D"},
        {"read failure in the group", failed, ids::BootChipName, "Error Reading ROM: Size"},
        {"and nothing stale", failed, ids::Sha1, ""},
    };
    for (const auto& c : cases) {
        // The second argument is the text shown when the check did not complete.
        const auto fields = kestrin::formatRomIntegrity(c.integrity, "Error Reading ROM: Size");
        EXPECT_EQ(fields.at(c.id), c.expected) << c.what;
        // Six fields in the integrity group for every result.
        EXPECT_EQ(fields.size(), 6u) << c.what;
    }
}

romgen::RomSpec imageSpec(std::uint64_t size, romgen::Order order = romgen::Order::BigEndian)
{
    romgen::RomSpec romSpec;
    romSpec.size = size;
    romSpec.order = order;
    return romSpec;
}

class PropertiesIntegrity : public PropertiesDialogTest {
protected:
    // Returns null unless exactly one properties dialog is visible afterwards.
    QDialog* openOn(const RomEntry& entry)
    {
        host.mark = kestrin::JobHost::MarkState::Ok;
        host.marked = entry;
        kestrin::openPropertiesDialog(nullptr, host);
        auto dialogs = propertiesDialogs();
        return dialogs.size() == 1 ? dialogs[0] : nullptr;
    }
    static QString text(QDialog* d, int id) { return d->findChild<QLineEdit*>(QString::number(id))->text(); }
    // Polls while processing events until the boot chip field leaves its pending text, up to 20
    // seconds; false means it never did.
    static bool waitForResult(QDialog* d)
    {
        return QTest::qWaitFor([&] { return text(d, ids::BootChipName) != kestrin::IntegrityPending; }, 20000);
    }
    TempDir dir;
};

TEST_F(PropertiesIntegrity, OpensAtOnceThenFillsInFromAWorker)
{
    // A 2 MiB byteswapped image made for the 6105 chip, listed as the ROM list would list it.
    const RomEntry entry =
        makePlainRom(dir / "Game.v64", romgen::specForChip(6105, imageSpec(2u << 20, romgen::Order::Byteswapped)));
    QDialog* d = openOn(entry);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(text(d, ids::BootChipName), kestrin::IntegrityPending) << "shown before the image is read";
    // Hashes stay empty until the worker's result arrives.
    EXPECT_EQ(text(d, ids::Md5), "");
    ASSERT_TRUE(waitForResult(d));

    // The same check run on this thread gives the reference every dialog field is compared with.
    kestrin::Settings settings;
    kestrin::RecordingNotices notices;
    kestrin::RomProgress progress;
    kestrin::EngineContext context{settings, notices, progress, nullptr};
    for (const auto& [id, expected] : kestrin::formatRomIntegrity(kestrin::checkRomIntegrity(entry, context), ""))
        EXPECT_EQ(text(d, id).toStdString(), expected) << id;
    EXPECT_EQ(text(d, ids::BootChipName), "CIC-NUS-6105");
    EXPECT_EQ(text(d, ids::Crc2Check), "OK");
    EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(PropertiesIntegrity, AReadFailureShowsInTheGroupNotInABox)
{
    RomEntry entry = makePlainRom(dir / "Gone.z64", imageSpec(1u << 20));
    // The file is removed after listing, so the worker's read fails.
    fs::remove(entry.path);
    QDialog* d = openOn(entry);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(waitForResult(d));
    // The failure text takes the first field of the group instead of a message box.
    EXPECT_EQ(text(d, ids::BootChipName), "Error Reading ROM: Create File");
    EXPECT_EQ(text(d, ids::Crc1Check), "");
    EXPECT_EQ(text(d, ids::Sha1), "");
    EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(PropertiesIntegrity, ClosingEarlyEndsTheDialogAndItsWorker)
{
    // A 32 MiB image, larger than the others here.
    const RomEntry entry = makePlainRom(dir / "Big.z64", imageSpec(32u << 20));
    QPointer<QDialog> d = openOn(entry);
    ASSERT_TRUE(d);
    d->findChild<QPushButton*>(QString::number(ids::Ok))->click();
    settle();
    EXPECT_FALSE(d) << "deleted, its worker joined";
    // Waiting lets any result the worker still posts arrive, so a delivery to the deleted dialog
    // would surface now.
    QTest::qWait(50); // a late result must not reach the deleted dialog
    EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(PropertiesIntegrity, AReaderSaysEachLabelThenItsValue)
{
    host.mark = kestrin::JobHost::MarkState::Ok;
    host.marked = sampleEntry();
    kestrin::openPropertiesDialog(nullptr, host);
    ASSERT_EQ(propertiesDialogs().size(), 1u);
    QDialog* d = propertiesDialogs()[0];
    // Waiting first means the value check compares the final text, not the pending one.
    ASSERT_TRUE(waitForResult(d));
    const struct {
        int id;
        const char* label;
        const char* description;
    } cases[] = {
        {ids::FileName, "File Name:", ""}, {ids::Crc1, "CRC1:", ""},          {ids::ProgramCounter, "Program Counter:", ""},
        {ids::BootChipName, "Boot Chip:", "Integrity"}, {ids::Crc1Check, "CRC1 Check:", "Integrity"},
        {ids::Crc2Check, "CRC2 Check:", "Integrity"}, {ids::Crc2, "CRC2:", ""}, {ids::Sha1, "SHA-1:", "Integrity"},
    };
    for (const auto& c : cases) {
        auto* edit = d->findChild<QLineEdit*>(QString::number(c.id));
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(edit);
        ASSERT_NE(a, nullptr) << c.label;
        // The accessible name is the label's text and the value is the field's text; only
        // integrity fields carry the description "Integrity".
        EXPECT_EQ(a->text(QAccessible::Name), c.label);
        EXPECT_EQ(a->text(QAccessible::Value), edit->text()) << c.label;
        EXPECT_EQ(a->text(QAccessible::Description), c.description) << c.label;
        const auto labelled = a->relations(QAccessible::Label); // who labels this field
        ASSERT_EQ(labelled.size(), 1) << c.label;
        EXPECT_EQ(labelled[0].first->text(QAccessible::Name), c.label);
    }
    EXPECT_EQ(d->findChild<QLineEdit*>(QString::number(ids::Crc1))->text(), "0xDEADBEEF");
}

TEST_F(PropertiesIntegrity, NoTwoFieldsShareAName)
{
    host.mark = kestrin::JobHost::MarkState::Ok;
    host.marked = sampleEntry();
    kestrin::openPropertiesDialog(nullptr, host);
    ASSERT_EQ(propertiesDialogs().size(), 1u);
    QDialog* d = propertiesDialogs()[0];
    // emplace fails on a name already present, which is how duplicates are caught.
    std::map<QString, QString> owner; // accessible name -> the field that has it
    const auto edits = d->findChildren<QLineEdit*>();
    // 23 line edits in all; a change in the field count fails here first.
    ASSERT_EQ(edits.size(), 23); // file, ROM, integrity and catalog fields
    for (QLineEdit* edit : edits) {
        const QString name = QAccessible::queryAccessibleInterface(edit)->text(QAccessible::Name);
        EXPECT_FALSE(name.isEmpty()) << edit->objectName().toStdString();
        // When `fresh` is false, `it` points to the field that took the name first.
        const auto [it, fresh] = owner.emplace(name, edit->objectName());
        EXPECT_TRUE(fresh) << name.toStdString() << " names both " << it->second.toStdString() << " and "
                           << edit->objectName().toStdString();
    }
}

// A check that stays in its chunk until the test lets it go, as a large image
// (or an archive being unpacked) keeps the worker busy.
class HeldCheck {
public:
    // Replaces the integrity check with one that polls every millisecond, for up to 20000 polls,
    // until released, then reports Stopped if it saw the stop flag at 1 and Done otherwise.
    HeldCheck()
    {
        kestrin::setIntegrityCheck([this](const RomEntry&, kestrin::EngineContext&, const std::atomic<int>* stop) {
            entered = true;
            for (int i = 0; i < 20000 && !released.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // A null stop pointer counts as not stopped.
            sawStop = stop && stop->load() == 1;
            kestrin::RomIntegrity result;
            result.result = sawStop ? kestrin::RomIntegrity::Result::Stopped : kestrin::RomIntegrity::Result::Done;
            finished = true;
            return result;
        });
    }
    ~HeldCheck()
    {
        // Releasing before waiting lets a check still in the loop end; the empty function then
        // puts the real check back.
        released = true;
        if (!QTest::qWaitFor([this] { return finished.load(); }, 30000)) ADD_FAILURE() << "the held check never ended";
        kestrin::setIntegrityCheck({});
    }
    // Atomic because the worker sets them while the UI thread reads them.
    std::atomic<bool> entered{false}, released{false}, sawStop{false}, finished{false};
};

TEST_F(PropertiesIntegrity, ClosingDuringTheCheckReturnsAtOnceAndTheWorkerStopsOnItsOwn)
{
    HeldCheck held;
    QPointer<QDialog> d = openOn(sampleEntry());
    ASSERT_TRUE(d);
    // Closing is only meaningful once the worker is inside the held check.
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.entered.load(); }, 20000));
    d->findChild<QPushButton*>(QString::number(ids::Ok))->click();
    settle();
    EXPECT_FALSE(d) << "closed and deleted";
    // The dialog was deleted while the check still held its chunk, so closing did not wait for the
    // worker.
    EXPECT_FALSE(held.finished.load()) << "the window went on without waiting for the chunk in hand";
    // Once released, the worker reads the stop flag set at close.
    held.released = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.finished.load(); }, 20000));
    EXPECT_TRUE(held.sawStop.load()) << "the worker was told to stop";
    QTest::qWait(50); // nothing of the stopped worker reaches a dialog or a box
    EXPECT_TRUE(propertiesDialogs().empty());
    EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(PropertiesIntegrity, AWorkerThatFinishesAfterItsDialogClosedFillsNothingElse)
{
    HeldCheck held;
    QPointer<QDialog> first = openOn(sampleEntry());
    ASSERT_TRUE(first);
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.entered.load(); }, 20000));
    first->close();
    settle();
    ASSERT_FALSE(first);
    // The first worker is already inside the held lambda, so replacing the check affects only the
    // second dialog.
    kestrin::setIntegrityCheck({}); // the next dialog checks for real
    const RomEntry entry = makePlainRom(dir / "Next.z64", romgen::specForChip(6102, imageSpec(1u << 20)));
    QPointer<QDialog> second = openOn(entry);
    ASSERT_TRUE(second);
    // The first worker is released only after the second dialog is open, so a stray result would
    // reach it while it is still waiting.
    held.released = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.finished.load(); }, 20000));
    ASSERT_TRUE(waitForResult(second));
    // Only the second dialog's own check gives CIC-NUS-6102; the held check's result has no chip.
    EXPECT_EQ(text(second, ids::BootChipName), "CIC-NUS-6102") << "its own result, not the closed one's";
}

} // namespace
