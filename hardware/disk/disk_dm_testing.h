// hardware/disk/disk_dm_testing.h — the parse of the kernel's table of majors (/proc/devices), apart
// from its read, which is done once per process.
#pragma once

#include <cstddef>

// The major of the first line "<major> device-mapper" of the table's cbTable bytes (each line taken
// as its first 63 bytes; a major out of 0..INT_MAX makes no match), else -1.
int ORBADiskDmMajorParse(const char *szTable, size_t cbTable);
