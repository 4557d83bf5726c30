// Images inside 7z archives: listing, loading, unpacking and putting a
// converted image back. 7z data is a stream (a solid archive is one stream for
// all its files), so every operation first takes the names, which costs no
// decompression, then makes one data pass that stops as early as it can.
#include "kestrin/archives/sevenzip_rom.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrin/archives/archive_files.h"
#include "kestrin/archives/archives.h"
#include "kestrin/archives/sevenzip_archive.h"
#include "kestrin/archives/sevenzip_listing_cache.h"
#include "kestrin/engine/file_io.h"

namespace kestrin::sevenzip {

namespace {

constexpr std::size_t CopyChunk = 1u << 20;

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size
        && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool mayBeImage(const EntryInfo& info)
{
    return info.regular && !info.encrypted && archive_files::isImageSize(info.size);
}

// Every entry's information, from a pass that decompresses nothing.
struct Directory {
    struct stat identity{};
    std::vector<EntryInfo> entries;

    bool read(const std::string& path)
    {
        Reader reader;
        if (!reader.open(path, false)) return false;
        identity = reader.identity();
        for (;;) {
            EntryInfo info;
            switch (reader.next(info)) {
            case Reader::Next::Entry: entries.push_back(std::move(info)); break;
            case Reader::Next::End: return true;
            case Reader::Next::Failed: return false;
            }
        }
    }
    // Exact name first, then ignoring case, as for ZIP archives.
    std::optional<std::size_t> find(const std::string& name) const
    {
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].name == name) return i;
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (::strcasecmp(entries[i].name.c_str(), name.c_str()) == 0) return i;
        return std::nullopt;
    }
    bool nameTaken(const std::string& name, std::size_t except) const
    {
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (i != except && ::strcasecmp(entries[i].name.c_str(), name.c_str()) == 0) return true;
        return false;
    }
};

// The listed entry found again by name in a fresh directory read, with its
// listed size; nothing (after `sizeMessage` when only the size changed) when
// the archive or the entry is gone or changed.
std::optional<std::size_t> findListed(Directory& directory, const std::string& archivePath, const RomEntry& entry,
                                      const char* sizeMessage, Notices& notices)
{
    if (!directory.read(archivePath)) return std::nullopt;
    const auto index = directory.find(entry.path);
    if (index && directory.entries[*index].size != entry.fileSize) {
        showError(notices, sizeMessage);
        return std::nullopt;
    }
    return index;
}

// Opens the archive for its data pass and moves to entry `index`; false when
// the file is no longer the one whose directory was read.
bool openAt(Reader& reader, const std::string& path, const Directory& directory, std::size_t index)
{
    if (!reader.open(path, true) || !sameFile(reader.identity(), directory.identity)) return false;
    EntryInfo info;
    for (std::size_t i = 0; i <= index; ++i)
        if (reader.next(info) != Reader::Next::Entry) return false;
    return info.name == directory.entries[index].name;
}

// Reads the first bytes of every possible image in one pass, stopping after
// the last: in a solid archive everything after it would be decompressed for
// nothing. Any failure of the pass (damage, a changed file) lists nothing.
bool readListing(const std::string& path, struct stat& identity, Listing& listing)
{
    Directory directory;
    if (!directory.read(path)) return false;
    identity = directory.identity;
    listing = Listing();
    listing.count = directory.entries.size();
    std::size_t last = directory.entries.size();
    for (std::size_t i = 0; i < directory.entries.size(); ++i)
        if (mayBeImage(directory.entries[i])) last = i;
    if (last == directory.entries.size()) return true;

    Reader reader;
    if (!reader.open(path, true) || !sameFile(reader.identity(), identity)) return false;
    for (std::size_t i = 0; i <= last; ++i) {
        EntryInfo info;
        if (reader.next(info) != Reader::Next::Entry || info.name != directory.entries[i].name) {
            listing.images.clear();
            return false;
        }
        if (!mayBeImage(info)) continue;
        ListedImage image;
        if (reader.read(image.header.data(), image.header.size()) != std::int64_t(image.header.size())) continue;
        if (!isKnownByteOrder(byteOrderCode(image.header.data()))) continue;
        image.index = i;
        image.name = info.name;
        image.size = std::uint32_t(info.size);
        listing.images.push_back(std::move(image));
    }
    return true;
}

// One archive's listing, kept for this thread while a walk runs (see the ZIP
// side for why), backed by the on-disk cache between runs.
struct Walk {
    std::string path;
    struct stat identity{};
    Listing listing;
};
thread_local Walk walk;

bool startWalk(const std::string& path, const struct stat& st)
{
    walk = Walk();
    walk.path = path;
    walk.identity = st;
    if (loadCachedListing(path, st, walk.listing)) return true;
    struct stat read{};
    // Damage is remembered too, so a refresh does not decompress it again.
    if (!readListing(path, read, walk.listing)) walk.listing = Listing();
    if (read.st_ino != 0 && sameFile(read, st)) storeCachedListing(path, st, walk.listing);
    return true;
}

int lzmaLevelFor(std::int32_t compressionLevel)
{
    // 9 best, 1 fastest; the default is 7-Zip's own "normal" preset.
    return compressionLevel >= 1 && compressionLevel <= 9 ? int(compressionLevel) : 5;
}

// Bytes moved through the rewrite, shown on the per-ROM bar in KiB so that
// archives beyond 4 GiB still fit its range.
struct RewriteProgress {
    RomProgress& progress;
    std::uint64_t done = 0;
    void add(std::uint64_t bytes)
    {
        done += bytes;
        progress.setBarPosition(std::uint32_t(done >> 10));
    }
};

enum class Copy { Ok, Failed, Stopped };

// Streams every entry but `skip` from the reader into the writer, names and
// data unchanged; Stop is honoured between entries.
Copy copyEntries(Reader& reader, Writer& writer, const Directory& directory, std::size_t skip,
                 std::uint8_t* buffer, RewriteProgress& progress)
{
    EntryInfo info;
    for (std::size_t i = 0; i < directory.entries.size(); ++i) {
        if (progress.progress.stopRequested()) return Copy::Stopped;
        if (reader.next(info) != Reader::Next::Entry || info.name != directory.entries[i].name) return Copy::Failed;
        if (i == skip) continue;
        if (!writer.beginCopy(reader)) return Copy::Failed;
        for (;;) {
            const std::int64_t n = reader.read(buffer, CopyChunk);
            if (n < 0) return Copy::Failed;
            if (n == 0) break;
            if (!writer.write(buffer, std::size_t(n))) return Copy::Failed;
            progress.add(std::uint64_t(n));
        }
    }
    return reader.next(info) == Reader::Next::End ? Copy::Ok : Copy::Failed;
}

} // namespace

bool probeRom(RomEntry& entry, std::size_t& cursor)
{
    entry.inArchive = true;
    entry.archivePath = entry.path;
    struct stat st;
    if (::stat(entry.archivePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        walk = Walk();
        return false;
    }
    if (cursor == 0 || walk.path != entry.archivePath || !sameFile(walk.identity, st)) startWalk(entry.archivePath, st);
    for (const ListedImage& image : walk.listing.images) {
        if (image.index < cursor) continue;
        RomEntry found;
        found.inArchive = true;
        found.archivePath = entry.archivePath;
        found.path = image.name;
        found.fileSize = image.size;
        std::array<std::uint8_t, RomHeaderSize> header = image.header;
        // A cached row is checked as strictly as a freshly read one.
        if (!decodeRomHeader(header.data(), found)) continue;
        entry = std::move(found);
        cursor = image.index + 1;
        return true;
    }
    cursor = std::max(cursor, walk.listing.count);
    walk = Walk();
    return false;
}

bool loadRom(const RomEntry& entry, RomImage& image, EngineContext& context)
{
    Directory directory;
    const auto index = findListed(directory, entry.archivePath, entry, "ROM File Size Error: Changed Unexpectedly!",
                                  context.notices);
    if (!index) return false;
    const EntryInfo& info = directory.entries[*index];
    Reader reader;
    if (info.encrypted || !openAt(reader, entry.archivePath, directory, *index)) {
        showError(context.notices, "Error Reading ROM: Unzip");
        return false;
    }
    RomImage buffer = allocateRomImage(entry.fileSize);
    if (!buffer) {
        showError(context.notices, "Out of Memory!");
        return false;
    }
    // Read to the very end: libarchive compares the CRC there, so damage is a
    // failed read rather than a silently converted wrong image.
    if (reader.read(buffer.get(), entry.fileSize) != std::int64_t(entry.fileSize) || !reader.readsToVerifiedEnd()) {
        showError(context.notices, "Error Reading ROM: Size");
        return false;
    }
    return archive_files::acceptLoadedImage(buffer, entry, image, context);
}

bool saveRom(const std::uint8_t* image, RomEntry& entry, int targetCommand, EngineContext& context)
{
    std::string newName = entry.path;
    if (context.settings.RenameExts) renameEntryExtension(newName, targetCommand, context.settings);
    return saveRomAs(image, entry, newName, context);
}

bool saveRomAs(const std::uint8_t* image, RomEntry& entry, const std::string& newName, EngineContext& context)
{
    constexpr const char* WriteError = "Error Writing ROM: Unzip";
    // Rewritten beside the real file, so a symbolic link to the archive stays a link.
    std::string real;
    if (!fileio::resolveLinks(entry.archivePath, real)) return false;
    Directory directory;
    const auto index = findListed(directory, real, entry, "ROM File Size Error: Changed After Reorder!", context.notices);
    if (!index) return false;
    if (directory.nameTaken(newName, *index)) {
        showError(context.notices, WriteError);
        return false;
    }

    std::uint64_t total = 0;
    for (const EntryInfo& info : directory.entries) total += info.size;
    context.progress.resetBar(std::uint32_t(total >> 10));
    RewriteProgress progress{context.progress};

    // The new archive is built under a temporary name and renamed over the old
    // one only when complete: any failure or a Stop leaves the old one whole.
    fileio::TempFile temp;
    Reader reader;
    Writer writer;
    auto buffer = std::make_unique<std::uint8_t[]>(CopyChunk);
    if (!temp.create(real, directory.identity.st_mode & 07777) || !reader.open(real, true)
        || !sameFile(reader.identity(), directory.identity)
        || !writer.create(temp.fd(), lzmaLevelFor(context.settings.CompressionLevel))) {
        showError(context.notices, WriteError);
        return false;
    }
    switch (copyEntries(reader, writer, directory, *index, buffer.get(), progress)) {
    case Copy::Ok: break;
    case Copy::Stopped: return false; // the user asked for it: nothing to tell
    case Copy::Failed: showError(context.notices, WriteError); return false;
    }
    // The converted image goes last, as it does in a ZIP archive.
    const std::uint32_t mode = directory.entries[*index].mode ? directory.entries[*index].mode : 0644;
    bool written = writer.beginFile(newName, entry.fileSize, mode, std::time(nullptr));
    // In chunks, so the bar moves while a large image is compressed.
    for (std::uint32_t at = 0; written && at < entry.fileSize; at += std::uint32_t(CopyChunk)) {
        const std::size_t length = std::min<std::size_t>(CopyChunk, entry.fileSize - at);
        written = writer.write(image + at, length);
        progress.add(length);
    }
    written = written && writer.close() && temp.finish();
    // The archive must still be the file we copied, or its new content would be lost.
    struct stat now;
    written = written && ::stat(real.c_str(), &now) == 0 && sameFile(now, directory.identity) && temp.replace(real);
    if (!written) {
        showError(context.notices, WriteError);
        return false;
    }
    entry.path = newName;
    return true;
}

bool unzipRom(const RomEntry& entry, EngineContext& context)
{
    using namespace archive_files;
    constexpr const char* UnzipError = "Error Extracting ROM: Unzip";
    const std::string fileName(entryFileNameOf(entry.path));
    context.progress.setNames(fileNameOf(entry.archivePath), fileName);

    Directory directory;
    const auto index = findListed(directory, entry.archivePath, entry, "ROM File Size Error: Changed Unexpectedly!",
                                  context.notices);
    if (!index) return false;
    const EntryInfo& info = directory.entries[*index];
    const std::string target = joinPath(fileio::folderOf(entry.archivePath), fileName);
    // Something else already under that name is never replaced; a file of
    // another size cannot hold the same data, so do not even decompress.
    struct stat st;
    if (isUnsafeFileName(fileName)
        || (::lstat(target.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || std::uint64_t(st.st_size) != info.size))) {
        showError(context.notices, UnzipError);
        return false;
    }

    context.progress.resetBar(entry.fileSize);
    // Read and write bits only, under the umask: an image is data, never a program.
    const mode_t mode = (info.mode & 0666u) ? mode_t(info.mode & 0666u) : 0666;
    fileio::TempFile temp;
    Reader reader;
    auto buffer = std::make_unique<std::uint8_t[]>(CopyChunk);
    bool extracted = !info.encrypted && temp.create(target, mode & fileio::newFileMode())
        && openAt(reader, entry.archivePath, directory, *index);
    std::uint64_t done = 0;
    while (extracted && done < info.size) {
        const std::int64_t n = reader.read(buffer.get(), CopyChunk);
        extracted = n > 0 && fileio::writeAll(temp.fd(), buffer.get(), std::size_t(n)) == fileio::IoResult::Ok;
        if (extracted) done += std::uint64_t(n);
        reportZipProgress(info.size, done, context.progress);
    }
    // The CRC is compared at the entry's end.
    extracted = extracted && done == info.size && reader.readsToVerifiedEnd();
    if (extracted && info.mtime != 0) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {info.mtime, 0}};
        ::futimens(temp.fd(), times); // a missing time stamp does not spoil the data
    }
    if (!extracted || !temp.finish()) {
        showError(context.notices, UnzipError);
        return false;
    }
    if (temp.linkNoReplace(target)) return true;
    const bool same = errno == EEXIST && sameFileContent(temp.path(), target);
    temp.discard();
    if (!same) showError(context.notices, UnzipError);
    return same;
}

} // namespace kestrin::sevenzip
