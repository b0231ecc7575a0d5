/*
 * Sleeps and reads the monotonic clock, unless a replacement is installed, which then takes the
 * call instead.
 */
#include "core/sleep.h"

#include <cerrno>
#include <ctime>

#include "core/sleep_testing.h"

namespace {
OrbaSleepFn gSleepReplacement = nullptr;
OrbaClockFn gClockReplacement = nullptr;
}  // namespace

OrbaSleepFn OrbaSleepReplace(OrbaSleepFn fn)
{
    OrbaSleepFn previous = gSleepReplacement;
    gSleepReplacement = fn;
    return previous;
}

void OrbaSleepMicroseconds(uint64_t us)
{
    if (nullptr != gSleepReplacement) {
        gSleepReplacement(us);
        return;
    }
    // Whole seconds and a nanosecond rest: 1500000 gives 1 s and 500000000 ns.
    timespec left{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    // nanosleep writes the unslept time back into left, so an interrupted sleep goes on with the
    // rest instead of starting over.
    while (0 != nanosleep(&left, &left) && EINTR == errno) {
    }
}

OrbaClockFn OrbaClockReplace(OrbaClockFn fn)
{
    OrbaClockFn previous = gClockReplacement;
    gClockReplacement = fn;
    return previous;
}

uint64_t OrbaMonotonicMicroseconds()
{
    if (nullptr != gClockReplacement) {
        return gClockReplacement();
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}
