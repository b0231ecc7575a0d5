// hardware/smart/smart_command.h — the four ways of sending a disk command, chosen by how the disk is
// attached: plain ATA through the drive-command ioctls, SCSI-ATA translation (ATA PASS-THROUGH(16)
// over SG_IO), SCSI commands over SG_IO for SAS disks, and the SCSI send-command ioctl of the Marvell
// SoC SATA driver. All four take the same command codes, so the readers above them do not care how
// a disk hangs. Every device call goes through the device floor's SCSI generic table (dev/sg_dev.h).
#pragma once

// Command codes. An interface that does not serve a code answers -1.
enum {
    SMART_CMD_ENABLE = 0,
    SMART_CMD_READ_VALUES = 1,
    SMART_CMD_READ_THRESHOLDS = 2,
    SMART_CMD_READ_SELFTEST_LOG = 3,
    SMART_CMD_CHECK_POWER_MODE = 4,  // data[0] = the count register the disk returned
    SMART_CMD_IDLE = 5,              // Marvell only; the count is data[0]
    SMART_CMD_STANDBY = 6,
    SMART_CMD_IDENTIFY = 7,
    SMART_CMD_PIDENTIFY = 8,
    SMART_CMD_PROBE = 9,
    SMART_CMD_INQUIRY = 10,
    SMART_CMD_INQUIRY_SERIAL = 11,
    SMART_CMD_LOG_READ_ERRORS = 12,
    SMART_CMD_LOG_WRITE_ERRORS = 13,
    SMART_CMD_LOG_VERIFY_ERRORS = 14,
    SMART_CMD_LOG_TEMPERATURE = 15,
    SMART_CMD_LOG_BACKGROUND_SCAN = 16,
    SMART_CMD_LOG_SELFTEST = 17,
    SMART_CMD_MODE_SELECT = 18,  // 24 bytes out from data
    SMART_CMD_MODE_SENSE_IEC = 19,
    SMART_CMD_MODE_SENSE_IEC_CHANGEABLE = 20,
    SMART_CMD_MODE_SENSE_CONTROL = 21,
    SMART_CMD_REQUEST_SENSE = 22,
    SMART_CMD_START_STOP = 23,  // START = bit 0 of data[0]
    SMART_CMD_SYNC_CACHE = 24,
    SMART_CMD_TEST_UNIT_READY = 25,  // data[0] = the SCSI status byte
    SMART_CMD_READ_LOG_DIRECTORY = 26,
};

// The data area every command may use: one sector.
enum { SMART_SECTOR_SIZE = 512 };

// fd is a device opened read-only and non-blocking through dev/sg_dev.h; data holds a sector.
// 0 on success, -1 on failure.
typedef int (*SMART_COMMAND_INTERFACE)(int fd, int command, unsigned char *data);

int ata_command_interface(int fd, int command, unsigned char *data);
int sat_command_interface(int fd, int command, unsigned char *data);
int sas_command_interface(int fd, int command, unsigned char *data);
int marvell_command_interface(int fd, int command, unsigned char *data);

// sas_command_interface that also tells how many data bytes the disk sent (*pcbReceived, 0 for a
// command without data in), so that a reader never takes a length byte for more than arrived.
int SmartSasCommand(int fd, int command, unsigned char *data, int *pcbReceived);

// The interface for the disk at path (never NULL).
SMART_COMMAND_INTERFACE SmartCommandInterfaceGet(const char *path);
