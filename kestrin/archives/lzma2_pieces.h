#pragma once
// A 7z block packed with LZMA2 alone, unpacked on two threads. An LZMA2 stream
// is a row of chunks, and a chunk that resets the dictionary starts a piece
// that unpacks without anything before it; 7-Zip's writer resets it every few
// MiB when it packs on several threads. libarchive unpacks a block on one
// thread, so such a block is unpacked here instead: pieces side by side,
// handed out in order. The data is outside input: every chunk header is
// checked against the block's sizes before anything is unpacked.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kestrin::sevenzip {

struct Lzma2Piece {
    std::uint64_t packOffset = 0; // in the file
    std::uint64_t packSize = 0;
    std::uint64_t unpackSize = 0;
};

// The pieces of the block whose packed data lies at packOffset in the file,
// read from the chunk headers alone. Nothing when the data is not a
// well-formed LZMA2 stream of unpackSize bytes, runs past the file's end, or
// has a piece larger than maxPiece (too much to hold).
std::optional<std::vector<Lzma2Piece>> planLzma2Pieces(int fd, std::uint64_t packOffset, std::uint64_t packSize,
                                                       std::uint64_t unpackSize, std::uint64_t maxPiece);

class Lzma2Pieces {
public:
    // fd stays the caller's and must outlive this; it is read with pread only.
    Lzma2Pieces(int fd, std::vector<Lzma2Piece> pieces, std::uint32_t dictionary, unsigned threads = 2);
    ~Lzma2Pieces();
    Lzma2Pieces(const Lzma2Pieces&) = delete;
    Lzma2Pieces& operator=(const Lzma2Pieces&) = delete;

    // Up to `length` bytes of the unpacked block, in order; 0 at its end; -1
    // when a piece does not unpack to its size (damage, a read error).
    std::int64_t read(void* buffer, std::size_t length);

private:
    enum class State { Free, Busy, Ready, Failed };
    struct Slot {
        std::unique_ptr<std::uint8_t[]> data;
        State state = State::Free;
    };
    void work();
    bool unpack(const Lzma2Piece& piece, std::uint8_t* out, std::vector<std::uint8_t>& packed, void* stream);

    int fd_;
    std::vector<Lzma2Piece> pieces_;
    std::uint32_t dictionary_;
    std::vector<Slot> slots_; // piece k unpacks into slots_[k % size]
    std::mutex guard_;
    std::condition_variable changed_;
    std::size_t nextToUnpack_ = 0;
    std::size_t current_ = 0;     // the piece being handed out
    std::uint64_t handedOut_ = 0; // of the current piece
    bool cancelled_ = false;
    std::vector<std::thread> workers_;
};

} // namespace kestrin::sevenzip
