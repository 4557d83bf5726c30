// What the cart operations need of the window: log, name, bar, status, the
// animation, the two control sets, pending events, file dialogs and options.
#include "vandrel/window/animation.h"
#include "vandrel/window/form1.h"

#include <QAbstractButton>
#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStringDecoder>
#include <QTextBlock>
#include <QTextCursor>

#include <algorithm>
#include <utility>

namespace vandrel {
namespace {

// Names from the cart are bytes of the game's header: Shift-JIS for Japanese
// titles, plain ASCII otherwise; anything that is not valid Shift-JIS shows as
// Latin-1 so every byte stays visible.
QString decodeCartText(std::string_view bytes)
{
    const QByteArrayView view(bytes.data(), qsizetype(bytes.size()));
    QStringDecoder sjis("Shift_JIS", QStringConverter::Flag::Stateless);
    if (sjis.isValid()) {
        QString text = sjis.decode(view);
        if (!sjis.hasError())
            return text;
    }
    return QString::fromLatin1(view);
}

} // namespace

QStringList TForm1::logLines() const
{
    QStringList lines;
    if (logLineCount_ == 0)
        return lines;
    for (QTextBlock block = Memo1->document()->begin(); block.isValid(); block = block.next())
        lines.append(block.text());
    return lines;
}

QString TForm1::statusText() const
{
    return statusDirty_ ? pendingStatus_ : statusPanel0_->text();
}

void TForm1::addLogLine(std::string_view line)
{
    // An empty document already has one empty block, so the first line goes
    // into it and each later one opens a new block; an empty first line is
    // kept as a line of its own.
    QTextCursor cursor(Memo1->document());
    cursor.movePosition(QTextCursor::End);
    if (logLineCount_ > 0)
        cursor.insertBlock();
    cursor.insertText(QString::fromLocal8Bit(line.data(), qsizetype(line.size())));
    ++logLineCount_;
    QScrollBar* scroll = Memo1->verticalScrollBar();
    scroll->setValue(scroll->maximum());
}

void TForm1::setRomName(std::string_view name)
{
    // The caption is a zero-terminated text: a zero ends it.
    romName_.assign(name.substr(0, name.find('\0')));
    nameText_ = decodeCartText(romName_);
    layoutNameLabels();
}

std::string TForm1::romName() const { return romName_; }

void TForm1::setProgress(int percent) { ProgressBar1->setValue(std::clamp(percent, 0, 100)); }

void TForm1::setBarColor(std::uint32_t colour)
{
    barColour_ = colour & 0xFFFFFFu;
    const QColor rgb(int(colour & 0xFF), int((colour >> 8) & 0xFF), int((colour >> 16) & 0xFF));
    ProgressBar1->setStyleSheet(QStringLiteral("QProgressBar { border: 1px solid palette(mid); "
                                               "background: palette(window); }"
                                               "QProgressBar::chunk { background-color: %1; }")
                                    .arg(rgb.name()));
}

void TForm1::setStatusText(std::string_view text)
{
    // Set once per block: held until the next paint instead of relaid each time.
    pendingStatus_ = QString::fromLocal8Bit(text.data(), qsizetype(text.size()));
    statusDirty_ = true;
}

void TForm1::stepAnimation()
{
    shownFrame_ = AnimationFrame;
    Image1->setPicture(ImageList1[AnimationFrame]);
    frameDirty_ = true;
    AnimationFrame = std::uint8_t(AnimationFrame + 1);
    if (AnimationFrame > 14)
        AnimationFrame = 0;
    repaintIfDue();
}

void TForm1::applyPendingPaint()
{
    if (statusDirty_) {
        statusPanel0_->setText(pendingStatus_);
        statusDirty_ = false;
    }
    if (frameDirty_) {
        Image1->update();
        frameDirty_ = false;
    }
}

void TForm1::repaintIfDue()
{
    // A frame per block would be tens of thousands of paints in a ROM dump; the
    // screen cannot show more than its refresh rate, so paint at most that often.
    // Paint now, since the erase poll handles no events in between, and only what
    // changed: the log and the rest of the window hold still during a dump.
    if (sincePaint_.isValid() && sincePaint_.elapsed() < paintIntervalMs_)
        return;
    applyPendingPaint();
    QCoreApplication::sendPostedEvents(this, QEvent::UpdateRequest);
    sincePaint_.start();
}

void TForm1::setControlSet(bool busy)
{
    for (QWidget* control : std::initializer_list<QWidget*>{BitBtn1, BitBtn2, BitBtn3, BitBtn4})
        control->setEnabled(!busy);
    BitBtn5->setEnabled(busy);
    RadioGroup1->setEnabled(!busy);
    for (QAction* item : {Detect1, Read1, Write1, Erase1})
        item->setEnabled(!busy);
    Cancel1->setEnabled(busy);
    for (QAction* item : {ROM1, FLASH1, SRAM1})
        item->setEnabled(!busy);
}

void TForm1::setBusyControls()
{
    setControlSet(true);
    sinceEvents_.invalidate();
}

void TForm1::setIdleControls()
{
    setControlSet(false);
    // The last frame and status of an operation stay on screen.
    applyPendingPaint();
}

void TForm1::handlePendingEvents()
{
    // Asking the event sources costs a system call, about as long as moving a
    // block to the cart; a click cannot come faster than a millisecond, so
    // between blocks the window looks at most once a millisecond. The first
    // call of each operation always looks.
    if (sinceEvents_.isValid() && sinceEvents_.nsecsElapsed() < EventIntervalNs)
        return;
    QCoreApplication::processEvents();
    sinceEvents_.start();
}

std::optional<std::string> TForm1::askSaveFile(std::string_view proposedName)
{
    const std::optional<QString> file = saveChooser_(decodeCartText(proposedName));
    if (!file)
        return std::nullopt;
    lastDir_ = QFileInfo(*file).absolutePath();
    return QFile::encodeName(*file).toStdString();
}

std::optional<std::string> TForm1::askOpenFile()
{
    const std::optional<QString> file = droppedFile_ ? std::exchange(droppedFile_, std::nullopt) : openChooser_();
    if (!file)
        return std::nullopt;
    lastDir_ = QFileInfo(*file).absolutePath();
    return QFile::encodeName(*file).toStdString();
}

bool TForm1::autoErase() const { return CheckBox1->isChecked(); }
bool TForm1::eraseOnSize() const { return CheckBox2->isChecked(); }
int TForm1::storageType() const { return radioItems_->checkedId(); }
bool TForm1::verifyAfterWrite() const { return VerifyAfterWrite1->isChecked(); }

} // namespace vandrel
