#pragma once
// Command, control and picture ids with their fixed numbers, and the menus of
// the main window as data: the window builds its menu bar and context menu
// from these tables, and tests compare against them.
#include <span>
#include <string_view>

namespace kestrin::res {

enum Command : int {
    CmdExit = 40001,
    CmdOpen = 40002,
    CmdProperties = 40003,
    CmdRefresh = 40004,
    CmdSelectAll = 40005,
    CmdCreateBackups = 40006,
    CmdRenameExts = 40007,
    CmdByteswapped = 40008,
    CmdBigEndian = 40009,
    CmdLittleEndian = 40010,
    CmdClose = 40011,
    CmdAbout = 40012,
    CmdSettings = 40013,
    CmdShowBackups = 40014,
    CmdScanSubdirectories = 40015,
    CmdZip = 40017,
    CmdUnzip = 40018,
    CmdLevelMax = 40020,
    CmdLevelDefault = 40021,
    CmdLevelFast = 40022,
    CmdFixChecksums = 40023,
    CmdVerify = 40024,
    CmdRenameToCatalog = 40025,
    CmdColumnGame = 40026,
    CmdColumnStatus = 40027,
    CmdColumnSaveType = 40028,
    CmdApplyPatch = 40029,
};

// A batch worker ends its dialog with this private command.
inline constexpr int JobFinished = 3001;

enum ControlId : int {
    IdRomList = 2000,
    IdToolbar = 2001,
    IdStatusBar = 2002,
    IdToolbarSeparator = 2003,
};

enum DialogId : int {
    DlgReorderProgress = 108,
    DlgSettings = 109,
    DlgProperties = 110,
    DlgAbout = 112,
    DlgZipProgress = 114,
    DlgCatalogProgress = 115, // Verify and Rename to Catalog Name
};

// Settings dialog controls (dialog 109).
enum SettingsControl : int {
    IdOk = 1,
    IdCancel = 2,
    IdCreateBackupsBox = 1400,
    IdRenameExtsBox = 1401,
    IdExtByteswapped = 1402,
    IdExtBigEndian = 1403,
    IdExtLittleEndian = 1404,
    IdExtBackup = 1405,
    IdDefaults = 1406,
    IdDatFiles = 1407,
    IdAddDat = 1408,
    IdRemoveDat = 1409,
};

enum PictureId : int {
    BmpToolbar = 104,     // 144 x 16, nine pictures
    BmpFlags = 105,       // 144 x 16, nine region flags
    BmpByteOrders = 106,  // 64 x 16, four byte-order arrows
    BmpAbout = 111,       // 174 x 138
    BmpArchive = 113,     // 32 x 16, ZIP and 7z archive icons
    IconProgram = 101,
};

struct MenuItem {
    enum Kind { Command, Separator, Submenu };
    Kind kind = Command;
    std::string_view caption;     // '&' marks the mnemonic; '\t' starts the shortcut text
    int command = 0;              // Command only
    std::span<const MenuItem> items; // Submenu only
};

struct Menu {
    std::string_view caption;
    std::span<const MenuItem> items;
};

// The menu bar, left to right.
std::span<const Menu> mainMenu();
// The list's context menu (its single popup).
std::span<const MenuItem> contextMenu();
inline constexpr std::string_view ContextMenuName = "Context Menu";

// Toolbar entries in order; a command of 0 is a 30-pixel separator.
struct ToolbarEntry {
    int command;
    int picture; // index into the toolbar strip
};
std::span<const ToolbarEntry> toolbarEntries();
inline constexpr int ToolbarSeparatorWidth = 30;
inline constexpr int ToolbarIndent = 5;

// Tool tip of a toolbar command; "Nothing" for any other id.
std::string_view toolbarTip(int command);

} // namespace kestrin::res
