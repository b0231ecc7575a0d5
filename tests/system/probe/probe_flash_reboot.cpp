// Commands of the flash-device partition path and the reboot-command replacement: copies, verifications
// and the tools they run work on the sandbox's files, loop devices and stand-ins; the power-on
// schedule goes to a scripted platform device, whose records are printed. The planning and the
// reboot run take the platform device of the fixture in /.orba/fakes (its record is written there).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/proc_children.h"
#include "tests/fakes/fake_mtd_dev.h"
#include "tests/fakes/fake_platform_dev.h"
#include "tests/fakes/fixture_fakes.h"
#include "tests/system/probe/probe.h"
#include "updater/flash_partition.h"
#include "updater/updater.h"
#include "updater/updater_run.h"
#include "updater/updater_reboot.h"

namespace {

int CopyOrVerify(bool copy, char **argv)
{
    gullUpdtBytesDone = 0;
    gullUpdtBytesTotal = strtoull(argv[4], nullptr, 10);
    const int64_t expected = strtoll(argv[2], nullptr, 10);
    const size_t chunk = strtoul(argv[3], nullptr, 10);
    const int rc = copy ? UPDTCopyFile(argv[0], argv[1], expected, chunk)
                        : UPDTVerifyFile(argv[0], argv[1], expected, chunk);
    printf("%d %llu\n", rc, static_cast<unsigned long long>(gullUpdtBytesDone));
    return 0;
}

}  // namespace

ORBA_PROBE_COMMAND(flash_copy, "SOURCE TARGET EXPECTED CHUNK TOTAL")
{
    return 5 == argc ? CopyOrVerify(true, argv) : 2;
}

ORBA_PROBE_COMMAND(flash_verify, "A B EXPECTED CHUNK TOTAL")
{
    return 5 == argc ? CopyOrVerify(false, argv) : 2;
}

ORBA_PROBE_COMMAND(flash_cksum, "PATH")
{
    char sum[32], size[32];
    const int rc = 1 == argc ? UPDTFileCksum(argv[0], sum, sizeof(sum), size, sizeof(size)) : -1;
    printf("%d %s %s\n", rc, 0 == rc ? sum : "-", 0 == rc ? size : "-");
    return 0;
}

// NAME=DEVICE pairs: the work table; the volume first.
ORBA_PROBE_COMMAND(flash_backup, "VOLUME NAME=DEVICE...")
{
    if (1 > argc || UPDT_MTD_PART_MAX < argc - 1) {
        return 2;
    }
    snprintf(UPDTRunContext()->szUpdVolume, sizeof(UPDTRunContext()->szUpdVolume), "%s", argv[0]);
    gcUpdtMtdPart = argc - 1;
    for (int i = 1; i < argc; ++i) {
        UPDT_MTD_PART &row = grgUpdtMtdPart[i - 1];
        memset(&row, 0, sizeof(row));
        const char *eq = strchr(argv[i], '=');
        if (nullptr == eq) {
            return 2;
        }
        snprintf(row.szName, sizeof(row.szName), "%.*s", static_cast<int>(eq - argv[i]), argv[i]);
        snprintf(row.szDevice, sizeof(row.szDevice), "%s", eq + 1);
    }
    printf("%d\n", UPDTBackupOldPartition());
    return 0;
}

ORBA_PROBE_COMMAND(reboot_replace, "")
{
    printf("%d\n", UPDTRebootCmdsReplace());
    return 0;
}

ORBA_PROBE_COMMAND(reboot_restore, "")
{
    printf("%d\n", UPDTRebootCmdsRestore());
    return 0;
}

// The wait with a scripted BIOS device: the result and each schedule sent (count, flag, first entry's
// weekday mask).
ORBA_PROBE_COMMAND(reboot_wait, "")
{
    FakePlatformDev platform;
    const int rc = UPDTWaitHwDaemonExit();
    printf("%d", rc);
    for (const ORBA_POWER_SCHEDULE &s : platform.schedules) {
        printf(" %d:%d:0x%02X", s.count, s.enabled, s.entries[0].weekday);
    }
    printf("\n");
    return 0;
}

// The MSys write and rollback on a scripted /dev/mtd0 laid out as 4,4: REPART (0 or 1) says whether
// the layout changed, and NAME=IMAGE:NEED rows make the work table of /dev/mtd1, /dev/mtd2, ...
// Prints the result and the flash requests.
ORBA_PROBE_COMMAND(flash_msys, "patch|rollback VOLUME REPART NAME=IMAGE:NEED...")
{
    if (3 > argc || ORBA_MSYS_PARTITION_MAX < argc - 3) {
        return 2;
    }
    FakeMtdDev mtd;
    mtd.layout = {2, {4, 4, 0}};
    gUpdtMSysLayoutOld = mtd.layout;
    guUpdtEraseBlock = 0x20000;
    snprintf(UPDTRunContext()->szUpdVolume, sizeof(UPDTRunContext()->szUpdVolume), "%s", argv[1]);
    gblUpdtMtdRepartition = atoi(argv[2]);
    gcUpdtMtdPart = argc - 3;
    for (int i = 3; i < argc; ++i) {
        UPDT_MTD_PART &row = grgUpdtMtdPart[i - 3];
        memset(&row, 0, sizeof(row));
        char need = '0';
        if (3 != sscanf(argv[i], "%63[^=]=%255[^:]:%c", row.szName, row.szFile, &need)) {
            return 2;
        }
        row.blNeedUpdate = '1' == need;
        row.nIndex = i - 2;
        row.uSize = 5 * guUpdtEraseBlock;
        row.nBlocks = 5;
    }
    OLIBCProcChildrenEndOnSignals();  // as the driver's entry does: a signal ends or awaits the tools
    const bool patch = 0 == strcmp(argv[0], "patch");
    if (!patch && gblUpdtMtdRepartition) {
        mtd.layout = {2, {5, 3, 0}};  // the failed patch had re-partitioned
    }
    const int rc = patch ? UPDTMSysDoPatch() : UPDTMSysRollBack();
    printf("%d", rc);
    for (const std::string &call : mtd.Calls()) {
        printf(" [%s]", call.c_str());
    }
    printf("\n");
    return 0;
}

namespace {

// The fakes of the sandbox's fixtures: false when a fixture is there but cannot be read.
bool FixtureFakes()
{
    bool bad = false;
    fixture_fakes::Install(&bad);
    return !bad;
}

}  // namespace

// The planning of a RedBoot flash: the name table from a file in the form of /proc/mtd, and
// NAME=IMAGE rows (IMAGE relative to the current directory) for the work table. Prints the result,
// the geometry and the progress total, then each row as
// name|device|index|start|size|image length|blocks|balance|needs update.
ORBA_PROBE_COMMAND(flash_plan, "MTD_LIST NAME=IMAGE...")
{
    if (1 > argc || UPDT_MTD_PART_MAX < argc - 1) {
        return 2;
    }
    if (!FixtureFakes()) {
        return 125;
    }
    std::ifstream list(argv[0]);
    const std::string text((std::istreambuf_iterator<char>(list)), std::istreambuf_iterator<char>());
    UPDTMtdNameTableParse(text.c_str());
    const int count = argc - 1;
    std::vector<UPDT_MTD_PART> table(count);
    for (int i = 0; i < count; ++i) {
        UPDT_MTD_PART &row = table[i];
        memset(&row, 0, sizeof(row));
        row.nIndex = -1;
        if (2 != sscanf(argv[i + 1], "%63[^=]=%255s", row.szName, row.szFile)) {
            return 2;
        }
    }
    const int rc = UPDTInitPatchInfo(table.data(), count);
    printf("%d 0x%X 0x%X %llu\n", rc, guUpdtFlashSize, guUpdtEraseBlock,
           static_cast<unsigned long long>(gullUpdtBytesTotal));
    for (const UPDT_MTD_PART &row : table) {
        printf("%s|%s|%d|0x%X|0x%X|%u|%d|%d|%d\n", row.szName, row.szDevice, row.nIndex, row.uStart, row.uSize,
               row.uImageLen, row.nBlocks, row.nBalance, row.blNeedUpdate);
    }
    return 0;
}

// The planning of an MSys flash: the geometry of /dev/mtd0 from the platform fixture, its layout in
// use given as LAYOUT (blocks of each partition, "4,4"; "-" for none) on a scripted /dev/mtd0, and
// NAME=IMAGE rows for /dev/mtd1, /dev/mtd2, ... Prints the result, the re-partition flag and the
// progress total, then each row as for flash_plan. With "patch" first, the planned table is then
// written (UPDTMSysDoPatch) and the flash requests of both are printed after the rows.
ORBA_PROBE_COMMAND(flash_msys_plan, "[patch] LAYOUT NAME=IMAGE...")
{
    const bool patch = 0 < argc && 0 == strcmp(argv[0], "patch");
    if (patch) {
        --argc;
        ++argv;
    }
    if (1 > argc || ORBA_MSYS_PARTITION_MAX < argc - 1) {
        return 2;
    }
    if (!FixtureFakes()) {
        return 125;
    }
    FakeMtdDev mtd;
    if (0 != strcmp(argv[0], "-")) {
        for (const char *p = argv[0]; '\0' != *p && ORBA_MSYS_PARTITION_MAX > mtd.layout.count;) {
            char *end = nullptr;
            mtd.layout.blocks[mtd.layout.count++] = static_cast<uint16_t>(strtoul(p, &end, 10));
            p = ',' == *end ? end + 1 : end;
        }
    }
    const int count = argc - 1;
    gcUpdtMtdPart = count;
    for (int i = 0; i < count; ++i) {
        UPDT_MTD_PART &row = grgUpdtMtdPart[i];
        memset(&row, 0, sizeof(row));
        row.nIndex = -1;
        if (2 != sscanf(argv[i + 1], "%63[^=]=%255s", row.szName, row.szFile)) {
            return 2;
        }
    }
    const int rc = UPDTMSysInitPatchInfo(grgUpdtMtdPart, count);
    printf("%d %d %llu\n", rc, gblUpdtMtdRepartition, static_cast<unsigned long long>(gullUpdtBytesTotal));
    for (int i = 0; i < count; ++i) {
        const UPDT_MTD_PART &row = grgUpdtMtdPart[i];
        printf("%s|%s|%d|0x%X|0x%X|%u|%d|%d|%d\n", row.szName, row.szDevice, row.nIndex, row.uStart, row.uSize,
               row.uImageLen, row.nBlocks, row.nBalance, row.blNeedUpdate);
    }
    if (patch && 0 == rc) {
        printf("%d", UPDTMSysDoPatch());
        for (const std::string &call : mtd.Calls()) {
            printf(" [%s]", call.c_str());
        }
        printf("\n");
    }
    return 0;
}

// The program started under the name PATH, with the platform device of the fixture.
ORBA_PROBE_COMMAND(reboot_run, "PATH")
{
    if (1 != argc) {
        return 2;
    }
    if (!FixtureFakes()) {
        return 125;
    }
    printf("%d\n", UPDTRebootCmdRun(argv[0]));
    return 0;
}
