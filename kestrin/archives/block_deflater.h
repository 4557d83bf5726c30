#pragma once
// Deflate of one file in 1 MiB blocks on several cores at once. Each block is
// a raw deflate piece primed with the 32 KiB before it and ended on a byte
// boundary, so the pieces joined in order are one ordinary deflate stream
// (the last piece finishes it). Buffers and compressor states are made once
// and reused for every batch of blocks. The compressor is ISA-L's, which packs
// our images tighter than zlib at any level and several times faster.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrin {

class BlockDeflater {
public:
    // level: 1..9, or 0 for the library's default.
    BlockDeflater(int level, std::size_t blockSize, unsigned lanes);
    ~BlockDeflater();
    BlockDeflater(const BlockDeflater&) = delete;
    BlockDeflater& operator=(const BlockDeflater&) = delete;

    bool ok() const { return ok_; }
    unsigned lanes() const { return unsigned(lanes_.size()); }
    // Where the caller puts the input of lane k before run().
    std::uint8_t* input(unsigned k);
    // Compresses lanes [0, used) with the given input lengths; the last lane
    // finishes the stream when `final`. False on a compressor error.
    bool run(const std::size_t* lengths, unsigned used, bool final);
    const std::uint8_t* output(unsigned k) const;
    std::size_t outputLength(unsigned k) const;
    std::uint32_t crc(unsigned k) const;

private:
    struct Lane;
    void compress(unsigned k);
    void work(unsigned k);

    std::size_t blockSize_;
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::unique_ptr<std::uint8_t[]> carry_; // last 32 KiB of the previous batch
    std::size_t carryLength_ = 0;
    bool ok_ = true;

    // Batch hand-off to the helper threads (lane 0 runs on the caller).
    std::mutex mutex_;
    std::condition_variable start_, done_;
    std::uint64_t generation_ = 0;
    unsigned used_ = 0, pending_ = 0;
    bool final_ = false, stop_ = false;
    std::vector<std::thread> helpers_;
};

} // namespace kestrin
