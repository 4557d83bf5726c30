// Images inside archives: listing, loading for a conversion, and putting the
// converted image back.
#include <algorithm>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include <strings.h>
#include <sys/stat.h>

#include "kestrin/archives/archive_files.h"
#include "kestrin/archives/archives.h"
#include "kestrin/archives/sevenzip_archive.h"
#include "kestrin/archives/sevenzip_rom.h"
#include "kestrin/archives/zip_archive.h"
#include "kestrin/engine/file_io.h"

namespace kestrin {

namespace {

// One archive's accepted images, read in a single open. Reopening the archive
// for every image costs a whole directory read per call, which made listing
// grow with the square of the entries; a walk (cursor 0 onwards) now reads it
// once. Nothing stays open between calls: only this small list is kept, for
// this thread, until the walk ends or the file is no longer the same file.
struct ArchiveWalk {
    struct Row {
        std::size_t index = 0;
        RomEntry entry;
    };
    std::string path;
    struct stat identity{};
    std::uint64_t count = 0;
    std::vector<Row> rows;

    bool sameFile(const std::string& p, const struct stat& st) const
    {
        return p == path && st.st_dev == identity.st_dev && st.st_ino == identity.st_ino
            && st.st_size == identity.st_size && st.st_mtim.tv_sec == identity.st_mtim.tv_sec
            && st.st_mtim.tv_nsec == identity.st_mtim.tv_nsec && st.st_ctim.tv_sec == identity.st_ctim.tv_sec
            && st.st_ctim.tv_nsec == identity.st_ctim.tv_nsec;
    }
    void clear()
    {
        path.clear();
        rows.clear();
        rows.shrink_to_fit();
        count = 0;
    }
};

thread_local ArchiveWalk walk;

// Lists every accepted image of the archive: whole-MiB size, opens without a
// password, 64 header bytes read, a known first word.
bool readWalk(const std::string& path, const struct stat& identity)
{
    walk.clear();
    ZipArchive archive;
    if (archive.openReadOnly(path) != ZipOpen::Ok) return false;
    walk.path = path;
    walk.identity = identity;
    walk.count = archive.count();
    for (std::uint64_t index = 0; index < walk.count; ++index) {
        auto info = archive.info(index);
        if (!info || !archive_files::isImageSize(info->size)) continue;
        if (archive.openEntry(index) != ZipEntryOpen::Ok) continue;
        RomEntry entry;
        entry.inArchive = true;
        entry.archivePath = path;
        entry.path = info->name;
        entry.fileSize = std::uint32_t(info->size);
        std::uint8_t header[RomHeaderSize];
        // Only the header is read, so its CRC-32 is never checked here.
        bool accepted = archive.read(header, sizeof header) == std::int64_t(sizeof header)
            && decodeRomHeader(header, entry);
        archive.closeEntryUnverified();
        if (accepted) walk.rows.push_back({std::size_t(index), std::move(entry)});
    }
    return true;
}

} // namespace

bool isArchiveFileName(std::string_view path)
{
    if (sevenzip::isSevenZipPath(path)) return true;
    const std::string_view name = archive_files::fileNameOf(path);
    return name.size() >= 4 && ::strncasecmp(name.data() + name.size() - 4, ".zip", 4) == 0;
}

int archiveKindOf(const RomEntry& entry)
{
    return entry.inArchive && sevenzip::isSevenZipPath(entry.archivePath) ? 1 : 0;
}

bool probeArchivedRom(RomEntry& entry, std::size_t& cursor)
{
    if (sevenzip::isSevenZipPath(entry.path)) return sevenzip::probeRom(entry, cursor);
    entry.inArchive = true;
    entry.archivePath = entry.path;

    struct stat st;
    if (::stat(entry.archivePath.c_str(), &st) != 0) {
        walk.clear();
        return false;
    }
    if ((cursor == 0 || !walk.sameFile(entry.archivePath, st)) && !readWalk(entry.archivePath, st)) return false;
    for (const auto& row : walk.rows) {
        if (row.index < cursor) continue;
        entry = row.entry;
        cursor = row.index + 1;
        return true;
    }
    cursor = std::max<std::size_t>(cursor, walk.count);
    walk.clear();
    return false;
}

bool loadArchivedRom(const RomEntry& entry, RomImage& image, EngineContext& context)
{
    if (sevenzip::isSevenZipPath(entry.archivePath)) return sevenzip::loadRom(entry, image, context);
    ZipArchive archive;
    if (archive.openReadOnly(entry.archivePath) != ZipOpen::Ok) return false;
    auto found = archive.findEntry(entry.path);
    if (!found) return false;
    const std::uint64_t index = found->index;
    const ZipEntryInfo& info = found->info;
    if (info.size != entry.fileSize) {
        showError(context.notices, "ROM File Size Error: Changed Unexpectedly!");
        return false;
    }
    if (archive.openEntry(index) != ZipEntryOpen::Ok) {
        showError(context.notices, "Error Reading ROM: Unzip");
        return false;
    }
    RomImage buffer(new (std::nothrow) std::uint8_t[entry.fileSize]);
    if (!buffer) {
        showError(context.notices, "Out of Memory!");
        return false;
    }
    // Read to the very end so that damage, a CRC-32 mismatch or surplus data
    // count as a failed read rather than a silently converted wrong image.
    if (archive.read(buffer.get(), entry.fileSize) != std::int64_t(entry.fileSize)
        || !archive.readsToVerifiedEnd()) {
        showError(context.notices, "Error Reading ROM: Size");
        return false;
    }
    if (entry.fileSize < 4 || byteOrderCode(buffer.get()) != entry.byteOrder) {
        showError(context.notices, "ROM Byte Order Error: Changed Unexpectedly!");
        return false;
    }
    image = std::move(buffer);
    return true;
}

bool saveArchivedRom(const std::uint8_t* image, RomEntry& entry, int targetCommand, EngineContext& context)
{
    if (sevenzip::isSevenZipPath(entry.archivePath)) return sevenzip::saveRom(image, entry, targetCommand, context);
    // Every change below is made through the library's temporary copy: any
    // failure discards it and leaves the archive on disk exactly as it was.
    // The library replaces the file by rename: write beside the real file so a
    // symbolic link to the archive stays a link.
    std::string real;
    if (!fileio::resolveLinks(entry.archivePath, real)) return false;
    ZipArchive archive;
    if (archive.openReadWrite(real) != ZipOpen::Ok) return false;
    auto found = archive.findEntry(entry.path);
    if (!found) return false;
    const std::uint64_t index = found->index;
    const ZipEntryInfo& info = found->info;
    if (info.size != entry.fileSize) {
        showError(context.notices, "ROM File Size Error: Changed After Reorder!");
        return false;
    }
    std::string newName = entry.path;
    if (context.settings.RenameExts) renameEntryExtension(newName, targetCommand, context.settings);
    // Two entries whose names differ only in case could not both be found again.
    if (archive.nameTaken(newName, index)) {
        showError(context.notices, "Error Writing ROM: Unzip");
        return false;
    }
    if (!archive.remove(index)) {
        showError(context.notices, "Error Writing ROM: Delete File in Zip");
        return false;
    }
    std::optional<std::uint32_t> mode;
    if (info.hasUnixMode) mode = info.unixMode;
    if (!archive.addBuffer(newName, image, entry.fileSize, zipLevelFor(context.settings.CompressionLevel),
                           std::time(nullptr), mode)) {
        showError(context.notices, "Error Writing ROM: Unzip");
        return false;
    }
    if (!archive.close()) {
        showError(context.notices, "Error Writing ROM: Unzip");
        return false;
    }
    archive_files::syncFile(real);
    fileio::syncFolderOf(real);
    entry.path = newName;
    return true;
}

} // namespace kestrin
