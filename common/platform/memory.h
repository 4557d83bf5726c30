#pragma once
// The memory seam: hints about how a large buffer is used.
#include <cstddef>

namespace platform::memory {

// Asks for the whole pages inside [data, data + size) to be backed by huge
// pages (fewer TLB misses in a pass over a whole image); a hint the system may
// refuse, so nothing is reported. Nothing on Windows, where large pages need a
// privilege a user does not hold.
void adviseHugePages(void* data, std::size_t size);

} // namespace platform::memory
