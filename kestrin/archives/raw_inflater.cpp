#include "kestrin/archives/raw_inflater.h"

#include <algorithm>
#include <new>

#include <isa-l/igzip_lib.h>

#include "common/platform/memory.h"

namespace kestrin {

namespace {
// The first read is small: a listing inflates only an entry's first 64 bytes.
// Once more is wanted the reads grow to whole chunks.
constexpr std::size_t FirstInput = 16u << 10;
constexpr std::size_t InputChunk = 256u << 10;
}

struct RawInflater::State {
    inflate_state inflate{};
    platform::memory::CopyBuffer::Owned input; // read into from the archive: placed for the kernel's copy
    std::size_t inputSize = 0;
    bool inputEnded = false;
    bool finished = false; // the stream's last block is out
    bool failed = false;
};

RawInflater::RawInflater(Source source, std::uint64_t size, std::uint32_t crc)
    : source_(std::move(source)), size_(size), crc_(crc), state_(new (std::nothrow) State)
{
    if (!state_) return;
    isal_inflate_init(&state_->inflate);
    state_->inflate.crc_flag = ISAL_GZIP_NO_HDR; // raw deflate, CRC-32 of the output kept
}

RawInflater::~RawInflater() = default;

std::int64_t RawInflater::read(std::uint8_t* out, std::size_t count)
{
    if (!state_ || state_->failed) return -1;
    if (count == 0) return 0;
    State& s = *state_;
    inflate_state& z = s.inflate;
    std::size_t got = 0;
    bool bad = false;
    while (got < count && !s.finished && !bad) {
        if (z.avail_in == 0 && !s.inputEnded) {
            const std::size_t size = s.inputSize == 0 ? FirstInput : InputChunk;
            if (s.inputSize != size) {
                s.input = platform::memory::CopyBuffer::allocate(size);
                s.inputSize = s.input ? size : 0;
                if (!s.input) {
                    bad = true;
                    break;
                }
            }
            const std::int64_t n = source_(s.input.get(), size);
            if (n < 0) {
                bad = true;
                break;
            }
            if (n == 0) s.inputEnded = true;
            z.next_in = s.input.get();
            z.avail_in = std::uint32_t(n);
        }
        // Never past the recorded length: one byte more is a damaged entry.
        const std::uint64_t room = std::min<std::uint64_t>(count - got, size_ - done_ + 1);
        z.next_out = out + got;
        z.avail_out = std::uint32_t(std::min<std::uint64_t>(room, 1u << 30));
        const std::uint32_t outBefore = z.avail_out, inBefore = z.avail_in;
        if (isal_inflate(&z) < 0) {
            bad = true;
            break;
        }
        const std::size_t produced = outBefore - z.avail_out;
        got += produced;
        done_ += produced;
        if (z.block_state == ISAL_BLOCK_FINISH) s.finished = true;
        // Longer than recorded, or the data stops inside the stream.
        bad = done_ > size_ || (!s.finished && produced == 0 && z.avail_in == inBefore && s.inputEnded);
    }
    if (got > 0 && !bad) return std::int64_t(got);
    // Nothing follows the end: it verifies or the entry is damaged.
    if (!bad && s.finished && done_ == size_ && z.crc == crc_) return 0;
    s.failed = true;
    return -1;
}

} // namespace kestrin
