#pragma once
// The image of one Write (and of the Verify that compares it with the cart), read
// from its file a chunk ahead of the blocks being sent and brought into the cart's
// order there: one pass over the image, the chunk still in cache when it goes out,
// no 64 MiB buffer to fault in first. Bytes past the end of the file are 0xFF;
// nothing is read past the chunk.
#include "common/platform/files.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vandrel::detail {

class ImageReader {
public:
    static constexpr std::size_t ChunkSize = 256u << 10; // a multiple of BlockSize, fits in cache

    ImageReader() = default;
    ImageReader(const ImageReader&) = delete;
    ImageReader& operator=(const ImageReader&) = delete;

    // Returns the refusal to log, or an empty text. For a ROM the first word
    // must be the N64 magic in one of the four orders.
    std::string open(const std::string& path, bool rom);

    std::size_t length() const { return length_; }

    // The 2048 bytes at offset (a multiple of BlockSize), or null on a read error.
    const std::uint8_t* block(std::size_t offset)
    {
        if (offset < start_ || offset >= start_ + ChunkSize)
            return loadChunkOf(offset);
        return chunk_.get() + (offset - start_);
    }

private:
    const std::uint8_t* loadChunkOf(std::size_t offset);
    bool load(std::size_t start);

    platform::files::Fd fd_;
    std::size_t length_ = 0;
    std::size_t start_ = 0;
    std::unique_ptr<std::uint8_t[]> chunk_;
    std::uint8_t head_[4]{};
    bool rom_ = false;
};

} // namespace vandrel::detail
