// list: the rows the window's list shows for a folder, in its default order.
#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/cli/exit_codes.h"
#include "common/platform/files.h"
#include "kestrin/cli/commands.h"
#include "kestrin/cli/output.h"
#include "kestrin/shell/rom_scan.h"

namespace kestrin::cmdline {
namespace {

// The list's column captions, in column order.
constexpr const char* Captions[RomColumnCount] = {"File Name", "Ext", "Byte Order", "Region", "Size",
                                                  "Zip File Name"};
// The JSON keys of the same columns.
constexpr const char* Keys[RomColumnCount] = {"fileName", "ext", "byteOrder", "region", "size", "zipFileName"};

// Empty when path is a folder; else why it is not one.
std::string whyNotAFolder(const std::string& path)
{
    // Reads errno right after the status lookup fails, so the reason told is that lookup's own; a
    // path that exists but is a file gets the fixed text instead.
    const auto info = platform::files::statusOfPath(path);
    if (!info) return platform::files::failureReason(errno);
    if (!info->folder) return "not a folder";
    return {};
}

} // namespace

// Lists on a copy of the stored settings with this run's switches laid over it. Exit codes: Usage
// when there is no folder at all, and Failed when the folder is not one or any file was skipped.
// Otherwise NothingFound for zero rows and Done for some.
int runList(Session& session, const ListOptions& options)
{
    // A copy, so DIR, --subfolders and --backups change only this run and the session's settings
    // stay as loaded.
    Settings settings = session.settings;
    if (options.folder) settings.RomsDir = *options.folder;
    if (options.subfolders) settings.ViewSubdirectories = *options.subfolders;
    if (options.backups) settings.ViewBackups = *options.backups;
    if (settings.RomsDir.empty()) {
        session.complain("no folder given and none stored (settings set RomsDir FOLDER)");
        return ::cli::Usage;
    }
    // Any non-empty reason means the path can't be scanned; it is told with the path and the run
    // stops before scanning.
    if (const std::string why = whyNotAFolder(settings.RomsDir); !why.empty()) {
        session.complain(settings.RomsDir + ": not a folder: " + why);
        return ::cli::Failed;
    }

    // The scanner gets the overridden settings, so ViewSubdirectories and ViewBackups come from
    // the switches when they are given.
    RomScanner scanner(settings, session.notices);
    scanner.scanRomFolder(settings.RomsDir);
    const std::vector<RomEntry> found = std::move(scanner.entries());
    // What the window passes over in silence, a terminal user is told.
    for (const RomScanner::Skipped& skipped : scanner.skipped())
        session.complain(skipped.path + ": not listed: " + platform::files::failureReason(skipped.error));
    // The window's first order: by file name, ascending.
    std::vector<const RomEntry*> rows;
    // rows holds pointers into found, so found must stay alive and unchanged while rows is used.
    rows.reserve(found.size());
    // Each index is a position in found, turned into a pointer so no entry is copied.
    for (const int index : sortedRowOrder(found, ColFileName, false)) rows.push_back(&found[std::size_t(index)]);

    // JSON prints an array even when it is empty, as []; the text table is printed only when there
    // is at least one row.
    if (options.json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const RomEntry* entry : rows) {
            const RomEntry& row = *entry;
            nlohmann::ordered_json item;
            for (int column = 0; column < RomColumnCount; ++column) item[Keys[column]] = romCellText(row, column);
            // For an image inside an archive, path is the archive file and entry is the image's
            // name within it; a plain file has no entry key.
            const std::string& path = row.inArchive ? row.archivePath : row.path;
            item["path"] = path;
            // Adds pathBytes only when the name is not valid UTF-8.
            addNameBytes(item, "path", path);
            if (row.inArchive) {
                item["entry"] = row.path;
                addNameBytes(item, "entry", row.path);
            }
            item["bytes"] = row.fileSize;
            list.push_back(std::move(item));
        }
        printJson(list);
    } else if (!rows.empty()) {
        Table table(RomColumnCount);
        table.add(std::vector<std::string>(std::begin(Captions), std::end(Captions)));
        std::string size;
        std::string_view cells[RomColumnCount];
        for (const RomEntry* entry : rows) {
            // romCellView may point a cell into the shared size buffer; table.add copies each
            // cell's text, so size and cells can be reused for the next row.
            for (int column = 0; column < RomColumnCount; ++column) cells[column] = romCellView(*entry, column, size);
            table.add(cells);
        }
        table.print();
    }
    // The count is said in both output modes, after the listing.
    session.say(std::to_string(rows.size()) + " Rom(s)");
    // A skipped file makes the run fail even when other rows were listed.
    if (!scanner.skipped().empty()) return ::cli::Failed;
    return rows.empty() ? ::cli::NothingFound : ::cli::Done;
}

} // namespace kestrin::cmdline
