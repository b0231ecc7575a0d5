// The register-block interfaces: HDIO_DRIVE_CMD for disks on the kernel's ATA layer and the SCSI
// send-command ioctl of the Marvell SoC SATA driver. Both carry the same four ATA registers
// (command, sector number, feature, sector count) in front of the data.
#include <cerrno>
#include <cstring>
#include <syslog.h>

#include "core/error.h"
#include "dev/sg_dev.h"
#include "hardware/smart/smart_command.h"

namespace {

// ATA command, feature and register values of the commands below.
enum : unsigned char {
    ATA_SMART = 0xB0,
    ATA_CHECK_POWER_MODE = 0xE5,
    ATA_IDLE = 0xE3,
    ATA_STANDBY = 0xE0,
    ATA_IDENTIFY_DEVICE = 0xEC,
    ATA_IDENTIFY_PACKET_DEVICE = 0xA1,
    SMART_READ_VALUES = 0xD0,
    SMART_READ_THRESHOLDS = 0xD1,
    SMART_READ_LOG = 0xD5,
    SMART_ENABLE = 0xD8,
};

// The registers of one command and how many data bytes come back (512, 1 for the returned count
// register, 0 for none); false for a code the interface does not serve.
struct Registers {
    unsigned char command = ATA_SMART;
    unsigned char sector = 0;
    unsigned char feature = 0;
    unsigned char count = 0;
    int copy = 0;
};

bool RegistersFor(int command, Registers *pRegs, bool blIdle, const unsigned char *data)
{
    Registers &r = *pRegs;
    switch (command) {
    case SMART_CMD_ENABLE:
        r.feature = SMART_ENABLE;
        r.sector = 1;
        return true;
    case SMART_CMD_READ_VALUES:
        r.feature = SMART_READ_VALUES;
        r.count = 1;
        r.copy = SMART_SECTOR_SIZE;
        return true;
    case SMART_CMD_READ_THRESHOLDS:
        r.feature = SMART_READ_THRESHOLDS;
        r.sector = 1;
        r.count = 1;
        r.copy = SMART_SECTOR_SIZE;
        return true;
    case SMART_CMD_READ_SELFTEST_LOG:
        r.feature = SMART_READ_LOG;
        r.sector = 6;
        r.count = 1;
        r.copy = SMART_SECTOR_SIZE;
        return true;
    case SMART_CMD_READ_LOG_DIRECTORY:
        r.feature = SMART_READ_LOG;
        r.sector = 0;
        r.count = 1;
        r.copy = SMART_SECTOR_SIZE;
        return true;
    case SMART_CMD_CHECK_POWER_MODE:
        r.command = ATA_CHECK_POWER_MODE;
        r.copy = 1;
        return true;
    case SMART_CMD_IDLE:
        if (!blIdle || nullptr == data) {
            return false;
        }
        r.command = ATA_IDLE;
        r.count = data[0];
        return true;
    case SMART_CMD_STANDBY:
        r.command = ATA_STANDBY;
        return true;
    case SMART_CMD_IDENTIFY:
        r.command = ATA_IDENTIFY_DEVICE;
        r.count = 1;
        r.copy = SMART_SECTOR_SIZE;
        return true;
    case SMART_CMD_PIDENTIFY:
        r.command = ATA_IDENTIFY_PACKET_DEVICE;
        r.count = 1;
        r.copy = SMART_SECTOR_SIZE;
        return true;
    default:
        return false;
    }
}

namespace ata {
constexpr const char ORBA_UNIT[] = "smartctl/smartctl_ata_command_interface";
}

namespace marvell {
constexpr const char ORBA_UNIT[] = "smartctl/smartctl_marvell_command_interface";
}

}  // namespace

int ata_command_interface(int fd, int command, unsigned char *data)
{
    using ata::ORBA_UNIT;
    const ORBA_SG_DEV_OPS *ops = ORBASgDevOps();
    if (SMART_CMD_PROBE == command) {
        // The bare ioctl: a disk on the ATA layer refuses only the missing argument block.
        if (0 == ops->pfnDriveCmd(fd, nullptr) || EINVAL == errno) {
            return 0;
        }
        OLIBC_ERR_SET(OLIBC_ERR_ATA_COMMAND);
        return -1;
    }
    Registers regs;
    if (!RegistersFor(command, &regs, false, data) || (0 < regs.copy && nullptr == data)) {
        return -1;
    }
    if (SMART_CMD_IDENTIFY == command || SMART_CMD_PIDENTIFY == command) {
        // A packet device (bit 15 of word 0 of the identity the kernel kept) answers only the
        // other identify command.
        unsigned char identity[SMART_SECTOR_SIZE] = {};
        if (0 == ops->pfnIdentityGet(fd, identity) && (identity[1] & 0x80)) {
            regs.command = SMART_CMD_IDENTIFY == command ? ATA_IDENTIFY_PACKET_DEVICE : ATA_IDENTIFY_DEVICE;
        }
    }
    unsigned char buff[4 + SMART_SECTOR_SIZE] = {regs.command, regs.sector, regs.feature, regs.count};
    if (0 != ops->pfnDriveCmd(fd, buff)) {
        OLIBC_ERR_SET(OLIBC_ERR_ATA_COMMAND);
        return -1;
    }
    if (SMART_CMD_CHECK_POWER_MODE == command) {
        data[0] = buff[2];  // the count register comes back in the third byte
    } else if (0 < regs.copy) {
        memcpy(data, buff + 4, regs.copy);
    }
    return 0;
}

int marvell_command_interface(int fd, int command, unsigned char *data)
{
    using marvell::ORBA_UNIT;
    if (SMART_CMD_PROBE < command || 0 > command) {
        return -1;
    }
    const ORBA_SG_DEV_OPS *ops = ORBASgDevOps();
    if (SMART_CMD_PROBE == command) {
        if (0 == ops->pfnScsiSendCommand(fd, nullptr) || EINVAL == errno) {
            return 0;
        }
        ORBA_LOG(LOG_ERR, "marvell ioctl SCSI_IOCTL_SEND_COMMAND error \n");
        return -1;
    }
    Registers regs;
    if (!RegistersFor(command, &regs, true, data) || (0 < regs.copy && nullptr == data)) {
        return -1;
    }
    // Two lengths, then the six command bytes and the bytes sent behind them; the answer comes back
    // over the command bytes, its data from byte 6 on.
    constexpr unsigned kLen = 540;
    unsigned char block[sizeof(ORBA_SCSI_SEND_COMMAND_HDR) + 6 + kLen] = {};
    ORBA_SCSI_SEND_COMMAND_HDR hdr{kLen, kLen};
    memcpy(block, &hdr, sizeof hdr);
    unsigned char *cmd = block + sizeof hdr;
    cmd[0] = 0x0C;
    cmd[4] = 6;
    cmd[6] = regs.command;
    cmd[7] = regs.sector;
    cmd[8] = regs.feature;
    cmd[9] = regs.count;
    if (0 != ops->pfnScsiSendCommand(fd, block)) {
        // EINVAL is the driver's answer to a block it does not take: a failure, but not one worth a line.
        if (EINVAL != errno) {
            ORBA_LOG(LOG_ERR, "marvell ioctl SCSI_IOCTL_SEND_COMMAND error \n");
        }
        return -1;
    }
    if (0 < regs.copy) {
        memcpy(data, cmd + 6, regs.copy);
    }
    return 0;
}
