// tests/system/probe/alloc_fault.h — the probe's own malloc, calloc and realloc stand in front of the
// C library's (or the sanitizer's), so that a command can run a library call as on a machine out of
// memory: the n-th of these allocations from arming on fails with ENOMEM, every other one goes
// through. Disarmed, they only hand on.
#pragma once

namespace allocfault {

// Makes the n-th allocation from now fail (n from 1); 0 disarms.
void FailNth(long n);

// Disarms and tells whether the failing allocation was reached since the last FailNth.
bool Disarm();

}  // namespace allocfault
