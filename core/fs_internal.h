// core/fs_internal.h — the mount-table steps of core/fs.cpp on a caller's stream, so that tests and the
// fuzzer can feed them a table of their own; the public functions pass /proc/mounts.
#pragma once

#include <cstdio>

#include "core/fs.h"

// Type code of a mount-table type name, -1 when the name decides nothing.
int FSTypeFromName(const char *szType);
// Type code of a statfs magic number, -1 when it is not one of ours.
int FSTypeFromMagic(unsigned long magic);
// ORBA_FS_ACCESS_RO or ORBA_FS_ACCESS_RW from the mount options.
int FSAccessFromOptions(const char *szOptions);

int FSInfoGetAllFromStream(FILE *fpTable, const OLIBSZLIST *pPaths, PFS_INFO **prgpFSInfo);
int FSPathEnumFromStream(FILE *fpTable, const FS_PATH_FILTER *pFilter, POLIBSZLIST *ppList);
