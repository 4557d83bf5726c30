#include "vandrel/window/form1.h"

#include "vandrel/window/animation.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMetaObject>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QTextDocument>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>

namespace vandrel {
namespace {

constexpr int ClientWidth = 529;
constexpr int ClientHeight = 333;
constexpr QPoint FormPlace(394, 236);
constexpr const char* CaptionColourProperty = "captionColour";

// The form's font is 8 pt "MS Sans Serif" (11 pixels); where it is missing a
// sans face of similar width keeps the captions inside their controls.
QFont formFont(int pixelSize, bool bold)
{
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                      QStringLiteral("Tahoma"), QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                      QStringLiteral("Nimbus Sans"), QStringLiteral("Helvetica"), QStringLiteral("DejaVu Sans")});
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

template <class W> W* place(W* widget, const char* name, int left, int top, int width, int height)
{
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(left, top, width, height);
    return widget;
}

QPushButton* makeButton(QWidget* parent, const char* name, const QString& caption, int left, QColor colour)
{
    auto* button = place(new QPushButton(caption, parent), name, left, 80, 97, 33);
    button->setFont(formFont(13, true));
    button->setAccessibleName(caption);
    button->setProperty(CaptionColourProperty, colour);
    return button;
}

// WCAG 2 relative luminance and contrast ratio.
double luminance(const QColor& c)
{
    auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor& a, const QColor& b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The style's own face when the caption reads well on it (with a margin, since
// styles shade their faces a little); otherwise the face moved towards black or
// white, whichever lets the caption stand out more, until it reads at 7:1 or as
// well as that colour can.
std::optional<QColor> legibleFace(const QColor& caption, const QColor& face)
{
    constexpr double Needed = 4.5, Margin = 1.15, Aim = 7.0;
    if (contrast(caption, face) >= Needed * Margin)
        return std::nullopt;
    const QColor end = contrast(caption, Qt::black) >= contrast(caption, Qt::white) ? QColor(Qt::black) : QColor(Qt::white);
    const double aim = std::min(Aim, contrast(caption, end));
    for (int step = 1; step <= 32; ++step) {
        const double t = step / 32.0;
        const QColor mixed = QColor::fromRgbF(float(face.redF() + (end.redF() - face.redF()) * t),
                                              float(face.greenF() + (end.greenF() - face.greenF()) * t),
                                              float(face.blueF() + (end.blueF() - face.blueF()) * t));
        if (contrast(caption, mixed) >= aim)
            return mixed;
    }
    return end;
}

} // namespace

TForm1::TForm1(CartLink& link, Clock& clock, QWidget* parent)
    : QMainWindow(parent), programmer_{link, *this, clock}
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Vandrel"));
    setAccessibleName(QStringLiteral("Vandrel"));
    setFont(formFont(11, false));
    // Fixed single border: a system menu and a minimise box, no maximise box.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);

    setWindowIcon(QIcon(drawAnimationFrame(0, 2.0)));
    buildControls();
    redrawPictures();
    setAcceptDrops(true);
    buildMenu();
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    placeOnScreen();

    lastDir_ = QDir::currentPath();
    saveChooser_ = [this](const QString& proposed) -> std::optional<QString> {
        std::unique_ptr<QFileDialog> dialog(makeSaveDialog(this, QDir(lastDir_).filePath(proposed)));
        if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty())
            return std::nullopt;
        return dialog->selectedFiles().constFirst();
    };
    openChooser_ = [this]() -> std::optional<QString> {
        const QString file = QFileDialog::getOpenFileName(this, QString(), lastDir_);
        if (file.isEmpty())
            return std::nullopt;
        return file;
    };
    showMessage_ = [this](BoxKind kind, const QString& caption, const QString& text) {
        QMessageBox box(kind == BoxKind::Error ? QMessageBox::Critical : QMessageBox::NoIcon, caption, text,
                        QMessageBox::Ok, this);
        box.exec();
    };

    if (QScreen* s = screen(); s && s->refreshRate() > 1.0)
        paintIntervalMs_ = std::clamp(int(1000.0 / s->refreshRate()), 4, 50);
}

TForm1::~TForm1() = default;

QFileDialog* TForm1::makeSaveDialog(QWidget* parent, const QString& proposedName)
{
    auto* dialog = new QFileDialog(parent);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setOption(QFileDialog::DontConfirmOverwrite, false);
    dialog->selectFile(proposedName);
    return dialog;
}

void TForm1::buildControls()
{
    auto* client = new QWidget(this);
    client->setObjectName(QStringLiteral("ClientArea"));
    client->setFixedSize(ClientWidth, ClientHeight);
    setCentralWidget(client);

    Label2 = place(new QLabel(QStringLiteral("ROM Name:"), client), "Label2", 8, 24, 59, 13);
    Name = place(new QLabel(QStringLiteral("Undefined"), client), "Name", 72, 24, 49, 13);
    Name->setTextFormat(Qt::PlainText); // cart names are data, never markup
    nameText_ = Name->text();
    // The name's accessible name is its text (a screen reader reads the ROM name);
    // the caption is tied to it as its label.
    Label2->setBuddy(Name);
    Label2->setAccessibleName(Label2->text());
    romName_ = "Undefined";

    CheckBox1 = place(new QCheckBox(QStringLiteral("Auto Erase"), client), "CheckBox1", 64, 48, 97, 17);
    CheckBox2 = place(new QCheckBox(QStringLiteral("Erase on Size"), client), "CheckBox2", 168, 48, 97, 17);
    for (QCheckBox* box : {CheckBox1, CheckBox2}) {
        box->setChecked(true);
        box->setAccessibleName(box->text());
    }

    RadioGroup1 = place(new QGroupBox(QStringLiteral("Storage Type:"), client), "RadioGroup1", 272, 0, 153, 73);
    RadioGroup1->setAccessibleName(RadioGroup1->title());
    // The caption sits on the frame's top line, at the left, as in the form.
    RadioGroup1->setStyleSheet(QStringLiteral(
        "QGroupBox { border: 1px solid palette(mid); border-radius: 2px; margin-top: 6px; }"
        "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 6px;"
        " padding: 0px 2px; }"));
    radioItems_ = new QButtonGroup(RadioGroup1);
    // The entries spread over the group's height below its caption, one font
    // height plus a margin down, as the form lays them out.
    const QStringList entries = {QStringLiteral("ROM              64MB"), QStringLiteral("SRAM            32KB"),
                                 QStringLiteral("FLASHRAM  128KB")};
    const int itemHeight = (73 - 13 - 5) / 3;
    for (int i = 0; i < entries.size(); ++i) {
        auto* item = new QRadioButton(entries[i], RadioGroup1);
        item->setObjectName(QStringLiteral("RadioGroup1Item%1").arg(i));
        item->setGeometry(8, 14 + i * itemHeight, 153 - 10, itemHeight);
        item->setAccessibleName(entries[i].simplified());
        radioItems_->addButton(item, i);
    }
    radioItems_->button(ROM)->setChecked(true);

    Image1 = place(new FrameView(client), "Image1", 440, 0, 70, 70);
    Image1->setAccessibleName(QStringLiteral("Busy animation"));

    BitBtn1 = makeButton(client, "BitBtn1", QStringLiteral("Detect"), 8, Qt::black);
    BitBtn2 = makeButton(client, "BitBtn2", QStringLiteral("Read"), 112, QColor(0x00, 0x80, 0x00));
    BitBtn3 = makeButton(client, "BitBtn3", QStringLiteral("Write"), 216, QColor(0xFF, 0x00, 0x00));
    BitBtn4 = makeButton(client, "BitBtn4", QStringLiteral("Erase"), 320, QColor(0xFF, 0xFF, 0xFF));
    BitBtn5 = makeButton(client, "BitBtn5", QStringLiteral("Cancel"), 424, QColor(0x80, 0x00, 0x80));
    BitBtn5->setEnabled(false);
    for (QPushButton* button : {BitBtn1, BitBtn2, BitBtn3, BitBtn4, BitBtn5})
        button->setAutoDefault(false);
    paintCaptions();
    connect(BitBtn1, &QPushButton::clicked, this, [this] { BitBtn1Click(); });
    connect(BitBtn2, &QPushButton::clicked, this, [this] { BitBtn2Click(); });
    connect(BitBtn3, &QPushButton::clicked, this, [this] { BitBtn3Click(); });
    connect(BitBtn4, &QPushButton::clicked, this, [this] { BitBtn4Click(); });
    connect(BitBtn5, &QPushButton::clicked, this, [this] { BitBtn5Click(); });

    Memo1 = place(new QPlainTextEdit(client), "Memo1", 8, 120, 513, 161);
    Memo1->setReadOnly(true);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setAccessibleName(QStringLiteral("Log"));
    Memo1->setAcceptDrops(false); // a file dropped anywhere on the window is a Write

    ProgressBar1 = place(new QProgressBar(client), "ProgressBar1", 8, 288, 513, 24);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    ProgressBar1->setAccessibleName(QStringLiteral("Progress"));
    // The bar's colour is the chunk's; until an operation sets one, the style's
    // highlight, as the unset bar shows the system colour.
    ProgressBar1->setStyleSheet(QStringLiteral(
        "QProgressBar { border: 1px solid palette(mid); background: palette(window); }"
        "QProgressBar::chunk { background-color: palette(highlight); }"));

    StatusBar1 = place(new QStatusBar(client), "StatusBar1", 0, 314, 529, 19);
    StatusBar1->setSizeGripEnabled(false);
    StatusBar1->setAccessibleName(QStringLiteral("Status"));
    // The only panel is also the last one, which reaches to the bar's right end.
    statusPanel0_ = new QLabel(StatusBar1);
    statusPanel0_->setObjectName(QStringLiteral("StatusBar1Panel0"));
    statusPanel0_->setMinimumWidth(50);
    // No accessible name: that would hide the byte count it shows.
    statusPanel0_->setAccessibleDescription(QStringLiteral("Status"));
    StatusBar1->addWidget(statusPanel0_, 1);
    layoutNameLabels();
}

void TForm1::layoutNameLabels()
{
    // The form's places suit its own font. A wider font moves the name right of its
    // caption instead of under it, the name stops short of the group box, and a
    // taller font lifts both clear of the check boxes.
    const QFontMetrics metrics = Label2->fontMetrics();
    const int gap = metrics.horizontalAdvance(QLatin1Char(' '));
    const int height = std::max(13, metrics.height());
    const int top = std::max(0, std::min(24, CheckBox1->y() - 1 - height));
    Label2->setGeometry(8, top, Label2->sizeHint().width(), height);
    const int left = std::max(72, Label2->geometry().right() + 1 + gap);
    const int room = std::max(RadioGroup1->x() - gap - left, 1);
    // A name too long for the room ends in "…"; the tip and a screen reader
    // still give it whole.
    const QFontMetrics nameMetrics = Name->fontMetrics();
    const bool fits = nameMetrics.horizontalAdvance(nameText_) <= room;
    Name->setText(fits ? nameText_ : nameMetrics.elidedText(nameText_, Qt::ElideRight, room));
    Name->setToolTip(fits ? QString()
                     : Qt::mightBeRichText(nameText_) ? Qt::convertFromPlainText(nameText_, Qt::WhiteSpaceNoWrap)
                                                      : nameText_);
    Name->setAccessibleName(fits ? QString() : nameText_);
    Name->setGeometry(left, top, std::clamp(Name->sizeHint().width(), 1, room), height);
}

void TForm1::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::FontChange && Name)
        layoutNameLabels();
    if (event->type() == QEvent::ScreenChangeInternal && Image1)
        redrawPictures();
    if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) && BitBtn5)
        paintCaptions();
}

void TForm1::paintCaptions()
{
    // The captions keep the form's colours; a face they cannot be read on is
    // changed under them (white Erase on a light grey face reads at 1.1:1).
    const QColor styleFace = palette().color(QPalette::Active, QPalette::Button);
    for (QPushButton* button : {BitBtn1, BitBtn2, BitBtn3, BitBtn4, BitBtn5}) {
        const QColor caption = button->property(CaptionColourProperty).value<QColor>();
        // Only the enabled groups: a disabled button keeps the grey text of the style.
        QPalette colours = palette();
        colours.setColor(QPalette::Active, QPalette::ButtonText, caption);
        colours.setColor(QPalette::Inactive, QPalette::ButtonText, caption);
        const std::optional<QColor> face = legibleFace(caption, styleFace);
        if (face) {
            for (auto group : {QPalette::Active, QPalette::Inactive})
                colours.setColor(group, QPalette::Button, *face);
            const QColor edge = palette().color(QPalette::Dark);
            button->setStyleSheet(
                QStringLiteral("QPushButton { background-color: %1; color: %2; border: 1px solid %3;"
                               " border-radius: 3px; }"
                               "QPushButton:pressed { background-color: %4; }"
                               "QPushButton:focus { border: 2px solid %5; }"
                               "QPushButton:disabled { color: %6; }")
                    .arg(face->name(), caption.name(), edge.name(),
                         (face->lightness() < 128 ? face->lighter(130) : face->darker(115)).name(),
                         palette().color(QPalette::Highlight).name(),
                         palette().color(QPalette::Disabled, QPalette::ButtonText).name()));
        } else {
            button->setStyleSheet(QString());
        }
        button->setPalette(colours);
    }
}

void TForm1::placeOnScreen()
{
    // The form's place where the whole window fits in the screen's free area;
    // otherwise the nearest place that does (at 200 % the form's place would
    // put half of it off the screen). The frame the window manager adds is
    // allowed for before the window has one.
    adjustSize();
    const QScreen* screen = this->screen();
    if (!screen) {
        move(FormPlace);
        return;
    }
    const QRect free = screen->availableGeometry();
    const int side = style()->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth, nullptr, this);
    const int title = style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this);
    const QMargins frame(side, title + side, side, side);
    const QRect wanted = QRect(FormPlace, size()).marginsAdded(frame);
    if (free.contains(wanted)) {
        move(FormPlace);
        return;
    }
    auto fit = [](int at, int length, int low, int high) { return std::max(low, std::min(at, high - length)); };
    const int x = fit(wanted.x(), wanted.width(), free.left(), free.right() + 1);
    const int y = fit(wanted.y(), wanted.height(), free.top(), free.bottom() + 1);
    move(x + frame.left(), y + frame.top());
}

void TForm1::redrawPictures()
{
    // Drawn for the screen's pixel ratio, so they stay sharp at 200 %.
    const qreal ratio = devicePixelRatioF();
    if (!ImageList1.empty() && ImageList1.front().devicePixelRatio() == ratio)
        return;
    ImageList1 = drawAnimationFrames(ratio);
    Image1->setPicture(shownFrame_ < 0 ? drawStartPicture(ratio) : ImageList1[std::size_t(shownFrame_)]);
    Image1->update();
}

void TForm1::dragEnterEvent(QDragEnterEvent* event)
{
    if (BitBtn3->isEnabled() && !droppedImage(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void TForm1::dropEvent(QDropEvent* event)
{
    const QString file = droppedImage(event->mimeData());
    if (file.isEmpty() || !BitBtn3->isEnabled())
        return;
    event->acceptProposedAction();
    // Started once the drop has returned, so the dragging program is not kept
    // waiting for the whole Write.
    QMetaObject::invokeMethod(
        this,
        [this, file] {
            droppedFile_ = file;
            BitBtn3->click();
            droppedFile_.reset();
        },
        Qt::QueuedConnection);
}

QString TForm1::droppedImage(const QMimeData* data)
{
    // One local file that is not a folder; the Write's own checks judge its content.
    if (!data || !data->hasUrls() || data->urls().size() != 1 || !data->urls().front().isLocalFile())
        return {};
    const QString file = data->urls().front().toLocalFile();
    return QFileInfo(file).isDir() ? QString() : file;
}

void TForm1::buildMenu()
{
    QMenuBar* bar = menuBar();
    bar->setObjectName(QStringLiteral("MainMenu1"));
    bar->setNativeMenuBar(false); // keeps the client area where the form has it

    auto action = [this](QMenu* menu, const char* name, const QString& text, void (TForm1::*handler)()) {
        QAction* item = menu->addAction(text);
        item->setObjectName(QString::fromLatin1(name));
        connect(item, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
        return item;
    };

    File1 = bar->addMenu(QStringLiteral("File"));
    File1->setObjectName(QStringLiteral("File1"));
    ROM1 = action(File1, "ROM1", QStringLiteral("ROM"), &TForm1::ROM1Click);
    FLASH1 = action(File1, "FLASH1", QStringLiteral("FLASH"), &TForm1::FLASH1Click);
    SRAM1 = action(File1, "SRAM1", QStringLiteral("SRAM"), &TForm1::SRAM1Click);
    N2 = File1->addSeparator();
    N2->setObjectName(QStringLiteral("N2"));
    Exit1 = action(File1, "Exit1", QStringLiteral("Exit"), &TForm1::Exit1Click);

    Edit1 = bar->addMenu(QStringLiteral("Edit"));
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Detect1 = action(Edit1, "Detect1", QStringLiteral("Detect"), &TForm1::Detect1Click);
    Read1 = action(Edit1, "Read1", QStringLiteral("Read"), &TForm1::Read1Click);
    Write1 = action(Edit1, "Write1", QStringLiteral("Write"), &TForm1::Write1Click);
    Erase1 = action(Edit1, "Erase1", QStringLiteral("Erase"), &TForm1::Erase1Click);
    Cancel1 = action(Edit1, "Cancel1", QStringLiteral("Cancel"), &TForm1::Cancel1Click);
    Cancel1->setEnabled(false);
    // An option rather than a command: off at start, kept until the program ends.
    N3 = Edit1->addSeparator();
    N3->setObjectName(QStringLiteral("N3"));
    VerifyAfterWrite1 = Edit1->addAction(QStringLiteral("Verify after Write"));
    VerifyAfterWrite1->setObjectName(QStringLiteral("VerifyAfterWrite1"));
    VerifyAfterWrite1->setCheckable(true);

    Ytlp1 = bar->addAction(QStringLiteral("About"));
    Ytlp1->setObjectName(QStringLiteral("Ytlp1"));
    connect(Ytlp1, &QAction::triggered, this, [this] { Ytlp1Click(); });
}

void TForm1::guarded(const std::function<void()>& handler, bool isOperation)
{
    if (isOperation)
        ++running_;
    bool failed = false;
    QString message;
    try {
        handler();
    } catch (const std::exception& e) {
        failed = true;
        message = QString::fromLocal8Bit(e.what());
    } catch (...) {
        failed = true; // not of a known kind: shown with an empty message
    }
    if (isOperation)
        --running_;
    if (failed) {
        // A failed nested handler (Cancel during a Read) leaves the running
        // operation's busy set alone; the operation restores idle itself.
        if (running_ == 0) {
            setIdleControls();
            programmer_.ImageSize = FullRomSize;
        }
        showMessage_(BoxKind::Error, windowTitle(), message);
    }
    if (running_ == 0 && closeRequested_) {
        closeRequested_ = false;
        close();
    }
}

void TForm1::BitBtn1Click() { guarded([this] { Detect(programmer_); }, true); }
void TForm1::BitBtn2Click() { guarded([this] { Read(programmer_); }, true); }
void TForm1::BitBtn3Click() { guarded([this] { Write(programmer_); }, true); }
void TForm1::BitBtn4Click() { guarded([this] { Erase(programmer_, false); }, true); }
void TForm1::BitBtn5Click() { guarded([this] { Cancel(programmer_); }, false); }

// The menu items act like a click of their buttons, which does nothing while
// the button is disabled.
void TForm1::Detect1Click() { BitBtn1->click(); }
void TForm1::Read1Click() { BitBtn2->click(); }
void TForm1::Write1Click() { BitBtn3->click(); }
void TForm1::Erase1Click() { BitBtn4->click(); }
void TForm1::Cancel1Click() { BitBtn5->click(); }

void TForm1::ROM1Click() { radioItems_->button(ROM)->setChecked(true); }
void TForm1::FLASH1Click() { radioItems_->button(FLASHRAM)->setChecked(true); }
void TForm1::SRAM1Click() { radioItems_->button(SRAM)->setChecked(true); }

void TForm1::Exit1Click() { close(); }

void TForm1::Ytlp1Click()
{
    guarded([this] { showMessage_(BoxKind::Information, QStringLiteral("About"), QStringLiteral("Vandrel Software")); },
            false);
}

void TForm1::closeEvent(QCloseEvent* event)
{
    // The operation runs below this call on the same stack: it cannot be torn
    // down now. Cancel it and close once it has returned (see guarded()).
    if (running_ > 0) {
        Cancel(programmer_);
        closeRequested_ = true;
        event->ignore();
        return;
    }
    event->accept();
}

} // namespace vandrel
