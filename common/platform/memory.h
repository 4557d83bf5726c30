#pragma once
// The memory seam: hints about how a large buffer is used, and buffers of
// whole pages from the system.
#include <cstddef>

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

} // namespace platform::memory
