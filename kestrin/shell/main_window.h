#pragma once
// The main window: menu bar, toolbar, ROM list and status bar, and the table
// that carries out every menu, toolbar, context-menu and shortcut command.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QMainWindow>

#include "kestrin/shell/rom_list.h"
#include "kestrin/shell/settings_dialog.h"
#include "kestrin/settings/settings.h"

class QActionGroup;
class QLabel;
class QMenu;
class QToolBar;

namespace kestrin {

class Notices;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // Returns the chosen folder as bytes, or nothing when the user cancelled.
    using FolderChooser =
        std::function<std::optional<std::string>(QWidget* parent, const QString& prompt, const std::string& start)>;

    struct Options {
        std::filesystem::path settingsFile = defaultSettingsPath();
        Notices* notices = nullptr;  // null: message boxes
        FolderChooser chooseFolder;  // empty: the platform's folder dialog
        SettingsDialog::FileChooser chooseDatFile; // empty: the platform's file dialog
        // None: the system's emulator catalog when installed; an empty path: none.
        std::optional<std::filesystem::path> emulatorCatalog;
    };

    MainWindow();
    explicit MainWindow(Options options);
    ~MainWindow() override;

    static constexpr const char* FolderPrompt = "Select the folder where your ROMs are located.";
    // The toolbar's overflow button, for screen readers and its tip.
    static constexpr const char* MoreButtonsName = "More Buttons";
    // In the status bar while another program holds the cache locked.
    static constexpr const char* CacheBusyText = "The cache is busy (another program holds it locked): not cached.";

    void runCommand(int command);
    QAction* action(int command) const;
    QMenu* contextMenu() const { return contextMenu_; }
    QToolBar* toolbar() const { return toolbar_; }
    RomList& romList() { return *romList_; }
    Settings& settings() { return settings_; }
    // The catalogs the list and the catalog jobs match against.
    const catalog::CatalogSet& catalogs() const { return *catalogs_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    // No toolbar visibility menu: only the list has a context menu.
    QMenu* createPopupMenu() override;

private:
    void buildMenus();
    void buildToolbar();
    void buildStatusBar();
    void fitFirstGeometry();
    void syncChecks();
    void openFolder();
    // Lists `folder` (bytes), or says why it cannot be kept.
    void openRomsDir(std::string folder);
    void showContextMenu(const QPoint& globalPos);
    // Reads the catalogs again (start, a changed DAT list) and the rows' cells with them.
    void loadCatalogs();

    Options options_;
    std::unique_ptr<Notices> ownNotices_;
    Notices& notices_;
    Settings settings_;
    bool settingsRead_ = true;  // false: the store is never written (see closeEvent)
    Settings settingsAtStart_;
    std::map<int, QAction*> actions_;
    QActionGroup* levels_ = nullptr;
    QMenu* contextMenu_ = nullptr;
    QToolBar* toolbar_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    RomList* romList_ = nullptr;
    std::shared_ptr<const catalog::CatalogSet> catalogs_;
};

} // namespace kestrin
