#pragma once
// The memory seam: hints about how a large buffer is used, and buffers that
// start where the system's copies run fastest.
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

// A buffer for reads of whole chunks of a file, starting on a 4 KiB boundary.
// new[] puts a large array 16 bytes into a fresh page (after the allocator's
// header): the kernel's copy from the page cache into it then trails its source
// by 16 bytes in every page, and on some processors (seen on AMD Zen 3) takes
// three times as long as into an aligned buffer.
inline constexpr std::size_t CopyAlignment = 4096;
struct AlignedFree {
    void operator()(std::uint8_t* p) const { ::operator delete[](p, std::align_val_t(CopyAlignment)); }
};
using AlignedBuffer = std::unique_ptr<std::uint8_t[], AlignedFree>;
inline AlignedBuffer alignedBuffer(std::size_t size)
{
    return AlignedBuffer(new (std::align_val_t(CopyAlignment)) std::uint8_t[size]);
}

} // namespace platform::memory
