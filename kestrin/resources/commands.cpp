/*
 * Lays out the main window's menu bar, the list's context menu and the toolbar as constexpr tables
 * of MenuItem, Menu and ToolbarEntry, with submenus nested through spans. The three accessors
 * return spans over these namespace-scope arrays, so the views stay valid for the whole program.
 * toolbarTip maps each toolbar command to its tip text through loadString.
 */
#include "kestrin/resources/commands.h"

#include <array>

#include "kestrin/resources/strings.h"

namespace kestrin::res {
namespace {

using K = MenuItem::Kind;
// A separator has no caption, command 0 and no items.
constexpr MenuItem separator{K::Separator, {}, 0, {}};

// std::array deduces each menu's length from its items, so adding an entry needs no count changed.
constexpr std::array fileMenu{
    MenuItem{K::Command, "&Open...\tCtrl+O", CmdOpen, {}},
    MenuItem{K::Command, "&Close", CmdClose, {}},
    separator,
    MenuItem{K::Command, "E&xit", CmdExit, {}},
};

// The same three ids appear flat in the context menu and on the toolbar, so every copy fires the
// same command.
constexpr std::array byteOrderMenu{
    MenuItem{K::Command, "&Big Endian", CmdBigEndian, {}},
    MenuItem{K::Command, "Byte&swapped", CmdByteswapped, {}},
    MenuItem{K::Command, "&Little Endian", CmdLittleEndian, {}},
};

// Submenu entries carry command 0 and a span over their nested array.
constexpr std::array editMenu{
    MenuItem{K::Command, "Select &All\tCtrl+A", CmdSelectAll, {}},
    separator,
    MenuItem{K::Submenu, "&Change Byte Order", 0, byteOrderMenu},
    separator,
    MenuItem{K::Command, "&Zip", CmdZip, {}},
    MenuItem{K::Command, "&Unzip", CmdUnzip, {}},
    separator,
    MenuItem{K::Command, "Fi&x Checksums", CmdFixChecksums, {}},
    MenuItem{K::Command, "Apply Pa&tch...", CmdApplyPatch, {}},
    separator,
    MenuItem{K::Command, "&Verify", CmdVerify, {}},
    MenuItem{K::Command, "Rename to Catalog &Name", CmdRenameToCatalog, {}},
};

// The catalog's columns, each shown or hidden by its checked item.
constexpr std::array columnsMenu{
    MenuItem{K::Command, "&Game", CmdColumnGame, {}},
    MenuItem{K::Command, "&Status", CmdColumnStatus, {}},
    MenuItem{K::Command, "Save &Type", CmdColumnSaveType, {}},
};

constexpr std::array viewMenu{
    MenuItem{K::Command, "&Refresh", CmdRefresh, {}},
    separator,
    MenuItem{K::Command, "Show &Backups", CmdShowBackups, {}},
    MenuItem{K::Command, "Scan &Subdirectories", CmdScanSubdirectories, {}},
    MenuItem{K::Submenu, "&Columns", 0, columnsMenu},
    separator,
    MenuItem{K::Command, "Rom &Properties...", CmdProperties, {}},
};

// Shown as the submenu of the Options menu's Zip Compression Level item.
constexpr std::array levelMenu{
    MenuItem{K::Command, "&Max", CmdLevelMax, {}},
    MenuItem{K::Command, "&Default", CmdLevelDefault, {}},
    MenuItem{K::Command, "&Fast", CmdLevelFast, {}},
};

constexpr std::array optionsMenu{
    MenuItem{K::Command, "Auto &Create Backups", CmdCreateBackups, {}},
    MenuItem{K::Command, "Auto &Rename Extensions", CmdRenameExts, {}},
    separator,
    // The trailing blank belongs to the caption.
    MenuItem{K::Submenu, "&Zip Compression Level ", 0, levelMenu},
    MenuItem{K::Command, "&Settings...", CmdSettings, {}},
};

constexpr std::array helpMenu{
    MenuItem{K::Command, "&About Kestrin", CmdAbout, {}},
};

// The order here is the order of the menu bar.
constexpr std::array menuBar{
    Menu{"&File", fileMenu},
    Menu{"&Edit", editMenu},
    Menu{"&View", viewMenu},
    Menu{"&Options", optionsMenu},
    Menu{"&Help", helpMenu},
};

// A flat popup with no submenus; its commands reuse the ids of the main menus.
constexpr std::array context{
    MenuItem{K::Command, "&Refresh", CmdRefresh, {}},
    separator,
    MenuItem{K::Command, "&Big Endian", CmdBigEndian, {}},
    MenuItem{K::Command, "Byte&swapped", CmdByteswapped, {}},
    MenuItem{K::Command, "&Little Endian", CmdLittleEndian, {}},
    separator,
    MenuItem{K::Command, "&Zip", CmdZip, {}},
    MenuItem{K::Command, "&Unzip", CmdUnzip, {}},
    MenuItem{K::Command, "Fi&x Checksums", CmdFixChecksums, {}},
    MenuItem{K::Command, "Apply Pa&tch...", CmdApplyPatch, {}},
    separator,
    MenuItem{K::Command, "&Verify", CmdVerify, {}},
    MenuItem{K::Command, "Rename to Catalog &Name", CmdRenameToCatalog, {}},
    separator,
    MenuItem{K::Command, "Rom &Properties...", CmdProperties, {}},
};

// The size is written out as 11, so adding an entry means changing it too. Separators are {0, -1};
// the buttons use strip pictures 0 to 4 and 6 to 8, leaving 5 unused.
constexpr std::array<ToolbarEntry, 11> toolbar{{
    {CmdOpen, 0},
    {CmdRefresh, 1},
    {0, -1},
    {CmdBigEndian, 2},
    {CmdByteswapped, 3},
    {CmdLittleEndian, 4},
    {0, -1},
    {CmdZip, 6},
    {CmdUnzip, 7},
    {0, -1},
    {CmdProperties, 8},
}};

} // namespace

// Each accessor returns a span over one of the constexpr arrays above.
std::span<const Menu> mainMenu() { return menuBar; }
std::span<const MenuItem> contextMenu() { return context; }
std::span<const ToolbarEntry> toolbarEntries() { return toolbar; }

// The cases match the eight commands in the toolbar table, so a new toolbar command without a case
// here gets the default text.
std::string_view toolbarTip(int command)
{
    switch (command) {
    case CmdOpen: return loadString(StrTipOpen);
    case CmdRefresh: return loadString(StrTipRefresh);
    case CmdProperties: return loadString(StrTipProperties);
    case CmdByteswapped: return loadString(StrTipByteswapped);
    case CmdBigEndian: return loadString(StrTipBigEndian);
    case CmdLittleEndian: return loadString(StrTipLittleEndian);
    case CmdZip: return loadString(StrTipZip);
    case CmdUnzip: return loadString(StrTipUnzip);
    default: return "Nothing";
    }
}

} // namespace kestrin::res
