/*
 * Builds libzip function sources over one heap-allocated ArchiveFile, which answers every command
 * libzip sends through a single callback. Reads come from the input descriptor with their own
 * cursor, while writes go to a temporary file with a separate write cursor and a high-water end.
 * rewrite gives a source that reads the old archive and commits by replacing the target path. read
 * gives one that offers only seekable reading. create writes into the caller's TempFile with no
 * input at all. The object deletes itself on ZIP_SOURCE_FREE, or in makeSource when the source
 * cannot be made.
 */
#include "kestrin/archives/archive_file_source.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <ctime>
#include <new>

#include <zip.h>

#include "kestrin/archives/archive_files.h"

namespace kestrin::archive_source {

namespace {

// Process-wide and atomic, so a hook set on one thread is seen whole by a commit on another.
std::atomic<BeforeCommitHook> beforeCommit{nullptr};

struct ArchiveFile {
    platform::files::Fd input;          // the archive as it is; none for a new one
    std::uint64_t inputSize = 0;
    // Read cursor for READ, SEEK and TELL; each OPEN sets it back to 0.
    std::uint64_t readAt = 0;
    // Captured when opened: STAT reports its size and time, and the commit compares the path's
    // current status against it.
    platform::files::FileStatus original;
    std::uint64_t writeAt = 0;   // where the next write goes in `output`
    std::uint64_t writeEnd = 0;  // how long `output` is
    std::string target;        // replaced on commit; empty: the caller links `output`
    platform::files::TempFile own;
    // Points at `own` for a rewrite and at the caller's file for create. It stays null for a
    // read-only source, which is what SUPPORTS tests.
    platform::files::TempFile* output = nullptr;
    // The last failure, which ZIP_SOURCE_ERROR copies out to libzip.
    zip_error_t error;

    ArchiveFile() { zip_error_init(&error); }
    ~ArchiveFile() { zip_error_fini(&error); }

    // Records libzip's code and the system errno for a later ZIP_SOURCE_ERROR; -1 is the
    // callback's failure value.
    zip_int64_t fail(int code, int system)
    {
        zip_error_set(&error, code, system);
        return -1;
    }

    zip_int64_t beginWrite()
    {
        // Each write session starts empty; for create the caller's file is cut to zero so nothing
        // from an earlier session lies past the new end.
        writeAt = writeEnd = 0;
        if (target.empty()) { // the caller's file: start it afresh
            if (!platform::files::setFileSize(output->fd(), 0)) return fail(ZIP_ER_TMPOPEN, errno);
            return 0;
        }
        // The new file takes the input's permissions at creation, then its owner and permissions
        // are copied across.
        if (!own.create(target, platform::files::permissionsOf(input.get()))) return fail(ZIP_ER_TMPOPEN, errno);
        platform::files::copyOwnerAndPermissions(input.get(), own.fd());
        return 0;
    }

    zip_int64_t commitWrite()
    {
        if (!output->finish()) return fail(ZIP_ER_WRITE, errno);
        if (target.empty()) return 0;
        // Everything is read: our own handle goes, as Windows replaces no open file.
        input.reset();
        if (const BeforeCommitHook hook = beforeCommit.load()) hook(target);
        // Last look before the swap: the archive we read must still be the file
        // at that path, unchanged, or another program's change would be lost.
        const auto now = platform::files::statusOfPath(target);
        // Returning before the replace leaves the archive untouched and the temporary file still
        // in place.
        if (!now || !archive_files::sameArchiveFile(*now, original)) return fail(ZIP_ER_CHANGED, 0);
        if (!own.replace(target)) return fail(ZIP_ER_RENAME, errno);
        return 0;
    }

    zip_int64_t seek(std::uint64_t& position, std::uint64_t size, void* data, zip_uint64_t length)
    {
        // libzip resolves whence and offset against the current position and size, and puts any
        // out-of-range result into `error`.
        const zip_int64_t to = zip_source_seek_compute_offset(position, size, data, length, &error);
        if (to < 0) return -1;
        position = std::uint64_t(to);
        return 0;
    }

    zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t cmd)
    {
        switch (cmd) {
        case ZIP_SOURCE_SUPPORTS:
            // Only read: the library then never asks to write (the archive is read-only to it).
            if (!output) return ZIP_SOURCE_SUPPORTS_SEEKABLE | zip_source_make_command_bitmap(ZIP_SOURCE_ACCEPT_EMPTY, -1);
            return ZIP_SOURCE_SUPPORTS_WRITABLE | zip_source_make_command_bitmap(ZIP_SOURCE_ACCEPT_EMPTY, -1);
        case ZIP_SOURCE_ACCEPT_EMPTY:
            // Answering 0 (false) makes libzip refuse an empty input instead of opening it as an
            // archive with no entries.
            return 0; // an empty file is not an archive
        case ZIP_SOURCE_STAT: {
            // The ENOENT failure is how libzip learns that the archive is new.
            if (!input) return fail(ZIP_ER_READ, ENOENT); // how a new archive is told to the library
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error);
            if (!st) return -1;
            zip_stat_init(st);
            st->size = inputSize;
            // Nanoseconds to whole seconds, truncating: 2500000000 ns gives 2 s.
            st->mtime = std::time_t(original.modifiedNs / 1000000000);
            st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_OPEN:
            if (!input) return fail(ZIP_ER_READ, ENOENT);
            readAt = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            // Returning 0 at or past the end is libzip's end of data.
            if (readAt >= inputSize) return 0;
            const auto n = platform::files::readAt(input.get(), readAt, static_cast<std::uint8_t*>(data),
                                                   std::size_t(std::min<zip_uint64_t>(length, inputSize - readAt)));
            if (!n) return fail(ZIP_ER_READ, errno);
            readAt += *n;
            return zip_int64_t(*n);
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
            if (!platform::files::writeAllAt(output->fd(), writeAt, static_cast<const std::uint8_t*>(data),
                                             std::size_t(length)))
                return fail(ZIP_ER_WRITE, errno);
            writeAt += length;
            // The end tracks the furthest byte written. Writing 100 bytes, seeking to 10 and
            // writing 4 leaves writeAt at 14 and writeEnd at 100, so SEEK_END still means 100.
            writeEnd = std::max(writeEnd, writeAt);
            return zip_int64_t(length);
        case ZIP_SOURCE_SEEK_WRITE: {
            auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &error);
            if (!args) return -1;
            const std::int64_t base =
                args->whence == SEEK_SET ? 0 : args->whence == SEEK_CUR ? std::int64_t(writeAt) : std::int64_t(writeEnd);
            if (args->whence != SEEK_SET && args->whence != SEEK_CUR && args->whence != SEEK_END)
                return fail(ZIP_ER_SEEK, EINVAL);
            // Rejects a target before byte 0: with writeEnd 100, SEEK_END and offset -120, the
            // seek fails. Seeking past the end is allowed.
            if (args->offset < -base) return fail(ZIP_ER_SEEK, EINVAL);
            writeAt = std::uint64_t(base + args->offset);
            return 0;
        }
        case ZIP_SOURCE_TELL_WRITE:
            return zip_int64_t(writeAt);
        case ZIP_SOURCE_COMMIT_WRITE:
            return commitWrite();
        case ZIP_SOURCE_ROLLBACK_WRITE:
            // Only our own temporary file is discarded; the file passed to create stays with its
            // caller.
            if (!target.empty()) own.discard();
            return 0;
        case ZIP_SOURCE_REMOVE:
            // The library removes an archive left with no entries.
            input.reset(); // Windows removes no open file
            // For create the target is empty, so nothing is removed.
            if (!target.empty() && !platform::files::removeFile(target)) return fail(ZIP_ER_REMOVE, errno);
            return 0;
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&error, data, length);
        case ZIP_SOURCE_FREE:
            // libzip sends FREE once when the source goes; nothing may touch this object
            // afterwards.
            delete this;
            return 0;
        default:
            return fail(ZIP_ER_OPNOTSUPP, 0);
        }
    }

    // Static trampoline: `self` is the ArchiveFile handed over when the source was created.
    static zip_int64_t callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t cmd)
    {
        return static_cast<ArchiveFile*>(self)->handle(data, length, cmd);
    }
};

// Takes ownership of `file`: it is deleted here if the source cannot be made, otherwise on FREE.
zip_source* makeSource(ArchiveFile* file, zip_error* error)
{
    zip_source_t* source = zip_source_function_create(&ArchiveFile::callback, file, error);
    if (!source) delete file;
    return source;
}

} // namespace

void setBeforeCommitHook(BeforeCommitHook hook) { beforeCommit.store(hook); }

zip_source* rewrite(platform::files::Fd input, const std::string& target, const platform::files::FileStatus& original,
                    zip_error* error)
{
    auto* file = new (std::nothrow) ArchiveFile;
    if (!file) return nullptr;
    file->input = std::move(input);
    // The size comes from `original`, not from a fresh look, so reads stop where the archive ended
    // when it was opened.
    file->inputSize = original.size;
    file->original = original;
    file->target = target;
    file->output = &file->own;
    return makeSource(file, error);
}

// `output` stays null and `target` stays empty, so libzip is offered reading only.
zip_source* read(platform::files::Fd input, const platform::files::FileStatus& original, zip_error* error)
{
    auto* file = new (std::nothrow) ArchiveFile;
    if (!file) return nullptr;
    file->input = std::move(input);
    file->inputSize = original.size;
    file->original = original;
    return makeSource(file, error);
}

// With no input, STAT and OPEN fail as for a new archive. With an empty target, the commit only
// finishes `output`, and a rollback leaves it alone.
zip_source* create(platform::files::TempFile& output, zip_error* error)
{
    auto* file = new (std::nothrow) ArchiveFile;
    if (!file) return nullptr;
    file->output = &output;
    return makeSource(file, error);
}

} // namespace kestrin::archive_source
