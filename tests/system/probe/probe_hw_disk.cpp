// probe commands of the disk-port and expansion-unit layers, run on the sandbox's /sys:
//   porttype PATH...        ORBADiskPortTypeGet of each path, one "PATH TYPE" line each
//   portenum TYPE           ORBADiskPortEnum: "rc NAME..."
//   porteunit OPEN SIZE     ORBADiskPortEnumEunit with a buffer of SIZE: "rc [text]" and the error state
//   eboxname PATH           ORBAEBoxNameGetByDev with a BIOS device that reports expansion units:
//                           "index name"
//   pathparse PATH          ORBADiskPathParse: "rc index container eunit partition slot unit"
#include "tests/system/probe/probe.h"

#include "core/list.h"
#include "hardware/disk/disk_name.h"
#include "hardware/disk/disk_port.h"
#include "hardware/ebox/ebox.h"
#include "tests/fakes/fake_platform_dev.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

ORBA_PROBE_COMMAND(porttype, "PATH...")
{
    for (int i = 0; i < argc; ++i) {
        printf("%s %d\n", argv[i], ORBADiskPortTypeGet(argv[i]));
    }
    return 0;
}

ORBA_PROBE_COMMAND(portenum, "TYPE")
{
    if (1 != argc) {
        return 2;
    }
    POLIBSZLIST list = OLIBCSzListAlloc(1024);
    int rc = ORBADiskPortEnum(atoi(argv[0]), &list);
    printf("%d", rc);
    for (int i = 0; i < list->nItem; ++i) {
        printf(" %s", OLIBCSzListGet(list, i));
    }
    printf("\n");
    OLIBCSzListFree(list);
    return 0;
}

ORBA_PROBE_COMMAND(porteunit, "OPEN SIZE")
{
    if (2 != argc) {
        return 2;
    }
    int size = atoi(argv[1]);
    char *buf = static_cast<char *>(calloc(1, size + 1));
    int rc = ORBADiskPortEnumEunit(atoi(argv[0]), buf, size);
    printf("%d [%s]\n", rc, buf);
    probe::PrintErrorState(stdout);
    free(buf);
    return 0;
}

ORBA_PROBE_COMMAND(eboxname, "PATH")
{
    if (1 != argc) {
        return 2;
    }
    FakePlatformDev bios;  // a platform that reports expansion units
    char name[32] = "";
    int index = ORBAEBoxNameGetByDev(argv[0], name, sizeof name);
    printf("%d %s\n", index, name);
    return 0;
}

ORBA_PROBE_COMMAND(pathparse, "PATH")
{
    if (1 != argc) {
        return 2;
    }
    FakePlatformDev bios;
    DISK_PATH_INFO info{};
    int rc = ORBADiskPathParse(argv[0], &info);
    printf("%d %d %d %d %d %d %d\n", rc, info.diskIndex, info.container, info.eunitNo, info.partitionNo, info.slot,
           info.unitNo);
    return 0;
}

// eboxlock HOSTNO: the host lock of a port-multiplier host on the system's own semaphores, taken and
// given back: "wait RC signal RC".
ORBA_PROBE_COMMAND(eboxlock, "HOSTNO")
{
    if (1 != argc) {
        return 2;
    }
    ORBA_EBOX_HANDLE handle{};
    handle.hostNo = static_cast<uint32_t>(atoi(argv[0]));
    handle.semId = -1;
    int wait = ORBAEBox3xxxWait(&handle);
    int signal = 1 == wait ? ORBAEBox3xxxSignal(&handle) : 0;
    printf("wait %d signal %d\n", wait, signal);
    return 0;
}
