// Commands over the enclosure firmware-update records and lists (/var/encFWUpdateFailList,
// /usr/orba/etc/encFWUpdateRecord, /run/orbasas/encFWNeedUpdateList) and the private configuration
// copies under /run/orbasas: fixed paths, so they only run inside the sandbox. With
// /etc/fake_expander.json present the scripted expanders stand behind the transport.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "enclosure/fw_image.h"
#include "enclosure/fw_records.h"
#include "tests/fakes/fake_expander.h"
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
