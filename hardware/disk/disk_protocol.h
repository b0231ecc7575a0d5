// hardware/disk/disk_protocol.h — how a disk is attached: its transport protocol (SATA behind SAS,
// SAS proper, NVMe) and the location bit of its port type.
#pragma once

// Protocol codes of ORBADiskScsiProtocolGet.
enum {
    ORBA_DISK_PROTOCOL_NONE = 0,
    ORBA_DISK_PROTOCOL_SATA = 1,  // also every "nvc" and "sysd" device
    ORBA_DISK_PROTOCOL_SAS = 2,
    ORBA_DISK_PROTOCOL_NVME = 3,
};

// While this marker exists, SATA disks behind SAS report ORBA_DISK_PROTOCOL_SAS.
#define SZF_ORBA_SATA2SAS "/tmp/.orba.sata2sas"

// The protocol code of the disk at path; 0 with 0x0D00 for NULL.
int ORBADiskScsiProtocolGet(const char *path);
// *container = the ORBA_DISK_CONTAINER bit of the disk's port type: 0, or -1.
int ORBADiskContainerGet(const char *path, int *container);
// 1 when the disk talks ATA (protocol SATA, or no protocol on a model without SAS), else 0.
int ORBADiskIsSataDisk(const char *path);
