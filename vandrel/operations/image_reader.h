#pragma once
// The image of one Write (and of the Verify that compares it with the cart), read
// from its file and brought into the cart's order a chunk at a time by a thread
// of its own, a few chunks ahead of the blocks being sent: the sending thread
// then only sends. A few fixed chunks, taken in turn and allocated once; bytes
// past the end of the file are 0xFF; nothing is read past a chunk.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vandrel::detail {

class ImageReader {
public:
    static constexpr std::size_t ChunkSize = 256u << 10; // a multiple of BlockSize, fits in cache
    static constexpr std::size_t Chunks = 3;             // the one being sent and two ahead

    ImageReader() = default;
    ~ImageReader();
    ImageReader(const ImageReader&) = delete;
    ImageReader& operator=(const ImageReader&) = delete;

    // Returns the refusal to log, or an empty text. For a ROM the first word
    // must be the N64 magic in one of the four orders.
    std::string open(const std::string& path, bool rom);

    std::size_t length() const { return length_; }

    // The 2048 bytes at offset (a multiple of BlockSize), or null on a read
    // error. Valid until the next call that moves to another chunk. Taken in
    // order, every chunk is read once and ahead; any other order works too,
    // at the cost of waiting for the chunk asked for.
    const std::uint8_t* block(std::size_t offset)
    {
        if (offset - start_ >= ChunkSize) // also before the start: unsigned
            return chunkOf(offset);
        return current_ + (offset - start_);
    }

private:
    const std::uint8_t* chunkOf(std::size_t offset);
    std::uint8_t* slot(std::size_t chunk) const { return chunks_.get() + chunk % Chunks * ChunkSize; }
    // Reads and brings into order the chunk starting at start; false on an error.
    bool fill(std::uint8_t* into, std::size_t start);
    bool load(std::uint8_t* into, std::size_t start);
    void readAhead();
    void stopReading();

    int fd_ = -1;
    std::size_t length_ = 0;
    // Far enough from every offset that block() takes none for inside it.
    static constexpr std::size_t NoChunk = SIZE_MAX - ChunkSize;
    std::size_t start_ = NoChunk; // of the chunk block() hands out
    const std::uint8_t* current_ = nullptr;
    std::unique_ptr<std::uint8_t[]> chunks_;
    std::uint8_t head_[4]{};
    bool rom_ = false;

    // Shared with the reading thread, under mutex_: chunks [base_, ready_) are
    // in their slots, base_ being the one handed out (or asked for next); the
    // thread fills ready_ while it is below base_ + Chunks. A chunk that could
    // not be read stops it there (failed_). Moving base_ anywhere but one on
    // starts a new run (run_), and a chunk of an old run is thrown away.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t base_ = 0, ready_ = 0;
    unsigned long run_ = 0;
    bool failed_ = false, stop_ = false;
    std::thread reader_; // not started where threads cannot be: then block() reads
};

} // namespace vandrel::detail
