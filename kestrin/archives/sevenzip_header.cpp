// The 7z header read by hand, for what libarchive keeps to itself: the
// compression method of the data and each file's CRC-32. The header is outside
// input: every number is bounded and every read checked against its end, and
// anything unexpected means "not known" (never a guess).
#include "kestrin/archives/sevenzip_header.h"

#include <algorithm>
#include <bit>
#include <set>

#include <cstdlib>

#include <lzma.h>
#include <zlib.h>

#include "kestrin/archives/sevenzip_archive.h"
#include "common/platform/files.h"

namespace kestrin::sevenzip {

namespace {

// Property ids as the format defines them.
enum : std::uint8_t {
    IdEnd = 0x00, IdHeader = 0x01, IdArchiveProperties = 0x02, IdAdditionalStreamsInfo = 0x03,
    IdMainStreamsInfo = 0x04, IdFilesInfo = 0x05, IdPackInfo = 0x06, IdUnpackInfo = 0x07,
    IdSubStreamsInfo = 0x08, IdSize = 0x09, IdCrc = 0x0A, IdFolder = 0x0B, IdCodersUnpackSize = 0x0C,
    IdNumUnpackStream = 0x0D, IdEmptyStream = 0x0E, IdEncodedHeader = 0x17,
};

// Far beyond any real archive, low enough that a hostile count cannot make
// us allocate without end.
constexpr std::uint64_t MaxItems = 1u << 22;
constexpr std::uint64_t MaxHeaderSize = 64u << 20;

struct HeaderCursor {
    const std::uint8_t* at;
    const std::uint8_t* end;
    bool ok = true;

    std::uint8_t byte()
    {
        if (at >= end) {
            ok = false;
            return 0;
        }
        return *at++;
    }
    // The format's variable-length number: the high bits of the first byte
    // say how many bytes follow.
    std::uint64_t number()
    {
        const std::uint8_t first = byte();
        std::uint8_t mask = 0x80;
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) {
            if ((first & mask) == 0) return value | (std::uint64_t(first & (mask - 1)) << (8 * i));
            value |= std::uint64_t(byte()) << (8 * i);
            mask >>= 1;
        }
        return value;
    }
    // A count of things that follow, refused when it cannot be true: each
    // takes at least a bit of what is left.
    std::uint64_t count()
    {
        const std::uint64_t n = number();
        if (n > MaxItems || n > 8 * std::uint64_t(end - at) + 8) ok = false;
        return ok ? n : 0;
    }
    std::uint32_t word()
    {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= std::uint32_t(byte()) << (8 * i);
        return value;
    }
    void skip(std::uint64_t n)
    {
        if (n > std::uint64_t(end - at)) {
            ok = false;
            at = end;
        } else {
            at += n;
        }
    }
    // n flags, most significant bit first.
    std::vector<bool> bits(std::uint64_t n)
    {
        std::vector<bool> out(n, false);
        std::uint8_t b = 0;
        for (std::uint64_t i = 0; i < n && ok; ++i) {
            if (i % 8 == 0) b = byte();
            out[i] = (b & (0x80 >> (i % 8))) != 0;
        }
        return out;
    }
};

struct Coder {
    std::vector<std::uint8_t> id;
    std::vector<std::uint8_t> properties;
};

struct Folder {
    std::vector<Coder> coders;
    std::uint64_t packedStreams = 1;
    std::uint64_t unpackSize = 0; // of its main output: the one no other coder takes
    std::optional<std::uint32_t> crc;
    std::uint64_t streams = 1; // files whose data it holds, one after the other
};

struct StreamsInfo {
    std::uint64_t packPosition = 0;
    std::vector<std::uint64_t> packSizes;
    std::vector<Folder> folders;
    // Every file's data (a substream of a folder), in order.
    std::vector<std::uint64_t> streamSizes;
    std::vector<std::optional<std::uint32_t>> streamCrcs;
};

// CRCs of `count` items, some of which may be left out.
std::vector<std::optional<std::uint32_t>> readDigests(HeaderCursor& c, std::uint64_t count)
{
    if (count > 8 * std::uint64_t(c.end - c.at) + 8) {
        c.ok = false;
        return {};
    }
    std::vector<bool> defined = c.byte() != 0 ? std::vector<bool>(count, true) : c.bits(count);
    std::vector<std::optional<std::uint32_t>> out(count);
    for (std::uint64_t i = 0; i < count && c.ok; ++i)
        if (defined[i]) out[i] = c.word();
    return out;
}

bool readFolder(HeaderCursor& c, Folder& folder, std::vector<std::uint64_t>& outCount)
{
    const std::uint64_t coders = c.number();
    if (coders == 0 || coders > 64) return false;
    std::uint64_t in = 0, out = 0;
    for (std::uint64_t k = 0; k < coders && c.ok; ++k) {
        const std::uint8_t flags = c.byte();
        if (flags & 0x80) return false; // alternative methods: never written
        Coder coder;
        for (int b = 0; b < (flags & 0x0F); ++b) coder.id.push_back(c.byte());
        if (flags & 0x10) {
            const std::uint64_t i = c.number(), o = c.number();
            if (i > 64 || o > 64) return false;
            in += i;
            out += o;
        } else {
            ++in;
            ++out;
        }
        if (flags & 0x20) {
            const std::uint64_t size = c.number();
            if (size > 256) return false;
            for (std::uint64_t b = 0; b < size; ++b) coder.properties.push_back(c.byte());
        }
        folder.coders.push_back(std::move(coder));
    }
    if (out == 0 || in < out - 1) return false;
    std::set<std::uint64_t> boundOut;
    for (std::uint64_t b = 0; b + 1 < out; ++b) {
        c.number(); // the input stream of the bond
        boundOut.insert(c.number());
    }
    const std::uint64_t packed = in - (out - 1);
    if (packed > 1)
        for (std::uint64_t b = 0; b < packed; ++b) c.number();
    folder.packedStreams = packed;
    std::uint64_t main = 0;
    while (boundOut.count(main)) ++main;
    if (main >= out) return false;
    outCount.push_back(out);
    outCount.push_back(main);
    return c.ok;
}

bool readStreamsInfo(HeaderCursor& c, StreamsInfo& s)
{
    std::uint8_t id = c.byte();
    if (id == IdPackInfo) {
        s.packPosition = c.number();
        const std::uint64_t streams = c.count();
        for (id = c.byte(); c.ok && id != IdEnd; id = c.byte()) {
            if (id == IdSize) {
                for (std::uint64_t i = 0; i < streams && c.ok; ++i) s.packSizes.push_back(c.number());
            } else if (id == IdCrc) {
                readDigests(c, streams);
            } else {
                return false;
            }
        }
        id = c.byte();
    }
    if (id == IdUnpackInfo) {
        if (c.byte() != IdFolder) return false;
        const std::uint64_t folders = c.count();
        if (c.byte() != 0) return false; // folders kept elsewhere: never written
        std::vector<std::uint64_t> outs; // per folder: its output streams, its main output
        for (std::uint64_t f = 0; f < folders && c.ok; ++f)
            if (!readFolder(c, s.folders.emplace_back(), outs)) return false;
        if (c.byte() != IdCodersUnpackSize) return false;
        for (std::size_t f = 0; f < s.folders.size() && c.ok; ++f)
            for (std::uint64_t o = 0; o < outs[2 * f]; ++o) {
                const std::uint64_t size = c.number();
                if (o == outs[2 * f + 1]) s.folders[f].unpackSize = size;
            }
        for (id = c.byte(); c.ok && id != IdEnd; id = c.byte()) {
            if (id != IdCrc) return false;
            const auto crcs = readDigests(c, s.folders.size());
            for (std::size_t f = 0; f < s.folders.size(); ++f) s.folders[f].crc = crcs[f];
        }
        id = c.byte();
    }
    // Without a SubStreamsInfo every folder holds one file.
    bool sized = false;
    std::vector<std::optional<std::uint32_t>> digests;
    bool digested = false;
    if (id == IdSubStreamsInfo) {
        id = c.byte();
        if (id == IdNumUnpackStream) {
            std::uint64_t total = 0;
            for (Folder& folder : s.folders) {
                folder.streams = c.count();
                total += folder.streams;
                if (total > MaxItems) return false;
            }
            id = c.byte();
        }
        if (id == IdSize) {
            for (const Folder& folder : s.folders) {
                if (folder.streams == 0) continue;
                std::uint64_t sum = 0;
                for (std::uint64_t k = 0; k + 1 < folder.streams && c.ok; ++k) {
                    const std::uint64_t size = c.number();
                    if (size > folder.unpackSize - sum) return false;
                    sum += size;
                    s.streamSizes.push_back(size);
                }
                s.streamSizes.push_back(folder.unpackSize - sum);
            }
            if (!c.ok) return false;
            sized = true;
            id = c.byte();
        }
        for (; c.ok && id != IdEnd; id = c.byte()) {
            if (id == IdCrc) {
                std::uint64_t unknown = 0;
                for (const Folder& folder : s.folders)
                    if (!(folder.streams == 1 && folder.crc)) unknown += folder.streams;
                digests = readDigests(c, unknown);
                digested = true;
            } else {
                c.skip(c.number());
            }
        }
        id = c.byte();
    }
    if (!sized)
        for (const Folder& folder : s.folders) {
            if (folder.streams > 1) return false; // sizes are then required
            if (folder.streams == 1) s.streamSizes.push_back(folder.unpackSize);
        }
    std::size_t next = 0;
    for (const Folder& folder : s.folders) {
        if (folder.streams == 1 && folder.crc) {
            s.streamCrcs.push_back(folder.crc);
            continue;
        }
        for (std::uint64_t k = 0; k < folder.streams; ++k)
            s.streamCrcs.push_back(digested && next < digests.size() ? digests[next++] : std::nullopt);
    }
    return c.ok && id == IdEnd && s.streamSizes.size() == s.streamCrcs.size();
}

// Unpacks an LZMA-packed header. (libarchive's raw reader takes only the
// ".lzma" files whose dictionary size is a usual one, and 7-Zip sizes a packed
// header's dictionary to the header.)
std::optional<std::vector<std::uint8_t>> unpackLzmaHeader(const std::vector<std::uint8_t>& properties,
                                                           const std::vector<std::uint8_t>& packed,
                                                           std::uint64_t size)
{
    if (properties.size() != 5 || size == 0 || size > MaxHeaderSize) return std::nullopt;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, properties.data(), properties.size()) != LZMA_OK)
        return std::nullopt;
    // The dictionary the properties ask for may be anything up to 4 GiB; the
    // header never reaches back further than its own size.
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    options->dict_size = std::min(options->dict_size, std::uint32_t(std::max<std::uint64_t>(size, LZMA_DICT_SIZE_MIN)));
    lzma_stream stream = LZMA_STREAM_INIT;
    const bool started = lzma_raw_decoder(&stream, filters) == LZMA_OK;
    std::free(filters[0].options);
    std::vector<std::uint8_t> out(size);
    bool whole = false;
    if (started) {
        stream.next_in = packed.data();
        stream.avail_in = packed.size();
        stream.next_out = out.data();
        stream.avail_out = out.size();
        const lzma_ret result = lzma_code(&stream, LZMA_FINISH);
        // The packed header may or may not end with an end mark.
        whole = stream.avail_out == 0 && (result == LZMA_OK || result == LZMA_STREAM_END || result == LZMA_BUF_ERROR);
    }
    lzma_end(&stream);
    if (!whole) return std::nullopt;
    return out;
}

// The header of the archive at path, unpacked when it is packed; its first
// byte is IdHeader. Nothing when it cannot be read.
std::optional<std::vector<std::uint8_t>> readHeader(int fd)
{
    const auto st = platform::files::statusOf(fd);
    if (!st || !st->regular) return std::nullopt;
    const std::uint64_t fileSize = st->size;
    const auto readAt = [&](std::uint64_t offset, std::uint64_t length, std::vector<std::uint8_t>& into) {
        if (length > MaxHeaderSize || offset > fileSize || length > fileSize - offset) return false;
        into.resize(length);
        return platform::files::readAllAt(fd, offset, into.data(), std::size_t(length));
    };
    std::optional<std::vector<std::uint8_t>> result;
    std::vector<std::uint8_t> start, header;
    if (readAt(0, 32, start)) {
        std::uint64_t offset = 0, size = 0;
        for (int i = 0; i < 8; ++i) {
            offset |= std::uint64_t(start[12 + i]) << (8 * i);
            size |= std::uint64_t(start[20 + i]) << (8 * i);
        }
        if (offset <= fileSize - 32 && readAt(32 + offset, size, header) && !header.empty()) {
            if (header[0] == IdEncodedHeader) {
                // The header itself is packed (LZMA by every writer we know).
                HeaderCursor c{header.data() + 1, header.data() + header.size()};
                StreamsInfo packedHeader;
                std::vector<std::uint8_t> packed;
                if (readStreamsInfo(c, packedHeader) && packedHeader.folders.size() == 1
                    && packedHeader.folders[0].coders.size() == 1 && !packedHeader.packSizes.empty()
                    && packedHeader.folders[0].coders[0].id == std::vector<std::uint8_t>{0x03, 0x01, 0x01}
                    && readAt(32 + packedHeader.packPosition, packedHeader.packSizes[0], packed)) {
                    const Folder& folder = packedHeader.folders[0];
                    auto unpacked = unpackLzmaHeader(folder.coders[0].properties, packed, folder.unpackSize);
                    // A header that fails its own CRC is not believed.
                    if (unpacked && folder.crc
                        && std::uint32_t(::crc32(0, unpacked->data(), uInt(unpacked->size()))) != *folder.crc)
                        unpacked.reset();
                    if (unpacked && !unpacked->empty() && (*unpacked)[0] == IdHeader) result = std::move(unpacked);
                }
            } else if (header[0] == IdHeader) {
                result = std::move(header);
            }
        }
    }
    return result;
}

std::optional<std::vector<std::uint8_t>> readHeader(const std::string& path)
{
    const platform::files::Fd fd = platform::files::openRegular(path);
    if (!fd) return std::nullopt;
    return readHeader(fd.get());
}

// The parts of the header we use: the main streams and, per file, whether it
// has data.
struct Header {
    StreamsInfo streams;
    std::vector<bool> emptyStream; // per file
};

bool readHeaderParts(const std::vector<std::uint8_t>& bytes, Header& header)
{
    HeaderCursor c{bytes.data() + 1, bytes.data() + bytes.size()};
    std::uint8_t id = c.byte();
    if (id == IdArchiveProperties) {
        for (std::uint8_t type = c.byte(); c.ok && type != IdEnd; type = c.byte()) c.skip(c.number());
        id = c.byte();
    }
    if (id == IdAdditionalStreamsInfo) {
        StreamsInfo unused;
        if (!readStreamsInfo(c, unused)) return false;
        id = c.byte();
    }
    if (id == IdMainStreamsInfo) {
        if (!readStreamsInfo(c, header.streams)) return false;
        id = c.byte();
    }
    if (id == IdFilesInfo) {
        const std::uint64_t files = c.count();
        header.emptyStream.assign(files, false);
        for (std::uint8_t type = c.byte(); c.ok && type != IdEnd; type = c.byte()) {
            const std::uint64_t size = c.number();
            if (size > std::uint64_t(c.end - c.at)) return false;
            HeaderCursor property{c.at, c.at + size};
            if (type == IdEmptyStream) header.emptyStream = property.bits(files);
            if (!property.ok) return false;
            c.skip(size);
        }
        id = c.byte();
    }
    return c.ok && id == IdEnd;
}

std::optional<Method> methodOfCoders(const std::vector<Coder>& coders)
{
    using Id = std::vector<std::uint8_t>;
    static const std::pair<Id, Method> known[] = {
        {{0x00}, Method::Copy},
        {{0x21}, Method::Lzma2},
        {{0x03, 0x01, 0x01}, Method::Lzma},
        {{0x03, 0x04, 0x01}, Method::PPMd},
        {{0x04, 0x01, 0x08}, Method::Deflate},
        {{0x04, 0x02, 0x02}, Method::BZip2},
    };
    for (const Coder& coder : coders)
        for (const auto& [id, method] : known)
            if (coder.id == id) return method;
    return std::nullopt;
}

} // namespace

std::optional<Method> methodOf(const std::string& path)
{
    const auto bytes = readHeader(path);
    Header header;
    if (!bytes || !readHeaderParts(*bytes, header) || header.streams.folders.empty()) return std::nullopt;
    return methodOfCoders(header.streams.folders.front().coders);
}

namespace {

std::optional<Layout> layoutOf(const std::optional<std::vector<std::uint8_t>>& bytes)
{
    Header header;
    if (!bytes || !readHeaderParts(*bytes, header)) return std::nullopt;
    const StreamsInfo& streams = header.streams;
    Layout layout;
    // Where each folder's packed data lies, and what it is packed with.
    if (streams.packPosition > (1ull << 62)) return std::nullopt;
    std::uint64_t packIndex = 0, packOffset = 32 + streams.packPosition;
    for (const Folder& folder : streams.folders) {
        FolderData& data = layout.folders.emplace_back();
        data.unpackSize = folder.unpackSize;
        data.packOffset = packOffset;
        if (packIndex + folder.packedStreams > streams.packSizes.size()) return std::nullopt;
        // Sizes a file could hold: their sum cannot wrap around.
        for (std::uint64_t k = 0; k < folder.packedStreams; ++k)
            if (streams.packSizes[packIndex + k] > (1ull << 62) - packOffset) return std::nullopt;
        for (std::uint64_t k = 0; k < folder.packedStreams; ++k) {
            if (k == 0) data.packSize = streams.packSizes[packIndex];
            packOffset += streams.packSizes[packIndex++];
        }
        // LZMA2 alone: one coder whose one property byte codes the dictionary size.
        if (folder.coders.size() == 1 && folder.packedStreams == 1 && folder.coders[0].id == std::vector<std::uint8_t>{0x21}
            && folder.coders[0].properties.size() == 1 && folder.coders[0].properties[0] <= 40) {
            const std::uint8_t p = folder.coders[0].properties[0];
            data.lzma2Dictionary = p == 40 ? 0xFFFFFFFFu : (2u | (p & 1u)) << (p / 2 + 11);
        }
    }
    layout.files.resize(header.emptyStream.size());
    std::size_t stream = 0, folder = 0;
    std::uint64_t inFolder = 0, left = streams.folders.empty() ? 0 : streams.folders[0].streams;
    for (std::size_t i = 0; i < layout.files.size(); ++i) {
        if (header.emptyStream[i]) continue;
        while (folder < streams.folders.size() && left == 0) {
            ++folder;
            inFolder = 0;
            left = folder < streams.folders.size() ? streams.folders[folder].streams : 0;
        }
        if (stream >= streams.streamSizes.size() || folder >= streams.folders.size()) return std::nullopt;
        FileData& file = layout.files[i];
        file.hasData = true;
        file.size = streams.streamSizes[stream];
        file.crc = streams.streamCrcs[stream];
        file.folder = folder;
        file.offset = inFolder;
        inFolder += file.size;
        --left;
        ++stream;
    }
    if (stream != streams.streamSizes.size()) return std::nullopt;
    return layout;
}

} // namespace

std::optional<Layout> readLayout(const std::string& path) { return layoutOf(readHeader(path)); }
std::optional<Layout> readLayout(int fd) { return layoutOf(readHeader(fd)); }

std::optional<std::vector<FileData>> readFileData(const std::string& path)
{
    auto layout = readLayout(path);
    if (!layout) return std::nullopt;
    return std::move(layout->files);
}

} // namespace kestrin::sevenzip
