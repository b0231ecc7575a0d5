// core/fixed_name_testing.h — for unit tests only: replaces the calls that free a fixed name and make
// it anew (core/fixed_name.h), so that a test can play a user's loop that takes the name whenever it
// is left free. No shipped code includes this header.
#pragma once

#include <sys/types.h>

struct ORBA_FIXED_NAME_OPS {
    int (*pfnUnlink)(const char *szPath);                      // the removal of anything but a folder
    int (*pfnRename)(const char *szFrom, const char *szTo);    // a folder renamed aside
    int (*pfnOpen)(const char *szPath, int flags, mode_t mode); // the file's create
    int (*pfnMkdir)(const char *szPath, mode_t mode);          // the folder's create
};

// Installs pOps (nullptr: the real calls) and returns the table it replaced.
const ORBA_FIXED_NAME_OPS *OrbaFixedNameOpsReplace(const ORBA_FIXED_NAME_OPS *pOps);
