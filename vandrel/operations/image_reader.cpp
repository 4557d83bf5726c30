#include "vandrel/operations/image_reader.h"

#include "vandrel/operations/op_common.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vandrel::detail {

namespace {
// No chunk starts at or past the largest image: a block asked for there is no
// image's, and the thread stops reading ahead before it.
constexpr std::size_t ChunkLimit = FullRomSize / ImageReader::ChunkSize;
}

ImageReader::~ImageReader()
{
    stopReading();
    if (fd_ >= 0)
        ::close(fd_);
}

void ImageReader::stopReading()
{
    if (!reader_.joinable())
        return;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    reader_.join();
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
    chunks_.reset(new std::uint8_t[Chunks * ChunkSize]);
    errno = 0;
    if (!load(chunks_.get(), 0))
        return unreadable + std::strerror(errno != 0 ? errno : EIO);
    std::memcpy(head_, chunks_.get(), 4); // load() left 0xFF past a tiny file
    if (rom && !HasRomMagic(head_, length_))
        return "Error: file is not a N64 ROM";
    rom_ = rom;
    if (rom_)
        normaliseGroups(chunks_.get(), ChunkSize, head_);
    start_ = 0;
    current_ = chunks_.get();
    base_ = 0;
    ready_ = 1;
    try {
        reader_ = std::thread([this] { readAhead(); });
    } catch (const std::system_error&) {
        // No thread to be had: block() reads each chunk when it gets there.
    }
    return {};
}

const std::uint8_t* ImageReader::chunkOf(std::size_t offset)
{
    const std::size_t chunk = offset / ChunkSize;
    start_ = NoChunk; // nothing is handed out until the chunk is there
    if (chunk >= ChunkLimit)
        return nullptr;
    if (!reader_.joinable()) {
        if (!fill(chunks_.get(), chunk * ChunkSize))
            return nullptr;
        current_ = chunks_.get();
        start_ = chunk * ChunkSize;
        return current_ + (offset - start_);
    }
    std::unique_lock lock(mutex_);
    if (chunk == base_ + 1) {
        ++base_; // the chunk handed out so far is free for the thread
        changed_.notify_all();
    } else if (chunk != base_ || ready_ <= chunk) {
        // Anywhere else (Verify after Write starts at 0 again), or the chunk
        // that could not be read asked for again: a new run from there.
        ++run_;
        base_ = ready_ = chunk;
        failed_ = false;
        changed_.notify_all();
    }
    changed_.wait(lock, [&] { return ready_ > chunk || failed_; });
    if (ready_ <= chunk)
        return nullptr; // the thread could not read it; it stays stopped there
    current_ = slot(chunk);
    start_ = chunk * ChunkSize;
    return current_ + (offset - start_);
}

void ImageReader::readAhead()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || (!failed_ && ready_ < base_ + Chunks && ready_ < ChunkLimit); });
        if (stop_)
            return;
        const std::size_t chunk = ready_;
        const unsigned long run = run_;
        lock.unlock();
        const bool ok = fill(slot(chunk), chunk * ChunkSize);
        lock.lock();
        if (run != run_)
            continue; // asked for elsewhere meanwhile: the slot is filled again
        if (ok)
            ready_ = chunk + 1;
        else
            failed_ = true;
        changed_.notify_all();
    }
}

bool ImageReader::fill(std::uint8_t* into, std::size_t start)
{
    if (!load(into, start))
        return false;
    if (rom_)
        normaliseGroups(into, ChunkSize, head_);
    return true;
}

bool ImageReader::load(std::uint8_t* into, std::size_t start)
{
    const std::size_t want = start < length_ ? std::min(ChunkSize, length_ - start) : 0;
    std::size_t got = 0;
    while (got < want) {
        ssize_t r = ::pread(fd_, into + got, want - got, static_cast<off_t>(start + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += static_cast<std::size_t>(r);
    }
    std::memset(into + want, 0xFF, ChunkSize - want);
    return true;
}

} // namespace vandrel::detail
