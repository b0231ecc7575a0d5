// probe commands over device-mapper slaves, port enumerations, adapter cards, NVMe devices, M.2 SATA
// locations and the front-panel lines, run on the sandbox's /sys:
//   dmslaves DEV            ORBADiskDmDiskListGet: "rc NAME..."
//   dmname DEV              ORBADiskDmDiskNameGet: "rc NAME"
//   running PATH            ORBADiskIsRunning
//   enumx KIND              ORBADiskPortEnum{Internal,M2Cache,U2Nvme,SystemDisk}: "rc NAME..."
//   m2card DEV              ORBAM2AdapterCardModelIDGet
//   cardconf CARD KIND      ORBAAdapterCardConfGet
//   nvmeslot DEV            ORBANVMeSlotInfoGet, ORBANVMeDevPortCheck, ORBANVMeDevIsU2Slot, ORBANVMeDevLocGet:
//                           "address port portValue slotType | check u2 | rc slot port" ("-" without a row)
//   nvmeraw DEV CMD LEN     ORBANVMeCmdRawBinaryGet: "rc" and the bytes in hex
//   nvmeid DEV              model, serial, firmware and vendor, one "name rc [text]" line each, and
//                           "temperature N"
//   indexslot PATH          ORBADiskIndexAndSlotGet: "rc index slot"
//   extctl CODE VALUE DATA TYPE [TERM...]
//                           ORBAHWExternalControl with /dev/ttyS1 and /dev/ttyACM0 as pseudo-terminals
//                           (unless named "-missing"): "rc", then "PATH [text]" per line and the BIOS
//                           commands as "bios CODE VALUE"
#include "tests/system/probe/probe.h"

#include "core/list.h"
#include "hardware/disk/disk_dm.h"
#include "hardware/disk/disk_name.h"
#include "hardware/disk/disk_port.h"
#include "hardware/external/adapter_card.h"
#include "hardware/nvme/nvme.h"
#include "hardware/system/platform.h"
#include "tests/fakes/fake_platform_dev.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void PrintList(int rc, POLIBSZLIST list)
{
    printf("%d", rc);
    for (int i = 0; nullptr != list && i < list->nItem; ++i) {
        printf(" %s", OLIBCSzListGet(list, i));
    }
    printf("\n");
}

}  // namespace

ORBA_PROBE_COMMAND(dmslaves, "DEV")
{
    if (1 != argc) {
        return 2;
    }
    POLIBSZLIST list = nullptr;
    int rc = ORBADiskDmDiskListGet(argv[0], &list);
    PrintList(rc, list);
    OLIBCSzListFree(list);
    return 0;
}

ORBA_PROBE_COMMAND(dmname, "DEV")
{
    if (1 != argc) {
        return 2;
    }
    char name[16] = "";
    int rc = ORBADiskDmDiskNameGet(argv[0], name, sizeof name);
    printf("%d %s\n", rc, name);
    return 0;
}

ORBA_PROBE_COMMAND(running, "PATH")
{
    if (1 != argc) {
        return 2;
    }
    printf("%d\n", ORBADiskIsRunning(argv[0]));
    return 0;
}

ORBA_PROBE_COMMAND(enumx, "internal|m2cache|u2nvme|system")
{
    if (1 != argc) {
        return 2;
    }
    int (*fn)(POLIBSZLIST *) = 0 == strcmp(argv[0], "internal") ? ORBADiskPortEnumInternal
                               : 0 == strcmp(argv[0], "m2cache") ? ORBADiskPortEnumM2Cache
                               : 0 == strcmp(argv[0], "u2nvme")  ? ORBADiskPortEnumU2Nvme
                               : 0 == strcmp(argv[0], "system")  ? ORBADiskPortEnumSystemDisk
                                                                 : nullptr;
    if (nullptr == fn) {
        return 2;
    }
    FakePlatformDev bios;  // a platform that reports expansion units
    POLIBSZLIST list = OLIBCSzListAlloc(1024);
    int rc = fn(&list);
    PrintList(rc, list);
    OLIBCSzListFree(list);
    return 0;
}

ORBA_PROBE_COMMAND(m2card, "DEV")
{
    if (1 != argc) {
        return 2;
    }
    printf("%d\n", ORBAM2AdapterCardModelIDGet(argv[0]));
    return 0;
}

ORBA_PROBE_COMMAND(cardconf, "CARD KIND")
{
    if (2 != argc) {
        return 2;
    }
    printf("%d\n", ORBAAdapterCardConfGet(argv[0], argv[1]));
    return 0;
}

ORBA_PROBE_COMMAND(nvmeslot, "DEV")
{
    if (1 != argc) {
        return 2;
    }
    const NVME_SLOT_INFO *row = ORBANVMeSlotInfoGet(argv[0]);
    if (nullptr == row) {
        printf("-");
    } else {
        printf("%s %d %d %d", row->szAddress, row->port, row->portValue, row->slotType);
    }
    int slot = -9;
    int port = -9;
    int rc = ORBANVMeDevLocGet(argv[0], &slot, &port);
    printf(" | %d %d | %d %d %d\n", ORBANVMeDevPortCheck(argv[0]), ORBANVMeDevIsU2Slot(argv[0]), rc, slot, port);
    return 0;
}

ORBA_PROBE_COMMAND(nvmeraw, "DEV CMD LEN")
{
    if (3 != argc) {
        return 2;
    }
    int len = atoi(argv[2]);
    std::vector<unsigned char> buf(0 < len ? len : 1, 0xEE);
    int rc = ORBANVMeCmdRawBinaryGet(argv[0], argv[1], buf.data(), len);
    printf("%d ", rc);
    for (int i = 0; i < len; ++i) {
        printf("%02x", buf[i]);
    }
    printf("\n");
    return 0;
}

ORBA_PROBE_COMMAND(nvmeid, "DEV")
{
    if (1 != argc) {
        return 2;
    }
    char model[64] = "";
    char firm[16] = "";
    char serial[32] = "";
    char vendor[64] = "";
    printf("model %d [%s]\n", ORBANVMeDiskModelGet(argv[0], model, sizeof model), model);
    int rc = ORBANVMeFirmAndSerialRead(argv[0], firm, sizeof firm, serial, sizeof serial);
    printf("serial %d [%s]\nfirmware %d [%s]\n", rc, serial, rc, firm);
    printf("vendor %d [%s]\n", ORBANVMeDiskVendorGet(argv[0], vendor, sizeof vendor), vendor);
    printf("temperature %d\n", ORBANVMeTemperatureGet(argv[0]));
    return 0;
}

ORBA_PROBE_COMMAND(indexslot, "PATH")
{
    if (1 != argc) {
        return 2;
    }
    int index = -9;
    int slot = -9;
    int rc = ORBADiskIndexAndSlotGet(argv[0], &index, &slot);
    printf("%d %d %d\n", rc, index, slot);
    return 0;
}

ORBA_PROBE_COMMAND(extctl, "CODE VALUE DATA TYPE [TERM...]")
{
    if (4 > argc) {
        return 2;
    }
    FakePlatformDev dev;
    std::vector<std::string> terminals;
    for (const char *path : {"/dev/ttyS1", "/dev/ttyACM0"}) {
        bool missing = false;
        for (int i = 4; i < argc; ++i) {
            missing = missing || std::string(path) + "-missing" == argv[i];
        }
        if (missing) {
            dev.missing.insert(path);
        } else if (dev.Terminal(path)) {
            terminals.emplace_back(path);
        }
    }
    const char *data = 0 == strcmp(argv[2], "-") ? nullptr : argv[2];
    int rc = ORBAHWExternalControl(static_cast<int>(strtol(argv[0], nullptr, 0)), atoll(argv[1]), data, atoi(argv[3]));
    printf("%d\n", rc);
    for (const std::string &path : terminals) {
        printf("%s [%s]\n", path.c_str(), dev.TerminalRead(path).c_str());
    }
    for (const ORBA_FRONT_PANEL_CMD &cmd : dev.commands) {
        printf("bios 0x%llx %lld\n", static_cast<unsigned long long>(cmd.code), static_cast<long long>(cmd.value));
    }
    return 0;
}
