#pragma once
// Our own 7z writer for LZMA2, the method 7-Zip writes by default. libarchive's
// writer compresses a whole archive on one core; this one cuts the data into
// pieces, packs each with liblzma's raw LZMA2 encoder (each piece starts with a
// dictionary reset) on several threads, and writes the pieces in order as one
// LZMA2 stream of one block: what 7-Zip's own writer does on several threads,
// and what lzma2_pieces.h unpacks two at a time. The header is written plain,
// with the entries' names (UTF-16), empty files and folders, times and
// attributes as libarchive's writer stores them. Writes with pwrite only.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrin::sevenzip {

struct FileTime {
    std::int64_t seconds = 0; // since 1970
    std::uint32_t nanoseconds = 0;
};

struct NewEntry {
    enum class Kind { File, Directory, Link };
    std::string name; // UTF-8
    Kind kind = Kind::File;
    std::uint32_t mode = 0; // permission bits (the kind's type bits are added)
    std::uint64_t size = 0; // the bytes that will follow (a link's target for a link)
    std::optional<FileTime> mtime, atime, ctime;
};

// The dictionary reset interval: each piece is packed alone, with a dictionary
// no larger than itself. Up to level 5 (the default) 2 MiB, small enough that
// two encoders and the pieces in flight stay within the memory one image may
// take; above it the preset's own dictionary up to 16 MiB, for those who chose
// to pay memory for a better ratio (still less than the 64 MiB dictionary
// libarchive's one encoder took at level 9).
constexpr std::size_t WriterPieceSize = 2u << 20;
std::size_t writerPieceSize(int level);

class ContainerWriter {
public:
    // fd stays the caller's; the archive is written from its offset 0.
    // level: liblzma's preset 0-9.
    ContainerWriter(int fd, int level, unsigned threads = 2, std::size_t pieceSize = WriterPieceSize);
    ~ContainerWriter();
    ContainerWriter(const ContainerWriter&) = delete;
    ContainerWriter& operator=(const ContainerWriter&) = delete;

    // Starts an entry; the previous one must have had all its bytes.
    bool begin(const NewEntry& entry);
    bool write(const void* data, std::size_t length);
    // Packs what is left and writes the header; false on any failure.
    bool close();

private:
    struct Piece;
    struct Record;
    bool endEntry();
    bool submit();
    bool writeFinished(bool all);
    bool put(const void* data, std::size_t length);
    void work();

    int fd_;
    std::size_t pieceSize_;
    std::uint32_t dictionary_;
    int level_;
    std::vector<Record> records_;
    bool inEntry_ = false;
    std::uint64_t entryLeft_ = 0;
    std::uint32_t entryCrc_ = 0;
    std::unique_ptr<Piece> filling_;
    std::uint64_t unpacked_ = 0; // bytes given so far
    std::uint64_t written_ = 32; // where the next packed byte goes (after the signature header)
    bool failed_ = false;
    bool closed_ = false;

    std::mutex guard_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Piece>> inFlight_; // in the order they are written
    bool cancelled_ = false;
    std::vector<std::thread> workers_;
};

} // namespace kestrin::sevenzip
