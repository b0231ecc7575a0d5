// Commands over the enclosure firmware-update records and lists (/var/encFWUpdateFailList,
// /usr/orba/etc/encFWUpdateRecord, /run/orbasas/encFWNeedUpdateList) and the private configuration
// copies under /run/orbasas: fixed paths, so they only run inside the sandbox. With
// /etc/fake_expander.json present the scripted expanders stand behind the transport.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "enclosure/enclosure_info.h"
#include "enclosure/enclosure_list_testing.h"
#include "enclosure/fw_autoupdate.h"
#include "enclosure/fw_image.h"
#include "enclosure/fw_records.h"
#include "tests/fakes/fake_expander.h"
#include "tests/fakes/fake_scsi_dev.h"
#include "tests/system/probe/probe.h"

namespace {

void FakeLoad()
{
    if (0 == access("/etc/fake_expander.json", R_OK)) {
        fake_expander::LoadScript("/etc/fake_expander.json");
    }
}

void InfoListPrint(const ENC_FW_UPDATE_INFO *pList)
{
    for (const ENC_FW_UPDATE_INFO *p = pList; nullptr != p; p = p->pNext) {
        printf("node %llx enc %d model %s target %llx state %d\n", p->enclosureUnique, p->encID, p->modelName,
               p->fwTarVer, p->recordState);
    }
}

ENC_FW_UPDATE_INFO *Node(const char *szUnique, const char *szTarget)
{
    ENC_FW_UPDATE_INFO *p = ORBAEncFwInfoAlloc();
    if (nullptr != p) {
        p->enclosureUnique = strtoull(szUnique, nullptr, 16);
        p->fwTarVer = strtoull(szTarget, nullptr, 16);
    }
    return p;
}

// The enclosure of the auto-update commands: one record of the expanders given, the first of them
// its master, found as the head of the list; with gblVanish the second enumeration finds only the
// host's own pseudo enclosure in its place.
std::vector<EXPANDER_INFO_LIST> gExpanders;
bool gblVanish = false;
int gEnumerations = 0;
constexpr unsigned long long kHostUnique = 0x500605b00d6c8a00ULL;

ENCLOSURE_INFO *MadeUpEnclosure(bool blExpanders)
{
    auto *pInfo = static_cast<ENCLOSURE_INFO *>(calloc(1, sizeof(ENCLOSURE_INFO)));
    if (nullptr == pInfo) {
        return nullptr;
    }
    pInfo->isInternal = 1;
    pInfo->blPseudoEnc = blExpanders ? 0 : 1;
    pInfo->enclosureUnique = blExpanders ? gExpanders[0].address : kHostUnique;
    snprintf(pInfo->szEnclosureName, sizeof pInfo->szEnclosureName, "%s",
             blExpanders ? gExpanders[0].szModelName : "Orbalith-BL8390");
    EXPANDER_INFO_LIST **ppTail = &pInfo->expanderInfoList;
    for (size_t i = 0; blExpanders && i < gExpanders.size(); ++i) {
        auto *pExp = static_cast<EXPANDER_INFO_LIST *>(malloc(sizeof(EXPANDER_INFO_LIST)));
        if (nullptr == pExp) {
            ORBAEnclosureInfoFree(pInfo);
            return nullptr;
        }
        *pExp = gExpanders[i];
        *ppTail = pExp;
        ppTail = &pExp->pNext;
    }
    return pInfo;
}

int MadeUpEnum(ENCLOSURE_LIST **ppList)
{
    ++gEnumerations;
    ENCLOSURE_LIST *pNode = nullptr;
    if (0 != ORBAEnclosureListInit(&pNode)) {
        return -1;
    }
    pNode->pEncInfo = MadeUpEnclosure(!gblVanish || 1 == gEnumerations);
    if (nullptr == pNode->pEncInfo) {
        ORBAEnclosureListFree(pNode);
        return -1;
    }
    *ppList = pNode;
    return 0;
}

}  // namespace

// WHICH: fail, failed (recordState 2 only), need (computed), need_cache (the file), or a path.
ORBA_PROBE_COMMAND(enc_fw_list, "WHICH")
{
    FakeLoad();
    ENC_FW_UPDATE_INFO *pList = nullptr;
    std::string which = argv[0];
    int rc = "fail" == which         ? ORBAEnclosureFirmwareFailListGet(&pList)
             : "failed" == which     ? ORBAEnclosureFirmwareUpdateFailedListGet(&pList)
             : "need" == which       ? ORBAEnclosureFirmwareNeedUpdateListGet(&pList)
             : "need_cache" == which ? ORBAEnclosureFirmwareNeedUpdateListCacheGet(&pList)
                                     : ORBAEncFwInfoListGetFromFile(&pList, argv[0]);
    printf("rc %d\n", rc);
    InfoListPrint(pList);
    ORBAEncFwInfoListFree(pList);
    return 0;
}

ORBA_PROBE_COMMAND(enc_fw_need_cache_update, "")
{
    FakeLoad();
    printf("rc %d\n", ORBAEnclosureFirmwareNeedUpdateListCacheUpdate());
    return 0;
}

ORBA_PROBE_COMMAND(enc_fw_fail_set, "UNIQUE ENCID MODEL TARGET STATE")
{
    ENC_FW_UPDATE_INFO *p = Node(argv[0], argv[3]);
    p->encID = atoi(argv[1]);
    snprintf(p->modelName, sizeof p->modelName, "%s", argv[2]);
    p->recordState = atoi(argv[4]);
    printf("rc %d\n", ORBAEnclosureFirmwareFailListSet(p));
    ORBAEncFwInfoListFree(p);
    return 0;
}

ORBA_PROBE_COMMAND(enc_fw_fail_exist, "")
{
    printf("%d\n", ORBAEnclosureFirmwareFailListExist());
    return 0;
}

ORBA_PROBE_COMMAND(enc_fw_record_set, "UNIQUE TARGET")
{
    ENC_FW_UPDATE_INFO *p = Node(argv[0], argv[1]);
    printf("rc %d\n", ORBAEnclosureFirmwareUpdateRecordSet(p));
    ORBAEncFwInfoListFree(p);
    return 0;
}

ORBA_PROBE_COMMAND(enc_fw_record_get, "SECTION")
{
    ENC_FW_UPDATE_RECORD record{-7, -7, 7};
    int rc = ORBAEnclosureFirmwareUpdateRecordGet(argv[0], &record);
    printf("rc %d times %d total %d target %llx\n", rc, record.update_times, record.update_times_total,
           record.update_target_version);
    return 0;
}

ORBA_PROBE_COMMAND(enc_fw_record_check, "UNIQUE TARGET")
{
    ENC_FW_UPDATE_INFO *p = Node(argv[0], argv[1]);
    int rc = ORBAEnclosureFirmwareUpdateRecordCheck(p);
    printf("rc %d state %d\n", rc, p->recordState);
    ORBAEncFwInfoListFree(p);
    return 0;
}

// The private copy made for an expander and patched; its path, mode and bytes are printed before
// its owner removes it.
ORBA_PROBE_COMMAND(enc_fw_config_prepare, "IMAGE ADDRESS DEVNODE EXPANDER_ID MODEL")
{
    EXPANDER_INFO_LIST exp{};
    exp.master = 1;
    exp.address = strtoull(argv[1], nullptr, 16);
    snprintf(exp.szExpanderDevNode, sizeof exp.szExpanderDevNode, "%s", argv[2]);
    exp.expanderID = atoi(argv[3]);
    snprintf(exp.szModelName, sizeof exp.szModelName, "%s", argv[4]);
    OrbaEncConfigCopy copy;
    bool ok = copy.Prepare(&exp, argv[0]);
    printf("rc %d path %s\n", ok ? 0 : -1, copy.Path());
    if (!ok) {
        return 0;
    }
    struct stat st{};
    int fd = open(copy.Path(), O_RDONLY | O_NOFOLLOW);
    if (0 > fd || 0 != fstat(fd, &st)) {
        printf("unreadable\n");
        return 1;
    }
    printf("mode %o uid %d\nbytes ", static_cast<unsigned>(st.st_mode & 07777), static_cast<int>(st.st_uid));
    unsigned char buf[4096];
    ssize_t n;
    while (0 < (n = read(fd, buf, sizeof buf))) {
        for (ssize_t i = 0; i < n; ++i) {
            printf("%02x", buf[i]);
        }
    }
    printf("\n");
    close(fd);
    return 0;
}

// The firmware auto-update over an enclosure of the expanders given (ADDRESS NODE ID MODEL each, the
// first the master, each named expander-0:<n> in /sys in that order): MODE one updates it alone;
// all runs the step over all enclosures with every enumeration finding it; vanish with the second
// enumeration no longer finding it. The SES devices are those of /etc/fake_expander.json; every
// command they took follows the result, in order ("write_buffer NODE BUFFER_ID BYTES").
ORBA_PROBE_COMMAND(enc_fw_auto_update, "MODE FWDIR ADDRESS NODE ID MODEL...")
{
    std::string mode = argv[0];
    if ((4 > argc - 2 || 0 != (argc - 2) % 4) || ("one" != mode && "all" != mode && "vanish" != mode)) {
        fprintf(stderr, "enc_fw_auto_update: MODE one|all|vanish and four words an expander\n");
        return 2;
    }
    FakeLoad();
    fake_scsi::RequireNode(false);
    for (int i = 2; i + 3 < argc; i += 4) {
        EXPANDER_INFO_LIST exp{};
        exp.master = 2 == i ? 1 : 0;
        exp.address = strtoull(argv[i], nullptr, 16);
        snprintf(exp.szExpanderDevNode, sizeof exp.szExpanderDevNode, "%s", argv[i + 1]);
        snprintf(exp.szExpanderName, sizeof exp.szExpanderName, "expander-0:%zu", gExpanders.size());
        exp.expanderID = atoi(argv[i + 2]);
        snprintf(exp.szModelName, sizeof exp.szModelName, "%s", argv[i + 3]);
        gExpanders.push_back(exp);
    }
    int rc = -1;
    if ("one" == mode) {
        ENCLOSURE_INFO *pInfo = MadeUpEnclosure(true);
        rc = ORBAEnclosureFirmwareAutoUpdate(pInfo, argv[1]);
        ORBAEnclosureInfoFree(pInfo);
    } else {
        gblVanish = "vanish" == mode;
        ORBA_ENC_LIST_BUILD_FN previous = ORBAEnclosureListBuildInstall(MadeUpEnum);
        rc = ORBAEnclosureFirmwareAutoUpdateAll(argv[1]);
        ORBAEnclosureListBuildInstall(previous);
    }
    printf("rc %d enumerations %d\n", rc, gEnumerations);
    for (const fake_scsi::Command &c : fake_scsi::Commands()) {
        printf("%s %s", c.call.c_str(), c.node.c_str());
        if ("write_buffer" == c.call) {
            printf(" %d ", c.cdb[2]);
            for (uint8_t b : c.dataOut) {
                printf("%02x", b);
            }
        }
        printf("\n");
    }
    return 0;
}
