#include "kestrin/archives/sevenzip_archive.h"

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <bit>
#include <cstdio>
#include <string>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

namespace kestrin::sevenzip {

namespace {

// libarchive's read block: large enough that the LZMA decoder, not the read
// calls, sets the pace.
constexpr std::size_t ReadBlock = 256 * 1024;
// Where the rest of an entry that nobody wants is read out to.
constexpr std::size_t ScratchSize = 256 * 1024;

// 7z stores names as UTF-16, and libarchive converts them to and from the
// character set of the calling thread's locale; in the C locale (a program that
// never called setlocale, or LANG=C) every non-ASCII name fails to convert and
// comes back empty, so a rewrite would drop it. While libarchive works, this
// thread runs under a UTF-8 locale, so names always travel as UTF-8 whatever
// the user's locale is. Only the character set changes: LC_CTYPE alone.
class Utf8Names {
public:
    Utf8Names()
    {
        static const locale_t utf8 = [] {
            locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
            if (!l) l = ::newlocale(LC_CTYPE_MASK, "C.utf8", locale_t(nullptr));
            return l;
        }();
        if (utf8) previous_ = ::uselocale(utf8);
    }
    ~Utf8Names()
    {
        if (previous_) ::uselocale(previous_);
    }
    Utf8Names(const Utf8Names&) = delete;
    Utf8Names& operator=(const Utf8Names&) = delete;

private:
    locale_t previous_ = locale_t(nullptr);
};

std::string_view fileNamePart(std::string_view path)
{
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool endsWithNoCase(std::string_view text, std::string_view tail)
{
    if (text.size() < tail.size()) return false;
    text = text.substr(text.size() - tail.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? char(text[i] + 32) : text[i];
        if (c != tail[i]) return false;
    }
    return true;
}

// Regular files only, opened non-blocking so that a FIFO or device named like
// an archive cannot hang us; blocking again once we know it is a file.
int openRegular(const std::string& path, struct stat& st)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

la_int64_t seekVolume(archive*, void* data, la_int64_t offset, int whence)
{
    const off_t at = ::lseek(static_cast<Reader::Volume*>(data)->fd, off_t(offset), whence);
    return at < 0 ? ARCHIVE_FATAL : la_int64_t(at);
}

la_int64_t skipVolume(archive*, void* data, la_int64_t request)
{
    const int fd = static_cast<Reader::Volume*>(data)->fd;
    const off_t here = ::lseek(fd, 0, SEEK_CUR);
    struct stat st;
    if (here < 0 || ::fstat(fd, &st) != 0) return 0; // libarchive reads instead
    const la_int64_t step = std::min<la_int64_t>(request, la_int64_t(st.st_size) - la_int64_t(here));
    if (step <= 0 || ::lseek(fd, off_t(step), SEEK_CUR) < 0) return 0;
    return step;
}

int switchVolume(archive*, void*, void* next)
{
    // Every volume is open from the start; the next one is read from its start.
    if (next) ::lseek(static_cast<Reader::Volume*>(next)->fd, 0, SEEK_SET);
    return ARCHIVE_OK;
}

// The few parts of the 7z header that name the coders: numbers and property
// ids as the format defines them.
enum : std::uint8_t {
    IdEnd = 0x00, IdHeader = 0x01, IdArchiveProperties = 0x02, IdMainStreamsInfo = 0x04, IdPackInfo = 0x06,
    IdUnpackInfo = 0x07, IdSize = 0x09, IdCrc = 0x0A, IdFolder = 0x0B, IdCodersUnpackSize = 0x0C,
    IdEncodedHeader = 0x17,
};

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
    void skip(std::uint64_t n)
    {
        if (n > std::uint64_t(end - at)) {
            ok = false;
            at = end;
        } else {
            at += n;
        }
    }
};

struct Coder {
    std::vector<std::uint8_t> id;
    std::vector<std::uint8_t> properties;
};

// What a StreamsInfo tells of its first block: where its packed data lies,
// its coders and the size it unpacks to.
struct FirstBlock {
    std::uint64_t packPosition = 0;
    std::uint64_t packSize = 0;
    std::vector<Coder> coders;
    std::uint64_t unpackSize = 0;
};

void skipDigests(HeaderCursor& c, std::uint64_t count)
{
    std::uint64_t defined = count;
    if (c.byte() == 0) {
        defined = 0;
        for (std::uint64_t i = 0; i < (count + 7) / 8 && c.ok; ++i) defined += std::uint64_t(std::popcount(c.byte()));
    }
    c.skip(4 * defined);
}

bool readStreamsInfo(HeaderCursor& c, FirstBlock& block)
{
    std::uint8_t id = c.byte();
    if (id == IdPackInfo) {
        block.packPosition = c.number();
        const std::uint64_t streams = c.number();
        for (id = c.byte(); c.ok && id != IdEnd; id = c.byte()) {
            if (id == IdSize) {
                for (std::uint64_t i = 0; i < streams && c.ok; ++i) {
                    const std::uint64_t size = c.number();
                    if (i == 0) block.packSize = size;
                }
            } else if (id == IdCrc) {
                skipDigests(c, streams);
            } else {
                return false;
            }
        }
        id = c.byte();
    }
    if (id != IdUnpackInfo || c.byte() != IdFolder) return false;
    const std::uint64_t folders = c.number();
    if (folders == 0 || c.byte() != 0) return false; // folders kept elsewhere: not written by anyone
    std::uint64_t firstOutStreams = 0;
    std::uint64_t allOutStreams = 0;
    for (std::uint64_t f = 0; f < folders && c.ok; ++f) {
        const std::uint64_t coders = c.number();
        std::uint64_t in = 0, out = 0;
        for (std::uint64_t k = 0; k < coders && c.ok; ++k) {
            const std::uint8_t flags = c.byte();
            Coder coder;
            for (int b = 0; b < (flags & 0x0F); ++b) coder.id.push_back(c.byte());
            if (flags & 0x10) {
                in += c.number();
                out += c.number();
            } else {
                ++in;
                ++out;
            }
            if (flags & 0x20) {
                const std::uint64_t size = c.number();
                if (size > 256) return false;
                for (std::uint64_t b = 0; b < size; ++b) coder.properties.push_back(c.byte());
            }
            if (f == 0) block.coders.push_back(std::move(coder));
        }
        if (out == 0 || coders == 0 || coders > 64) return false;
        for (std::uint64_t b = 0; b + 1 < out; ++b) {
            c.number(); // the bond: an input stream
            c.number(); // and the output stream feeding it
        }
        if (in > out) {
            const std::uint64_t packed = in - (out - 1);
            if (packed > 1)
                for (std::uint64_t b = 0; b < packed; ++b) c.number();
        }
        if (f == 0) firstOutStreams = out;
        allOutStreams += out;
    }
    if (c.byte() != IdCodersUnpackSize) return false;
    for (std::uint64_t i = 0; i < allOutStreams && c.ok; ++i) {
        const std::uint64_t size = c.number();
        // The block's result is its last coder's output in every archive we write or meet.
        if (i + 1 == firstOutStreams) block.unpackSize = size;
    }
    return c.ok;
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

// Unpacks an LZMA-packed header through libarchive: given the ".lzma" file
// layout (properties, size, data), its raw reader does the decoding.
std::optional<std::vector<std::uint8_t>> unpackLzmaHeader(const std::vector<std::uint8_t>& properties,
                                                           const std::vector<std::uint8_t>& packed,
                                                           std::uint64_t size)
{
    if (properties.size() != 5 || size == 0 || size > (64u << 20)) return std::nullopt;
    std::vector<std::uint8_t> alone(properties);
    for (int i = 0; i < 8; ++i) alone.push_back(std::uint8_t(size >> (8 * i)));
    alone.insert(alone.end(), packed.begin(), packed.end());
    archive* a = archive_read_new();
    if (!a) return std::nullopt;
    std::vector<std::uint8_t> out(size);
    archive_entry* entry = nullptr;
    bool done = archive_read_support_filter_lzma(a) == ARCHIVE_OK && archive_read_support_format_raw(a) == ARCHIVE_OK
        && archive_read_open_memory(a, alone.data(), alone.size()) == ARCHIVE_OK
        && archive_read_next_header(a, &entry) == ARCHIVE_OK;
    std::uint64_t filled = 0;
    while (done && filled < size) {
        const la_ssize_t n = archive_read_data(a, out.data() + filled, size - filled);
        if (n <= 0) break;
        filled += std::uint64_t(n);
    }
    archive_read_free(a);
    if (!done || filled != size) return std::nullopt;
    return out;
}

} // namespace

std::optional<Method> methodOf(const std::string& path)
{
    struct stat st;
    const int fd = openRegular(path, st);
    if (fd < 0) return std::nullopt;
    const auto readAt = [&](std::uint64_t offset, std::uint64_t length, std::vector<std::uint8_t>& into) {
        if (length > (64u << 20) || offset > std::uint64_t(st.st_size) || length > std::uint64_t(st.st_size) - offset)
            return false;
        into.resize(length);
        return ::pread(fd, into.data(), length, off_t(offset)) == ssize_t(length);
    };
    std::optional<Method> method;
    std::vector<std::uint8_t> start, header;
    if (readAt(0, 32, start)) {
        std::uint64_t offset = 0, size = 0;
        for (int i = 0; i < 8; ++i) {
            offset |= std::uint64_t(start[12 + i]) << (8 * i);
            size |= std::uint64_t(start[20 + i]) << (8 * i);
        }
        if (offset <= std::uint64_t(st.st_size) && readAt(32 + offset, size, header)) {
            HeaderCursor c{header.data(), header.data() + header.size()};
            std::uint8_t id = c.byte();
            if (id == IdEncodedHeader) {
                // The header itself is packed (LZMA by every writer we know).
                FirstBlock packedHeader;
                std::vector<std::uint8_t> packed;
                std::optional<std::vector<std::uint8_t>> unpacked;
                if (readStreamsInfo(c, packedHeader) && packedHeader.coders.size() == 1
                    && packedHeader.coders[0].id == std::vector<std::uint8_t>{0x03, 0x01, 0x01}
                    && readAt(32 + packedHeader.packPosition, packedHeader.packSize, packed))
                    unpacked = unpackLzmaHeader(packedHeader.coders[0].properties, packed, packedHeader.unpackSize);
                header = unpacked ? std::move(*unpacked) : std::vector<std::uint8_t>();
                c = HeaderCursor{header.data(), header.data() + header.size()};
                id = c.byte();
            }
            if (id == IdHeader) {
                id = c.byte();
                if (id == IdArchiveProperties) {
                    for (std::uint8_t type = c.byte(); c.ok && type != IdEnd; type = c.byte()) c.skip(c.number());
                    id = c.byte();
                }
                FirstBlock block;
                if (id == IdMainStreamsInfo && readStreamsInfo(c, block)) method = methodOfCoders(block.coders);
            }
        }
    }
    ::close(fd);
    return method;
}

ReadCounts& readCounts()
{
    static ReadCounts counts;
    return counts;
}

bool isSevenZipPath(std::string_view path)
{
    return endsWithNoCase(fileNamePart(path), ".7z");
}

bool isFirstVolumePath(std::string_view path)
{
    const std::string_view name = fileNamePart(path);
    return name.size() > 8 && endsWithNoCase(name, ".7z.001");
}

bool hasSevenZipSignature(const std::string& path)
{
    static constexpr unsigned char signature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
    struct stat st;
    const int fd = openRegular(path, st);
    if (fd < 0) return false;
    unsigned char head[6] = {};
    const bool is = ::pread(fd, head, sizeof head, 0) == ssize_t(sizeof head)
        && std::memcmp(head, signature, sizeof head) == 0;
    ::close(fd);
    return is;
}

std::vector<std::string> volumesOf(const std::string& path)
{
    std::vector<std::string> volumes{path};
    if (!isFirstVolumePath(path)) return volumes;
    const std::string stem = path.substr(0, path.size() - 3);
    for (int number = 2; number <= 999; ++number) {
        char suffix[4];
        std::snprintf(suffix, sizeof suffix, "%03d", number);
        struct stat st;
        if (::stat((stem + suffix).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) break;
        volumes.push_back(stem + suffix);
    }
    return volumes;
}

Reader::~Reader()
{
    const Utf8Names names;
    if (archive_) archive_read_free(archive_);
    for (const auto& volume : volumes_)
        if (volume->fd >= 0) ::close(volume->fd);
}

long Reader::readVolume(archive*, void* data, const void** buffer)
{
    auto* volume = static_cast<Volume*>(data);
    Reader& reader = *volume->owner;
    *buffer = reader.block_.get();
    for (;;) {
        const ssize_t n = ::read(volume->fd, reader.block_.get(), ReadBlock);
        if (n >= 0) {
            readCounts().bytesRead += std::uint64_t(n);
            return long(n);
        }
        if (errno != EINTR) return ARCHIVE_FATAL;
    }
}

bool Reader::open(const std::string& path, bool dataPass)
{
    const Utf8Names names;
    dataPass_ = dataPass;
    ++(dataPass ? readCounts().dataPasses : readCounts().directoryReads);
    for (const std::string& name : volumesOf(path)) {
        struct stat st;
        auto volume = std::make_unique<Volume>();
        volume->owner = this;
        volume->fd = openRegular(name, st);
        if (volume->fd < 0) return false;
        if (volumes_.empty()) {
            identity_ = st;
        } else {
            identity_.st_size += st.st_size;
            if (st.st_mtim.tv_sec > identity_.st_mtim.tv_sec
                || (st.st_mtim.tv_sec == identity_.st_mtim.tv_sec && st.st_mtim.tv_nsec > identity_.st_mtim.tv_nsec))
                identity_.st_mtim = st.st_mtim;
        }
        volumes_.push_back(std::move(volume));
    }
    block_ = std::make_unique<char[]>(ReadBlock);
    archive_ = archive_read_new();
    if (!archive_) return false;
    // 7z only: a file that merely ends in .7z is never read as another format.
    if (archive_read_support_format_7zip(archive_) != ARCHIVE_OK) return false;
    // Our own callbacks, so that a split set reads as one stream (libarchive
    // switches volumes) and every byte read is counted.
    archive_read_set_read_callback(archive_, &Reader::readVolume);
    archive_read_set_seek_callback(archive_, seekVolume);
    archive_read_set_skip_callback(archive_, skipVolume);
    archive_read_set_switch_callback(archive_, switchVolume);
    for (const auto& volume : volumes_)
        if (archive_read_append_callback_data(archive_, volume.get()) != ARCHIVE_OK) return false;
    return archive_read_open1(archive_) == ARCHIVE_OK;
}

Reader::Next Reader::next(EntryInfo& info)
{
    const Utf8Names names;
    if (!archive_) return Next::Failed;
    if (entry_ && dataPass_) {
        if (!scratch_) scratch_ = std::make_unique<char[]>(ScratchSize);
        la_ssize_t n = 0;
        while (!stopped() && (n = archive_read_data(archive_, scratch_.get(), ScratchSize)) > 0) {
        }
        if (stopped() || n < 0) {
            entry_ = nullptr;
            return Next::Failed;
        }
    }
    entry_ = nullptr;
    archive_entry* entry = nullptr;
    const int result = archive_read_next_header(archive_, &entry);
    if (result == ARCHIVE_EOF) return Next::End;
    // A warning is a name that does not fit the locale; the entry is still whole.
    if (result != ARCHIVE_OK && result != ARCHIVE_WARN) return Next::Failed;
    entry_ = entry;
    const char* name = archive_entry_pathname_utf8(entry);
    if (!name) name = archive_entry_pathname(entry);
    info.name = name ? name : "";
    info.size = archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0
        ? std::uint64_t(archive_entry_size(entry)) : 0;
    info.regular = archive_entry_filetype(entry) == AE_IFREG;
    info.encrypted = archive_entry_is_encrypted(entry) != 0;
    info.mode = std::uint32_t(archive_entry_perm(entry));
    info.mtime = archive_entry_mtime_is_set(entry) ? archive_entry_mtime(entry) : 0;
    return Next::Entry;
}

std::int64_t Reader::read(void* buffer, std::size_t length)
{
    const Utf8Names names;
    if (!entry_) return -1;
    std::size_t done = 0;
    auto* out = static_cast<char*>(buffer);
    while (done < length) {
        if (stopped()) return -1;
        const la_ssize_t n = archive_read_data(archive_, out + done, length - done);
        if (n < 0) return -1;
        if (n == 0) break;
        done += std::size_t(n);
    }
    return std::int64_t(done);
}

bool Reader::readsToVerifiedEnd()
{
    const Utf8Names names;
    if (!entry_) return false;
    char probe[1];
    // Any byte left means the entry is longer than the caller expected.
    return archive_read_data(archive_, probe, sizeof probe) == 0;
}

Writer::~Writer()
{
    const Utf8Names names;
    if (!archive_) return;
    // A writer given up on still finishes into the file that is about to be
    // thrown away: libarchive 3.6 leaks the 7z writer's state when it is
    // marked failed first (archive_write_fail) and freed.
    archive_write_free(archive_);
}

const char* methodOptionName(Method method)
{
    switch (method) {
    case Method::Copy: return "copy";
    case Method::Deflate: return "deflate";
    case Method::BZip2: return "bzip2";
    case Method::PPMd: return "ppmd";
    case Method::Lzma: return "lzma1";
    case Method::Lzma2: break;
    }
    return "lzma2";
}

bool Writer::create(int fd, int level, Method method)
{
    const Utf8Names names;
    archive_ = archive_write_new();
    if (!archive_) return false;
    const std::string levelText = std::to_string(level < 0 ? 0 : (level > 9 ? 9 : level));
    return archive_write_set_format_7zip(archive_) == ARCHIVE_OK
        && archive_write_set_format_option(archive_, "7zip", "compression", methodOptionName(method)) == ARCHIVE_OK
        && (method == Method::Copy
            || archive_write_set_format_option(archive_, "7zip", "compression-level", levelText.c_str()) == ARCHIVE_OK)
        // No padding of the last block: the archive is a plain file, not a tape.
        && archive_write_set_bytes_in_last_block(archive_, 1) == ARCHIVE_OK
        && archive_write_open_fd(archive_, fd) == ARCHIVE_OK;
}

bool Writer::beginCopy(const Reader& source)
{
    const Utf8Names names;
    if (!archive_ || failed_ || !source.currentEntry()) return false;
    archive_entry* entry = archive_entry_clone(source.currentEntry());
    if (!entry) return false;
    // The reader ends folder names with '/'; 7z stores them without it, and
    // the name is to stay exactly as it was.
    // The name is handed on as UTF-8 explicitly, never through the locale.
    const char* name = archive_entry_pathname_utf8(entry);
    if (name && *name) {
        std::string bare(name);
        if (archive_entry_filetype(entry) == AE_IFDIR)
            while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
        archive_entry_set_pathname_utf8(entry, bare.c_str());
    }
    failed_ = archive_write_header(archive_, entry) != ARCHIVE_OK;
    archive_entry_free(entry);
    return !failed_;
}

bool Writer::beginFile(std::string_view name, std::uint64_t size, std::uint32_t mode, std::time_t mtime)
{
    const Utf8Names names;
    if (!archive_ || failed_) return false;
    archive_entry* entry = archive_entry_new();
    if (!entry) return false;
    const std::string text(name);
    archive_entry_set_pathname_utf8(entry, text.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, mode & 07777);
    archive_entry_set_size(entry, la_int64_t(size));
    archive_entry_set_mtime(entry, mtime, 0);
    failed_ = archive_write_header(archive_, entry) != ARCHIVE_OK;
    archive_entry_free(entry);
    return !failed_;
}

bool Writer::write(const void* data, std::size_t length)
{
    const Utf8Names names;
    if (!archive_ || failed_) return false;
    const auto* in = static_cast<const char*>(data);
    while (length > 0) {
        const la_ssize_t n = archive_write_data(archive_, in, length);
        if (n <= 0) {
            failed_ = true;
            return false;
        }
        in += n;
        length -= std::size_t(n);
    }
    return true;
}

bool Writer::close()
{
    const Utf8Names names;
    if (!archive_) return false;
    const bool closed = !failed_ && archive_write_close(archive_) == ARCHIVE_OK;
    archive_write_free(archive_);
    archive_ = nullptr;
    return closed;
}

} // namespace kestrin::sevenzip
