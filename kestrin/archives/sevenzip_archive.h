#pragma once
// The one adapter over libarchive, for 7z archives: a forward-only reader and a
// writer. No other file includes archive.h. A 7z archive is read as a stream:
// entries come in order and an entry's data can only be read while it is the
// current one, so callers plan their passes (a names-only pass costs nothing,
// since no data is decompressed).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/files.h"

struct archive;
struct archive_entry;

namespace kestrin::sevenzip {

// True when the file name part ends in ".7z", in any case.
bool isSevenZipPath(std::string_view path);
// True for the first volume of a split set: ".7z.001", in any case.
bool isFirstVolumePath(std::string_view path);
// True when the file starts with the 7z signature, whatever its name: a 7z
// named .zip is read as 7z, a ZIP named .7z as ZIP.
bool hasSevenZipSignature(const std::string& path);
// The files a set is read from: the path itself, or for "x.7z.001" every
// following volume that exists (".002", ".003", ...).
std::vector<std::string> volumesOf(const std::string& path);

// What the readers did since the program started: data passes (opens that
// decompress), directory reads (names only) and bytes read from files. Tests
// use it to see that an archive is read once however many images are wanted.
struct ReadCounts {
    std::atomic<std::uint64_t> dataPasses{0};
    std::atomic<std::uint64_t> directoryReads{0};
    std::atomic<std::uint64_t> bytesRead{0};
    std::atomic<std::uint64_t> ownUnpacks{0}; // data passes whose LZMA2 blocks we unpacked ourselves
};
ReadCounts& readCounts();

struct EntryInfo {
    std::string name;       // as libarchive gives it (UTF-8 where it can)
    std::uint64_t size = 0; // uncompressed
    bool regular = false;   // a file, not a folder or link
    bool encrypted = false; // never readable: no password is ever supplied
    std::uint32_t mode = 0; // permission bits
    std::time_t mtime = 0;
};

class Reader {
public:
    enum class Next { Entry, End, Failed };

    Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader();

    // Regular files only, opened non-blocking; false when it is not a readable 7z.
    // A split set ("x.7z.001") is read as one archive from all its volumes.
    // dataPass: data will be read, so next() reads out what is left of each entry
    // instead of letting libarchive skip it. libarchive 3.6 skips an unread
    // entry of a solid block by jumping over the whole packed block, after which
    // the following entries of that block fail as "truncated".
    bool open(const std::string& path, bool dataPass);
    // The first volume's identity; for a split set its size is the sum of the
    // volumes' and its time the latest, so a change to any of them shows.
    const platform::files::FileStatus& identity() const { return identity_; }
    bool multiVolume() const { return volumes_.size() > 1; }
    // The first volume's permission bits, for a file that replaces it.
    mode_t permissions() const;
    // Asked between chunks of every read (also the reading-out of entries
    // passed over); true makes reads fail at once.
    void setStop(std::function<bool()> stopped) { stop_ = std::move(stopped); }
    bool stopped() const { return stop_ && stop_(); }
    // Moves to the next entry (skipping what is left of the current one).
    Next next(EntryInfo& info);
    // Up to `length` bytes of the current entry; -1 on damage or a read error.
    std::int64_t read(void* buffer, std::size_t length);
    // Reads what is left of the current entry; true only when nothing was left
    // and the entry's CRC matched (libarchive checks it at the entry's end).
    bool readsToVerifiedEnd();
    archive_entry* currentEntry() const { return entry_; }
    // Lets go of the files (the reader reads nothing more): Windows replaces
    // no file that is open, so a rewrite closes its reader before the replace.
    void close();

    struct Volume {
        platform::files::Fd fd;
        std::uint64_t size = 0;
        std::uint64_t at = 0; // where libarchive reads next
        std::uint8_t* block = nullptr; // the reader's read block, shared by its volumes
    };

private:
    struct Unpacker;
    bool unpackerNext(EntryInfo& info);
    std::unique_ptr<Unpacker> unpacker_; // our own unpacking of LZMA2 blocks, when it serves
    archive* archive_ = nullptr;
    archive_entry* entry_ = nullptr;
    std::vector<std::unique_ptr<Volume>> volumes_;
    std::unique_ptr<std::uint8_t[]> block_;
    std::function<bool()> stop_;
    bool dataPass_ = false;
    std::unique_ptr<char[]> scratch_;
    platform::files::FileStatus identity_;
};

// The compression methods the writer can use (libarchive 3.6 writes no
// BCJ or Delta filter, so those are never kept).
enum class Method { Copy, Deflate, BZip2, PPMd, Lzma, Lzma2 };
// libarchive's name of it ("lzma2"), for the writer's option.
const char* methodOptionName(Method method);
// The compression method of the archive's (first block of) file data, read
// from its header; none when it cannot be told or the writer has no such
// method. Filters (BCJ, Delta) before the method are passed over.
std::optional<Method> methodOf(const std::string& path);

class ContainerWriter;

// Writes a 7z archive to an open descriptor, all file data in one block, so
// what it writes is always solid. LZMA2 goes to our own writer, which packs
// on two threads (sevenzip_writer.h); every other method to libarchive's.
class Writer {
public:
    Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer();

    // level: the method's preset 0-9 (Copy has none).
    bool create(int fd, int level, Method method = Method::Lzma2);
    // Starts an entry that copies the reader's current entry's name and metadata.
    bool beginCopy(const Reader& source);
    // Starts a new file entry.
    bool beginFile(std::string_view name, std::uint64_t size, std::uint32_t mode, std::time_t mtime);
    bool write(const void* data, std::size_t length);
    // Writes the archive's header; false on any failure.
    bool close();

private:
    archive* archive_ = nullptr;
    std::unique_ptr<ContainerWriter> own_;
    bool failed_ = false;
};

} // namespace kestrin::sevenzip
