// A disk's firmware revision and serial number: the IDENTIFY data of an ATA disk (whatever interface
// reaches it), the INQUIRY data and unit serial number page of a SAS disk, the identify data of an
// NVMe disk.
#include <cctype>
#include <cstring>
#include <syslog.h>

#include "core/credentials.h"
#include "core/error.h"
#include "dev/sg_dev.h"
#include "hardware/disk/disk_identity.h"
#include "hardware/nvme/nvme.h"
#include "hardware/smart/smart_command.h"
#include "hardware/smart/smart_data.h"

namespace {

// Both short entry points go through DoSmartFirmAndSerialRead, which checks the buffers, picks the
// NVMe, SCSI or ATA route and leaves raw text in the caller's buffers. The serial is then tidied
// in place, and only after that may its fourth character be changed, so that position is counted
// without leading blanks. A failure on any route returns -1 before the tidying, and the buffers
// may then hold partial results.
constexpr const char ORBA_UNIT[] = "smartctl/smartctl_firm_serial_read";

enum {
    IDENTIFY_SERIAL_OFFSET = 20,
    IDENTIFY_SERIAL_LEN = 20,
    IDENTIFY_FIRMWARE_OFFSET = 46,
    IDENTIFY_FIRMWARE_LEN = 8,
    IDENTIFY_SIGNATURE_OFFSET = 510,
    IDENTIFY_SIGNATURE = 0xA5,
    INQUIRY_REVISION_OFFSET = 32,
    INQUIRY_REVISION_LEN = 4,
    VPD_HEADER_SIZE = 4,
};

// Copies at most cbText bytes of text, and no further than a NUL in it, into a buffer of cbDst.
void TextCopy(char *dst, int cbDst, const unsigned char *text, int cbText)
{
    int n = 0;
    // Stopping at cbDst - 1 keeps room for the terminator, so cbDst must be at least 1.
    while (n < cbText && n < cbDst - 1 && '\0' != text[n]) {
        ++n;
    }
    memcpy(dst, text, n);
    dst[n] = '\0';
}

// The serial from the unit serial number page, the firmware from the INQUIRY revision: each bounded
// by its own length field, the bytes the disk sent and the caller's buffer.
bool ScsiRead(int fd, char *firmware, int fwLen, char *serial, int serialLen)
{
    unsigned char buf[SMART_SECTOR_SIZE] = {};
    int got = 0;
    if (0 != SmartSasCommand(fd, SMART_CMD_INQUIRY_SERIAL, buf, &got)) {
        return false;
    }
    // With 24 bytes received and a page length of 16, 20 bytes follow the header and 16 are
    // copied. A reply of 4 bytes or fewer gives an empty serial, not a failure.
    int length = got > VPD_HEADER_SIZE ? got - VPD_HEADER_SIZE : 0;
    length = buf[3] < length ? buf[3] : length;
    TextCopy(serial, serialLen, buf + VPD_HEADER_SIZE, length);
    memset(buf, 0, sizeof buf);
    if (0 != SmartSasCommand(fd, SMART_CMD_INQUIRY, buf, &got)) {
        return false;
    }
    // A reply cut to 34 bytes leaves 2 revision bytes; one of 32 or fewer leaves the firmware
    // empty.
    int revision = got > INQUIRY_REVISION_OFFSET ? got - INQUIRY_REVISION_OFFSET : 0;
    TextCopy(firmware, fwLen, buf + INQUIRY_REVISION_OFFSET,
             revision < INQUIRY_REVISION_LEN ? revision : INQUIRY_REVISION_LEN);
    return true;
}

// Takes no buffer sizes: it can write 9 bytes to firmware and 21 to serial, terminators included,
// so the caller must have checked both.
bool AtaRead(SMART_COMMAND_INTERFACE pfn, int fd, char *firmware, char *serial)
{
    unsigned char id[SMART_SECTOR_SIZE] = {};
    // The packet-device identify is tried only when the plain one fails.
    if (0 != pfn(fd, SMART_CMD_IDENTIFY, id) && 0 != pfn(fd, SMART_CMD_PIDENTIFY, id)) {
        return false;
    }
    // The checksum counts only when the signature byte is present; data without it is accepted
    // unchecked.
    if (IDENTIFY_SIGNATURE == id[IDENTIFY_SIGNATURE_OFFSET] && 0 != SmartSectorChecksum(id)) {
        syslog(LOG_ERR, "Read identify failed\n");
        return false;
    }
    SmartAtaStringFormat(serial, id + IDENTIFY_SERIAL_OFFSET, IDENTIFY_SERIAL_LEN);
    SmartAtaStringFormat(firmware, id + IDENTIFY_FIRMWARE_OFFSET, IDENTIFY_FIRMWARE_LEN);
    return true;
}

// Outer blanks go, inner ones become "_".
void SerialTidy(char *serial, int serialLen)
{
    // A serial of blanks alone ends with start equal to end and becomes an empty string. Otherwise
    // " AB 12 " becomes "AB_12".
    size_t start = 0;
    size_t end = strlen(serial);
    while (start < end && isspace(static_cast<unsigned char>(serial[start]))) {
        ++start;
    }
    while (end > start && isspace(static_cast<unsigned char>(serial[end - 1]))) {
        --end;
    }
    // Source and destination overlap, which memcpy does not allow.
    memmove(serial, serial + start, end - start);
    serial[end - start] = '\0';
    int replaced = 0;
    for (char *p = serial; '\0' != *p && replaced < serialLen; ++p) {
        if (' ' == *p) {
            *p = '_';
            ++replaced;
        }
    }
}

}  // namespace

void SmartAtaStringFormat(char *dst, const unsigned char *identifyText, int len)
{
    if (nullptr == dst) {
        return;
    }
    dst[0] = '\0';
    if (nullptr == identifyText || 0 >= len) {
        return;
    }
    // Swapping happens in a local copy, so dst receives only the trimmed result; "BA" on the disk
    // reads "AB".
    char text[64 + 1];
    int n = len < 64 ? len : 64;
    for (int i = 0; i + 1 < n; i += 2) {
        text[i] = static_cast<char>(identifyText[i + 1]);
        text[i + 1] = static_cast<char>(identifyText[i]);
    }
    // The last byte of an odd length has no partner and is copied as it is.
    if (n & 1) {
        text[n - 1] = static_cast<char>(identifyText[n - 1]);
    }
    text[n] = '\0';
    const char *begin = text;
    while ('\0' != *begin && isspace(static_cast<unsigned char>(*begin))) {
        ++begin;
    }
    // A NUL inside the swapped text ends the string here, before len is reached.
    size_t cb = strlen(begin);
    while (0 < cb && isspace(static_cast<unsigned char>(begin[cb - 1]))) {
        --cb;
    }
    memcpy(dst, begin, cb);
    dst[cb] = '\0';
}

int DoSmartFirmAndSerialRead(const char *path, char *firmware, int fwLen, char *serial, int serialLen, int flag)
{
    ORBA_PRIVILEGED_SECTION(privileged);
    // The minimums are the 8 firmware and 20 serial characters of the ATA identify data plus a
    // terminator each.
    if (nullptr == path || nullptr == firmware || nullptr == serial || 9 > fwLen || 21 > serialLen) {
        syslog(LOG_ERR, "%s(%d) bad parameter", __func__, __LINE__);
        return -1;
    }
    // Must come before the interface is chosen, since SmartCommandInterfaceGet answers an NVMe
    // disk with the plain ATA interface.
    if (1 == ORBANVMeCheckSupportNVMeSSD(path)) {
        if (0 != ORBANVMeFirmAndSerialRead(path, firmware, fwLen, serial, serialLen)) {
            syslog(LOG_ERR, "%s(%d) ORBANVMeFirmAndSerialRead", __func__, __LINE__);
            return -1;
        }
    } else {
        SgDev dev(path, O_RDONLY | O_NONBLOCK);
        if (!dev) {
            syslog(LOG_ERR, "%s(%d) open device %s fail", __func__, __LINE__, path);
            return -1;
        }
        SMART_COMMAND_INTERFACE pfn = SmartCommandInterfaceGet(path);
        // ScsiRead calls SmartSasCommand itself instead of pfn, because it needs the received byte
        // count.
        if (sas_command_interface == pfn) {
            if (!ScsiRead(dev.fd(), firmware, fwLen, serial, serialLen)) {
                syslog(LOG_ERR, "%s(%d) ScsiSmartFirmAndSerialRead fail", __func__, __LINE__);
                return -1;
            }
        } else if (!AtaRead(pfn, dev.fd(), firmware, serial)) {
            syslog(LOG_ERR, "%s(%d) AtaSmartFirmAndSerialRead fail", __func__, __LINE__);
            return -1;
        }
    }
    SerialTidy(serial, serialLen);
    // The length test guards serial[3], and the disk lookups run only when that character is "0":
    // "ABC0123" becomes "ABC1123".
    if (0 == flag && 4 <= strlen(serial) && '0' == serial[3] && 1 == ORBADiskIsMaskSerial(path) &&
        0 == ORBADiskIsSSD(path) && 1 == ORBADiskIsOrbalith(path)) {
        serial[3] = '1';
    }
    return 0;
}

int SmartFirmAndSerialRead(const char *path, char *firmware, int fwLen, char *serial, int serialLen)
{
    // Flag 1 keeps the fourth character as read, so this serial can differ from the one
    // SmartSerialRead gives for the same disk.
    return DoSmartFirmAndSerialRead(path, firmware, fwLen, serial, serialLen, 1);
}

int SmartSerialRead(const char *path, char *serial, int len)
{
    // The firmware is read only to be dropped, but its buffer must still pass the 9-byte minimum;
    // a len below 21 fails.
    char firmware[32];
    return DoSmartFirmAndSerialRead(path, firmware, sizeof firmware, serial, len, 0);
}
