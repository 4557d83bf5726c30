#pragma once
// The cart's side of the command set: its three memories, the address register,
// the loopback store, timed erases and the faults a test may ask for. The cartemu
// program serves it over FIFOs; tests may also drive it in-process.
#include <chrono>
#include <cstdint>
#include <functional>
#include <new>
#include <vector>

namespace cartemu {

// Large memories are mapped on huge pages where the system allows: faulting in
// 64 MiB page by page costs more than serving a whole dump.
void* mapLarge(std::size_t bytes);
void unmapLarge(void* p, std::size_t bytes);

template <class T>
struct LargeAllocator {
    using value_type = T;
    LargeAllocator() = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(mapLarge(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) { unmapLarge(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const LargeAllocator<U>&) const { return true; }
};

using Memory = std::vector<std::uint8_t, LargeAllocator<std::uint8_t>>;

inline constexpr std::size_t RomBytes = 0x4000000;   // 64 MiB
inline constexpr std::size_t SramBytes = 0x8000;     // 32 KiB
inline constexpr std::size_t FlashRamBytes = 0x20000; // 128 KiB chip; the host uses 96 KiB

struct Faults {
    bool wrongLoopback = false; // LoopbackRead answers other bytes than were stored
    long stallAfter = -1;       // after this many blocks, no answer ever again
    long shortAfter = -1;       // after this many blocks, read answers are cut in half
    long unplugAfter = -1;      // after this many blocks, the cart goes away
    bool endlessErase = false;  // an erase that never completes
    // Written blocks that cover one of these addresses are stored with that byte
    // inverted, as a worn flash cell would keep them (reads then differ).
    std::vector<std::uint32_t> corruptAt{};
};

class CartCore {
public:
    using TimeSource = std::function<std::chrono::steady_clock::time_point()>;

    // romBytes: the chip's size; reads past it answer 0xFF like an erased chip.
    explicit CartCore(std::size_t romBytes = RomBytes);

    Memory& rom() { return rom_; }
    Memory& sram() { return sram_; }
    Memory& flashRam() { return flash_; }

    void setFaults(const Faults& f) { faults_ = f; }
    void setEraseDuration(std::chrono::milliseconds d) { eraseDuration_ = d; }
    void setTimeSource(TimeSource t) { now_ = std::move(t); }

    // Takes bytes from the host; answers are appended to out.
    void receive(const std::uint8_t* data, std::size_t n, std::vector<std::uint8_t>& out);
    // The host went away: forget a half-received command.
    void reset();
    // Completes an erase whose time has come (also done before every command).
    void settle();

    bool unplugged() const { return unplugged_; }
    bool erasing() const { return erase_.active; }
    unsigned long blocks() const { return blocks_; }
    std::uint32_t address() const { return address_; }

private:
    void execute(std::vector<std::uint8_t>& out);
    Memory* memoryOf(std::uint8_t opcode);
    bool countBlock();

    Memory rom_, sram_, flash_;
    std::uint8_t loopback_[64]{};
    std::uint8_t payload_[2048]{};
    std::uint8_t opcode_ = 0;
    std::size_t need_ = 0; // payload bytes still expected for opcode_
    std::size_t have_ = 0;
    bool inCommand_ = false;
    std::uint32_t address_ = 0;
    unsigned long blocks_ = 0;
    bool stalled_ = false;
    bool unplugged_ = false;
    Faults faults_;
    std::chrono::milliseconds eraseDuration_{0};
    TimeSource now_;
    struct Erase {
        bool active = false;
        Memory* memory = nullptr;
        std::size_t length = 0;
        std::chrono::steady_clock::time_point due;
    } erase_;
};

} // namespace cartemu
