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
        // A lying header (a damaged directory) would make a row no image has.
        if (!archive_files::sizesCanBeTrue(*info, std::uint64_t(identity.st_size))) continue;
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

// Reads exactly `size` bytes to the verified end of the entry into `out`,
// starting from a buffer the compressed data could fill and doubling as data
// arrives, never beyond what the data can hold. False with `out` empty when
// memory ran out, otherwise false when the data is shorter, longer or damaged.
bool readGrowing(ZipArchive& archive, const ZipEntryInfo& info, std::uint32_t size, RomImage& out)
{
    // Real images deflate to about half; four times the compressed size holds
    // any of them at once, so only a lying header ever grows the buffer.
    const std::uint64_t bound = archive_files::inflatedSizeBound(info);
    const std::uint64_t guess = info.stored ? info.compressedSize : info.compressedSize * 4;
    std::uint64_t capacity = std::clamp<std::uint64_t>(guess, std::min<std::uint64_t>(size, 1u << 20), size);
    out = allocateRomImage(std::uint32_t(capacity));
    if (!out) return false;
    std::uint64_t filled = 0;
    for (;;) {
        const std::int64_t n = archive.read(out.get() + filled, capacity - filled);
        if (n < 0) return false;
        filled += std::uint64_t(n);
        if (filled < capacity || capacity == size) break;
        if (filled >= bound) return false; // more than the data can hold: the entry lies
        const std::uint64_t grown = std::min<std::uint64_t>(capacity * 2, size);
        RomImage bigger = allocateRomImage(std::uint32_t(grown));
        if (!bigger) {
            out.reset();
            return false;
        }
        std::copy_n(out.get(), filled, bigger.get());
        out = std::move(bigger);
        capacity = grown;
    }
    return filled == size && archive.readsToVerifiedEnd();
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
    // Never allocate what a header claims: only what the data can hold, and
    // grow as it arrives, so a lying size in a damaged archive fails as a
    // short read instead of asking for gigabytes.
    struct stat st;
    if (::stat(entry.archivePath.c_str(), &st) != 0 || !archive_files::sizesCanBeTrue(info, std::uint64_t(st.st_size))) {
        showError(context.notices, "Error Reading ROM: Size");
        return false;
    }
    RomImage buffer;
    if (!readGrowing(archive, info, entry.fileSize, buffer)) {
        showError(context.notices, buffer ? "Error Reading ROM: Size" : "Out of Memory!");
        return false;
    }
    return archive_files::acceptLoadedImage(buffer, entry, image, context);
}

bool saveArchivedRom(const std::uint8_t* image, RomEntry& entry, int targetCommand, EngineContext& context)
{
    if (sevenzip::isSevenZipPath(entry.archivePath)) return sevenzip::saveRom(image, entry, targetCommand, context);
    // Every change below is made through a temporary copy: any failure
    // discards it and leaves the archive on disk exactly as it was. The copy
    // replaces the file by rename: write beside the real file so a symbolic
    // link to the archive stays a link.
    std::string real;
    if (!fileio::resolveLinks(entry.archivePath, real)) return false;
    ZipArchive archive;
    switch (archive.openReadWrite(real)) {
    case ZipOpen::Ok: break;
    case ZipOpen::CannotOpen: return false; // gone since it was listed
    case ZipOpen::NotArchive:
    case ZipOpen::Refused:
        // Read-only, or damaged: rewriting a damaged archive could spoil
        // entries that other tools still read.
        showError(context.notices, "Error Writing ROM: Unzip");
        return false;
    }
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
    if (!archive.close()) { // flushed, renamed over the archive, folder flushed
        showError(context.notices, "Error Writing ROM: Unzip");
        return false;
    }
    entry.path = newName;
    return true;
}

std::optional<std::uint32_t> archivedEntryCrc(const RomEntry& entry)
{
    if (sevenzip::isSevenZipPath(entry.archivePath)) return std::nullopt;
    ZipArchive archive;
    if (archive.openReadOnly(entry.archivePath) != ZipOpen::Ok) return std::nullopt;
    const auto found = archive.findEntry(entry.path);
    if (!found) return std::nullopt;
    return found->info.crc;
}

bool renameArchivedRom(RomEntry& entry, const std::string& newName, EngineContext& context)
{
    constexpr const char* WriteError = "Error Writing ROM: Unzip";
    if (sevenzip::isSevenZipPath(entry.archivePath)) {
        // 7z has no rename in place: the archive is rewritten with the image under its new name.
        RomImage image;
        if (!sevenzip::loadRom(entry, image, context)) return false;
        return sevenzip::saveRomAs(image.get(), entry, newName, context);
    }
    std::string real;
    if (!fileio::resolveLinks(entry.archivePath, real)) return false;
    ZipArchive archive;
    switch (archive.openReadWrite(real)) {
    case ZipOpen::Ok: break;
    case ZipOpen::CannotOpen: return false;
    case ZipOpen::NotArchive:
    case ZipOpen::Refused: showError(context.notices, WriteError); return false;
    }
    const auto found = archive.findEntry(entry.path);
    if (!found) return false;
    if (archive.nameTaken(newName, found->index) || !archive.rename(found->index, newName) || !archive.close()) {
        showError(context.notices, WriteError);
        return false;
    }
    entry.path = newName;
    return true;
}

} // namespace kestrin
