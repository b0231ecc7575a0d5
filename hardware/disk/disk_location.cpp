// A device name turned into the location of its disk: index, container, unit, partition and slot.
#include "hardware/disk/disk_name.h"

#include "core/capability.h"
#include "core/error.h"
#include "core/path.h"
#include "hardware/disk/disk_port.h"
#include "hardware/disk/disk_sas.h"
#include "hardware/ebox/ebox.h"
#include "hardware/external/adapter_card.h"
#include "hardware/external/extension_ports.h"
#include "hardware/nvme/nvme.h"
#include "dev/sys_roots.h"
#include "hardware/system/system.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fnmatch.h>
#include <memory>
#include <syslog.h>

namespace path_parse {
constexpr const char ORBA_UNIT[] = "disk/disk_path_parse";
}

// Takes the kind of device from its name, lets the matching lookup find index and slot, and
// gathers the results in a local record. *pOut is assigned only right before a return of 0, so a
// caller's record survives a failed parse.
int ORBADiskPathParse(const char *path, DISK_PATH_INFO *pOut)
{
    using path_parse::ORBA_UNIT;
    if (nullptr == path || nullptr == pOut) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    DISK_PATH_INFO info{0, ORBA_DISK_CONTAINER_INTERNAL, 0, 0, -1, 0};
    bool sysd = nullptr != strstr(path, "sysd");
    bool nvc = nullptr != strstr(path, "nvc");
    bool nvme = 1 == ORBANVMeCheckSupportNVMeSSD(path);
    // Only names that are neither sysd, nvc nor NVMe go to the SAS parser. Those three keep the
    // handling further down on SAS models too. This branch returns in both outcomes, so no later
    // step sees a SAS disk.
    if (!sysd && !nvc && !nvme && 1 == OLIBCConfSupportSas()) {
        int diskType = 0;
        // On dual-head models the parser gets no place for a unit number, and info.unitNo keeps
        // its initial value.
        int *pUnit = 1 == OLIBCConfSupportDualHead() ? nullptr : &info.unitNo;
        if (0 > ORBADiskSasPathParse(path, &info.diskIndex, pUnit, &info.partitionNo, &diskType)) {
            ORBA_LOG(LOG_ERR, "failed to parse sas disk: %s", path);
            return -1;
        }
        ORBADiskPortToContainer(diskType, &info.container);
        *pOut = info;
        return 0;
    }

    int portType = ORBADiskPortTypeGet(path);
    if (ORBA_DISK_PORT_NONE == portType) {
        ORBA_LOG(LOG_ERR, "bad paramters: unknown device, disk path: %s", path);
        return -1;
    }
    const char *name = ORBADiskDevPrefixStrip(path);
    char base[32];
    // For "sda3" this returns 3 and leaves "sda" in base, which the expansion unit and sysd
    // branches use instead of the full name.
    info.partitionNo = ORBADiskPartitionNumGet(name, base, sizeof base);
    // A port type without a container is only logged. The conversion then leaves info.container
    // alone, so the internal container set at the start stands.
    if (0 > ORBADiskPortToContainer(portType, &info.container)) {
        ORBA_LOG(LOG_ERR, "Unknown diskType");
    }

    if (ORBA_DISK_PORT_EUNIT == portType) {
        const char *letters = 0 == strncmp(name, "sd", 2) ? name + 2 : name;
        if ('a' > letters[0] || 'z' < letters[0]) {
            ORBA_LOG(LOG_ERR, "bad paramters: unknown device, disk path: %s", path);
            return -1;
        }
        // The first letter after "sd" numbers the unit from 1: in "sdga" the g gives 7, and the
        // second letter shows that a disk inside the unit is meant.
        info.eunitNo = letters[0] - 'a' + 1;
        if ('a' > letters[1] || 'z' < letters[1]) {
            // A lone letter has no disk part, so the unit number doubles as the index: "sdc" gives
            // 3 for both.
            info.diskIndex = info.eunitNo;
        } else {
            char devPath[64];
            char unitName[32];
            snprintf(devPath, sizeof devPath, "/dev/%s", base);
            int position = ORBAEBoxNameGetByDev(devPath, unitName, sizeof unitName);
            // A negative answer counts as position 0, so the index is at least 1; a position of 3
            // becomes 4.
            info.diskIndex = 1 + (0 > position ? 0 : position);
        }
        *pOut = info;
        return 0;
    }

    if (nvc) {
        if (0 > ORBADiskIndexAndSlotGet(path, &info.diskIndex, &info.slot)) {
            ORBA_LOG(LOG_ERR, "get disk index and slot fail");
            return -1;
        }
    } else if (sysd) {
        // Scanning base rather than path keeps prefix and partition out: "/dev/sysd1p2" arrives as
        // "sysd1" and gives 1. If no base could be read, base is empty and the scan fails here.
        if (1 != sscanf(base, "sysd%d", &info.diskIndex)) {
            ORBA_LOG(LOG_ERR, "failed to parse %s index from %s", "sysd", path);
            return -1;
        }
    } else if (nvme) {
        char disk[4096];
        // The location belongs to the whole disk, so "/dev/nvme0n1p2" is looked up as
        // "/dev/nvme0n1".
        if (0 > ORBADiskPartitionNumRemove(path, disk, sizeof disk)) {
            ORBA_LOG(LOG_ERR, "Fail to remove the partition number of %s", path);
            return -1;
        }
        if (0 > ORBANVMeDevLocGet(disk, &info.slot, &info.diskIndex)) {
            ORBA_LOG(LOG_ERR, "Can't get the NVMe location of %s", path);
            return -1;
        }
    } else {
        // The letter index counts from 0 and the disk index from 1: sda gives 1, sdaa gives 27.
        // Partition digits need no removal, since the letter scan stops at them.
        info.diskIndex = ORBADiskSdIndexGet(path) + 1;
    }
    *pOut = info;
    return 0;
}

namespace index_and_slot {
constexpr const char ORBA_UNIT[] = "disk/disk_index_and_slot_get";

// The ATA port number of the disk: the first "ata*" entry, in name order, of the ata_port folder of
// the ATA port device five levels above the disk's block node (as the pattern
// "/sys/block/<name>/../../../../../ata_port/ata*/port_no" matches it), read as a number. -1, logged.
int AtaPortNoGet(const SysPathContext &sys, const char *szName)
{
    // The pattern serves only the log messages. The lookup itself goes through sys with folder,
    // which is the same location relative to the sysfs root.
    char pattern[4200];
    char folder[4200];
    snprintf(pattern, sizeof pattern, "%s/block/%s/../../../../../ata_port/ata*/port_no", ORBA_SYSFS_ROOT, szName);
    snprintf(folder, sizeof folder, "block/%s/../../../../../ata_port", szName);
    OrbaSzList list{OLIBCSzListAlloc(1024)};
    if (!list) {
        ORBA_LOG(LOG_ERR, "out of memory to alloc glob function when looking for:%s", pattern);
        return -1;
    }
    // A folder that cannot be listed matches nothing, as for the pattern.
    sys.ListDir(folder, list.Out(), 0);
    POLIBSZLIST entries = list.get();
    // Directory listings come in no fixed order; sorting makes the choice of the first match
    // repeatable.
    OLIBCSzListSort(entries, OP_SORTED);
    for (int i = 0; i < entries->nItem; ++i) {
        const char *entry = OLIBCSzListGet(entries, i);
        char portNo[4300];
        // An entry with another name or without a port_no file is passed over. The first one that
        // has the file settles the result, even if reading it fails.
        if (0 != fnmatch("ata*", entry, FNM_PERIOD) ||
            0 > snprintf(portNo, sizeof portNo, "%s/%s/port_no", folder, entry) || !sys.Exists(portNo)) {
            continue;
        }
        char text[64];
        int port = -1;
        if (0 >= sys.ReadRaw(portNo, text, sizeof text) || 1 != sscanf(text, "%d", &port)) {
            ORBA_LOG(LOG_ERR, "Fail to read ata port_no of %s", szName);
            return -1;
        }
        return port;
    }
    ORBA_LOG(LOG_ERR, "glob found nothing: %s", pattern);
    return -1;
}

// On-board M.2 SATA slots: only this model has them, on ATA ports 5 and 6.
int DiskInexAndSlotRemap(int port, int *pIndex, int *pSlot)
{
    char model[32];
    // Nine characters are compared, so a model name that continues after the "+" matches too.
    // Other models fail here without a message; the caller logs the failure.
    if (0 > ORBAHWModelNameGet(model, sizeof model) || 0 != strncmp(model, "QB5382kb+", 9)) {
        return -1;
    }
    // Port 5 becomes index 1 and port 6 becomes index 2, both with slot 0.
    if (5 != port && 6 != port) {
        ORBA_LOG(LOG_ERR, "%s: %s port no %d out of expection", "DiskInexAndSlotRemap", "QB5382kb+", port);
        return -1;
    }
    *pIndex = port - 4;
    *pSlot = 0;
    return 0;
}

}  // namespace index_and_slot

// The ATA port is read first because both outcomes need it: on-board slots remap it to an index,
// while adapter cards use it as the index and add the PCI slot. The outputs are written only on
// success.
int ORBADiskIndexAndSlotGet(const char *path, int *pIndex, int *pSlot)
{
    using namespace index_and_slot;
    if (nullptr == path || nullptr == pIndex || nullptr == pSlot) {
        ORBA_LOG(LOG_ERR, "Bad Parameters");
        return -1;
    }
    char disk[4096];
    // /sys/block has entries for whole disks only, so the partition must go before the name is
    // used there.
    if (0 > ORBADiskPartitionNumRemove(path, disk, sizeof disk)) {
        return -1;
    }
    const char *name = ORBADiskDevPrefixStrip(disk);
    // The name is put into sysfs paths that climb with "..", so it has to pass as a single path
    // component before the first of them is built.
    if (!OrbaPathIsSafeComponent(name)) {
        ORBA_LOG(LOG_ERR, "Fail to get disk host port: %s", name);
        return -1;
    }

    const SysPathContext sys = ORBASysfsOpen();
    int port = AtaPortNoGet(sys, name);
    if (0 > port) {
        ORBA_LOG(LOG_ERR, "Fail to get disk host port: %s", name);
        return -1;
    }

    int card = ORBAM2AdapterCardModelIDGet(path);
    if (M2_CARD_UNKNOWN == card) {
        ORBA_LOG(LOG_ERR, "Unknown M2 card model: %s", path);
        return -1;
    }
    if (M2_CARD_ON_BOARD == card) {
        if (0 > DiskInexAndSlotRemap(port, pIndex, pSlot)) {
            ORBA_LOG(LOG_ERR, "disk index and slot remap failed");
            return -1;
        }
        return 0;
    }

    char sysPath[4200];
    char realPath[PATH_MAX];
    snprintf(sysPath, sizeof sysPath, "block/%s", name);
    // Written as realpath(3) would: from "/sys", so the components are those of the target's tree.
    constexpr size_t kRootLen = sizeof ORBA_SYSFS_ROOT - 1;
    // The root is copied without its terminator, because RealPath continues the string at that
    // very position. Its size limit shrinks by the same length, which keeps the joined path within
    // realPath.
    memcpy(realPath, ORBA_SYSFS_ROOT, kRootLen);
    if (0 > sys.RealPath(sysPath, realPath + kRootLen, sizeof realPath - kRootLen)) {
        ORBA_LOG(LOG_ERR, "Fail to get real path of %s/%s", ORBA_SYSFS_ROOT, sysPath);
        return -1;
    }
    int slot = -1;
    int rc = ORBAExtensionPortSlotGet(ORBA_UNIT, realPath, &slot);
    if (0 != rc) {
        // Only a positive code is logged here, but any nonzero code fails the call.
        if (0 < rc) {
            ORBA_LOG(LOG_ERR, "Fail to get disk PCI slot: %s", name);
        }
        return -1;
    }
    *pIndex = port;
    *pSlot = slot;
    return 0;
}
