// Images inside archives: listing, loading for a conversion, and putting the
// converted image back.
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include <strings.h>

#include "kestrin/archives/archive_files.h"
#include "kestrin/archives/archives.h"
#include "kestrin/archives/sevenzip_archive.h"
#include "kestrin/archives/sevenzip_rom.h"
#include "kestrin/archives/zip_archive.h"
#include "common/platform/files.h"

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
    platform::files::FileStatus identity;
    std::uint64_t count = 0;
    std::vector<Row> rows;

    bool sameFile(const std::string& p, const platform::files::FileStatus& st) const
    {
        return p == path && st == identity;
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
bool readWalk(const std::string& path, const platform::files::FileStatus& identity)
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
        if (!archive_files::sizesCanBeTrue(*info, identity.size)) continue;
        if (archive.openEntry(index, ZipArchive::Reading::Start) != ZipEntryOpen::Ok) continue;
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
    if (sevenzip::isSevenZipPath(path) || sevenzip::isFirstVolumePath(path)) return true;
    const std::string_view name = archive_files::fileNameOf(path);
    return name.size() >= 4 && ::strncasecmp(name.data() + name.size() - 4, ".zip", 4) == 0;
}

bool isSevenZipArchive(const std::string& path)
{
    return sevenzip::hasSevenZipSignature(path);
}

int archiveKindOf(const RomEntry& entry)
{
    if (!entry.inArchive) return 0;
    // Painted often: the last answer is kept while the file stays the same.
    thread_local std::string lastPath;
    thread_local platform::files::FileStatus lastIdentity;
    thread_local int lastKind = 0;
    const auto st = platform::files::statusOfPath(entry.archivePath);
    if (!st) return sevenzip::isSevenZipPath(entry.archivePath) ? 1 : 0;
    if (entry.archivePath != lastPath || st->identity != lastIdentity.identity
        || st->modifiedNs != lastIdentity.modifiedNs) {
        lastPath = entry.archivePath;
        lastIdentity = *st;
        lastKind = isSevenZipArchive(entry.archivePath) ? 1 : 0;
    }
    return lastKind;
}

bool probeArchivedRom(RomEntry& entry, std::size_t& cursor)
{
    // The kind is read from the file's first bytes once a walk: the later calls
    // of a walk keep to it (each still checks that the file is the same).
    bool sevenZip = false;
    if (cursor == 0 || walk.path != entry.path)
        sevenZip = (cursor > 0 && sevenzip::walking(entry.path)) || isSevenZipArchive(entry.path);
    if (sevenZip) return sevenzip::probeRom(entry, cursor);
    entry.inArchive = true;
    entry.archivePath = entry.path;

    const auto st = platform::files::statusOfPath(entry.archivePath);
    if (!st) {
        walk.clear();
        return false;
    }
    if ((cursor == 0 || !walk.sameFile(entry.archivePath, *st)) && !readWalk(entry.archivePath, *st)) return false;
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
    if (isSevenZipArchive(entry.archivePath)) return sevenzip::loadRom(entry, image, context);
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
    const auto st = platform::files::statusOfPath(entry.archivePath);
    if (!st || !archive_files::sizesCanBeTrue(info, st->size)) {
        showError(context.notices, "Error Reading ROM: Size");
        return false;
    }
    RomImage buffer;
    if (!readGrowing(archive, info, entry.fileSize, buffer)) {
        // With a buffer, the data itself failed: its CRC-32, its length or its inflate.
        showError(context.notices, buffer ? archive_files::damagedData("Error Reading ROM: Size") : "Out of Memory!");
        return false;
    }
    return archive_files::acceptLoadedImage(buffer, entry, image, context);
}

bool saveArchivedRom(const std::uint8_t* image, RomEntry& entry, int targetCommand, EngineContext& context)
{
    if (isSevenZipArchive(entry.archivePath)) return sevenzip::saveRom(image, entry, targetCommand, context);
    // Every change below is made through a temporary copy: any failure
    // discards it and leaves the archive on disk exactly as it was. The copy
    // replaces the file by rename: write beside the real file so a symbolic
    // link to the archive stays a link.
    std::string real;
    if (!platform::files::resolveLinks(entry.archivePath, real)) return false;
    ZipArchive archive;
    switch (archive.openReadWrite(real)) {
    case ZipOpen::Ok: break;
    case ZipOpen::CannotOpen: return false; // gone since it was listed
    case ZipOpen::NotArchive:
    case ZipOpen::Refused:
        // Read-only, or damaged: rewriting a damaged archive could spoil
        // entries that other tools still read.
        showError(context.notices, archive_files::refusedRewrite("Error Writing ROM: Unzip", real));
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
        showError(context.notices, archive_files::entryNameTaken("Error Writing ROM: Unzip", newName));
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
        showError(context.notices, archive.changedOnDisk()
                                       ? std::string("ROM File Size Error: Changed After Reorder!")
                                       : archive_files::replaceRefused("Error Writing ROM: Unzip", real, archive.closeErrno()));
        return false;
    }
    entry.path = newName;
    return true;
}

namespace {

// An open ZIP entry as an image stream.
class ZipEntryStream : public ImageStream {
public:
    ZipEntryStream(ZipArchive& archive, std::uint64_t size, bool truthful, const std::atomic<int>* stop)
        : archive_(archive), size_(size), truthful_(truthful), stop_(stop)
    {
    }
    std::int64_t read(void* buffer, std::size_t length) override
    {
        // A header whose sizes cannot be true gives no data at all.
        if (!truthful_ || (stop_ && stop_->load() == 1)) return -1;
        const std::int64_t n = archive_.read(buffer, length);
        if (n > 0) done_ += std::uint64_t(n);
        return n;
    }
    bool verifiedEnd() override { return truthful_ && done_ == size_ && archive_.readsToVerifiedEnd(); }

private:
    ZipArchive& archive_;
    std::uint64_t size_;
    bool truthful_;
    const std::atomic<int>* stop_;
    std::uint64_t done_ = 0;
};

} // namespace

PassResult readArchivedImages(const std::string& archivePath, const std::vector<RomEntry>& wanted,
                              const ImageHandler& handle, const std::atomic<int>* stop)
{
    if (isSevenZipArchive(archivePath)) return sevenzip::readImages(archivePath, wanted, handle, stop);
    // ZIP entries are found by the directory, so one open serves every image.
    ZipArchive archive;
    const auto st = platform::files::statusOfPath(archivePath);
    const bool open = archive.openReadOnly(archivePath) == ZipOpen::Ok && st;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (stop && stop->load() == 1) return PassResult::Stopped;
        const auto found = open ? archive.findEntry(wanted[i].path) : std::nullopt;
        if (!found) {
            handle(i, ImageFound::Gone, nullptr);
            continue;
        }
        if (found->info.size != wanted[i].fileSize) {
            handle(i, ImageFound::SizeChanged, nullptr);
            continue;
        }
        if (archive.openEntry(found->index) != ZipEntryOpen::Ok) {
            handle(i, ImageFound::Unreadable, nullptr);
            continue;
        }
        ZipEntryStream stream(archive, found->info.size,
                              archive_files::sizesCanBeTrue(found->info, st->size), stop);
        handle(i, ImageFound::Found, &stream);
        archive.closeEntryUnverified(); // what the handler left unread is not wanted
    }
    return stop && stop->load() == 1 ? PassResult::Stopped : PassResult::Done;
}

UnlistedPass readUnlistedArchive(const std::string& archivePath, std::deque<RomEntry>& rows,
                                 const std::function<void(RomEntry& row, ImageStream& stream)>& handle,
                                 const std::atomic<int>* stop)
{
    return sevenzip::readUnlisted(
        archivePath, rows,
        [&](RomEntry& row, const sevenzip::EntryInfo&, ImageStream& stream, const sevenzip::Reader&) { handle(row, stream); },
        [stop] { return stop && stop->load() == 1; });
}

UnlistedPass unzipUnlistedArchive(const std::string& archivePath, std::deque<RomEntry>& rows, EngineContext& context,
                                  const BatchHooks& hooks)
{
    return sevenzip::unzipUnlisted(archivePath, rows, context, hooks);
}

std::optional<UnlistedImages> unlistedImages(const std::string& archivePath)
{
    // Only what the list takes for an archive: a 7z named .z64 is no archive there.
    if (!isArchiveFileName(archivePath)) return std::nullopt;
    return sevenzip::unlistedImages(archivePath);
}

void unzipRoms(std::vector<RomEntry>& rows, EngineContext& context, const BatchHooks& hooks)
{
    for (const auto& group : groupRowsByArchive(rows)) {
        if (context.progress.stopRequested()) return;
        if (rows[group.front()].inArchive && isSevenZipArchive(rows[group.front()].archivePath)) {
            std::vector<RomEntry*> members;
            for (std::size_t i : group) members.push_back(&rows[i]);
            sevenzip::unzipRoms(members, context, hooks);
            continue;
        }
        for (std::size_t i : group) {
            if (context.progress.stopRequested()) return;
            if (hooks.begin) hooks.begin(rows[i]);
            const bool ok = unzipRom(rows[i], context);
            if (hooks.end) hooks.end(rows[i], ok);
        }
    }
}

bool ZipArchivedRomIo::reorderArchivedRoms(std::vector<RomEntry*>& rows, int targetCommand, const BatchHooks& hooks)
{
    if (rows.empty() || !isSevenZipArchive(rows.front()->archivePath)) return false;
    sevenzip::convertRoms(rows, targetCommand, context_, hooks);
    return true;
}

std::unordered_map<std::string, std::uint32_t> archivedEntryCrcs(const std::string& archivePath)
{
    if (isSevenZipArchive(archivePath)) return sevenzip::entryCrcs(archivePath);
    std::unordered_map<std::string, std::uint32_t> crcs;
    ZipArchive archive;
    if (archive.openReadOnly(archivePath) != ZipOpen::Ok) return crcs;
    for (std::uint64_t i = 0; i < archive.count(); ++i)
        if (const auto info = archive.info(i)) crcs.emplace(info->name, info->crc); // the first of a name, as find does
    return crcs;
}

std::optional<std::uint32_t> archivedEntryCrc(const RomEntry& entry)
{
    if (isSevenZipArchive(entry.archivePath)) {
        const auto crcs = sevenzip::entryCrcs(entry.archivePath);
        const auto found = crcs.find(entry.path);
        return found == crcs.end() ? std::nullopt : std::optional(found->second);
    }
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
    if (!platform::files::resolveLinks(entry.archivePath, real)) return false;
    ZipArchive archive;
    switch (archive.openReadWrite(real)) {
    case ZipOpen::Ok: break;
    case ZipOpen::CannotOpen: return false;
    case ZipOpen::NotArchive:
    case ZipOpen::Refused:
        // Another program holding it open is told; other refusals as they always were.
        showError(context.notices, errno == EBUSY ? archive_files::refusedRewrite(WriteError, real) : std::string(WriteError));
        return false;
    }
    const auto found = archive.findEntry(entry.path);
    if (!found) return false;
    if (archive.nameTaken(newName, found->index) || !archive.rename(found->index, newName)) {
        showError(context.notices, WriteError);
        return false;
    }
    if (!archive.close()) {
        showError(context.notices, archive_files::replaceRefused(WriteError, real, archive.closeErrno()));
        return false;
    }
    entry.path = newName;
    return true;
}

} // namespace kestrin
