// probe commands of the disk records, the enumerations and SAS disk location, run on the sandbox's
// /sys (with /etc/fake_expander.json present the scripted expanders answer for the enclosures, with
// /.orba/fakes/scsi.json the scripted disks for their temperatures):
//   diskinfo PATH...             DiskInfoGet of each path: "rc" or a record line
//   diskenum live|cached|drives|ssds [MASK]   DiskInfoEnum, DiskInfoEnumCached (MASK: hexadecimal
//                                location bits, none: every location), ORBABundleDriveEnum,
//                                ORBABundleSsdEnum: "count N" and a record line each
//   diskporttype TYPE            DiskInfoEnumByPortType: "count N" and a record line each
//   disksave                     DiskInfoEnumDetailListSave: "rc N"
//   sasparse [dual] DEVICE       ORBADiskSasPathParse (dual: without unit): "rc slot unit partition type"
//   locatehost name|model FLAG PATH   ORBADiskLocateHostGet or ...ModelGet: "rc [buf]"
#include "tests/system/probe/probe.h"
#include "tests/system/probe/probe_clock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "hardware/disk/disk_info.h"
#include "hardware/disk/disk_protocol.h"
#include "hardware/disk/disk_sas.h"
#include "hardware/drive_bundle/drive_bundle.h"
#include "tests/fakes/fake_expander.h"
#include "tests/fakes/fixture_fakes.h"

namespace {

// The scripted expanders, and the scripted disks of /.orba/fakes/scsi.json when it is there.
void FakeLoad()
{
    if (0 == access("/etc/fake_expander.json", R_OK)) {
        fake_expander::LoadScript("/etc/fake_expander.json");
    }
    bool blBad = false;
    fixture_fakes::Install(&blBad);
    if (blBad) {
        fprintf(stderr, "orba_probe: the fake fixtures cannot be read\n");
        exit(125);
    }
}

void RecordPrint(const DISK_INFO *p)
{
    printf("%s path=%s idx=%d cont=%d eunit=%d part=%d slot=%d unit=%d model=[%s] size=%llu temp=%d sasunit=%d "
           "sasidx=%d erasing=%d lbs=%d\n",
           p->szName, p->szPath, p->diskIndex, p->container, p->eunitNo, p->partitionNo, p->slot, p->unitNo,
           p->szModel, p->ullSize, p->temperature, p->sasUnitNo, p->sasDiskIndex, p->blSecureErasing,
           p->logicalBlockSize);
}

int ListPrint(int count, DISK_INFO_LIST *pList)
{
    printf("count %d\n", count);
    for (const DISK_INFO_LIST *p = pList; nullptr != p; p = p->pNext) {
        RecordPrint(p->pInfo);
    }
    DiskInfoListFree(pList);
    return 0;
}

}  // namespace

ORBA_PROBE_COMMAND(diskinfo, "PATH...")
{
    FakeLoad();
    for (int i = 0; i < argc; ++i) {
        DISK_INFO *pInfo = nullptr;
        int rc = DiskInfoGet(argv[i], &pInfo);
        if (1 != rc) {
            printf("rc %d\n", rc);
            continue;
        }
        RecordPrint(pInfo);
        DiskInfoFree(pInfo);
    }
    return 0;
}

ORBA_PROBE_COMMAND(diskenum, "live|cached|drives|ssds [MASK]")
{
    if (1 > argc) {
        return 2;
    }
    FakeLoad();
    int mask = 2 <= argc ? static_cast<int>(strtol(argv[1], nullptr, 16)) : 0;
    DISK_ENUM_FILTER filter{&mask};
    DISK_ENUM_FILTER *pFilter = 2 <= argc ? &filter : nullptr;
    DISK_INFO_LIST *pList = nullptr;
    int count;
    if (0 == strcmp(argv[0], "live")) {
        count = DiskInfoEnum(pFilter, &pList);
    } else if (0 == strcmp(argv[0], "cached")) {
        count = DiskInfoEnumCached(pFilter, &pList);
    } else if (0 == strcmp(argv[0], "drives")) {
        count = ORBABundleDriveEnum(&pList);
    } else if (0 == strcmp(argv[0], "ssds")) {
        count = ORBABundleSsdEnum(&pList);
    } else {
        return 2;
    }
    return ListPrint(count, pList);
}

ORBA_PROBE_COMMAND(diskporttype, "TYPE")
{
    if (1 != argc) {
        return 2;
    }
    FakeLoad();
    DISK_INFO_LIST *pList = nullptr;
    int count = DiskInfoEnumByPortType(&pList, atoi(argv[0]), nullptr);
    return ListPrint(count, pList);
}

ORBA_PROBE_COMMAND(disksave, "")
{
    FakeLoad();
    printf("rc %d\n", DiskInfoEnumDetailListSave(nullptr));
    return 0;
}

ORBA_PROBE_COMMAND(sasparse, "[dual] DEVICE")
{
    const bool dual = 2 == argc && 0 == strcmp(argv[0], "dual");
    if (1 != argc && !dual) {
        return 2;
    }
    FakeLoad();
    int slot = -7;
    int unit = -7;
    int partition = -7;
    int type = -7;
    int rc = ORBADiskSasPathParse(argv[argc - 1], &slot, dual ? nullptr : &unit, &partition, &type);
    printf("rc %d slot %d unit %d partition %d type %d\n", rc, slot, unit, partition, type);
    return 0;
}

ORBA_PROBE_COMMAND(locatehost, "name|model FLAG PATH")
{
    if (3 != argc) {
        return 2;
    }
    FakeLoad();
    char buf[64] = "untouched";
    int flag = atoi(argv[1]);
    int rc = 0 == strcmp(argv[0], "model") ? ORBADiskLocateHostModelGet(argv[2], buf, sizeof buf, flag)
                                           : ORBADiskLocateHostGet(argv[2], buf, sizeof buf, flag);
    printf("rc %d [%s]\n", rc, buf);
    return 0;
}

// diskprotocol PATH...: ORBADiskScsiProtocolGet of each path, one "PATH CODE" line each.
ORBA_PROBE_COMMAND(diskprotocol, "PATH...")
{
    for (int i = 0; i < argc; ++i) {
        printf("%s %d\n", argv[i], ORBADiskScsiProtocolGet(argv[i]));
    }
    return 0;
}

// disk_bench live|cached COUNT: the enumeration of every location run COUNT times in a row:
// "rc <first negative count or 0> disks <count of the last>", then "ns <nanoseconds of the COUNT
// calls>" on a monotonic clock.
ORBA_PROBE_COMMAND(disk_bench, "live|cached COUNT")
{
    if (2 != argc || (0 != strcmp(argv[0], "live") && 0 != strcmp(argv[0], "cached"))) {
        return 2;
    }
    FakeLoad();
    const bool cached = 0 == strcmp(argv[0], "cached");
    long count = strtol(argv[1], nullptr, 10);
    int rc = 0;
    int disks = 0;
    const int64_t start = probe::MonotonicNs();
    for (long n = 0; n < count; ++n) {
        DISK_INFO_LIST *pList = nullptr;
        int one = cached ? DiskInfoEnumCached(nullptr, &pList) : DiskInfoEnum(nullptr, &pList);
        if (0 == rc && 0 > one) {
            rc = one;
        }
        disks = one;
        DiskInfoListFree(pList);
    }
    const int64_t elapsed = probe::MonotonicNs() - start;
    printf("rc %d disks %d\n", rc, disks);
    printf("ns %lld\n", static_cast<long long>(elapsed));
    return 0;
}
