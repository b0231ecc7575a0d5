// SCT: the temperature from the SCT status log and whether a disk supports SCT, both read from the
// hex dumps of the system's sg3_utils tools.
#include "hardware/smart/sct.h"

#include <cctype>
#include <cstring>
#include <string>
#include <syslog.h>

#include "core/capability.h"
#include "core/error.h"
#include "core/popen.h"
#include "hardware/disk/disk_action.h"
#include "hardware/disk/disk_cache.h"
#include "hardware/disk/disk_protocol.h"

namespace {

enum { DUMP_LINE_SIZE = 256, SCT_STATUS_LINE_AFTER = 0xB8, SCT_IDENTIFY_LINE_AFTER = 0xC6, SCT_MAX_CELSIUS = 100 };

// One line of a dump, at most DUMP_LINE_SIZE - 1 bytes of it: the rest of a longer line is read
// and dropped, so that its tail is never taken for a line of its own. false at the end.
bool DumpLineRead(FILE *fp, char *line)
{
    if (nullptr == fgets(line, DUMP_LINE_SIZE, fp)) {
        return false;
    }
    if (nullptr == strchr(line, '\n')) {
        int c;
        while (EOF != (c = fgetc(fp)) && '\n' != c) {
        }
    }
    return true;
}

// The hex numbers at the start of a line: each a run of hex digits ended by white space or the end,
// of at most maxDigits digits. How many were read into values (at most count).
int HexWordsScan(const char *line, unsigned long *values, int count, int maxDigits)
{
    int n = 0;
    const char *p = line;
    while (n < count) {
        while (' ' == *p || '\t' == *p) {
            ++p;
        }
        unsigned long value = 0;
        int digits = 0;
        while (isxdigit(static_cast<unsigned char>(*p))) {
            if (++digits > maxDigits) {
                return n;
            }
            value = (value << 4) | static_cast<unsigned long>(isdigit(static_cast<unsigned char>(*p))
                                                                  ? *p - '0'
                                                                  : (tolower(static_cast<unsigned char>(*p)) - 'a' + 10));
            ++p;
        }
        if (0 == digits || ('\0' != *p && !isspace(static_cast<unsigned char>(*p)))) {
            return n;
        }
        values[n++] = value;
    }
    return n;
}

// Reads the rest of the tool's output and waits for it: true when it ended by itself with status 0.
bool ToolFinished(FILE *fp)
{
    return 0 == OLIBCPcloseExit(fp);
}

namespace temperature {
constexpr const char ORBA_UNIT[] = "disk/disk_sct_temperature_get";
}

namespace support {
constexpr const char ORBA_UNIT[] = "disk/disk_sct_cmd_support";
}

}  // namespace

int ORBADiskSctStatusDumpTemperature(FILE *fp)
{
    if (nullptr == fp) {
        return -1;
    }
    char line[DUMP_LINE_SIZE];
    while (DumpLineRead(fp, line)) {
        unsigned long offset = 0;
        if (1 != HexWordsScan(line, &offset, 1, 8) || SCT_STATUS_LINE_AFTER >= offset) {
            continue;
        }
        // The offset, eight bytes, then the byte at offset + 8.
        unsigned long words[10];
        if (10 != HexWordsScan(line, words, 10, 8) || 0xFF < words[9]) {
            return -1;
        }
        return SCT_MAX_CELSIUS < words[9] ? -1 : static_cast<int>(words[9]);
    }
    return -1;
}

int ORBADiskSctIdentifyDumpSupport(FILE *fp)
{
    if (nullptr == fp) {
        return 0;
    }
    char line[DUMP_LINE_SIZE];
    bool inResponse = false;
    while (DumpLineRead(fp, line)) {
        if (!inResponse) {
            inResponse = nullptr != strstr(line, "Response for IDENTIFY DEVICE ATA");
            continue;
        }
        unsigned long offset = 0;
        if (1 != HexWordsScan(line, &offset, 1, 8) || SCT_IDENTIFY_LINE_AFTER >= offset) {
            continue;
        }
        // The word offset, six words, then the seventh.
        unsigned long words[8];
        if (8 != HexWordsScan(line, words, 8, 4)) {
            return 0;
        }
        return (words[7] & 0x01) ? 1 : 0;
    }
    return 0;
}

int ORBADiskSctTemperatureGet(const char *path)
{
    using temperature::ORBA_UNIT;
    // The path goes to the tool as an argument: one that is not absolute could pass for an option.
    if (nullptr == path || '/' != path[0]) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (1 != ORBADiskSctCmdSupportFromCache(path)) {
        return -1;
    }
    // ATA PASS-THROUGH(16), PIO data-in, READ LOG EXT of log address 0xE0, one sector: the SCT status.
    FILE *fp = OLIBCPopen(ORBA_SG_RAW_TOOL, "r", "-r", "512", path, "85", "08", "0e", "00", "00", "00", "01", "00",
                          "e0", "00", "00", "00", "00", "00", "2f", "00", static_cast<char *>(nullptr));
    if (nullptr == fp) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    int celsius = ORBADiskSctStatusDumpTemperature(fp);
    if (!ToolFinished(fp)) {
        return -1;
    }
    return celsius;
}

int ORBADiskSctCmdSupport(const char *path)
{
    using support::ORBA_UNIT;
    if (nullptr == path || '/' != path[0]) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    if (1 != OLIBCConfKeyIsYes("support_sct_cmd") || 1 != ORBADiskIsSataDisk(path) ||
        1 == ORBADiskSctCmdIsOff(path)) {
        return 0;
    }
    FILE *fp = OLIBCPopen(ORBA_SG_SAT_IDENTIFY_TOOL, "r", path, static_cast<char *>(nullptr));
    if (nullptr == fp) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return 0;
    }
    int supported = ORBADiskSctIdentifyDumpSupport(fp);
    // A tool that failed printed nothing to go by.
    return ToolFinished(fp) ? supported : 0;
}

int ORBADiskSctCmdSupportFromCache(const char *path)
{
    using support::ORBA_UNIT;
    if (nullptr == path) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    int value = 0;
    if (0 != ORBADiskGetCacheInt(path, "sct_cmd_support", &value)) {
        if (OLIBC_ERR_READ != OLIBCErrGet() && OLIBC_ERR_BAD_PARAMETER != OLIBCErrGet()) {
            OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        }
        return 0;
    }
    return value;
}

int ORBADiskSctCmdIsOff(const char *path)
{
    using support::ORBA_UNIT;
    if (nullptr == path) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    int bits = 0;
    DISK_ACTION_LIST *pList = nullptr;
    if (0 > ORBADiskConfigDiskActionGet(path, &bits, &pList)) {
        ORBA_LOG(LOG_ERR, "Failed to get disk configure action.");
        DiskActionListFree(&pList);
        return 0;
    }
    DiskActionListFree(&pList);
    return (bits & (1 << DISK_ACTION_SCT_OFF)) ? 1 : 0;
}
