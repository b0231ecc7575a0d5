// hardware/disk/disk_passthru_ops.h — the disk answers that the compatibility database and the disk
// action rules need but that other units read: a disk's firmware and serial number (the SMART
// unit's reader, which asks the NVMe identify data for NVMe disks) and the expansion unit
// a disk sits in (through the enclosure library on SAS models). The rules and databases call only
// these entry points, so the unit tests can answer for a disk without a device.
//
// Nothing here ever answers in a disk's place: firmware and serial come from the SMART unit's
// SmartFirmAndSerialRead for every disk (trimmed, inner blanks as "_"), the unit entries are hardware/disk/disk_sas.h's ORBADiskLocateHostGet and
// ORBADiskLocateHostModelGet.
#pragma once

typedef struct {
    // Firmware revision and serial number: 0, or -1.
    int (*pfnFirmAndSerialRead)(const char *path, char *szFirm, int cbFirm, char *szSerial, int cbSerial);
    // The name (pfnLocateHostGet) or the model (pfnLocateHostModelGet) of the expansion unit that
    // holds the disk, empty for a disk in none: 0, or -1.
    int (*pfnLocateHostGet)(const char *path, char *buf, int len, int flag);
    int (*pfnLocateHostModelGet)(const char *path, char *buf, int len, int flag);
} ORBA_DISK_PASSTHRU_OPS;

int ORBADiskPassthruFirmAndSerialRead(const char *path, char *szFirm, int cbFirm, char *szSerial, int cbSerial);
int ORBADiskPassthruLocateHostGet(const char *path, char *buf, int len, int flag);
int ORBADiskPassthruLocateHostModelGet(const char *path, char *buf, int len, int flag);

