#include "kestrin/archives/block_deflater.h"

#include <algorithm>
#include <new>

#include <zlib.h>

namespace kestrin {

namespace {
constexpr std::size_t Window = 32768;
}

struct BlockDeflater::Lane {
    z_stream stream{};
    bool initialised = false;
    std::unique_ptr<std::uint8_t[]> in, out;
    std::size_t inLength = 0, outCapacity = 0, outLength = 0;
    std::uint32_t crc = 0;
    bool ok = true;
    ~Lane()
    {
        if (initialised) deflateEnd(&stream);
    }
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
    for (unsigned k = 0; k < lanes && ok_; ++k) {
        auto lane = std::make_unique<Lane>();
        // Memory level 8 and a 32 KiB window: what other ZIP writers use.
        if (deflateInit2(&lane->stream, level == 0 ? Z_DEFAULT_COMPRESSION : level, Z_DEFLATED, -MAX_WBITS, 8,
                         Z_DEFAULT_STRATEGY)
            != Z_OK) {
            ok_ = false;
            break;
        }
        lane->initialised = true;
        // A sync flush adds at most a few bytes beyond the finished bound.
        lane->outCapacity = deflateBound(&lane->stream, uLong(blockSize)) + 64;
        lane->in.reset(new (std::nothrow) std::uint8_t[blockSize]);
        lane->out.reset(new (std::nothrow) std::uint8_t[lane->outCapacity]);
        if (!lane->in || !lane->out) ok_ = false;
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
    z_stream& z = lane.stream;
    lane.ok = deflateReset(&z) == Z_OK;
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
    if (lane.ok && dictionaryLength > 0)
        lane.ok = deflateSetDictionary(&z, dictionary, uInt(dictionaryLength)) == Z_OK;
    lane.crc = std::uint32_t(crc32(0, lane.in.get(), uInt(lane.inLength)));
    if (!lane.ok) return;
    const bool last = final_ && k + 1 == used_;
    z.next_in = lane.in.get();
    z.avail_in = uInt(lane.inLength);
    z.next_out = lane.out.get();
    z.avail_out = uInt(lane.outCapacity);
    int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    lane.ok = last ? rc == Z_STREAM_END : (rc == Z_OK && z.avail_in == 0 && z.avail_out > 0);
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
