#pragma once
// The programmer window (Form1): every control at its pixel place, the handlers
// of its buttons and menu, and the services the cart operations need of it.
#include "vandrel/operations/operations.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QPixmap>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QButtonGroup;
class QCheckBox;
class QFileDialog;
class QGroupBox;
class QLabel;
class QMimeData;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStatusBar;

namespace vandrel {

class FrameView;

class TForm1 : public QMainWindow, public ProgrammerWindow {
    Q_OBJECT
public:
    // The file dialogs and message boxes go through these so tests can answer
    // them; the defaults run the real dialogs.
    using SaveChooser = std::function<std::optional<QString>(const QString& proposedName)>;
    using OpenChooser = std::function<std::optional<QString>()>;
    enum class BoxKind { Information, Error };
    using MessageShower = std::function<void(BoxKind, const QString& caption, const QString& text)>;

    TForm1(CartLink& link, Clock& clock, QWidget* parent = nullptr);
    ~TForm1() override;

    void setSaveChooser(SaveChooser chooser) { saveChooser_ = std::move(chooser); }
    void setOpenChooser(OpenChooser chooser) { openChooser_ = std::move(chooser); }
    void setMessageShower(MessageShower shower) { showMessage_ = std::move(shower); }

    // The save dialog the default chooser runs: it confirms before it replaces.
    static QFileDialog* makeSaveDialog(QWidget* parent, const QString& proposedName);

    Programmer& programmer() { return programmer_; }
    std::uint8_t animationFrame() const { return AnimationFrame; }
    int shownFrame() const { return shownFrame_; } // -1: the start picture
    const QPixmap& framePicture(int index) const { return ImageList1.at(std::size_t(index)); }
    bool operationRunning() const { return running_ > 0; }
    QStringList logLines() const;
    std::uint32_t barColor() const { return barColour_; }
    QString statusText() const;

    // Handlers, by their event names.
    void BitBtn1Click();
    void BitBtn2Click();
    void BitBtn3Click();
    void BitBtn4Click();
    void BitBtn5Click();
    void Detect1Click();
    void Read1Click();
    void Write1Click();
    void Erase1Click();
    void Cancel1Click();
    void ROM1Click();
    void FLASH1Click();
    void SRAM1Click();
    void Exit1Click();
    void Ytlp1Click();

    // ProgrammerWindow
    void addLogLine(std::string_view line) override;
    void setRomName(std::string_view name) override;
    std::string romName() const override;
    void setProgress(int percent) override;
    void setBarColor(std::uint32_t colour) override;
    void setStatusText(std::string_view text) override;
    void stepAnimation() override;
    void setBusyControls() override;
    void setIdleControls() override;
    void handlePendingEvents() override;
    std::optional<std::string> askSaveFile(std::string_view proposedName) override;
    std::optional<std::string> askOpenFile() override;
    bool autoErase() const override;
    bool eraseOnSize() const override;
    int storageType() const override;
    bool verifyAfterWrite() const override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    // A ROM, SRAM or FLASHRAM file dropped on the window is written like one
    // chosen in Write's open dialog.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void buildControls();
    void buildMenu();
    void layoutNameLabels();
    void paintCaptions();
    void placeOnScreen();
    void redrawPictures();
    static QString droppedImage(const QMimeData* data);
    void setControlSet(bool busy);
    // Runs one handler: an exception ends only that handler and is shown with its
    // message; a close asked for meanwhile happens once the operation returned.
    void guarded(const std::function<void()>& handler, bool isOperation);
    void applyPendingPaint();
    void repaintIfDue();

    // Form components, by their form names.
    QLabel* Label2 = nullptr;
    QLabel* Name = nullptr;
    QCheckBox* CheckBox1 = nullptr;
    QCheckBox* CheckBox2 = nullptr;
    QGroupBox* RadioGroup1 = nullptr;
    QButtonGroup* radioItems_ = nullptr;
    FrameView* Image1 = nullptr;
    QPushButton* BitBtn1 = nullptr;
    QPushButton* BitBtn2 = nullptr;
    QPushButton* BitBtn3 = nullptr;
    QPushButton* BitBtn4 = nullptr;
    QPushButton* BitBtn5 = nullptr;
    QPlainTextEdit* Memo1 = nullptr;
    QProgressBar* ProgressBar1 = nullptr;
    QStatusBar* StatusBar1 = nullptr;
    QLabel* statusPanel0_ = nullptr;
    QMenu* File1 = nullptr;
    QMenu* Edit1 = nullptr;
    QAction* ROM1 = nullptr;
    QAction* FLASH1 = nullptr;
    QAction* SRAM1 = nullptr;
    QAction* N2 = nullptr;
    QAction* Exit1 = nullptr;
    QAction* Detect1 = nullptr;
    QAction* Read1 = nullptr;
    QAction* Write1 = nullptr;
    QAction* Erase1 = nullptr;
    QAction* Cancel1 = nullptr;
    QAction* N3 = nullptr;
    QAction* VerifyAfterWrite1 = nullptr;
    QAction* Ytlp1 = nullptr;
    std::vector<QPixmap> ImageList1;

    Programmer programmer_;
    std::uint8_t AnimationFrame = 0; // next frame to show
    int shownFrame_ = -1;
    std::string romName_;            // the Name caption as bytes, up to its zero
    QString nameText_;               // ... and as shown, before any elision
    int logLineCount_ = 0;
    std::uint32_t barColour_ = 0;
    QString pendingStatus_;
    bool statusDirty_ = false;
    bool frameDirty_ = false;
    QElapsedTimer sincePaint_;
    QElapsedTimer sinceEvents_;
    static constexpr qint64 EventIntervalNs = 1'000'000;
    int paintIntervalMs_ = 16;
    int running_ = 0;                // operations in progress (0 or 1)
    bool closeRequested_ = false;
    QString lastDir_;
    std::optional<QString> droppedFile_; // the answer to Write's open question

    SaveChooser saveChooser_;
    OpenChooser openChooser_;
    MessageShower showMessage_;
};

} // namespace vandrel
