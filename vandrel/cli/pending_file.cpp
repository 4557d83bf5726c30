#include "vandrel/cli/pending_file.h"

#include "common/platform/files.h"

#include <cerrno>
#include <random>

namespace vandrel::terminal {
namespace {

namespace files = platform::files;

// Room for the name's base within the 255 bytes a file name may take.
constexpr std::size_t NameRoom = 255 - 8;

} // namespace

PendingFile::~PendingFile()
{
    if (!temp_.empty())
        files::removeFile(temp_);
}

bool PendingFile::fail(const std::string& what)
{
    error_ = what + ": " + files::failureReason(errno);
    return false;
}

bool PendingFile::create(const std::string& target)
{
    target_ = target;
    const std::string folder = files::folderOf(target);
    std::string base(files::fileNameOf(target));
    if (base.size() > NameRoom)
        base.resize(NameRoom);
    // ".<name>.XXXXXX" with six letters or digits no other file there has.
    static constexpr char Letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    std::mt19937 pick(seed());
    files::Fd fd;
    std::string name;
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        name = folder + "/." + base + ".";
        for (int i = 0; i < 6; ++i)
            name += Letters[pick() % (sizeof Letters - 1)];
        fd = files::createNew(name);
        if (!fd && errno != EEXIST)
            break;
    }
    if (!fd) {
        // ENOENT from an existing folder (/proc, /sys) means it takes no new
        // files; saying the folder is missing would blame the wrong thing.
        const int error = errno;
        const auto there = files::statusOfPath(folder);
        if (error == ENOENT && there && there->folder)
            error_ = "cannot create " + target + ": " + folder + " does not take new files";
        else if (error == ENOENT && !there)
            error_ = "cannot create " + target + ": no folder " + folder;
        else if (error == ENOTDIR || (error == ENOENT && there))
            error_ = "cannot create " + target + ": " + folder + " is not a folder";
        else
            error_ = "cannot create " + target + ": " + files::failureReason(error);
        return false;
    }
    temp_ = name;
    return true;
}

bool PendingFile::place(bool replace)
{
    {
        const files::Fd fd = files::openExisting(temp_, files::OpenFor::Writing);
        if (!fd || !files::syncFile(fd.get()))
            return fail("cannot flush " + temp_);
    }
    const bool moved = replace ? files::renameReplacing(temp_, target_) : files::renameNoReplace(temp_, target_);
    if (!moved && errno == EEXIST) {
        error_ = target_ + " exists (--force replaces it)";
        return false;
    }
    if (!moved)
        return fail("cannot move the dump to " + target_);
    temp_.clear();
    return true;
}

} // namespace vandrel::terminal
