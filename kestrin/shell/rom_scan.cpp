#include "kestrin/shell/rom_scan.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <numeric>
#include <thread>

#include "kestrin/engine/byte_size.h"
#include "common/platform/files.h"
#include "kestrin/engine/notices.h"
#include "kestrin/engine/reorder.h"
#include "kestrin/archives/archives.h"

namespace kestrin {

std::string_view pathFileName(std::string_view path) { return platform::files::fileNameOf(path); }

std::string_view entryFileName(std::string_view entryName)
{
    const auto slash = entryName.find_last_of("/\\");
    return slash == std::string_view::npos ? entryName : entryName.substr(slash + 1);
}

std::string_view pathExtension(std::string_view fileName) { return fileExtension(fileName); }

int compareNoCase(std::string_view a, std::string_view b)
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        auto fold = [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return (u >= 'A' && u <= 'Z') ? u + ('a' - 'A') : u;
        };
        const int ca = fold(a[i]);
        const int cb = fold(b[i]);
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

std::string romCellText(const RomEntry& entry, int column)
{
    switch (column) {
    case ColFileName: return std::string(romFileName(entry));
    case ColExt: return std::string(pathExtension(romFileName(entry)));
    case ColByteOrder: return byteOrderName(entry.byteOrder);
    case ColRegion: return regionName(entry.header.countryCode);
    case ColSize: return formatByteSize(entry.fileSize);
    case ColZipFileName: return std::string(pathFileName(entry.archivePath));
    default: return {};
    }
}

std::string catalogCellText(const RowCatalog& catalog, int column)
{
    switch (column) {
    case ColGame: return catalog.game;
    case ColStatus: return catalog.status;
    case ColSaveType: return catalog.saveType;
    default: return {};
    }
}

namespace {

int compareNumbers(std::uint32_t a, std::uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Region names are compared as the list shows them, cut to 19 characters.
constexpr std::size_t RegionKeyCapacity = 20;

int compareKeys(const RomEntry& a, const RomEntry& b, int column)
{
    switch (column) {
    case ColExt:
        return compareNoCase(pathExtension(romFileName(a)), pathExtension(romFileName(b)));
    case ColByteOrder:
        return compareNumbers(a.byteOrder, b.byteOrder);
    case ColRegion:
        return compareNoCase(regionName(a.header.countryCode, RegionKeyCapacity),
                             regionName(b.header.countryCode, RegionKeyCapacity));
    case ColSize:
        return compareNumbers(a.fileSize, b.fileSize);
    case ColZipFileName:
        return compareNoCase(pathFileName(a.archivePath), pathFileName(b.archivePath));
    default:
        return compareNoCase(romFileName(a), romFileName(b));
    }
}

bool equalsNoCase(std::string_view a, std::string_view b) { return a.size() == b.size() && compareNoCase(a, b) == 0; }

// Text after the last dot of a name, without the dot.
std::string_view bareExtension(std::string_view name)
{
    const auto ext = pathExtension(name);
    return ext.empty() ? ext : ext.substr(1);
}

} // namespace

int compareRomEntries(const RomEntry& first, const RomEntry& second, int column, bool descending)
{
    const RomEntry& a = descending ? second : first;
    const RomEntry& b = descending ? first : second;
    if (const int key = compareKeys(a, b, column)) return key;
    return compareNoCase(romFileName(first), romFileName(second));
}

std::vector<int> sortedRowOrder(const std::vector<RomEntry>& rows, int column, bool descending)
{
    return sortedRowOrder(rows, {}, column, descending);
}

std::vector<int> sortedRowOrder(const std::vector<RomEntry>& rows, const std::vector<RowCatalog>& catalog,
                                int column, bool descending)
{
    // Keys are folded for case once, so the sort compares ready values.
    struct Key {
        std::uint32_t number = 0;
        std::string text;
        std::string name;
    };
    auto folded = [](std::string_view text) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        return out;
    };
    std::vector<Key> keys(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const RomEntry& e = rows[i];
        Key& k = keys[i];
        k.name = folded(romFileName(e));
        switch (column) {
        case ColExt: k.text = folded(pathExtension(romFileName(e))); break;
        case ColByteOrder: k.number = e.byteOrder; break;
        case ColRegion: k.text = folded(regionName(e.header.countryCode, RegionKeyCapacity)); break;
        case ColSize: k.number = e.fileSize; break;
        case ColZipFileName: k.text = folded(pathFileName(e.archivePath)); break;
        case ColGame:
        case ColStatus:
        case ColSaveType:
            if (i < catalog.size()) k.text = folded(catalogCellText(catalog[i], column));
            break;
        default: break; // the name is the key itself
        }
    }
    const bool byName = column < ColExt || column >= ListColumnCount;
    std::vector<int> order(rows.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int ia, int ib) {
        const Key& a = keys[static_cast<std::size_t>(descending ? ib : ia)];
        const Key& b = keys[static_cast<std::size_t>(descending ? ia : ib)];
        if (byName) return a.name < b.name;
        if (a.number != b.number) return a.number < b.number;
        if (const int c = a.text.compare(b.text)) return c < 0;
        // Ties go by ascending name whatever the direction.
        return keys[static_cast<std::size_t>(ia)].name < keys[static_cast<std::size_t>(ib)].name;
    });
    return order;
}

RomScanner::RomScanner(const Settings& settings, Notices& notices) : settings_(settings), notices_(notices) {}

bool RomScanner::scanRomFolder(const std::string& folder)
{
    // A FIFO named like a folder cannot stall the scan: the seam never blocks on one.
    platform::files::OpenFolder dir;
    if (!dir.open(folder)) {
        skipped_.push_back({folder, errno});
        return false;
    }
    const auto identity = dir.identity();
    if (!identity) return false;
    if (!visited_.insert(*identity).second) return true; // reached again through a link: its rows are there
    std::vector<platform::files::FolderEntry> listed;
    if (!dir.list(listed)) {
        skipped_.push_back({folder, errno});
        return false;
    }

    // The folder's entries in their order; plain files are probed after the
    // read, several at a time (opening thousands of files is mostly system
    // time, which spreads over the cores), then every row goes in in order.
    struct Item {
        enum Kind { Plain, Archive, Folder } kind;
        std::string path;
        RomEntry entry;
        bool probed = false;
        RecordingNotices notices;
    };
    std::vector<Item> items;
    for (const platform::files::FolderEntry& item : listed) {
        const std::string_view name(item.name);
        std::string full = platform::files::joinedPath(folder, name);
        if (full.size() >= platform::files::LongestPath) { // cannot be opened as one path
            skipped_.push_back({full, ENAMETOOLONG});
            continue;
        }
        if (platform::files::isTemporaryName(name)) {
            // Our own unfinished file, never a ROM: one left by a crash is cleared away.
            platform::files::removeStaleTemporary(full);
            continue;
        }

        if (item.kind == platform::files::EntryKind::Folder) {
            if (settings_.ViewSubdirectories) items.push_back({Item::Folder, full, {}, false, {}});
            continue; // a folder never becomes a row
        }
        if (item.kind != platform::files::EntryKind::Regular) continue; // FIFOs, devices and sockets are never opened
        // Numbered backups ("Game.v64.bak.~2~", beside the user's own) are backups too.
        if (!settings_.ViewBackups
            && equalsNoCase(bareExtension(platform::files::withoutBackupNumber(name)), settings_.ExtBackup))
            continue;
        items.push_back({isArchiveFileName(full) ? Item::Archive : Item::Plain, full, {}, false, {}});
    }

    const int folderFd = dir.at();
    std::atomic<std::size_t> next{0};
    auto probeSome = [&] {
        constexpr std::size_t Batch = 64;
        for (;;) {
            const std::size_t from = next.fetch_add(Batch);
            if (from >= items.size()) return;
            for (std::size_t i = from; i < std::min(items.size(), from + Batch); ++i) {
                Item& it = items[i];
                if (it.kind != Item::Plain) continue;
                it.entry.path = it.path;
                it.probed = probeRomFileAt(folderFd, dir.nameFor(it.path), it.entry, it.notices);
            }
        }
    };
    // A helper pays for itself only over many files.
    constexpr std::size_t FilesPerHelper = 512;
    const unsigned helpers = std::min<std::size_t>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u) - 1,
                                                   items.size() / FilesPerHelper);
    std::vector<std::thread> threads;
    for (unsigned k = 0; k < helpers; ++k) threads.emplace_back(probeSome);
    probeSome();
    for (std::thread& t : threads) t.join();

    for (Item& it : items) {
        switch (it.kind) {
        case Item::Folder: scanRomFolder(it.path); break;
        case Item::Archive: addRomFile(it.path, folderFd, dir.nameFor(it.path)); break;
        case Item::Plain:
            for (const Notice& notice : it.notices.notices) notices_.notify(notice);
            if (it.probed) entries_.push_back(std::move(it.entry));
            break;
        }
    }
    return true;
}

bool RomScanner::addRomFile(const std::string& path)
{
    return addRomFile(path, platform::files::CurrentFolder, path.c_str());
}

bool RomScanner::addRomFile(const std::string& path, int folderFd, const char* name)
{
    RomEntry entry;
    entry.path = path;
    if (isArchiveFileName(path)) {
        bool added = false;
        std::size_t cursor = 0;
        while (probeArchivedRom(entry, cursor)) {
            entries_.push_back(std::move(entry));
            added = true;
            entry = RomEntry();
            entry.path = path;
        }
        return added;
    }
    if (!probeRomFileAt(folderFd, name, entry, notices_)) return false;
    entries_.push_back(std::move(entry));
    return true;
}

std::vector<RomEntry> scanRomsDir(const Settings& settings, Notices& notices)
{
    RomScanner scanner(settings, notices);
    if (!settings.RomsDir.empty()) scanner.scanRomFolder(settings.RomsDir);
    return std::move(scanner.entries());
}

} // namespace kestrin
