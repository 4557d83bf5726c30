#pragma once
// The one adapter over libarchive, for 7z archives: a forward-only reader and a
// writer. No other file includes archive.h. A 7z archive is read as a stream:
// entries come in order and an entry's data can only be read while it is the
// current one, so callers plan their passes (a names-only pass costs nothing,
// since no data is decompressed).
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include <sys/stat.h>

struct archive;
struct archive_entry;

namespace kestrin::sevenzip {

// True when the file name part ends in ".7z", in any case.
bool isSevenZipPath(std::string_view path);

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

    Reader() = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader();

    // Regular files only, opened non-blocking; false when it is not a readable 7z.
    // dataPass: data will be read, so next() reads out what is left of each entry
    // instead of letting libarchive skip it. libarchive 3.6 skips an unread
    // entry of a solid block by jumping over the whole packed block, after which
    // the following entries of that block fail as "truncated".
    bool open(const std::string& path, bool dataPass);
    const struct stat& identity() const { return identity_; }
    // Moves to the next entry (skipping what is left of the current one).
    Next next(EntryInfo& info);
    // Up to `length` bytes of the current entry; -1 on damage or a read error.
    std::int64_t read(void* buffer, std::size_t length);
    // Reads what is left of the current entry; true only when nothing was left
    // and the entry's CRC matched (libarchive checks it at the entry's end).
    bool readsToVerifiedEnd();
    archive_entry* currentEntry() const { return entry_; }

private:
    archive* archive_ = nullptr;
    archive_entry* entry_ = nullptr;
    int fd_ = -1;
    bool dataPass_ = false;
    std::unique_ptr<char[]> scratch_;
    struct stat identity_{};
};

// Writes a 7z archive to an open descriptor with LZMA2. libarchive's 7z writer
// puts all file data in one block, so what it writes is always solid.
class Writer {
public:
    Writer() = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer();

    // level: LZMA2 preset 0-9.
    bool create(int fd, int level);
    // Starts an entry that copies the reader's current entry's name and metadata.
    bool beginCopy(const Reader& source);
    // Starts a new file entry.
    bool beginFile(std::string_view name, std::uint64_t size, std::uint32_t mode, std::time_t mtime);
    bool write(const void* data, std::size_t length);
    // Writes the archive's header; false on any failure.
    bool close();

private:
    archive* archive_ = nullptr;
    bool failed_ = false;
};

} // namespace kestrin::sevenzip
