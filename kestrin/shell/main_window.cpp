/*
 * Builds the main window and sends every menu, toolbar and shortcut command, plus a row's open
 * request, through runCommand by its command number. The constructor's order matters: buildMenus
 * creates the actions that syncChecks and buildToolbar look up with actions_.at; settings are read
 * before any check is set; and the row list exists before catalogs load and before the status bar
 * hands it its label. The list, the dialogs and the jobs are all handed settings_. closeEvent
 * writes settings_ back only when they were read at start. Notices go to the caller's sink when
 * one is given, and otherwise to a message-box sink the window owns.
 */
#include "kestrin/shell/main_window.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QApplication>
#include <QActionGroup>
#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QSizeGrip>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOption>
#include <QToolBar>
#include <QToolButton>

#include "kestrin/engine/notices.h"
#include "kestrin/jobs/message_box_notices.h"
#include "kestrin/resources/commands.h"
#include "kestrin/resources/pictures.h"
#include "kestrin/resources/strings.h"
#include "kestrin/shell/about_dialog.h"
#include "kestrin/shell/row_catalog.h"
#include "kestrin/shell/settings_dialog.h"
#include "kestrin/jobs/catalog_jobs.h"
#include "kestrin/jobs/jobs.h"
#include "kestrin/jobs/patch_dialog.h"
#include "kestrin/jobs/reorder_job.h"

// The job and the menus name the command by the same number.
static_assert(kestrin::res::CmdFixChecksums == kestrin::FixChecksumsCommand);
static_assert(kestrin::res::CmdApplyPatch == kestrin::ApplyPatchCommand);

namespace kestrin {
namespace {

// A toolbar gap of fixed width, with the style's separator line in its middle
// unless it is the indent before the first button.
class ToolbarGap : public QWidget {
public:
    ToolbarGap(int width, bool line, QWidget* parent) : QWidget(parent), line_(line) { setFixedWidth(width); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (!line_) return;
        QPainter painter(this);
        QStyleOption option;
        option.initFrom(this);
        // This is a 6-pixel strip centred on the gap, 2 pixels in from the top and bottom. For a
        // gap 10 wide and 30 high, it runs from x 2 to 8 and from y 2 to 28.
        option.rect = QRect(width() / 2 - 3, 2, 6, height() - 4);
        option.state |= QStyle::State_Horizontal;
        style()->drawPrimitive(QStyle::PE_IndicatorToolBarSeparator, &option, &painter, this);
    }

private:
    bool line_;
};

// Screen readers pass over a gap as a separator instead of meeting an
// unnamed control between the buttons.
QAccessibleInterface* gapAccessible(const QString&, QObject* object)
{
    // Returning nullptr for anything that is not a gap leaves every other object to Qt's own
    // accessible interfaces.
    auto* gap = dynamic_cast<ToolbarGap*>(object);
    return gap ? new QAccessibleWidget(gap, QAccessible::Separator) : nullptr;
}

// The View menu's column items and the columns they show.
constexpr std::pair<int, int> catalogColumnCommands[] = {
    {res::CmdColumnGame, ColGame},
    {res::CmdColumnStatus, ColStatus},
    {res::CmdColumnSaveType, ColSaveType},
};

// This is the default folder chooser. A cancelled dialog gives an empty string, which becomes
// nullopt. The chosen path is turned into local 8-bit file-name encoding, because the settings
// keep folders as std::string.
std::optional<std::string> chooseWithDialog(QWidget* parent, const QString& prompt, const std::string& start)
{
    const QString folder = QFileDialog::getExistingDirectory(parent, prompt, QFile::decodeName(start.c_str()),
                                                             QFileDialog::ShowDirsOnly);
    if (folder.isEmpty()) return std::nullopt;
    return QFile::encodeName(folder).toStdString();
}

} // namespace

MainWindow::MainWindow() : MainWindow(Options()) {}

// notices_ binds to *ownNotices_ when no sink is passed, so ownNotices_ has to be declared before
// notices_ for it to exist at that point.
MainWindow::MainWindow(Options options)
    : options_(std::move(options)),
      ownNotices_(options_.notices ? nullptr : std::make_unique<MessageBoxNotices>()),
      notices_(options_.notices ? *options_.notices : *ownNotices_)
{
    const QString appName = QString::fromLatin1(res::loadString(res::StrAppName));
    setObjectName(appName);
    setWindowTitle(appName);
    setWindowIcon(res::programIcon());
    // A chooser passed in options is kept; without one, the file dialog is used.
    if (!options_.chooseFolder) options_.chooseFolder = chooseWithDialog;

    buildMenus();
    // settingsRead_ and the copy in settingsAtStart_ are what closeEvent uses later to decide
    // whether writing back is allowed.
    settingsRead_ = initSettings(settings_, notices_, options_.settingsFile);
    settingsAtStart_ = settings_;
    // This must follow both buildMenus and initSettings, because it checks actions the menus
    // created from the values just read.
    syncChecks();
    buildToolbar();

    romList_ = new RomList(settings_, notices_, this);
    // romList_ must already exist here, because loading marks the list's catalogs in use and
    // refreshes its catalog cells. The lookups set below dereference catalogs_ only when called,
    // by which time it is set.
    loadCatalogs();
    // The set is only replaced on the UI thread while no job runs, so a job's
    // rescan reads a steady one.
    romList_->setCatalogLookup([this](const std::vector<RomEntry>& rows) {
        return lookUpRowCatalogs(rows, *catalogs_, &cache::Database::user());
    });
    romList_->setVerifiedCells([this](const std::vector<RomEntry>& rows, const std::vector<catalog::Match>& matches) {
        return verifiedRowCatalogs(rows, matches, *catalogs_);
    });
    RomListView* view = romList_->createRomListView(this);
    setCentralWidget(view);
    connect(romList_, &RomList::contextMenuRequested, this, &MainWindow::showContextMenu);
    // Return or a double click on a row opens it, as file browsers do.
    connect(view, &RomListView::openRequested, this, [this] { runCommand(res::CmdProperties); });
    // A folder dropped on the list is opened as if chosen with Open.
    connect(view, &RomListView::folderDropped, this,
            [this](const QString& folder) { openRomsDir(QFile::encodeName(folder).toStdString()); });
    // A patch dropped on a row opens Apply Patch for it, once the drop has
    // returned (the dragging program is not held while the dialog is open).
    connect(
        view, &RomListView::patchDropped, this,
        [this](const QString& patch) { runApplyPatch(this, *romList_, settings_, *catalogs_, patch); },
        Qt::QueuedConnection);
    romList_->setupRomList();
    // A column is hidden when bit (1u << column) is set in HiddenColumns. For example, column 2 is
    // hidden when HiddenColumns contains 4.
    for (const auto& [command, column] : catalogColumnCommands)
        romList_->setColumnShown(column, !(settings_.HiddenColumns & (1u << column)));
    // This comes after romList_ is made, because the status label is handed to the list.
    buildStatusBar();
    // A cache another program holds locked: said in the status bar until the
    // next command, which tries it again.
    cache::Database::setUncachedListener([self = QPointer<MainWindow>(this)] {
        // The message is queued through qApp, so the status bar is touched only on the
        // application's thread whichever thread calls the listener. The QPointer drops the message
        // if the window is already gone.
        QMetaObject::invokeMethod(qApp, [self] {
            if (self) self->statusBar()->showMessage(QString::fromLatin1(CacheBusyText));
        }, Qt::QueuedConnection);
    });

    fitFirstGeometry();
    view->setFocus();
}

void MainWindow::fitFirstGeometry()
{
    // The design's size, cut to the screen's free area with room for the frame
    // the window manager adds, so at 200 % or on a small screen it all shows.
    QSize size(920, 600);
    const QScreen* screen = this->screen();
    if (!screen) {
        resize(size);
        return;
    }
    const QRect free = screen->availableGeometry();
    const int side = style()->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth, nullptr, this);
    const int title = style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this);
    const QMargins frame(side, title + side, side, side);
    // Worked example with a 1280x720 free area and frame metrics of 4 and 24: the frame margins
    // are (4, 28, 4, 4), the bound is 1272x688, and 920x600 stays. With an 800x560 free area the
    // size becomes 792x528, then grows back to the minimum size hint, capped at the free size.
    size = size.boundedTo(free.size().shrunkBy(frame)).expandedTo(minimumSizeHint().boundedTo(free.size()));
    resize(size);
    // When the window plus its frame would stick out of the free area, it is moved so that the
    // frame's corner meets the free area's top-left.
    if (!free.contains(QRect(pos(), size).marginsAdded(frame)))
        move(free.topLeft() + QPoint(frame.left(), frame.top()));
}

// Clearing the listener stops the cache from queuing messages for a destroyed window. Messages
// already queued are dropped by the QPointer.
MainWindow::~MainWindow() { cache::Database::setUncachedListener({}); }

void MainWindow::buildMenus()
{
    // There is one QAction per command number, reused when a command appears in several menus.
    // Checking it then shows the same state everywhere, and the toolbar later reuses the same
    // action.
    auto makeAction = [this](const res::MenuItem& item) {
        auto it = actions_.find(item.command);
        if (it != actions_.end()) return it->second;
        auto* action = new QAction(QString::fromLatin1(item.caption), this);
        action->setObjectName(QString::number(item.command));
        action->setData(item.command);
        action->setIconVisibleInMenu(false);
        const int command = item.command;
        connect(action, &QAction::triggered, this, [this, command] { runCommand(command); });
        actions_.emplace(command, action);
        return action;
    };
    // This is a std::function rather than a plain lambda, because it calls itself to fill
    // submenus.
    std::function<void(QMenu*, std::span<const res::MenuItem>)> fill = [&](QMenu* menu,
                                                                             std::span<const res::MenuItem> items) {
        for (const res::MenuItem& item : items) {
            switch (item.kind) {
            case res::MenuItem::Separator: menu->addSeparator(); break;
            case res::MenuItem::Submenu: fill(menu->addMenu(QString::fromLatin1(item.caption)), item.items); break;
            case res::MenuItem::Command: menu->addAction(makeAction(item)); break;
            }
        }
    };
    for (const res::Menu& top : res::mainMenu()) fill(menuBar()->addMenu(QString::fromLatin1(top.caption)), top.items);

    contextMenu_ = new QMenu(QString::fromLatin1(res::ContextMenuName), this);
    contextMenu_->setObjectName(QStringLiteral("102"));
    fill(contextMenu_, res::contextMenu());

    // The shortcut texts are part of the captions; the keys are these.
    actions_.at(res::CmdOpen)->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    actions_.at(res::CmdSelectAll)->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_A));

    for (int toggle : {res::CmdCreateBackups, res::CmdRenameExts, res::CmdShowBackups, res::CmdScanSubdirectories,
                       res::CmdColumnGame, res::CmdColumnStatus, res::CmdColumnSaveType})
        actions_.at(toggle)->setCheckable(true);
    // The group is exclusive, so checking one compression level unchecks the other two. runCommand
    // therefore only ever checks the chosen level.
    levels_ = new QActionGroup(this);
    levels_->setExclusive(true);
    for (int level : {res::CmdLevelMax, res::CmdLevelDefault, res::CmdLevelFast}) {
        actions_.at(level)->setCheckable(true);
        levels_->addAction(actions_.at(level));
    }
}

void MainWindow::syncChecks()
{
    actions_.at(res::CmdScanSubdirectories)->setChecked(settings_.ViewSubdirectories);
    actions_.at(res::CmdCreateBackups)->setChecked(settings_.CreateBackups);
    actions_.at(res::CmdShowBackups)->setChecked(settings_.ViewBackups);
    actions_.at(res::CmdRenameExts)->setChecked(settings_.RenameExts);
    // Only 9 and 1 have their own items; any other stored level, -1 included, shows as Default.
    const int level = settings_.CompressionLevel == 9 ? res::CmdLevelMax
                      : settings_.CompressionLevel == 1 ? res::CmdLevelFast
                                                        : res::CmdLevelDefault;
    actions_.at(level)->setChecked(true);
    for (const auto& [command, column] : catalogColumnCommands)
        actions_.at(command)->setChecked(!(settings_.HiddenColumns & (1u << column)));
}

void MainWindow::buildToolbar()
{
    toolbar_ = new QToolBar(this);
    toolbar_->setObjectName(QString::number(res::IdToolbar));
    toolbar_->setAccessibleName(QStringLiteral("Toolbar"));
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    toolbar_->setIconSize(QSize(res::PictureSize, res::PictureSize));
    toolbar_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    toolbar_->toggleViewAction()->setVisible(false);
    addToolBar(Qt::TopToolBarArea, toolbar_);

    bool keyed = false;
    // keyed comes back false when the strip's colour replacement failed. The icons are still used,
    // and a notice reports it.
    const std::vector<QIcon> pictures = stripIcons(res::BmpToolbar, devicePixelRatioF(), keyed);
    if (!keyed) notices_.notify({"Unable to load toolbar bitmap: Replace Colors", "Error", NoticeIcon::None});

    // A function-local static installs the accessibility factory once per process, however many
    // windows are built.
    static const bool gapsAccessible = (QAccessible::installFactory(gapAccessible), true);
    Q_UNUSED(gapsAccessible);
    toolbar_->addWidget(new ToolbarGap(res::ToolbarIndent, false, toolbar_));
    for (const res::ToolbarEntry& entry : res::toolbarEntries()) {
        // A command of 0 in the table stands for a separator gap, not a button.
        if (entry.command == 0) {
            auto* gap = new ToolbarGap(res::ToolbarSeparatorWidth, true, toolbar_);
            gap->setObjectName(QString::number(res::IdToolbarSeparator));
            toolbar_->addWidget(gap);
            continue;
        }
        QAction* action = actions_.at(entry.command);
        // An entry whose picture index lies outside the loaded strip keeps its action without an
        // icon, rather than indexing past the vector.
        if (static_cast<std::size_t>(entry.picture) < pictures.size())
            action->setIcon(pictures[static_cast<std::size_t>(entry.picture)]);
        const QString tip = QString::fromLatin1(res::toolbarTip(entry.command));
        action->setToolTip(tip);
        toolbar_->addAction(action);
        if (QWidget* button = toolbar_->widgetForAction(action)) button->setAccessibleName(tip);
    }
    // The button that shows the buttons a narrow window has no room for.
    for (QToolButton* more : toolbar_->findChildren<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"))) {
        more->setAccessibleName(QString::fromLatin1(MoreButtonsName));
        more->setToolTip(QString::fromLatin1(MoreButtonsName));
    }
}

void MainWindow::buildStatusBar()
{
    QStatusBar* bar = statusBar();
    bar->setObjectName(QString::number(res::IdStatusBar));
    bar->setSizeGripEnabled(true);
    for (QSizeGrip* grip : bar->findChildren<QSizeGrip*>()) grip->setAccessibleName(QStringLiteral("Size Grip"));
    bar->setAccessibleName(QStringLiteral("Status Bar"));
    statusLabel_ = new QLabel(bar);
    statusLabel_->setObjectName(QStringLiteral("part0"));
    // Its text is what a screen reader should read, so no accessible name.
    statusLabel_->setAccessibleDescription(QStringLiteral("Status"));
    bar->addWidget(statusLabel_, 1);
    romList_->setStatusLabel(statusLabel_);
}

QAction* MainWindow::action(int command) const
{
    auto it = actions_.find(command);
    return it == actions_.end() ? nullptr : it->second;
}

// Returning nullptr suppresses the right-click menu QMainWindow would offer for hiding toolbars.
QMenu* MainWindow::createPopupMenu() { return nullptr; }

void MainWindow::showContextMenu(const QPoint& globalPos) { contextMenu_->popup(globalPos); }

void MainWindow::loadCatalogs()
{
    // This replaces the whole catalog set. It also runs again when the settings dialog stores a
    // catalog file, via the dat.stored callback in runCommand.
    catalogs_ = loadWindowCatalogs(settings_, notices_, options_.emulatorCatalog);
    romList_->setCatalogsInUse(!catalogs_->empty());
    romList_->refreshCatalog();
}

void MainWindow::openFolder()
{
    // The chooser starts at the current folder; on cancel, nothing changes.
    std::optional<std::string> folder =
        options_.chooseFolder(this, QString::fromLatin1(FolderPrompt), settings_.RomsDir);
    if (folder) openRomsDir(std::move(*folder));
}

void MainWindow::openRomsDir(std::string folder)
{
    // At most RomsDirCapacity - 1 bytes are accepted. For example, with a capacity of 260, a
    // 259-byte folder passes and a 260-byte one is refused.
    if (folder.size() >= RomsDirCapacity) {
        // The stored folder has a fixed size; a longer one could not be kept.
        showError(notices_, "Rom Directory Path Too Long.");
        return;
    }
    settings_.RomsDir = std::move(folder);
    // The sort is reset before the refresh, so the new folder's rows are not ordered by the
    // previous folder's choice.
    romList_->resetSort();
    romList_->refreshRomList();
}

void MainWindow::runCommand(int command)
{
    // Every command starts a new cache run and clears any status-bar message, including the busy
    // notice the listener shows.
    cache::Database::beginUserRun();
    statusBar()->clearMessage();
    // The toggle flips the setting and then sets the check from it, so the menu item matches the
    // setting even when runCommand is reached without the action.
    auto toggle = [this, command](bool& setting) {
        setting = !setting;
        actions_.at(command)->setChecked(setting);
    };
    switch (command) {
    case res::CmdExit: close(); break;
    case res::CmdOpen: openFolder(); break;
    case res::CmdRefresh: romList_->refreshRomList(); break;
    case res::CmdSelectAll: romList_->selectAll(); break;
    case res::CmdCreateBackups: toggle(settings_.CreateBackups); break;
    case res::CmdRenameExts: toggle(settings_.RenameExts); break;
    case res::CmdClose:
        // The rows are removed and the folder cleared before the refresh, so the refresh finds no
        // folder and leaves the list empty.
        romList_->deleteAllRows();
        settings_.RomsDir.clear();
        romList_->refreshRomList();
        break;
    // The dialog is not modal and frees itself on close, so each use opens another one.
    case res::CmdAbout: (new AboutDialog(this))->show(); break;
    case res::CmdSettings: {
        SettingsDialog::DatOptions dat;
        dat.chooseFile = options_.chooseDatFile;
        dat.check = checkCatalogFile;
        dat.stored = [this] { loadCatalogs(); };
        // The dialog runs modally. Its callback re-syncs menu checks with whatever it changed in
        // settings_, and dat.stored reloads the catalogs.
        SettingsDialog dialog(settings_, [this] { syncChecks(); }, options_.notices, this, std::move(dat));
        dialog.exec();
        break;
    }
    case res::CmdShowBackups:
        toggle(settings_.ViewBackups);
        romList_->refreshRomList();
        break;
    case res::CmdScanSubdirectories:
        toggle(settings_.ViewSubdirectories);
        romList_->refreshRomList();
        break;
    // The stored levels are 9, -1 and 1; syncChecks maps them back onto these three items.
    case res::CmdLevelMax:
        actions_.at(command)->setChecked(true);
        settings_.CompressionLevel = 9;
        break;
    case res::CmdLevelDefault:
        actions_.at(command)->setChecked(true);
        settings_.CompressionLevel = -1;
        break;
    case res::CmdLevelFast:
        actions_.at(command)->setChecked(true);
        settings_.CompressionLevel = 1;
        break;
    case res::CmdColumnGame:
    case res::CmdColumnStatus:
    case res::CmdColumnSaveType:
        for (const auto& [item, column] : catalogColumnCommands) {
            if (item != command) continue;
            // XOR flips only this column's bit. For example, with HiddenColumns 0 and column 1,
            // the value becomes 2 and that column is hidden.
            settings_.HiddenColumns ^= 1u << column;
            const bool shown = !(settings_.HiddenColumns & (1u << column));
            actions_.at(command)->setChecked(shown);
            romList_->setColumnShown(column, shown);
        }
        break;
    // Each job works on the current list and catalogs at the moment the command runs.
    case res::CmdProperties: openPropertiesDialog(this, *romList_, catalogs_); break;
    case res::CmdVerify: runVerifyDialog(this, *romList_, settings_, *catalogs_); break;
    case res::CmdRenameToCatalog: runCatalogRenameDialog(this, *romList_, settings_, *catalogs_); break;
    case res::CmdApplyPatch: runApplyPatch(this, *romList_, settings_, *catalogs_); break;
    case res::CmdByteswapped:
    case res::CmdBigEndian:
    case res::CmdLittleEndian:
    case res::CmdFixChecksums: runReorderDialog(this, command, *romList_, settings_); break;
    case res::CmdZip:
    case res::CmdUnzip: runArchiveDialog(this, command, *romList_, settings_); break;
    default: break;
    }
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Settings are written only when they were read at start; a write failure is reported, but the
    // close still goes ahead.
    if (settingsRead_) {
        if (!writeSettingsToRegistry(settings_, options_.settingsFile)) showError(notices_, "Writing to Registry.");
    } else {
        // A store that could not be read is left as it is: writing now would put
        // defaults over the values that were never read. Only changes made in
        // this run are lost, and then the user is told.
        Settings stored = settings_;
        stored.CompressionLevel = settingsAtStart_.CompressionLevel; // never stored
        // Any other field that differs means a change made in this run that can no longer be
        // saved.
        if (!(stored == settingsAtStart_))
            showError(notices_, "Writing to Registry.\n" + options_.settingsFile.string() +
                                    " could not be read at start, so it was left unchanged.");
    }
    // The close is always accepted, whether or not the settings were written.
    event->accept();
}

} // namespace kestrin
