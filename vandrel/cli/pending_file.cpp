#include "vandrel/cli/pending_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vandrel::terminal {
namespace {

// Flushes a file or folder; folders on some file systems refuse fsync, which then
// costs nothing but durability of the name.
bool syncPath(const std::string& path, bool folder)
{
    const int fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0 || (folder && (errno == EINVAL || errno == EBADF));
    ::close(fd);
    return ok;
}

std::string folderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

PendingFile::~PendingFile()
{
    if (!temp_.empty())
        ::unlink(temp_.c_str());
}

bool PendingFile::fail(const std::string& what)
{
    error_ = what + ": " + std::strerror(errno);
    return false;
}

bool PendingFile::create(const std::string& target)
{
    target_ = target;
    const std::string folder = folderOf(target);
    const auto slash = target.rfind('/');
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // ".<name>.XXXXXX" must stay within NAME_MAX.
    constexpr std::size_t room = NAME_MAX - 8;
    if (base.size() > room)
        base.resize(room);
    std::string pattern = folder + "/." + base + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        // ENOENT from an existing folder (/proc, /sys) means it takes no new
        // files; saying the folder is missing would blame the wrong thing.
        const int error = errno;
        struct stat st {};
        const bool folderThere = ::stat(folder.c_str(), &st) == 0;
        if (error == ENOENT && folderThere && S_ISDIR(st.st_mode))
            error_ = "cannot create " + target + ": " + folder + " does not take new files";
        else if (error == ENOENT)
            error_ = "cannot create " + target + ": no folder " + folder;
        else if (error == ENOTDIR)
            error_ = "cannot create " + target + ": " + folder + " is not a folder";
        else
            error_ = "cannot create " + target + ": " + std::strerror(error);
        return false;
    }
    // mkostemp makes it private; a dump gets the mode any new file would.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    ::close(fd);
    temp_ = name.data();
    return true;
}

bool PendingFile::place(bool replace)
{
    if (!syncPath(temp_, false))
        return fail("cannot flush " + temp_);
    int r = ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), replace ? 0 : RENAME_NOREPLACE);
    if (r != 0 && !replace && (errno == EINVAL || errno == ENOSYS)) {
        // No exchange-free rename here: a hard link fails on an existing name too.
        r = ::link(temp_.c_str(), target_.c_str());
        if (r == 0)
            ::unlink(temp_.c_str());
    }
    if (r != 0 && errno == EEXIST) {
        error_ = target_ + " exists (--force replaces it)";
        return false;
    }
    if (r != 0)
        return fail("cannot move the dump to " + target_);
    temp_.clear();
    syncPath(folderOf(target_), true);
    return true;
}

} // namespace vandrel::terminal
