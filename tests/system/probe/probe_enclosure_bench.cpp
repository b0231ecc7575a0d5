// The enclosure benchmark's command: one operation of the enclosure library run COUNT times in a
// row inside the sandbox, timed here on a monotonic clock.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "enclosure/enclosure_list.h"
#include "enclosure/list_cache.h"
#include "enclosure/list_cache_testing.h"
#include "enclosure/topology.h"
#include "tests/fakes/fake_expander.h"
#include "tests/system/probe/probe.h"
#include "tests/system/probe/probe_clock.h"

namespace {

// Enclosures and disk slots in use of a list.
void Summary(const ENCLOSURE_LIST *pList, int *pEncs, int *pDisks)
{
    *pEncs = 0;
    *pDisks = 0;
    for (const ENCLOSURE_LIST *p = pList; nullptr != p; p = p->pNext) {
        if (nullptr == p->pEncInfo) {
            continue;
        }
        ++*pEncs;
        for (int i = 0; nullptr != p->pEncInfo->diskId && i < p->pEncInfo->diskMax; ++i) {
            *pDisks += 0 != p->pEncInfo->diskId[i] ? 1 : 0;
        }
    }
}

// Time the cache writer spends in its enumeration, so that the rest of its work (the image, the
// lock and the publication) is a measured figure of its own rather than a difference of two runs.
int64_t gEnumNs = 0;

int TimedEnum(ENCLOSURE_LIST **ppOut, int *pValid)
{
    const int64_t start = probe::MonotonicNs();
    int rc = ORBAEnclosureEnumByValidLink(ppOut, pValid);
    gEnumNs += probe::MonotonicNs() - start;
    return rc;
}

}  // namespace

// OP is one of: enum (the live enumeration), order (the enumeration with its cabling order and
// numbering, as the cache writer runs it), update (the cache writer: ordered enumeration, image and
// publication), read (the cache reader). Prints "rc <first failing rc or 0> encs <n> disks <n>" of
// the last result, so the caller sees the runs did the work it times, then "ns <nanoseconds of the
// COUNT calls>", for update followed by "write <those of them outside the writer's enumeration>".
ORBA_PROBE_COMMAND(enc_bench, "OP COUNT")
{
    if (0 == access("/etc/fake_expander.json", R_OK)) {
        fake_expander::LoadScript("/etc/fake_expander.json");
    }
    const char *szOp = argv[0];
    long count = strtol(argv[1], nullptr, 10);
    if (0 != strcmp(szOp, "enum") && 0 != strcmp(szOp, "order") && 0 != strcmp(szOp, "update") &&
        0 != strcmp(szOp, "read")) {
        fprintf(stderr, "enc_bench: unknown operation %s\n", szOp);
        return 2;
    }
    int rc = 0;
    int encs = 0;
    int disks = 0;
    const bool update = 0 == strcmp(szOp, "update");
    ORBA_ENC_LIST_ENUM_FN previous = update ? ORBAEnclosureListEnumInstall(TimedEnum) : nullptr;
    int lastUpdate = -1;
    gEnumNs = 0;
    const int64_t start = probe::MonotonicNs();
    for (long n = 0; n < count; ++n) {
        ENCLOSURE_LIST *pList = nullptr;
        int one = 0;
        if (0 == strcmp(szOp, "enum")) {
            one = ORBAEnclosureListEnum(&pList);
        } else if (0 == strcmp(szOp, "order")) {
            int valid = 1;
            one = ORBAEnclosureEnumByValidLink(&pList, &valid);
        } else if (update) {
            one = ORBAEnclosureListCacheUpdate();
            lastUpdate = one;
        } else {
            one = ORBAEnclosureListCacheGet(&pList);
        }
        if (0 == rc && 0 != one) {
            rc = one;
        }
        if (n + 1 == count && !update) {
            Summary(pList, &encs, &disks);
        }
        ORBAEnclosureListFree(pList);
    }
    const int64_t elapsed = probe::MonotonicNs() - start;
    if (update) {
        ORBAEnclosureListEnumInstall(previous);
        // What the last update published, read back once after the clock stopped.
        ENCLOSURE_LIST *pList = nullptr;
        if (0 == lastUpdate) {
            int one = ORBAEnclosureListGetFromFile(&pList, ORBA_ENC_LIST_CACHE);
            if (0 == rc && 0 != one) {
                rc = one;
            }
        }
        Summary(pList, &encs, &disks);
        ORBAEnclosureListFree(pList);
    }
    printf("rc %d encs %d disks %d\n", rc, encs, disks);
    if (update) {
        printf("ns %lld write %lld\n", static_cast<long long>(elapsed), static_cast<long long>(elapsed - gEnumNs));
    } else {
        printf("ns %lld\n", static_cast<long long>(elapsed));
    }
    return 0;
}
