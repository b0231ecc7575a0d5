// The SG_IO interfaces: ATA commands wrapped in ATA PASS-THROUGH(16) for SATA disks behind a
// SCSI-ATA translation layer, and SCSI commands for SAS disks. A command counts as done only when
// the SCSI status, the host and the driver status are clean; the two exceptions are the CHECK
// CONDITION by which a translator returns the ATA registers that CHECK POWER MODE asks for (with
// none of ERR, DRQ, DF and BSY in their status) and TEST UNIT READY, whose SCSI status is its answer.
#include <cstring>
#include <syslog.h>

#include <scsi/sg_io_linux.h>
#include <scsi/sg_lib.h>
#include <scsi/sg_unaligned.h>

#include "core/error.h"
#include "dev/sg_dev.h"
#include "hardware/smart/smart_command.h"

namespace {

enum { SENSE_SIZE = 32, SAT_TIMEOUT_MS = 20000, SAS_TIMEOUT_MS = 30000 };
enum { ATA_STATUS_RETURN_DESCRIPTOR = 0x09 };
// Status bits of a command that did not finish well: ERR, DRQ (data still to move), DF (device
// fault) and BSY (the registers do not hold the command's outcome yet).
enum { ATA_STATUS_ERR = 0x01, ATA_STATUS_DRQ = 0x08, ATA_STATUS_DF = 0x20, ATA_STATUS_BSY = 0x80 };
enum { ATA_STATUS_NOT_DONE = ATA_STATUS_ERR | ATA_STATUS_DRQ | ATA_STATUS_DF | ATA_STATUS_BSY };

// No transport failure: the host and the driver delivered the command, whatever its SCSI status.
bool TransportClean(const sg_io_hdr_t &hdr)
{
    int driver = hdr.driver_status & SG_LIB_DRIVER_MASK;
    return 0 == hdr.host_status && (0 == driver || SG_LIB_DRIVER_SENSE == driver);
}

// The ATA status return descriptor of a CHECK CONDITION, when its status shows a command done
// without error; else NULL.
const unsigned char *AtaRegistersReturned(const sg_io_hdr_t &hdr)
{
    if (SAM_STAT_CHECK_CONDITION != (hdr.status & 0x7E) || !TransportClean(hdr) || nullptr == hdr.sbp) {
        return nullptr;
    }
    int cbSense = hdr.sb_len_wr < hdr.mx_sb_len ? hdr.sb_len_wr : hdr.mx_sb_len;
    sg_scsi_sense_hdr sense{};
    if (!sg_scsi_normalize_sense(hdr.sbp, cbSense, &sense)) {
        return nullptr;
    }
    const uint8_t *desc = sg_scsi_sense_desc_find(hdr.sbp, cbSense, ATA_STATUS_RETURN_DESCRIPTOR);
    // The descriptor holds 14 bytes; its status register is the last.
    if (nullptr == desc || desc + 14 > hdr.sbp + cbSense || 0x0C > desc[1] || (desc[13] & ATA_STATUS_NOT_DONE)) {
        return nullptr;
    }
    return desc;
}

namespace sat {
constexpr const char ORBA_UNIT[] = "smartctl/smartctl_sat_command_interface";

enum : unsigned char {
    PROTOCOL_NON_DATA = 3,
    PROTOCOL_PIO_DATA_IN = 4,
    FLAGS_DATA_IN = 0x0E,      // from the device, in blocks, length in the count field
    FLAGS_NON_DATA = 0x0C,
    FLAGS_CHECK_COND = 0x2C,   // non-data, registers returned
    SMART_LBA_MID = 0x4F,
    SMART_LBA_HIGH = 0xC2,
};

struct AtaCommand {
    unsigned char command = 0xB0;
    unsigned char feature = 0;
    unsigned char count = 0;
    unsigned char lbaLow = 0;
    bool smart = true;
    bool dataIn = false;
    bool registers = false;
};

bool CommandFor(int command, AtaCommand *pCmd)
{
    AtaCommand &c = *pCmd;
    switch (command) {
    case SMART_CMD_ENABLE: c.feature = 0xD8; c.lbaLow = 1; return true;
    case SMART_CMD_READ_VALUES: c.feature = 0xD0; c.count = 1; c.dataIn = true; return true;
    case SMART_CMD_READ_THRESHOLDS: c.feature = 0xD1; c.lbaLow = 1; c.count = 1; c.dataIn = true; return true;
    case SMART_CMD_READ_SELFTEST_LOG: c.feature = 0xD5; c.lbaLow = 6; c.count = 1; c.dataIn = true; return true;
    case SMART_CMD_READ_LOG_DIRECTORY: c.feature = 0xD5; c.lbaLow = 0; c.count = 1; c.dataIn = true; return true;
    case SMART_CMD_CHECK_POWER_MODE: c.command = 0xE5; c.smart = false; c.registers = true; return true;
    case SMART_CMD_STANDBY: c.command = 0xE0; c.smart = false; return true;
    case SMART_CMD_IDENTIFY: c.command = 0xEC; c.smart = false; c.count = 1; c.dataIn = true; return true;
    case SMART_CMD_PIDENTIFY: c.command = 0xA1; c.smart = false; c.count = 1; c.dataIn = true; return true;
    default: return false;
    }
}
}  // namespace sat

namespace sas {
constexpr const char ORBA_UNIT[] = "smartctl/smartctl_sas_command_interface";

struct ScsiCommand {
    unsigned char cdb[16] = {};
    int length = 0;  // data bytes
    int direction = SG_DXFER_FROM_DEV;
};

void LogSense(ScsiCommand *pCmd, int page, int allocation)
{
    pCmd->cdb[0] = 0x4D;
    pCmd->cdb[2] = static_cast<unsigned char>(0x40 | page);  // cumulative values
    sg_put_unaligned_be16(static_cast<uint16_t>(allocation), pCmd->cdb + 7);
    pCmd->length = allocation;
}

void ModeSense(ScsiCommand *pCmd, int pageControl, int page)
{
    pCmd->cdb[0] = 0x1A;
    pCmd->cdb[2] = static_cast<unsigned char>((pageControl << 6) | page);
    pCmd->cdb[4] = 0x40;
    pCmd->length = 0x40;
}

bool CommandFor(int command, const unsigned char *data, ScsiCommand *pCmd)
{
    ScsiCommand &c = *pCmd;
    switch (command) {
    case SMART_CMD_INQUIRY:
        c.cdb[0] = 0x12;
        c.cdb[4] = 36;
        c.length = 36;
        return true;
    case SMART_CMD_INQUIRY_SERIAL:
        c.cdb[0] = 0x12;
        c.cdb[1] = 0x01;
        c.cdb[2] = 0x80;
        c.cdb[4] = 252;
        c.length = 252;
        return true;
    case SMART_CMD_LOG_READ_ERRORS: LogSense(pCmd, 0x03, 0x40); return true;
    case SMART_CMD_LOG_WRITE_ERRORS: LogSense(pCmd, 0x02, 0x38); return true;
    case SMART_CMD_LOG_VERIFY_ERRORS: LogSense(pCmd, 0x05, 0x40); return true;
    case SMART_CMD_LOG_TEMPERATURE: LogSense(pCmd, 0x0D, 0x10); return true;
    case SMART_CMD_LOG_BACKGROUND_SCAN: LogSense(pCmd, 0x15, 0x14); return true;
    case SMART_CMD_LOG_SELFTEST: LogSense(pCmd, 0x10, 0x194); return true;
    case SMART_CMD_MODE_SELECT:
        c.cdb[0] = 0x15;
        c.cdb[1] = 0x11;  // PF and SP
        c.cdb[4] = 24;
        c.length = 24;
        c.direction = SG_DXFER_TO_DEV;
        return true;
    case SMART_CMD_MODE_SENSE_IEC: ModeSense(pCmd, 0, 0x1C); return true;
    case SMART_CMD_MODE_SENSE_IEC_CHANGEABLE: ModeSense(pCmd, 1, 0x1C); return true;
    case SMART_CMD_MODE_SENSE_CONTROL: ModeSense(pCmd, 0, 0x0A); return true;
    case SMART_CMD_REQUEST_SENSE:
        c.cdb[0] = 0x03;
        c.cdb[4] = 0x12;
        c.length = 0x12;
        return true;
    case SMART_CMD_START_STOP:
        c.cdb[0] = 0x1B;
        c.cdb[1] = 0x01;  // IMMED
        c.cdb[4] = nullptr != data ? (data[0] & 0x01) : 0;
        c.direction = SG_DXFER_NONE;
        return true;
    case SMART_CMD_SYNC_CACHE:
        c.cdb[0] = 0x35;
        c.direction = SG_DXFER_NONE;
        return true;
    case SMART_CMD_TEST_UNIT_READY:
        c.cdb[0] = 0x00;
        c.direction = SG_DXFER_NONE;
        return true;
    default:
        return false;
    }
}
}  // namespace sas

}  // namespace

int sat_command_interface(int fd, int command, unsigned char *data)
{
    using namespace sat;
    if (SMART_CMD_PROBE == command) {
        return 0;
    }
    AtaCommand ata;
    if (!CommandFor(command, &ata)) {
        ORBA_LOG(LOG_ERR, "unknown command:%d \n", command);
        return -1;
    }
    if ((ata.dataIn || ata.registers) && nullptr == data) {
        return -1;
    }
    unsigned char cdb[16] = {0x85};
    cdb[1] = static_cast<unsigned char>((ata.dataIn ? PROTOCOL_PIO_DATA_IN : PROTOCOL_NON_DATA) << 1);
    cdb[2] = ata.registers ? FLAGS_CHECK_COND : ata.dataIn ? FLAGS_DATA_IN : FLAGS_NON_DATA;
    cdb[4] = ata.feature;
    cdb[6] = ata.count;
    cdb[8] = ata.lbaLow;
    cdb[10] = ata.smart ? SMART_LBA_MID : 0;
    cdb[12] = ata.smart ? SMART_LBA_HIGH : 0;
    cdb[14] = ata.command;
    unsigned char sense[SENSE_SIZE] = {};
    sg_io_hdr_t hdr{};
    hdr.interface_id = 'S';
    hdr.cmdp = cdb;
    hdr.cmd_len = sizeof cdb;
    hdr.sbp = sense;
    hdr.mx_sb_len = sizeof sense;
    hdr.timeout = SAT_TIMEOUT_MS;
    if (ata.dataIn) {
        memset(data, 0, SMART_SECTOR_SIZE);
        hdr.dxfer_direction = SG_DXFER_FROM_DEV;
        hdr.dxferp = data;
        hdr.dxfer_len = SMART_SECTOR_SIZE;
    } else {
        hdr.dxfer_direction = SG_DXFER_NONE;
    }
    if (0 != ORBASgDevOps()->pfnSgIo(fd, &hdr)) {
        ORBA_LOG(LOG_ERR, "sat ioctl HDIO_DRIVE_CMD error \n");
        return -1;
    }
    // Only the command that asks for its registers takes them for the answer: any other command
    // refused with the registers attached has not done its work, whatever their status says.
    const unsigned char *registers = ata.registers ? AtaRegistersReturned(hdr) : nullptr;
    if (SG_LIB_CAT_CLEAN != sg_err_category3(&hdr) && nullptr == registers) {
        ORBA_LOG(LOG_ERR, "sat ioctl HDIO_DRIVE_CMD error \n");
        return -1;
    }
    if (nullptr != registers) {
        data[0] = registers[5];  // the count register (7:0), sense byte 13 behind a descriptor header
    }
    return 0;
}

int SmartSasCommand(int fd, int command, unsigned char *data, int *pcbReceived)
{
    using namespace sas;
    if (nullptr != pcbReceived) {
        *pcbReceived = 0;
    }
    ScsiCommand scsi;
    if (!CommandFor(command, data, &scsi)) {
        ORBA_LOG(LOG_ERR, "sas_command_interface unknown command:%d", command);
        return -1;
    }
    if (0 < scsi.length && nullptr == data) {
        return -1;
    }
    if (SMART_CMD_INQUIRY_SERIAL == command) {
        data[1] = 0;
    }
    if (SG_DXFER_FROM_DEV == scsi.direction) {
        // What the disk does not send reads as zeros.
        memset(data, 0, scsi.length);
    }
    unsigned char sense[SENSE_SIZE] = {};
    sg_io_hdr_t hdr{};
    hdr.interface_id = 'S';
    hdr.cmdp = scsi.cdb;
    hdr.cmd_len = 10;
    hdr.sbp = sense;
    hdr.mx_sb_len = sizeof sense;
    hdr.timeout = SAS_TIMEOUT_MS;
    hdr.dxfer_direction = scsi.direction;
    if (SG_DXFER_NONE != scsi.direction) {
        hdr.dxferp = data;
        hdr.dxfer_len = static_cast<unsigned>(scsi.length);
    }
    if (0 != ORBASgDevOps()->pfnSgIo(fd, &hdr)) {
        ORBA_LOG(LOG_ERR, "ioctl SG_IO failed. command:%d", command);
        return -1;
    }
    if (SMART_CMD_TEST_UNIT_READY == command) {
        if (!TransportClean(hdr)) {
            ORBA_LOG(LOG_ERR, "ioctl SG_IO failed. command:%d", command);
            return -1;
        }
        if (nullptr != data) {
            data[0] = hdr.status;
        }
        return 0;
    }
    if (SG_LIB_CAT_CLEAN != sg_err_category3(&hdr)) {
        ORBA_LOG(LOG_ERR, "ioctl SG_IO failed. command:%d", command);
        return -1;
    }
    if (nullptr != pcbReceived && SG_DXFER_FROM_DEV == scsi.direction) {
        int received = scsi.length - hdr.resid;
        *pcbReceived = 0 > received ? 0 : received > scsi.length ? scsi.length : received;
    }
    return 0;
}

int sas_command_interface(int fd, int command, unsigned char *data)
{
    return SmartSasCommand(fd, command, data, nullptr);
}
