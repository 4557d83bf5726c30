#pragma once
// The memory seam: hints about how a large buffer is used, buffers of whole
// pages from the system, and a buffer placed where the system's copies run
// fastest.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace platform::memory {

// Asks for the whole pages inside [data, data + size) to be backed by huge
// pages (fewer TLB misses in a pass over a whole image); a hint the system may
// refuse, so nothing is reported. Nothing on Windows, where large pages need a
// privilege a user does not hold.
void adviseHugePages(void* data, std::size_t size);

// Zeroed memory of whole pages straight from the system (page-aligned), with
// all its pages made at once where the system can (MAP_POPULATE): touched page
// by page, a buffer costs one fault per page, a cost that dominates a short run.
// Windows makes each page at its first touch; a read into the buffer touches
// them inside one call.
class PageBuffer {
public:
    PageBuffer() = default;
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    ~PageBuffer() { release(); }
    // At least `size` bytes (one page for nothing); false when the system has
    // no memory for them, the buffer then empty.
    bool allocate(std::size_t size);
    void release();
    void* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

// A buffer for data the kernel copies in and out in large pieces (a chunk read
// from a file, then written to a pipe or device block by block), placed where
// those copies run at full speed. They are slowest when the destination sits a
// few bytes past the source within a 4 KiB page (seen on AMD Zen 3: three times
// slower): a large new[] array starts 16 bytes into its page, so every page read
// into it from the page cache is such a copy; and a block that starts a page is
// one when it is written after a command byte that began the pipe's page. 1 KiB
// past a 4 KiB boundary, neither happens, for any block of a multiple of 2 KiB.
class CopyBuffer {
public:
    static constexpr std::size_t Alignment = 4096;
    static constexpr std::size_t Offset = 1024;

    // Frees what allocate() gave.
    struct Free {
        void operator()(std::uint8_t* p) const { ::operator delete[](p - Offset, std::align_val_t(Alignment)); }
    };
    // The memory alone, for an owner that keeps it as a unique_ptr: placed the
    // same way, null when there is no memory for it.
    using Owned = std::unique_ptr<std::uint8_t[], Free>;
    static Owned allocate(std::size_t size) noexcept
    {
        auto* p = new (std::align_val_t(Alignment), std::nothrow) std::uint8_t[Offset + size];
        return Owned(p ? p + Offset : nullptr);
    }

    CopyBuffer() = default; // none yet: get() is null
    explicit CopyBuffer(std::size_t size) : owned_(allocate(size))
    {
        if (!owned_) throw std::bad_alloc();
    }
    std::uint8_t* get() const { return owned_.get(); }

private:
    Owned owned_;
};

} // namespace platform::memory
