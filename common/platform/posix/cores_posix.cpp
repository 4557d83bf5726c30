/*
 * Counts the processors this process may run on from its affinity mask, falling back to the
 * machine's count, then to one.
 */
#include "common/platform/cores.h"

#include <thread>

#include <sched.h>

namespace platform::cores {

unsigned usable()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return unsigned(count);
    }
    const unsigned all = std::thread::hardware_concurrency();
    // hardware_concurrency returns 0 when it cannot tell, so the result is never below one.
    return all > 0 ? all : 1;
}

} // namespace platform::cores
