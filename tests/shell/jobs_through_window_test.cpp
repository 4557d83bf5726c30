// The job commands of the main window run the real job dialogs over the real
// list: the worker rescans through refreshRomList and the rows come back
// rebuilt on the UI thread.
#include <mutex>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QTest>
#include <gtest/gtest.h>

#include "kestrin/engine/notices.h"
#include "kestrin/jobs/message_box_notices.h"
#include "kestrin/resources/commands.h"
#include "kestrin/shell/main_window.h"
#include "kestrin/shell/rom_scan.h"
#include "shell_test_support.h"
#include "recording_presenter.h"

namespace kestrin {
namespace {

using romgen::Order;

// Each test starts from three generated images, one per byte order, with the main window already
// showing them through Open.
class JobsThroughWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Pointing XDG_CONFIG_HOME at a temporary folder keeps everything the window writes under
        // its config path out of the real user configuration.
        setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
        // Message boxes go to the recording presenter so a test can read what was shown instead of
        // blocking; TearDown unhooks it before the presenter is destroyed.
        setMessageBoxPresenter(&presenter);
        shelltest::writeImage(roms.path(), {"a.v64", Order::Byteswapped, 2});
        shelltest::writeImage(roms.path(), {"b.n64", Order::LittleEndian, 1});
        shelltest::writeImage(roms.path(), {"c.z64", Order::BigEndian, 1});
        MainWindow::Options options;
        options.settingsFile = config.path() / "Kestrin.reg";
        options.notices = &notices;
        options.chooseFolder = [this](QWidget*, const QString&, const std::string&) {
            return std::optional<std::string>(roms.path().string());
        };
        window = std::make_unique<MainWindow>(options);
        window->show();
        // Open takes its folder from chooseFolder, which always answers with the temporary image
        // folder.
        window->runCommand(res::CmdOpen);
    }
    void TearDown() override { setMessageBoxPresenter(nullptr); }

    // File names in model row order, so the expectations also check how the list is ordered.
    QStringList names()
    {
        QStringList out;
        for (const RomEntry& e : window->romList().model().rows()) out << QString::fromStdString(std::string(romFileName(e)));
        return out;
    }

    shelltest::TempDir config;
    shelltest::TempDir roms;
    RecordingNotices notices;
    RecordingPresenter presenter;
    std::unique_ptr<MainWindow> window;
};

TEST_F(JobsThroughWindowTest, BigEndianConvertsTheSelectionAndRebuildsTheList)
{
    ASSERT_EQ(names(), QStringList({"a.v64", "b.n64", "c.z64"}));
    window->runCommand(res::CmdSelectAll);
    window->runCommand(res::CmdBigEndian); // returns when the dialog has ended
    // Each converted file takes the big-endian extension (a.v64 becomes a.z64), and the rebuilt
    // list leaves nothing selected.
    EXPECT_EQ(names(), QStringList({"a.z64", "b.z64", "c.z64"}));
    for (const RomEntry& e : window->romList().model().rows()) EXPECT_EQ(e.byteOrder, BigEndian);
    EXPECT_TRUE(window->romList().selectedEntries().empty());
    EXPECT_EQ(window->romList().statusText(), "3 Rom(s)");
    EXPECT_TRUE(presenter.seen().empty());
    EXPECT_TRUE(notices.notices.empty());
}

TEST_F(JobsThroughWindowTest, NothingSelectedIsReported)
{
    // With no row selected the job never starts; the only trace is one notice, and the files keep
    // their names.
    window->runCommand(res::CmdLittleEndian);
    const auto seen = presenter.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (Notice{"No Items Selected.", "Error", NoticeIcon::Information}));
    EXPECT_EQ(names(), QStringList({"a.v64", "b.n64", "c.z64"}));
}

TEST_F(JobsThroughWindowTest, PropertiesShowTheMarkedRow)
{
    // The row's rectangle is only valid once the window is exposed, so the click below lands on
    // row 1.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QTreeView* view = window->romList().view();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(view->model()->index(1, 0)).center());
    window->runCommand(res::CmdProperties);
    window->runCommand(res::CmdProperties);
    int open = 0;
    // Both Properties commands leave a visible dialog, counted here as 0 or 1 each.
    for (QDialog* d : window->findChildren<QDialog*>(QStringLiteral("110"))) open += d->isVisible();
    EXPECT_EQ(open, 2);
    EXPECT_TRUE(presenter.seen().empty());
}

} // namespace
} // namespace kestrin
