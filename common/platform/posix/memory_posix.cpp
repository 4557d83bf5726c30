#include "common/platform/memory.h"

#include <cstdint>

#include <sys/mman.h>

namespace platform::memory {

void adviseHugePages(void* data, std::size_t size)
{
#ifdef MADV_HUGEPAGE
    // Only the whole pages inside the buffer.
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + 4095) & ~std::uintptr_t(4095);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~std::uintptr_t(4095);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

} // namespace platform::memory
