// The catalog in the main window: the Game, Status and Save Type columns (the
// header's candidate at once, confirmed by Verify or by the hash cache), their
// sort and their View menu items, Rename to Catalog Name, and the DAT list of
// the Settings dialog. Images and catalogs are generated here.
#include <chrono>
#include <filesystem>
#include <mutex>

#include <QAction>
#include <QApplication>
#include <QFont>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "tests/support/catalog_fixtures.h"
#include "kestrin/engine/notices.h"
#include "kestrin/jobs/message_box_notices.h"
#include "kestrin/resources/commands.h"
#include "kestrin/shell/main_window.h"
#include "kestrin/shell/rom_scan.h"
#include "kestrin/shell/row_catalog.h"
#include "kestrin/shell/settings_dialog.h"
#include "shell_test_support.h"
#include "recording_presenter.h"
#include "tests/support/accessible_controls.h"
#include "tests/support/held_cache_lock.h"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using catalogtest::Sums;
using romgen::Order;
using romgen::RomSpec;

RomSpec specOf(std::uint32_t seed, std::uint32_t crc1, std::uint32_t crc2, Order order)
{
    RomSpec romSpec;
    romSpec.size = 1u << 20;
    romSpec.seed = seed;
    romSpec.crc1 = crc1;
    romSpec.crc2 = crc2;
    romSpec.order = order;
    return romSpec;
}

class CatalogWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
        setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
        setMessageBoxPresenter(&boxes);
        // Alpha and Bravo are in the emulator catalog (Bravo as a bad dump and
        // byte-swapped on disk), Charlie in no catalog, Delta only in the DAT
        // and packed in a ZIP; Echo is the DAT's missing game.
        const RomSpec alpha = specOf(11, 0x11111111, 0x22222222, Order::BigEndian);
        const RomSpec bravo = specOf(12, 0x33333333, 0x44444444, Order::Byteswapped);
        const RomSpec charlie = specOf(13, 0x55555555, 0x66666666, Order::LittleEndian);
        const RomSpec delta = specOf(14, 0x77777777, 0x88888888, Order::BigEndian);
        const RomSpec echo = specOf(15, 0x99999999, 0xAAAAAAAA, Order::BigEndian);
        ASSERT_TRUE(romgen::writeRom(roms.file("a.z64"), alpha));
        ASSERT_TRUE(romgen::writeRom(roms.file("b.v64"), bravo));
        ASSERT_TRUE(romgen::writeRom(roms.file("c.n64"), charlie));
        ASSERT_TRUE(romgen::writeRom(roms.file("d.z64"), delta));
        shelltest::zipFiles(roms.path(), "pack.zip", {"d.z64"});
        fs::remove(roms.path() / "d.z64");

        shelltest::writeText(emulatorIni,
                             catalogtest::emulatorEntry(catalogtest::bigEndianSums(alpha), "Alpha Quest (U) [!]",
                                                        alpha, "SaveType=SRAM\nPlayers=2\nRumble=Yes\n") +
                                 catalogtest::emulatorEntry(catalogtest::bigEndianSums(bravo),
                                                            "Bravo Racer (E) [b1]", bravo, "SaveType=Eeprom 4KB\n"));
        shelltest::writeText(goodDat, catalogtest::logiqxDat(
                                          "Test Set", catalogtest::logiqxGame(catalogtest::bigEndianSums(delta),
                                                                              "Delta Golf (Japan)") +
                                                          catalogtest::logiqxGame(catalogtest::bigEndianSums(echo),
                                                                                  "Echo Missing (USA)")));
    }
    void TearDown() override { setMessageBoxPresenter(nullptr); }

    // The emulator catalog of the fixture; an empty path for none.
    std::unique_ptr<MainWindow> start(std::optional<fs::path> emulator = std::nullopt)
    {
        MainWindow::Options options;
        options.settingsFile = config.path() / "Kestrin.reg";
        options.notices = &notices;
        options.emulatorCatalog = emulator ? *emulator : emulatorIni;
        options.chooseFolder = [this](QWidget*, const QString&, const std::string&) {
            return std::optional<std::string>(roms.path().string());
        };
        options.chooseDatFile = [this](QWidget*, const QString& prompt) {
            lastDatPrompt = prompt;
            return nextDat;
        };
        auto window = std::make_unique<MainWindow>(options);
        window->show();
        return window;
    }

    // Row texts of one column, rows in file-name order.
    static QStringList column(MainWindow& window, int col)
    {
        QStringList texts;
        const RomListModel& model = window.romList().model();
        std::vector<int> order(static_cast<std::size_t>(model.rowCount()));
        for (int r = 0; r < model.rowCount(); ++r) order[static_cast<std::size_t>(r)] = r;
        std::sort(order.begin(), order.end(), [&](int a, int b) {
            return model.index(a, ColFileName).data().toString() < model.index(b, ColFileName).data().toString();
        });
        for (int r : order) texts << model.index(r, col).data().toString();
        return texts;
    }
    static bool italicGame(MainWindow& window, const QString& fileName)
    {
        const RomListModel& model = window.romList().model();
        for (int r = 0; r < model.rowCount(); ++r)
            if (model.index(r, ColFileName).data().toString() == fileName)
                return model.index(r, ColGame).data(Qt::FontRole).value<QFont>().italic();
        return false;
    }
    void addDatInSettings(MainWindow& window)
    {
        nextDat = goodDat.string();
        QTimer::singleShot(0, [this] {
            auto* dialog = qobject_cast<SettingsDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            dialog->findChild<QPushButton*>(QString::number(res::IdAddDat))->click();
            dialog->findChild<QPushButton*>(QString::number(res::IdOk))->click();
        });
        window.runCommand(res::CmdSettings);
    }

    shelltest::TempDir config, cache, roms, catalogs;
    fs::path emulatorIni = catalogs.path() / "emulator.ini";
    fs::path goodDat = catalogs.path() / "Test Set.dat";
    RecordingNotices notices;
    RecordingPresenter boxes;
    std::optional<std::string> nextDat;
    QString lastDatPrompt;
};

TEST_F(CatalogWindowTest, HeaderCandidatesAtOnceThenVerifyConfirmsAndTheCacheRemembers)
{
    auto window = start();
    window->runCommand(res::CmdOpen);
    // Files in name order: a.z64, b.v64, c.n64, d.z64 (in pack.zip).
    EXPECT_EQ(column(*window, ColGame),
              QStringList({"Alpha Quest (U) [!]", "Bravo Racer (E) [b1]", "", ""}));
    EXPECT_EQ(column(*window, ColStatus),
              QStringList({"Not Checked", "Not Checked", "Not Checked", "Not Checked"}));
    EXPECT_EQ(column(*window, ColSaveType), QStringList({"SRAM", "EEPROM 4K", "", ""}));
    EXPECT_TRUE(italicGame(*window, "a.z64")) << "a candidate until a hash confirms it";

    addDatInSettings(*window);
    ASSERT_EQ(window->settings().DatFiles, std::vector<std::string>{goodDat.string()});
    window->runCommand(res::CmdSelectAll);
    window->runCommand(res::CmdVerify); // returns when the dialog has ended
    // It ends with what it found, and the status bar keeps it beside the count.
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen()[0].text, "Verified: 2 Rom(s)\nBad: 1 Rom(s)\nUnknown: 1 Rom(s)");
    EXPECT_EQ(boxes.seen()[0].caption, "Verify");
    EXPECT_EQ(window->romList().statusText(), "4 Rom(s) | Verify: 2 Verified, 1 Bad, 1 Unknown");
    auto* statusPart = window->statusBar()->findChild<QLabel*>(QStringLiteral("part0"));
    ASSERT_NE(statusPart, nullptr);
    EXPECT_EQ(statusPart->text(), window->romList().statusText());
    EXPECT_EQ(column(*window, ColGame),
              QStringList({"Alpha Quest (U) [!]", "Bravo Racer (E) [b1]", "", "Delta Golf (Japan)"}));
    EXPECT_EQ(column(*window, ColStatus), QStringList({"Verified", "Bad Dump", "Unknown", "Verified"}));
    EXPECT_FALSE(italicGame(*window, "a.z64"));
    EXPECT_EQ(window->romList().selectedEntries().size(), 4u) << "Verify keeps the rows and the selection";

    // Sorted by Status, ascending then descending (ties by file name).
    window->romList().columnClicked(ColStatus);
    EXPECT_EQ(column(*window, ColStatus).size(), 4);
    QStringList byStatus;
    for (int r = 0; r < 4; ++r) byStatus << window->romList().model().index(r, ColFileName).data().toString();
    EXPECT_EQ(byStatus, QStringList({"b.v64", "c.n64", "a.z64", "d.z64"}));
    window->romList().columnClicked(ColStatus);
    byStatus.clear();
    for (int r = 0; r < 4; ++r) byStatus << window->romList().model().index(r, ColFileName).data().toString();
    EXPECT_EQ(byStatus, QStringList({"a.z64", "d.z64", "c.n64", "b.v64"}));

    // A rescan, and a new window, find the hashes in the cache: no Verify needed.
    window->runCommand(res::CmdRefresh);
    EXPECT_EQ(column(*window, ColStatus), QStringList({"Verified", "Bad Dump", "Unknown", "Verified"}));
    EXPECT_EQ(window->romList().statusText(), "4 Rom(s)") << "the summary spoke of the rows before the rebuild";
    window->close();
    window.reset();
    auto again = start();
    EXPECT_EQ(column(*again, ColStatus), QStringList({"Verified", "Bad Dump", "Unknown", "Verified"}));
    EXPECT_EQ(column(*again, ColGame).last(), "Delta Golf (Japan)");
    EXPECT_TRUE(notices.notices.empty());
}

// Another program holding the cache locked: Verify waits once, not per
// image, the status bar says the cache is busy, and the results are the same.
// The next command tries the cache again.
TEST_F(CatalogWindowTest, ALockedCacheIsToldInTheStatusBarAndVerifyStillJudges)
{
    auto window = start();
    window->runCommand(res::CmdOpen); // the cache file exists from here on
    {
        const testsupport::HeldCacheLock lock((cache.path() / "Hollin" / "Kestrin" / "cache.sqlite").string());
        ASSERT_TRUE(lock.held()) << "python3 with sqlite3 is needed";
        window->runCommand(res::CmdSelectAll);
        const auto begun = std::chrono::steady_clock::now();
        window->runCommand(res::CmdVerify);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        EXPECT_LT(seconds, 15.0);
        QTest::qWait(50); // the status bar is told through the event loop
        EXPECT_EQ(window->statusBar()->currentMessage(), QString::fromLatin1(MainWindow::CacheBusyText));
        EXPECT_EQ(column(*window, ColStatus), QStringList({"Verified", "Bad Dump", "Unknown", "Unknown"}));
    }
    window->runCommand(res::CmdRefresh);
    QTest::qWait(50);
    EXPECT_EQ(window->statusBar()->currentMessage(), QString());
}

// An image whose header names a listed game but whose content is another's:
// Verify finds no entry for its hashes, yet the name the header suggests
// stays, in italics as a candidate, beside the Unknown status; so after a
// rescan from the cache, and in a new window.
TEST_F(CatalogWindowTest, ACandidateWhoseHashMatchesNothingKeepsItsNameAsACandidate)
{
    RomSpec lookalike = specOf(21, 0x11111111, 0x22222222, Order::Byteswapped); // Alpha's CRC pair
    ASSERT_TRUE(romgen::writeRom(roms.file("look.v64"), lookalike));
    auto rowOf = [](MainWindow& window, const QString& fileName) {
        const RomListModel& model = window.romList().model();
        for (int r = 0; r < model.rowCount(); ++r)
            if (model.index(r, ColFileName).data().toString() == fileName) return r;
        return -1;
    };
    auto expectCandidate = [&](MainWindow& window, const char* status, const char* when) {
        const int row = rowOf(window, "look.v64");
        ASSERT_GE(row, 0) << when;
        const RomListModel& model = window.romList().model();
        EXPECT_EQ(model.index(row, ColGame).data().toString(), "Alpha Quest (U) [!]") << when;
        EXPECT_TRUE(italicGame(window, "look.v64")) << when;
        EXPECT_EQ(model.index(row, ColStatus).data().toString(), status) << when;
        EXPECT_EQ(model.index(row, ColSaveType).data().toString(), "SRAM") << when << ": the header's save facts";
        const QString tip = model.index(row, ColGame).data(Qt::ToolTipRole).toString();
        EXPECT_TRUE(tip.startsWith("Candidate from the header")) << when << ": " << tip.toStdString();
        EXPECT_EQ(tip.contains("match no catalog entry"), std::string(status) == "Unknown") << when;
    };

    auto window = start();
    window->runCommand(res::CmdOpen);
    expectCandidate(*window, "Not Checked", "before Verify");
    window->runCommand(res::CmdSelectAll);
    window->runCommand(res::CmdVerify);
    expectCandidate(*window, "Unknown", "after Verify");
    EXPECT_FALSE(italicGame(*window, "a.z64")) << "the real Alpha is confirmed";
    EXPECT_EQ(window->romList().model().index(rowOf(*window, "c.n64"), ColGame).data().toString(), "")
        << "no candidate, no name";
    window->runCommand(res::CmdRefresh);
    expectCandidate(*window, "Unknown", "after a rescan from the cache");
    window->close();
    window.reset();
    auto again = start();
    expectCandidate(*again, "Unknown", "in a new window");
}

// With catalogs, Game, Status and Save Type come right after File Name, and
// long names do not push them out: at the first window size on a 1280 x 1024
// screen all three show whole without scrolling (tests/CMakeLists runs this on
// that screen too; the default offscreen screen is smaller than the window).
TEST_F(CatalogWindowTest, CatalogColumnsFollowTheFileNameAndShowAtTheFirstWidth)
{
    const std::string longName(120, 'n');
    const RomSpec zulu = specOf(16, 0xBBBBBBBB, 0xCCCCCCCC, Order::BigEndian);
    ASSERT_TRUE(romgen::writeRom(roms.file(longName + ".z64"), zulu));
    shelltest::writeText(emulatorIni, catalogtest::emulatorEntry(catalogtest::bigEndianSums(zulu),
                                                                 "Zulu " + std::string(100, 'z') + " (U) [!]", zulu,
                                                                 "SaveType=Eeprom 16KB\n"));
    auto window = start();
    window->runCommand(res::CmdOpen);
    window->runCommand(res::CmdSelectAll);
    window->runCommand(res::CmdVerify); // the long game name is confirmed by its hash
    QApplication::processEvents();
    RomListView& view = *window->romList().view();
    QHeaderView& header = *view.header();

    const int onScreen[] = {ColFileName, ColGame, ColStatus, ColSaveType, ColExt,
                            ColByteOrder, ColRegion, ColSize, ColZipFileName};
    for (int place = 0; place < ListColumnCount; ++place)
        EXPECT_EQ(header.logicalIndex(place), onScreen[place]) << "place " << place;
    // The names are cut at a bound instead of taking the width they would like.
    EXPECT_GT(view.contentWidth(ColFileName), header.sectionSize(ColFileName));
    EXPECT_GT(view.contentWidth(ColGame), header.sectionSize(ColGame));
    EXPECT_LE(header.sectionSize(ColFileName) + header.sectionSize(ColGame), 650);
    // The verdicts and save types are never cut: each column fits the longest word of its set.
    const QFontMetrics metrics = view.fontMetrics();
    EXPECT_GT(header.sectionSize(ColStatus), metrics.horizontalAdvance(QStringLiteral("Not Checked")));
    EXPECT_GT(header.sectionSize(ColSaveType), metrics.horizontalAdvance(QStringLiteral("EEPROM 16K")));

    const QRect free = window->screen()->availableGeometry();
    if (free.width() >= 1000 && free.height() >= 700) {
        ASSERT_EQ(window->size(), QSize(920, 600));
        EXPECT_EQ(view.horizontalScrollBar()->value(), 0);
        for (int column : {ColGame, ColStatus, ColSaveType}) {
            EXPECT_GE(header.sectionViewportPosition(column), 0) << column;
            EXPECT_LE(header.sectionViewportPosition(column) + header.sectionSize(column), view.viewport()->width())
                << column << ": cut at the window's first width";
        }
        EXPECT_GE(header.sectionSize(ColGame), 260) << "the game's name has room";
    }

    // A width the user drags stays over a rescan, as for every column.
    header.resizeSection(ColGame, 150);
    window->runCommand(res::CmdRefresh);
    EXPECT_EQ(header.sectionSize(ColGame), 150);
    EXPECT_EQ(header.visualIndex(ColGame), 1) << "a rescan keeps the order";
    // Hiding a column hides that column: the stored bit is its number, not its place.
    window->action(res::CmdColumnStatus)->trigger();
    EXPECT_TRUE(header.isSectionHidden(ColStatus));
    EXPECT_EQ(window->settings().HiddenColumns, 1u << ColStatus);
    window->action(res::CmdColumnStatus)->trigger();

    // Without catalogs the file's columns come first again, until the user
    // orders them: that order then stays.
    window->romList().setCatalogsInUse(false);
    for (int place = 0; place < ListColumnCount; ++place) EXPECT_EQ(header.logicalIndex(place), place) << place;
    window->romList().setCatalogsInUse(true);
    EXPECT_EQ(header.visualIndex(ColGame), 1);
    header.moveSection(header.visualIndex(ColSaveType), ListColumnCount - 1);
    window->romList().setCatalogsInUse(false);
    window->romList().setCatalogsInUse(true);
    EXPECT_EQ(header.visualIndex(ColSaveType), ListColumnCount - 1);
    EXPECT_EQ(header.visualIndex(ColGame), 1);
}

TEST_F(CatalogWindowTest, NoCatalogsKeepTheFileColumnsFirst)
{
    auto window = start(fs::path()); // no emulator catalog, no DAT files
    ASSERT_TRUE(window->catalogs().empty());
    EXPECT_FALSE(window->romList().catalogsInUse());
    const QHeaderView& header = *window->romList().view()->header();
    for (int place = 0; place < ListColumnCount; ++place) EXPECT_EQ(header.logicalIndex(place), place) << place;
    addDatInSettings(*window);
    EXPECT_TRUE(window->romList().catalogsInUse()) << "a DAT file added in Settings puts them to use";
    EXPECT_EQ(header.visualIndex(ColGame), 1);
}

// The three cells from what the hashes matched and what the header suggested.
TEST(RowCatalogCells, TheHashDecidesAndACandidateFillsOnlyWhatItLeftOpen)
{
    auto entryOf = [](const char* game, catalog::SaveType saves) {
        catalog::CatalogEntry e;
        e.game = game;
        e.saveType = saves;
        return e;
    };
    auto matchOf = [](catalog::DumpStatus status, catalog::MatchedBy by, std::optional<catalog::CatalogEntry> entry,
                      std::optional<catalog::CatalogEntry> emulator = std::nullopt) {
        catalog::Match m;
        m.status = status;
        m.by = by;
        m.entry = std::move(entry);
        m.emulatorEntry = std::move(emulator);
        return m;
    };
    using S = catalog::DumpStatus;
    using B = catalog::MatchedBy;
    const catalog::CatalogEntry header = entryOf("Header Game (U)", catalog::SaveType::Sram);
    const catalog::Match candidate = matchOf(S::NotChecked, B::HeaderCrc, header, header);
    const catalog::Match none;
    const struct {
        const char* what;
        catalog::Match match;
        catalog::Match candidate;
        RowCatalog cells;
    } cases[] = {
        {"hashed and known: the hash's game, confirmed",
         matchOf(S::Verified, B::Sha1, entryOf("Hash Game (E)", catalog::SaveType::NotStated)), candidate,
         {"Hash Game (E)", "Verified", "SRAM", true}},
        {"hashed and known through the DAT, saves from the emulator catalog",
         matchOf(S::BadDump, B::Md5, entryOf("Dat Game", catalog::SaveType::NotStated),
                 entryOf("x", catalog::SaveType::FlashRam)),
         candidate, {"Dat Game", "Bad Dump", "Flash RAM", true}},
        {"hashed, unknown: the candidate's name stays, unconfirmed", matchOf(S::Unknown, B::Nothing, std::nullopt),
         candidate, {"Header Game (U)", "Unknown", "SRAM", false}},
        {"hashed, unknown, no candidate: blank", matchOf(S::Unknown, B::Nothing, std::nullopt), none,
         {"", "Unknown", "", false}},
        {"not hashed: the candidate itself", candidate, none, {"Header Game (U)", "Not Checked", "SRAM", false}},
        {"by CRC-32 and size", matchOf(S::Hack, B::Crc32AndSize, entryOf("Crc Game [h]", catalog::SaveType::None)),
         none, {"Crc Game [h]", "Hack", "None", true}},
    };
    for (const auto& c : cases) {
        const RowCatalog cells = rowCatalogOf(c.match, c.candidate);
        EXPECT_EQ(cells.game, c.cells.game) << c.what;
        EXPECT_EQ(cells.status, c.cells.status) << c.what;
        EXPECT_EQ(cells.saveType, c.cells.saveType) << c.what;
        EXPECT_EQ(cells.confirmed, c.cells.confirmed) << c.what;
    }
}

TEST_F(CatalogWindowTest, ColumnsAreShownAndHiddenFromTheViewMenuAndRemembered)
{
    auto window = start();
    QHeaderView* header = window->romList().view()->header();
    for (int c : {ColGame, ColStatus, ColSaveType}) EXPECT_FALSE(header->isSectionHidden(c)) << c;
    EXPECT_TRUE(window->action(res::CmdColumnStatus)->isChecked());

    window->action(res::CmdColumnStatus)->trigger();
    window->action(res::CmdColumnSaveType)->trigger();
    window->action(res::CmdColumnSaveType)->trigger();
    EXPECT_TRUE(header->isSectionHidden(ColStatus));
    EXPECT_FALSE(window->action(res::CmdColumnStatus)->isChecked());
    EXPECT_FALSE(header->isSectionHidden(ColSaveType));
    EXPECT_TRUE(window->action(res::CmdColumnSaveType)->isChecked());
    window->close();

    auto again = start();
    EXPECT_TRUE(again->romList().view()->header()->isSectionHidden(ColStatus));
    EXPECT_FALSE(again->action(res::CmdColumnStatus)->isChecked());
    EXPECT_FALSE(again->romList().view()->header()->isSectionHidden(ColGame));
    EXPECT_TRUE(again->action(res::CmdColumnGame)->isChecked());
}

TEST_F(CatalogWindowTest, WithEveryCatalogColumnHiddenARescanLooksNothingUpAndShowingOneFillsThemIn)
{
    auto window = start();
    window->runCommand(res::CmdOpen);
    for (res::Command c : {res::CmdColumnGame, res::CmdColumnStatus, res::CmdColumnSaveType})
        window->action(c)->trigger();
    window->runCommand(res::CmdRefresh);
    // Nothing to show, so nothing was asked of the catalogs or the cache.
    EXPECT_EQ(column(*window, ColGame), QStringList({"", "", "", ""}));
    EXPECT_EQ(column(*window, ColStatus), QStringList({"", "", "", ""}));

    window->action(res::CmdColumnStatus)->trigger();
    EXPECT_EQ(column(*window, ColStatus),
              QStringList({"Not Checked", "Not Checked", "Not Checked", "Not Checked"}));
    EXPECT_EQ(column(*window, ColGame), QStringList({"Alpha Quest (U) [!]", "Bravo Racer (E) [b1]", "", ""}));
    window->action(res::CmdColumnGame)->trigger(); // a second column needs no second look-up
    EXPECT_EQ(column(*window, ColSaveType), QStringList({"SRAM", "EEPROM 4K", "", ""}));
    EXPECT_TRUE(notices.notices.empty());
}

TEST_F(CatalogWindowTest, RenameToCatalogNameRenamesWhatIsKnownAndTellsWhatItSkipped)
{
    auto window = start();
    addDatInSettings(*window);
    window->runCommand(res::CmdOpen);
    window->runCommand(res::CmdSelectAll);
    window->runCommand(res::CmdRenameToCatalog);

    EXPECT_TRUE(fs::exists(roms.path() / "Alpha Quest (U) [!].z64"));
    EXPECT_TRUE(fs::exists(roms.path() / "Bravo Racer (E) [b1].v64"));
    EXPECT_TRUE(fs::exists(roms.path() / "c.n64")) << "unknown to every catalog: left alone";
    EXPECT_FALSE(fs::exists(roms.path() / "a.z64"));
    EXPECT_TRUE(fs::exists(roms.path() / "Delta Golf (Japan).zip")) << "a single-image archive is renamed too";

    const auto seen = boxes.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].caption, "Rename to Catalog Name");
    EXPECT_EQ(seen[0].icon, NoticeIcon::Information);
    EXPECT_NE(seen[0].text.find("Renamed: 3 Rom(s)"), std::string::npos) << seen[0].text;
    EXPECT_NE(seen[0].text.find("Skipped: 1 Rom(s)"), std::string::npos) << seen[0].text;
    EXPECT_NE(seen[0].text.find("c.n64"), std::string::npos) << seen[0].text;
    EXPECT_NE(seen[0].text.find("Alpha Quest (U) [!].z64"), std::string::npos) << seen[0].text;
    // The list was rebuilt from the disk, and the renamed rows are still confirmed.
    EXPECT_EQ(column(*window, ColStatus), QStringList({"Verified", "Bad Dump", "Verified", "Unknown"}));
}

// Renaming one image of a two-image archive rewrites the archive: the other
// image keeps its verdict from the cache, not "Not Checked".
TEST_F(CatalogWindowTest, RenamingInsideAnArchiveKeepsTheVerdictOfItsOtherImage)
{
    ASSERT_TRUE(romgen::writeRom(roms.file("d2.z64"), specOf(14, 0x77777777, 0x88888888, Order::BigEndian)));
    ASSERT_TRUE(romgen::writeRom(roms.file("c2.n64"), specOf(13, 0x55555555, 0x66666666, Order::LittleEndian)));
    shelltest::zipFiles(roms.path(), "two.zip", {"d2.z64", "c2.n64"});
    fs::remove(roms.path() / "d2.z64");
    fs::remove(roms.path() / "c2.n64");
    fs::remove(roms.path() / "pack.zip");
    fs::remove(roms.path() / "c.n64");
    auto window = start();
    addDatInSettings(*window);
    window->runCommand(res::CmdOpen);
    window->runCommand(res::CmdSelectAll);
    window->runCommand(res::CmdRenameToCatalog);
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_NE(boxes.seen()[0].text.find("Renamed: 3 Rom(s)"), std::string::npos) << boxes.seen()[0].text;
    EXPECT_EQ(column(*window, ColFileName),
              QStringList({"Alpha Quest (U) [!].z64", "Bravo Racer (E) [b1].v64", "Delta Golf (Japan).z64", "c2.n64"}));
    EXPECT_EQ(column(*window, ColStatus), QStringList({"Verified", "Bad Dump", "Verified", "Unknown"}));
}

TEST_F(CatalogWindowTest, SettingsDatListAddsRemovesAndRefusesADamagedFileByFileAndLine)
{
    const fs::path damaged = catalogs.path() / "broken.xml";
    shelltest::writeText(damaged, "<?xml version=\"1.0\"?>\n<datafile>\n  <game name=\"x\">\n    <rom name=\"x\"\n");
    const fs::path notCatalog = catalogs.path() / "notes.txt";
    shelltest::writeText(notCatalog, "shopping list\nmilk\n");
    Settings settings;
    SettingsDialog::DatOptions options;
    options.chooseFile = [this](QWidget*, const QString& prompt) {
        lastDatPrompt = prompt;
        return nextDat;
    };
    int stored = 0;
    options.check = checkCatalogFile; // the window's own check
    options.stored = [&stored] { ++stored; };
    SettingsDialog dialog(settings, [] {}, &notices, nullptr, options);
    dialog.show();
    auto* list = dialog.findChild<QListWidget*>(QString::number(res::IdDatFiles));
    auto* add = dialog.findChild<QPushButton*>(QString::number(res::IdAddDat));
    auto* remove = dialog.findChild<QPushButton*>(QString::number(res::IdRemoveDat));
    ASSERT_TRUE(list && add && remove);
    EXPECT_EQ(a11ytest::unnamedControls(&dialog).join('|').toStdString(), "");

    nextDat = goodDat.string();
    add->click();
    EXPECT_EQ(lastDatPrompt, "Select a DAT file");
    ASSERT_EQ(list->count(), 1);
    EXPECT_TRUE(notices.notices.empty());

    for (const fs::path& bad : {damaged, notCatalog}) {
        notices.notices.clear();
        nextDat = bad.string();
        add->click();
        EXPECT_EQ(list->count(), 1) << bad;
        ASSERT_EQ(notices.notices.size(), 1u) << bad;
        EXPECT_EQ(notices.notices[0].caption, "Error");
        EXPECT_NE(notices.notices[0].text.find(bad.string()), std::string::npos) << notices.notices[0].text;
    }
    // The XML breaks off after line 4: the message names a line.
    notices.notices.clear();
    nextDat = damaged.string();
    add->click();
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_NE(notices.notices[0].text.find(damaged.string() + ":"), std::string::npos) << notices.notices[0].text;

    nextDat.reset(); // the chooser cancelled
    add->click();
    EXPECT_EQ(list->count(), 1);
    EXPECT_TRUE(settings.DatFiles.empty()) << "nothing is stored before OK";

    list->setCurrentRow(0);
    EXPECT_TRUE(remove->isEnabled());
    remove->click();
    EXPECT_EQ(list->count(), 0);
    nextDat = goodDat.string();
    add->click();
    dialog.findChild<QPushButton*>(QString::number(res::IdOk))->click();
    EXPECT_EQ(settings.DatFiles, std::vector<std::string>{goodDat.string()});
    EXPECT_EQ(stored, 1);
}

} // namespace
} // namespace kestrin
