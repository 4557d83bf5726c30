#include "kestrin/archives/zip_archive.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <strings.h>
#include <thread>
#include <vector>
#include <zip.h>
#include <zlib.h>

#include "kestrin/archives/archive_file_source.h"
#include "kestrin/archives/block_deflater.h"
#include "kestrin/archives/raw_inflater.h"
#include "kestrin/archives/zip_raw_names.h"

namespace kestrin {

namespace {

ZipOpen openResultFor(int error)
{
    switch (error) {
    case ZIP_ER_NOENT:
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
    case ZIP_ER_EXISTS:
    case ZIP_ER_TMPOPEN:
        return ZipOpen::CannotOpen;
    default:
        return ZipOpen::NotArchive;
    }
}

// zlib's meaning of "default": the library would take level 0 as its maximum.
constexpr int DefaultDeflateLevel = 6;

int deflateLevel(int level) { return level >= 1 && level <= 9 ? level : DefaultDeflateLevel; }

// General-purpose bits 1-2 of a deflated entry, as the library sets them on data
// it compresses itself: 8-9 maximum, 1-2 fast, otherwise normal.
constexpr std::uint16_t DeflateOptionBits = 0x0006;
std::uint16_t deflateOptionFlags(int level)
{
    return level > 7 ? 0x0002 : level < 3 ? 0x0004 : 0x0000;
}

// Hands the library the file already deflated: blocks of ZipChunkSize are
// read in order, compressed several at a time on all cores, and served in
// order, with progress reported as each block's data is passed on. CRC-32 and
// sizes become known at the end and are given to the library then.
struct FileSource {
    platform::files::Fd fd;
    std::uint64_t size = 0;
    std::time_t mtime = 0;
    int level = 0;
    std::unique_ptr<BlockDeflater> deflater;
    std::vector<std::size_t> lengths;
    std::uint64_t read = 0;     // bytes read from the file
    std::uint64_t done = 0;     // bytes whose compressed data was passed on
    std::uint64_t written = 0;  // compressed bytes passed on
    std::uint32_t crc = 0;
    unsigned used = 0, lane = 0;
    std::size_t offset = 0;     // within the current lane's output
    bool finished = false;      // the last batch has been compressed
    ZipProgress progress;
    zip_error_t error;

    FileSource() { zip_error_init(&error); }
    ~FileSource() { zip_error_fini(&error); }

    bool fail(int code, int system)
    {
        zip_error_set(&error, code, system);
        return false;
    }

    bool readBlock(std::uint8_t* into, std::size_t wanted)
    {
        switch (platform::files::readAll(fd.get(), into, wanted)) {
        case platform::files::IoResult::Ok: return true;
        case platform::files::IoResult::CallFailed: return fail(ZIP_ER_READ, errno);
        case platform::files::IoResult::Short: break;
        }
        return fail(ZIP_ER_READ, EIO); // the file shrank while it was being packed
    }

    // Reads and compresses the next batch of blocks.
    bool nextBatch()
    {
        used = 0;
        while (used < deflater->lanes() && (read < size || (size == 0 && used == 0))) {
            std::size_t wanted = std::size_t(std::min<std::uint64_t>(ZipChunkSize, size - read));
            if (!readBlock(deflater->input(used), wanted)) return false;
            lengths[used++] = wanted;
            read += wanted;
            if (size == 0) break;
        }
        finished = read == size;
        if (finished) { // a file that grew while packing must not be stored cut short
            std::uint8_t probe;
            const auto n = platform::files::readAt(fd.get(), read, &probe, 1);
            if (!n || *n != 0) return fail(ZIP_ER_READ, n ? EIO : errno);
        }
        if (!deflater->run(lengths.data(), used, finished)) return fail(ZIP_ER_ZLIB, 0);
        lane = 0;
        offset = 0;
        return true;
    }

    std::int64_t readInto(std::uint8_t* out, std::uint64_t length)
    {
        for (;;) {
            if (lane < used && offset < deflater->outputLength(lane)) break;
            if (lane < used) { // this lane is passed on whole: count it
                crc = std::uint32_t(crc32_combine(crc, deflater->crc(lane), z_off_t(lengths[lane])));
                done += lengths[lane];
                ++lane;
                offset = 0;
                if (progress && lengths[lane - 1] > 0 && !progress(size, done)) {
                    zip_error_set(&error, ZIP_ER_CANCELLED, 0);
                    return -1;
                }
                continue;
            }
            if (finished) return 0;
            if (!nextBatch()) return -1;
        }
        std::size_t n = std::size_t(std::min<std::uint64_t>(length, deflater->outputLength(lane) - offset));
        std::copy_n(deflater->output(lane) + offset, n, out);
        offset += n;
        written += n;
        return std::int64_t(n);
    }

    static zip_int64_t callback(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t cmd)
    {
        auto* self = static_cast<FileSource*>(userdata);
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            if (self->read != 0 || self->deflater) { // read once only: the data is deflated as it goes
                zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
                return -1;
            }
            self->deflater = std::make_unique<BlockDeflater>(
                self->level, ZipChunkSize, std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
            if (!self->deflater->ok()) {
                zip_error_set(&self->error, ZIP_ER_MEMORY, 0);
                return -1;
            }
            self->lengths.assign(self->deflater->lanes(), 0);
            return 0;
        case ZIP_SOURCE_READ:
            return self->readInto(static_cast<std::uint8_t*>(data), length);
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            if (length < sizeof(zip_stat_t)) return -1;
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->size = self->size;
            st->mtime = self->mtime;
            st->comp_method = ZIP_CM_DEFLATE;
            st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME | ZIP_STAT_COMP_METHOD;
            if (self->finished && self->lane == self->used) {
                st->crc = self->crc;
                st->comp_size = self->written;
                st->valid |= ZIP_STAT_CRC | ZIP_STAT_COMP_SIZE;
            }
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
            // The data arrives deflated, so the library cannot tell the level:
            // the option bits come from here.
            if (length < sizeof(zip_file_attributes_t)) return -1;
            auto* attributes = static_cast<zip_file_attributes_t*>(data);
            zip_file_attributes_init(attributes);
            attributes->general_purpose_bit_flags = deflateOptionFlags(deflateLevel(self->level));
            attributes->general_purpose_bit_mask = DeflateOptionBits;
            attributes->valid |= ZIP_FILE_ATTRIBUTES_GENERAL_PURPOSE_BIT_FLAGS;
            return sizeof(zip_file_attributes_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&self->error, data, length);
        case ZIP_SOURCE_FREE:
            delete self;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                  ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                                  ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
        default:
            zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }
};

std::uint32_t unixAttributes(std::uint32_t mode)
{
    // Permission bits only: no set-id or sticky bits travel in our archives.
    constexpr std::uint32_t RegularFile = 0100000; // S_IFREG, as every Unix stores it
    return (RegularFile | (mode & 0777u)) << 16;
}

} // namespace

int zipLevelFor(std::int32_t compressionLevel)
{
    return compressionLevel >= 1 && compressionLevel <= 9 ? int(compressionLevel) : 0;
}

ZipArchive::ZipArchive() = default;
ZipArchive::~ZipArchive() { discard(); }

ZipOpen ZipArchive::openReadOnly(const std::string& path)
{
    discard();
    // Opened by the file seam (never blocking on a FIFO of that name; any
    // Unicode name and long paths on Windows) and read through our own source,
    // so the library never opens a file by name itself.
    platform::files::FileStatus st;
    platform::files::Fd fd = platform::files::openRegular(path, &st);
    if (!fd) return ZipOpen::CannotOpen;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = archive_source::read(std::move(fd), st, &error);
    if (source) {
        archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
        if (!archive_) zip_source_free(source);
    }
    const int code = zip_error_code_zip(&error);
    zip_error_fini(&error);
    return archive_ ? ZipOpen::Ok : openResultFor(code);
}

ZipOpen ZipArchive::openReadWrite(const std::string& path)
{
    discard();
    // Opened for writing although only read: a read-only archive is refused
    // as a read-only ROM is, rather than replaced by rename.
    // On Windows no other program may hold it open meanwhile (a sharing
    // violation refuses it, and nobody else opens it until we are done).
    platform::files::Fd fd = platform::files::openExisting(path, platform::files::OpenFor::Updating);
    if (!fd) return errno == ENOENT || errno == ENOTDIR ? ZipOpen::CannotOpen : ZipOpen::Refused;
    const auto st = platform::files::statusOf(fd.get());
    if (!st || !st->regular) return ZipOpen::CannotOpen;
    // The names as stored, before the library turns a NUL inside one into a blank.
    const auto storedNames = zip_raw_names::read(fd.get(), st->size);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = archive_source::rewrite(std::move(fd), path, *st, &error);
    if (source) {
        archive_ = zip_open_from_source(source, ZIP_CHECKCONS, &error);
        if (!archive_) zip_source_free(source);
    }
    const int code = zip_error_code_zip(&error);
    zip_error_fini(&error);
    if (!archive_) return code == ZIP_ER_INCONS ? ZipOpen::Refused : openResultFor(code);
    if (!storedNames || !namesArePlain(*storedNames)) {
        discard();
        return ZipOpen::Refused;
    }
    return ZipOpen::Ok;
}

ZipOpen ZipArchive::create(platform::files::TempFile& output)
{
    discard();
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = archive_source::create(output, &error);
    if (source) {
        archive_ = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
        if (!archive_) zip_source_free(source);
    }
    zip_error_fini(&error);
    return archive_ ? ZipOpen::Ok : ZipOpen::CannotOpen;
}

bool ZipArchive::namesArePlain(const std::vector<std::string>& storedNames) const
{
    // Control characters are no part of a name we could write back faithfully,
    // and the library shows a NUL inside a name as a blank and would write it
    // so: the stored names, whole, decide. They must be the names the library
    // read, one for one, or the directory was not the one we looked at.
    const std::uint64_t n = count();
    if (storedNames.size() != n) return false;
    for (std::uint64_t i = 0; i < n; ++i) {
        const char* name = zip_get_name(archive_, i, ZIP_FL_ENC_RAW);
        const std::string& stored = storedNames[std::size_t(i)];
        if (!name || !zip_raw_names::isPlainName(stored) || stored != name) return false;
    }
    return true;
}

std::uint64_t ZipArchive::count() const
{
    if (!archive_) return 0;
    zip_int64_t n = zip_get_num_entries(archive_, 0);
    return n < 0 ? 0 : std::uint64_t(n);
}

std::optional<ZipEntryInfo> ZipArchive::info(std::uint64_t index) const
{
    if (!archive_) return std::nullopt;
    zip_stat_t st;
    if (zip_stat_index(archive_, index, ZIP_FL_ENC_RAW, &st) != 0) return std::nullopt;
    if (!(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE)) return std::nullopt;
    ZipEntryInfo out;
    out.name = st.name;
    out.size = st.size;
    out.compressedSize = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
    out.stored = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_STORE;
    out.deflated = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_DEFLATE;
    out.crc = (st.valid & ZIP_STAT_CRC) ? st.crc : 0;
    out.mtime = (st.valid & ZIP_STAT_MTIME) ? st.mtime : 0;
    out.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive_, index, 0, &opsys, &attributes) == 0
        && opsys == ZIP_OPSYS_UNIX && (attributes >> 16) != 0) {
        out.hasUnixMode = true;
        out.unixMode = attributes >> 16;
    }
    return out;
}

std::optional<std::uint64_t> ZipArchive::find(const std::string& name) const
{
    if (!archive_) return std::nullopt;
    zip_int64_t index = zip_name_locate(archive_, name.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) index = zip_name_locate(archive_, name.c_str(), ZIP_FL_ENC_RAW | ZIP_FL_NOCASE);
    if (index < 0) return std::nullopt;
    return std::uint64_t(index);
}

std::optional<ZipArchive::FoundEntry> ZipArchive::findEntry(const std::string& name) const
{
    auto index = find(name);
    if (!index) return std::nullopt;
    auto entryInfo = info(*index);
    if (!entryInfo) return std::nullopt;
    return FoundEntry{*index, std::move(*entryInfo)};
}

bool ZipArchive::nameTaken(const std::string& name, std::optional<std::uint64_t> except) const
{
    std::uint64_t n = count();
    for (std::uint64_t i = 0; i < n; ++i) {
        if (except && *except == i) continue;
        const char* other = zip_get_name(archive_, i, ZIP_FL_ENC_RAW);
        if (other && ::strcasecmp(other, name.c_str()) == 0) return true;
    }
    return false;
}

ZipEntryOpen ZipArchive::openEntry(std::uint64_t index, Reading reading)
{
    closeEntryUnverified();
    if (!archive_) return ZipEntryOpen::Error;
    auto entry = info(index);
    if (entry && entry->encrypted) return ZipEntryOpen::Refused;
    // Deflated data read whole is taken as stored and inflated by ISA-L, which
    // checks the recorded CRC-32 and size itself; the rest the library reads.
    const bool raw = entry && entry->deflated && reading == Reading::Whole;
    entry_ = zip_fopen_index(archive_, index, raw ? ZIP_FL_COMPRESSED : 0);
    if (entry_ && raw) {
        zip_file* file = entry_;
        inflater_ = std::make_unique<RawInflater>(
            [file](std::uint8_t* into, std::size_t length) {
                return std::int64_t(zip_fread(file, into, length));
            },
            entry->size, entry->crc);
        if (!inflater_->ok()) {
            closeEntryUnverified();
            return ZipEntryOpen::Error;
        }
    }
    if (entry_) return ZipEntryOpen::Ok;
    int error = zip_error_code_zip(zip_get_error(archive_));
    if (error == ZIP_ER_NOPASSWD || error == ZIP_ER_WRONGPASSWD) return ZipEntryOpen::Refused;
    return ZipEntryOpen::Error;
}

std::int64_t ZipArchive::read(void* buffer, std::uint64_t count)
{
    if (!entry_) return -1;
    auto* out = static_cast<std::uint8_t*>(buffer);
    if (inflater_) {
        std::uint64_t got = 0;
        while (got < count) {
            const std::int64_t n =
                inflater_->read(out + got, std::size_t(std::min<std::uint64_t>(count - got, 1u << 30)));
            if (n < 0) return -1;
            if (n == 0) break;
            got += std::uint64_t(n);
        }
        return std::int64_t(got);
    }
    std::uint64_t got = 0;
    while (got < count) {
        zip_int64_t n = zip_fread(entry_, out + got, count - got);
        if (n < 0) return -1;
        if (n == 0) break;
        got += std::uint64_t(n);
    }
    return std::int64_t(got);
}

bool ZipArchive::readsToVerifiedEnd()
{
    // The library compares CRC-32 and size when the data ends; one more byte
    // means the entry inflates past its recorded size.
    std::uint8_t extra;
    if (inflater_) return entry_ && inflater_->read(&extra, 1) == 0;
    return entry_ && zip_fread(entry_, &extra, 1) == 0;
}

void ZipArchive::closeEntryUnverified()
{
    inflater_.reset();
    if (entry_) {
        zip_fclose(entry_); // its result is a CRC verdict we chose not to ask for
        entry_ = nullptr;
    }
}

bool ZipArchive::remove(std::uint64_t index)
{
    return archive_ && !entry_ && zip_delete(archive_, index) == 0;
}

bool ZipArchive::rename(std::uint64_t index, const std::string& name)
{
    return archive_ && !entry_ && zip_file_rename(archive_, index, name.c_str(), ZIP_FL_ENC_GUESS) == 0;
}

ZipAdd ZipArchive::addFile(const std::string& path, const std::string& entryName, int level,
                           ZipProgress progress)
{
    if (!archive_) return ZipAdd::Error;
    auto source = std::make_unique<FileSource>();
    platform::files::FileStatus st;
    source->fd = platform::files::openRegular(path, &st);
    if (!source->fd) return ZipAdd::CannotOpenSource;
    const std::time_t mtime = std::time_t(st.modifiedNs / 1000000000);
    const mode_t mode = platform::files::permissionsOf(source->fd.get());
    source->size = st.size;
    source->mtime = mtime;
    source->level = level;
    source->progress = std::move(progress);

    zip_source_t* zs = zip_source_function(archive_, &FileSource::callback, source.get());
    if (!zs) return ZipAdd::Error;
    source.release(); // the source's FREE command deletes it from here on
    zip_int64_t index = zip_file_add(archive_, entryName.c_str(), zs, ZIP_FL_ENC_GUESS);
    if (index < 0) {
        zip_source_free(zs);
        return ZipAdd::Error;
    }
    auto i = std::uint64_t(index);
    if (zip_set_file_compression(archive_, i, ZIP_CM_DEFLATE, zip_uint32_t(level)) != 0
        || zip_file_set_mtime(archive_, i, mtime, 0) != 0
        || zip_file_set_external_attributes(archive_, i, 0, ZIP_OPSYS_UNIX, unixAttributes(mode)) != 0)
        return ZipAdd::Error;
    return ZipAdd::Ok;
}

bool ZipArchive::addBuffer(const std::string& entryName, const void* data, std::uint64_t size, int level,
                           std::time_t mtime, std::optional<std::uint32_t> unixMode)
{
    if (!archive_) return false;
    zip_source_t* zs = zip_source_buffer(archive_, data, size, 0);
    if (!zs) return false;
    zip_int64_t index = zip_file_add(archive_, entryName.c_str(), zs, ZIP_FL_ENC_GUESS);
    if (index < 0) {
        zip_source_free(zs);
        return false;
    }
    auto i = std::uint64_t(index);
    if (zip_set_file_compression(archive_, i, ZIP_CM_DEFLATE, zip_uint32_t(deflateLevel(level))) != 0
        || zip_file_set_mtime(archive_, i, mtime, 0) != 0)
        return false;
    if (unixMode
        && zip_file_set_external_attributes(archive_, i, 0, ZIP_OPSYS_UNIX, unixAttributes(*unixMode)) != 0)
        return false;
    return true;
}

ZipExtract ZipArchive::extract(std::uint64_t index, int fd, const ZipProgress& progress)
{
    auto entry = info(index);
    if (!entry || openEntry(index) != ZipEntryOpen::Ok) return ZipExtract::CannotOpenEntry;
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[ZipChunkSize]);
    if (!buffer) {
        closeEntryUnverified();
        return ZipExtract::WriteFailed;
    }
    ZipExtract result = ZipExtract::Ok;
    std::uint64_t done = 0;
    while (done < entry->size) {
        std::int64_t n = read(buffer.get(), std::min<std::uint64_t>(ZipChunkSize, entry->size - done));
        if (n <= 0) {
            result = ZipExtract::Damaged;
            break;
        }
        if (platform::files::writeAll(fd, buffer.get(), std::size_t(n)) != platform::files::IoResult::Ok)
            result = ZipExtract::WriteFailed;
        if (result != ZipExtract::Ok) break;
        done += std::uint64_t(n);
        if (progress && !progress(entry->size, done)) {
            result = ZipExtract::Stopped;
            break;
        }
    }
    if (result == ZipExtract::Ok && !readsToVerifiedEnd()) result = ZipExtract::Damaged;
    closeEntryUnverified();
    return result;
}

bool ZipArchive::close()
{
    changedOnDisk_ = false;
    closeErrno_ = 0;
    closeEntryUnverified();
    if (!archive_) return false;
    if (zip_close(archive_) == 0) {
        archive_ = nullptr;
        return true;
    }
    changedOnDisk_ = zip_error_code_zip(zip_get_error(archive_)) == ZIP_ER_CHANGED;
    closeErrno_ = zip_error_code_system(zip_get_error(archive_));
    zip_discard(archive_);
    archive_ = nullptr;
    return false;
}

void ZipArchive::discard()
{
    closeEntryUnverified();
    if (archive_) {
        zip_discard(archive_);
        archive_ = nullptr;
    }
}

} // namespace kestrin
