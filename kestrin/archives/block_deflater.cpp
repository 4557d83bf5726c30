#include "kestrin/archives/block_deflater.h"

#include <algorithm>
#include <new>

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include "common/platform/memory.h"

namespace kestrin {

namespace {

constexpr std::size_t Window = 32768;

// The ZIP levels onto the compressor's three. On our images its level 1
// already packs tighter than zlib's 9, several times faster; 3 is the
// tightest it has.
int compressorLevel(int zipLevel)
{
    if (zipLevel >= 1 && zipLevel <= 3) return 1;
    if (zipLevel >= 7 && zipLevel <= 9) return 3;
    return 2; // 4-6 and the default
}

std::size_t levelBufferSize(int level)
{
    switch (level) {
    case 1: return ISAL_DEF_LVL1_DEFAULT;
    case 2: return ISAL_DEF_LVL2_DEFAULT;
    default: return ISAL_DEF_LVL3_DEFAULT;
    }
}

} // namespace

struct BlockDeflater::Lane {
    isal_zstream stream{};
    std::unique_ptr<std::uint8_t[]> levelBuffer, out;
    platform::memory::CopyBuffer::Owned in; // read into from the file: placed for the kernel's copy
    std::size_t inLength = 0, outCapacity = 0, outLength = 0;
    std::uint32_t crc = 0;
    bool ok = true;
};

std::uint8_t* BlockDeflater::input(unsigned k) { return lanes_[k]->in.get(); }
const std::uint8_t* BlockDeflater::output(unsigned k) const { return lanes_[k]->out.get(); }
std::size_t BlockDeflater::outputLength(unsigned k) const { return lanes_[k]->outLength; }
std::uint32_t BlockDeflater::crc(unsigned k) const { return lanes_[k]->crc; }

BlockDeflater::BlockDeflater(int level, std::size_t blockSize, unsigned lanes) : blockSize_(blockSize)
{
    if (lanes == 0) lanes = 1;
    carry_.reset(new (std::nothrow) std::uint8_t[Window]);
    ok_ = carry_ != nullptr;
    const int own = compressorLevel(level);
    const std::size_t levelBuffer = levelBufferSize(own);
    for (unsigned k = 0; k < lanes && ok_; ++k) {
        auto lane = std::make_unique<Lane>();
        isal_deflate_init(&lane->stream);
        lane->stream.level = std::uint32_t(own);
        lane->stream.level_buf_size = std::uint32_t(levelBuffer);
        lane->stream.flush = SYNC_FLUSH;
        // Data that does not compress goes out as stored blocks: a little more
        // than the input, headers and the flush marker included.
        lane->outCapacity = blockSize + blockSize / 16 + 4 * ISAL_DEF_MAX_HDR_SIZE + 64;
        lane->levelBuffer.reset(new (std::nothrow) std::uint8_t[levelBuffer]);
        lane->in = platform::memory::CopyBuffer::allocate(blockSize);
        lane->out.reset(new (std::nothrow) std::uint8_t[lane->outCapacity]);
        if (!lane->levelBuffer || !lane->in || !lane->out) ok_ = false;
        lane->stream.level_buf = lane->levelBuffer.get();
        lanes_.push_back(std::move(lane));
    }
    for (unsigned k = 1; k < lanes_.size() && ok_; ++k) helpers_.emplace_back([this, k] { work(k); });
}

BlockDeflater::~BlockDeflater()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    start_.notify_all();
    for (auto& t : helpers_) t.join();
}

void BlockDeflater::compress(unsigned k)
{
    Lane& lane = *lanes_[k];
    isal_zstream& z = lane.stream;
    isal_deflate_reset(&z);
    const std::uint8_t* dictionary = nullptr;
    std::size_t dictionaryLength = 0;
    if (k == 0) {
        dictionary = carry_.get();
        dictionaryLength = carryLength_;
    } else {
        const Lane& before = *lanes_[k - 1];
        dictionaryLength = std::min(before.inLength, Window);
        dictionary = before.in.get() + before.inLength - dictionaryLength;
    }
    lane.ok = true;
    if (dictionaryLength > 0)
        lane.ok = isal_deflate_set_dict(&z, const_cast<std::uint8_t*>(dictionary), std::uint32_t(dictionaryLength))
                  == COMP_OK;
    lane.crc = crc32_gzip_refl(0, lane.in.get(), lane.inLength);
    if (!lane.ok) return;
    const bool last = final_ && k + 1 == used_;
    z.end_of_stream = last ? 1 : 0;
    z.next_in = lane.in.get();
    z.avail_in = std::uint32_t(lane.inLength);
    z.next_out = lane.out.get();
    z.avail_out = std::uint32_t(lane.outCapacity);
    const int rc = isal_deflate(&z);
    // Done only when all input went in and the block was flushed (or the
    // stream ended): with the output full, part of it would still be inside.
    const bool flushed = last ? z.internal_state.state == ZSTATE_END : z.internal_state.state == ZSTATE_NEW_HDR;
    lane.ok = rc == COMP_OK && z.avail_in == 0 && z.avail_out > 0 && flushed;
    lane.outLength = lane.outCapacity - z.avail_out;
}

void BlockDeflater::work(unsigned k)
{
    std::uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            start_.wait(lock, [&] { return stop_ || generation_ != seen; });
            if (stop_) return;
            seen = generation_;
            if (k >= used_) continue;
        }
        compress(k);
        {
            std::lock_guard lock(mutex_);
            --pending_;
        }
        done_.notify_one();
    }
}

bool BlockDeflater::run(const std::size_t* lengths, unsigned used, bool final)
{
    if (!ok_ || used == 0 || used > lanes_.size()) return false;
    for (unsigned k = 0; k < used; ++k) lanes_[k]->inLength = std::min(lengths[k], blockSize_);
    {
        std::lock_guard lock(mutex_);
        used_ = used;
        final_ = final;
        pending_ = used - 1;
        ++generation_;
    }
    start_.notify_all();
    compress(0);
    {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return pending_ == 0; });
    }
    bool all = true;
    for (unsigned k = 0; k < used; ++k) all = all && lanes_[k]->ok;
    // The next batch is primed with the end of this one (only the stream's
    // last block can be short, and nothing follows it).
    const Lane& lastLane = *lanes_[used - 1];
    carryLength_ = std::min(lastLane.inLength, Window);
    std::copy_n(lastLane.in.get() + lastLane.inLength - carryLength_, carryLength_, carry_.get());
    ok_ = all;
    return all;
}

} // namespace kestrin
