// core/sleep_testing.h — for unit tests only: replaces the pause and the clock of core/sleep.h (nullptr
// puts the real one back) and returns the previous replacement. No shipped code includes this header.
#pragma once

#include <cstdint>

using OrbaSleepFn = void (*)(uint64_t us);

OrbaSleepFn OrbaSleepReplace(OrbaSleepFn fn);

using OrbaClockFn = uint64_t (*)();

OrbaClockFn OrbaClockReplace(OrbaClockFn fn);
