// The jobs and the properties dialog over the main window's real ROM list.
#include <QApplication>
#include <QDialog>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include "job_test_support.h"
#include "kestrin/engine/reorder.h"
#include "kestrin/jobs/jobs.h"
#include "kestrin/jobs/properties_dialog.h"
#include "kestrin/shell/rom_list.h"

using namespace jobs_test;

namespace {

// Four byteswapped 1 MiB images, img1.v64 to img4.v64, each with its own seed and header name,
// listed through a real view in a shown window so that mouse clicks land on rows.
class WithRomList : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int i = 1; i <= 4; ++i) {
            romgen::RomSpec romSpec;
            romSpec.size = 1u << 20;
            romSpec.order = romgen::Order::Byteswapped;
            romSpec.name = "IMAGE " + std::to_string(i);
            romSpec.seed = std::uint32_t(i);
            makePlainRom(dir / ("img" + std::to_string(i) + ".v64"), romSpec);
        }
        settings.RomsDir = dir.path();
        view = list.createRomListView(&window);
        view->resize(800, 300);
        list.setupRomList();
        window.resize(800, 300);
        window.show();
        // A fatal failure here skips the test body, so no test clicks a list that lacks one of the
        // four rows.
        ASSERT_EQ(list.model().rowCount(), 4);
    }

    // Clicks the centre of the row's first cell in the viewport; with Qt::ShiftModifier the
    // selection runs from the last clicked row to this one.
    void click(int row, Qt::KeyboardModifiers modifiers = {})
    {
        QRect rect = view->visualRect(list.model().index(row, 0));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, modifiers, rect.center());
    }

    TempDir dir;
    kestrin::Settings settings;
    kestrin::RecordingNotices listNotices;
    // Declared after settings and listNotices, so both are constructed before the list receives
    // them.
    kestrin::RomList list{settings, listNotices};
    QWidget window;
    kestrin::RomListView* view = nullptr;
    RecordingPresenter boxes;
};

TEST_F(WithRomList, PropertiesShowTheFirstRowOfAShiftClickSelection)
{
    click(0);
    // Rows 0 to 2 are selected, and the dialog must take its title from row 0, the first of the
    // three.
    click(2, Qt::ShiftModifier);
    ASSERT_EQ(list.selectedEntries().size(), 3u);
    const std::string expected = list.model().entry(0).header.name;

    kestrin::openPropertiesDialog(&window, list);

    QDialog* shown = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "110" && w->isVisible()) shown = qobject_cast<QDialog*>(w);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->windowTitle().toStdString(), expected);
    EXPECT_TRUE(boxes.shown.empty());
    shown->close();
}

TEST_F(WithRomList, AReorderRebuildsTheListFromTheDisk)
{
    click(1);
    click(3, Qt::ShiftModifier);
    ASSERT_EQ(list.selectedEntries().size(), 3u);

    kestrin::runReorderDialog(&window, kestrin::ToBigEndian, list, settings);

    // The message is only built when the expectation fails, so texts() then has an element for
    // front().
    EXPECT_TRUE(boxes.shown.empty()) << boxes.texts().front();
    ASSERT_EQ(list.model().rowCount(), 4);
    int bigEndian = 0;
    for (const auto& row : list.model().rows()) {
        if (row.byteOrder == kestrin::BigEndian) {
            ++bigEndian;
            EXPECT_TRUE(row.path.ends_with(".z64")) << row.path;
        }
    }
    // Rows 1 to 3 become big-endian and row 0 is not reordered, so the count is 3, not 4.
    EXPECT_EQ(bigEndian, 3);
    EXPECT_TRUE(list.selectedEntries().empty()) << "every row was rebuilt";
}

} // namespace
