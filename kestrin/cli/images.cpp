#include "kestrin/cli/images.h"

#include <algorithm>
#include <cerrno>

#include "kestrin/archives/archive_diagnosis.h"
#include "common/platform/files.h"
#include "kestrin/shell/rom_scan.h"

namespace kestrin::cmdline {
namespace {

// Why `path` gave no image, in the user's terms: the list passes such files
// over in silence, but a file named on the command line deserves a reason.
std::string whyNoImage(const std::string& path)
{
    const auto info = platform::files::statusOfPath(path);
    if (!info) return platform::files::failureReason(errno);
    if (info->folder) return "is a folder (list takes folders)";
    if (!info->regular) return "not a regular file";
    {
        const platform::files::Fd fd = platform::files::openForReadingAt(platform::files::CurrentFolder, path.c_str());
        if (!fd) return platform::files::failureReason(errno);
    }
    if (std::string archive = whyNoImageInArchive(path); !archive.empty()) return archive;
    const auto size = static_cast<unsigned long long>(info->size);
    if (size < RomSizeUnit || size % RomSizeUnit != 0 || size > 0xFFFFFFFFull)
        return "its size (" + std::to_string(size) + " bytes) is not an image's (a whole number of MiB)";
    return "it does not start like an N64 image in any byte order";
}

} // namespace

std::string itemName(const RomEntry& entry)
{
    return entry.inArchive ? entry.archivePath + ":" + entry.path : entry.path;
}

void tellNoImage(Session& session, const std::string& path, Tally& tally)
{
    session.complain(path + ": no N64 image there: " + whyNoImage(path));
    ++tally.notFound;
}

void findImages(Session& session, const std::string& path, const std::vector<std::string>& entryNames,
                std::vector<RomEntry>& out, Tally& tally)
{
    // The same file twice (a.v64 ./a.v64) is one file: converting it twice
    // would fail the second time, as it no longer holds the listed order.
    if (!session.firstMention(path)) return;
    session.notices.setItem(path);
    RomScanner scanner(session.settings, session.notices);
    scanner.addRomFile(path);
    std::vector<RomEntry>& rows = scanner.entries();
    if (rows.empty()) {
        tellNoImage(session, path, tally);
        return;
    }
    // Entry names pick from an archive; a plain image given with them is
    // refused, since the user meant something that is not there.
    if (!rows.front().inArchive && !entryNames.empty()) {
        session.complain(path + ": not an archive; --entry picks images inside a ZIP or 7z archive");
        ++tally.notFound;
        return;
    }
    if (entryNames.empty()) {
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
