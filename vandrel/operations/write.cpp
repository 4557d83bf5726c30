#include "vandrel/operations/op_common.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace vandrel {

using namespace detail;

namespace {

// The image of one Write, read from its file a chunk ahead of the blocks being
// sent and brought into the cart's order there: one pass over the image, the
// chunk still in cache when it goes out, no 64 MiB buffer to fault in first.
// Bytes past the end of the file are 0xFF; nothing is read past the chunk.
class ImageReader {
public:
    static constexpr std::size_t ChunkSize = 256u << 10; // a multiple of BlockSize, fits in cache

    ~ImageReader()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // Returns the refusal to log, or null. For a ROM the first word must be the
    // N64 magic in one of the four orders.
    const char* open(const std::string& path, bool rom)
    {
        // Non-blocking, so a FIFO chosen by mistake cannot hang the window.
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat st {};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))
            return "Error: file can not be read";
        if (st.st_size == 0)
            return "Error: file is empty";
        if (st.st_size > FullRomSize)
            return "Error: file is too big";
        length_ = static_cast<std::size_t>(st.st_size);
        chunk_.reset(new std::uint8_t[ChunkSize]);
        if (!load(0))
            return "Error: file can not be read";
        std::memcpy(head_, chunk_.get(), 4); // fill() left 0xFF past a tiny file
        if (rom && !HasRomMagic(head_, length_))
            return "Error: file is not a N64 ROM";
        rom_ = rom;
        if (rom_)
            normaliseGroups(chunk_.get(), ChunkSize, head_);
        return nullptr;
    }

    std::size_t length() const { return length_; }

    // The 2048 bytes at offset (a multiple of BlockSize), or null on a read error.
    const std::uint8_t* block(std::size_t offset)
    {
        if (offset < start_ || offset >= start_ + ChunkSize) {
            if (!load(offset / ChunkSize * ChunkSize))
                return nullptr;
            if (rom_)
                normaliseGroups(chunk_.get(), ChunkSize, head_);
        }
        return chunk_.get() + (offset - start_);
    }

private:
    bool load(std::size_t start)
    {
        start_ = start;
        const std::size_t want = start < length_ ? std::min(ChunkSize, length_ - start) : 0;
        std::size_t got = 0;
        while (got < want) {
            ssize_t r = ::pread(fd_, chunk_.get() + got, want - got, static_cast<off_t>(start + got));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            got += static_cast<std::size_t>(r);
        }
        std::memset(chunk_.get() + want, 0xFF, ChunkSize - want);
        return true;
    }

    int fd_ = -1;
    std::size_t length_ = 0;
    std::size_t start_ = 0;
    std::unique_ptr<std::uint8_t[]> chunk_;
    std::uint8_t head_[4]{};
    bool rom_ = false;
};

} // namespace

void Write(Programmer& p)
{
    ProgrammerWindow& w = p.window;
    CartLink& link = p.link;
    w.setBusyControls();
    p.CancelRequested = false;
    p.ImageSize = 0;
    attachLog(p);

    // Everything but the open dialog and a link that did not open ends here with
    // an empty line.
    auto finish = [&](bool emptyLine) {
        if (emptyLine)
            w.addLogLine("");
        w.setIdleControls();
        p.ImageSize = FullRomSize;
    };

    const auto fileName = w.askOpenFile();
    if (!fileName)
        return finish(false);
    w.addLogLine("Open file: " + *fileName);
    if (!link.OpenCartLink())
        return finish(false);
    logTime(p);

    const StorageInfo& info = storageInfo(w.storageType());
    const bool rom = &info == &storageInfo(ROM);
    ImageReader image;
    // Refused before anything is erased or sent.
    if (const char* refusal = image.open(*fileName, rom)) {
        w.addLogLine(refusal);
        return finish(true);
    }
    p.ImageSize = static_cast<std::int32_t>(image.length());

    if (w.autoErase() && runErase(p, true) == EraseOutcome::Failed)
        return finish(false); // the erase has said why

    w.setProgress(0);
    w.setBarColor(0x0000FF);
    w.addLogLine("Writing...");
    if (!link.SetCartAddress(0)) {
        logTransferError(p);
        return finish(true);
    }
    // A ROM is sent as whole blocks of its own length; SRAM and FLASHRAM always
    // fill their memory, with 0xFF past a short file.
    p.ImageSize = rom ? static_cast<std::int32_t>(image.length()) : info.size;

    std::int64_t n = 0;
    while (n < p.ImageSize && !p.CancelRequested) {
        w.setProgress(ProgressPercent(n, p.ImageSize));
        w.setStatusText(std::to_string(n) + " bytes");
        w.handlePendingEvents();
        const std::uint8_t* block = image.block(static_cast<std::size_t>(n));
        if (!block) {
            w.addLogLine("Error: file can not be read");
            w.setStatusText("");
            return finish(true);
        }
        if (!link.WriteCartBlock(info.writeOpcode, block)) {
            logTransferError(p);
            w.setStatusText("");
            return finish(true);
        }
        n += BlockSize;
        w.stepAnimation();
    }
    w.addLogLine("Write size " + std::to_string(n) + " is done.");
    w.setStatusText("");
    w.setProgress(100);
    logTime(p);
    finish(true);
}

} // namespace vandrel
