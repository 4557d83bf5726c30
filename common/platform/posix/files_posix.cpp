#include "common/platform/files.h"
#include "common/platform/files_names.h"
#include "common/text/errno_text.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace platform::files {

bool Fd::reset()
{
    if (fd_ < 0) return true;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 || errno == EINTR;
}

std::string folderOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

namespace {

// Holds the temporary name the file was given; a file that later takes its
// real name no longer matches, even if the attribute stays.
constexpr const char* OwnTemporaryMark = "user.kestrin.temporary";

// The file's name within the pattern, kept within NAME_MAX even when the
// target's name nearly fills it.
std::string temporaryPattern(const std::string& folder, std::string name)
{
    if (name.size() > 200) name.resize(200);
    return folder + "/" + std::string(TemporaryPrefix) + name + "." + std::string(TemporarySuffix, 'X');
}

// mkostemp's pattern as a free name for a link: the same letters, tried until
// one is free. The file (open as fd) is marked ours for each name before it
// may appear under it.
bool linkToFreeTemporaryName(const std::string& from, int fd, int fromFlags, const std::string& folder,
                             const std::string& name, std::string& linked)
{
    std::string pattern = temporaryPattern(folder, name);
    std::uint64_t seed = std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count())
        ^ (std::uint64_t(::getpid()) << 32);
    for (int attempt = 0; attempt < 100; ++attempt) {
        fillTemporarySuffix(pattern, seed);
        markOwnTemporary(fd, fileNameOf(pattern));
        if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, pattern.c_str(), fromFlags) == 0) {
            linked = pattern;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

} // namespace

bool TempFile::createUnnamed(const std::string& folder)
{
#ifdef O_TMPFILE
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    fd_ = Fd(fd);
    unnamed_ = true;
    path_ = "/proc/self/fd/" + std::to_string(fd);
    return true;
#else
    (void)folder;
    errno = EOPNOTSUPP;
    return false;
#endif
}

bool TempFile::createNamed(const std::string& folder, const std::string& name)
{
    std::string pattern = temporaryPattern(folder, name);
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return false;
    fd_ = Fd(fd);
    unnamed_ = false;
    path_ = pattern;
    // mkostemp names the file as it creates it, so the mark follows at once;
    // a crash in between leaves a file the sweep cannot prove ours: hidden, kept.
    markOwnTemporary(fd, fileNameOf(pattern));
    return true;
}

bool TempFile::create(const std::string& target, mode_t mode)
{
    discard();
    const std::string folder = folderOf(target);
    if (!createUnnamed(folder)) {
        // Only a file system without O_TMPFILE gets a named file; any other
        // refusal (no permission, no space) would refuse that one too.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOSYS) return false;
        if (!createNamed(folder, std::string(fileNameOf(target)))) return false;
    }
    // Held while the file lives: a stale-file sweep leaves a locked file alone.
    ::flock(fd_.get(), LOCK_EX | LOCK_NB);
    // FAT and exFAT mounts give every file a fixed mode and refuse a change;
    // the file then keeps the mode of the mount, which is no reason to fail.
    if (::fchmod(fd_.get(), mode & 07777) != 0 && errno != EPERM && errno != EOPNOTSUPP) {
        discard();
        return false;
    }
    return true;
}

bool TempFile::finish()
{
    if (!fd_ || finished_) return false;
    bool ok;
    do ok = ::fsync(fd_.get()) == 0; while (!ok && errno == EINTR);
    finished_ = true;
    if (unnamed_) {
        if (!ok) discard();
        return ok;
    }
    const bool closed = fd_.reset();
    return ok && closed;
}

bool TempFile::linkUnnamed(const std::string& target)
{
    // Through /proc first: linking a descriptor directly (AT_EMPTY_PATH) needs a
    // privilege an ordinary user lacks.
    if (::linkat(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != ENOENT && errno != EACCES && errno != EPERM) return false;
    return ::linkat(fd_.get(), "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) == 0;
}

bool TempFile::replace(const std::string& target)
{
    if (path_.empty() || !finished_) return false;
    if (unnamed_) {
        // A name cannot replace another in one step, so the file takes a
        // temporary name first; a crash between the two steps leaves a file the
        // list never shows and the next look at that folder removes.
        std::string linked;
        int flags = AT_SYMLINK_FOLLOW;
        if (!linkToFreeTemporaryName(path_, fd_.get(), flags, folderOf(target), std::string(fileNameOf(target)), linked))
            return false;
        if (::rename(linked.c_str(), target.c_str()) != 0) {
            const int saved = errno;
            ::unlink(linked.c_str());
            errno = saved;
            return false;
        }
        ::fremovexattr(fd_.get(), OwnTemporaryMark); // the real file carries no mark of ours
        discard();
        syncFolderOf(target);
        return true;
    }
    if (::rename(path_.c_str(), target.c_str()) != 0) return false;
    path_.clear();
    ::removexattr(target.c_str(), OwnTemporaryMark);
    syncFolderOf(target);
    return true;
}

bool TempFile::linkNoReplace(const std::string& target, bool syncFolder)
{
    if (path_.empty() || !finished_) return false;
    if (unnamed_) {
        if (!linkUnnamed(target)) return false; // EEXIST when target exists
        discard();
        if (syncFolder) syncFolderOf(target);
        return true;
    }
    // A no-replace rename first: FAT, exFAT and SMB shares, where ROM folders
    // often live, refuse hard links but honour it. Fails with EEXIST when the
    // target exists, leaving the temporary file in place for the caller.
    if (!renameNoReplace(path_, target)) return false;
    path_.clear();
    ::removexattr(target.c_str(), OwnTemporaryMark);
    return true;
}

void TempFile::discard()
{
    fd_.reset();
    if (!path_.empty() && !unnamed_) ::unlink(path_.c_str());
    path_.clear();
    unnamed_ = false;
    finished_ = false;
}

bool markOwnTemporary(int fd, std::string_view fileName)
{
    return ::fsetxattr(fd, OwnTemporaryMark, fileName.data(), fileName.size(), 0) == 0;
}

namespace {

bool carriesOwnMark(int fd, const std::string& fileName)
{
    char mark[256];
    const ssize_t n = ::fgetxattr(fd, OwnTemporaryMark, mark, sizeof mark);
    return n >= 0 && std::string_view(mark, std::size_t(n)) == fileName;
}

} // namespace

bool removeStaleTemporary(const std::string& path, int minimumAge)
{
    const std::string name(fileNameOf(path));
    if (!isTemporaryName(name)) return false;
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    struct stat st{};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Only a file shown to be ours: a user's file of that name is never removed.
    if (!carriesOwnMark(fd.get(), name)) return false;
    if (std::time(nullptr) - st.st_mtime < minimumAge) return false; // may be in the middle of its work
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;     // its writer is still running
    // Still the file we looked at: never remove one that took its place meanwhile.
    struct stat now{};
    if (::lstat(path.c_str(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) return false;
    return ::unlink(path.c_str()) == 0;
}

int sweepTemporaryFiles(const std::string& folder, int minimumAge)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    int removed = 0;
    while (const dirent* item = ::readdir(dir))
        if (isTemporaryName(item->d_name) && removeStaleTemporary(folder + "/" + item->d_name, minimumAge)) ++removed;
    ::closedir(dir);
    return removed;
}

namespace {

// Repeats a read or write until length bytes moved; a failure after some bytes
// moved is a short transfer, as the callers tell the two apart.
template <typename Call, typename Byte>
IoResult transferAll(Call call, int fd, Byte* data, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = call(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done == 0 ? IoResult::CallFailed : IoResult::Short;
        if (n == 0) return IoResult::Short;
        done += std::size_t(n);
    }
    return IoResult::Ok;
}

} // namespace

IoResult writeAll(int fd, const std::uint8_t* data, std::size_t length)
{
    return transferAll(::write, fd, data, length);
}

IoResult writeAllFlushing(int fd, const std::uint8_t* data, std::size_t length)
{
    constexpr std::size_t Piece = 1u << 20;
    for (std::size_t done = 0; done < length;) {
        const std::size_t n = std::min(Piece, length - done);
        const IoResult result = writeAll(fd, data + done, n);
        if (result != IoResult::Ok) return done == 0 ? result : IoResult::Short;
#ifdef SYNC_FILE_RANGE_WRITE
        // Only a hint to start the write-back; the caller's fsync still decides.
        ::sync_file_range(fd, off_t(done), off_t(n), SYNC_FILE_RANGE_WRITE);
#endif
        done += n;
    }
    return IoResult::Ok;
}

IoResult readAll(int fd, std::uint8_t* data, std::size_t length)
{
    return transferAll(::read, fd, data, length);
}

namespace {

// pread or pwrite until all `length` bytes moved; false on an error or at the end.
template <typename Call, typename Byte>
bool transferAllAt(Call call, int fd, std::uint64_t offset, Byte* data, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = call(fd, data, length, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        offset += std::uint64_t(n);
        length -= std::size_t(n);
    }
    return true;
}

} // namespace

bool readAllAt(int fd, std::uint64_t offset, std::uint8_t* data, std::size_t length)
{
    return transferAllAt(::pread, fd, offset, data, length);
}

bool writeAllAt(int fd, std::uint64_t offset, const std::uint8_t* data, std::size_t length)
{
    return transferAllAt(::pwrite, fd, offset, data, length);
}

bool setFileSize(int fd, std::uint64_t size)
{
    return ::ftruncate(fd, off_t(size)) == 0;
}

bool renameNoReplace(const std::string& from, const std::string& to)
{
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        syncFolderOf(to);
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
#endif
    // File systems without renameat2 support: link refuses an existing target.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    if (::unlink(from.c_str()) != 0) {
        ::unlink(to.c_str());
        return false;
    }
    syncFolderOf(to);
    return true;
}

bool renameReplacing(const std::string& from, const std::string& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0) return false;
    syncFolderOf(to);
    return true;
}

Fd createNew(const std::string& path)
{
    return Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
}

bool syncFile(int fd)
{
    int rc;
    do rc = ::fsync(fd); while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool copyFileNoReplace(const std::string& from, const std::string& to)
{
    struct stat st{};
    if (::lstat(to.c_str(), &st) == 0) { // cheap early refusal; link() decides
        errno = EEXIST;
        return false;
    }
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    TempFile temp;
    if (!temp.create(to, st.st_mode & 0777)) return false; // a copy keeps the permissions
    off_t left = st.st_size;
    bool fallback = false;
    while (left > 0 && !fallback) {
        const ssize_t n = ::copy_file_range(in.get(), nullptr, temp.fd(), nullptr, std::size_t(left), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
            fallback = true;
            break;
        }
        if (n <= 0) return false;
        left -= n;
    }
    if (fallback) {
        std::vector<std::uint8_t> buf(1u << 20);
        if (::lseek(in.get(), st.st_size - left, SEEK_SET) < 0) return false;
        while (left > 0) {
            const ssize_t n = ::read(in.get(), buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            if (writeAll(temp.fd(), buf.data(), std::size_t(n)) != IoResult::Ok) return false;
            left -= n;
        }
    }
    return temp.finish() && temp.linkNoReplace(to);
}

Fd openExisting(const std::string& path, OpenFor what)
{
    const int access = what == OpenFor::Writing ? O_WRONLY : what == OpenFor::Updating ? O_RDWR : O_RDONLY;
    return Fd(::open(path.c_str(), access | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
}

Fd openForWriting(const std::string& path)
{
    return Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
}

const int CurrentFolder = AT_FDCWD;
const char* const PathSeparators = "/";

Fd openForReadingAt(int folderFd, const char* name)
{
    return Fd(::openat(folderFd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
}

std::optional<std::size_t> readAt(int fd, std::uint64_t offset, std::uint8_t* data, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, data + done, length - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        done += std::size_t(n);
    }
    return done;
}

void adviseSequentialRead(int fd)
{
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

mode_t permissionsOf(int fd)
{
    struct stat st{};
    return ::fstat(fd, &st) == 0 ? st.st_mode & 07777 : newFileMode();
}

void copyOwnerAndPermissions(int from, int to)
{
    struct stat st{};
    if (::fstat(from, &st) != 0) return;
    // Changing the owner clears set-id bits, so the mode comes after it; a
    // file we may not give away keeps our owner and the mode it was made with.
    if (::fchown(to, st.st_uid, st.st_gid) == 0) ::fchmod(to, st.st_mode & 07777);
}

std::string failureReason(int code) { return common::errnoReason(code); }

bool removeFile(const std::string& path)
{
    return ::unlink(path.c_str()) == 0;
}

bool setModifiedTime(int fd, std::int64_t seconds, std::uint32_t nanoseconds)
{
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time_t(seconds);
    times[1].tv_nsec = long(nanoseconds);
    return ::futimens(fd, times) == 0;
}


std::optional<FileIdentity> identityOf(int fd)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return FileIdentity{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
}

namespace {

std::int64_t nanoseconds(const struct timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

FileStatus statusFrom(const struct stat& st)
{
    return {{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)}, std::uint64_t(st.st_size), nanoseconds(st.st_mtim),
            nanoseconds(st.st_ctim), S_ISREG(st.st_mode), S_ISDIR(st.st_mode)};
}

} // namespace

std::string freeBackupName(const std::string& name)
{
    struct stat st{};
    if (::lstat(name.c_str(), &st) != 0) return name; // free, or no name at all (too long): the write says
    const std::string base(fileNameOf(name));
    std::string highest;
    if (DIR* dir = ::opendir(folderOf(name).c_str())) {
        while (const dirent* item = ::readdir(dir)) {
            const std::string_view version = backupVersion(item->d_name, base);
            // Compared as numbers of any length: longer is larger, else digit by digit.
            if (!version.empty()
                && (version.size() > highest.size() || (version.size() == highest.size() && version > highest)))
                highest = version;
        }
        ::closedir(dir);
    }
    return name + ".~" + (highest.empty() ? std::string("1") : nextVersion(highest)) + "~";
}

const std::size_t LongestPath = PATH_MAX;

std::string joinedPath(std::string_view folder, std::string_view name)
{
    std::string out(folder);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

bool OpenFolder::open(const std::string& path)
{
    // Non-blocking, so that a FIFO named like a folder cannot stall the open.
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    fd_ = std::move(fd);
    path_ = path;
    return true;
}

bool OpenFolder::list(std::vector<FolderEntry>& entries) const
{
    // The stream reads through a copy of the descriptor, which stays open
    // for the entries' opens; from the start, wherever an earlier list left off.
    const int copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return false;
    }
    ::rewinddir(dir);
    for (;;) {
        errno = 0;
        const dirent* item = ::readdir(dir);
        if (!item) break;
        const std::string_view name(item->d_name);
        if (name == "." || name == "..") continue;
        EntryKind kind = EntryKind::Other;
        if (item->d_type == DT_DIR) kind = EntryKind::Folder;
        else if (item->d_type == DT_REG) kind = EntryKind::Regular;
        else if (item->d_type == DT_LNK || item->d_type == DT_UNKNOWN) {
            struct stat target{};
            if (::fstatat(fd_.get(), item->d_name, &target, 0) != 0) continue;
            kind = S_ISDIR(target.st_mode) ? EntryKind::Folder
                                           : (S_ISREG(target.st_mode) ? EntryKind::Regular : EntryKind::Other);
        }
        entries.push_back({std::string(name), kind});
    }
    const int error = errno;
    ::closedir(dir);
    errno = error;
    return error == 0;
}

int OpenFolder::at() const { return fd_.get(); }

const char* OpenFolder::nameFor(const std::string& entryPath) const
{
    return entryPath.c_str() + (entryPath.size() - fileNameOf(entryPath).size());
}

std::optional<FileStatus> statusOf(int fd)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return statusFrom(st);
}

std::optional<FileStatus> statusOfPath(const std::string& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return statusFrom(st);
}

std::optional<NameStatus> statusOfName(const std::string& path)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return NameStatus{{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)}, S_ISLNK(st.st_mode)};
}

std::optional<std::string> unusableNameReason(std::string_view fileName)
{
    if (fileName.empty() || fileName == "." || fileName == "..") return "not a file name";
    if (fileName.find('/') != std::string_view::npos) return "holds a folder separator";
    if (fileName.find('\0') != std::string_view::npos) return "holds a zero byte";
    return std::nullopt;
}

bool resolveLinks(const std::string& path, std::string& real)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISLNK(st.st_mode)) {
        real = path;
        return true;
    }
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return false;
    real = resolved;
    std::free(resolved);
    return true;
}

bool syncFolderOf(const std::string& path)
{
    Fd dir(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir && ::fsync(dir.get()) == 0;
}

void ignoreFileSizeSignal()
{
    std::signal(SIGXFSZ, SIG_IGN);
}

mode_t newFileMode()
{
    // umask() can only be read by setting it; /proc avoids that race between threads.
    mode_t mask = 022;
    if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[128];
        while (std::fgets(line, sizeof line, f)) {
            unsigned value = 0;
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = mode_t(value);
                break;
            }
        }
        std::fclose(f);
    }
    return 0666 & ~mask;
}

} // namespace platform::files
