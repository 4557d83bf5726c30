/*
 * Counts the processors this process may run on: the set bits of its affinity mask, else the
 * hardware thread count, never below one.
 */
#include "common/platform/cores.h"

#include <bitset>
#include <thread>

#include <windows.h>

namespace platform::cores {

unsigned usable()
{
    DWORD_PTR process = 0, system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0)
        return unsigned(std::bitset<sizeof(DWORD_PTR) * 8>(process).count());
    const unsigned all = std::thread::hardware_concurrency();
    return all > 0 ? all : 1;
}

} // namespace platform::cores
