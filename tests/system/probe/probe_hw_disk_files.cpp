// probe commands of the disk library's file-based layers: the attribute cache, the identity
// questions, the action rules, the compatibility and drive attribute databases and the debug
// overrides. Leading KEY=VALUE words script what the disk answers over pass-through:
//   fw=TEXT sn=TEXT unit=TEXT unitmodel=TEXT    (a value of "!" makes that read fail)
// Without fw= and sn= the shipped firmware reader answers, without unit= and unitmodel= the shipped
// unit lookup.
//   cacheattr TYPE LEN PATH     ORBADiskGetAttrStrFromCache: "rc [bytes]"
//   cachenum ATTR PATH          ORBADiskGetCache{Int,LongLong,Str}: three lines "rc value" and the error state
//   cachefile ATTR PATH         ORBADiskGetCacheFile: "ok" or the error state; cachetemp NAME: the degrees
//   identity PATH...            "PATH model=[..] vendor=[..] orbalith ssd mask erasing" per path
//   action PATH                 ORBADiskConfigDiskActionGet: "rc bits action:extra..."
//   compat PATH BUILD NANO FORCE, compatcurrent PATH FORCE, compatpath PATH: the result or "rc path"
//   bundleconf PATH, bundlessd PATH: ORBADriveBundleModelConfGet, ORBASsdBundleIsBundleSsd
//   debug PATH                  every override of the path
#include "tests/system/probe/probe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/error.h"
#include "hardware/disk/disk_action.h"
#include "hardware/disk/disk_cache.h"
#include "hardware/disk/disk_compatibility.h"
#include "hardware/disk/disk_identity.h"
#include "hardware/disk/disk_passthru_ops_testing.h"
#include "hardware/disk/disk_status_debug.h"
#include "hardware/drive_bundle/drive_bundle.h"

namespace {

// The two flags tell a word that was not given from one given with an empty value: "fw=" leaves fw
// empty but sets hasFw, so the empty firmware counts as scripted.
struct ScriptedDisk {
    std::string fw, sn, unit, unitModel;
    bool hasFw = false, hasSn = false;
};
ScriptedDisk gDisk;

// A value longer than the buffer is cut and still counts as success: "ABCDEF" with len 4 leaves
// "ABC" and returns 0. On "!" the buffer is left untouched, so the caller's earlier content stays
// visible.
int Answer(const std::string &value, char *buf, int len)
{
    if ("!" == value) {
        return -1;
    }
    snprintf(buf, len, "%s", value.c_str());
    return 0;
}

// Either flag switches both texts to the script, as they come from one read. With sn=X1 alone the
// serial is "X1" and the firmware is an empty string, not the disk's own.
int FirmAndSerial(const char *path, char *szFirm, int cbFirm, char *szSerial, int cbSerial)
{
    if (!gDisk.hasFw && !gDisk.hasSn) {
        // The shipped table is fetched through its getter because gpOrbaDiskPassthruOps points at
        // kScripted once a word was taken; going through that pointer would call this function
        // again without end.
        return ORBADiskPassthruShippedOpsGet()->pfnFirmAndSerialRead(path, szFirm, cbFirm, szSerial, cbSerial);
    }
    // Firmware is answered first, so fw=! fails before the serial buffer is written, while sn=!
    // fails with the firmware already filled in.
    if (0 > Answer(gDisk.fw, szFirm, cbFirm) || 0 > Answer(gDisk.sn, szSerial, cbSerial)) {
        return -1;
    }
    return 0;
}
// Shared by both unit lookups: unit= alone also scripts the model lookup, which then answers with
// an empty text, and unitmodel= alone does the same to the name lookup.
bool gUnitScripted = false;
int LocateHost(const char *path, char *buf, int len, int flag)
{
    return gUnitScripted ? Answer(gDisk.unit, buf, len)
                         : ORBADiskPassthruShippedOpsGet()->pfnLocateHostGet(path, buf, len, flag);
}
int LocateHostModel(const char *path, char *buf, int len, int flag)
{
    return gUnitScripted ? Answer(gDisk.unitModel, buf, len)
                         : ORBADiskPassthruShippedOpsGet()->pfnLocateHostModelGet(path, buf, len, flag);
}

// The entries are positional and must follow the member order of the struct. LocateHost and
// LocateHostModel have the same signature, so the compiler would not notice the two being swapped.
const ORBA_DISK_PASSTHRU_OPS kScripted = {FirmAndSerial, LocateHost, LocateHostModel};

// Takes the leading KEY=VALUE words; the index of the first other argument.
int Script(int argc, char **argv)
{
    int i = 0;
    for (; i < argc; ++i) {
        const char *eq = strchr(argv[i], '=');
        // A path may itself contain an equals sign, so a word that starts with a slash ends the
        // scan before it can be split.
        if (nullptr == eq || '/' == argv[i][0]) {
            break;
        }
        // The split is at the first equals sign, so "fw=a=b" gives the key "fw" and the value
        // "a=b".
        std::string key(argv[i], eq - argv[i]);
        std::string value(eq + 1);
        if ("fw" == key) {
            gDisk.fw = value;
            gDisk.hasFw = true;
        } else if ("sn" == key) {
            gDisk.sn = value;
            gDisk.hasSn = true;
        } else if ("unit" == key) {
            gDisk.unit = value;
            gUnitScripted = true;
        } else if ("unitmodel" == key) {
            gDisk.unitModel = value;
            gUnitScripted = true;
        } else {
            // An unknown key ends the scan and counts as the first plain argument. For action,
            // "foo=1 /dev/sda" returns index 0 with argc 2, and the command's count check then
            // rejects the call with 2.
            break;
        }
    }
    // The table is replaced only when a word was taken, and it stays replaced for the rest of the
    // process. Commands therefore call Script before the library function they probe.
    if (gDisk.hasFw || gDisk.hasSn || gUnitScripted) {
        gpOrbaDiskPassthruOps = &kScripted;
    }
    return i;
}

}  // namespace

ORBA_PROBE_COMMAND(cacheattr, "TYPE LEN PATH")
{
    if (3 != argc) {
        return 2;
    }
    size_t len = strtoul(argv[1], nullptr, 10);
    // The filler shows how much the reader wrote: with LEN 4, a terminated "ab" prints as [ab] and
    // an untouched buffer as [#####]. The extra byte lies outside the length passed on, and LEN 0
    // prints empty brackets instead of that filler byte.
    std::string buf(len + 1, '#');
    int rc = ORBADiskGetAttrStrFromCache(argv[2], atoi(argv[0]), buf.data(), len);
    printf("%d [%s]\n", rc, 0 < len ? buf.c_str() : "");
    return 0;
}

ORBA_PROBE_COMMAND(cachenum, "ATTR PATH")
{
    if (2 != argc) {
        return 2;
    }
    // An unlikely start value, so that a read which leaves its output alone can be told from one
    // that stores 0.
    int value = -77;
    int rc = ORBADiskGetCacheInt(argv[1], argv[0], &value);
    printf("%d %d\n", rc, value);
    // Printed here, before the two later reads can change the error state left by the integer
    // read.
    probe::PrintErrorState(stdout);
    long long big = -77;
    rc = ORBADiskGetCacheLongLong(argv[1], argv[0], &big);
    printf("%d %lld\n", rc, big);
    char text[8] = "";
    rc = ORBADiskGetCacheStr(argv[1], argv[0], text, sizeof text);
    printf("%d [%s]\n", rc, text);
    return 0;
}

ORBA_PROBE_COMMAND(cachefile, "ATTR PATH")
{
    if (2 != argc) {
        return 2;
    }
    FILE *fp = ORBADiskGetCacheFile(argv[1], argv[0]);
    if (nullptr != fp) {
        printf("ok\n");
        fclose(fp);
    } else {
        probe::PrintErrorState(stdout);
    }
    return 0;
}

ORBA_PROBE_COMMAND(cachetemp, "NAME")
{
    if (1 != argc) {
        return 2;
    }
    printf("%d\n", ORBADiskTemperatureGetFromCache(argv[0]));
    return 0;
}

ORBA_PROBE_COMMAND(identity, "PATH...")
{
    for (int i = 0; i < argc; ++i) {
        // Declared inside the loop so that a failed read shows empty brackets, not the text of the
        // previous path.
        char model[64] = "";
        char vendor[32] = "";
        int rcModel = ORBADiskLnxDiskGetModel(argv[i], model, sizeof model);
        int rcVendor = ORBADiskLnxDiskGetVendor(argv[i], vendor, sizeof vendor);
        printf("%s model=%d[%s] vendor=%d[%s] %d %d %d %d\n", argv[i], rcModel, model, rcVendor, vendor,
               ORBADiskIsOrbalith(argv[i]), ORBADiskIsSSD(argv[i]), ORBADiskIsMaskSerial(argv[i]),
               ORBADiskIsSecureErasing(argv[i]));
    }
    return 0;
}

ORBA_PROBE_COMMAND(action, "[fw=.. sn=.. unit=..] PATH")
{
    int i = Script(argc, argv);
    // Exactly one argument must follow the script words: "fw=1 /dev/sda" gives i = 1 and argc = 2,
    // which passes.
    if (i + 1 != argc) {
        return 2;
    }
    // If the call never sets the bits, they print as 0xffffffff.
    int bits = -1;
    DISK_ACTION_LIST *pList = nullptr;
    int rc = ORBADiskConfigDiskActionGet(argv[i], &bits, &pList);
    printf("%d 0x%x", rc, bits);
    for (DISK_ACTION_LIST *p = pList; nullptr != p; p = p->pNext) {
        printf(" %d:%s", p->action, p->szExtraInfo);
    }
    printf("\n");
    // Printed before the list is freed, so it shows what the lookup left behind.
    probe::PrintErrorState(stdout);
    DiskActionListFree(&pList);
    return 0;
}

ORBA_PROBE_COMMAND(compat, "[fw=.. unitmodel=..] PATH BUILD NANO FORCE")
{
    int i = Script(argc, argv);
    if (i + 4 != argc) {
        return 2;
    }
    printf("%d\n", ORBADiskCompatibilityGet(argv[i], atoi(argv[i + 1]), atoi(argv[i + 2]), atoi(argv[i + 3])));
    return 0;
}

ORBA_PROBE_COMMAND(compatcurrent, "[fw=.. unitmodel=..] PATH FORCE")
{
    int i = Script(argc, argv);
    if (i + 2 != argc) {
        return 2;
    }
    printf("%d\n", ORBADiskCompatibilityGetCurrent(argv[i], atoi(argv[i + 1])));
    return 0;
}

ORBA_PROBE_COMMAND(compatpath, "[unitmodel=..] PATH")
{
    int i = Script(argc, argv);
    if (i + 1 != argc) {
        return 2;
    }
    char path[256] = "";
    int rc = ORBADiskCompatibilityDBPathGet(argv[i], path, sizeof path);
    printf("%d %s\n", rc, path);
    return 0;
}

ORBA_PROBE_COMMAND(bundleconf, "PATH")
{
    if (1 != argc) {
        return 2;
    }
    DRIVE_BUNDLE_MODEL_CONF *pConf = nullptr;
    int rc = ORBADriveBundleModelConfGet(argv[0], &pConf);
    printf("%d", rc);
    // The pointer decides, not rc, so a failed lookup without a record prints the result alone.
    if (nullptr != pConf) {
        printf(" %d %d", pConf->bundleReserve1, pConf->badBlockCntThr);
        for (const DRIVE_BUNDLE_SMART_ATTR *p = pConf->pSmartAttrs; nullptr != p; p = p->pNext) {
            printf(" %d:%d:%llx:%d", p->kind, p->id, p->mask, p->shift);
        }
    }
    printf("\n");
    probe::PrintErrorState(stdout);
    ORBADriveBundleModelConfFree(&pConf);
    return 0;
}

ORBA_PROBE_COMMAND(bundlessd, "[fw=.. unitmodel=..] PATH")
{
    int i = Script(argc, argv);
    if (i + 1 != argc) {
        return 2;
    }
    printf("%d\n", ORBASsdBundleIsBundleSsd(argv[i]));
    return 0;
}

ORBA_PROBE_COMMAND(debug, "[sn=..] PATH")
{
    int i = Script(argc, argv);
    if (i + 1 != argc) {
        return 2;
    }
    const char *path = argv[i];
    char text[128] = "";
    int rc = ORBADiskStatusDebugValueGet(path, "adv_code", text, sizeof text);
    printf("value %d [%s]\n", rc, text);
    int status = -7;
    rc = ORBADiskStatusDebugSmartTestGet(path, &status);
    printf("smart_test %d %d\n", rc, status);
    // The integer overrides share one signature, so a further one needs only a row here.
    struct {
        const char *name;
        int (*get)(const char *, int *);
    } ints[] = {{"unc", ORBADiskStatusDebugUncGet}, {"life", ORBADiskStatusDebugLifeGet},
                {"temp", ORBADiskStatusDebugTempGet}, {"crit", ORBADiskStatusDebugCritGet},
                {"perc_used", ORBADiskStatusDebugPercUsedGet}};
    for (const auto &entry : ints) {
        // Reset for each row, so an override that is not set shows -777 and not the value of the
        // row before.
        int value = -777;
        rc = entry.get(path, &value);
        printf("%s %d %d\n", entry.name, rc, value);
    }
    DISK_STATUS_DEBUG_SMART_INFO *pList = nullptr;
    rc = ORBADiskStatusDebugSmartInfoGet(path, &pList);
    printf("smart_info %d", rc);
    for (DISK_STATUS_DEBUG_SMART_INFO *p = pList; nullptr != p; p = p->pNext) {
        // The first and fifth texts may be null and then print as a dash, which keeps six fields
        // in each bracket.
        printf(" [%s|%s|%s|%s|%s|%s]", p->pszText1 ? p->pszText1 : "-", p->pszText2, p->pszText3, p->pszText4,
               p->pszText5 ? p->pszText5 : "-", p->pszText6);
    }
    printf("\n");
    ORBADiskStatusDebugSmartInfoFree(pList);
    return 0;
}
