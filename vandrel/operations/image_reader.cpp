#include "vandrel/operations/image_reader.h"

#include "vandrel/operations/op_common.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vandrel::detail {

ImageReader::~ImageReader()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::string ImageReader::open(const std::string& path, bool rom)
{
    // The reason follows the refusal, so a missing file, a folder and a file
    // without read permission are told apart.
    const std::string unreadable = "Error: file can not be read: ";
    // Non-blocking, so a FIFO chosen by mistake cannot hang the window.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0)
        return unreadable + std::strerror(errno);
    if (S_ISDIR(st.st_mode))
        return unreadable + std::strerror(EISDIR);
    if (!S_ISREG(st.st_mode))
        return unreadable + "not a regular file";
    if (st.st_size == 0)
        return "Error: file is empty";
    if (st.st_size > FullRomSize)
        return "Error: file is too big";
    length_ = static_cast<std::size_t>(st.st_size);
    chunk_ = platform::memory::CopyBuffer(ChunkSize);
    errno = 0;
    if (!load(0))
        return unreadable + std::strerror(errno != 0 ? errno : EIO);
    std::memcpy(head_, chunk_.get(), 4); // load() left 0xFF past a tiny file
    if (rom && !HasRomMagic(head_, length_))
        return "Error: file is not a N64 ROM";
    rom_ = rom;
    if (rom_)
        normaliseGroups(chunk_.get(), ChunkSize, head_);
    return {};
}

const std::uint8_t* ImageReader::loadChunkOf(std::size_t offset)
{
    if (!load(offset / ChunkSize * ChunkSize))
        return nullptr;
    if (rom_)
        normaliseGroups(chunk_.get(), ChunkSize, head_);
    return chunk_.get() + (offset - start_);
}

bool ImageReader::load(std::size_t start)
{
    start_ = start;
    const std::size_t want = start < length_ ? std::min(ChunkSize, length_ - start) : 0;
    std::size_t got = 0;
    while (got < want) {
        ssize_t r = ::pread(fd_, chunk_.get() + got, want - got, static_cast<off_t>(start + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            start_ = SIZE_MAX - ChunkSize; // nothing valid is held now
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    std::memset(chunk_.get() + want, 0xFF, ChunkSize - want);
    return true;
}

} // namespace vandrel::detail
