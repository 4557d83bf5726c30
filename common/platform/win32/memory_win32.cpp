#include "common/platform/memory.h"

#include <algorithm>

#include <windows.h>

namespace platform::memory {

void adviseHugePages(void*, std::size_t)
{
    // Large pages need SeLockMemoryPrivilege and memory of their own: not for a buffer we were given.
}

bool PageBuffer::allocate(std::size_t size)
{
    release();
    size = std::max<std::size_t>(size, 1);
    void* p = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!p) return false;
    data_ = p;
    size_ = size;
    return true;
}

void PageBuffer::release()
{
    if (data_) ::VirtualFree(data_, 0, MEM_RELEASE);
    data_ = nullptr;
    size_ = 0;
}

} // namespace platform::memory
