// Verify and Rename to Catalog Name through their real dialog (offscreen), and
// the Properties dialog's Catalog group, over generated images and catalogs.
#include <optional>

#include <QAccessible>
#include <QWindow>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "job_test_support.h"
#include "kestrin/jobs/catalog_jobs.h"
#include "kestrin/jobs/jobs.h"
#include "kestrin/jobs/properties_dialog.h"
#include "tests/support/accessible_controls.h"
#include "tests/support/catalog_fixtures.h"

using namespace jobs_test;
using kestrin::JobDialog;
using kestrin::RomEntry;

namespace {

// The list as the jobs see it, and what Verify told it.
class CatalogHost : public FakeJobHost {
public:
    // Filled by showVerified; matches line up by index with verifiedRows, which the tests rely on
    // when they read host.matches[i] against the selection.
    std::vector<RomEntry> verifiedRows;
    std::vector<catalog::Match> matches;
    std::vector<std::string> summaries;
    // Each status-bar summary is appended, so a test can tell one summary from several or none.
    void showJobSummary(const std::string& text) override { summaries.push_back(text); }
    // Replaces, not appends: a later run's rows and matches overwrite an earlier run's.
    void showVerified(const std::vector<RomEntry>& rows, const std::vector<catalog::Match>& found) override
    {
        verifiedRows = rows;
        matches = found;
    }
    // Maps each match's status to its display name in match order, so a whole run can be compared
    // as one vector.
    std::vector<std::string> statuses() const
    {
        std::vector<std::string> out;
        for (const catalog::Match& m : matches) out.emplace_back(catalog::statusName(m.status));
        return out;
    }
};

// Builds a 1 MiB spec (1u << 20 = 1048576 bytes) whose header CRC pair scales with the seed, so
// seed 1 gives crc1 0x01020304 and seed 2 gives 0x02040608; the products wrap modulo 2^32 for
// large seeds, as unsigned arithmetic does.
romgen::RomSpec specOf(std::uint32_t seed, romgen::Order order)
{
    romgen::RomSpec romSpec;
    romSpec.size = 1u << 20;
    romSpec.seed = seed;
    romSpec.order = order;
    romSpec.crc1 = 0x01020304 * seed;
    romSpec.crc2 = 0x0A0B0C0D * seed;
    return romSpec;
}

// A parse failure is a non-fatal test failure carrying the parser's error text, yet whatever was
// read is still added, so the test goes on and fails later on its own checks.
catalog::CatalogSet catalogOf(const std::string& text, const std::string& name)
{
    catalog::Catalog read;
    catalog::CatalogError error;
    EXPECT_TRUE(catalog::parseCatalog(text, name, read, error)) << error.text();
    catalog::CatalogSet set;
    set.add(std::move(read));
    return set;
}

// Points the cache at a per-test directory so runs never share cached hashes; TearDown drops the
// observer so a lambda holding this test's locals is never called by a later test.
class CatalogJobTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("XDG_CACHE_HOME", cacheDir.path().c_str(), 1); }
    void TearDown() override { kestrin::setJobDialogObserver(nullptr); }

    TempDir dir, cacheDir;
    CatalogHost host;
    RecordingPresenter boxes;
    kestrin::Settings settings;
};

// A DAT of big-endian sums knows an image in any of the four byte orders.
TEST_F(CatalogJobTest, VerifyMatchesEveryByteOrderAgainstBigEndianSums)
{
    // The i-th row gets orders[i] and seed i + 1, so each of the four images and its CRC pair
    // differ.
    const romgen::Order orders[] = {romgen::Order::BigEndian, romgen::Order::Byteswapped,
                                    romgen::Order::LittleEndian, romgen::Order::Wordswapped};
    std::string games;
    for (std::uint32_t i = 0; i < 4; ++i) {
        const romgen::RomSpec romSpec = specOf(i + 1, orders[i]);
        host.selected.push_back(makePlainRom(dir / ("game" + std::to_string(i) + ".rom"), romSpec));
        // Every catalog entry holds the big-endian sums; the test expects rows stored in the other
        // three orders to match them all the same.
        games += catalogtest::logiqxGame(catalogtest::bigEndianSums(romSpec), "Game " + std::to_string(i));
    }
    // Seed 9 is in no catalog entry, so this fifth row must end Unknown; it also makes the total
    // bar's maximum 5.
    host.selected.push_back(makePlainRom(dir / "stranger.z64", specOf(9, romgen::Order::BigEndian)));
    const catalog::CatalogSet set = catalogOf(catalogtest::logiqxDat("Orders", games), "orders.dat");

    QString caption;
    int total = -1, totalMax = -1;
    QStringList unnamed;
    // Caption and unnamed controls are read when the observer gets the dialog; the bar is read
    // only on finished, when every row has been counted.
    kestrin::setJobDialogObserver([&](JobDialog& dialog) {
        caption = dialog.windowTitle();
        unnamed = a11ytest::unnamedControls(&dialog);
        QObject::connect(&dialog, &QDialog::finished, [&] {
            total = dialog.bar(kestrin::catalog_ids::TotalBar)->value();
            totalMax = dialog.bar(kestrin::catalog_ids::TotalBar)->maximum();
        });
    });
    // Returns only after the job is over, so every check below sees the finished run.
    kestrin::runVerifyDialog(nullptr, host, settings, set);

    EXPECT_EQ(caption, "Verify Progress");
    // Joining the names makes a failure print each unnamed control; an empty string means every
    // control has an accessible name.
    EXPECT_EQ(unnamed.join('|').toStdString(), "");
    EXPECT_EQ(total, 5);
    EXPECT_EQ(totalMax, 5);
    // Asserted because the loop below indexes matches by the selection's order.
    ASSERT_EQ(host.verifiedRows, host.selected);
    EXPECT_EQ(host.statuses(), (std::vector<std::string>{"Verified", "Verified", "Verified", "Verified", "Unknown"}));
    for (std::uint32_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(host.matches[i].entry) << i;
        EXPECT_EQ(host.matches[i].entry->game, "Game " + std::to_string(i));
    }
    // Verify only reads files, so the host's list is never asked to rescan.
    EXPECT_EQ(host.refreshCount, 0) << "nothing on disk changed: no rescan";
    // The run ends with what it found, over the dialog and in the status bar.
    ASSERT_EQ(boxes.shown.size(), 1u);
    // Four catalog matches and the stranger: 4 Verified, 0 Bad, 1 Unknown.
    EXPECT_EQ(boxes.shown[0].notice.text, "Verified: 4 Rom(s)\nBad: 0 Rom(s)\nUnknown: 1 Rom(s)");
    EXPECT_EQ(boxes.shown[0].notice.caption, "Verify");
    EXPECT_EQ(boxes.shown[0].notice.icon, kestrin::NoticeIcon::Information);
    EXPECT_TRUE(boxes.shown[0].fromWorker) << "shown over the running dialog, as a rename's report";
    EXPECT_EQ(host.summaries, std::vector<std::string>{"Verify: 4 Verified, 0 Bad, 1 Unknown"});
}

TEST_F(CatalogJobTest, StopLeavesTheRestUnverifiedAndNothingSelectedIsTold)
{
    for (std::uint32_t i = 0; i < 8; ++i)
        host.selected.push_back(makePlainRom(dir / ("r" + std::to_string(i) + ".z64"), specOf(i + 1, romgen::Order::BigEndian)));
    // With an empty catalog every row read ends Unknown, so the counts depend only on how many
    // rows were read before the Stop.
    const catalog::CatalogSet set = catalogOf(catalogtest::logiqxDat("Empty", ""), "empty.dat");
    QStringList titles;
    kestrin::setJobDialogObserver([&](JobDialog& dialog) {
        // Records each title change; the first one expected is the Stopping caption.
        QObject::connect(&dialog, &QWidget::windowTitleChanged, [&](const QString& t) { titles << t; });
        // Stop as soon as the first row is done.
        QObject::connect(dialog.line(kestrin::catalog_ids::FileName), &QLineEdit::textChanged, [&dialog] {
            // Where the Stop lands is not fixed, so the checks below use a range and derive every
            // count from verifiedRows.size().
            dialog.findChild<QPushButton*>(QString::number(kestrin::catalog_ids::Stop))->click();
        });
    });
    kestrin::runVerifyDialog(nullptr, host, settings, set);
    EXPECT_EQ(titles.value(0), "Stopping...");
    EXPECT_GE(host.verifiedRows.size(), 1u);
    EXPECT_LT(host.verifiedRows.size(), host.selected.size()) << "rows after the Stop stay unread";
    // The summary counts the rows the Stop left as not checked.
    const std::string unread = std::to_string(host.selected.size() - host.verifiedRows.size());
    ASSERT_EQ(boxes.texts().size(), 1u);
    EXPECT_EQ(boxes.texts()[0], "Verified: 0 Rom(s)\nBad: 0 Rom(s)\nUnknown: " +
                                    std::to_string(host.verifiedRows.size()) + " Rom(s)\nNot Checked: " + unread +
                                    " Rom(s)");
    ASSERT_EQ(host.summaries.size(), 1u);
    EXPECT_EQ(host.summaries[0], "Verify: 0 Verified, 0 Bad, " + std::to_string(host.verifiedRows.size()) +
                                     " Unknown, " + unread + " Not Checked");

    // Clears what the stopped run recorded so the second run, with nothing selected, is judged
    // alone.
    boxes.shown.clear();
    host.summaries.clear();
    host.selected.clear();
    kestrin::runVerifyDialog(nullptr, host, settings, set);
    ASSERT_EQ(boxes.texts(), std::vector<std::string>{"No Items Selected."});
    EXPECT_TRUE(host.summaries.empty()) << "nothing verified, nothing to sum up";
}

// Whether the job dialog is still there for a screen reader when the job
// ends. Both jobs run over rows the cache already knows, so the work itself
// takes milliseconds: a dialog that closed with its worker was shown and
// destroyed before a reader could ask for it (its name, its role).
class CatalogDialogAccessibility : public CatalogJobTest,
                                   public ::testing::WithParamInterface<kestrin::CatalogJobKind> {};

TEST_P(CatalogDialogAccessibility, TheDialogStaysInTheTreeUntilItsReportIsAnswered)
{
    // One test body covers both jobs; only the call and the expected caption differ.
    const bool verify = GetParam() == kestrin::CatalogJobKind::Verify;
    const romgen::RomSpec known = specOf(31, romgen::Order::BigEndian);
    const catalog::CatalogSet set = catalogOf(
        catalogtest::logiqxDat("Known", catalogtest::logiqxGame(catalogtest::bigEndianSums(known), "Known Game")),
        "known.dat");
    // Three copies of the same known image, so every row matches the catalog.
    for (int i = 0; i < 3; ++i) host.selected.push_back(makePlainRom(dir / ("k" + std::to_string(i) + ".z64"), known));
    // The first run fills the cache, so the measured run below finds all three rows there and ends
    // within milliseconds, the short-lived case under test.
    kestrin::runVerifyDialog(nullptr, host, settings, set); // the cache learns the rows
    // Only the measured run's report may reach the snapshot below.
    boxes.shown.clear();

    // A QPointer goes null when the dialog is destroyed, which the last check uses to see that it
    // did go.
    QPointer<JobDialog> running;
    kestrin::setJobDialogObserver([&](JobDialog& dialog) { running = &dialog; });
    struct AtReport {
        bool parentIsDialog = false, visible = false, exposed = false, inTree = false, invisibleState = true;
        QAccessible::Role role = QAccessible::NoRole;
        QString name;
    };
    std::optional<AtReport> atReport;
    // Called when the end report opens: snapshots what a screen reader would find at that moment,
    // then answers the report so the run can end.
    boxes.onOpen = [&](QWidget* parent, const kestrin::Notice&, std::function<void()> closed) {
        AtReport seen;
        // False if the dialog was already destroyed or the report has another parent.
        seen.parentIsDialog = running && parent == running.data();
        if (running) {
            seen.visible = running->isVisible();
            seen.exposed = running->windowHandle() && running->windowHandle()->isExposed();
            if (QAccessibleInterface* dialog = QAccessible::queryAccessibleInterface(running.data())) {
                seen.role = dialog->role();
                seen.name = dialog->text(QAccessible::Name);
                seen.invisibleState = dialog->state().invisible;
            }
            // A reader finds windows as the application's children.
            QAccessibleInterface* app = QAccessible::queryAccessibleInterface(qApp);
            // Scans the application's accessible children for the dialog, as a reader walking the
            // tree would.
            for (int i = 0; app && i < app->childCount(); ++i)
                if (app->child(i) && app->child(i)->object() == running.data()) seen.inTree = true;
        }
        atReport = seen;
        closed();
    };
    if (verify)
        kestrin::runVerifyDialog(nullptr, host, settings, set);
    else
        kestrin::runCatalogRenameDialog(nullptr, host, settings, set);

    const std::string caption = verify ? "Verify Progress" : "Rename Progress";
    // Asserted because the checks below dereference the snapshot.
    ASSERT_TRUE(atReport) << caption << " ended with nothing over it: gone before a reader could read it";
    EXPECT_TRUE(atReport->parentIsDialog) << "the report is shown over the job dialog";
    EXPECT_TRUE(atReport->visible);
    EXPECT_TRUE(atReport->exposed);
    EXPECT_FALSE(atReport->invisibleState);
    EXPECT_TRUE(atReport->inTree) << "a window of the application's accessibility tree";
    EXPECT_EQ(atReport->role, QAccessible::Dialog);
    EXPECT_EQ(atReport->name.toStdString(), caption);
    // The dialog must be gone once its report is answered, not merely hidden.
    EXPECT_TRUE(running.isNull()) << "the dialog goes once its report is answered";
}

INSTANTIATE_TEST_SUITE_P(VerifyAndRename, CatalogDialogAccessibility,
                         ::testing::Values(kestrin::CatalogJobKind::Verify, kestrin::CatalogJobKind::Rename),
                         [](const ::testing::TestParamInfo<kestrin::CatalogJobKind>& info) {
                             // Gives each instance a readable name suffix instead of an index.
                             return info.param == kestrin::CatalogJobKind::Verify ? "Verify" : "Rename";
                         });

TEST(RenameReport, CountsThenEachChangeSkipAndFailure)
{
    // Builds a result from its plan fields and its outcome, done or failed with a reason.
    auto result = [](kestrin::RenamePlan::Action action, const char* from, const char* to, const char* reason,
                     bool done, const char* failure) {
        kestrin::RenameResult r;
        r.plan.action = action;
        r.plan.from = from;
        r.plan.to = to;
        r.plan.reason = reason;
        r.done = done;
        r.failure = failure;
        return r;
    };
    using A = kestrin::RenamePlan::Action;
    // Two finished renames, one skip and one rename that failed, with the skip second in input
    // order.
    const std::vector<kestrin::RenameResult> results = {
        result(A::Rename, "a.z64", "Alpha (U) [!].z64", "", true, ""),
        result(A::Skip, "b.z64", "", "Unknown to the catalogs", false, ""),
        result(A::Rename, "c.z64", "Charlie (E).z64", "", false, "Exists"),
        result(A::Rename, "d.z64", "Delta (J).z64", "", true, ""),
    };
    // Counts come first, then the Renamed, Failed and Skipped lists in that fixed order whatever
    // the input order, so the skip of b.z64 prints last.
    EXPECT_EQ(kestrin::renameReport(results),
              "Renamed: 2 Rom(s)\nSkipped: 1 Rom(s)\nFailed: 1 Rom(s)\n\nRenamed:\na.z64 -> Alpha (U) [!].z64\nd.z64 -> Delta (J).z64"
              "\n\nFailed:\nc.z64: Exists\n\nSkipped:\nb.z64: Unknown to the catalogs");
    // A limit of 1 keeps the first rename and folds the second into "... and 1 more"; the Failed
    // and Skipped lists have one entry each, so they print whole.
    EXPECT_EQ(kestrin::renameReport(results, 1),
              "Renamed: 2 Rom(s)\nSkipped: 1 Rom(s)\nFailed: 1 Rom(s)\n\nRenamed:\na.z64 -> Alpha (U) [!].z64\n... and 1 more"
              "\n\nFailed:\nc.z64: Exists\n\nSkipped:\nb.z64: Unknown to the catalogs");
}

// Every way a row can end counts in exactly one place of the summary.
TEST(VerifyReport, CountsEachOutcomeOnceAndNamesWhatCouldNotBeRead)
{
    using Outcome = kestrin::VerifiedRom::Outcome;
    using catalog::DumpStatus;
    struct Row {
        const char* file;
        Outcome outcome;
        DumpStatus status;
        const char* message;
    };
    // Expected tally: Verified a, b; Bad c, d; Unknown g; Other e, f; Not Read h, i; Not Checked
    // j, k, which is 11 rows in all. Hashed and FromCache rows count alike, by status.
    const Row table[] = {
        {"a.z64", Outcome::Hashed, DumpStatus::Verified, ""},
        {"b.z64", Outcome::FromCache, DumpStatus::Verified, ""},
        {"c.z64", Outcome::Hashed, DumpStatus::BadDump, ""},
        {"d.z64", Outcome::Hashed, DumpStatus::Overdump, ""},
        {"e.z64", Outcome::FromCache, DumpStatus::Hack, ""},
        {"f.z64", Outcome::Hashed, DumpStatus::Listed, ""},
        {"g.z64", Outcome::Hashed, DumpStatus::Unknown, ""},
        {"h\xC3\xA9.z64", Outcome::Failed, DumpStatus::NotChecked, "Error Reading ROM: Create File"},
        {"i.z64", Outcome::Failed, DumpStatus::NotChecked, ""},
        {"j.z64", Outcome::NotRun, DumpStatus::NotChecked, ""},
        {"k.z64", Outcome::Hashed, DumpStatus::NotChecked, ""}, // hashed, but no catalogs to ask
    };
    std::vector<RomEntry> rows;
    std::vector<kestrin::VerifiedRom> results;
    for (const Row& r : table) {
        RomEntry entry;
        // Rows live under /roms/, but the report names only the file, as the expected text shows.
        entry.path = std::string("/roms/") + r.file;
        rows.push_back(entry);
        kestrin::VerifiedRom result;
        result.outcome = r.outcome;
        result.match.status = r.status;
        // Only non-empty messages are attached; i.z64 has none, and its line shows the bare Error
        // Reading ROM.
        if (*r.message) result.messages.push_back({r.message, "Error", kestrin::NoticeIcon::Error});
        results.push_back(result);
    }
    const kestrin::VerifySummary summary = kestrin::VerifySummary::of(results);
    // Every row lands in exactly one count, so the counts add up to the row count, 11.
    EXPECT_EQ(summary.total(), rows.size());
    EXPECT_EQ(kestrin::verifyReport(summary, rows, results),
              "Verified: 2 Rom(s)\nBad: 2 Rom(s)\nUnknown: 1 Rom(s)\nOther: 2 Rom(s)\nNot Read: 2 Rom(s)\n"
              "Not Checked: 2 Rom(s)\n\nNot Read:\nh\xC3\xA9.z64: Error Reading ROM: Create File\ni.z64: Error Reading ROM");
    // A limit of 1 keeps h's line and folds i's into "... and 1 more".
    EXPECT_EQ(kestrin::verifyReport(summary, rows, results, 1),
              "Verified: 2 Rom(s)\nBad: 2 Rom(s)\nUnknown: 1 Rom(s)\nOther: 2 Rom(s)\nNot Read: 2 Rom(s)\n"
              "Not Checked: 2 Rom(s)\n\nNot Read:\nh\xC3\xA9.z64: Error Reading ROM: Create File\n... and 1 more");
    EXPECT_EQ(kestrin::verifyStatusLine(summary),
              "Verify: 2 Verified, 2 Bad, 1 Unknown, 2 Other, 2 Not Read, 2 Not Checked");

    // The three main counts are there even at zero; the others only when present.
    const kestrin::VerifySummary none = kestrin::VerifySummary::of({});
    // With no rows, only the three main counts remain, each at zero, and no lists follow.
    EXPECT_EQ(kestrin::verifyReport(none, {}, {}), "Verified: 0 Rom(s)\nBad: 0 Rom(s)\nUnknown: 0 Rom(s)");
    EXPECT_EQ(kestrin::verifyStatusLine(none), "Verify: 0 Verified, 0 Bad, 0 Unknown");
}

// Properties: the header's candidate at once, the hash's verdict once read.
TEST_F(CatalogJobTest, PropertiesShowTheCandidateThenWhatTheHashSays)
{
    namespace ids = kestrin::properties_ids;
    const romgen::RomSpec known = specOf(21, romgen::Order::Byteswapped);
    romgen::RomSpec lookalike = specOf(22, romgen::Order::BigEndian);
    // The same header CRC pair means the header lookup offers the same candidate for both files;
    // only the content hash can tell them apart.
    lookalike.crc1 = known.crc1; // same header CRC pair, other content
    lookalike.crc2 = known.crc2;
    // The extra keys feed the Properties fields checked below: the save type at once, and the
    // players and accessories once verified.
    const std::string ini = catalogtest::emulatorEntry(catalogtest::bigEndianSums(known), "Kilo Kart (U) [!]", known,
                                                       "SaveType=Flash RAM\nPlayers=4\nRumble=Yes\nMempak=No\n");
    auto set = std::make_shared<catalog::CatalogSet>(catalogOf(ini, "emulator.ini"));

    struct Case {
        const char* file;
        romgen::RomSpec romSpec;
        const char* status;
        const char* game;
    };
    const Case cases[] = {
        {"known.v64", known, "Verified", "Kilo Kart (U) [!]"},
        {"lookalike.z64", lookalike, "Unknown", ""},
    };
    for (const Case& c : cases) {
        // Each case marks one row, with the mark state Ok, before the dialog is opened.
        host.mark = kestrin::JobHost::MarkState::Ok;
        host.marked = makePlainRom(dir / c.file, c.romSpec);
        // Returns while the dialog is still open; the dialog is then found among the visible
        // top-level widgets by its object name.
        kestrin::openPropertiesDialog(nullptr, host, set);
        QPointer<QDialog> d;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "110" && w->isVisible()) d = qobject_cast<QDialog*>(w);
        ASSERT_TRUE(d) << c.file;
        auto text = [&](int id) { return d->findChild<QLineEdit*>(QString::number(id))->text().toStdString(); };
        // The header candidate is shown before hashing, so even the lookalike first shows the
        // known game's name.
        EXPECT_EQ(text(ids::Game), "Kilo Kart (U) [!]") << c.file << ": the header's candidate at once";
        EXPECT_EQ(text(ids::DumpStatus), "Not Checked") << c.file;
        EXPECT_EQ(text(ids::SaveType), "Flash RAM") << c.file;
        // Waits up to 20 s for the background hash to replace Not Checked.
        ASSERT_TRUE(QTest::qWaitFor([&] { return text(ids::DumpStatus) != "Not Checked"; }, 20000)) << c.file;
        EXPECT_EQ(text(ids::DumpStatus), c.status) << c.file;
        // Once hashing shows the lookalike is Unknown, its game name is cleared to empty.
        EXPECT_EQ(text(ids::Game), c.game) << c.file;
        if (std::string(c.status) == "Verified") {
            EXPECT_EQ(text(ids::Players), "4");
            // Rumble=Yes gives the single accessory Rumble Pak; Mempak=No adds nothing.
            EXPECT_EQ(text(ids::Accessories), "Rumble Pak");
            EXPECT_EQ(text(ids::CatalogName), "emulator.ini");
        }
        EXPECT_EQ(a11ytest::unnamedControls(d).join('|').toStdString(), "");
        d->close();
        // Lets the close take effect before the next case searches the top-level widgets.
        QApplication::processEvents();
    }
}

} // namespace
