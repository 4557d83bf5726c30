#include "kestrin/engine/file_io.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrin::fileio {

Fd& Fd::operator=(Fd&& other) noexcept
{
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int Fd::release()
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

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

bool TempFile::create(const std::string& target, mode_t mode)
{
    discard();
    const auto slash = target.find_last_of('/');
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    // Keep the temporary name within NAME_MAX even when the target's name nearly fills it.
    if (name.size() > 200) name.resize(200);
    std::string pattern = folderOf(target) + "/." + name + ".XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) return false;
    fd_ = Fd(fd);
    path_ = buf.data();
    // FAT and exFAT mounts give every file a fixed mode and refuse a change;
    // the file then keeps the mode of the mount, which is no reason to fail.
    if (::fchmod(fd, mode & 07777) != 0 && errno != EPERM && errno != EOPNOTSUPP) {
        discard();
        return false;
    }
    return true;
}

bool TempFile::finish()
{
    if (!fd_) return false;
    const bool synced = ::fsync(fd_.get()) == 0;
    const bool closed = fd_.reset();
    return synced && closed;
}

bool TempFile::replace(const std::string& target)
{
    if (path_.empty() || fd_) return false;
    if (::rename(path_.c_str(), target.c_str()) != 0) return false;
    path_.clear();
    syncFolderOf(target);
    return true;
}

bool TempFile::linkNoReplace(const std::string& target)
{
    if (path_.empty() || fd_) return false;
    // A no-replace rename first: FAT, exFAT and SMB shares, where ROM folders
    // often live, refuse hard links but honour it. Fails with EEXIST when the
    // target exists, leaving the temporary file in place for the caller.
    if (!renameNoReplace(path_, target)) return false;
    path_.clear();
    return true;
}

void TempFile::discard()
{
    fd_.reset();
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        path_.clear();
    }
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

IoResult readAll(int fd, std::uint8_t* data, std::size_t length)
{
    return transferAll(::read, fd, data, length);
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

bool copyFileNoReplace(const std::string& from, const std::string& to)
{
    struct stat st{};
    if (::lstat(to.c_str(), &st) == 0) return false; // cheap early refusal; link() decides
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

} // namespace kestrin::fileio
