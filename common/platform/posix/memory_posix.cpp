/*
 * adviseHugePages asks for huge pages on the whole 4096-byte pages inside a buffer; PageBuffer
 * owns one anonymous private mapping that allocate replaces and release unmaps.
 */
#include "common/platform/memory.h"

#include <algorithm>
#include <cstdint>

#include <sys/mman.h>

namespace platform::memory {

void adviseHugePages(void* data, std::size_t size)
{
#ifdef MADV_HUGEPAGE
    // Only the whole pages inside the buffer.
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + 4095) & ~std::uintptr_t(4095);
    // Example: data 0x1001 with size 0x3000 gives begin 0x2000 and end 0x4000, so two pages.
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~std::uintptr_t(4095);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

bool PageBuffer::allocate(std::size_t size)
{
    release();
    // Zero becomes one byte, as mmap rejects a zero length.
    size = std::max<std::size_t>(size, 1);
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_POPULATE
    flags |= MAP_POPULATE;
#endif
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED) return false;
    data_ = p;
    size_ = size;
    return true;
}

void PageBuffer::release()
{
    if (data_) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

} // namespace platform::memory
