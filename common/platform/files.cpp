#include "common/platform/files.h"

#include "common/platform/files_names.h"

// What both twins (posix/files_posix.cpp, win32/files_win32.cpp) share.

namespace platform::files {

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

bool isTemporaryName(std::string_view fileName)
{
    return fileName.size() >= TemporaryPrefix.size() + 1 + TemporarySuffix
        && fileName.substr(0, TemporaryPrefix.size()) == TemporaryPrefix
        && fileName[fileName.size() - TemporarySuffix - 1] == '.';
}

} // namespace platform::files
