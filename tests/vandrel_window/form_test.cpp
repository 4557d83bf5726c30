// The window on its own: layout, control sets, menu, animation, log, label, bar
// colour, handler failures and closing during an operation. No cart is present
// here, so every operation that reaches the link stops at "not found".
#include "vandrel/window/animation.h"
#include "window_fixture.h"

#include <QAccessible>

#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QRadioButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTextDocument>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>
#include <stdexcept>

namespace vwtest {
namespace {

using vandrel::TForm1;

// A control's expected geometry in form pixels, relative to the client area.
struct Place {
    const char* name;
    int left, top, width, height;
};

TEST_F(WindowTest, ControlsSitAtTheirFormPlaces)
{
    ASSERT_NE(form->centralWidget(), nullptr);
    // The client area keeps the form's 529x333, and the min-equals-max check below shows the
    // window cannot be resized.
    EXPECT_EQ(form->centralWidget()->size(), QSize(529, 333));
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Vandrel"));
    EXPECT_EQ(form->objectName(), QStringLiteral("Form1"));
    EXPECT_EQ(form->minimumSize(), form->maximumSize()) << "the border is fixed";
    EXPECT_FALSE(form->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(form->windowFlags() & Qt::WindowMinimizeButtonHint);
    // The client area's top in window coordinates equals the menu bar's height, so nothing is
    // hidden under the bar.
    EXPECT_EQ(form->centralWidget()->mapTo(form.get(), QPoint(0, 0)).y(), form->menuBar()->height())
        << "the client area starts below the menu bar";

    const Place places[] = {
        {"CheckBox1", 64, 48, 97, 17},   {"CheckBox2", 168, 48, 97, 17},  {"RadioGroup1", 272, 0, 153, 73},
        {"Image1", 440, 0, 70, 70},      {"BitBtn1", 8, 80, 97, 33},      {"BitBtn2", 112, 80, 97, 33},
        {"BitBtn3", 216, 80, 97, 33},    {"BitBtn4", 320, 80, 97, 33},    {"BitBtn5", 424, 80, 97, 33},
        {"Memo1", 8, 120, 513, 161},     {"ProgressBar1", 8, 288, 513, 24}, {"StatusBar1", 0, 314, 529, 19},
    };
    for (const Place& p : places) {
        QWidget* w = child<QWidget>(p.name);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->geometry(), QRect(p.left, p.top, p.width, p.height)) << p.name;
        // Every placed control has a non-empty accessible name.
        EXPECT_FALSE(w->accessibleName().isEmpty()) << p.name;
    }
    // Labels size themselves to their captions; the name sits at its form place
    // unless the caption's font pushes it right (see LabelsNeverRunIntoTheNextControl).
    for (const Place& p : {Place{"Label2", 8, 24, 0, 13}, Place{"Name", 72, 24, 0, 13}}) {
        QLabel* label = child<QLabel>(p.name);
        ASSERT_NE(label, nullptr);
        EXPECT_GE(label->x(), p.left) << p.name;
        EXPECT_EQ(label->y(), p.top) << p.name;
        EXPECT_GE(label->height(), p.height) << p.name;
        EXPECT_GE(label->width(), label->sizeHint().width()) << p.name << " cuts its caption";
    }
    // The caption itself never moves from x=8.
    EXPECT_EQ(child<QLabel>("Label2")->x(), 8);
}

TEST_F(WindowTest, LabelsNeverRunIntoTheNextControl)
{
    struct Case {
        int pixelSize;
        bool formPlaceKept; // small enough for the form's own places
    };
    // Only the 8-pixel font is small enough to keep the name at its form place; larger fonts may
    // push it right.
    const Case cases[] = {{8, true}, {11, false}, {16, false}, {24, false}};
    QLabel* caption = child<QLabel>("Label2");
    QLabel* name = child<QLabel>("Name");
    const QRect group = child<QWidget>("RadioGroup1")->geometry();
    for (const Case& c : cases) {
        QFont font = form->font();
        font.setPixelSize(c.pixelSize);
        form->setFont(font);
        form->setRomName("ALPHA RACER");
        // Lets the window re-lay out the labels after the font and text change before their
        // geometry is read.
        QApplication::processEvents();
        // One space width is the least gap required between caption and name.
        const int space = caption->fontMetrics().horizontalAdvance(QLatin1Char(' '));
        EXPECT_EQ(caption->x(), 8) << c.pixelSize;
        EXPECT_EQ(caption->y(), name->y()) << c.pixelSize;
        EXPECT_GE(caption->width(), caption->fontMetrics().horizontalAdvance(caption->text())) << c.pixelSize;
        EXPECT_GE(caption->height(), caption->fontMetrics().height()) << c.pixelSize;
        EXPECT_GE(name->x(), caption->geometry().right() + 1 + space) << c.pixelSize << " touches its caption";
        // The name must also end left of the storage group box and above the check boxes, whatever
        // the font.
        EXPECT_LT(name->geometry().right(), group.left()) << c.pixelSize << " runs into the group box";
        EXPECT_LT(name->geometry().bottom(), child<QWidget>("CheckBox1")->y()) << c.pixelSize;
        EXPECT_LE(name->y(), 24) << c.pixelSize;
        if (c.formPlaceKept) {
            EXPECT_EQ(name->pos(), QPoint(72, 24)) << c.pixelSize;
        } else if (caption->fontMetrics().horizontalAdvance(caption->text()) + space > 64) {
            EXPECT_GT(name->x(), 72) << c.pixelSize;
        }
    }
}

TEST_F(WindowTest, ScreenReadersReadNameByteCountAndProgress)
{
    // Returns a placeholder when no accessibility interface exists, so a failure prints something
    // readable rather than crashing.
    auto nameOf = [](QWidget* w) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
        return a ? a->text(QAccessible::Name) : QStringLiteral("<none>");
    };
    form->setRomName("ALPHA RACER");
    EXPECT_EQ(nameOf(child<QLabel>("Name")), QStringLiteral("ALPHA RACER"));
    EXPECT_EQ(nameOf(child<QLabel>("Label2")), QStringLiteral("ROM Name:"));
    // The caption labels the name.
    QAccessibleInterface* name = QAccessible::queryAccessibleInterface(child<QLabel>("Name"));
    ASSERT_NE(name, nullptr);
    // The name's Label relation must point back at exactly one object, the caption.
    const auto labelledBy = name->relations(QAccessible::Label);
    ASSERT_EQ(labelledBy.size(), 1);
    EXPECT_EQ(labelledBy.front().first->object(), child<QLabel>("Label2"));

    form->setStatusText("4096 bytes");
    // The status panel shows the status text only once the idle set is applied.
    form->setIdleControls(); // shows what the last block set
    EXPECT_EQ(nameOf(child<QLabel>("StatusBar1Panel0")), QStringLiteral("4096 bytes"));

    form->setProgress(42);
    QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(child<QProgressBar>("ProgressBar1"));
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->role(), QAccessible::ProgressBar);
    ASSERT_NE(bar->valueInterface(), nullptr);
    EXPECT_EQ(bar->valueInterface()->currentValue().toInt(), 42);
    EXPECT_EQ(bar->valueInterface()->maximumValue().toInt(), 100);
    // Screen readers get the value as text as well as a number.
    EXPECT_TRUE(bar->text(QAccessible::Value).contains(QStringLiteral("42"))) << bar->text(QAccessible::Value).toStdString();
}

TEST_F(WindowTest, DroppedFileAnswersWritesOpenQuestion)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("game.z64"));
    ASSERT_TRUE(QFile(file).open(QIODevice::WriteOnly));

    struct Case {
        QStringList files;
        bool taken;
    };
    // A folder, two files and no files are all refused. The refusals come before the accepted
    // drop, so the log holds only its output.
    const Case cases[] = {
        {{dir.path()}, false},                                // a folder is no image
        {{file, file}, false},                                // one file at a time
        {{}, false},
        {{file}, true},
    };
    for (const Case& c : cases) {
        const qsizetype before = form->logLines().size();
        EXPECT_EQ(drop(c.files), c.taken) << c.files.join(QLatin1Char(',')).toStdString();
        if (!c.taken) {
            // A refused drop adds nothing to the log.
            EXPECT_EQ(form->logLines().size(), before);
        }
    }
    // The Write ran with the dropped file, without its dialog, and stopped where
    // any Write does when no cart is there.
    EXPECT_EQ(openAsked, 0);
    // Only the accepted drop logged anything. A failed Write ends without the trailing empty line
    // that Detect adds.
    EXPECT_EQ(form->logLines(), (QStringList{QStringLiteral("Open file: ") + file, QStringLiteral("Quorrel is not found!")}));
    EXPECT_TRUE(button("BitBtn3")->isEnabled());

    // The next Write asks again.
    button("BitBtn3")->click();
    EXPECT_EQ(openAsked, 1);

    // Nothing is taken while an operation runs.
    bool takenWhileBusy = true;
    // The drop happens while Write's own open dialog is up, which is the busy state, and must be
    // refused.
    onOpen = [&] { takenWhileBusy = drop({file}); };
    button("BitBtn3")->click();
    EXPECT_FALSE(takenWhileBusy);
}

TEST_F(WindowTest, PicturesFollowTheScreenPixelRatio)
{
    for (qreal ratio : {1.0, 2.0}) {
        // Draws frame 3 at each ratio. The logical size stays 70x70 while the pixel size scales,
        // e.g. 140x140 at 2x.
        const QPixmap frame = vandrel::drawAnimationFrame(3, ratio);
        EXPECT_EQ(frame.deviceIndependentSize(), QSizeF(70, 70)) << ratio;
        EXPECT_EQ(frame.size(), QSize(int(70 * ratio), int(70 * ratio))) << ratio;
    }
    // At 2x the lamp ring is drawn, not enlarged: a scaled 1x bitmap would
    // repeat every pixel in 2 x 2 blocks.
    const QImage sharp = vandrel::drawAnimationFrame(0, 2.0).toImage();
    // Counts horizontal pixel pairs starting at even coordinates whose two pixels differ. An
    // upscaled 1x bitmap makes every such pair equal, so the count would be zero.
    int oddEdges = 0;
    for (int y = 0; y < sharp.height(); y += 2)
        for (int x = 0; x + 1 < sharp.width(); x += 2)
            oddEdges += sharp.pixel(x, y) != sharp.pixel(x + 1, y);
    EXPECT_GT(oddEdges, 20);
    // The window's frames are made for the device pixel ratio the window itself reports.
    EXPECT_EQ(form->framePicture(0).devicePixelRatio(), form->devicePixelRatioF());
}

TEST_F(WindowTest, CaptionsAndStartStates)
{
    EXPECT_EQ(child<QLabel>("Label2")->text(), QStringLiteral("ROM Name:"));
    EXPECT_EQ(child<QLabel>("Name")->text(), QStringLiteral("Undefined"));
    EXPECT_EQ(form->romName(), "Undefined");
    EXPECT_TRUE(child<QCheckBox>("CheckBox1")->isChecked());
    EXPECT_TRUE(child<QCheckBox>("CheckBox2")->isChecked());
    EXPECT_EQ(child<QCheckBox>("CheckBox1")->text(), QStringLiteral("Auto Erase"));
    EXPECT_EQ(child<QCheckBox>("CheckBox2")->text(), QStringLiteral("Erase on Size"));
    EXPECT_EQ(child<QGroupBox>("RadioGroup1")->title(), QStringLiteral("Storage Type:"));
    // The entries keep their padding spaces exactly.
    const char* entries[] = {"ROM              64MB", "SRAM            32KB", "FLASHRAM  128KB"};
    for (int i = 0; i < 3; ++i) {
        auto* item = form->findChild<QRadioButton*>(QStringLiteral("RadioGroup1Item%1").arg(i));
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->text(), QString::fromLatin1(entries[i]));
        EXPECT_EQ(item->isChecked(), i == 0);
    }
    // Storage index 0, the ROM entry, is selected at start.
    EXPECT_EQ(form->storageType(), 0);

    struct Button { const char* name; const char* caption; QColor colour; };
    const Button buttons[] = {{"BitBtn1", "Detect", Qt::black},           {"BitBtn2", "Read", QColor(0, 0x80, 0)},
                              {"BitBtn3", "Write", QColor(0xFF, 0, 0)},    {"BitBtn4", "Erase", Qt::white},
                              {"BitBtn5", "Cancel", QColor(0x80, 0, 0x80)}};
    for (const Button& b : buttons) {
        QPushButton* w = button(b.name);
        EXPECT_EQ(w->text(), QString::fromLatin1(b.caption));
        EXPECT_TRUE(w->font().bold()) << b.name;
        // Every button caption is bold at 13 pixels, and the button's text colour comes from its
        // palette.
        EXPECT_EQ(w->font().pixelSize(), 13) << b.name;
        EXPECT_EQ(w->palette().color(QPalette::Active, QPalette::ButtonText), b.colour) << b.name;
    }

    auto* memo = child<QPlainTextEdit>("Memo1");
    EXPECT_TRUE(memo->isReadOnly());
    EXPECT_EQ(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_TRUE(form->logLines().isEmpty());
    auto* bar = child<QProgressBar>("ProgressBar1");
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 100);
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(form->statusText(), QString());
    EXPECT_EQ(form->animationFrame(), 0);
    // -1 means no frame has been shown yet, while 0 is the next frame to show.
    EXPECT_EQ(form->shownFrame(), -1);
}

TEST_F(WindowTest, MenuItemsInOrder)
{
    struct Item { const char* menu; std::vector<const char*> names; std::vector<const char*> texts; };
    // Separators are listed with empty texts so indices line up with menu->actions().
    const Item menus[] = {
        {"File1", {"ROM1", "FLASH1", "SRAM1", "N2", "Exit1"}, {"ROM", "FLASH", "SRAM", "", "Exit"}},
        {"Edit1", {"Detect1", "Read1", "Write1", "Erase1", "Cancel1", "N3", "VerifyAfterWrite1"},
         {"Detect", "Read", "Write", "Erase", "Cancel", "", "Verify after Write"}},
    };
    for (const Item& m : menus) {
        QMenu* menu = child<QMenu>(m.menu);
        ASSERT_NE(menu, nullptr);
        const QList<QAction*> items = menu->actions();
        ASSERT_EQ(items.size(), qsizetype(m.names.size())) << m.menu;
        for (std::size_t i = 0; i < m.names.size(); ++i) {
            EXPECT_EQ(items[qsizetype(i)]->objectName(), QString::fromLatin1(m.names[i]));
            EXPECT_EQ(items[qsizetype(i)]->text(), QString::fromLatin1(m.texts[i]));
        }
    }
    EXPECT_TRUE(action("N2")->isSeparator());
    EXPECT_TRUE(action("N3")->isSeparator());
    EXPECT_TRUE(action("VerifyAfterWrite1")->isCheckable());
    EXPECT_FALSE(action("VerifyAfterWrite1")->isChecked()) << "off at start";
    const QList<QAction*> bar = form->menuBar()->actions();
    ASSERT_EQ(bar.size(), 3);
    EXPECT_EQ(bar[0]->text(), QStringLiteral("File"));
    EXPECT_EQ(bar[1]->text(), QStringLiteral("Edit"));
    EXPECT_EQ(bar[2]->objectName(), QStringLiteral("Ytlp1"));
    EXPECT_EQ(bar[2]->text(), QStringLiteral("About"));
    // About is a plain action on the menu bar, not a submenu.
    EXPECT_EQ(bar[2]->menu(), nullptr) << "About is a command on the bar itself";
}

// The fourteen controls of the two sets and whether each is enabled when busy.
struct SetMember {
    // True means the name is looked up as a QAction, otherwise as a widget.
    const char* name;
    bool isAction;
    // True means enabled only while busy; false means enabled only while idle.
    bool busyEnabled;
};
// Exactly one of the two sets is usable at a time. Cancel, as button and menu item, is the only
// member enabled while busy.
constexpr SetMember ControlSet[] = {
    {"BitBtn1", false, false}, {"BitBtn2", false, false}, {"BitBtn3", false, false}, {"BitBtn4", false, false},
    {"BitBtn5", false, true},  {"RadioGroup1", false, false}, {"Detect1", true, false}, {"Read1", true, false},
    {"Write1", true, false},   {"Erase1", true, false},   {"Cancel1", true, true},  {"ROM1", true, false},
    {"FLASH1", true, false},   {"SRAM1", true, false},
};
// Usable in both sets.
constexpr SetMember AlwaysUsable[] = {
    {"CheckBox1", false, true}, {"CheckBox2", false, true}, {"Memo1", false, true},
    {"Exit1", true, true},      {"Ytlp1", true, true},
};

class ControlSetTest : public WindowTest {
protected:
    // Reads the enabled state from the action or the widget, whichever the member names.
    bool enabled(const SetMember& m) const
    {
        return m.isAction ? action(m.name)->isEnabled() : child<QWidget>(m.name)->isEnabled();
    }
    // Checks each member of the two sets against the given state, and every always-usable control
    // as enabled. The "when" text labels each failure.
    void expectSet(bool busy, const char* when) const
    {
        for (const SetMember& m : ControlSet)
            EXPECT_EQ(enabled(m), busy ? m.busyEnabled : !m.busyEnabled) << m.name << " " << when;
        for (const SetMember& m : AlwaysUsable)
            EXPECT_TRUE(enabled(m)) << m.name << " " << when;
    }
};

TEST_F(ControlSetTest, StartIsIdleOperationIsBusyEndIsIdle)
{
    expectSet(false, "at start");
    bool checked = false;
    onOpen = [&] {
        // The open dialog is answered mid-operation, which is the moment to see the busy set.
        expectSet(true, "while Write asks for its file");
        checked = true;
    };
    // The open dialog is answered with "cancel", so the Write ends without touching any file.
    button("BitBtn3")->click(); // the open dialog is answered with "cancel"
    EXPECT_TRUE(checked);
    expectSet(false, "after the Write");

    // Driving the seam directly gives the same sets, and they toggle back.
    form->setBusyControls();
    expectSet(true, "after setBusyControls");
    form->setIdleControls();
    expectSet(false, "after setIdleControls");
}

TEST_F(WindowTest, FileMenuSelectsTheMemoryItNames)
{
    struct Case { const char* item; int index; };
    // FLASH selects FLASHRAM and SRAM selects SRAM; each from every starting entry.
    const Case cases[] = {{"FLASH1", vandrel::FLASHRAM}, {"SRAM1", vandrel::SRAM}, {"ROM1", vandrel::ROM}};
    for (const Case& c : cases) {
        for (int start = 0; start < 3; ++start) {
            form->findChild<QRadioButton*>(QStringLiteral("RadioGroup1Item%1").arg(start))->setChecked(true);
            action(c.item)->trigger();
            EXPECT_EQ(form->storageType(), c.index) << c.item << " from " << start;
            auto* item = form->findChild<QRadioButton*>(QStringLiteral("RadioGroup1Item%1").arg(c.index));
            EXPECT_TRUE(item->isChecked()) << c.item;
        }
    }
    // Busy: the items are disabled and do nothing.
    action("ROM1")->trigger();
    form->setBusyControls();
    action("SRAM1")->trigger();
    EXPECT_EQ(form->storageType(), vandrel::ROM);
    // Restores the idle set so the fixture's TearDown sees a normal window.
    form->setIdleControls();
}

TEST_F(WindowTest, CheckBoxesAreTheOptions)
{
    struct Case { bool autoErase, onSize; };
    // All four combinations, each read back through the form's option accessors.
    for (Case c : {Case{true, false}, Case{false, true}, Case{false, false}, Case{true, true}}) {
        child<QCheckBox>("CheckBox1")->setChecked(c.autoErase);
        child<QCheckBox>("CheckBox2")->setChecked(c.onSize);
        EXPECT_EQ(form->autoErase(), c.autoErase);
        EXPECT_EQ(form->eraseOnSize(), c.onSize);
    }
}

TEST_F(WindowTest, CancelFromTheMenuOnlyWhileBusy)
{
    // A reference to the programmer's cancel flag, read atomically throughout.
    auto& cancel = form->programmer().CancelRequested;
    // While idle, the menu item is disabled and triggering it leaves the flag unset.
    action("Cancel1")->trigger(); // idle: disabled, nothing happens
    EXPECT_FALSE(cancel.load());

    bool seen = false;
    onOpen = [&] {
        // The flag is checked before this operation's own cancel to show the operation starts
        // clear.
        EXPECT_FALSE(cancel.load()) << "each operation starts uncancelled";
        action("Cancel1")->trigger();
        seen = cancel.load();
    };
    action("Write1")->trigger();
    // The menu's Write reaches the same path as the button, because the open dialog is asked.
    EXPECT_EQ(openAsked, 1) << "Edit > Write clicks the Write button";
    EXPECT_TRUE(seen) << "Edit > Cancel sets the cancel flag while busy";

    // The Cancel button does the same.
    onOpen = [&] {
        button("BitBtn5")->click();
        seen = cancel.load();
    };
    seen = false;
    button("BitBtn3")->click();
    EXPECT_TRUE(seen);
}

TEST_F(WindowTest, SixteenStepsShowFramesZeroToFourteenThenZero)
{
    ASSERT_EQ(form->animationFrame(), 0);
    std::vector<int> shown;
    // Fifteen frames cycle, so sixteen steps wrap once: 0..14, then 0, and the next frame is 1.
    for (int step = 0; step < 16; ++step) {
        form->stepAnimation();
        shown.push_back(form->shownFrame());
    }
    std::vector<int> expected;
    for (int i = 0; i < 15; ++i)
        expected.push_back(i);
    expected.push_back(0);
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(form->animationFrame(), 1);

    // What is on screen at the end of an operation is the last frame shown.
    form->setIdleControls();
    QWidget* image = child<QWidget>("Image1");
    const QImage painted = image->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QImage frame0 = form->framePicture(0).toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(painted, frame0);
}

// Counts the paints a widget receives.
class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

TEST_F(WindowTest, StepPaintsAtOnceWithoutTheEventLoop)
{
    // The erase poll handles no events: a step must reach the screen by itself.
    PaintCounter counter;
    QWidget* image = child<QWidget>("Image1");
    image->installEventFilter(&counter);
    form->setBusyControls();
    // No event loop runs between the step and this check, so any paint counted was delivered
    // synchronously by the step.
    form->stepAnimation(); // the window's first step is always due
    EXPECT_GE(counter.paints, 1);
    const QImage painted = image->grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(painted, form->framePicture(0).toImage().convertToFormat(QImage::Format_RGB32));
    // Restores the idle set and detaches the filter before the counter leaves scope.
    form->setIdleControls();
    image->removeEventFilter(&counter);
}

TEST_F(WindowTest, FramesAreDistinctPictures)
{
    std::vector<QImage> frames;
    for (int i = 0; i < 15; ++i) {
        frames.push_back(form->framePicture(i).toImage());
        EXPECT_EQ(frames.back().size(), QSize(70, 70));
    }
    // The start picture is what Image1 shows before any step.
    const QImage start = child<QWidget>("Image1")->grab().toImage().convertToFormat(frames[0].format());
    for (int i = 0; i < 15; ++i) {
        // No frame may look like the start picture, and each differs from its successor, including
        // frame 14 from frame 0 through the modulo.
        EXPECT_NE(frames[std::size_t(i)], start) << "frame " << i << " equals the start picture";
        EXPECT_NE(frames[std::size_t(i)], frames[std::size_t((i + 1) % 15)]) << "frame " << i;
    }
}

TEST_F(WindowTest, LogKeepsEveryLineInOrderEmptyOnesToo)
{
    struct Case { std::vector<std::string> added; QStringList lines; };
    const Case cases[] = {
        {{""}, {QString()}},
        {{"", "Quorrel is detected!"}, {QString(), QStringLiteral("Quorrel is detected!")}},
        {{"a", "", "", "b"}, {QStringLiteral("a"), QString(), QString(), QStringLiteral("b")}},
    };
    for (const Case& c : cases) {
        // Each case gets its own window on the fixture's link and clock, so earlier lines never
        // mix in.
        vandrel::TForm1 fresh(link, clock);
        for (const std::string& line : c.added)
            fresh.addLogLine(line);
        EXPECT_EQ(fresh.logLines(), c.lines);
    }
}

TEST_F(WindowTest, NameLabelKeepsTextUpToItsZero)
{
    struct Case { std::string set; std::string kept; QString shown; };
    const Case cases[] = {
        {"ABCDEF", "ABCDEF", QStringLiteral("ABCDEF")},
        {std::string("AB\0CD", 5), "AB", QStringLiteral("AB")},
        {std::string("\0XY", 3), "", QString()},
        {"Empty", "Empty", QStringLiteral("Empty")},
        {"CAF\xFF", "CAF\xFF", QStringLiteral("CAF\u00FF")}, // not Shift-JIS: shown as Latin-1
        {"\x83\x5A\x83\x8B\x83\x5F", "\x83\x5A\x83\x8B\x83\x5F", QStringLiteral("\u30BB\u30EB\u30C0")},
        {"A VERY LONG GAME NAME", "A VERY LONG GAME NAME", QStringLiteral("A VERY LONG GAME NAME")},
    };
    QLabel* name = child<QLabel>("Name");
    // The label's position is taken once, and every case below must leave it there.
    const QPoint namePlace = name->pos();
    for (const Case& c : cases) {
        // Whatever follows the first zero byte is dropped, both from the stored name and from the
        // label.
        form->setRomName(c.set);
        EXPECT_EQ(form->romName(), c.kept);
        EXPECT_EQ(name->text(), c.shown);
        EXPECT_GE(name->width(), name->sizeHint().width()) << "the label grows with its caption";
        EXPECT_EQ(name->pos(), namePlace) << "the text does not move the label";
    }
}

TEST_F(WindowTest, BarColourIsPainted)
{
    struct Case { std::uint32_t colour; QColor rgb; };
    // The stored value is read with its lowest byte as red: 0x0000FF paints pure red and 0x123456
    // paints (0x56, 0x34, 0x12).
    const Case cases[] = {{0x008000, QColor(0, 0x80, 0)}, {0x0000FF, QColor(0xFF, 0, 0)},
                          {0xFFFFFF, QColor(0xFF, 0xFF, 0xFF)}, {0x123456, QColor(0x56, 0x34, 0x12)}};
    auto* bar = child<QProgressBar>("ProgressBar1");
    for (const Case& c : cases) {
        form->setBarColor(c.colour);
        form->setProgress(100);
        EXPECT_EQ(form->barColor(), c.colour);
        const QImage painted = bar->grab().toImage();
        // The centre pixel of a full bar is the bar colour.
        EXPECT_EQ(QColor(painted.pixel(painted.width() / 2, painted.height() / 2)), c.rgb);
        form->setProgress(0);
        const QImage empty = bar->grab().toImage();
        // With the value at zero, the same pixel shows the palette's Window colour instead.
        EXPECT_EQ(QColor(empty.pixel(empty.width() / 2, empty.height() / 2)), bar->palette().color(QPalette::Window))
            << "an empty bar shows its background";
    }
}

TEST_F(WindowTest, ProgressAndStatus)
{
    auto* bar = child<QProgressBar>("ProgressBar1");
    // The bar takes every percentage from 0 to 100 as given, including both ends.
    for (int percent : {0, 1, 50, 99, 100}) {
        form->setProgress(percent);
        EXPECT_EQ(bar->value(), percent);
    }
    form->setStatusText("4096 bytes");
    EXPECT_EQ(form->statusText(), QStringLiteral("4096 bytes"));
    // The panel reflects the status text only after setIdleControls, and an empty text clears it
    // again.
    form->setIdleControls();
    EXPECT_EQ(child<QLabel>("StatusBar1Panel0")->text(), QStringLiteral("4096 bytes"));
    form->setStatusText("");
    form->setIdleControls();
    EXPECT_EQ(child<QLabel>("StatusBar1Panel0")->text(), QString());
}

TEST_F(WindowTest, AboutBox)
{
    action("Ytlp1")->trigger();
    // The fixture's message shower records boxes instead of showing them, so the About box appears
    // here as data.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, TForm1::BoxKind::Information);
    EXPECT_EQ(messages[0].caption, QStringLiteral("About"));
    EXPECT_EQ(messages[0].text, QStringLiteral("Vandrel Software"));
}

TEST_F(WindowTest, ExceptionEndsOnlyItsHandlerAndShowsItsMessage)
{
    struct Case { std::function<void()> raise; QString message; };
    // A std::exception shows its what() text. A thrown non-exception value such as 42 shows an
    // empty message.
    const Case cases[] = {
        {[] { throw std::runtime_error("disk on fire"); }, QStringLiteral("disk on fire")},
        {[] { throw std::bad_alloc(); }, QString::fromLatin1(std::bad_alloc().what())},
        {[] { throw 42; }, QString()},
    };
    for (const Case& c : cases) {
        messages.clear();
        onOpen = c.raise;
        // ImageSize is set to 0 before each click so the check below shows the failure path
        // restores FullRomSize.
        form->programmer().ImageSize = 0;
        button("BitBtn3")->click();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].kind, TForm1::BoxKind::Error);
        EXPECT_EQ(messages[0].text, c.message);
        EXPECT_TRUE(button("BitBtn1")->isEnabled()) << "back to the idle set";
        EXPECT_FALSE(button("BitBtn5")->isEnabled());
        EXPECT_EQ(form->programmer().ImageSize, vandrel::FullRomSize);
    }
    // The window goes on working.
    onOpen = nullptr;
    button("BitBtn3")->click();
    // Three failing Writes plus this one asked the open dialog four times, and this one added no
    // box.
    EXPECT_EQ(openAsked, 4);
    EXPECT_EQ(messages.size(), 1u);
}

TEST_F(WindowTest, FailingNestedHandlerLeavesTheOperationBusy)
{
    // A failure in a handler that runs while an operation waits (here: About,
    // whose box fails) must not hand the idle set to the running operation.
    bool busyAfter = false;
    onOpen = [&] {
        // Only Information boxes throw, so the About action fails while error boxes still go
        // through.
        form->setMessageShower([](TForm1::BoxKind kind, const QString&, const QString&) {
            if (kind == TForm1::BoxKind::Information)
                throw std::runtime_error("no box");
        });
        action("Ytlp1")->trigger();
        // After the failing About, the running Write still has the busy set: Cancel enabled,
        // Detect disabled.
        busyAfter = button("BitBtn5")->isEnabled() && !button("BitBtn1")->isEnabled();
    };
    button("BitBtn3")->click();
    EXPECT_TRUE(busyAfter);
    // Once the Write itself returns, the idle set is back.
    EXPECT_TRUE(button("BitBtn1")->isEnabled());
}

TEST_F(WindowTest, ExitDuringAnOperationCancelsAndClosesAfterIt)
{
    bool openWhileRunning = false;
    onOpen = [&] {
        action("Exit1")->trigger();
        // Exit sets the cancel flag but leaves the window open while the operation is still
        // running.
        openWhileRunning = form->isVisible() && form->operationRunning();
        EXPECT_TRUE(form->programmer().CancelRequested.load());
    };
    button("BitBtn3")->click();
    EXPECT_TRUE(openWhileRunning) << "the window stays until the operation returned";
    EXPECT_FALSE(form->isVisible()) << "and closes then";
}

TEST_F(WindowTest, DetectWithoutACart)
{
    form->setRomName("OLD NAME");
    action("Detect1")->trigger();
    // The log holds exactly the not-found line and a trailing empty line.
    EXPECT_EQ(form->logLines(), (QStringList{QStringLiteral("Quorrel is not found!"), QString()}));
    // The name that was there before is replaced by Undefined.
    EXPECT_EQ(child<QLabel>("Name")->text(), QStringLiteral("Undefined"));
    EXPECT_TRUE(button("BitBtn1")->isEnabled());
}

TEST_F(WindowTest, ExitWhenIdleCloses)
{
    action("Exit1")->trigger();
    EXPECT_FALSE(form->isVisible());
}

TEST(SaveDialog, AsksBeforeReplacingAndProposesTheName)
{
    // Built with no parent and owned by the unique_ptr. The proposed path comes back as the
    // selected file.
    std::unique_ptr<QFileDialog> dialog(vandrel::TForm1::makeSaveDialog(nullptr, QStringLiteral("/tmp/ABCDEF.sra")));
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    // Overwrite confirmation stays on, and no default suffix is added to the chosen name.
    EXPECT_FALSE(dialog->testOption(QFileDialog::DontConfirmOverwrite));
    EXPECT_EQ(dialog->selectedFiles().value(0), QStringLiteral("/tmp/ABCDEF.sra"));
    EXPECT_TRUE(dialog->nameFilters().isEmpty() || dialog->nameFilters() == QStringList{QStringLiteral("All Files (*)")});
    EXPECT_TRUE(dialog->defaultSuffix().isEmpty());
}

} // namespace
} // namespace vwtest

namespace vwtest {
namespace {

// ---- A name longer than its room --------------------------------------------------

TEST_F(WindowTest, ALongNameEndsInAnEllipsisAndIsGivenWholeElsewhere)
{
    QLabel* name = child<QLabel>("Name");
    const QRect group = child<QWidget>("RadioGroup1")->geometry();
    // The markup case must show the tags as literal text.
    const struct {
        const char* bytes;
        bool elided;
    } cases[] = {
        {"WWWWWWWWWWWWWWWWWWWW", true}, // 20 wide letters: more than the room
        {"ALPHA RACER", false},
        {"<b>WWWWWWWWWWWWWWW</b>", true}, // shown as it is, never as markup
    };
    for (const auto& c : cases) {
        form->setRomName(c.bytes);
        QApplication::processEvents();
        const QString full = QString::fromLatin1(c.bytes);
        EXPECT_EQ(form->romName(), c.bytes);
        EXPECT_LT(name->geometry().right(), group.left()) << c.bytes;
        // The shown text, ellipsis included, fits the label's width, so no letter is cut.
        EXPECT_LE(name->fontMetrics().horizontalAdvance(name->text()), name->width()) << c.bytes << ": no letter cut";
        auto* a = QAccessible::queryAccessibleInterface(name);
        ASSERT_NE(a, nullptr);
        // The accessible name always carries the full name, whatever the label shows.
        EXPECT_EQ(a->text(QAccessible::Name), full) << c.bytes;
        if (c.elided) {
            EXPECT_TRUE(name->text().endsWith(QChar(0x2026))) << name->text().toStdString();
            // Apart from the trailing ellipsis, the shown text is a prefix of the full name.
            EXPECT_TRUE(full.startsWith(name->text().chopped(1))) << name->text().toStdString();
            QTextDocument tip;
            tip.setHtml(name->toolTip());
            // The tooltip may come as rich text, so it is compared as plain text when it looks
            // like markup.
            EXPECT_EQ(Qt::mightBeRichText(name->toolTip()) ? tip.toPlainText() : name->toolTip(), full) << c.bytes;
        } else {
            EXPECT_EQ(name->text(), full);
            EXPECT_TRUE(name->toolTip().isEmpty());
        }
    }
    // Plain text format is what keeps a name like the markup case from being rendered as markup.
    EXPECT_EQ(name->textFormat(), Qt::PlainText);
}

// ---- Where the window opens -------------------------------------------------------

TEST_F(WindowTest, FirstPlaceFitsTheScreen)
{
    ASSERT_NE(form->screen(), nullptr);
    const QRect free = form->screen()->availableGeometry();
    const QRect frame = form->frameGeometry();
    const QString where = QStringLiteral("%1x%2+%3+%4 on %5x%6 at %7")
                              .arg(frame.width()).arg(frame.height()).arg(frame.x()).arg(frame.y())
                              .arg(free.width()).arg(free.height()).arg(form->devicePixelRatioF());
    EXPECT_EQ(child<QWidget>("ClientArea")->size(), QSize(529, 333)) << "the form's layout is kept";
    // The form's own place, 394,236, is expected when the frame plus 40x60 of margin fits in the
    // available area.
    if (free.contains(QRect(QPoint(394, 236), frame.size() + QSize(40, 60)))) {
        EXPECT_EQ(form->pos(), QPoint(394, 236)) << where.toStdString() << ": the form's place where it fits";
    } else if (free.width() >= frame.width() && free.height() >= frame.height()) {
        EXPECT_TRUE(free.contains(frame)) << where.toStdString();
    } else {
        EXPECT_EQ(frame.topLeft(), free.topLeft()) << where.toStdString() << ": as much as can be shown";
    }
}

// ---- Caption contrast -------------------------------------------------------------

// WCAG 2: relative luminance and contrast ratio.
double luminanceOf(QRgb c)
{
    // Converts an 8-bit sRGB channel to linear light, using the linear segment up to 0.04045 and
    // the 2.4 power curve above it.
    auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    // Weights the channels 0.2126, 0.7152 and 0.0722, giving 0 for black and 1 for white.
    return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}
double contrastOf(QRgb a, QRgb b)
{
    const double la = luminanceOf(a), lb = luminanceOf(b);
    // Brighter over darker, both plus 0.05. The result is always at least 1; black on white gives
    // 1.05/0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// All zero means nothing was measured, and a ratio of 0 fails any threshold.
struct Measured {
    QRgb face = 0, text = 0;
    double ratio = 0;
};

// Renders the button at the given pixel ratio and measures its caption: the
// face is what lies just left and right of the caption, on its rows (the
// median, since styles shade faces), the text the pixel of the caption that
// stands out most from it (the middle of a stroke).
Measured measureCaption(QPushButton* button, qreal ratio)
{
    // The image is sized in device pixels. The magenta fill shows through wherever the button
    // paints nothing.
    QImage image(button->size() * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::magenta);
    button->render(&image);
    // Assumes the caption is centred on the button: its font bounding box is moved to the button's
    // centre.
    QRect box = QFontMetrics(button->font()).boundingRect(button->text());
    box.moveCenter(button->rect().center());
    // Converts the caption box from logical to device pixels.
    const QRect pixels(QPoint(int(box.left() * ratio), int(box.top() * ratio)), box.size() * ratio);
    std::vector<QRgb> beside;
    // The face is sampled 4 logical pixels outside the caption on each row, scaled to device
    // pixels.
    const int gap = int(4 * ratio);
    for (int y = pixels.top(); y <= pixels.bottom(); ++y)
        for (int x : {pixels.left() - gap, pixels.right() + gap})
            if (image.valid(x, y)) beside.push_back(image.pixel(x, y) | 0xFF000000u);
    Measured m;
    if (beside.empty()) return m;
    std::sort(beside.begin(), beside.end(), [](QRgb a, QRgb b) { return luminanceOf(a) < luminanceOf(b); });
    // The median by luminance ignores shading at the edges of the face.
    m.face = beside[beside.size() / 2];
    // Loops over the caption box clamped to the image and keeps the pixel with the highest
    // contrast to the face.
    for (int y = std::max(0, pixels.top()); y <= std::min(image.height() - 1, pixels.bottom()); ++y)
        for (int x = std::max(0, pixels.left()); x <= std::min(image.width() - 1, pixels.right()); ++x) {
            const QRgb colour = image.pixel(x, y) | 0xFF000000u;
            if (contrastOf(colour, m.face) > m.ratio) {
                m.ratio = contrastOf(colour, m.face);
                m.text = colour;
            }
        }
    return m;
}

TEST_F(WindowTest, EveryCaptionReadsAtFourAndAHalfToOne)
{
    const struct {
        const char* name;
        QRgb caption; // the form's colours, kept
        bool busy;    // enabled only while an operation runs
    } buttons[] = {
        {"BitBtn1", qRgb(0, 0, 0), false},       {"BitBtn2", qRgb(0, 0x80, 0), false},
        {"BitBtn3", qRgb(0xFF, 0, 0), false},    {"BitBtn4", qRgb(0xFF, 0xFF, 0xFF), false},
        {"BitBtn5", qRgb(0x80, 0, 0x80), true},
    };
    for (qreal ratio : {1.0, 2.0}) {
        for (const auto& b : buttons) {
            // Cancel is enabled only in the busy set, so it is switched on for the measurement and
            // back off after it.
            if (b.busy) form->setBusyControls();
            auto* button = child<QPushButton>(b.name);
            ASSERT_TRUE(button->isEnabled());
            const Measured m = measureCaption(button, ratio);
            const QString what = QStringLiteral("%1 at %2x: text %3 on face %4, %5:1")
                                     .arg(button->text()).arg(ratio)
                                     .arg(QColor(m.text).name(), QColor(m.face).name()).arg(m.ratio, 0, 'f', 2);
            // 4.5:1 is the WCAG 2 minimum for normal-size text.
            EXPECT_GE(m.ratio, 4.5) << what.toStdString();
            // The measured text is the caption's own colour (give or take the
            // edges of anti-aliasing), so the form's colours are kept.
            EXPECT_LT(contrastOf(m.text, b.caption), 1.25) << what.toStdString();
            if (b.busy) form->setIdleControls();
        }
    }
}

} // namespace
} // namespace vwtest

