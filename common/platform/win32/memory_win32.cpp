#include "common/platform/memory.h"

namespace platform::memory {

void adviseHugePages(void*, std::size_t)
{
    // Large pages need SeLockMemoryPrivilege and memory of their own: not for a buffer we were given.
}

} // namespace platform::memory
