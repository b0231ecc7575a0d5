// core/sleep.h — the one pause of every library: retries, polls and waits all sleep here, so that
// unit tests can replace it (core/sleep_testing.h) and run time-outs without waiting them out.
#pragma once

#include <cstdint>

// Sleeps the whole time, resuming after a signal.
void OrbaSleepMicroseconds(uint64_t us);

// The monotonic clock that schedules of pauses are measured on, in microseconds. Unit tests that
// replace the pause replace it too (core/sleep_testing.h), so that time moves only as they say.
uint64_t OrbaMonotonicMicroseconds();

inline void OrbaSleepMilliseconds(uint64_t ms) { OrbaSleepMicroseconds(ms * 1000); }
inline void OrbaSleepSeconds(unsigned int s) { OrbaSleepMicroseconds(static_cast<uint64_t>(s) * 1000000); }
