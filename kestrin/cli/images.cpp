#include "kestrin/cli/images.h"

#include <algorithm>

#include "kestrin/shell/rom_scan.h"

namespace kestrin::cmdline {

std::string itemName(const RomEntry& entry)
{
    return entry.inArchive ? entry.archivePath + ":" + entry.path : entry.path;
}

void findImages(Session& session, const std::string& path, const std::vector<std::string>& entryNames,
                std::vector<RomEntry>& out, Tally& tally)
{
    session.notices.setItem(path);
    RomScanner scanner(session.settings, session.notices);
    scanner.addRomFile(path);
    std::vector<RomEntry>& rows = scanner.entries();
    if (rows.empty()) {
        session.complain(path + ": no N64 image there");
        ++tally.notFound;
        return;
    }
    // Entry names pick from an archive; a plain image is taken whole.
    if (!rows.front().inArchive || entryNames.empty()) {
        for (RomEntry& row : rows) out.push_back(std::move(row));
        return;
    }
    for (const std::string& name : entryNames) {
        auto match = std::find_if(rows.begin(), rows.end(), [&](const RomEntry& r) { return r.path == name; });
        if (match == rows.end())
            match = std::find_if(rows.begin(), rows.end(),
                                 [&](const RomEntry& r) { return compareNoCase(r.path, name) == 0; });
        if (match != rows.end()) {
            out.push_back(*match);
        } else {
            session.complain(path + ":" + name + ": no N64 image of that name in the archive");
            ++tally.notFound;
        }
    }
}

std::uint64_t totalSize(const std::vector<RomEntry>& rows)
{
    std::uint64_t total = 0;
    for (const RomEntry& row : rows) total += row.fileSize;
    return total;
}

} // namespace kestrin::cmdline
