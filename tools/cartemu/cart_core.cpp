/*
 * Emulates the cart's end of a byte stream. receive() splits incoming bytes into an opcode and a
 * payload of fixed size, and execute() carries out each completed command on the memory that the
 * opcode's high nibble selects, appending any answer to the caller's buffer. A 32-bit address
 * register moves on by 2048 with each block read or written, so consecutive block commands stream
 * through memory. An erase is recorded with a due time and is completed by settle(), which also
 * runs before every command. Block counts trigger the stall, short-read and unplug faults.
 */
#include "tools/cartemu/cart_core.h"

#include "common/platform/memory.h"

#include <algorithm>
#include <cstring>

namespace cartemu {

namespace {
// 2 MiB (2 << 20), the rounding unit and alignment for large blocks.
constexpr std::size_t HugePage = 2u << 20;
std::size_t mappedSize(std::size_t bytes)
{
    // Rounds up to whole huge pages: 3 MiB becomes 4 MiB, and 64 MiB stays at 32 pages.
    return (bytes + HugePage - 1) / HugePage * HugePage;
}
} // namespace

void* mapLarge(std::size_t bytes)
{
    // unmapLarge splits on the same threshold, so it must get the same byte count to pick the
    // matching delete form.
    if (bytes < HugePage)
        return ::operator new(bytes);
    void* p = ::operator new(mappedSize(bytes), std::align_val_t(HugePage));
    platform::memory::adviseHugePages(p, mappedSize(bytes)); // only a hint
    return p;
}

void unmapLarge(void* p, std::size_t bytes)
{
    if (bytes < HugePage)
        ::operator delete(p);
    else
        ::operator delete(p, std::align_val_t(HugePage));
}

CartCore::CartCore(std::size_t romBytes)
    : rom_(romBytes, 0xFF), sram_(SramBytes, 0xFF), flash_(FlashRamBytes, 0xFF),
      now_([] { return std::chrono::steady_clock::now(); })
{
}

void CartCore::reset()
{
    inCommand_ = false;
    need_ = have_ = 0;
}

void CartCore::settle()
{
    // Nothing happens before the due time, and with endlessErase the erase stays active for good.
    if (!erase_.active || faults_.endlessErase || now_() < erase_.due)
        return;
    auto& m = *erase_.memory;
    // The fill is clamped to the memory's size, so an 0x2E length beyond the ROM cannot overrun.
    std::fill(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(std::min(erase_.length, m.size())), 0xFF);
    erase_.active = false;
}

Memory* CartCore::memoryOf(std::uint8_t opcode)
{
    // 0x2A, 0x25 and 0x2E act on ROM, 0x3x on SRAM and 0x4x on FLASHRAM; any other opcode gives
    // null.
    switch (opcode >> 4) {
    case 2: return &rom_;
    case 3: return &sram_;
    case 4: return &flash_;
    default: return nullptr;
    }
}

static std::size_t payloadOf(std::uint8_t opcode)
{
    switch (opcode) {
    // Block writes carry 2048 bytes; erases, the address set and the loopback store carry 64.
    // Every other opcode is complete with its opcode byte alone.
    case 0x25: case 0x35: case 0x45: return 2048;
    case 0x2E: case 0x3E: case 0x4E: case 0xBA: case 0xDA: return 64;
    default: return 0;
    }
}

void CartCore::receive(const std::uint8_t* data, std::size_t n, std::vector<std::uint8_t>& out)
{
    std::size_t i = 0;
    // Once the cart is unplugged, the remaining bytes are dropped without an answer.
    while (i < n && !unplugged_) {
        // A command may span several calls because opcode_, need_ and have_ carry over. For
        // example, 0xBA followed by 9 bytes leaves have_ at 9, and the next call takes the other
        // 55 before executing.
        if (!inCommand_) {
            opcode_ = data[i++];
            need_ = payloadOf(opcode_);
            have_ = 0;
            inCommand_ = true;
        }
        const std::size_t take = std::min(need_ - have_, n - i);
        std::memcpy(payload_ + have_, data + i, take);
        have_ += take;
        i += take;
        if (have_ == need_) {
            inCommand_ = false;
            execute(out);
        }
    }
}

// Counts a block transfer; false once the cart no longer answers.
bool CartCore::countBlock()
{
    ++blocks_;
    // The count has already been incremented, so unplugAfter 3 unplugs on the fourth block, and
    // that block gets no answer.
    if (faults_.unplugAfter >= 0 && static_cast<long>(blocks_) > faults_.unplugAfter) {
        unplugged_ = true;
        return false;
    }
    if (faults_.stallAfter >= 0 && static_cast<long>(blocks_) > faults_.stallAfter)
        stalled_ = true;
    return !stalled_;
}

void CartCore::execute(std::vector<std::uint8_t>& out)
{
    settle();
    // A stalled cart answers nothing, not even loopback, and stops counting blocks.
    if (stalled_)
        return;
    switch (opcode_) {
    case 0xBA:
        // Little-endian from the first four payload bytes; the other 60 are ignored.
        address_ = static_cast<std::uint32_t>(payload_[0]) | static_cast<std::uint32_t>(payload_[1]) << 8
            | static_cast<std::uint32_t>(payload_[2]) << 16 | static_cast<std::uint32_t>(payload_[3]) << 24;
        return;
    case 0xDA:
        std::memcpy(loopback_, payload_, 64);
        return;
    case 0xCA: {
        for (std::uint8_t b : loopback_)
            out.push_back(faults_.wrongLoopback ? static_cast<std::uint8_t>(b ^ 0x5A) : b);
        return;
    }
    case 0x2A: case 0x3A: case 0x4A: {
        if (!countBlock())
            return;
        auto& m = *memoryOf(opcode_);
        const std::size_t at = out.size();
        // The 64-bit sum keeps an address near 4 GiB from wrapping past the check. A block that
        // does not fit entirely is answered with 2048 bytes of 0xFF.
        if (address_ + 2048ull <= m.size())
            out.insert(out.end(), m.begin() + address_, m.begin() + address_ + 2048);
        else
            out.insert(out.end(), 2048, 0xFF);
        // The address advances even when the block was out of range.
        address_ += 2048;
        if (faults_.shortAfter >= 0 && static_cast<long>(blocks_) > faults_.shortAfter)
            out.resize(at + 1024);
        return;
    }
    case 0x25: case 0x35: case 0x45: {
        if (!countBlock())
            return;
        auto& m = *memoryOf(opcode_);
        // An out-of-range write is dropped without notice, but the address still advances below.
        if (address_ + 2048ull <= m.size()) {
            std::memcpy(m.data() + address_, payload_, 2048);
            for (std::uint32_t at : faults_.corruptAt)
                if (at >= address_ && at - address_ < 2048)
                    m[at] = static_cast<std::uint8_t>(~m[at]);
        }
        address_ += 2048;
        return;
    }
    case 0x2E: case 0x3E: case 0x4E: {
        auto* m = memoryOf(opcode_);
        // 0x3E and 0x4E erase the whole memory; 0x2E takes a little-endian length from the
        // payload.
        std::size_t length = m->size();
        if (opcode_ == 0x2E)
            length = static_cast<std::size_t>(payload_[0]) | static_cast<std::size_t>(payload_[1]) << 8
                | static_cast<std::size_t>(payload_[2]) << 16 | static_cast<std::size_t>(payload_[3]) << 24;
        erase_ = {true, m, length, now_() + eraseDuration_};
        // With an erase duration of 0 the erase completes here at once.
        settle();
        return;
    }
    default:
        return; // unknown opcodes carry no payload and get no answer
    }
}

} // namespace cartemu
