// Commands for the core's durable writers, run on a sandbox's own devices: the result as the caller
// gets it, and errno's text after a failure.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/atomic_file.h"
#include "core/fixed_name.h"
#include "tests/system/probe/probe.h"

// "0", or "-1 <errno's text>".
ORBA_PROBE_COMMAND(atomic_replace, "PATH TEXT")
{
    if (2 != argc) {
        return 2;
    }
    if (0 != OrbaAtomicReplace(argv[0], argv[1], strlen(argv[1]), 0644)) {
        printf("-1 %s\n", strerror(errno));
        return 0;
    }
    printf("0\n");
    return 0;
}

// The same through the writer of a fixed name that others read: "0", or "-1 <errno's text>".
ORBA_PROBE_COMMAND(fixed_replace, "PATH TEXT")
{
    if (2 != argc) {
        return 2;
    }
    if (0 != OrbaFixedFileReplace(argv[0], argv[1], strlen(argv[1]), 0644)) {
        printf("-1 %s\n", strerror(errno));
        return 0;
    }
    printf("0\n");
    return 0;
}
