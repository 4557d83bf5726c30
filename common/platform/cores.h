#pragma once
// The processor seam: how many cores this process may run on.

namespace platform::cores {

// The cores the process may use (its affinity: a `taskset`, a container's
// share), at least 1; std::thread::hardware_concurrency counts every core of
// the machine, so work split by it can crowd threads onto a few.
unsigned usable();

} // namespace platform::cores
