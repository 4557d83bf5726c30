// The catalog in the main window: the Game, Status and Save Type columns (the
// header's candidate at once, confirmed by Verify or by the hash cache), their
// sort and their View menu items, Rename to Catalog Name, and the DAT list of
// the Settings dialog. Images and catalogs are generated here.
#include <filesystem>
#include <mutex>

#include <QAction>
#include <QApplication>
#include <QFont>
#include <QHeaderView>
#include <QListWidget>
#include <QPushButton>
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

    std::unique_ptr<MainWindow> start()
    {
        MainWindow::Options options;
        options.settingsFile = config.path() / "Kestrin.reg";
        options.notices = &notices;
        options.emulatorCatalog = emulatorIni;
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
    EXPECT_TRUE(boxes.seen().empty()) << boxes.seen().front().text;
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
    window->close();
    window.reset();
    auto again = start();
    EXPECT_EQ(column(*again, ColStatus), QStringList({"Verified", "Bad Dump", "Unknown", "Verified"}));
    EXPECT_EQ(column(*again, ColGame).last(), "Delta Golf (Japan)");
    EXPECT_TRUE(notices.notices.empty());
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
