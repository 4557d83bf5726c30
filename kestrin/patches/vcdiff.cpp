// VCDIFF as xdelta3 writes it: windows copying from the source (or from the
// result made so far), the default code table, xdelta3's application header
// (its file names) and its Adler-32 of each target window. Of the secondary
// compressors xdelta3 offers, LZMA (its default) is decoded with liblzma; DJW
// and FGK are refused by name.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <lzma.h>
#include <zlib.h>

#include "kestrin/patches/patch_readers.h"

namespace kestrin::patches::detail {
namespace {

// Header and window indicator bits.
constexpr std::uint8_t VcdDecompress = 0x01, VcdCodeTable = 0x02, VcdAppHeader = 0x04;
// Window indicator bits. VcdSource and VcdTarget pick where a window's copy segment comes from,
// and readWindow refuses both together. VcdAdler32 means four big-endian checksum bytes follow the
// three section sizes.
constexpr std::uint8_t VcdSource = 0x01, VcdTarget = 0x02, VcdAdler32 = 0x04;
// Delta indicator bits, one per section in the order data, instructions, addresses. In
// decodeWindow, bit 1u << i marks section i as compressed.
constexpr std::uint8_t DataCompressed = 0x01, InstCompressed = 0x02, AddrCompressed = 0x04;
// xdelta3's secondary compressor ids.
constexpr std::uint8_t DjwId = 1, LzmaId = 2, FgkId = 16;

// RFC 3284's integer: seven bits a byte, most significant first. Five bytes
// hold every 32-bit size; more is no size of ours.
bool number(Cursor& in, std::uint64_t& out)
{
    // Each byte shifts the total left seven bits and adds its low seven bits; a clear top bit ends
    // the number. Example: 0x81 0x00 gives 1 << 7 | 0 = 128. Nine bytes hold at most 63 bits, so
    // the uint64 cannot overflow.
    out = 0;
    for (int i = 0; i < 9; ++i) {
        std::uint8_t x = 0;
        if (!in.byte(x)) return false;
        out = out << 7 | (x & 0x7F);
        if (!(x & 0x80)) return true;
    }
    // A ninth byte that still has its top bit set fails, the same way a truncated number does.
    return false;
}

// Noop fills the unused second half of a single-instruction code entry; run() returns at once for
// it and reads nothing.
enum InstType : std::uint8_t { Noop = 0, Add = 1, Run = 2, Copy = 3 };
struct Inst {
    // A size of 0 means the real size follows as a number in the instruction section. Mode is read
    // only for Copy.
    std::uint8_t type = Noop, size = 0, mode = 0;
};
struct CodeEntry {
    Inst first, second;
};

// The default code table (RFC 3284 section 5.6), built as the RFC describes.
std::array<CodeEntry, 256> defaultCodeTable()
{
    // Entries fill in index order. 1 Run plus 18 Adds (size 0, then 1..17) makes 19. Then 9 modes
    // × 16 Copy sizes (0, then 4..18) add 144, reaching 163. 72 Add+Copy pairs for modes 0..5
    // reach 235, 12 more for modes 6..8 reach 247, and 9 Copy+Add pairs end at exactly 256.
    std::array<CodeEntry, 256> t{};
    std::size_t i = 0;
    t[i++].first = {Run, 0, 0};
    t[i++].first = {Add, 0, 0};
    for (std::uint8_t s = 1; s <= 17; ++s) t[i++].first = {Add, s, 0};
    for (std::uint8_t m = 0; m <= 8; ++m) {
        t[i++].first = {Copy, 0, m};
        for (std::uint8_t s = 4; s <= 18; ++s) t[i++].first = {Copy, s, m};
    }
    for (std::uint8_t m = 0; m <= 5; ++m)
        for (std::uint8_t a = 1; a <= 4; ++a)
            for (std::uint8_t c = 4; c <= 6; ++c) t[i++] = {{Add, a, 0}, {Copy, c, m}};
    for (std::uint8_t m = 6; m <= 8; ++m)
        for (std::uint8_t a = 1; a <= 4; ++a) t[i++] = {{Add, a, 0}, {Copy, 4, m}};
    for (std::uint8_t m = 0; m <= 8; ++m) t[i++] = {{Copy, 4, m}, {Add, 1, 0}};
    return t;
}

const std::array<CodeEntry, 256>& codeTable()
{
    // Built once, on the first call, and shared by every later decodeWindow.
    static const std::array<CodeEntry, 256> table = defaultCodeTable();
    return table;
}

std::string compressorName(std::uint8_t id)
{
    switch (id) {
    case DjwId: return "DJW";
    case LzmaId: return "LZMA";
    case FgkId: return "FGK";
    // Unknown ids still get a printable name, for error messages and for info.secondary.
    default: return "id " + std::to_string(id);
    }
}

struct FileHeader {
    std::uint8_t indicator = 0;
    std::uint8_t secondary = 0;
    const std::uint8_t* appHeader = nullptr;
    // appHeader points into the patch bytes themselves, so it is valid only while the buffer given
    // to readFileHeader lives.
    std::uint64_t appHeaderSize = 0;
};

bool readFileHeader(Cursor& in, FileHeader& header, std::string& error)
{
    std::uint8_t version = 0;
    // The three bytes ahead of the version are passed over without comparing them; the version and
    // the indicator follow.
    if (!in.skip(3) || !in.byte(version) || !in.byte(header.indicator)) {
        error = "the VCDIFF patch is truncated in its header";
        return false;
    }
    if (version != 0) {
        error = "the VCDIFF patch has version " + std::to_string(version) + "; only version 0 is read";
        return false;
    }
    if (header.indicator & ~(VcdDecompress | VcdCodeTable | VcdAppHeader)) {
        error = "the VCDIFF patch's header has flags this program does not know";
        return false;
    }
    // The secondary-compressor id byte is present only when VcdDecompress is set; otherwise
    // secondary stays 0.
    if ((header.indicator & VcdDecompress) && !in.byte(header.secondary)) {
        error = "the VCDIFF patch is truncated in its header";
        return false;
    }
    // Only the built-in code table is decoded, so a patch carrying its own table is refused before
    // the rest of the header is read.
    if (header.indicator & VcdCodeTable) {
        error = "the VCDIFF patch uses its own code table, which this program does not read";
        return false;
    }
    // The application header is a length followed by that many bytes; take() leaves appHeader
    // viewing them in place.
    if ((header.indicator & VcdAppHeader) &&
        (!number(in, header.appHeaderSize) || !in.take(header.appHeaderSize, header.appHeader))) {
        error = "the VCDIFF patch is truncated in its application header";
        return false;
    }
    return true;
}

// Mirrors one window's header. Each sections pointer is a view into the patch, and a section is
// still compressed when its deltaIndicator bit is set.
struct Window {
    std::uint8_t indicator = 0;
    std::uint64_t segmentLength = 0, segmentPosition = 0;
    std::uint64_t targetLength = 0;
    std::uint8_t deltaIndicator = 0;
    std::uint64_t sizes[3] = {}; // data, instructions, addresses
    std::uint32_t adler = 0;
    const std::uint8_t* sections[3] = {};
};

// One window's header and sections; `made` is how much of the result the
// windows before it make (a target segment must lie inside it).
bool readWindow(Cursor& in, std::uint64_t made, const Limits& limits, Window& w, std::string& error)
{
    // Every failure path writes a message and returns false, so callers only test the bool.
    auto damaged = [&](const char* what) {
        error = std::string("the VCDIFF patch is damaged: ") + what;
        return false;
    };
    if (!in.byte(w.indicator)) return damaged("a window is truncated");
    if (w.indicator & ~(VcdSource | VcdTarget | VcdAdler32)) return damaged("a window has flags this program does not know");
    if ((w.indicator & VcdSource) && (w.indicator & VcdTarget)) return damaged("a window copies from both source and target");
    if (w.indicator & (VcdSource | VcdTarget)) {
        if (!number(in, w.segmentLength) || !number(in, w.segmentPosition)) return damaged("a window is truncated");
        // Bounding each value by maxTarget separately also keeps their sum from overflowing in the
        // next check.
        if (w.segmentLength > limits.maxTarget || w.segmentPosition > limits.maxTarget)
            return damaged("a window copies from beyond any N64 image");
        // A target segment must lie wholly within the bytes earlier windows made. Example: with
        // made = 100, position 90 and length 20 ends at 110 and is refused.
        if ((w.indicator & VcdTarget) && w.segmentPosition + w.segmentLength > made)
            return damaged("a window copies from a part of the result not yet made");
    }
    std::uint64_t deltaLength = 0;
    // The delta length is checked against what is left before a sub-cursor is made over it, so the
    // nested reads stay inside the patch.
    if (!number(in, deltaLength) || deltaLength > in.left()) return damaged("a window is truncated");
    Cursor delta(in.here(), std::size_t(deltaLength));
    // This cannot fail, since the length was checked above. The outer cursor now sits on the next
    // window, whatever the inner reads do.
    in.skip(deltaLength);
    if (!number(delta, w.targetLength) || !delta.byte(w.deltaIndicator)) return damaged("a window is truncated");
    // Keeps made + targetLength within maxTarget without an addition that could overflow; the min
    // stops the subtraction from wrapping. Example: with a maxTarget of 100 and made 60, up to 40
    // is allowed.
    if (w.targetLength > limits.maxTarget - std::min(made, limits.maxTarget))
        return damaged("its result is larger than any N64 image");
    if (w.deltaIndicator & ~(DataCompressed | InstCompressed | AddrCompressed))
        return damaged("a window has flags this program does not know");
    for (auto& s : w.sizes)
        if (!number(delta, s)) return damaged("a window is truncated");
    // The checksum sits after the three section sizes and before the sections themselves.
    if ((w.indicator & VcdAdler32) && !delta.bigEndian(4, w.adler)) return damaged("a window is truncated");
    for (int i = 0; i < 3; ++i)
        if (!delta.take(w.sizes[i], w.sections[i])) return damaged("a window's sections run past its end");
    // Leftover bytes mean the stated delta length disagrees with the section sizes.
    if (!delta.atEnd()) return damaged("a window's length does not match its sections");
    return true;
}

// The decoders of xdelta3's LZMA sections. xdelta3 keeps one xz stream per
// kind of section (data, instructions, addresses) for the whole patch and
// flushes it at the end of each window's section without ever ending it: each
// compressed section holds its decoded size and then the next part of its
// kind's stream.
class LzmaSections {
public:
    LzmaSections() = default;
    LzmaSections(const LzmaSections&) = delete;
    LzmaSections& operator=(const LzmaSections&) = delete;
    // lzma_end is called on all three streams, whether or not they were started.
    ~LzmaSections()
    {
        for (lzma_stream& s : streams_) lzma_end(&s);
    }

    // Section `kind` of one window; its decoded size is bounded by the
    // caller, the decoder's memory by the limit here.
    bool unpack(int kind, const std::uint8_t* data, std::size_t size, std::uint64_t bound,
                std::vector<std::uint8_t>& out, std::string& error)
    {
        Cursor in(data, size);
        std::uint64_t decoded = 0;
        // The leading number is the decoded size. It is checked against the caller's bound before
        // the output buffer is resized to it.
        if (!number(in, decoded) || decoded > bound) {
            error = "the VCDIFF patch is damaged: a compressed section states an impossible size";
            return false;
        }
        out.resize(std::size_t(decoded));
        // One stream per kind carries on across windows, continuing where the previous section's
        // part left off. It is set up lazily on first use.
        lzma_stream& stream = streams_[kind];
        if (!started_[kind]) {
            // The decoder's memory is capped at MemoryLimit, and no decoder flags are passed.
            if (lzma_stream_decoder(&stream, MemoryLimit, 0) != LZMA_OK) {
                error = "Out of Memory!";
                return false;
            }
            started_[kind] = true;
        }
        stream.next_in = in.here();
        stream.avail_in = in.left();
        stream.next_out = out.data();
        stream.avail_out = out.size();
        lzma_ret ret = LZMA_OK;
        // Until the stated size is out and the section's bytes are all taken
        // in (the flush marker at its end is read with no output to make).
        while (ret == LZMA_OK && (stream.avail_out > 0 || stream.avail_in > 0)) {
            // Progress is measured as the sum of input and output still available. If a call
            // neither consumes nor produces, the loop stops instead of spinning.
            const std::size_t before = stream.avail_in + stream.avail_out;
            ret = lzma_code(&stream, LZMA_RUN);
            if (stream.avail_in + stream.avail_out == before) break; // no progress
        }
        // Success needs exactly the stated size produced and every input byte consumed;
        // LZMA_STREAM_END is accepted as well as LZMA_OK.
        if (stream.avail_out != 0 || stream.avail_in != 0 || (ret != LZMA_OK && ret != LZMA_STREAM_END)) {
            error = "the VCDIFF patch is damaged: a section's LZMA data does not decode";
            return false;
        }
        return true;
    }

private:
    // 128 << 20 bytes, that is 128 MiB.
    static constexpr std::uint64_t MemoryLimit = 128u << 20;
    lzma_stream streams_[3] = {LZMA_STREAM_INIT, LZMA_STREAM_INIT, LZMA_STREAM_INIT};
    bool started_[3] = {};
};

// The address caches of RFC 3284 section 5.3 with the default sizes.
class AddressCache {
public:
    // Zeroes both caches and the near cache's round-robin slot.
    void reset()
    {
        near_.fill(0);
        same_.fill(0);
        next_ = 0;
    }
    bool decode(Cursor& addresses, std::uint64_t here, std::uint8_t mode, std::uint64_t& addr)
    {
        std::uint64_t value = 0;
        // With Near = 4 and Same = 3, modes 0 and 1 read a number directly, modes 2..5 add to a
        // near slot, and modes 6..8 read one byte into a same block.
        if (mode < 2 + Near) {
            if (!number(addresses, value)) return false;
            if (mode == 0) addr = value;
            else if (mode == 1) {
                // Mode 1 counts back from here, so a value above here is refused instead of
                // wrapping.
                if (value > here) return false;
                addr = here - value;
            } else {
                addr = near_[mode - 2] + value;
            }
        } else {
            std::uint8_t b = 0;
            if (!addresses.byte(b)) return false;
            // A same mode reads one byte to index its 256-slot block. Example: mode 7 with byte 10
            // reads same_[1 * 256 + 10].
            addr = same_[std::size_t(mode - (2 + Near)) * 256 + b];
        }
        // Every decoded address updates both caches, whatever mode produced it, so later near and
        // same modes see the same history the encoder kept.
        near_[next_] = addr;
        next_ = (next_ + 1) % Near;
        same_[addr % (Same * 256)] = addr;
        // The address must lie before here (segment length plus bytes made so far), so a copy
        // never starts at or past the write position.
        return addr < here;
    }

private:
    static constexpr std::size_t Near = 4, Same = 3;
    std::array<std::uint64_t, Near> near_{};
    std::array<std::uint64_t, Same * 256> same_{};
    std::size_t next_ = 0;
};

struct Scratch {
    // Kept across windows, so the section buffers are reused and each kind's LZMA stream continues
    // from one window to the next.
    std::vector<std::uint8_t> sections[3];
    LzmaSections lzma;
};

// Decodes one window into out[0..targetLength); `segment` is the bytes it
// copies from (source or earlier result), `segmentLength` long.
bool decodeWindow(const Window& w, std::uint8_t secondary, const std::uint8_t* segment, std::uint8_t* out,
                  Scratch& scratch, std::string& error)
{
    // The local copies start as the raw sections and are swapped for the decompressed buffers
    // wherever the window's deltaIndicator bit is set.
    const std::uint8_t* sections[3];
    std::size_t sizes[3];
    for (int i = 0; i < 3; ++i) {
        sections[i] = w.sections[i];
        sizes[i] = std::size_t(w.sizes[i]);
        if (!(w.deltaIndicator & (1u << i))) continue;
        if (secondary != LzmaId) {
            error = "the VCDIFF patch uses xdelta3's " + compressorName(secondary) +
                    " secondary compression, which this program does not read (make it with xdelta3 -S none or -S lzma)";
            return false;
        }
        // No section can sensibly hold more than a few bytes per result byte.
        const std::uint64_t bound = w.targetLength * 4 + 64;
        if (!scratch.lzma.unpack(i, w.sections[i], sizes[i], bound, scratch.sections[i], error)) return false;
        sections[i] = scratch.sections[i].data();
        sizes[i] = scratch.sections[i].size();
    }
    Cursor data(sections[0], sizes[0]), insts(sections[1], sizes[1]), addrs(sections[2], sizes[2]);
    const std::uint64_t segmentLength = w.segmentLength;
    const std::uint64_t length = w.targetLength;
    // A fresh cache for each window, starting from all zeros.
    AddressCache cache;
    cache.reset();
    std::uint64_t at = 0;
    auto damaged = [&](const char* what) {
        error = std::string("the VCDIFF patch is damaged: ") + what;
        return false;
    };
    // Runs one half of a code entry. It reads an explicit size from the instruction cursor when
    // the table's size is 0, then advances at.
    auto run = [&](const Inst& inst, Cursor& in) {
        if (inst.type == Noop) return true;
        std::uint64_t size = inst.size;
        if (size == 0 && !number(in, size)) return damaged("an instruction is truncated");
        // length - at cannot wrap, because at never passes length.
        if (size > length - at) return damaged("an instruction writes past its window");
        switch (inst.type) {
        case Add: {
            const std::uint8_t* bytes = nullptr;
            if (!data.take(size, bytes)) return damaged("an instruction adds more data than the window has");
            if (size) std::memcpy(out + at, bytes, std::size_t(size)); // an empty result has no buffer
            break;
        }
        case Run: {
            std::uint8_t b = 0;
            if (!data.byte(b)) return damaged("an instruction adds more data than the window has");
            if (size) std::memset(out + at, b, std::size_t(size));
            break;
        }
        case Copy: {
            std::uint64_t addr = 0;
            // Addresses use one space: the segment at 0..segmentLength, then this window's output,
            // so here is segmentLength + at.
            if (!cache.decode(addrs, segmentLength + at, inst.mode, addr))
                return damaged("an instruction copies from an address not yet made");
            std::uint64_t done = 0;
            if (addr < segmentLength) { // from the segment, possibly running on into this window
                // Example: with segmentLength 100, addr 98 and size 5, 2 bytes come from the
                // segment. Then from becomes 0 and the other 3 bytes come from the start of this
                // window.
                const std::uint64_t n = std::min(size, segmentLength - addr);
                if (n) std::memcpy(out + at, segment + addr, std::size_t(n));
                done = n;
                addr = segmentLength;
            }
            // From this window's own bytes: may overlap what it writes, so in
            // steps no longer than the distance.
            const std::uint64_t from = addr - segmentLength;
            // Example: at 10, from 5 and done 0 give a distance of 5. A size of 12 then copies 5,
            // 5 and 2 bytes, each step reading bytes already written, so a short pattern repeats.
            const std::uint64_t distance = at + done - from;
            for (std::uint64_t k = done; k < size;) {
                const std::uint64_t n = std::min(distance, size - k);
                std::memcpy(out + at + k, out + from + (k - done), std::size_t(n));
                k += n;
            }
            break;
        }
        }
        at += size;
        return true;
    };
    const auto& table = codeTable();
    // Each instruction byte picks a table entry whose two halves run in order. Their explicit
    // sizes come from the instruction cursor, their addresses from the address cursor.
    while (!insts.atEnd()) {
        std::uint8_t code = 0;
        // This cannot fail, because atEnd was checked just above.
        insts.byte(code);
        const CodeEntry& entry = table[code];
        if (!run(entry.first, insts) || !run(entry.second, insts)) return false;
    }
    // Too few instructions leave bytes unwritten; too many already failed in run.
    if (at != length) return damaged("a window's instructions end before its result is complete");
    if (!data.atEnd() || !addrs.atEnd()) return damaged("a window has data its instructions do not use");
    return true;
}

} // namespace

// Walks every window without decoding it, to fill info with the compressor name, the application
// header as metadata, the source span used, whether every window is checksummed, the window count
// and the total result size.
bool readVcdiff(const std::uint8_t* patch, std::size_t size, PatchInfo& info, std::string& error, const Limits& limits)
{
    Cursor in(patch, size);
    FileHeader header;
    if (!readFileHeader(in, header, error)) return false;
    if (header.indicator & VcdDecompress) info.secondary = compressorName(header.secondary);
    if (header.appHeader) info.metadata.assign(reinterpret_cast<const char*>(header.appHeader),
                                               std::size_t(header.appHeaderSize));
    std::uint64_t made = 0;
    bool allChecked = true;
    while (!in.atEnd()) {
        Window w;
        if (!readWindow(in, made, limits, w, error)) return false;
        // Compressed sections need a named compressor, and only LZMA is accepted, so DJW, FGK and
        // unknown ids are refused here, before any apply.
        if (w.deltaIndicator && !(header.indicator & VcdDecompress)) {
            error = "the VCDIFF patch is damaged: a window claims compressed sections, with no compressor named";
            return false;
        }
        if (w.deltaIndicator && header.secondary != LzmaId) {
            error = "the VCDIFF patch uses xdelta3's " + compressorName(header.secondary) +
                    " secondary compression, which this program does not read (make it with xdelta3 -S none or -S lzma)";
            return false;
        }
        if (w.indicator & VcdSource) {
            info.usesSource = true;
            // sourceSpan is the furthest source byte any window reads. Example: windows at 0+100
            // and 50+200 give 250.
            info.sourceSpan = std::max(info.sourceSpan, w.segmentPosition + w.segmentLength);
        }
        // A single window without a checksum makes windowChecksums false.
        allChecked = allChecked && (w.indicator & VcdAdler32);
        made += w.targetLength;
        ++info.records;
    }
    if (info.records == 0) {
        error = "the VCDIFF patch has no windows";
        return false;
    }
    info.windowChecksums = allChecked;
    info.targetSize = made;
    return true;
}

// Re-reads the patch from the start, decoding each window straight into target after the bytes
// made so far, and checks each window's Adler-32 right after writing it.
ApplyResult applyVcdiff(const PatchInfo& info, const std::uint8_t* patch, std::size_t patchSize,
                        const std::uint8_t* source, std::size_t sourceSize, std::uint8_t* target, std::size_t)
{
    Cursor in(patch, patchSize);
    FileHeader header;
    std::string error;
    if (!readFileHeader(in, header, error)) return failed(ApplyStatus::Damaged, error);
    Scratch scratch;
    std::uint64_t made = 0;
    std::size_t index = 0;
    while (!in.atEnd()) {
        Window w;
        if (!readWindow(in, made, Limits{}, w, error)) return failed(ApplyStatus::Damaged, error);
        const std::uint8_t* segment = nullptr;
        if (w.indicator & VcdSource) {
            // Source segments are checked against this image's actual size, and a miss is reported
            // as a source mismatch, not as damage.
            if (w.segmentPosition + w.segmentLength > sourceSize)
                return failed(ApplyStatus::SourceMismatch, "the patch copies from past the end of this image");
            segment = source + w.segmentPosition;
        } else if (w.indicator & VcdTarget) {
            // Target segments point into what earlier windows wrote; readWindow has already
            // checked that they end within made.
            segment = target + w.segmentPosition;
        }
        // The running total must stay within the size recorded by readVcdiff. value_or(0) makes a
        // missing size refuse any non-empty window.
        if (made + w.targetLength > info.targetSize.value_or(0))
            return failed(ApplyStatus::Damaged, "the patch changed since it was read");
        if (!decodeWindow(w, header.secondary, segment, target + made, scratch, error)) {
            // The secondary-compressor refusal is the message containing "does not read", so it is
            // reported as Unsupported; any other decode failure is Damaged.
            const bool unsupported = error.find("does not read") != std::string::npos;
            return failed(unsupported ? ApplyStatus::Unsupported : ApplyStatus::Damaged, error);
        }
        if (w.indicator & VcdAdler32) {
            uLong sum = adler32(0, Z_NULL, 0);
            for (std::uint64_t done = 0; done < w.targetLength;) {
                // adler32 takes a uInt length, so the window is summed in chunks of at most 1 <<
                // 30 bytes.
                const auto n = static_cast<uInt>(std::min<std::uint64_t>(w.targetLength - done, 1u << 30));
                sum = adler32(sum, target + made + done, n);
                done += n;
            }
            // The low 32 bits of the running sum are compared with the big-endian value read from
            // the window header.
            if (std::uint32_t(sum) != w.adler)
                return failed(ApplyStatus::TargetMismatch, "window " + std::to_string(index + 1) +
                                                               " of the result does not have the Adler-32 the patch states");
        }
        made += w.targetLength;
        ++index;
    }
    return done();
}

} // namespace kestrin::patches::detail
