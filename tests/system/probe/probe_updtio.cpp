// Commands for the driver's output files, version records and checksum verification, which all sit at
// fixed paths (/tmp/update.progress, /etc.defaults/VERSION, /tmp/cksum.tmp, /usr/bin/cksum).
#include <cstdio>
#include <cstdlib>

#include "tests/system/probe/probe.h"
#include "updater/cksum/cksum_check_dir.h"
#include "updater/output.h"
#include "updater/updater_util.h"

ORBA_PROBE_COMMAND(progress, "LETTER VALUE...")
{
    if (2 > argc) {
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        UPDTProgressSet(argv[0][0], atoi(argv[i]));
    }
    return 0;
}

ORBA_PROBE_COMMAND(message, "KEY VALUE")
{
    if (2 != argc) {
        return 2;
    }
    UPDTMessageSet(argv[0], argv[1]);
    return 0;
}

ORBA_PROBE_COMMAND(updatelog, "TEXT...")
{
    for (int i = 0; i < argc; ++i) {
        UPDTLogAppend(argv[i]);
    }
    return 0;
}

// Prints the result as 0x%04X.
ORBA_PROBE_COMMAND(cksumdir, "DIR STRICT")
{
    if (2 != argc) {
        return 2;
    }
    printf("0x%04X\n", CksumCheckDir(argv[0], atoi(argv[1])));
    return 0;
}

ORBA_PROBE_COMMAND(cksumdefault, "DIR")
{
    printf("0x%04X\n", CksumCheckDirDefault(1 == argc ? argv[0] : nullptr));
    return 0;
}

ORBA_PROBE_COMMAND(cksumcompare, "CRC SIZE")
{
    if (2 != argc) {
        return 2;
    }
    printf("0x%04X\n", CksumCompareResult(argv[0], argv[1]));
    return 0;
}

// Prints the result and the error code, then the record's fields one a line.
ORBA_PROBE_COMMAND(sysinfo, "ROOT")
{
    if (1 != argc) {
        return 2;
    }
    UPDT_SYS_INFO info{};
    int err = 0;
    int rc = UPDTGetSystemInfo(argv[0], &info, &err);
    printf("rc=%d err=%d\n", rc, err);
    if (0 == rc) {
        printf("major=%d minor=%d version=%d build=%d phase=%d\n", info.nMajor, info.nMinor, info.nVersion,
               info.nBuildNumber, info.nBuildPhase);
        printf("product=%s\nunique=%s\nos=%s\n", info.szProductVersion, info.szUnique, info.szOsName);
    }
    return 0;
}

ORBA_PROBE_COMMAND(syncroot, "")
{
    printf("%d\n", UPDTSyncRootFs());
    return 0;
}

ORBA_PROBE_COMMAND(synccmd, "WITHDUMP")
{
    if (1 != argc) {
        return 2;
    }
    printf("%d\n", ORBASyncCmd(atoi(argv[0])));
    return 0;
}
