/*
 * Writes a 7z archive whose entries' bytes are cut into fixed-size pieces, each packed as its own
 * raw LZMA2 stream by worker threads and written in order after the 32-byte signature header.
 * begin records an entry, write adds its bytes to the entry's CRC and passes them to put, which
 * fills the current piece and hands it to submit when full. Workers take Queued pieces from
 * inFlight_ under guard_, and writeFinished writes finished pieces only from the front, so file
 * order matches submission order. close must be called last: it flushes the pieces, appends one
 * end marker, writes the plain header after the data, then writes the signature header at offset
 * 0. A failure in begin, write or packing sets failed_, after which those calls return false.
 */
#include "kestrin/archives/sevenzip_writer.h"

#include "common/platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include <lzma.h>
#include <zlib.h>

namespace kestrin::sevenzip {

namespace {

// Property ids as the format defines them.
enum : std::uint8_t {
    IdEnd = 0x00, IdHeader = 0x01, IdMainStreamsInfo = 0x04, IdFilesInfo = 0x05, IdPackInfo = 0x06,
    IdUnpackInfo = 0x07, IdSubStreamsInfo = 0x08, IdSize = 0x09, IdCrc = 0x0A, IdFolder = 0x0B,
    IdCodersUnpackSize = 0x0C, IdNumUnpackStream = 0x0D, IdEmptyStream = 0x0E, IdEmptyFile = 0x0F,
    IdName = 0x11, IdCTime = 0x12, IdATime = 0x13, IdMTime = 0x14, IdAttributes = 0x15,
};

// Windows attribute bits, and the flag that says the high 16 bits hold the
// Unix mode; set as libarchive's writer sets them.
constexpr std::uint32_t AttributeReadOnly = 0x01, AttributeDirectory = 0x10, AttributeArchive = 0x20,
                        AttributeUnixExtension = 0x8000;
// Unix file type bits (octal), combined in close with an entry's permission bits and shifted into
// the high 16 bits of its attribute.
constexpr std::uint32_t TypeDirectory = 0040000, TypeRegular = 0100000, TypeLink = 0120000;

// Byte buffer in which close builds the header and the signature header; word and quad store the
// least significant byte first.
struct Bytes {
    std::vector<std::uint8_t> data;
    void byte(std::uint8_t b) { data.push_back(b); }
    void word(std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i) byte(std::uint8_t(v >> (8 * i)));
    }
    void quad(std::uint64_t v)
    {
        for (int i = 0; i < 8; ++i) byte(std::uint8_t(v >> (8 * i)));
    }
    // The format's variable-length number: n leading 1 bits in the first byte
    // say n bytes follow (little-endian), the rest of the first byte holds
    // the highest bits.
    void number(std::uint64_t v)
    {
        // Example: 300 is not below 128, but is below 16384, so n is 1; the first byte is 0x80 |
        // (300 >> 8) = 0x81, then 0x2C follows. Values of 2^56 or more take 0xFF and eight bytes.
        for (int n = 0; n < 8; ++n) {
            if (v < (std::uint64_t(1) << (7 * (n + 1)))) {
                byte(std::uint8_t((0xFF00u >> n) & 0xFF) | std::uint8_t(v >> (8 * n)));
                for (int i = 0; i < n; ++i) byte(std::uint8_t(v >> (8 * i)));
                return;
            }
        }
        byte(0xFF);
        quad(v);
    }
    // Flags, most significant bit first.
    void bits(const std::vector<bool>& flags)
    {
        // Example: flags {true, false, true} give the single byte 0xA0; the last byte is padded
        // with zero bits.
        std::uint8_t b = 0;
        for (std::size_t i = 0; i < flags.size(); ++i) {
            if (flags[i]) b |= std::uint8_t(0x80 >> (i % 8));
            if (i % 8 == 7) {
                byte(b);
                b = 0;
            }
        }
        if (flags.size() % 8 != 0) byte(b);
    }
    void append(const Bytes& other) { data.insert(data.end(), other.data.begin(), other.data.end()); }
};

// UTF-8 to UTF-16LE. A byte that is no UTF-8 becomes U+EF00 + byte, as the
// 7z program stores such bytes (and as our reader lists them).
void appendUtf16(Bytes& out, const std::string& text)
{
    const auto unit = [&](std::uint32_t u) {
        out.byte(std::uint8_t(u));
        out.byte(std::uint8_t(u >> 8));
    };
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        // The lead byte decides the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx
        // is 4; a continuation byte or 0xF8 and up gives 0, which is invalid.
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        std::uint32_t cp = length == 1 ? c : length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
        // A sequence cut off by the end of the text is invalid.
        bool valid = length != 0 && i + length <= n;
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (s[i + k] & 0xC0) == 0x80;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are no UTF-8.
        static constexpr std::uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
        // Example: C0 80 decodes to 0, below the least value 0x80 for two bytes, so it is
        // rejected.
        valid = valid && cp >= least[length] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        if (!valid) {
            // Only the lead byte is consumed; the bytes after it are looked at again on their own,
            // so in the C0 80 example 0x80 becomes U+EF80.
            unit(0xEF00 + c);
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // Example: U+1F600 less 0x10000 is 0xF600, giving the pair D83D DE00.
            unit(0xD800 + ((cp - 0x10000) >> 10));
            unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            unit(cp);
        }
        i += length;
    }
    // Each name ends in a 16-bit zero; the names property holds the names back to back.
    unit(0);
}

// 100 ns units since 1601, the format's time.
std::uint64_t fileTimeOf(const FileTime& t)
{
    constexpr std::int64_t Epoch1601 = 11644473600; // seconds from 1601 to 1970
    // Times before 1601 are clamped to 0. Example: seconds 0 gives 116444736000000000; the
    // nanoseconds are truncated to 100 ns.
    const std::int64_t seconds = std::max<std::int64_t>(t.seconds + Epoch1601, 0);
    return std::uint64_t(seconds) * 10000000u + t.nanoseconds / 100;
}

// The LZMA2 coder's one property byte: the smallest dictionary size class
// that holds `dictionary`.
std::uint8_t lzma2DictionaryByte(std::uint32_t dictionary)
{
    // Class p holds (2 or 3) << (p/2 + 11) bytes: p 0 is 4 KiB, p 18 is 2 MiB, p 24 is 16 MiB.
    // Past the largest class tried it returns 40.
    for (std::uint8_t p = 0; p < 40; ++p)
        if (dictionary <= (std::uint64_t(2 | (p & 1)) << (p / 2 + 11))) return p;
    return 40;
}

// Writes at an absolute offset, so pieces and the header go where written_ says and the signature
// can be written last at 0.
bool pwriteAll(int fd, const std::uint8_t* data, std::size_t length, std::uint64_t at)
{
    return platform::files::writeAllAt(fd, at, data, length);
}

} // namespace

// Example: level 9's preset dictionary of 64 MiB is clamped to 16 MiB; any level up to 5 gives
// WriterPieceSize.
std::size_t writerPieceSize(int level)
{
    if (level <= 5) return WriterPieceSize;
    lzma_options_lzma options;
    lzma_lzma_preset(&options, std::uint32_t(std::min(level, 9)));
    return std::clamp<std::size_t>(options.dict_size, WriterPieceSize, 16u << 20);
}

// in holds unpacked bytes until a worker packs them into out. state changes under guard_: Queued
// on submit, Busy while a worker packs, then Done or Failed.
struct ContainerWriter::Piece {
    enum class State { Queued, Busy, Done, Failed };
    std::vector<std::uint8_t> in, out;
    State state = State::Queued;
};

// One per begin, in call order; endEntry fills crc. A size of 0 means the entry has no stream.
struct ContainerWriter::Record {
    std::string name;
    NewEntry::Kind kind = NewEntry::Kind::File;
    std::uint32_t mode = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    std::optional<FileTime> mtime, atime, ctime;
};

// Pieces are at least liblzma's minimum dictionary size, and the level is clamped to 0-9; the
// workers start here and wait for queued pieces.
ContainerWriter::ContainerWriter(int fd, int level, unsigned threads, std::size_t pieceSize)
    : fd_(fd), pieceSize_(std::max<std::size_t>(pieceSize, LZMA_DICT_SIZE_MIN)),
      level_(std::clamp(level, 0, 9))
{
    lzma_options_lzma options;
    lzma_lzma_preset(&options, std::uint32_t(level_));
    // A piece never reaches back further than itself.
    dictionary_ = std::uint32_t(std::min<std::size_t>(options.dict_size, pieceSize_));
    try {
        // At least one worker, even when threads is 0.
        for (unsigned i = 0; i < std::max(threads, 1u); ++i) workers_.emplace_back([this] { work(); });
    } catch (const std::exception&) {
        // failed_ is set only when no thread at all could start.
        failed_ = workers_.empty(); // with fewer threads it is only slower
    }
}

// Workers stop at their next wait even with pieces still queued, so data reaches the file only
// through close.
ContainerWriter::~ContainerWriter()
{
    {
        std::lock_guard lock(guard_);
        cancelled_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : workers_) t.join();
}

void ContainerWriter::work()
{
    // One stream per worker; lzma_raw_encoder sets it up again for each piece, and lzma_end frees
    // it when the worker ends.
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_options_lzma options;
    lzma_lzma_preset(&options, std::uint32_t(level_));
    options.dict_size = dictionary_;
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    for (;;) {
        Piece* piece = nullptr;
        {
            std::unique_lock lock(guard_);
            // Wakes on cancel or on any Queued piece; the earliest queued piece is taken, so
            // pieces tend to finish in the order they are written.
            changed_.wait(lock, [&] {
                if (cancelled_) return true;
                for (const auto& p : inFlight_)
                    if (p->state == Piece::State::Queued) return true;
                return false;
            });
            // Cancelling wins over queued work.
            if (cancelled_) break;
            for (const auto& p : inFlight_)
                if (p->state == Piece::State::Queued) {
                    piece = p.get();
                    break;
                }
            // Marked Busy under the lock, so no other worker takes the same piece.
            piece->state = Piece::State::Busy;
        }
        // Each piece is a whole LZMA2 stream: its first chunk resets the
        // dictionary, its last byte is the end marker (dropped when written,
        // so the pieces read as one stream).
        bool ok = false;
        try {
            // The output buffer is sized by lzma_stream_buffer_bound for the input; any return
            // other than LZMA_OK or LZMA_STREAM_END ends the loop and fails the piece.
            piece->out.resize(lzma_stream_buffer_bound(piece->in.size()));
            ok = lzma_raw_encoder(&stream, filters) == LZMA_OK;
            stream.next_in = piece->in.data();
            stream.avail_in = piece->in.size();
            stream.next_out = piece->out.data();
            stream.avail_out = piece->out.size();
            lzma_ret r = LZMA_OK;
            while (ok && r == LZMA_OK) r = lzma_code(&stream, LZMA_FINISH);
            // Raw LZMA2 output ends with the 0x00 end marker, which is checked and cut off.
            // Example: 1000 packed bytes keep 999; close writes one marker after the last piece.
            ok = ok && r == LZMA_STREAM_END && stream.total_out > 0 && piece->out[stream.total_out - 1] == 0;
            if (ok) piece->out.resize(std::size_t(stream.total_out) - 1);
        } catch (const std::exception&) {
            ok = false;
        }
        {
            std::lock_guard lock(guard_);
            piece->state = ok ? Piece::State::Done : Piece::State::Failed;
            // Swapping with an empty vector frees the input's memory, which clear would keep.
            std::vector<std::uint8_t>().swap(piece->in);
        }
        // Wakes writeFinished waiting on the front piece as well as other workers.
        changed_.notify_all();
    }
    lzma_end(&stream);
}

bool ContainerWriter::writeFinished(bool all)
{
    for (;;) {
        std::unique_ptr<Piece> front;
        {
            std::unique_lock lock(guard_);
            // Written as soon as it is packed; waited for only while too many
            // are in flight (or at the end).
            const auto ready = [&] {
                return !inFlight_.empty()
                    && (inFlight_.front()->state == Piece::State::Done
                        || inFlight_.front()->state == Piece::State::Failed);
            };
            // With all false it returns once the front is unfinished and no more pieces are in
            // flight than workers. Example: two workers and three pieces in flight wait for the
            // front; two do not. With all true it waits until inFlight_ is empty.
            if (!ready()) {
                if (inFlight_.empty() || (!all && inFlight_.size() <= workers_.size())) return !failed_;
                changed_.wait(lock, ready);
            }
            front = std::move(inFlight_.front());
            inFlight_.pop_front();
        }
        // After a failure, later pieces are still taken off but not written, and written_ still
        // advances.
        if (front->state == Piece::State::Failed
            || (!failed_ && !pwriteAll(fd_, front->out.data(), front->out.size(), written_)))
            failed_ = true;
        written_ += front->out.size();
    }
}

bool ContainerWriter::submit()
{
    // Nothing to queue: only the current state is returned.
    if (!filling_ || filling_->in.empty()) return !failed_;
    {
        std::lock_guard lock(guard_);
        inFlight_.push_back(std::move(filling_));
    }
    changed_.notify_all();
    // May block in writeFinished, which bounds how many pieces sit in memory.
    return writeFinished(false);
}

bool ContainerWriter::put(const void* data, std::size_t length)
{
    const auto* in = static_cast<const std::uint8_t*>(data);
    while (length > 0 && !failed_) {
        try {
            if (!filling_) {
                filling_ = std::make_unique<Piece>();
                filling_->in.reserve(pieceSize_);
            }
            // Pieces ignore entry boundaries. Example: with 2 MiB pieces, 1.5 MiB filled and 1 MiB
            // given, 0.5 MiB completes the piece and the rest starts a new one.
            const std::size_t step = std::min(length, pieceSize_ - filling_->in.size());
            filling_->in.insert(filling_->in.end(), in, in + step);
            in += step;
            length -= step;
            unpacked_ += step;
        } catch (const std::exception&) {
            failed_ = true;
            break;
        }
        // submit's result is not needed here: its failure sets failed_, which ends the loop.
        if (filling_->in.size() == pieceSize_) submit();
    }
    return !failed_;
}

bool ContainerWriter::endEntry()
{
    // Called by begin and close; when no entry is open there is nothing to finish.
    if (!inEntry_) return true;
    inEntry_ = false;
    // An entry given fewer bytes than declared fails the whole writer.
    if (entryLeft_ != 0) failed_ = true; // fewer bytes than it was begun with
    records_.back().crc = entryCrc_;
    return !failed_;
}

bool ContainerWriter::begin(const NewEntry& entry)
{
    if (failed_ || closed_ || !endEntry()) return false;
    Record r;
    r.name = entry.name;
    r.kind = entry.kind;
    // Only permission bits are kept; close adds the type bits from the kind.
    r.mode = entry.mode & 07777;
    // A directory's size is forced to 0, so it gets no stream.
    r.size = entry.kind == NewEntry::Kind::Directory ? 0 : entry.size;
    r.mtime = entry.mtime;
    r.atime = entry.atime;
    r.ctime = entry.ctime;
    try {
        records_.push_back(std::move(r));
    } catch (const std::exception&) {
        failed_ = true;
        return false;
    }
    inEntry_ = true;
    entryLeft_ = records_.back().size;
    entryCrc_ = 0;
    return true;
}

bool ContainerWriter::write(const void* data, std::size_t length)
{
    // Writing more than declared, or with no entry open, fails the whole writer, not just this
    // call.
    if (failed_ || !inEntry_ || length > entryLeft_) {
        failed_ = true;
        return false;
    }
    entryLeft_ -= length;
    for (std::size_t done = 0; done < length;) {
        // zlib's crc32 takes a uInt length, so 1 GiB steps keep each call in range.
        const std::size_t step = std::min<std::size_t>(length - done, 1u << 30);
        entryCrc_ = std::uint32_t(::crc32(entryCrc_, static_cast<const Bytef*>(data) + done, uInt(step)));
        done += step;
    }
    return put(data, length);
}

bool ContainerWriter::close()
{
    // A second close returns false.
    if (closed_) return false;
    closed_ = true;
    // Finishes the entry, queues the partial piece and waits for all pieces, so written_ ends up
    // just past the packed data.
    if (!endEntry() || !submit() || !writeFinished(true)) return false;

    Bytes header;
    if (records_.empty()) {
        // An archive of nothing: the signature header alone, with no header after it.
        written_ = 32;
    } else {
        header.byte(IdHeader);
        std::vector<const Record*> streams;
        // Entries with data, in order; the unpacked stream is their bytes one after another.
        for (const Record& r : records_)
            if (r.size > 0) streams.push_back(&r);
        if (!streams.empty()) {
            const std::uint8_t end = 0; // the LZMA2 end marker, once after the last piece
            if (!pwriteAll(fd_, &end, 1, written_)) return false;
            ++written_;
            header.byte(IdMainStreamsInfo);
            header.byte(IdPackInfo);
            header.number(0); // the packed data starts right after the signature header
            header.number(1);
            header.byte(IdSize);
            // Packed size counts everything after the signature header, marker included. Example:
            // pieces of 999 and 500 bytes plus the marker make written_ 1532, giving 1500.
            header.number(written_ - 32);
            header.byte(IdEnd);
            header.byte(IdUnpackInfo);
            header.byte(IdFolder);
            header.number(1); // one block
            header.byte(0);   // not external
            header.number(1); // one coder
            header.byte(0x21); // one-byte id, with properties
            header.byte(0x21); // LZMA2
            header.number(1);
            header.byte(lzma2DictionaryByte(dictionary_));
            header.byte(IdCodersUnpackSize);
            header.number(unpacked_);
            header.byte(IdEnd);
            header.byte(IdSubStreamsInfo);
            // With one stream the count defaults to 1 and its size is the block's unpacked size.
            // Otherwise all sizes but the last are listed. Example: 10, 20 and 30 store 3, 10 and
            // 20, and the last is the remaining 30 of 60.
            if (streams.size() != 1) {
                header.byte(IdNumUnpackStream);
                header.number(streams.size());
                header.byte(IdSize);
                for (std::size_t i = 0; i + 1 < streams.size(); ++i) header.number(streams[i]->size);
            }
            header.byte(IdCrc);
            header.byte(1); // all defined
            for (const Record* r : streams) header.word(r->crc);
            header.byte(IdEnd);
            header.byte(IdEnd);
        }
        header.byte(IdFilesInfo);
        header.number(records_.size());
        const auto property = [&](std::uint8_t id, const Bytes& body) {
            header.byte(id);
            header.number(body.data.size());
            header.append(body);
        };
        // EmptyStream is written only when some entry has no data. EmptyFile covers only those
        // entries, true for each one that is not a directory, and is written only when one is
        // true.
        if (streams.size() != records_.size()) {
            std::vector<bool> empty, emptyFile;
            for (const Record& r : records_) {
                empty.push_back(r.size == 0);
                if (r.size == 0) emptyFile.push_back(r.kind != NewEntry::Kind::Directory);
            }
            Bytes body;
            body.bits(empty);
            property(IdEmptyStream, body);
            if (std::find(emptyFile.begin(), emptyFile.end(), true) != emptyFile.end()) {
                Bytes files;
                files.bits(emptyFile);
                property(IdEmptyFile, files);
            }
        }
        Bytes names;
        names.byte(0); // not external
        for (const Record& r : records_) appendUtf16(names, r.name);
        property(IdName, names);
        // A time is stored when any entry has it, with flags for those that do.
        const auto times = [&](std::uint8_t id, std::optional<FileTime> Record::*which) {
            std::vector<bool> defined;
            for (const Record& r : records_) defined.push_back((r.*which).has_value());
            // All defined: byte 1 and no flags. None defined: the property is left out.
            const bool all = std::find(defined.begin(), defined.end(), false) == defined.end();
            if (!all && std::find(defined.begin(), defined.end(), true) == defined.end()) return;
            Bytes body;
            body.byte(all ? 1 : 0);
            if (!all) body.bits(defined);
            body.byte(0); // not external
            for (const Record& r : records_)
                if (r.*which) body.quad(fileTimeOf(*(r.*which)));
            property(id, body);
        };
        times(IdMTime, &Record::mtime);
        times(IdCTime, &Record::ctime);
        times(IdATime, &Record::atime);
        Bytes attributes;
        attributes.byte(1); // all defined
        attributes.byte(0); // not external
        for (const Record& r : records_) {
            const std::uint32_t type = r.kind == NewEntry::Kind::Directory ? TypeDirectory
                : r.kind == NewEntry::Kind::Link                            ? TypeLink
                                                                            : TypeRegular;
            // Example: a regular file with mode 0644 gives 0x20 | 0x8000 | (0100644 << 16) =
            // 0x81A48020; a mode with no write bits also gets the read-only bit.
            std::uint32_t a = r.kind == NewEntry::Kind::Directory ? AttributeDirectory : AttributeArchive;
            if ((r.mode & 0222) == 0) a |= AttributeReadOnly;
            attributes.word(a | AttributeUnixExtension | ((type | r.mode) << 16));
        }
        property(IdAttributes, attributes);
        header.byte(IdEnd);
        header.byte(IdEnd);
        // The header goes right after the packed data.
        if (!pwriteAll(fd_, header.data.data(), header.data.size(), written_)) return false;
    }

    Bytes start;
    // The start header: the header's offset past the signature header, its size and its CRC.
    start.quad(written_ - 32); // where the header starts, after the signature header
    start.quad(header.data.size());
    start.word(header.data.empty() ? 0 : std::uint32_t(::crc32(0, header.data.data(), uInt(header.data.size()))));
    Bytes signature;
    static constexpr std::uint8_t magic[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
    for (const std::uint8_t b : magic) signature.byte(b);
    signature.byte(0);
    signature.byte(4);
    // The CRC covers the 20-byte start header that follows it.
    signature.word(std::uint32_t(::crc32(0, start.data.data(), uInt(start.data.size()))));
    signature.append(start);
    // Written last because it needs the header's offset, size and CRC.
    return pwriteAll(fd_, signature.data.data(), signature.data.size(), 0);
}

} // namespace kestrin::sevenzip
