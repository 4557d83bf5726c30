#include "kestrin/archives/archive_file_source.h"

#include <atomic>
#include <cerrno>
#include <new>

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace kestrin::archive_source {

namespace {

std::atomic<BeforeCommitHook> beforeCommit{nullptr};

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size
        && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

struct ArchiveFile {
    platform::files::Fd input;          // the archive as it is; none for a new one
    std::uint64_t inputSize = 0;
    std::uint64_t readAt = 0;
    struct stat original{};
    std::string target;        // replaced on commit; empty: the caller links `output`
    platform::files::TempFile own;
    platform::files::TempFile* output = nullptr;
    zip_error_t error;

    ArchiveFile() { zip_error_init(&error); }
    ~ArchiveFile() { zip_error_fini(&error); }

    zip_int64_t fail(int code, int system)
    {
        zip_error_set(&error, code, system);
        return -1;
    }

    zip_int64_t beginWrite()
    {
        if (target.empty()) { // the caller's file: start it afresh
            if (::ftruncate(output->fd(), 0) != 0 || ::lseek(output->fd(), 0, SEEK_SET) != 0)
                return fail(ZIP_ER_TMPOPEN, errno);
            return 0;
        }
        if (!own.create(target, original.st_mode & 07777)) return fail(ZIP_ER_TMPOPEN, errno);
        // Owner and group where we may; chown clears set-id bits, so the mode goes last.
        if (::fchown(own.fd(), original.st_uid, original.st_gid) == 0) ::fchmod(own.fd(), original.st_mode & 07777);
        return 0;
    }

    zip_int64_t commitWrite()
    {
        if (!output->finish()) return fail(ZIP_ER_WRITE, errno);
        if (target.empty()) return 0;
        if (const BeforeCommitHook hook = beforeCommit.load()) hook(target);
        // Last look before the swap: the archive we read must still be the file
        // at that path, unchanged, or another program's change would be lost.
        struct stat now{};
        if (::stat(target.c_str(), &now) != 0 || !sameFile(now, original)) return fail(ZIP_ER_CHANGED, 0);
        if (!own.replace(target)) return fail(ZIP_ER_RENAME, errno);
        return 0;
    }

    zip_int64_t seek(std::uint64_t& position, std::uint64_t size, void* data, zip_uint64_t length)
    {
        const zip_int64_t to = zip_source_seek_compute_offset(position, size, data, length, &error);
        if (to < 0) return -1;
        position = std::uint64_t(to);
        return 0;
    }

    zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t cmd)
    {
        switch (cmd) {
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_WRITABLE | zip_source_make_command_bitmap(ZIP_SOURCE_ACCEPT_EMPTY, -1);
        case ZIP_SOURCE_ACCEPT_EMPTY:
            return 0; // an empty file is not an archive
        case ZIP_SOURCE_STAT: {
            if (!input) return fail(ZIP_ER_READ, ENOENT); // how a new archive is told to the library
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error);
            if (!st) return -1;
            zip_stat_init(st);
            st->size = inputSize;
            st->mtime = original.st_mtime;
            st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_OPEN:
            if (!input) return fail(ZIP_ER_READ, ENOENT);
            readAt = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            if (readAt >= inputSize) return 0;
            for (;;) {
                const ssize_t n = ::pread(input.get(), data, std::size_t(length), off_t(readAt));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return fail(ZIP_ER_READ, errno);
                readAt += std::uint64_t(n);
                return n;
            }
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_SEEK:
            return seek(readAt, inputSize, data, length);
        case ZIP_SOURCE_TELL:
            return zip_int64_t(readAt);
        case ZIP_SOURCE_BEGIN_WRITE:
            return beginWrite();
        case ZIP_SOURCE_WRITE:
            if (platform::files::writeAll(output->fd(), static_cast<const std::uint8_t*>(data), std::size_t(length))
                != platform::files::IoResult::Ok)
                return fail(ZIP_ER_WRITE, errno);
            return zip_int64_t(length);
        case ZIP_SOURCE_SEEK_WRITE: {
            auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &error);
            if (!args) return -1;
            if (::lseek(output->fd(), off_t(args->offset), args->whence) < 0) return fail(ZIP_ER_SEEK, errno);
            return 0;
        }
        case ZIP_SOURCE_TELL_WRITE: {
            const off_t at = ::lseek(output->fd(), 0, SEEK_CUR);
            return at < 0 ? fail(ZIP_ER_TELL, errno) : zip_int64_t(at);
        }
        case ZIP_SOURCE_COMMIT_WRITE:
            return commitWrite();
        case ZIP_SOURCE_ROLLBACK_WRITE:
            if (!target.empty()) own.discard();
            return 0;
        case ZIP_SOURCE_REMOVE:
            // The library removes an archive left with no entries.
            if (!target.empty() && ::unlink(target.c_str()) != 0) return fail(ZIP_ER_REMOVE, errno);
            return 0;
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&error, data, length);
        case ZIP_SOURCE_FREE:
            delete this;
            return 0;
        default:
            return fail(ZIP_ER_OPNOTSUPP, 0);
        }
    }

    static zip_int64_t callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t cmd)
    {
        return static_cast<ArchiveFile*>(self)->handle(data, length, cmd);
    }
};

zip_source* makeSource(ArchiveFile* file, zip_error* error)
{
    zip_source_t* source = zip_source_function_create(&ArchiveFile::callback, file, error);
    if (!source) delete file;
    return source;
}

} // namespace

void setBeforeCommitHook(BeforeCommitHook hook) { beforeCommit.store(hook); }

zip_source* rewrite(platform::files::Fd input, const std::string& target, const struct stat& original, zip_error* error)
{
    auto* file = new (std::nothrow) ArchiveFile;
    if (!file) return nullptr;
    file->input = std::move(input);
    file->inputSize = std::uint64_t(original.st_size);
    file->original = original;
    file->target = target;
    file->output = &file->own;
    return makeSource(file, error);
}

zip_source* create(platform::files::TempFile& output, zip_error* error)
{
    auto* file = new (std::nothrow) ArchiveFile;
    if (!file) return nullptr;
    file->output = &output;
    return makeSource(file, error);
}

} // namespace kestrin::archive_source
