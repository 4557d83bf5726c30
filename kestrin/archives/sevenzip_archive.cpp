#include "kestrin/archives/sevenzip_archive.h"

#include "kestrin/archives/lzma2_pieces.h"
#include "kestrin/archives/sevenzip_header.h"
#include "kestrin/archives/sevenzip_writer.h"

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <exception>
#include <cstdio>
#include <string>

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include "common/platform/locale.h"
#include "common/text/utf8.h"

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
// thread's character set is UTF-8 (the locale seam), so names always travel as
// UTF-8 whatever the user's locale is.
using Utf8Names = platform::locale::Utf8CharacterSet;

// The name libarchive holds, as UTF-8. On Windows it keeps a 7z's UTF-16
// names as wide text and gives no UTF-8 form of a non-ASCII one (that would
// go through the C locale's code page), so the wide form is converted here:
// wchar_t is UTF-16 on Windows, UTF-32 elsewhere.
std::string utf8Of(const char* utf8, const wchar_t* wide)
{
    if (utf8) return utf8;
    std::string out;
    for (; wide && *wide; ++wide) {
        char32_t c = char32_t(*wide);
        if constexpr (sizeof(wchar_t) == 2) {
            if (c >= 0xD800 && c < 0xDC00 && wide[1] >= 0xDC00 && wide[1] < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(wide[1]) - 0xDC00);
                ++wide;
            } else if (c >= 0xD800 && c < 0xE000) {
                c = 0xFFFD; // an unpaired surrogate
            }
        }
        common::appendUtf8(out, c);
    }
    return out;
}

std::string pathNameOf(archive_entry* entry)
{
    return utf8Of(archive_entry_pathname_utf8(entry), archive_entry_pathname_w(entry));
}

// Gives the entry a UTF-8 name as wide text, which libarchive's 7z writer
// turns into UTF-16 itself on Windows (a UTF-8 form would go through the C
// locale's code page there) and through this thread's UTF-8 character set
// elsewhere. False when `name` is not UTF-8.
bool setPathName(archive_entry* entry, std::string_view name)
{
    std::wstring wide;
    for (std::size_t at = 0; at < name.size();) {
        char32_t c = 0;
        const std::size_t n = common::decodeUtf8(name.substr(at), c);
        if (n == 0) return false;
        at += n;
        if (sizeof(wchar_t) == 2 && c >= 0x10000) {
            wide += wchar_t(0xD800 + ((c - 0x10000) >> 10));
            wide += wchar_t(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            wide += wchar_t(c);
        }
    }
    archive_entry_copy_pathname_w(entry, wide.c_str());
    return true;
}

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

} // namespace

namespace {

// Each volume keeps its own read position: reads are made at an offset.
la_int64_t seekVolume(archive*, void* data, la_int64_t offset, int whence)
{
    auto* volume = static_cast<Reader::Volume*>(data);
    const la_int64_t base = whence == SEEK_SET ? 0
        : whence == SEEK_CUR                   ? la_int64_t(volume->at)
        : whence == SEEK_END                   ? la_int64_t(volume->size)
                                               : -1;
    if (base < 0 || base + offset < 0) return ARCHIVE_FATAL;
    volume->at = std::uint64_t(base + offset);
    return la_int64_t(volume->at);
}

la_int64_t skipVolume(archive*, void* data, la_int64_t request)
{
    auto* volume = static_cast<Reader::Volume*>(data);
    if (volume->at >= volume->size) return 0; // libarchive reads instead
    const la_int64_t step = std::min<la_int64_t>(request, la_int64_t(volume->size - volume->at));
    if (step <= 0) return 0;
    volume->at += std::uint64_t(step);
    return step;
}

la_ssize_t readVolume(archive*, void* data, const void** buffer)
{
    auto* volume = static_cast<Reader::Volume*>(data);
    *buffer = volume->block;
    const auto n = platform::files::readAt(volume->fd.get(), volume->at, volume->block, ReadBlock);
    if (!n) return ARCHIVE_FATAL;
    volume->at += *n;
    readCounts().bytesRead += *n;
    return la_ssize_t(*n);
}

int switchVolume(archive*, void*, void* next)
{
    // Every volume is open from the start; the next one is read from its start.
    if (next) static_cast<Reader::Volume*>(next)->at = 0;
    return ARCHIVE_OK;
}

} // namespace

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
    const platform::files::Fd fd = platform::files::openRegular(path);
    if (!fd) return false;
    unsigned char head[6] = {};
    return platform::files::readAllAt(fd.get(), 0, head, sizeof head) && std::memcmp(head, signature, sizeof head) == 0;
}

std::vector<std::string> volumesOf(const std::string& path)
{
    std::vector<std::string> volumes{path};
    if (!isFirstVolumePath(path)) return volumes;
    const std::string stem = path.substr(0, path.size() - 3);
    for (int number = 2; number <= 999; ++number) {
        char suffix[4];
        std::snprintf(suffix, sizeof suffix, "%03d", number);
        const auto st = platform::files::statusOfPath(stem + suffix);
        if (!st || !st->regular) break;
        volumes.push_back(stem + suffix);
    }
    return volumes;
}

// Blocks packed with LZMA2 alone are unpacked by us, two pieces at a time
// (see lzma2_pieces.h), while libarchive still reads the entries' names and
// metadata (reading no data, so it unpacks nothing). The header tells where
// each entry's data lies and its CRC, checked at the entry's end as libarchive
// checks it; an entry passed over is still unpacked and checked, as before.
struct Reader::Unpacker {
    Layout layout;
    std::vector<std::vector<Lzma2Piece>> pieces; // per folder
    int fd = -1;                // the reader's, open while this lives
    std::size_t index = 0;      // entries begun so far
    std::size_t folder = 0;     // the block `block` unpacks
    std::unique_ptr<Lzma2Pieces> block;
    std::uint64_t blockDone = 0; // bytes of it handed out
    bool hasData = false;        // the current entry's
    std::uint64_t left = 0;      // of the current entry
    std::uint32_t crc = 0;
    std::optional<std::uint32_t> expected;

    // Pieces larger than this are left to libarchive (too much to hold).
    static constexpr std::uint64_t MaxPiece = 16u << 20;

    // Ours when every block with data is LZMA2 alone and one of them at
    // least splits into pieces; null otherwise.
    static std::unique_ptr<Unpacker> plan(int fd)
    {
        auto layout = readLayout(fd);
        if (!layout) return nullptr;
        auto u = std::make_unique<Unpacker>();
        u->fd = fd;
        bool shared = false;
        for (const FolderData& f : layout->folders) {
            if (!f.lzma2Dictionary) return nullptr;
            auto p = planLzma2Pieces(fd, f.packOffset, f.packSize, f.unpackSize, MaxPiece);
            if (!p) return nullptr;
            shared = shared || p->size() > 1;
            u->pieces.push_back(std::move(*p));
        }
        if (!shared) return nullptr;
        u->layout = std::move(*layout);
        return u;
    }
    std::int64_t read(void* buffer, std::size_t length, const std::function<bool()>& stopped)
    {
        std::size_t done = 0;
        auto* out = static_cast<std::uint8_t*>(buffer);
        while (done < length && left > 0) {
            if (stopped && stopped()) return -1;
            const std::size_t want = std::size_t(std::min<std::uint64_t>({length - done, left, ScratchSize}));
            const std::int64_t n = block ? block->read(out + done, want) : -1;
            if (n <= 0) return -1; // the block ended before its entries did: damaged
            crc = std::uint32_t(::crc32(crc, out + done, uInt(n)));
            done += std::size_t(n);
            left -= std::uint64_t(n);
            blockDone += std::uint64_t(n);
        }
        return std::int64_t(done);
    }
    bool verifiedEnd() const { return left == 0 && (!expected || crc == *expected); }
    // Reads out what is left of the current entry and checks it; false on
    // damage or a stop.
    bool finish(char* scratch, const std::function<bool()>& stopped)
    {
        while (left > 0)
            if (read(scratch, ScratchSize, stopped) < 0) return false;
        return !hasData || verifiedEnd();
    }
    // Starts the next entry; false when its data is not where it should be.
    bool begin()
    {
        if (index >= layout.files.size()) return false;
        const FileData& file = layout.files[index++];
        hasData = file.hasData;
        left = file.size;
        crc = 0;
        expected = file.crc;
        if (!hasData) return true;
        if (!block || file.folder != folder) {
            // Blocks follow one another; the one left is done with.
            if (file.folder >= pieces.size() || file.offset != 0) return false;
            block.reset();
            folder = file.folder;
            blockDone = 0;
            try {
                block = std::make_unique<Lzma2Pieces>(fd, pieces[folder], *layout.folders[folder].lzma2Dictionary,
                                                      pieces[folder].size() > 1 ? 2u : 1u);
            } catch (const std::exception&) {
                return false; // no memory or no thread: read as unreadable
            }
        }
        return file.offset == blockDone;
    }
};

Reader::Reader() = default;

Reader::~Reader() { close(); }

mode_t Reader::permissions() const
{
    return volumes_.empty() ? platform::files::newFileMode() : platform::files::permissionsOf(volumes_.front()->fd.get());
}

void Reader::close()
{
    const Utf8Names names;
    entry_ = nullptr;
    unpacker_.reset();
    if (archive_) archive_read_free(archive_);
    archive_ = nullptr;
    volumes_.clear();
}

bool Reader::open(const std::string& path, bool dataPass)
{
    const Utf8Names names;
    dataPass_ = dataPass;
    ++(dataPass ? readCounts().dataPasses : readCounts().directoryReads);
    for (const std::string& name : volumesOf(path)) {
        platform::files::FileStatus st;
        auto volume = std::make_unique<Volume>();
        volume->fd = platform::files::openRegular(name, &st);
        if (!volume->fd) return false;
        volume->size = st.size;
        if (volumes_.empty()) {
            identity_ = st;
        } else {
            identity_.size += st.size;
            identity_.modifiedNs = std::max(identity_.modifiedNs, st.modifiedNs);
        }
        volumes_.push_back(std::move(volume));
    }
    block_ = std::make_unique<std::uint8_t[]>(ReadBlock);
    for (const auto& volume : volumes_) volume->block = block_.get();
    archive_ = archive_read_new();
    if (!archive_) return false;
    // 7z only: a file that merely ends in .7z is never read as another format.
    if (archive_read_support_format_7zip(archive_) != ARCHIVE_OK) return false;
    // Our own callbacks, so that a split set reads as one stream (libarchive
    // switches volumes) and every byte read is counted.
    archive_read_set_read_callback(archive_, readVolume);
    archive_read_set_seek_callback(archive_, seekVolume);
    archive_read_set_skip_callback(archive_, skipVolume);
    archive_read_set_switch_callback(archive_, switchVolume);
    for (const auto& volume : volumes_)
        if (archive_read_append_callback_data(archive_, volume.get()) != ARCHIVE_OK) return false;
    if (archive_read_open1(archive_) != ARCHIVE_OK) return false;
    if (dataPass && volumes_.size() == 1) {
        unpacker_ = Unpacker::plan(volumes_.front()->fd.get());
        // Ours only where libarchive lists the same entries with the same sizes.
        if (unpacker_) {
            Reader names;
            bool same = names.open(path, false) && names.identity().identity == identity_.identity
                && names.identity().size == identity_.size;
            const auto& files = unpacker_->layout.files;
            std::size_t i = 0;
            for (EntryInfo info; same; ++i) {
                const Next n = names.next(info);
                if (n != Next::Entry) {
                    same = n == Next::End && i == files.size();
                    break;
                }
                same = i < files.size()
                    && (files[i].hasData ? info.regular && !info.encrypted && info.size == files[i].size : info.size == 0);
            }
            if (!same) unpacker_.reset();
            if (unpacker_) ++readCounts().ownUnpacks;
        }
    }
    return true;
}

Reader::Next Reader::next(EntryInfo& info)
{
    const Utf8Names names;
    if (!archive_) return Next::Failed;
    if (unpacker_) {
        // libarchive moves on without reading the data (it is ours to read).
        if (!scratch_) scratch_ = std::make_unique<char[]>(ScratchSize);
        if (entry_ && !unpacker_->finish(scratch_.get(), stop_)) {
            entry_ = nullptr;
            return Next::Failed;
        }
    } else if (entry_ && dataPass_) {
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
    info.name = pathNameOf(entry);
    info.size = archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0
        ? std::uint64_t(archive_entry_size(entry)) : 0;
    info.regular = archive_entry_filetype(entry) == AE_IFREG;
    info.encrypted = archive_entry_is_encrypted(entry) != 0;
    info.mode = std::uint32_t(archive_entry_perm(entry));
    info.mtime = archive_entry_mtime_is_set(entry) ? archive_entry_mtime(entry) : 0;
    if (unpacker_ && !unpacker_->begin()) {
        entry_ = nullptr;
        return Next::Failed;
    }
    return Next::Entry;
}

std::int64_t Reader::read(void* buffer, std::size_t length)
{
    const Utf8Names names;
    if (!entry_) return -1;
    if (unpacker_) return unpacker_->read(buffer, length, stop_);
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
    if (unpacker_) return unpacker_->verifiedEnd();
    char probe[1];
    // Any byte left means the entry is longer than the caller expected.
    return archive_read_data(archive_, probe, sizeof probe) == 0;
}

Writer::Writer() = default;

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
    if (method == Method::Lzma2) {
        try {
            const int preset = level < 0 ? 0 : (level > 9 ? 9 : level);
            own_ = std::make_unique<ContainerWriter>(fd, preset, 2, writerPieceSize(preset));
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }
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
    if (own_) {
        if (failed_ || !source.currentEntry()) return false;
        archive_entry* from = source.currentEntry();
        NewEntry entry;
        entry.name = pathNameOf(from);
        entry.mode = std::uint32_t(archive_entry_perm(from));
        switch (archive_entry_filetype(from)) {
        case AE_IFDIR:
            entry.kind = NewEntry::Kind::Directory;
            // The reader ends folder names with '/'; 7z stores them without it.
            while (entry.name.size() > 1 && entry.name.back() == '/') entry.name.pop_back();
            break;
        case AE_IFLNK: entry.kind = NewEntry::Kind::Link; break;
        default: entry.kind = NewEntry::Kind::File; break;
        }
        const std::string linkTarget = entry.kind == NewEntry::Kind::Link
            ? utf8Of(archive_entry_symlink_utf8(from), archive_entry_symlink_w(from))
            : std::string();
        const char* target = entry.kind == NewEntry::Kind::Link ? linkTarget.c_str() : nullptr;
        entry.size = target ? linkTarget.size()
            : archive_entry_size_is_set(from) && archive_entry_size(from) > 0 ? std::uint64_t(archive_entry_size(from))
                                                                               : 0;
        const auto time = [](bool set, std::time_t seconds, long nanoseconds) -> std::optional<FileTime> {
            if (!set) return std::nullopt;
            return FileTime{std::int64_t(seconds), std::uint32_t(std::clamp(nanoseconds, 0L, 999999999L))};
        };
        entry.mtime = time(archive_entry_mtime_is_set(from), archive_entry_mtime(from), archive_entry_mtime_nsec(from));
        entry.atime = time(archive_entry_atime_is_set(from), archive_entry_atime(from), archive_entry_atime_nsec(from));
        entry.ctime = time(archive_entry_ctime_is_set(from), archive_entry_ctime(from), archive_entry_ctime_nsec(from));
        // A link's target is its data, as libarchive's writer stores it.
        failed_ = !own_->begin(entry) || (target && !own_->write(target, entry.size));
        return !failed_;
    }
    if (!archive_ || failed_ || !source.currentEntry()) return false;
    archive_entry* entry = archive_entry_clone(source.currentEntry());
    if (!entry) return false;
    // The reader ends folder names with '/'; 7z stores them without it, and
    // the name is to stay exactly as it was.
    // The name is handed on explicitly, never through the locale.
    std::string bare = pathNameOf(entry);
    if (!bare.empty()) {
        if (archive_entry_filetype(entry) == AE_IFDIR)
            while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
        if (!setPathName(entry, bare)) archive_entry_set_pathname_utf8(entry, bare.c_str());
    }
    failed_ = archive_write_header(archive_, entry) != ARCHIVE_OK;
    archive_entry_free(entry);
    return !failed_;
}

bool Writer::beginFile(std::string_view name, std::uint64_t size, std::uint32_t mode, std::time_t mtime)
{
    const Utf8Names names;
    if (own_) {
        NewEntry entry;
        entry.name = std::string(name);
        entry.mode = mode & 07777;
        entry.size = size;
        entry.mtime = FileTime{std::int64_t(mtime), 0};
        failed_ = failed_ || !own_->begin(entry);
        return !failed_;
    }
    if (!archive_ || failed_) return false;
    archive_entry* entry = archive_entry_new();
    if (!entry) return false;
    const std::string text(name);
    if (!setPathName(entry, text)) archive_entry_set_pathname_utf8(entry, text.c_str());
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
    if (own_) {
        failed_ = failed_ || !own_->write(data, length);
        return !failed_;
    }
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
    if (own_) {
        const bool closed = !failed_ && own_->close();
        own_.reset();
        return closed;
    }
    if (!archive_) return false;
    const bool closed = !failed_ && archive_write_close(archive_) == ARCHIVE_OK;
    archive_write_free(archive_);
    archive_ = nullptr;
    return closed;
}

} // namespace kestrin::sevenzip
