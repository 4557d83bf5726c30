#pragma once
// The one adapter over the ZIP library: the archive operations that zip, unzip
// and the in-archive images need, with the failures they tell apart kept apart.
// No other file includes zip.h.
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/files.h"

struct zip;
struct zip_file;

namespace kestrin {

class RawInflater;

// Progress of a file being packed or unpacked: total size, bytes done so far.
// Returning false asks the layer to stop.
using ZipProgress = std::function<bool(std::uint64_t total, std::uint64_t done)>;

// Bytes read from a file or written to one per progress step.
inline constexpr std::size_t ZipChunkSize = 1u << 20;

enum class ZipOpen {
    Ok,
    CannotOpen, // missing, unreadable, not a regular file, or cannot be created
    NotArchive, // readable but not a ZIP archive, or damaged beyond reading
    Refused,    // for rewriting: read-only, inconsistent, or with entry names that are not plain text
};

enum class ZipEntryOpen {
    Ok,
    Refused, // encrypted: no password is ever supplied
    Error,   // unsupported compression method or damaged local header
};

enum class ZipAdd {
    Ok,
    CannotOpenSource, // the file to add cannot be opened or examined
    Error,            // the entry cannot be started
};

enum class ZipExtract {
    Ok,
    CannotOpenEntry, // encrypted, unsupported method or damaged header
    Damaged,         // inflate error, CRC-32 mismatch, or data longer or shorter than recorded
    WriteFailed,     // the target file could not be written
    Stopped,         // the progress callback said stop
};

struct ZipEntryInfo {
    std::string name;         // as stored, bytes unchanged
    std::uint64_t size = 0;   // uncompressed
    std::uint64_t compressedSize = 0;
    bool stored = false;      // method 0: the data as it is
    bool deflated = false;    // method 8
    std::uint32_t crc = 0;
    std::time_t mtime = 0;
    bool encrypted = false;
    bool hasUnixMode = false; // unixMode valid (made on a Unix host)
    std::uint32_t unixMode = 0;
};

class ZipArchive {
public:
    ZipArchive();
    ~ZipArchive(); // discards anything not closed
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    // Tolerant: a damaged archive lists and reads as far as it can.
    ZipOpen openReadOnly(const std::string& path);
    // Strict: only a writable archive that passes the library's consistency
    // check and whose entry names are plain text is ever rewritten, so a
    // damaged archive is never made worse. `path` is the real file (no link);
    // close() replaces it through a temporary file of ours, flushed first.
    ZipOpen openReadWrite(const std::string& path);
    // A new, empty archive written into `output` (created by the caller, who
    // links it into place after close(); it must outlive this archive).
    ZipOpen create(platform::files::TempFile& output);
    bool isOpen() const { return archive_ != nullptr; }

    std::uint64_t count() const;
    std::optional<ZipEntryInfo> info(std::uint64_t index) const;
    // Exact name first; ignoring ASCII letter case only when that fails.
    std::optional<std::uint64_t> find(const std::string& name) const;
    // The entry a listed row names (find, then info); none when it is gone.
    struct FoundEntry {
        std::uint64_t index;
        ZipEntryInfo info;
    };
    std::optional<FoundEntry> findEntry(const std::string& name) const;
    // Any entry other than `except` whose name equals `name` ignoring case.
    bool nameTaken(const std::string& name, std::optional<std::uint64_t> except) const;

    // How much of an entry its reader means to read: a listing takes the first
    // bytes only, which the library's own inflate starts on sooner; whole images
    // are inflated by ISA-L, twice as fast.
    enum class Reading { Whole, Start };
    // One entry open for reading at a time.
    ZipEntryOpen openEntry(std::uint64_t index, Reading reading = Reading::Whole);
    // Bytes delivered (fewer only at the end of the data), or -1 on damaged
    // data, a read error, or a CRC-32 / size mismatch found at the end.
    std::int64_t read(void* buffer, std::uint64_t count);
    // Reads on to the end so that the CRC-32 and size are checked: true when the
    // entry ends exactly here and verifies.
    bool readsToVerifiedEnd();
    void closeEntryUnverified();

    bool remove(std::uint64_t index);
    // Gives entry `index` a new name; its data is not touched.
    bool rename(std::uint64_t index, const std::string& name);
    // Adds the file at `path` as `entryName`, deflated at `level` (0 = zlib's
    // default), keeping its modification time and permission bits. The data is
    // read at close, ZipChunkSize at a time and deflated on every core, calling
    // `progress` as each chunk is written. The file is read once only.
    ZipAdd addFile(const std::string& path, const std::string& entryName, int level,
                   ZipProgress progress);
    // Adds `size` bytes at `data` (kept alive by the caller until close) as a new
    // last entry.
    // Names are stored as their bytes; the library marks valid UTF-8 as such
    // (general purpose bit 11) and leaves other bytes unmarked.
    bool addBuffer(const std::string& entryName, const void* data, std::uint64_t size, int level,
                   std::time_t mtime, std::optional<std::uint32_t> unixMode);
    // Inflates entry `index` into the open descriptor fd, verifying CRC-32 and size.
    ZipExtract extract(std::uint64_t index, int fd, const ZipProgress& progress);

    // Writes every change (through a temporary file, flushed before it takes
    // the archive's name). On failure nothing of the change is kept and false
    // is returned.
    bool close();
    // After a failed close: the archive on disk was changed by someone else
    // since it was opened, so it was left as they made it.
    bool changedOnDisk() const { return changedOnDisk_; }
    // After a failed close: the system's errno of the failure (EBUSY when
    // another program held the archive open at the replace), or 0.
    int closeErrno() const { return closeErrno_; }
    // Drops the archive and every change; never writes.
    void discard();

private:
    bool namesArePlain(const std::vector<std::string>& storedNames) const;
    zip* archive_ = nullptr;
    zip_file* entry_ = nullptr;
    // A deflated entry's data is read raw and inflated here rather than by the library.
    std::unique_ptr<RawInflater> inflater_;
    bool changedOnDisk_ = false;
    int closeErrno_ = 0;
};

// The deflate level for a CompressionLevel setting (9, -1 = default, 1).
int zipLevelFor(std::int32_t compressionLevel);

} // namespace kestrin
