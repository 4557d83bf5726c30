// Images inside 7z archives: listing, loading, unpacking and putting a
// converted image back. 7z data is a stream (a solid archive is one stream for
// all its files), so every operation first takes the names, which costs no
// decompression, then makes one data pass that stops as early as it can.
#include "kestrin/archives/sevenzip_rom.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <strings.h>

#include "kestrin/archives/archive_files.h"
#include "kestrin/archives/archives.h"
#include "kestrin/archives/sevenzip_archive.h"
#include "kestrin/archives/sevenzip_header.h"
#include "kestrin/archives/sevenzip_listing_cache.h"
#include "common/platform/files.h"

namespace kestrin::sevenzip {

namespace {

// Small enough that a stop is seen within a fraction of a second even at the
// slowest compression preset.
constexpr std::size_t CopyChunk = 256u << 10;

using platform::files::FileStatus;
using archive_files::sameArchiveFile;

bool mayBeImage(const EntryInfo& info)
{
    return info.regular && !info.encrypted && archive_files::isImageSize(info.size);
}

// Every entry's information, from a pass that decompresses nothing.
struct Directory {
    FileStatus identity;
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

// The wanted rows found in a fresh directory read, entry by entry.
struct Plan {
    Directory directory;
    // wanted rows per entry index (a row named twice is served once)
    std::vector<std::vector<std::size_t>> at;
    std::size_t last = 0; // one past the last entry that is wanted
    bool any = false;
};

using EntryHandler = std::function<void(std::size_t wanted, ImageFound found, const EntryInfo* info, Reader* reader)>;

// Reads the directory and tells the handler at once of every row that is not
// there as listed; the others are planned for the data pass.
void planPass(const std::string& path, const std::vector<RomEntry>& wanted, Plan& plan, const EntryHandler& handle)
{
    if (!plan.directory.read(path)) {
        for (std::size_t i = 0; i < wanted.size(); ++i) handle(i, ImageFound::Gone, nullptr, nullptr);
        return;
    }
    plan.at.resize(plan.directory.entries.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const auto index = plan.directory.find(wanted[i].path);
        if (!index) {
            handle(i, ImageFound::Gone, nullptr, nullptr);
            continue;
        }
        const EntryInfo& info = plan.directory.entries[*index];
        if (info.size != wanted[i].fileSize) {
            handle(i, ImageFound::SizeChanged, nullptr, nullptr);
            continue;
        }
        if (info.encrypted) {
            handle(i, ImageFound::Unreadable, nullptr, nullptr);
            continue;
        }
        plan.at[*index].push_back(i);
        plan.last = std::max(plan.last, *index + 1);
        plan.any = true;
    }
}

// One data pass from the start to the last wanted entry: each wanted row gets
// the reader while its entry is the current one. A reader that fails (damage,
// a changed file) makes every row not yet reached Unreadable.
PassResult runPass(const std::string& path, const Plan& plan, const std::function<bool()>& stopped,
                   const EntryHandler& handle)
{
    if (!plan.any) return PassResult::Done;
    Reader reader;
    reader.setStop(stopped);
    bool readable = reader.open(path, true) && sameArchiveFile(reader.identity(), plan.directory.identity);
    for (std::size_t index = 0; index < plan.last; ++index) {
        if (stopped()) return PassResult::Stopped;
        EntryInfo info;
        if (readable)
            readable = reader.next(info) == Reader::Next::Entry && info.name == plan.directory.entries[index].name;
        if (readable && !plan.at[index].empty()) {
            handle(plan.at[index].front(), ImageFound::Found, &info, &reader);
            for (std::size_t k = 1; k < plan.at[index].size(); ++k) handle(plan.at[index][k], ImageFound::Gone, nullptr, nullptr);
            continue;
        }
        if (stopped()) return PassResult::Stopped;
        for (std::size_t wanted : plan.at[index]) handle(wanted, ImageFound::Unreadable, nullptr, nullptr);
    }
    return stopped() ? PassResult::Stopped : PassResult::Done;
}

// The reader's current entry as an image stream.
class EntryStream : public ImageStream {
public:
    EntryStream(Reader& reader, std::uint64_t size) : reader_(reader), size_(size) {}
    std::int64_t read(void* buffer, std::size_t length) override
    {
        const std::int64_t n = reader_.read(buffer, length);
        if (n > 0) done_ += std::uint64_t(n);
        return n;
    }
    bool verifiedEnd() override { return done_ == size_ && reader_.readsToVerifiedEnd(); }

private:
    Reader& reader_;
    std::uint64_t size_;
    std::uint64_t done_ = 0;
};

// Opens the archive for its data pass and moves to entry `index`; false when
// the file is no longer the one whose directory was read.
bool openAt(Reader& reader, const std::string& path, const Directory& directory, std::size_t index)
{
    if (!reader.open(path, true) || !sameArchiveFile(reader.identity(), directory.identity)) return false;
    EntryInfo info;
    for (std::size_t i = 0; i <= index; ++i)
        if (reader.next(info) != Reader::Next::Entry) return false;
    return info.name == directory.entries[index].name;
}

// Each accepted image of a listing pass with the reader just past its header:
// a caller that wants every image reads them in the listing's own pass.
using ListingTap = std::function<void(const ListedImage& image, const EntryInfo& info, Reader& reader)>;

struct ListingPass {
    ListingTap tap;
    std::function<bool()> stopped; // asked between chunks; a stopped pass lists nothing
    std::size_t notReached = 0;    // after a stop: entries of an image's size not reached
};

// Reads the first bytes of every possible image in one pass, stopping after
// the last: in a solid archive everything after it would be decompressed for
// nothing. Any failure of the pass (damage, a changed file) lists nothing.
bool readListing(const std::string& path, FileStatus& identity, Listing& listing, ListingPass* pass = nullptr)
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
    if (pass && pass->stopped) reader.setStop(pass->stopped);
    if (!reader.open(path, true) || !sameArchiveFile(reader.identity(), identity)) return false;
    for (std::size_t i = 0; i <= last; ++i) {
        EntryInfo info;
        if (reader.next(info) != Reader::Next::Entry || info.name != directory.entries[i].name) {
            listing.images.clear();
            if (pass && reader.stopped())
                pass->notReached = std::size_t(std::count_if(directory.entries.begin() + std::ptrdiff_t(i),
                                                             directory.entries.end(), mayBeImage));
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
        if (pass && pass->tap) pass->tap(listing.images.back(), info, reader);
    }
    return true;
}

// A listed image as the list's row; false when its header does not pass (a
// cached row is checked as strictly as a freshly read one).
bool rowOf(const std::string& archivePath, const ListedImage& image, RomEntry& row)
{
    // A cache written by an older version may hold sizes no image has.
    if (!archive_files::isImageSize(image.size)) return false;
    RomEntry found;
    found.inArchive = true;
    found.archivePath = archivePath;
    found.path = image.name;
    found.fileSize = image.size;
    std::array<std::uint8_t, RomHeaderSize> header = image.header;
    if (!decodeRomHeader(header.data(), found)) return false;
    row = std::move(found);
    return true;
}

// The image a listing pass is at, from its first byte: the header the listing
// read first, then the rest from the reader.
class ListedImageStream : public ImageStream {
public:
    ListedImageStream(const ListedImage& image, Reader& reader) : image_(image), reader_(reader) {}
    std::int64_t read(void* buffer, std::size_t length) override
    {
        if (done_ < image_.header.size()) {
            const std::size_t n = std::min(length, image_.header.size() - std::size_t(done_));
            std::memcpy(buffer, image_.header.data() + done_, n);
            done_ += n;
            return std::int64_t(n);
        }
        const std::int64_t n = reader_.read(buffer, length);
        if (n > 0) done_ += std::uint64_t(n);
        return n;
    }
    bool verifiedEnd() override { return done_ == image_.size && reader_.readsToVerifiedEnd(); }

private:
    const ListedImage& image_;
    Reader& reader_;
    std::uint64_t done_ = 0;
};

// One archive's listing, kept for this thread while a walk runs (see the ZIP
// side for why), backed by the on-disk cache between runs.
struct Walk {
    std::string path;
    FileStatus identity;
    Listing listing;
};
thread_local Walk walk;

bool startWalk(const std::string& path, const FileStatus& st)
{
    walk = Walk();
    walk.path = path;
    walk.identity = st;
    if (loadCachedListing(path, st, walk.listing)) return true;
    FileStatus read;
    // Damage is remembered too, so a refresh does not decompress it again.
    if (!readListing(path, read, walk.listing)) walk.listing = Listing();
    if (read.regular && sameArchiveFile(read, st)) storeCachedListing(path, st, walk.listing);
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

bool walking(const std::string& path) { return !walk.path.empty() && walk.path == path; }

bool probeRom(RomEntry& entry, std::size_t& cursor)
{
    entry.inArchive = true;
    entry.archivePath = entry.path;
    const auto st = platform::files::statusOfPath(entry.archivePath);
    if (!st || !st->regular) {
        walk = Walk();
        return false;
    }
    if (cursor == 0 || walk.path != entry.archivePath || !sameArchiveFile(walk.identity, *st))
        startWalk(entry.archivePath, *st);
    for (const ListedImage& image : walk.listing.images) {
        if (image.index < cursor) continue;
        RomEntry found;
        if (!rowOf(entry.archivePath, image, found)) continue;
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
        showError(context.notices, archive_files::damagedData("Error Reading ROM: Size"));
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
    if (!platform::files::resolveLinks(entry.archivePath, real)) return false;
    switch (archive_files::mayRewrite(real)) {
    case archive_files::Rewrite::Allowed: break;
    case archive_files::Rewrite::Gone: return false; // gone since it was listed, as for ZIP
    case archive_files::Rewrite::Refused:
        showError(context.notices, archive_files::refusedRewrite(WriteError, real));
        return false;
    }
    if (volumesOf(real).size() > 1) {
        showError(context.notices, "Error Writing ROM: Unzip\nA split (multi-volume) archive is never rewritten.");
        return false;
    }
    Directory directory;
    const auto index = findListed(directory, real, entry, "ROM File Size Error: Changed After Reorder!", context.notices);
    if (!index) return false;
    if (directory.nameTaken(newName, *index)) {
        showError(context.notices, archive_files::entryNameTaken(WriteError, newName));
        return false;
    }

    std::uint64_t total = 0;
    for (const EntryInfo& info : directory.entries) total += info.size;
    context.progress.resetBar(std::uint32_t(total >> 10));
    RewriteProgress progress{context.progress};

    // The new archive is built under a temporary name and renamed over the old
    // one only when complete: any failure or a Stop leaves the old one whole.
    platform::files::TempFile temp;
    Reader reader;
    reader.setStop([&] { return context.progress.stopRequested(); });
    Writer writer;
    auto buffer = std::make_unique<std::uint8_t[]>(CopyChunk);
    if (!reader.open(real, true) || !sameArchiveFile(reader.identity(), directory.identity)
        || !temp.create(real, reader.permissions())
        || !writer.create(temp.fd(), lzmaLevelFor(context.settings.CompressionLevel),
                          methodOf(real).value_or(Method::Lzma2))) {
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
    reader.close(); // all read: Windows replaces no file that is open
    // The archive must still be the file we copied, or its new content would be lost.
    const auto now = written ? platform::files::statusOfPath(real) : std::nullopt;
    if (!now || !sameArchiveFile(*now, directory.identity)) {
        showError(context.notices, WriteError);
        return false;
    }
    if (!temp.replace(real)) {
        showError(context.notices, archive_files::replaceRefused(WriteError, real, errno));
        return false;
    }
    entry.path = newName;
    return true;
}

namespace {

constexpr const char* UnzipError = "Error Extracting ROM: Unzip";

// Unpacks the entry a pass is at beside the archive: a temporary file, read to
// the verified end, stamped, linked in without replacing anything.
bool unpackEntry(const RomEntry& entry, const EntryInfo& info, ImageStream& stream, const Reader& reader,
                 EngineContext& context)
{
    using namespace archive_files;
    const std::string fileName(entryFileNameOf(entry.path));
    const std::string target = joinPath(platform::files::folderOf(entry.archivePath), fileName);
    if (const auto refused = isUnsafeFileName(fileName) ? std::nullopt : unusableNameError(UnzipError, fileName)) {
        showError(context.notices, *refused);
        return false;
    }
    // Something else already under that name is never replaced; a file of
    // another size cannot hold the same data, so do not even decompress.
    if (isUnsafeFileName(fileName) || holdsOtherFile(target, info.size)) {
        showError(context.notices, isUnsafeFileName(fileName) ? std::string(UnzipError) : refusedToReplace(UnzipError, fileName));
        return false;
    }
    context.progress.resetBar(entry.fileSize);
    // Read and write bits only, under the umask: an image is data, never a program.
    const mode_t mode = (info.mode & 0666u) ? mode_t(info.mode & 0666u) : 0666;
    platform::files::TempFile temp;
    auto buffer = std::make_unique<std::uint8_t[]>(CopyChunk);
    bool extracted = temp.create(target, mode & platform::files::newFileMode());
    std::uint64_t done = 0;
    bool readFailed = false;
    while (extracted && done < info.size) {
        const std::int64_t n = stream.read(buffer.get(), CopyChunk);
        readFailed = n < 0;
        extracted = n > 0 && platform::files::writeAll(temp.fd(), buffer.get(), std::size_t(n)) == platform::files::IoResult::Ok;
        if (extracted) done += std::uint64_t(n);
        reportZipProgress(info.size, done, context.progress);
    }
    // The CRC is compared at the entry's end.
    const bool damaged = readFailed || (extracted && (done != info.size || !stream.verifiedEnd()));
    extracted = extracted && !damaged;
    if (reader.stopped()) return false; // asked for: nothing to tell
    // A missing time stamp does not spoil the data.
    if (extracted && info.mtime != 0) platform::files::setModifiedTime(temp.fd(), std::int64_t(info.mtime));
    if (!extracted || !temp.finish()) {
        showError(context.notices, damaged ? damagedData(UnzipError) : std::string(UnzipError));
        return false;
    }
    if (temp.linkNoReplace(target)) return true;
    const bool taken = errno == EEXIST;
    const bool same = taken && sameFileContent(temp.path(), target);
    temp.discard();
    if (!same) showError(context.notices, taken ? refusedToReplace(UnzipError, fileName) : std::string(UnzipError));
    return same;
}

} // namespace

PassResult readImages(const std::string& archivePath, const std::vector<RomEntry>& wanted, const ImageHandler& handle,
                      const std::atomic<int>* stop)
{
    const auto stopped = [stop] { return stop && stop->load() == 1; };
    const EntryHandler each = [&](std::size_t i, ImageFound found, const EntryInfo* info, Reader* reader) {
        if (found != ImageFound::Found) {
            handle(i, found, nullptr);
            return;
        }
        EntryStream stream(*reader, info->size);
        handle(i, found, &stream);
    };
    Plan plan;
    planPass(archivePath, wanted, plan, each);
    return runPass(archivePath, plan, stopped, each);
}

void unzipRoms(const std::vector<RomEntry*>& rows, EngineContext& context, const BatchHooks& hooks)
{
    if (rows.empty()) return;
    const std::string archivePath = rows.front()->archivePath;
    std::vector<RomEntry> wanted;
    for (const RomEntry* row : rows) wanted.push_back(*row);
    const EntryHandler each = [&](std::size_t i, ImageFound found, const EntryInfo* info, Reader* reader) {
        RomEntry& row = *rows[i];
        if (hooks.begin) hooks.begin(row);
        context.progress.setNames(archive_files::fileNameOf(archivePath), archive_files::entryFileNameOf(row.path));
        bool ok = false;
        switch (found) {
        case ImageFound::Found: {
            EntryStream stream(*reader, info->size);
            ok = unpackEntry(row, *info, stream, *reader, context);
            break;
        }
        case ImageFound::Gone: break;
        case ImageFound::SizeChanged: showError(context.notices, "ROM File Size Error: Changed Unexpectedly!"); break;
        case ImageFound::Unreadable:
            if (!context.progress.stopRequested()) showError(context.notices, UnzipError);
            break;
        }
        if (hooks.end) hooks.end(row, ok);
    };
    Plan plan;
    planPass(archivePath, wanted, plan, each);
    runPass(archivePath, plan, [&] { return context.progress.stopRequested(); }, each);
}

std::unordered_map<std::string, std::uint32_t> entryCrcs(const std::string& archivePath)
{
    // libarchive gives the names, the header the CRCs, both in the header's
    // order; where the two do not agree entry by entry, nothing is known.
    std::unordered_map<std::string, std::uint32_t> crcs;
    Directory directory;
    if (!directory.read(archivePath)) return crcs;
    const auto data = readFileData(archivePath);
    if (!data || data->size() != directory.entries.size()) return crcs;
    for (std::size_t i = 0; i < data->size(); ++i) {
        const EntryInfo& entry = directory.entries[i];
        const FileData& file = (*data)[i];
        if (file.hasData && (file.size != entry.size || !entry.regular)) return {};
        if (file.hasData && file.crc) crcs.emplace(entry.name, *file.crc);
    }
    return crcs;
}

namespace {

// A 7z file whose listing is not in the cache; st gets its identity.
bool isUnlistedSevenZip(const std::string& archivePath, FileStatus& st)
{
    Listing cached;
    const auto status = platform::files::statusOfPath(archivePath);
    if (!status || !status->regular) return false;
    st = *status;
    return hasSevenZipSignature(archivePath) && !loadCachedListing(archivePath, st, cached);
}

} // namespace

UnlistedPass readUnlisted(const std::string& archivePath, std::deque<RomEntry>& rows, const UnlistedImageHandler& handle,
                          const std::function<bool()>& stopped)
{
    UnlistedPass result;
    FileStatus st;
    if (!isUnlistedSevenZip(archivePath, st)) return result;
    result.done = true;
    ListingPass pass;
    pass.stopped = stopped;
    pass.tap = [&](const ListedImage& image, const EntryInfo& info, Reader& reader) {
        RomEntry row;
        if (!rowOf(archivePath, image, row)) return;
        rows.push_back(std::move(row));
        ListedImageStream stream(image, reader);
        handle(rows.back(), info, stream, reader);
    };
    FileStatus read;
    Listing listing;
    const bool listed = readListing(archivePath, read, listing, &pass);
    if (stopped()) {
        // Cut short: what was not reached is not known, so nothing is kept.
        result.stopped = true;
        result.notReached = pass.notReached;
        return result;
    }
    if (!listed) {
        // Remembered as an empty listing, as a listing pass remembers damage.
        listing = Listing();
        result.damaged = true;
    }
    if (read.regular && sameArchiveFile(read, st)) storeCachedListing(archivePath, st, listing);
    return result;
}

std::optional<UnlistedImages> unlistedImages(const std::string& archivePath)
{
    FileStatus st;
    Directory directory;
    if (!isUnlistedSevenZip(archivePath, st) || !directory.read(archivePath)) return std::nullopt;
    UnlistedImages images;
    for (const EntryInfo& info : directory.entries)
        if (mayBeImage(info)) {
            ++images.count;
            images.bytes += info.size;
        }
    return images;
}

UnlistedPass unzipUnlisted(const std::string& archivePath, std::deque<RomEntry>& rows, EngineContext& context,
                           const BatchHooks& hooks)
{
    return readUnlisted(
        archivePath, rows,
        [&](RomEntry& row, const EntryInfo& info, ImageStream& stream, const Reader& reader) {
            if (hooks.begin) hooks.begin(row);
            context.progress.setNames(archive_files::fileNameOf(archivePath), archive_files::entryFileNameOf(row.path));
            const bool ok = unpackEntry(row, info, stream, reader, context);
            if (hooks.end) hooks.end(row, ok);
        },
        [&] { return context.progress.stopRequested(); });
}

bool unzipRom(const RomEntry& entry, EngineContext& context)
{
    RomEntry row = entry;
    std::vector<RomEntry*> rows{&row};
    bool unpacked = false;
    unzipRoms(rows, context, {nullptr, [&](RomEntry&, bool ok) { unpacked = ok; }});
    return unpacked;
}

namespace {

constexpr const char* WriteError = "Error Writing ROM: Unzip";
// A split set is read but never rewritten: the new archive would be one file,
// and replacing several volumes cannot be done in one step that a crash
// leaves whole.
constexpr const char* SplitSetRefusal = "Error Writing ROM: Unzip\nA split (multi-volume) archive is never rewritten.";

// One image of the batch that is to be converted in the rewrite.
struct Conversion {
    RomEntry* row;
    std::size_t index;
    std::string newName;
    std::optional<WordPermutation> permutation;
    std::uint64_t spoolAt = 0;
};

// Told: failed, and the user was told why.
enum class Rewrite { Done, Failed, Told, Stopped };

// Converts the reader's current entry chunk by chunk into the spool file: the
// image is never whole in memory. Its first word must still be the listed order.
Rewrite spoolConverted(Reader& reader, const EntryInfo& info, const Conversion& conversion, int spool,
                       std::uint8_t* buffer, RewriteProgress& progress, EngineContext& context)
{
    std::uint64_t done = 0;
    while (done < info.size) {
        if (progress.progress.stopRequested()) return Rewrite::Stopped;
        const std::int64_t n = reader.read(buffer, CopyChunk);
        if (n <= 0 || (n % 4) != 0) {
            if (reader.stopped()) return Rewrite::Stopped;
            showError(context.notices, "Error Reading ROM: Size");
            return Rewrite::Told;
        }
        if (done == 0 && byteOrderCode(buffer) != conversion.row->byteOrder) {
            showError(context.notices, "ROM Byte Order Error: Changed Unexpectedly!");
            return Rewrite::Told;
        }
        if (conversion.permutation) swapWords(buffer, std::size_t(n), *conversion.permutation);
        if (platform::files::writeAll(spool, buffer, std::size_t(n)) != platform::files::IoResult::Ok) return Rewrite::Failed;
        done += std::uint64_t(n);
        progress.add(std::uint64_t(n));
    }
    if (!reader.readsToVerifiedEnd()) {
        if (reader.stopped()) return Rewrite::Stopped;
        showError(context.notices, "Error Reading ROM: Size");
        return Rewrite::Told;
    }
    return Rewrite::Done;
}

Rewrite copyEntry(Reader& reader, Writer& writer, std::uint8_t* buffer, RewriteProgress& progress)
{
    if (!writer.beginCopy(reader)) return Rewrite::Failed;
    for (;;) {
        if (progress.progress.stopRequested()) return Rewrite::Stopped;
        const std::int64_t n = reader.read(buffer, CopyChunk);
        if (n < 0) return reader.stopped() ? Rewrite::Stopped : Rewrite::Failed;
        if (n == 0) return Rewrite::Done;
        if (!writer.write(buffer, std::size_t(n))) return Rewrite::Failed;
        progress.add(std::uint64_t(n));
    }
}

// The whole rewrite: every entry in its place except the converted images,
// which go last under their new names (as in a ZIP archive). Reads the
// archive once; the new one is built in `temp`.
Rewrite rewriteArchive(const std::string& real, const Directory& directory, std::vector<Conversion>& conversions,
                       platform::files::TempFile& temp, EngineContext& context, const BatchHooks& hooks)
{
    std::uint64_t total = 0;
    for (const EntryInfo& info : directory.entries) total += info.size;
    for (const Conversion& c : conversions) total += directory.entries[c.index].size;
    context.progress.resetBar(std::uint32_t(total >> 10));
    RewriteProgress progress{context.progress};
    const auto stopped = [&] { return context.progress.stopRequested(); };

    Reader reader;
    reader.setStop(stopped);
    Writer writer;
    platform::files::TempFile spool;
    auto buffer = std::make_unique<std::uint8_t[]>(CopyChunk);
    if (!reader.open(real, true) || !sameArchiveFile(reader.identity(), directory.identity)
        || !temp.create(real, reader.permissions()) || !spool.create(real, 0600)
        // The archive's own method where the writer has it; LZMA2 otherwise.
        || !writer.create(temp.fd(), lzmaLevelFor(context.settings.CompressionLevel),
                          methodOf(real).value_or(Method::Lzma2))) {
        return Rewrite::Failed;
    }
    std::uint64_t spooled = 0;
    EntryInfo info;
    for (std::size_t i = 0; i < directory.entries.size(); ++i) {
        if (stopped()) return Rewrite::Stopped;
        if (reader.next(info) != Reader::Next::Entry || info.name != directory.entries[i].name)
            return stopped() ? Rewrite::Stopped : Rewrite::Failed;
        auto conversion = std::find_if(conversions.begin(), conversions.end(),
                                       [&](const Conversion& c) { return c.index == i; });
        Rewrite step;
        if (conversion != conversions.end()) {
            if (hooks.begin) hooks.begin(*conversion->row);
            context.progress.setStatus("Zipping...");
            conversion->spoolAt = spooled;
            step = spoolConverted(reader, info, *conversion, spool.fd(), buffer.get(), progress, context);
            spooled += info.size;
        } else {
            step = copyEntry(reader, writer, buffer.get(), progress);
        }
        if (step != Rewrite::Done) return step;
    }
    if (reader.next(info) != Reader::Next::End) return stopped() ? Rewrite::Stopped : Rewrite::Failed;

    // The converted images, in the order they were met, from the spool.
    const std::time_t now = std::time(nullptr);
    for (const Conversion& c : conversions) {
        const EntryInfo& old = directory.entries[c.index];
        if (!writer.beginFile(c.newName, old.size, old.mode ? old.mode : 0644, now)) return Rewrite::Failed;
        for (std::uint64_t at = 0; at < old.size;) {
            if (stopped()) return Rewrite::Stopped;
            const std::size_t length = std::size_t(std::min<std::uint64_t>(CopyChunk, old.size - at));
            if (!platform::files::readAllAt(spool.fd(), c.spoolAt + at, buffer.get(), length)
                || !writer.write(buffer.get(), length))
                return Rewrite::Failed;
            at += length;
            progress.add(length);
        }
    }
    if (stopped()) return Rewrite::Stopped;
    return writer.close() && temp.finish() ? Rewrite::Done : Rewrite::Failed;
}

} // namespace

void convertRoms(std::vector<RomEntry*>& rows, int targetCommand, EngineContext& context, const BatchHooks& hooks)
{
    const auto begin = [&](RomEntry& row) { if (hooks.begin) hooks.begin(row); };
    const auto end = [&](RomEntry& row, bool ok) { if (hooks.end) hooks.end(row, ok); };
    const auto refuseAll = [&](std::vector<RomEntry*>& list, const std::string& message) {
        for (RomEntry* row : list) {
            begin(*row);
            if (!message.empty()) showError(context.notices, message);
            end(*row, false);
        }
    };
    const auto target = targetOrderFor(targetCommand);
    if (rows.empty() || !target) return;

    // Rewritten beside the real file, so a symbolic link to the archive stays a link.
    std::string real;
    if (!platform::files::resolveLinks(rows.front()->archivePath, real)) return refuseAll(rows, {});
    // Rows already in the order asked for are done without touching the archive.
    std::vector<RomEntry*> pending;
    for (RomEntry* row : rows) {
        if (row->byteOrder == *target) {
            begin(*row);
            end(*row, true);
        } else {
            pending.push_back(row);
        }
    }
    if (pending.empty()) return;
    // As for one image: a read-only archive is refused, one gone since the listing is told.
    switch (archive_files::mayRewrite(real)) {
    case archive_files::Rewrite::Allowed: break;
    case archive_files::Rewrite::Gone: return refuseAll(pending, "Error Reading ROM: Create File");
    case archive_files::Rewrite::Refused:
        return refuseAll(pending, archive_files::refusedRewrite("Error Writing ROM: Unzip", real));
    }
    if (volumesOf(real).size() > 1) return refuseAll(pending, SplitSetRefusal);
    Directory directory;
    if (!directory.read(real)) return refuseAll(pending, {}); // damaged since it was listed

    // Each row found again as listed, with its new name; a name that another
    // entry has, or that two converted images would share, is refused.
    std::vector<Conversion> conversions;
    std::vector<std::string> finalNames;
    for (const EntryInfo& info : directory.entries) finalNames.push_back(info.name);
    for (RomEntry* row : pending) {
        const auto index = directory.find(row->path);
        if (!index || directory.entries[*index].size != row->fileSize || directory.entries[*index].encrypted) {
            begin(*row);
            if (index) showError(context.notices, "ROM File Size Error: Changed After Reorder!");
            end(*row, false);
            continue;
        }
        std::string newName = directory.entries[*index].name;
        if (context.settings.RenameExts) renameEntryExtension(newName, targetCommand, context.settings);
        bool taken = false;
        for (std::size_t i = 0; i < finalNames.size(); ++i)
            taken = taken || (i != *index && ::strcasecmp(finalNames[i].c_str(), newName.c_str()) == 0);
        if (taken || std::any_of(conversions.begin(), conversions.end(), [&](const Conversion& c) { return c.index == *index; })) {
            begin(*row);
            showError(context.notices, WriteError);
            end(*row, false);
            continue;
        }
        finalNames[*index] = newName;
        conversions.push_back({row, *index, newName, conversionFor(row->byteOrder, *target)});
    }
    if (conversions.empty()) return;
    std::sort(conversions.begin(), conversions.end(), [](const Conversion& a, const Conversion& b) { return a.index < b.index; });

    platform::files::TempFile temp;
    Rewrite result = rewriteArchive(real, directory, conversions, temp, context, hooks);
    if (result != Rewrite::Stopped && context.progress.stopRequested()) result = Rewrite::Stopped;
    if (result == Rewrite::Told) {
        result = Rewrite::Failed;
    } else if (result == Rewrite::Done) {
        // The archive must still be the file we copied, or its new content would be lost.
        const auto now = platform::files::statusOfPath(real);
        const bool same = now && sameArchiveFile(*now, directory.identity);
        // One backup of the archive as it was, made only now that the change is
        // certain, and gone again if the archive cannot take its new content.
        const auto backup = same ? backupListedRom(nullptr, *conversions.front().row, context) : std::nullopt;
        const bool replaced = same && temp.replace(real);
        const int replaceError = errno;
        if (!replaced) {
            dropBackup(backup);
            showError(context.notices, same ? archive_files::replaceRefused(WriteError, real, replaceError)
                                            : std::string(WriteError));
            result = Rewrite::Failed;
        } else {
            tellBackupPlace(backup, context.notices);
        }
    } else if (result == Rewrite::Failed && !context.progress.stopRequested()) {
        showError(context.notices, WriteError);
    }
    // Rows of a stopped rewrite that were never reached get no hooks: they were not touched.
    for (Conversion& c : conversions) {
        if (result == Rewrite::Stopped) break;
        if (result == Rewrite::Done) c.row->path = c.newName;
        end(*c.row, result == Rewrite::Done);
    }
}

} // namespace kestrin::sevenzip
