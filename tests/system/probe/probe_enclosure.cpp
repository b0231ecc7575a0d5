// Commands over the enclosure library's record files, cache and enumeration: they read and write
// /run/orbasas and /sys, so they only run inside the sandbox. With /etc/fake_expander.json present
// the scripted expanders stand behind the SMP transport and their SES devices behind the SCSI
// generic table.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "core/error.h"
#include "dev/sg_dev_testing.h"
#include "dev/sys_roots.h"
#include "enclosure/discovery.h"
#include "enclosure/enclosure_list.h"
#include "enclosure/enclosure_lookup.h"
#include "enclosure/index_record.h"
#include "enclosure/list_cache.h"
#include "enclosure/list_cache_testing.h"
#include "enclosure/ses_pages.h"
#include "enclosure/sys_readers.h"
#include "enclosure/sysfs_info.h"
#include "enclosure/topology.h"
#include "tests/fakes/fake_expander.h"
#include "tests/system/probe/alloc_fault.h"
#include "tests/system/probe/lookup_fault.h"
#include "tests/system/probe/probe.h"

namespace {

void FakeLoad()
{
    if (0 == access("/etc/fake_expander.json", R_OK)) {
        fake_expander::LoadScript("/etc/fake_expander.json");
    }
}

void ListPrint(const ENCLOSURE_LIST *pList)
{
    for (const ENCLOSURE_LIST *p = pList; nullptr != p; p = p->pNext) {
        const ENCLOSURE_INFO *pInfo = p->pEncInfo;
        if (nullptr == pInfo) {
            printf("node none\n");
            continue;
        }
        printf("enc %llx model %d internal %d pseudo %d status %d hbas", pInfo->enclosureUnique, pInfo->modelID,
               pInfo->isInternal, pInfo->blPseudoEnc, p->status);
        for (const HBA_INFO_LIST *h = pInfo->HBAInfoList; nullptr != h; h = h->pNext) {
            printf(" %s", h->szHostName);
        }
        printf(" expanders");
        for (const EXPANDER_INFO_LIST *e = pInfo->expanderInfoList; nullptr != e; e = e->pNext) {
            printf(" %s:%s:%d", e->szExpanderName, e->szExpanderDevNode, e->master);
        }
        printf(" disks");
        for (int i = 0; nullptr != pInfo->diskId && i < pInfo->diskMax; ++i) {
            printf(" %d", pInfo->diskId[i]);
        }
        printf(" ports");
        for (int i = 0; nullptr != pInfo->widePortInfo && i < pInfo->widePortNumber; ++i) {
            const WIDEPORT_INFO &w = pInfo->widePortInfo[i];
            printf(" %d/%llx/%d/%d/%d", w.targetPhyUsage, w.targetUnique, w.targetPortType, w.localPortType,
                   w.blLinkIsValid);
        }
        printf(" mp %d/%d", pInfo->encType, pInfo->nativeEncNumber);
        for (int i = 0; i < pInfo->nativeEncNumber && i < 2; ++i) {
            const ENCLOSURE_INFO *pNative = pInfo->pNativeEnclosures[i];
            printf(" %d:%d", nullptr == pNative ? -1 : pNative->encType, nullptr == pNative ? -1 : pNative->iHostId);
        }
        printf("\n");
    }
}

ENCLOSURE_INFO *Expansion(const char *szUnique)
{
    ENCLOSURE_INFO *pInfo = nullptr;
    if (0 > ORBAEnclosureInfoInit(&pInfo, ORBA_QK4925sas)) {
        return nullptr;
    }
    pInfo->enclosureUnique = strtoull(szUnique, nullptr, 16);
    return pInfo;
}

// The cache writer over a made-up list in place of the enumeration: one enclosure per argument with
// that many slots (each slot number is the slot's own), no hosts, expanders or wide ports, so that
// a test chooses the image's size to the byte.
std::vector<int> gSyntheticSlots;

int SyntheticEnum(ENCLOSURE_LIST **ppOut, int *pValid)
{
    ENCLOSURE_LIST *pHead = nullptr;
    ENCLOSURE_LIST **ppTail = &pHead;
    for (size_t i = 0; i < gSyntheticSlots.size(); ++i) {
        auto *pNode = static_cast<ENCLOSURE_LIST *>(calloc(1, sizeof(ENCLOSURE_LIST)));
        auto *pInfo = static_cast<ENCLOSURE_INFO *>(calloc(1, sizeof(ENCLOSURE_INFO)));
        int *pDisks = static_cast<int *>(calloc(static_cast<size_t>(gSyntheticSlots[i]) + 1, sizeof(int)));
        if (nullptr == pNode || nullptr == pInfo || nullptr == pDisks) {
            free(pNode);
            free(pInfo);
            free(pDisks);
            ORBAEnclosureListFree(pHead);
            return -1;
        }
        pInfo->diskMax = gSyntheticSlots[i];
        pInfo->diskId = pDisks;
        for (int slot = 0; slot < pInfo->diskMax; ++slot) {
            pDisks[slot] = slot + 1;
        }
        pInfo->enclosureUnique = 0x500e004aaaaaa000ULL + i;
        snprintf(pInfo->szEnclosureName, sizeof pInfo->szEnclosureName, "Enclosure-%zu", i + 1);
        pNode->pEncInfo = pInfo;
        *ppTail = pNode;
        ppTail = &pNode->pNext;
    }
    *ppOut = pHead;
    *pValid = 1;
    return 0;
}

// The n-th allocation ("alloc") or the n-th lookup of a key or value ("lookup") of the next call
// fails. The log line "probe: allocation N fails" or "probe: lookup N fails" opens the lines of
// each call.
class CallFault {
public:
    explicit CallFault(const char *szKind) : lookup_(0 == strcmp(szKind, "lookup")) {}
    void Arm(long n) const
    {
        syslog(LOG_INFO, "probe: %s %ld fails", lookup_ ? "lookup" : "allocation", n);
        if (lookup_) {
            lookupfault::FailNth(n);
        } else {
            allocfault::FailNth(n);
        }
    }
    // What failed: "alloc", "key", "value", or "none" when the call did not reach the failing one.
    const char *Disarm() const
    {
        if (lookup_) {
            return lookupfault::Disarm();
        }
        return allocfault::Disarm() ? "alloc" : "none";
    }

private:
    bool lookup_;
};

std::string FileText(const char *szPath)
{
    std::string text;
    if (FILE *in = fopen(szPath, "re")) {
        char buf[4096];
        for (size_t cb; 0 < (cb = fread(buf, 1, sizeof buf, in));) {
            text.append(buf, cb);
        }
        fclose(in);
    }
    return text;
}

void FileTextPut(const char *szPath, const std::string &text)
{
    if (FILE *out = fopen(szPath, "we")) {
        fwrite(text.data(), 1, text.size(), out);
        fclose(out);
    }
}

}  // namespace

ORBA_PROBE_COMMAND(enc_faulty_set, "IDX VALUE")
{
    int rc = ORBAEnclosureFaultyMapSet(atoi(argv[0]), atoi(argv[1]));
    char szMap[ORBA_NR_ENCLOSURE_MAX + 2] = "";
    int got = ORBAEnclosureFaultyMapGet(szMap, sizeof szMap);
    printf("%d %d %s\n", rc, got, szMap);
    return 0;
}

ORBA_PROBE_COMMAND(enc_next_check, "IDX")
{
    printf("%d\n", ORBAEnclosureNextIndexValidationCheck(atoi(argv[0])));
    return 0;
}

ORBA_PROBE_COMMAND(enc_index_add, "UNIQUE IDX")
{
    ENCLOSURE_INFO *pInfo = Expansion(argv[0]);
    int rc = ORBAEnclosureAddIndexToRecord(pInfo, atoi(argv[1]));
    int idx = -1;
    int found = ORBAEnclosureIndexGetFromRecord(pInfo, &idx);
    printf("%d %d %d\n", rc, found, idx);
    ORBAEnclosureInfoFree(pInfo);
    return 0;
}

// The number recorded into an empty record over and over, the n-th allocation of the call failing,
// n = 1, 2, ... until the call no longer reaches the failing one. One line each: n, the result,
// whether the failing allocation was reached, then the faulty map and the number as the record
// holds them afterwards. The log line "probe: allocation N fails" opens the lines of each call.
ORBA_PROBE_COMMAND(enc_index_add_alloc_sweep, "UNIQUE IDX")
{
    ENCLOSURE_INFO *pInfo = Expansion(argv[0]);
    const int encIdx = atoi(argv[1]);
    bool blReached = true;
    for (long n = 1; blReached && n <= 1000; ++n) {
        unlink(ORBA_ENC_INDEX_RECORD);
        unlink(ORBA_ENC_INDEX_RECORD_COPY);
        syslog(LOG_INFO, "probe: allocation %ld fails", n);
        allocfault::FailNth(n);
        int rc = ORBAEnclosureAddIndexToRecord(pInfo, encIdx);
        blReached = allocfault::Disarm();
        char szMap[ORBA_NR_ENCLOSURE_MAX + 2] = "";
        int got = ORBAEnclosureFaultyMapGet(szMap, sizeof szMap);
        int idx = -1;
        int found = ORBAEnclosureIndexGetFromRecord(pInfo, &idx);
        printf("%ld %d %d map %d %s index %d %d\n", n, rc, blReached ? 1 : 0, got, '\0' == szMap[0] ? "-" : szMap,
               found, idx);
    }
    ORBAEnclosureInfoFree(pInfo);
    return 0;
}

// The recorded number of UNIQUE read over and over by IndexGetFromRecord ("get") or by unique id
// ("unique"), the n-th allocation or lookup of the call failing, n = 1, 2, ... until the call no
// longer reaches the failing one. One line each: n, what failed, the result and the number read
// (-1: none).
ORBA_PROBE_COMMAND(enc_index_read_sweep, "alloc|lookup get|unique UNIQUE")
{
    const CallFault fault{argv[0]};
    const bool blByUnique = 0 == strcmp(argv[1], "unique");
    ENCLOSURE_INFO *pInfo = Expansion(argv[2]);
    const char *szFailed = "";
    for (long n = 1; 0 != strcmp(szFailed, "none") && n <= 1000; ++n) {
        int idx = -1;
        fault.Arm(n);
        int rc = blByUnique ? ORBAEnclosureGetIndexFromRecordByUnique(pInfo->enclosureUnique, &idx)
                            : ORBAEnclosureIndexGetFromRecord(pInfo, &idx);
        szFailed = fault.Disarm();
        printf("%ld %s %d %d\n", n, szFailed, rc, idx);
    }
    ORBAEnclosureInfoFree(pInfo);
    return 0;
}

// EXPANDER removed over and over from the record and its copy as they were at the start (both put
// back before each call), the n-th allocation or lookup of the call failing, n = 1, 2, ... until the
// call no longer reaches the failing one; the files stay as the last call left them. One line each:
// n, what failed, the result, and whether the record and its copy are as they were ("same") or not
// ("changed").
ORBA_PROBE_COMMAND(enc_record_remove_sweep, "alloc|lookup EXPANDER")
{
    const CallFault fault{argv[0]};
    const std::string record = FileText(ORBA_ENC_INDEX_RECORD);
    const std::string copy = FileText(ORBA_ENC_INDEX_RECORD_COPY);
    const char *szFailed = "";
    for (long n = 1; 0 != strcmp(szFailed, "none") && n <= 1000; ++n) {
        FileTextPut(ORBA_ENC_INDEX_RECORD, record);
        FileTextPut(ORBA_ENC_INDEX_RECORD_COPY, copy);
        fault.Arm(n);
        int rc = ORBAEnclosureRemoveFromRecord(argv[1]);
        szFailed = fault.Disarm();
        printf("%ld %s %d %s %s\n", n, szFailed, rc, FileText(ORBA_ENC_INDEX_RECORD) == record ? "same" : "changed",
               FileText(ORBA_ENC_INDEX_RECORD_COPY) == copy ? "same" : "changed");
    }
    return 0;
}

ORBA_PROBE_COMMAND(enc_index_check_add, "UNIQUE IDX")
{
    ENCLOSURE_INFO *pInfo = Expansion(argv[0]);
    printf("%d\n", ORBAEnclosureIndexCheckAndAdd(pInfo, atoi(argv[1])));
    ORBAEnclosureInfoFree(pInfo);
    return 0;
}

ORBA_PROBE_COMMAND(enc_list_enum, "")
{
    FakeLoad();
    ENCLOSURE_LIST *pList = reinterpret_cast<ENCLOSURE_LIST *>(0x1);
    int rc = ORBAEnclosureListEnum(&pList);
    printf("rc %d list %s\n", rc, nullptr == pList ? "null" : "set");
    ListPrint(pList);
    ORBAEnclosureListFree(pList);
    return 0;
}

ORBA_PROBE_COMMAND(enc_cache_get, "")
{
    FakeLoad();
    ENCLOSURE_LIST *pList = nullptr;
    int rc = ORBAEnclosureListCacheGet(&pList);
    printf("rc %d\n", rc);
    ListPrint(pList);
    ORBAEnclosureListFree(pList);
    return 0;
}

ORBA_PROBE_COMMAND(enc_file_get, "PATH")
{
    FakeLoad();
    ENCLOSURE_LIST *pList = nullptr;
    int rc = ORBAEnclosureListGetFromFile(&pList, argv[0]);
    printf("rc %d one-block %d\n", rc, nullptr != pList ? pList->blOneBlock : -1);
    ListPrint(pList);
    ORBAEnclosureListFree(pList);
    return 0;
}

ORBA_PROBE_COMMAND(enc_cache_update, "")
{
    FakeLoad();
    printf("rc %d\n", ORBAEnclosureListCacheUpdate());
    return 0;
}

ORBA_PROBE_COMMAND(enc_cache_update_made_up, "SLOTS...")
{
    for (int i = 0; i < argc; ++i) {
        gSyntheticSlots.push_back(atoi(argv[i]));
    }
    ORBA_ENC_LIST_ENUM_FN previous = ORBAEnclosureListEnumInstall(SyntheticEnum);
    printf("rc %d\n", ORBAEnclosureListCacheUpdate());
    ORBAEnclosureListEnumInstall(previous);
    return 0;
}

ORBA_PROBE_COMMAND(enc_name_by_dev, "DEVICE")
{
    FakeLoad();
    char szModel[64] = "";
    char szName[64] = "";
    int rcModel = ORBAEnclosureModelNameGetByDev(argv[0], szModel, sizeof szModel);
    int rcName = ORBAEnclosureEncNameGetByDev(argv[0], szName, sizeof szName);
    printf("model %d %s name %d %s\n", rcModel, szModel, rcName, szName);
    return 0;
}

// The ordered list with the walk's validity, and the number the index record holds for each
// expansion enclosure (-1 when it holds none).
ORBA_PROBE_COMMAND(enc_enum_valid, "")
{
    FakeLoad();
    ENCLOSURE_LIST *pList = nullptr;
    int valid = 1;  // as the callers start it: a walk cut short by a model keeps it
    int rc = ORBAEnclosureEnumByValidLink(&pList, &valid);
    printf("rc %d valid %d\n", rc, valid);
    ListPrint(pList);
    for (const ENCLOSURE_LIST *p = pList; nullptr != p; p = p->pNext) {
        if (nullptr == p->pEncInfo || 1 == p->pEncInfo->isInternal) {
            continue;
        }
        int idx = -1;
        int found = ORBAEnclosureGetIndexFromRecordByUnique(p->pEncInfo->enclosureUnique, &idx);
        printf("index %llx %d %d\n", p->pEncInfo->enclosureUnique, found, idx);
    }
    ORBAEnclosureListFree(pList);
    return 0;
}

// Reads the cache file over and over until STOP exists, then prints how often each outcome was
// seen: "<count> rc <rc> one-block <b> encs <unique>...". One process reads fast enough to meet a
// writer between any two of its steps.
ORBA_PROBE_COMMAND(enc_file_watch, "PATH STOP")
{
    FakeLoad();
    std::map<std::string, int> seen;
    for (bool last = false; !last;) {
        last = 0 == access(argv[1], F_OK);
        ENCLOSURE_LIST *pList = nullptr;
        int rc = ORBAEnclosureListGetFromFile(&pList, argv[0]);
        std::string key = "rc " + std::to_string(rc) + " one-block " +
                          std::to_string(nullptr != pList ? pList->blOneBlock : -1) + " encs";
        for (const ENCLOSURE_LIST *p = pList; nullptr != p; p = p->pNext) {
            char szUnique[24];
            snprintf(szUnique, sizeof szUnique, " %llx", nullptr != p->pEncInfo ? p->pEncInfo->enclosureUnique : 0ULL);
            key += szUnique;
        }
        ORBAEnclosureListFree(pList);
        ++seen[key];
    }
    for (const auto &[key, count] : seen) {
        printf("%d %s\n", count, key.c_str());
    }
    return 0;
}

ORBA_PROBE_COMMAND(enc_record_remove, "EXPANDER")
{
    int rc = ORBAEnclosureRemoveFromRecord(argv[0]);
    char szMap[ORBA_NR_ENCLOSURE_MAX + 2] = "";
    int got = ORBAEnclosureFaultyMapGet(szMap, sizeof szMap);
    printf("%d %d %s\n", rc, got, szMap);
    return 0;
}

ORBA_PROBE_COMMAND(enc_index_by_unique, "UNIQUE")
{
    int idx = -1;
    int rc = ORBAEnclosureGetIndexFromRecordByUnique(strtoull(argv[0], nullptr, 16), &idx);
    printf("%d %d\n", rc, idx);
    return 0;
}

// ---- the fill steps' single reads, for their error paths -----------------------------------------

ORBA_PROBE_COMMAND(enc_host_phy_remote, "HOST PHY HBA_ADDRESS")
{
    FakeLoad();
    unsigned long long address = 0;
    int usage = -9;
    char szName[64] = "";
    int rc = HostPhyRemoteAddrGet(atoi(argv[0]), atoi(argv[1]), &address, &usage, szName,
                                  strtoull(argv[2], nullptr, 16));
    printf("%d %llx %d %s\n", rc, address, usage, '\0' == szName[0] ? "-" : szName);
    return 0;
}

// The slot type of a disk entry (its /sys path) against the phy list its expander (found by SAS
// address) answers.
ORBA_PROBE_COMMAND(enc_disk_phy_type, "DISK_ENTRY EXPANDER_ADDRESS EXPANDER_ID")
{
    FakeLoad();
    ORBA_SMP_PHY_LIST *pPhys = nullptr;
    if (0 > ORBASMPExpanderPhyEnum(strtoull(argv[1], nullptr, 16), &pPhys)) {
        printf("phy enum failed\n");
        return 1;
    }
    int type = -9;
    const char *szEntry = ORBASysfsRelative(argv[0]);
    int rc = EnclosureDiskPhyTypeGet(nullptr != szEntry ? szEntry : argv[0], pPhys, &type, atoi(argv[2]));
    ORBASMPExpanderPhyListFree(pPhys);
    printf("%d %d\n", rc, type);
    return 0;
}

ORBA_PROBE_COMMAND(enc_upper_device, "EXPANDER SIZE")
{
    char szBuf[256];
    memset(szBuf, 'x', sizeof szBuf);
    int cb = atoi(argv[1]);
    int rc = ORBAEnclosureUpperLayerDeviceNameGet(argv[0], szBuf, cb);
    printf("%d %.*s\n", rc, 0 == rc ? static_cast<int>(strnlen(szBuf, sizeof szBuf)) : 1, 0 == rc ? szBuf : "-");
    return 0;
}

ORBA_PROBE_COMMAND(enc_expander_info, "EXPANDER MASTER")
{
    FakeLoad();
    EXPANDER_INFO_LIST node{};
    int rc = ORBAEnclosureExpanderInfoGet(argv[0], &node, atoi(argv[1]));
    printf("%d %s %s %llx %s %d\n", rc, node.szExpanderName,
           '\0' == node.szExpanderDevNode[0] ? "-" : node.szExpanderDevNode, node.address,
           '\0' == node.szModelName[0] ? "-" : node.szModelName, node.expanderID);
    return 0;
}

namespace {

// The status page's length bytes as a lying expander would send them (-1: as the fake built them).
int gStatusLength = -1;
const ORBA_SG_DEV_OPS *gpScriptedOps = nullptr;

int StatusLengthReceiveDiag(int fd, bool pcv, int pageCode, void *pResp, int cbResp, bool noisy, int verbose)
{
    int rc = gpScriptedOps->pfnReceiveDiag(fd, pcv, pageCode, pResp, cbResp, noisy, verbose);
    if (0 == rc && 2 == pageCode && 0 <= gStatusLength) {
        static_cast<unsigned char *>(pResp)[2] = static_cast<unsigned char>(gStatusLength >> 8);
        static_cast<unsigned char *>(pResp)[3] = static_cast<unsigned char>(gStatusLength);
    }
    return rc;
}

}  // namespace

// The enclosure status of an SES device: "rc fans board"; STATUS_LENGTH makes the status page lie.
ORBA_PROBE_COMMAND(enc_ses_status, "DEVICE [STATUS_LENGTH]")
{
    FakeLoad();
    static ORBA_SG_DEV_OPS ops;
    if (1 < argc) {
        gStatusLength = atoi(argv[1]);
        gpScriptedOps = ORBASgDevOps();
        ops = *gpScriptedOps;
        ops.pfnReceiveDiag = StatusLengthReceiveDiag;
        ORBASgDevOpsInstall(&ops);
    }
    ORBA_SES_ENCLOSURE_STATUS *pStatus = nullptr;
    int rc = ORBASESEnclosureStatusGet(argv[0], &pStatus);
    printf("%d %d %d\n", rc, nullptr == pStatus ? -1 : pStatus->coolingNumber,
           nullptr == pStatus ? -1 : pStatus->boardLocation);
    ORBASESEnclosureStatusFree(pStatus);
    return 0;
}

// The ordered list with the walk's validity, the caller's flag starting at START: a walk that ends
// without judging the cabling leaves it as it was.
ORBA_PROBE_COMMAND(enc_enum_valid_from, "START")
{
    FakeLoad();
    ENCLOSURE_LIST *pList = nullptr;
    int valid = atoi(argv[0]);
    int rc = ORBAEnclosureEnumByValidLink(&pList, &valid);
    printf("rc %d valid %d list %s\n", rc, valid, nullptr == pList ? "null" : "set");
    ListPrint(pList);
    ORBAEnclosureListFree(pList);
    return 0;
}
