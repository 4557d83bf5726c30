#include "vandrel/operations/image_reader.h"

#include "vandrel/operations/op_common.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vandrel::detail {

namespace files = platform::files;

std::string ImageReader::open(const std::string& path, bool rom)
{
    // The reason follows the refusal, so a missing file, a folder and a file
    // without read permission are told apart.
    const std::string unreadable = "Error: file can not be read: ";
    // Non-blocking, so a FIFO chosen by mistake cannot hang the window.
    fd_ = files::openForReadingAt(files::CurrentFolder, path.c_str());
    const auto status = fd_ ? files::statusOf(fd_.get()) : std::nullopt;
    if (!status)
        return unreadable + files::failureReason(errno);
    if (status->folder)
        return unreadable + files::failureReason(EISDIR);
    if (!status->regular)
        return unreadable + "not a regular file";
    if (status->size == 0)
        return "Error: file is empty";
    if (status->size > std::uint64_t(FullRomSize))
        return "Error: file is too big";
    length_ = static_cast<std::size_t>(status->size);
    chunk_.reset(new std::uint8_t[ChunkSize]);
    errno = 0;
    if (!load(0))
        return unreadable + files::failureReason(errno != 0 ? errno : EIO);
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
    if (!files::readAllAt(fd_.get(), start, chunk_.get(), want)) {
        start_ = SIZE_MAX - ChunkSize; // nothing valid is held now
        return false;
    }
    std::memset(chunk_.get() + want, 0xFF, ChunkSize - want);
    return true;
}

} // namespace vandrel::detail
