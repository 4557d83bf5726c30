/*
 * Plans and unpacks a 7z LZMA2 block as independent pieces. planLzma2Pieces walks the chunk
 * headers with positioned reads and cuts the block wherever a chunk resets the dictionary.
 * Lzma2Pieces then has worker threads decode pieces into a ring of threads+1 slots, and read()
 * copies them out in order. Workers and reader share the slot states, nextToUnpack_ and current_
 * under guard_. The pieces are planned first, the object is built from them, and read() is called
 * until it returns 0 or -1.
 */
#include "kestrin/archives/lzma2_pieces.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <lzma.h>

#include "common/platform/files.h"

#include "kestrin/archives/sevenzip_archive.h"

namespace kestrin::sevenzip {

namespace {

bool readAt(int fd, std::uint64_t offset, void* buffer, std::size_t length)
{
    return platform::files::readAllAt(fd, offset, static_cast<std::uint8_t*>(buffer), length);
}

} // namespace

std::optional<std::vector<Lzma2Piece>> planLzma2Pieces(int fd, std::uint64_t packOffset, std::uint64_t packSize,
                                                       std::uint64_t unpackSize, std::uint64_t maxPiece)
{
    std::vector<Lzma2Piece> pieces;
    const std::uint64_t end = packOffset + packSize;
    const auto st = platform::files::statusOf(fd);
    // A block said to run past the file's end is damaged: nothing is planned.
    if (end < packOffset || !st || end > st->size) return std::nullopt;
    std::uint64_t at = packOffset, unpacked = 0;
    bool needsProperties = false;
    for (;;) {
        // Six bytes is the longest chunk header: control, two bytes of unpacked size, two of
        // packed size and the properties byte. Near the block's end fewer are read, and the
        // per-kind checks below reject a cut-off header.
        std::uint8_t h[6] = {};
        const std::size_t want = std::size_t(std::min<std::uint64_t>(sizeof h, end - at));
        if (want == 0 || !readAt(fd, at, h, want)) return std::nullopt;
        const std::uint8_t control = h[0];
        if (control == 0x00) break; // the end of the stream
        std::uint64_t header = 0, packed = 0, size = 0;
        bool reset = false;
        if (control == 0x01 || control == 0x02) { // stored, with or without a dictionary reset
            if (want < 3) return std::nullopt;
            header = 3;
            // Example: header 01 00 FF is a stored chunk of 0x00FF+1 = 256 bytes, so the next
            // header is 3+256 = 259 bytes further on.
            size = packed = ((std::uint64_t(h[1]) << 8) | h[2]) + 1;
            reset = control == 0x01;
        } else if (control >= 0x80) { // LZMA; the top bits say what it resets
            if (want < 5) return std::nullopt;
            header = control >= 0xC0 ? 6 : 5;
            // The low five control bits are the top of the unpacked size. Control E0 with bytes 1F
            // FF gives 0x1FFF+1 = 8192 bytes.
            size = ((std::uint64_t(control & 0x1F) << 16) | (std::uint64_t(h[1]) << 8) | h[2]) + 1;
            packed = ((std::uint64_t(h[3]) << 8) | h[4]) + 1;
            reset = control >= 0xE0;
        } else {
            return std::nullopt;
        }
        if (pieces.empty() && !reset) return std::nullopt; // the stream must start afresh
        if (reset) {
            pieces.push_back({at, 0, 0});
            // A stored chunk resets the dictionary but sets no LZMA properties:
            // the piece stands alone only if its first LZMA chunk sets them.
            needsProperties = control == 0x01;
        } else if (control >= 0x80 && needsProperties) {
            if (control < 0xC0) {
                // It goes on with the properties from before: no piece of its own.
                if (pieces.size() < 2) return std::nullopt;
                const Lzma2Piece tail = pieces.back();
                pieces.pop_back();
                pieces.back().packSize += tail.packSize;
                pieces.back().unpackSize += tail.unpackSize;
            }
            needsProperties = false;
        }
        if (control >= 0xE0) needsProperties = false;
        Lzma2Piece& piece = pieces.back();
        // Checked as a difference because at never passes end, so the sum cannot overflow.
        if (header + packed > end - at) return std::nullopt;
        at += header + packed;
        piece.packSize = at - piece.packOffset;
        piece.unpackSize += size;
        unpacked += size;
        // maxPiece bounds the slot buffers, which are sized to the largest piece.
        if (piece.unpackSize > maxPiece || unpacked > unpackSize) return std::nullopt;
    }
    // The chunks must add up to exactly the block's unpacked size.
    if (unpacked != unpackSize || pieces.empty()) return std::nullopt;
    return pieces;
}

Lzma2Pieces::Lzma2Pieces(int fd, std::vector<Lzma2Piece> pieces, std::uint32_t dictionary, unsigned threads)
    : fd_(fd), pieces_(std::move(pieces)), dictionary_(dictionary)
{
    threads = std::max(1u, threads);
    std::uint64_t largest = 0;
    for (const Lzma2Piece& piece : pieces_) largest = std::max(largest, piece.unpackSize);
    // One piece handed out while each thread unpacks the next ones.
    slots_.resize(threads + 1);
    // Every slot is sized for the largest piece, so any piece fits any slot.
    for (Slot& slot : slots_) slot.data = std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t(largest));
    for (unsigned t = 0; t < threads; ++t) {
        try {
            workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // If no thread could be started the error is passed on; otherwise the threads already
            // running share all pieces.
            if (workers_.empty()) throw;
            break; // fewer threads still unpack everything
        }
    }
}

Lzma2Pieces::~Lzma2Pieces()
{
    {
        std::lock_guard lock(guard_);
        cancelled_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : workers_) t.join();
}

// The lzma stream is per worker and reused: lzma_raw_decoder reinitialises it for each piece.
bool Lzma2Pieces::unpack(const Lzma2Piece& piece, std::uint8_t* out, std::vector<std::uint8_t>& packed, void* state)
{
    auto* stream = static_cast<lzma_stream*>(state);
    // One extra byte holds a 0x00 end marker, so the raw decoder sees a finished stream.
    packed.resize(std::size_t(piece.packSize) + 1);
    if (!readAt(fd_, piece.packOffset, packed.data(), std::size_t(piece.packSize))) return false;
    readCounts().bytesRead += piece.packSize;
    packed.back() = 0x00; // each piece ends as a whole stream does
    lzma_options_lzma options{};
    // A piece never reaches back before its own start.
    options.dict_size = std::uint32_t(std::clamp<std::uint64_t>(std::min<std::uint64_t>(dictionary_, piece.unpackSize),
                                                                LZMA_DICT_SIZE_MIN, dictionary_));
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_raw_decoder(stream, filters) != LZMA_OK) return false;
    stream->next_in = packed.data();
    stream->avail_in = packed.size();
    stream->next_out = out;
    stream->avail_out = std::size_t(piece.unpackSize);
    const lzma_ret result = lzma_code(stream, LZMA_FINISH);
    // Success needs the exact unpacked size and every packed byte used. A piece that ends early or
    // carries trailing data fails.
    return result == LZMA_STREAM_END && stream->avail_out == 0 && stream->avail_in == 0;
}

void Lzma2Pieces::work()
{
    lzma_stream stream = LZMA_STREAM_INIT;
    std::vector<std::uint8_t> packed;
    for (;;) {
        std::size_t k = 0;
        {
            std::unique_lock lock(guard_);
            // A worker claims piece k only while k < current_ + slots, so slot k % size has been
            // freed by the reader. With 2 threads (3 slots) and current_ 0, pieces 0 to 2 can be
            // claimed; piece 3 waits until piece 0 has been handed out.
            changed_.wait(lock, [&] {
                return cancelled_ || nextToUnpack_ >= pieces_.size() || nextToUnpack_ < current_ + slots_.size();
            });
            if (cancelled_ || nextToUnpack_ >= pieces_.size()) break;
            k = nextToUnpack_++;
            slots_[k % slots_.size()].state = State::Busy;
        }
        const bool ok = unpack(pieces_[k], slots_[k % slots_.size()].data.get(), packed, &stream);
        {
            std::lock_guard lock(guard_);
            slots_[k % slots_.size()].state = ok ? State::Ready : State::Failed;
        }
        changed_.notify_all();
    }
    lzma_end(&stream);
}

std::int64_t Lzma2Pieces::read(void* buffer, std::size_t length)
{
    std::size_t done = 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (done < length) {
        std::unique_lock lock(guard_);
        if (current_ >= pieces_.size()) break;
        Slot& slot = slots_[current_ % slots_.size()];
        changed_.wait(lock, [&] { return slot.state == State::Ready || slot.state == State::Failed; });
        // -1 is returned even when part of the buffer was filled in this call.
        if (slot.state == State::Failed) return -1;
        const std::uint64_t size = pieces_[current_].unpackSize;
        // Copying happens without the lock, because no worker writes this slot until current_
        // moves past it.
        lock.unlock(); // the slot is ours until it is given back
        const std::size_t n = std::size_t(std::min<std::uint64_t>(length - done, size - handedOut_));
        std::memcpy(out + done, slot.data.get() + handedOut_, n);
        done += n;
        handedOut_ += n;
        if (handedOut_ == size) {
            lock.lock();
            // Freeing the slot and moving current_ opens the window for the next piece that maps
            // to this slot.
            slot.state = State::Free;
            ++current_;
            handedOut_ = 0;
            lock.unlock();
            changed_.notify_all();
        }
    }
    return std::int64_t(done);
}

} // namespace kestrin::sevenzip
