// Commands over the capability flags, the GlusterFS role, filesystem records, the volume table and the
// service registry: everything here reads fixed system paths, so it is only run inside the sandbox.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <json-c/json.h>
#include <map>
#include <string>

#include "core/capability.h"
#include "core/error.h"
#include "core/fs.h"
#include "core/gluster.h"
#include "core/list.h"
#include "core/servicecfg.h"
#include "core/volume.h"
#include "tests/system/probe/probe.h"

namespace {
// Turns questions about the system into probe commands: each takes its arguments as text, calls
// the library and prints the answer as plain text for a caller to compare. Commands that check
// their argument count return 2 on a mismatch before asking anything. Those that fill a string
// list allocate it, pass its address to the library call, print either the items or the error
// state, free it and return 0 or 1. Others, such as the volume table and validation commands,
// print the result code and still return 0, so a caller has to read their output to see a failure.
const std::map<std::string, int (*)()> &Capabilities()
{
    // Built on the first call and kept for the process. It holds function pointers, so building or
    // searching it asks nothing; a capability is only evaluated when its entry is called.
    static const std::map<std::string, int (*)()> table = {
        {"qor_jxm", OLIBCConfIsQorJxm},
        {"usbloft", OLIBCConfIsUsbLoft},
        {"supportraid", OLIBCConfSupportRaid},
        {"supportsas", OLIBCConfSupportSas},
        {"blockm2sata", OLIBCConfBlockM2Sata},
        {"root_on_isolated_disk", OLIBCConfRootOnIsolatedDisk},
        {"support_disk_compatibility", OLIBCConfSupportDiskCompatibility},
        {"support_disk_status_debug", OLIBCConfSupportDiskStatusDebug},
        {"support_multipath", OLIBCConfSupportMultipath},
        {"supportnvme", OLIBCConfSupportNvme},
        {"support_orbadrive_ability", OLIBCConfSupportOrbaDriveAbility},
        {"supportuart2", OLIBCConfSupportUart2},
        {"virtual", OLIBCConfIsVirtualPlatform},
        {"dualhead", OLIBCConfSupportDualHead},
        {"systemdr", OLIBCConfSystemDrRunning},
    };
    return table;
}

// Only reads the list, which the caller still has to free. An empty list prints nothing.
void PrintList(POLIBSZLIST pList)
{
    for (int i = 0; i < pList->nItem; ++i) {
        printf("%s\n", OLIBCSzListGet(pList, i));
    }
}

// The text from json-c belongs to the object, so it must be printed before the caller drops its
// reference. A null object prints NULL, which keeps it apart from an empty one, printed as {}.
void PrintJson(json_object *pObj)
{
    printf("%s\n", nullptr != pObj ? json_object_to_json_string_ext(pObj, JSON_C_TO_STRING_PLAIN) : "NULL");
}
}  // namespace

// Each named answer as "name=value", all in one process, in the order given. The word "@wipe"
// empties both system info files, to show which answers were already kept.
ORBA_PROBE_COMMAND(cap, "NAME|@wipe...")
{
    for (int i = 0; i < argc; ++i) {
        if (0 == strcmp(argv[i], "@wipe")) {
            for (const char *path : {"/etc.defaults/orbainfo.conf", "/etc/orbainfo.conf"}) {
                // Opening with "w" does the emptying, and creates a file that was absent. One that
                // cannot be opened is passed over silently.
                if (FILE *fp = fopen(path, "w")) {
                    fclose(fp);
                }
            }
            continue;
        }
        auto found = Capabilities().find(argv[i]);
        // Names are looked up one at a time, so the answers before an unknown name are already
        // printed when this returns 2.
        if (Capabilities().end() == found) {
            fprintf(stderr, "unknown capability %s\n", argv[i]);
            return 2;
        }
        printf("%s=%d\n", argv[i], found->second());
    }
    return 0;
}

ORBA_PROBE_COMMAND(keyisyes, "KEY")
{
    if (1 != argc) {
        return 2;
    }
    printf("%d\n", OLIBCConfKeyIsYes(argv[0]));
    return 0;
}

ORBA_PROBE_COMMAND(gluster, "")
{
    char szId[64] = "";
    const int role = ORBAGlusterRoleGet();
    const int joined = ORBAGlusterJoinedRoleGet();
    const int id = ORBAGlusterIdGet(szId, sizeof(szId));
    printf("role=%d joined=%d id=%d:%s storage=%d\n", role, joined, id, szId, ORBAGlusterIsStorageNode());
    return 0;
}

ORBA_PROBE_COMMAND(fsinfo, "PATH")
{
    if (1 != argc) {
        return 2;
    }
    // Starts null because the record, not rc, decides below whether there is anything to print and
    // free.
    PFS_INFO pInfo = nullptr;
    const int rc = ORBAFSInfoGet(argv[0], &pInfo);
    printf("rc=%d\n", rc);
    if (nullptr != pInfo) {
        // The sizes are reduced to one flag, as the real numbers vary between machines: total 100
        // with 40 available gives sized=1, while a total of 0 gives sized=0.
        printf("path=%s device=%s type=%d access=%d sized=%d\n", pInfo->szPath, pInfo->szDevice, pInfo->fsType,
               pInfo->access, pInfo->ullTotalBytes > 0 && pInfo->ullTotalBytes >= pInfo->ullAvailBytes);
        ORBAFSInfoFree(pInfo);
    }
    return 0 > rc ? 1 : 0;
}

// PREFIX "-" is none.
ORBA_PROBE_COMMAND(fspaths, "PREFIX FLAGS")
{
    if (2 != argc) {
        return 2;
    }
    const FS_PATH_FILTER filter{0 == strcmp(argv[0], "-") ? nullptr : argv[0], atoi(argv[1])};
    POLIBSZLIST pList = OLIBCSzListAlloc(1024);
    const int rc = ORBAFSPathEnum(&filter, &pList);
    if (0 == rc) {
        PrintList(pList);
    } else {
        probe::PrintErrorState(stdout);
    }
    OLIBCSzListFree(pList);
    return 0 == rc ? 0 : 1;
}

ORBA_PROBE_COMMAND(voltab, "MASK")
{
    if (1 != argc) {
        return 2;
    }
    int mask = atoi(argv[0]);
    // The filter carries the address of mask, so mask has to stay alive until the enumeration
    // returns.
    const ORBAVolumeTabFilter filter{ORBAVolumeTabFilterByLocation, &mask};
    ORBAVolumeTabRow *pRows = nullptr;
    // Cleared first so that an error left by an earlier call is not printed as this one's.
    OLIBCErrSet(0, nullptr, 0);
    const int rc = ORBAVolumeTableEnum(&pRows, &filter);
    for (const ORBAVolumeTabRow *p = pRows; nullptr != p; p = p->pNext) {
        printf("%s %s %d %d %d %d\n", p->szDevPath, p->szMountPoint, p->status, p->task, p->location,
               p->container);
    }
    // The rows and their strings are read in the loop above, so the list can only be freed after
    // it.
    ORBAVolumeTableListFree(pRows);
    printf("rc=%d ", rc);
    probe::PrintErrorState(stdout);
    return 0;
}

ORBA_PROBE_COMMAND(vollist, "FIRSTONLY TYPEMASK FLAGS")
{
    if (3 != argc) {
        return 2;
    }
    ORBAVolumeInfo *pList = ORBAVolumeMountVolAllEnum(atoi(argv[0]), atoi(argv[1]), atoi(argv[2]));
    for (const ORBAVolumeInfo *p = pList; nullptr != p; p = p->pNext) {
        printf("%d %d %d %d %s %d %s %d\n", p->volNum, p->location, p->container, p->fsType, p->szDevPath,
               p->blMounted, p->szMountPoint, p->blWritable);
    }
    ORBAVolumeInfoListFree(pList);
    probe::PrintErrorState(stdout);
    return 0;
}

ORBA_PROBE_COMMAND(volattr, "PATH")
{
    if (1 != argc) {
        return 2;
    }
    // A value to recognise: attr=-99 in the output means the call did not write an attribute.
    int attr = -99;
    const int rc = ORBAVolumeAttributeGet(argv[0], &attr);
    printf("rc=%d attr=%d\n", rc, attr);
    return 0;
}

ORBA_PROBE_COMMAND(volbrick, "PATH")
{
    if (1 != argc) {
        return 2;
    }
    printf("%d\n", ORBAVolumeIsUsedByGlusterfs(argv[0]));
    return 0;
}

ORBA_PROBE_COMMAND(svc_validate, "PATH")
{
    if (1 != argc) {
        return 2;
    }
    const int rc = ORBAServiceCfgValidate(argv[0]);
    printf("rc=%d ", rc);
    probe::PrintErrorState(stdout);
    return 0;
}

// "paths" lists ORBAServiceCfgEnum, "names" ORBAServiceEnum.
ORBA_PROBE_COMMAND(svc_enum, "paths|names")
{
    if (1 != argc) {
        return 2;
    }
    POLIBSZLIST pList = OLIBCSzListAlloc(1024);
    // Every word other than "names" selects the path listing.
    const int rc = 0 == strcmp(argv[0], "names") ? ORBAServiceEnum(&pList) : ORBAServiceCfgEnum(&pList);
    if (0 == rc) {
        PrintList(pList);
    } else {
        probe::PrintErrorState(stdout);
    }
    OLIBCSzListFree(pList);
    return 0 == rc ? 0 : 1;
}

// TYPE "merged" is the merged view.
ORBA_PROBE_COMMAND(svc_object, "SERVICE TYPE|merged")
{
    if (2 != argc) {
        return 2;
    }
    // Any other TYPE goes through atoi, so a word that is not a number asks for type 0.
    json_object *pObj = 0 == strcmp(argv[1], "merged") ? ORBAServiceCfgMergedObjectGet(argv[0])
                                                       : ORBAServiceCfgRootObjectGet(argv[0], atoi(argv[1]));
    PrintJson(pObj);
    // Drops the reference obtained above; json-c accepts null here, so a failed lookup needs no
    // separate branch.
    json_object_put(pObj);
    return 0;
}

ORBA_PROBE_COMMAND(svc_string, "SERVICE KEY CBBUF")
{
    if (3 != argc) {
        return 2;
    }
    char szBuf[256] = "";
    const int cb = atoi(argv[2]);
    // The size given is capped at the real buffer: 1000 becomes 256, while 4 is passed on as 4,
    // which lets a caller try a buffer too short for the value.
    const int rc = ORBAServiceCfgStringValueGet(argv[0], argv[1], szBuf, cb < 256 ? cb : 256);
    printf("rc=%d value=%s ", rc, szBuf);
    probe::PrintErrorState(stdout);
    return 0;
}

ORBA_PROBE_COMMAND(svc_state, "SERVICE")
{
    if (1 != argc) {
        return 2;
    }
    int runKey = -1;
    const int rc = ORBAServiceCfgRunKeyGet(argv[0], &runKey);
    // The run key is shown as result:value, and a value of -1 beside a failed result is the
    // starting one.
    printf("runkey=%d:%d enabled=%d package=%d\n", rc, runKey, ORBAServiceIsEnabled(argv[0]),
           ORBAServiceIsPackage(argv[0]));
    return 0;
}

ORBA_PROBE_COMMAND(svc_infoget, "SERVICE FLAG")
{
    if (2 != argc) {
        return 2;
    }
    POLIBSZLIST pList = OLIBCSzListAlloc(1024);
    // Base 0 lets FLAG be written in hex or octal as well: 0x10 is 16 and 010 is 8.
    const int rc = ORBAServiceCfgConfigInfoGet(argv[0], static_cast<int>(strtol(argv[1], nullptr, 0)), &pList);
    if (0 == rc) {
        PrintList(pList);
    } else {
        probe::PrintErrorState(stdout);
    }
    OLIBCSzListFree(pList);
    return 0 == rc ? 0 : 1;
}

ORBA_PROBE_COMMAND(svc_infoset, "SERVICE FLAG ITEM...")
{
    if (2 > argc) {
        return 2;
    }
    POLIBSZLIST pList = OLIBCSzListAlloc(1024);
    // Items start at the third argument; with none given, the call below receives an empty list.
    for (int i = 2; i < argc; ++i) {
        OLIBCSzListPush(&pList, argv[i]);
    }
    const int rc = ORBAServiceCfgConfigInfoSet(argv[0], static_cast<int>(strtol(argv[1], nullptr, 0)), pList);
    OLIBCSzListFree(pList);
    if (0 != rc) {
        probe::PrintErrorState(stdout);
    }
    return 0 == rc ? 0 : 1;
}
