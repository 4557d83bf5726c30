// The main window as a user meets it: start state, commands, menus, toolbar,
// list sorting, the selection mark, the context menu and the settings store.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <fstream>
#include <thread>

#include <QAction>
#include <QApplication>
#include <QAccessible>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <gtest/gtest.h>

#include "kestrin/engine/notices.h"
#include "kestrin/jobs/patch_dialog.h"
#include "kestrin/resources/commands.h"
#include "kestrin/shell/about_dialog.h"
#include "kestrin/shell/main_window.h"
#include "kestrin/shell/rom_scan.h"
#include "kestrin/shell/settings_dialog.h"
#include "shell_test_support.h"
#include "tests/support/accessible_controls.h"

namespace kestrin {
namespace {

using romgen::Order;
using shelltest::TempDir;
namespace fs = std::filesystem;

// Fixture for every test in this file: each test gets fresh temporary config and ROM folders, and
// start() builds a MainWindow whose folder chooser is scripted through nextFolder and counted in
// chooserCalls. Every message box the window would show goes to notices instead. A test that
// restarts the window closes the old one first, so the next start() reads what the previous window
// wrote.
class MainWindowTest : public ::testing::Test {
protected:
    // Runs before any window exists, so every window in the test reads and writes settings only
    // under the temporary config folder.
    void SetUp() override
    {
        // Nothing may reach the user's own settings file.
        setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
        // Each spec gives a file name, a byte order, a size and a region letter. The tests read
        // the sizes back as "8.00 MB" and so on, and the letters back as Japan, USA, Europe and
        // Germany. Two files of equal size (8) let the sort tests check how ties are broken.
        shelltest::writeImage(roms.path(), {"delta.z64", Order::BigEndian, 8, 'J'});
        shelltest::writeImage(roms.path(), {"Alpha.v64", Order::Byteswapped, 2, 'E'});
        shelltest::writeImage(roms.path(), {"charlie.n64", Order::LittleEndian, 8, 'P'});
        shelltest::writeImage(roms.path(), {"bravo.z64", Order::Wordswapped, 4, 'D'});
        // A backup by its extension: it is listed only while Show Backups is on, which is why the
        // toggle test sees 4 rows and then 5.
        shelltest::writeImage(roms.path(), {"bravo.bak", Order::BigEndian, 1, 'E'});
    }

    // Options point the window at the fixture's settings path and notice recorder. The chooser
    // ignores its parent and third argument, records the prompt and returns nextFolder. An empty
    // optional plays a cancelled dialog, which the open test shows keeps the current list. The
    // lambda captures this, so a window must not outlive the fixture; the returned unique_ptr is
    // local to each test, which keeps that order.
    std::unique_ptr<MainWindow> start()
    {
        MainWindow::Options options;
        options.settingsFile = settingsFile;
        options.notices = &notices;
        options.chooseFolder = [this](QWidget*, const QString& prompt, const std::string&) {
            ++chooserCalls;
            lastPrompt = prompt;
            return nextFolder;
        };
        return std::make_unique<MainWindow>(options);
    }

    // Opening always goes through the chooser, so each call adds one to chooserCalls. nextFolder
    // stays set afterwards, so a later CmdOpen reopens the same folder unless the test resets or
    // replaces it.
    void openRoms(MainWindow& window)
    {
        nextFolder = roms.path().string();
        window.runCommand(res::CmdOpen);
    }

    // Reads straight from the model, not from the view. The sort checks therefore depend on a
    // header click reordering the model's own rows.
    static QStringList column(MainWindow& window, int col)
    {
        QStringList texts;
        const RomListModel& model = window.romList().model();
        for (int r = 0; r < model.rowCount(); ++r) texts << model.index(r, col).data().toString();
        return texts;
    }

    // Looks the count label up by its object name. A null result gives an empty string, so a lost
    // label fails the comparison instead of crashing the test.
    static QString status(MainWindow& window)
    {
        auto* label = window.statusBar()->findChild<QLabel*>(QStringLiteral("part0"));
        return label ? label->text() : QString();
    }

    // Clicks the middle of the section as it is laid out. This needs a shown window so the header
    // has real geometry, which is why every test that calls it shows the window first.
    static void clickHeader(MainWindow& window, int logical)
    {
        QHeaderView* header = window.romList().view()->header();
        // x is the section's start in the viewport plus half its width, and y is half the header
        // height: the centre of that section.
        const QPoint at(header->sectionViewportPosition(logical) + header->sectionSize(logical) / 2,
                        header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
    }

    // Clicks the centre of the row's first cell. The modifiers let tests build Shift ranges and
    // Ctrl toggles the way a user would.
    static void clickRow(MainWindow& window, int row, Qt::KeyboardModifiers modifiers = {})
    {
        QTreeView* view = window.romList().view();
        const QRect cell = view->visualRect(view->model()->index(row, 0));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, modifiers, cell.center());
    }

    TempDir config;
    TempDir roms;
    // Default store path under the temporary config folder. A test may reassign it before start();
    // FailedSave points it below a plain file.
    fs::path settingsFile = config.path() / "Hollin" / "Kestrin.reg";
    // Collects each notice as text, caption and icon, in the order the window raised them.
    RecordingNotices notices;
    // Answer for the next folder dialog; reset() makes the dialog count as cancelled.
    std::optional<std::string> nextFolder;
    // Lets tests prove that a shortcut did open the chooser, or that a drop did not.
    int chooserCalls = 0;
    QString lastPrompt;
};

// With no store on disk the window starts from built-in defaults and an empty list. Closing writes
// a store even though nothing was changed.
TEST_F(MainWindowTest, FirstStartShowsTheDefaults)
{
    auto window = start();
    EXPECT_EQ(window->windowTitle(), "Kestrin");
    EXPECT_TRUE(window->action(res::CmdCreateBackups)->isChecked());
    EXPECT_TRUE(window->action(res::CmdRenameExts)->isChecked());
    EXPECT_FALSE(window->action(res::CmdShowBackups)->isChecked());
    EXPECT_FALSE(window->action(res::CmdScanSubdirectories)->isChecked());
    EXPECT_FALSE(window->action(res::CmdLevelMax)->isChecked());
    EXPECT_TRUE(window->action(res::CmdLevelDefault)->isChecked());
    EXPECT_FALSE(window->action(res::CmdLevelFast)->isChecked());
    EXPECT_EQ(window->romList().model().rowCount(), 0);
    EXPECT_EQ(status(*window), "0 Rom(s)");
    EXPECT_TRUE(notices.notices.empty());

    // The store's Hollin folder does not exist under the fresh config folder, so this close must
    // create it before writing.
    window->close();
    EXPECT_TRUE(fs::exists(settingsFile));
    Settings stored;
    EXPECT_TRUE(readSettingsFromRegistry(stored, settingsFile));
    EXPECT_EQ(stored.RomsDir, "");
    EXPECT_TRUE(stored.CreateBackups);
}

// Walks every menu and compares captions, with their & mnemonics and tab-separated shortcut text,
// together with the id each action carries in its data.
TEST_F(MainWindowTest, MenusCarryEveryCaptionAndId)
{
    auto window = start();
    struct Expected {
        QString caption;
        int id;
    };
    // Captions of one menu in order; a submenu shows as its caption with id -1.
    auto items = [](QMenu* menu) {
        std::vector<Expected> out;
        for (QAction* a : menu->actions()) {
            // Separators become "-" with id 0 and submenus their caption with id -1. Every other
            // item yields the int held in its action data.
            if (a->isSeparator()) out.push_back({QStringLiteral("-"), 0});
            else if (a->menu()) out.push_back({a->text(), -1});
            else out.push_back({a->text(), a->data().toInt()});
        }
        return out;
    };
    const QList<QAction*> top = window->menuBar()->actions();
    // ASSERT rather than EXPECT, because the loop below indexes top[0] to top[4].
    ASSERT_EQ(top.size(), 5);
    QStringList titles;
    for (QAction* a : top) titles << a->text();
    EXPECT_EQ(titles, QStringList({"&File", "&Edit", "&View", "&Options", "&Help"}));

    // One row per top-level menu, in menu bar order. The compression submenu caption keeps its
    // trailing space, so the comparison is exact.
    const std::vector<std::vector<Expected>> expected = {
        {{"&Open...\tCtrl+O", 40002}, {"&Close", 40011}, {"-", 0}, {"E&xit", 40001}},
        {{"Select &All\tCtrl+A", 40005}, {"-", 0}, {"&Change Byte Order", -1}, {"-", 0}, {"&Zip", 40017},
         {"&Unzip", 40018}, {"-", 0}, {"Fi&x Checksums", 40023}, {"Apply Pa&tch...", 40029}, {"-", 0},
         {"&Verify", 40024},
         {"Rename to Catalog &Name", 40025}},
        {{"&Refresh", 40004}, {"-", 0}, {"Show &Backups", 40014}, {"Scan &Subdirectories", 40015},
         {"&Columns", -1}, {"-", 0}, {"Rom &Properties...", 40003}},
        {{"Auto &Create Backups", 40006}, {"Auto &Rename Extensions", 40007}, {"-", 0},
         {"&Zip Compression Level ", -1}, {"&Settings...", 40013}},
        {{"&About Kestrin", 40012}},
    };
    for (int m = 0; m < 5; ++m) {
        const auto got = items(top[m]->menu());
        // Stops the test on a size mismatch before the inner loop would read past the end of
        // either list. The streamed m, and m/i below, name the failing menu and item.
        ASSERT_EQ(got.size(), expected[static_cast<std::size_t>(m)].size()) << m;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].caption, expected[static_cast<std::size_t>(m)][i].caption) << m << "/" << i;
            EXPECT_EQ(got[i].id, expected[static_cast<std::size_t>(m)][i].id) << m << "/" << i;
        }
    }
    // Index 2 of the Edit menu is the Change Byte Order submenu: Select All, separator, submenu.
    const auto byteOrder = items(top[1]->menu()->actions()[2]->menu());
    ASSERT_EQ(byteOrder.size(), 3u);
    EXPECT_EQ(byteOrder[0].caption, "&Big Endian");
    EXPECT_EQ(byteOrder[1].id, 40008);
    EXPECT_EQ(byteOrder[2].caption, "&Little Endian");
    // Index 4 of the View menu is the Columns submenu, after Refresh, a separator and the two
    // toggles.
    const auto columns = items(top[2]->menu()->actions()[4]->menu());
    ASSERT_EQ(columns.size(), 3u);
    EXPECT_EQ(columns[0].caption, "&Game");
    EXPECT_EQ(columns[0].id, 40026);
    EXPECT_EQ(columns[1].caption, "&Status");
    EXPECT_EQ(columns[1].id, 40027);
    EXPECT_EQ(columns[2].caption, "Save &Type");
    EXPECT_EQ(columns[2].id, 40028);
    // Index 3 of the Options menu is the compression level submenu, after the two toggles and a
    // separator.
    const auto levels = items(top[3]->menu()->actions()[3]->menu());
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levels[0].caption, "&Max");
    EXPECT_EQ(levels[1].id, 40021);
    EXPECT_EQ(levels[2].caption, "&Fast");

    // The context menu reuses the menu captions but has no submenus. The three byte orders appear
    // flat, between separators.
    const auto context = items(window->contextMenu());
    QStringList contextCaptions;
    for (const auto& e : context) contextCaptions << e.caption;
    EXPECT_EQ(contextCaptions, QStringList({"&Refresh", "-", "&Big Endian", "Byte&swapped", "&Little Endian", "-",
                                            "&Zip", "&Unzip", "Fi&x Checksums", "Apply Pa&tch...", "-", "&Verify",
                                            "Rename to Catalog &Name", "-", "Rom &Properties..."}));
    EXPECT_EQ(window->action(res::CmdOpen)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_O));
    EXPECT_EQ(window->action(res::CmdSelectAll)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_A));
}

// Counts toolbar entries two ways: tool buttons, which must have an icon and be enabled, and
// spacer widgets found by object name "2003". Eight buttons plus three 30-pixel gaps make the
// eleven entries.
TEST_F(MainWindowTest, ToolbarHasElevenEntriesWithTips)
{
    auto window = start();
    QToolBar* bar = window->toolbar();
    QStringList tips;
    QList<int> gaps;
    int entries = 0;
    for (QAction* a : bar->actions()) {
        // For a plain action this is its tool button; for a widget action it is the widget itself.
        // Other actions give null, hence the w check below.
        QWidget* w = bar->widgetForAction(a);
        if (auto* button = qobject_cast<QToolButton*>(w)) {
            tips << button->toolTip();
            EXPECT_FALSE(button->icon().isNull()) << button->toolTip().toStdString();
            EXPECT_TRUE(button->isEnabled());
            ++entries;
        } else if (w && w->objectName() == "2003") {
            gaps << w->width();
            ++entries;
        }
    }
    EXPECT_EQ(entries, 11);
    EXPECT_EQ(gaps, QList<int>({30, 30, 30}));
    EXPECT_EQ(tips, QStringList({"Open Rom Directory", "Refresh Rom List", "Big Endian (z64)", "Byteswapped (v64)",
                                 "Little Endian", "Zip Rom", "Unzip Rom", "Rom Properties"}));
    // A command with no toolbar button still has a tip lookup, and it answers "Nothing".
    EXPECT_EQ(res::toolbarTip(res::CmdExit), "Nothing");
}

// Opening lists the four images with the backup file hidden, sorted by file name. Each column is
// shown in that same row order: size to two decimals in MB, a byte order name, a region name and
// the extension with its dot.
TEST_F(MainWindowTest, OpenListsSortedByNameAndCancelKeepsTheList)
{
    auto window = start();
    openRoms(*window);
    EXPECT_EQ(chooserCalls, 1);
    EXPECT_EQ(lastPrompt, "Select the folder where your ROMs are located.");
    EXPECT_EQ(column(*window, ColFileName), QStringList({"Alpha.v64", "bravo.z64", "charlie.n64", "delta.z64"}));
    EXPECT_EQ(status(*window), "4 Rom(s)");
    EXPECT_EQ(column(*window, ColSize), QStringList({"2.00 MB", "4.00 MB", "8.00 MB", "8.00 MB"}));
    EXPECT_EQ(column(*window, ColByteOrder),
              QStringList({"Byteswapped (v64)", "Wordswapped", "Little Endian", "Big Endian (z64)"}));
    EXPECT_EQ(column(*window, ColRegion), QStringList({"USA", "Germany", "Europe", "Japan"}));
    EXPECT_EQ(column(*window, ColExt), QStringList({".v64", ".z64", ".n64", ".z64"}));

    // Cancelling still opens the chooser, so the count goes to 2, but the folder and all four rows
    // stay.
    nextFolder.reset();
    window->runCommand(res::CmdOpen);
    EXPECT_EQ(chooserCalls, 2);
    EXPECT_EQ(window->settings().RomsDir, roms.path().string());
    EXPECT_EQ(window->romList().model().rowCount(), 4);
}

// Header clicks cycle direction on one column and start ascending on a new one. Refresh keeps the
// sort; Open goes back to ascending file names.
TEST_F(MainWindowTest, HeaderClicksSortAndRefreshKeepsItWhileOpenResetsIt)
{
    auto window = start();
    window->show();
    openRoms(*window);
    // First click on Size sorts ascending: 2, 4, 8, 8 gives Alpha, bravo, charlie, delta, with the
    // 8 MB tie broken by name.
    clickHeader(*window, ColSize);
    EXPECT_EQ(column(*window, ColFileName), QStringList({"Alpha.v64", "bravo.z64", "charlie.n64", "delta.z64"}));
    clickHeader(*window, ColSize);
    // Equal sizes stay in ascending name order when descending.
    EXPECT_EQ(column(*window, ColFileName), QStringList({"charlie.n64", "delta.z64", "bravo.z64", "Alpha.v64"}));
    // The second click turned the order to descending.
    EXPECT_TRUE(window->romList().sortDescending());
    clickHeader(*window, ColSize);
    EXPECT_FALSE(window->romList().sortDescending());
    // This fourth click leaves Size descending, so the next line proves a new column starts
    // ascending whatever the old direction was.
    clickHeader(*window, ColSize);
    clickHeader(*window, ColRegion);
    EXPECT_FALSE(window->romList().sortDescending());
    EXPECT_EQ(column(*window, ColRegion), QStringList({"Europe", "Germany", "Japan", "USA"}));
    clickHeader(*window, ColRegion);
    EXPECT_EQ(column(*window, ColRegion), QStringList({"USA", "Japan", "Germany", "Europe"}));

    // Refresh rescans but keeps both the sort column and its descending direction.
    window->runCommand(res::CmdRefresh);
    EXPECT_EQ(window->romList().sortColumn(), ColRegion);
    EXPECT_EQ(column(*window, ColRegion), QStringList({"USA", "Japan", "Germany", "Europe"}));

    // Open resets the sort to file name, ascending.
    openRoms(*window);
    EXPECT_EQ(window->romList().sortColumn(), ColFileName);
    EXPECT_EQ(column(*window, ColFileName), QStringList({"Alpha.v64", "bravo.z64", "charlie.n64", "delta.z64"}));
}

// The braces destroy each window before the next start(), so every start reads the file the
// previous window wrote. Run one stores the folder, run two reloads it and then Close clears it,
// and run three starts empty.
TEST_F(MainWindowTest, CloseEmptiesTheListAndIsRememberedAfterARestart)
{
    {
        auto window = start();
        openRoms(*window);
        ASSERT_EQ(window->romList().model().rowCount(), 4);
        window->close();
    }
    {
        auto window = start();
        EXPECT_EQ(window->romList().model().rowCount(), 4);
        // Close empties the list and also forgets the folder, so Exit stores an empty RomsDir.
        window->runCommand(res::CmdClose);
        EXPECT_EQ(window->romList().model().rowCount(), 0);
        EXPECT_EQ(status(*window), "0 Rom(s)");
        EXPECT_TRUE(window->settings().RomsDir.empty());
        window->runCommand(res::CmdExit);
    }
    auto window = start();
    EXPECT_EQ(window->romList().model().rowCount(), 0);
    EXPECT_TRUE(window->settings().RomsDir.empty());
    EXPECT_TRUE(notices.notices.empty());
}

// Each option action flips its setting and its check mark together. The two list toggles rescan at
// once, and only some of the settings survive a restart.
TEST_F(MainWindowTest, TogglesFlipTheirSettingAndCheckMark)
{
    auto window = start();
    openRoms(*window);
    QAction* backups = window->action(res::CmdShowBackups);
    // Showing backups adds bravo.bak without a manual refresh: 4 rows become 5.
    backups->trigger();
    EXPECT_TRUE(backups->isChecked());
    EXPECT_TRUE(window->settings().ViewBackups);
    EXPECT_EQ(window->romList().model().rowCount(), 5);
    backups->trigger();
    EXPECT_FALSE(backups->isChecked());
    EXPECT_EQ(window->romList().model().rowCount(), 4);

    // One more image one folder down. With backups hidden again, scanning subdirectories gives 4 +
    // 1 = 5 rows.
    fs::create_directory(roms.path() / "more");
    shelltest::writeImage(roms.path() / "more", {"echo.z64"});
    window->action(res::CmdScanSubdirectories)->trigger();
    EXPECT_TRUE(window->settings().ViewSubdirectories);
    EXPECT_EQ(window->romList().model().rowCount(), 5);

    window->action(res::CmdCreateBackups)->trigger();
    window->action(res::CmdRenameExts)->trigger();
    EXPECT_FALSE(window->settings().CreateBackups);
    EXPECT_FALSE(window->action(res::CmdCreateBackups)->isChecked());
    EXPECT_FALSE(window->settings().RenameExts);
    EXPECT_FALSE(window->action(res::CmdRenameExts)->isChecked());

    // The level actions act as one exclusive group: picking Fast unchecks Max and Default and sets
    // the level to 1.
    window->action(res::CmdLevelMax)->trigger();
    window->action(res::CmdLevelFast)->trigger();
    EXPECT_EQ(window->settings().CompressionLevel, 1);
    EXPECT_FALSE(window->action(res::CmdLevelMax)->isChecked());
    EXPECT_FALSE(window->action(res::CmdLevelDefault)->isChecked());
    EXPECT_TRUE(window->action(res::CmdLevelFast)->isChecked());
    window->close();

    // After the restart the level is back at Default (-1) while the other toggles kept their
    // stored values, so the compression level is not kept in the store.
    auto again = start();
    EXPECT_TRUE(again->action(res::CmdLevelDefault)->isChecked());
    EXPECT_EQ(again->settings().CompressionLevel, -1);
    EXPECT_FALSE(again->action(res::CmdCreateBackups)->isChecked());
    EXPECT_TRUE(again->action(res::CmdScanSubdirectories)->isChecked());
}

// Shortcuts need an active window and focus in the list. Ctrl+A selects all four rows; Ctrl+O
// opens the chooser once more, and with nextFolder reset that dialog cancels.
TEST_F(MainWindowTest, ShortcutsSelectAllAndOpen)
{
    auto window = start();
    openRoms(*window);
    window->show();
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QTreeView* view = window->romList().view();
    view->setFocus();
    QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(window->romList().selectedEntries().size(), 4u);
    nextFolder.reset();
    QTest::keyClick(view, Qt::Key_O, Qt::ControlModifier);
    EXPECT_EQ(chooserCalls, 2);
}

// The context menu pops up only over the list's rows area; the toolbar, status bar, menu bar and
// column header give none.
TEST_F(MainWindowTest, ContextMenuOnlyOverTheList)
{
    auto window = start();
    openRoms(*window);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

    // Sends a mouse-reason context event to the widget's centre and returns whatever popup it
    // opened. The popup is closed before returning so the next probe starts with none open.
    auto rightClick = [](QWidget* target) {
        const QPoint at = target->rect().center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, target->mapToGlobal(at));
        QApplication::sendEvent(target, &event);
        QWidget* popup = QApplication::activePopupWidget();
        if (popup) popup->close();
        return popup;
    };
    EXPECT_EQ(rightClick(window->romList().view()->viewport()), window->contextMenu());
    EXPECT_EQ(rightClick(window->toolbar()), nullptr);
    EXPECT_EQ(rightClick(window->statusBar()), nullptr);
    EXPECT_EQ(rightClick(window->menuBar()), nullptr);
    EXPECT_EQ(rightClick(window->romList().view()->header()->viewport()), nullptr);
}

// The mark is the row a selection grew from. It follows the row through a sort, moves with plain
// arrows and Space, stays for Ctrl+arrows and right clicks, and clears on refresh.
TEST_F(MainWindowTest, SelectionMarkStaysWhereTheSelectionStarted)
{
    auto window = start();
    openRoms(*window);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    RomEntry marked;
    // Before any click there is nothing to mark.
    EXPECT_EQ(window->romList().markedEntry(marked), JobHost::MarkState::None);

    clickRow(*window, 0);
    // The Shift click extends from row 0 to row 2, so the mark stays on Alpha, where the range
    // began.
    clickRow(*window, 2, Qt::ShiftModifier);
    ASSERT_EQ(window->romList().markedEntry(marked), JobHost::MarkState::Ok);
    EXPECT_EQ(romFileName(marked), "Alpha.v64");
    const auto selected = window->romList().selectedEntries();
    ASSERT_EQ(selected.size(), 3u);
    EXPECT_EQ(romFileName(selected[0]), "Alpha.v64");
    EXPECT_EQ(romFileName(selected[2]), "charlie.n64");

    // Right-clicking inside the selection (for the context menu) keeps it and its mark.
    QTreeView* view = window->romList().view();
    // Presses and releases the right button on a row's first cell, then closes any popup so later
    // key presses reach the list.
    auto rightPress = [view](int row) {
        QTest::mousePress(view->viewport(), Qt::RightButton, {}, view->visualRect(view->model()->index(row, 0)).center());
        QTest::mouseRelease(view->viewport(), Qt::RightButton, {}, view->visualRect(view->model()->index(row, 0)).center());
        if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    };
    rightPress(2);
    ASSERT_EQ(window->romList().markedEntry(marked), JobHost::MarkState::Ok);
    EXPECT_EQ(romFileName(marked), "Alpha.v64");
    EXPECT_EQ(window->romList().selectedEntries().size(), 3u);

    // The mark follows its row through a sort.
    clickHeader(*window, ColFileName);
    ASSERT_EQ(window->romList().markedEntry(marked), JobHost::MarkState::Ok);
    EXPECT_EQ(romFileName(marked), "Alpha.v64");

    // That click turned the name sort to descending: delta, charlie, bravo, Alpha.
    QTest::keyClick(window->romList().view(), Qt::Key_Up); // from charlie
    ASSERT_EQ(window->romList().markedEntry(marked), JobHost::MarkState::Ok);
    EXPECT_EQ(romFileName(marked), "delta.z64");

    // Ctrl with an arrow moves only the focus: the selection and its mark stay.
    QTest::keyClick(window->romList().view(), Qt::Key_Down, Qt::ControlModifier);
    ASSERT_EQ(window->romList().markedEntry(marked), JobHost::MarkState::Ok);
    EXPECT_EQ(romFileName(marked), "delta.z64");
    // Space at the focus selects that row and marks it.
    QTest::keyClick(window->romList().view(), Qt::Key_Space, Qt::ControlModifier);
    ASSERT_EQ(window->romList().markedEntry(marked), JobHost::MarkState::Ok);
    EXPECT_EQ(romFileName(marked), "charlie.n64");
    EXPECT_EQ(window->romList().selectedEntries().size(), 2u);

    // Ctrl-clicking the selected delta removes it from the selection yet marks it, so the mark
    // names a row that is no longer selected.
    clickRow(*window, 0, Qt::ControlModifier); // deselects delta, marks it
    EXPECT_EQ(window->romList().markedEntry(marked), JobHost::MarkState::NotSelected);

    // A rescan drops both the selection and the mark.
    window->runCommand(res::CmdRefresh);
    EXPECT_EQ(window->romList().markedEntry(marked), JobHost::MarkState::None);
    EXPECT_TRUE(window->romList().selectedEntries().empty());
}

// Calls refreshRomList from another thread. qWaitFor keeps the UI event loop running while the
// test waits, up to 20 s, so the rebuild can run on the UI thread.
TEST_F(MainWindowTest, RefreshFromAWorkerRebuildsTheRowsOnTheUiThread)
{
    auto window = start();
    openRoms(*window);
    // Written after the first scan, so it shows up only if the refresh really rescanned.
    shelltest::writeImage(roms.path(), {"aaa.z64"});
    std::atomic<bool> done{false};
    std::thread worker([&] {
        window->romList().refreshRomList();
        done = true;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 20000));
    worker.join();
    // aaa.z64 comes before Alpha.v64, so the name order ignores case; by byte value 'A' would come
    // first.
    EXPECT_EQ(column(*window, ColFileName),
              QStringList({"aaa.z64", "Alpha.v64", "bravo.z64", "charlie.n64", "delta.z64"}));
    EXPECT_EQ(status(*window), "5 Rom(s)");
}

// A plain file takes the place of the store's folder, so the write fails. close() still returns
// true and hides the window, and exactly one error notice is raised.
TEST_F(MainWindowTest, FailedSaveIsReportedAndTheWindowStillCloses)
{
    shelltest::writeText(config.path() / "blocker", "a file where a folder must go");
    settingsFile = config.path() / "blocker" / "Kestrin.reg";
    auto window = start();
    window->show();
    EXPECT_TRUE(window->close());
    EXPECT_FALSE(window->isVisible());
    ASSERT_EQ(notices.notices.size(), 1u);
    // Notice fields are text, caption and icon, in that order.
    EXPECT_EQ(notices.notices[0], (Notice{"Writing to Registry.", "Error", NoticeIcon::Error}));
}

// A folder path of 261 characters is refused with an error notice, and the old folder and its rows
// stay. 260 characters are accepted even though no such folder exists, which leaves the list
// empty.
TEST_F(MainWindowTest, FolderPathThatDoesNotFitIsRefused)
{
    auto window = start();
    openRoms(*window);
    nextFolder = "/" + std::string(260, 'x');
    window->runCommand(res::CmdOpen);
    EXPECT_EQ(window->settings().RomsDir, roms.path().string());
    EXPECT_EQ(window->romList().model().rowCount(), 4);
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].caption, "Error");
    nextFolder = "/" + std::string(259, 'x'); // 260 characters fit, even if missing
    window->runCommand(res::CmdOpen);
    EXPECT_EQ(window->settings().RomsDir, *nextFolder);
    EXPECT_EQ(window->romList().model().rowCount(), 0);
}

// Each About command adds another modeless About child of the window. The OK button, found by
// object name "1", closes one; it is gone once deferred deletes run, so the dialog deletes itself
// when closed.
TEST_F(MainWindowTest, AboutOpensOneMoreEachTime)
{
    auto window = start();
    window->runCommand(res::CmdAbout);
    window->runCommand(res::CmdAbout);
    auto abouts = window->findChildren<AboutDialog*>();
    ASSERT_EQ(abouts.size(), 2);
    EXPECT_EQ(abouts[0]->windowTitle(), "About Kestrin");
    EXPECT_FALSE(abouts[0]->isModal());
    auto* version = abouts[0]->findChild<QLabel*>(QStringLiteral("version"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->text(), "Kestrin v1.11 Beta 1");
    auto* ok = abouts[0]->findChild<QPushButton*>(QStringLiteral("1"));
    ASSERT_NE(ok, nullptr);
    QTest::mouseClick(ok, Qt::LeftButton);
    // Deletion after close is deferred, so the child count drops only once these events are
    // processed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(window->findChildren<AboutDialog*>().size(), 1);
}

// At a small and a large size, the toolbar spans the full width at the top, the status bar ends on
// the last pixel row, and the full-width list sits between them.
TEST_F(MainWindowTest, ResizeKeepsToolbarTopStatusBottomListBetween)
{
    auto window = start();
    window->show();
    for (QSize size : {QSize(500, 300), QSize(1100, 800)}) {
        window->resize(size);
        // Lets the resize and the relayout it posts run before any geometry is read.
        QTest::qWait(0);
        QApplication::processEvents();
        const QRect bar = window->toolbar()->geometry();
        const QRect list = window->romList().view()->geometry();
        const QRect status = window->statusBar()->geometry();
        EXPECT_EQ(bar.left(), 0);
        EXPECT_EQ(bar.width(), size.width());
        EXPECT_LE(bar.bottom(), list.top());
        EXPECT_LE(list.bottom(), status.top());
        EXPECT_EQ(status.bottom(), size.height() - 1);
        EXPECT_EQ(list.width(), size.width());
    }
}

// The status label's accessible name must track its text. unnamedControls lists every control
// without a name, and joining that list with '|' makes a failure name the controls.
TEST_F(MainWindowTest, ScreenReadersReadTheRomCountAndEveryToolbarControl)
{
    auto window = start();
    window->show();
    openRoms(*window);
    ASSERT_TRUE(status(*window).endsWith(QStringLiteral(" Rom(s)")));
    auto* label = window->statusBar()->findChild<QLabel*>(QStringLiteral("part0"));
    EXPECT_EQ(a11ytest::accessibleName(label), status(*window));
    for (QWidget* part : {static_cast<QWidget*>(window->toolbar()), static_cast<QWidget*>(window->statusBar())})
        EXPECT_EQ(a11ytest::unnamedControls(part).join(QLatin1Char('|')).toStdString(), "");
}

// Both dialogs are built directly, the settings one with the window's settings, an empty apply
// callback and the notice recorder. Each must show no unnamed control, and each extension field
// must announce its label as name and its text as value.
TEST_F(MainWindowTest, DialogFieldsAreReadWithTheirLabels)
{
    auto window = start();
    SettingsDialog settingsDialog(window->settings(), [] {}, &notices, window.get());
    AboutDialog about(window.get());
    for (QWidget* dialog : {static_cast<QWidget*>(&settingsDialog), static_cast<QWidget*>(&about)}) {
        dialog->show();
        EXPECT_EQ(a11ytest::unnamedControls(dialog).join(QLatin1Char('|')).toStdString(), "")
            << dialog->objectName().toStdString();
    }
    // "Byteswapped: v64": the field's name is its label, its value its text.
    const struct {
        int id;
        const char* name;
        const char* value;
    } fields[] = {{res::IdExtByteswapped, "Byteswapped:", "v64"}, {res::IdExtBigEndian, "Big Endian:", "z64"},
                  {res::IdExtLittleEndian, "Little Endian:", "n64"}, {res::IdExtBackup, "Backup:", "bak"}};
    for (const auto& f : fields) {
        // Fields are found by the object name given to them: their id as decimal text.
        QWidget* edit = settingsDialog.findChild<QWidget*>(QString::number(f.id));
        ASSERT_NE(edit, nullptr) << f.name;
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(edit);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->text(QAccessible::Name), QString::fromLatin1(f.name));
        EXPECT_EQ(a->text(QAccessible::Value), QString::fromLatin1(f.value));
    }
}

// A sixth image gives the region column its widest text. Columns the user has not sized must fit
// their contents and header, both at first show and after a font change; a width the user set
// survives a refresh.
TEST_F(MainWindowTest, ColumnsFitTheirContentsAndKeepWidthsTheUserSets)
{
    shelltest::writeImage(roms.path(), {"zulu.z64", Order::BigEndian, 1, 0x55}); // Australia
    auto window = start();
    window->show();
    openRoms(*window);
    ASSERT_TRUE(column(*window, ColRegion).contains(QStringLiteral("Australia")));
    RomListView* view = window->romList().view();
    QHeaderView* header = view->header();
    auto expectFits = [&](const char* when) {
        for (int c = 0; c < RomColumnCount; ++c) {
            // User-sized columns are exempt, which matters after the resize to 50 below.
            if (window->romList().columnSizedByUser(c)) continue;
            EXPECT_GE(header->sectionSize(c), view->contentWidth(c)) << when << " column " << c;
            EXPECT_GE(header->sectionSize(c), header->sectionSizeHint(c)) << when << " column " << c;
        }
        const int regionText = view->fontMetrics().horizontalAdvance(QStringLiteral("Australia"));
        if (!window->romList().columnSizedByUser(ColRegion)) {
            // Strictly wider than the text plus one icon width, so the region text is not cut off
            // next to its icon.
            EXPECT_GT(header->sectionSize(ColRegion), regionText + view->iconSize().width()) << when;
        }
    };
    expectFits("first show");

    // A larger font widens what is not the user's; the user's width stays.
    header->resizeSection(ColRegion, 50);
    QFont larger = view->font();
    larger.setPointSizeF(larger.pointSizeF() * 1.6);
    // A font 1.6 times larger must widen every column that is not user-sized once events run.
    view->setFont(larger);
    QApplication::processEvents();
    expectFits("larger font");
    window->runCommand(res::CmdRefresh);
    EXPECT_EQ(header->sectionSize(ColRegion), 50);
    EXPECT_TRUE(window->romList().columnSizedByUser(ColRegion));
    EXPECT_FALSE(window->romList().columnSizedByUser(ColSize));
}

// A folder dropped on the list opens without the chooser; a dropped file is refused and the folder
// stays.
TEST_F(MainWindowTest, AFolderDroppedOnTheListOpensIt)
{
    TempDir other;
    shelltest::writeImage(other.path(), {"dropped.z64", Order::BigEndian, 1, 'E'});
    const fs::path file = other.path() / "dropped.z64";
    auto window = start();
    window->show();
    openRoms(*window);
    QWidget* target = window->romList().view()->viewport();
    // Sends a drag-enter and then a drop at (20, 20). It reports false as soon as either event is
    // refused, so a refusal at either step fails the expectation.
    auto drop = [&](const fs::path& path) {
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QFile::decodeName(path.c_str()))});
        QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        if (!enter.isAccepted()) return false;
        QDropEvent dropped(QPointF(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &dropped);
        return dropped.isAccepted();
    };
    EXPECT_FALSE(drop(file)) << "a file is no folder";
    EXPECT_EQ(window->settings().RomsDir, roms.path().string());
    EXPECT_TRUE(drop(other.path()));
    EXPECT_EQ(window->settings().RomsDir, other.path().string());
    EXPECT_EQ(column(*window, ColFileName), QStringList{QStringLiteral("dropped.z64")});
    EXPECT_EQ(status(*window), QStringLiteral("1 Rom(s)"));
    // The one chooser call is openRoms; the drop added none.
    EXPECT_EQ(chooserCalls, 1) << "no folder dialog for a drop";
}

// Patches are recognised by their content, not their extension, and only when dropped on a row.
// The dialog then opens for that row, and that row becomes the only selected and marked entry.
TEST_F(MainWindowTest, APatchDroppedOnARowOpensApplyPatchForThatRow)
{
    // A patch file by its content (an IPS that changes nothing), under any name.
    TempDir other;
    const fs::path patch = other.path() / "fix.dat";
    { std::ofstream(patch, std::ios::binary) << "PATCHEOF"; }
    const fs::path notPatch = other.path() / "notes.ips";
    { std::ofstream(notPatch, std::ios::binary) << "just text"; }
    auto window = start();
    window->show();
    openRoms(*window);
    QTreeView* view = window->romList().view();
    QWidget* target = view->viewport();
    auto drop = [&](const fs::path& path, QPoint at) {
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QFile::decodeName(path.c_str()))});
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        if (!enter.isAccepted()) return false;
        QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &dropped);
        return dropped.isAccepted();
    };
    QString facts;
    bool chosen = false;
    // The observer is a global hook, so it is cleared again below. It records whether the dialog
    // holds a patch and its facts label, then queues a reject so the dialog closes once its own
    // event loop runs.
    kestrin::setApplyPatchDialogObserver([&](kestrin::ApplyPatchDialog& d) {
        chosen = d.patch() != nullptr;
        facts = d.findChild<QLabel*>(QString::number(kestrin::patch_ids::Facts))->text();
        QTimer::singleShot(0, &d, [&d] { d.reject(); });
    });
    const QRect second = view->visualRect(view->model()->index(1, 0));
    EXPECT_FALSE(drop(notPatch, second.center())) << "not a patch by its content";
    // Two pixels above the bottom of the rows area, below the last of the four rows.
    EXPECT_FALSE(drop(patch, QPoint(second.center().x(), view->viewport()->height() - 2))) << "not on a row";
    EXPECT_TRUE(drop(patch, second.center()));
    // The dialog opens only after the drop handler returns, so the observer runs only once posted
    // events are processed.
    QApplication::processEvents(); // the dialog opens once the drop has returned
    kestrin::setApplyPatchDialogObserver(nullptr);
    EXPECT_TRUE(chosen);
    EXPECT_TRUE(facts.startsWith(QStringLiteral("IPS patch"))) << facts.toStdString();
    RomEntry marked;
    ASSERT_EQ(window->romList().markedEntry(marked), kestrin::JobHost::MarkState::Ok);
    EXPECT_EQ(QString::fromStdString(std::string(kestrin::romFileName(marked))),
              view->model()->index(1, ColFileName).data().toString());
    EXPECT_EQ(window->romList().selectedEntries().size(), 1u);
}

// The list, the toolbar and every toolbar button with a real action have an accessible name, even
// before the window is shown.
TEST_F(MainWindowTest, EveryControlHasAnAccessibleName)
{
    auto window = start();
    for (QWidget* w : {static_cast<QWidget*>(window->romList().view()), static_cast<QWidget*>(window->toolbar())})
        EXPECT_FALSE(w->accessibleName().isEmpty());
    for (QToolButton* b : window->toolbar()->findChildren<QToolButton*>())
        if (b->defaultAction() && !b->defaultAction()->isSeparator()) {
            EXPECT_FALSE(b->accessibleName().isEmpty());
        }
}

} // namespace
} // namespace kestrin

namespace kestrin {
namespace {

// At 90 pixels wide the buttons no longer fit, so the toolbar shows its extension button. It is
// found by that object name and must carry MoreButtonsName both as accessible name and as tool
// tip.
TEST_F(MainWindowTest, TheToolbarOverflowButtonHasAName)
{
    auto window = start();
    window->show();
    window->resize(90, 400); // too narrow for the buttons
    QApplication::processEvents();
    auto* more = window->toolbar()->findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"));
    ASSERT_NE(more, nullptr);
    EXPECT_TRUE(more->isVisible()) << "a narrow window shows it, width " << window->width();
    EXPECT_EQ(a11ytest::accessibleName(more), QString::fromLatin1(MainWindow::MoreButtonsName));
    EXPECT_EQ(more->toolTip(), QString::fromLatin1(MainWindow::MoreButtonsName));
    EXPECT_EQ(a11ytest::unnamedControls(window->toolbar()).join(QLatin1Char('|')).toStdString(), "");
}

// Double click, Return and keypad Enter each open exactly one properties dialog for the row they
// were used on. A double click below the rows opens nothing and raises no notice.
TEST_F(MainWindowTest, ReturnAndDoubleClickOnARowOpenProperties)
{
    auto window = start();
    window->show();
    openRoms(*window);
    RomListView* view = window->romList().view();
    const struct {
        const char* what;
        std::function<void(int row)> open;
    } ways[] = {
        {"double click",
         [&](int row) {
             const QPoint at = view->visualRect(view->model()->index(row, 0)).center();
             QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
             // The single click first selects the row, as a user's first click of a double click
             // would.
             QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, at);
         }},
        {"Return",
         [&](int row) {
             clickRow(*window, row);
             QTest::keyClick(view, Qt::Key_Return);
         }},
        {"Enter on the keypad",
         [&](int row) {
             clickRow(*window, row);
             QTest::keyClick(view, Qt::Key_Enter, Qt::KeypadModifier);
         }},
    };
    const QStringList names = column(*window, ColFileName);
    ASSERT_EQ(names.size(), 4);
    // Properties dialogs are found among the window's children by the object name "110"; the file
    // name sits in the line edit named "1015".
    auto dialogs = [&] { return window->findChildren<QDialog*>(QStringLiteral("110")); };
    int row = 0;
    for (const auto& way : ways) {
        // Starts at 0 and adds one before use, so the three ways use rows 1, 2 and 3.
        row = (row + 1) % 4;
        way.open(row);
        const auto open = dialogs();
        ASSERT_EQ(open.size(), 1) << way.what;
        auto* field = open[0]->findChild<QLineEdit*>(QStringLiteral("1015"));
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->text(), names[row]) << way.what << " opens the row it was used on";
        open[0]->close();
        // Flushes the deferred delete of the closed dialog, so the next pass finds exactly one
        // dialog.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // A double click below the rows opens nothing.
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, QPoint(5, view->viewport()->height() - 3));
    EXPECT_TRUE(dialogs().isEmpty());
    EXPECT_TRUE(notices.notices.empty());
}

// Escape closes the settings dialog with the focus in either extension field or on OK. It also
// closes the About dialog, which then deletes itself.
TEST_F(MainWindowTest, EscapeClosesTheAboutAndSettingsDialogsWhereverTheFocusIs)
{
    auto window = start();
    const int settingsFields[] = {res::IdExtByteswapped, res::IdExtBackup, res::IdOk};
    for (int id : settingsFields) {
        SettingsDialog dialog(window->settings(), [] {}, &notices, window.get());
        dialog.show();
        QWidget* field = dialog.findChild<QWidget*>(QString::number(id));
        ASSERT_NE(field, nullptr) << id;
        field->setFocus();
        QTest::keyClick(field, Qt::Key_Escape);
        EXPECT_FALSE(dialog.isVisible()) << "Settings, focus on " << id;
    }
    // QPointer becomes null when the dialog is deleted, which is how the last check sees that
    // About is gone.
    QPointer<AboutDialog> about = new AboutDialog(window.get());
    about->show();
    QWidget* ok = about->findChild<QWidget*>(QString::number(res::IdOk));
    ASSERT_NE(ok, nullptr);
    ok->setFocus();
    QTest::keyClick(ok, Qt::Key_Escape);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(about) << "About closes (and so goes)";
}

// On first show the whole frame lies inside the screen's available area. The window opens at 920
// by 600 only where the screen offers at least 1000 by 700; otherwise it is smaller in at least
// one direction.
TEST_F(MainWindowTest, FirstSizeAndPlaceFitTheScreen)
{
    auto window = start();
    window->show();
    QApplication::processEvents();
    ASSERT_NE(window->screen(), nullptr);
    const QRect free = window->screen()->availableGeometry();
    EXPECT_TRUE(free.contains(window->frameGeometry()))
        << "window " << window->frameGeometry().width() << "x" << window->frameGeometry().height() << "+"
        << window->frameGeometry().x() << "+" << window->frameGeometry().y() << " on " << free.width() << "x"
        << free.height() << " at scale " << window->devicePixelRatioF();
    // Where the screen has room, the window opens at its designed size.
    if (free.width() >= 1000 && free.height() >= 700) {
        EXPECT_EQ(window->size(), QSize(920, 600));
    } else {
        EXPECT_TRUE(window->width() < 920 || window->height() < 600);
    }
}

// ---- A settings store that could not be read --------------------------------------

TEST_F(MainWindowTest, AStoreThatCouldNotBeReadIsNeverWrittenOver)
{
    // A store written with only RomsDir set and then cut just before the ViewSubdirectories entry.
    // It still yields a folder but not the values stored after it.
    Settings partly;
    partly.RomsDir = roms.path().string();
    std::string onlyRomsDir;
    {
        const fs::path good = config.path() / "good.reg";
        ASSERT_TRUE(writeSettingsToRegistry(partly, good));
        QFile f(QFile::decodeName(good.c_str()));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const std::string all = f.readAll().toStdString();
        onlyRomsDir = all.substr(0, all.find("\"ViewSubdirectories\"")); // the later values are missing
    }
    // Three stores that cannot be fully read; romsDirRead says whether the folder still comes
    // through and the list fills.
    const struct {
        const char* what;
        std::string bytes;
        bool romsDirRead;
    } stores[] = {
        {"not a settings file", "this is no settings file\r\n", false},
        {"a damaged value", "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Hollin\\Kestrin]\r\n"
                            "\"RomsDir\"=hex(1):zz\r\n",
         false},
        {"values missing after the first", onlyRomsDir, true},
    };
    // The path sits in the notice text, after a newline that follows the heading.
    const std::string leftUnchanged =
        "Writing to Registry.\n" + settingsFile.string() + " could not be read at start, so it was left unchanged.";
    for (const auto& store : stores) {
        for (bool changed : {false, true}) {
            // The folder and the bytes are written fresh on each pass, so each case starts from
            // the same store.
            fs::create_directories(settingsFile.parent_path());
            shelltest::writeText(settingsFile, store.bytes);
            notices.notices.clear();
            {
                auto window = start();
                ASSERT_EQ(notices.notices.size(), 1u) << store.what;
                EXPECT_EQ(notices.notices[0].text, "Reading From Registry.") << store.what;
                EXPECT_EQ(window->romList().model().rowCount(), store.romsDirRead ? 4 : 0) << store.what;
                if (changed) window->runCommand(res::CmdShowBackups);
                // Changing the level alone leaves nothing to lose, since the level is not stored.
                // It must neither rewrite the file nor raise a notice.
                window->runCommand(res::CmdLevelMax); // not stored: no change to lose
                EXPECT_TRUE(window->close());
            }
            QFile f(QFile::decodeName(settingsFile.c_str()));
            ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << store.what;
            // Whatever happened in the session, the unread store keeps its exact bytes.
            EXPECT_EQ(f.readAll().toStdString(), store.bytes) << store.what << (changed ? ", changed" : "");
            // Only a real change to a stored setting earns the second notice, which says the file
            // was left unchanged.
            if (changed) {
                ASSERT_EQ(notices.notices.size(), 2u) << store.what;
                EXPECT_EQ(notices.notices[1], (Notice{leftUnchanged, "Error", NoticeIcon::Error})) << store.what;
            } else {
                EXPECT_EQ(notices.notices.size(), 1u) << store.what << ": nothing was lost, nothing to say";
            }
        }
    }
    // A store that reads is written as before.
    fs::remove(settingsFile);
    {
        auto window = start();
        window->runCommand(res::CmdShowBackups);
        window->close();
    }
    Settings back;
    ASSERT_TRUE(readSettingsFromRegistry(back, settingsFile));
    EXPECT_TRUE(back.ViewBackups);
}

} // namespace
} // namespace kestrin
