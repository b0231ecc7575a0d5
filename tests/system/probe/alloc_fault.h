// tests/system/probe/alloc_fault.h — the probe's own malloc, calloc, realloc, operator new and new[],
// strdup and strndup stand in front of the C library's (or the sanitizer's), so that a command can run
// a library call as on a machine out of memory: the n-th of these allocations from arming on fails
// (ENOMEM, or std::bad_alloc from new), or every one of at least a given size does; every other one
// goes through. Disarmed, they only hand on. The unit tests and the fuzz targets link the same file.
#pragma once

#include <cstddef>

namespace allocfault {

// Makes the n-th allocation from now fail (n from 1); 0 disarms.
void FailNth(long n);

// Makes every allocation of cb bytes or more fail from now until disarmed (cb from 1); 0 disarms.
void FailFromSize(size_t cb);

// Disarms and tells whether a failing allocation was reached since the last FailNth or FailFromSize.
bool Disarm();

}  // namespace allocfault
