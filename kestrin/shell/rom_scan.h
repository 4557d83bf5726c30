#pragma once
// Building the rows of the ROM list from the folder on disk. Plain C++ so the
// scan can run on a job's worker thread; the window only takes the result.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/platform/files.h"
#include "kestrin/engine/rom.h"
#include "kestrin/settings/settings.h"

namespace kestrin {

class Notices;

// The list's six columns, in their fixed order.
enum RomColumn : int {
    ColFileName = 0,
    ColExt = 1,
    ColByteOrder = 2,
    ColRegion = 3,
    ColSize = 4,
    ColZipFileName = 5,
    RomColumnCount = 6,
};

// The catalog's three columns follow the file columns. The command line's
// list keeps to the six file columns.
enum CatalogColumn : int {
    ColGame = 6,
    ColStatus = 7,
    ColSaveType = 8,
    ListColumnCount = 9,
};

// What the catalog columns of one row show, worked out once when the row is
// listed or verified: the game's catalog name (UTF-8), the dump status and the
// save type in the program's words.
struct RowCatalog {
    std::string game;
    std::string status;
    std::string saveType;
    bool confirmed = false; // by the image's hash; otherwise the header's candidate
    bool operator==(const RowCatalog&) const = default;
};

// The text of a catalog cell (ColGame, ColStatus, ColSaveType), else empty.
std::string catalogCellText(const RowCatalog& catalog, int column);

// What follows the last '/' of a file path.
std::string_view pathFileName(std::string_view path);
// Entry names inside archives may use either separator.
std::string_view entryFileName(std::string_view entryName);
// The extension of a file-name part by the rename's rule (fileExtension).
std::string_view pathExtension(std::string_view fileName);
// ASCII letters compared without case; other bytes by value.
int compareNoCase(std::string_view a, std::string_view b);

// The text of one list cell as bytes; the window decodes names for display,
// the command line prints them as they are.
std::string romCellText(const RomEntry& entry, int column);
// The same without a copy: a view of the record or of fixed text; the size is
// written into `scratch`, which the view then shows.
std::string_view romCellView(const RomEntry& entry, int column, std::string& scratch);

// <0, 0 or >0. Ties are broken by ascending file name, whatever the direction.
int compareRomEntries(const RomEntry& first, const RomEntry& second, int column, bool descending);

// The rows' order for a column and direction, that of compareRomEntries, with
// each row's key worked out once (a sort of 10,000 rows would otherwise fold
// every name some 28 times): row indexes, first to last.
std::vector<int> sortedRowOrder(const std::vector<RomEntry>& rows, int column, bool descending);
// The same over the catalog columns too; `catalog` runs beside `rows` (a
// shorter one leaves the rest blank).
std::vector<int> sortedRowOrder(const std::vector<RomEntry>& rows, const std::vector<RowCatalog>& catalog,
                                int column, bool descending);

class RomScanner {
public:
    RomScanner(const Settings& settings, Notices& notices);

    // Adds a row for every image found; false when folder is not a folder or
    // cannot be listed. Recursion (ViewSubdirectories) never enters a folder
    // twice, so links back into the tree cannot make it loop.
    bool scanRomFolder(const std::string& folder);
    // Probes one file (or the images inside one archive); true when at least
    // one row was added.
    bool addRomFile(const std::string& path);

    std::vector<RomEntry>& entries() { return entries_; }
    // Folders that could not be listed and names too long to open, with the
    // errno that says why; the list passes them over, a terminal tells them.
    struct Skipped {
        std::string path;
        int error;
    };
    const std::vector<Skipped>& skipped() const { return skipped_; }

private:
    // path is the row's full path; the file is opened as name in folderFd.
    bool addRomFile(const std::string& path, int folderFd, const char* name);
    const Settings& settings_;
    Notices& notices_;
    std::vector<RomEntry> entries_;
    std::vector<Skipped> skipped_;
    std::set<platform::files::FileIdentity> visited_; // each folder scanned once
};

// The whole scan of RomsDir: empty when it is not an existing folder.
std::vector<RomEntry> scanRomsDir(const Settings& settings, Notices& notices);

} // namespace kestrin
