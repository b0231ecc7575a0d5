// tests/system/probe/probe_clock.h — the clock of the probe's benchmark commands: each times its own
// loop of calls, so that the figure a benchmark prints holds none of the cost of starting the sandbox
// and the probe, which is larger than a fast call and varies more from run to run.
#pragma once

#include <cstdint>
#include <ctime>

namespace probe {

inline int64_t MonotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace probe
