// NVMe identity and health through the system's nvme tool: raw identify-controller and SMART log
// data, and the fields this library takes out of them.
#include "hardware/nvme/nvme.h"

#include "core/capability.h"
#include "core/credentials.h"
#include "core/error.h"
#include "core/kv_read.h"
#include "core/popen.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <syslog.h>

int ORBANVMeCheckSupportNVMeSSD(const char *szDevice)
{
    // The null test comes first because strstr needs a valid string. The match may be anywhere in
    // the name, so nvme0n1 and /dev/nvme0n1 both pass.
    return nullptr != szDevice && 1 == OLIBCConfSupportNvme() && nullptr != strstr(szDevice, "nvme") ? 1 : 0;
}

// The buffer holds valid data only when 0 is returned; after a failed read it may be partly
// filled.
int ORBANVMeCmdRawBinaryGet(const char *szDevice, const char *szCommand, void *pBuf, int cbBuf)
{
    static constexpr const char ORBA_UNIT[] = "nvme_cmd_raw_binary_get";
    if (nullptr == szDevice || nullptr == szCommand || nullptr == pBuf || 1 > cbBuf) {
        ORBA_LOG(LOG_ERR, "Incorrect parameter");
        return -1;
    }
    char path[4096];
    if (0 > ORBANVMeDevPrefixAdd(szDevice, path, sizeof path)) {
        ORBA_LOG(LOG_ERR, "Failed to concatenate \"/dev/\"");
        return -1;
    }
    char *const argv[] = {const_cast<char *>("nvme"), const_cast<char *>(szCommand),
                          const_cast<char *>("--raw-binary"), path, nullptr};
    FILE *fp;
    {
        // The enclosing block limits the privileged section to starting the tool; reading and
        // closing the stream happen after it.
        ORBA_PRIVILEGED_SECTION(privileged);
        fp = OLIBCPopenv(ORBA_NVME_TOOL, "r", argv);
    }
    if (nullptr == fp) {
        ORBA_LOG(LOG_ERR, "Fail to exec: %s %s %s %s", argv[0], argv[1], argv[2], argv[3]);
        return -1;
    }
    // The result is kept in a variable so that the stream is closed after a failed read too.
    int rc = 0;
    // The whole buffer is read as one item, so a short answer counts as failure: 4000 bytes of an
    // expected 4096 make fread return 0.
    if (1 != fread(pBuf, cbBuf, 1, fp)) {
        ORBA_LOG(LOG_ERR, "fread failed");
        rc = -1;
    }
    // Whatever exit status the tool gives is taken; one that did not end by itself gave no data.
    if (0 > OLIBCPcloseExit(fp) && 0 == rc) {
        ORBA_LOG(LOG_ERR, "Fail to exec: %s %s %s %s", argv[0], argv[1], argv[2], argv[3]);
        rc = -1;
    }
    return rc;
}

int ORBANVMeIdentifyCtrlGet(const char *szDevice, unsigned char *pBuf)
{
    static constexpr const char ORBA_UNIT[] = "nvme_identify_ctrl_get";
    if (nullptr == szDevice || nullptr == pBuf) {
        ORBA_LOG(LOG_ERR, "Incorrect parameter");
        return -1;
    }
    if (0 > ORBANVMeCmdRawBinaryGet(szDevice, "--id-ctrl", pBuf, ORBA_NVME_IDENTIFY_SIZE)) {
        ORBA_LOG(LOG_ERR, "Get raw data from %s failed", szDevice);
        return -1;
    }
    return 0;
}

// Copies one text field and stops at a NUL, at the field's end or when the output is full. The
// 20-byte serial number in a 16-byte buffer is cut to 15 characters. Space padding is kept, so
// callers that compare or print the text must expect it.
int ORBANVMeIdentifyFieldCopy(const unsigned char *pIdentify, int offset, int length, char *szOut, int cbOut)
{
    // Bounded without adding the two: a sum of a length near INT_MAX and an offset would wrap.
    if (nullptr == pIdentify || nullptr == szOut || 1 > cbOut || 0 > offset || 0 > length ||
        ORBA_NVME_IDENTIFY_SIZE < offset || ORBA_NVME_IDENTIFY_SIZE - offset < length) {
        return -1;
    }
    // The fields are fixed-width and not terminated: never read past the field's own bytes.
    int n = length < cbOut - 1 ? length : cbOut - 1;
    const unsigned char *field = pIdentify + offset;
    // Only the n bytes that may be copied are searched, so neither the field nor the output is
    // overrun.
    const void *nul = memchr(field, '\0', n);
    if (nullptr != nul) {
        n = static_cast<int>(static_cast<const unsigned char *>(nul) - field);
    }
    memcpy(szOut, field, n);
    szOut[n] = '\0';
    return 0;
}

int ORBANVMeSmartLogTemperature(const unsigned char *pSmartLog)
{
    if (nullptr == pSmartLog) {
        return -1;
    }
    // The temperature is a little-endian Kelvin value in bytes 1 and 2: 0x37 and 0x01 make 0x0137,
    // which is 311, and 311 - 273 gives 38 degrees.
    return static_cast<int>(pSmartLog[1] | pSmartLog[2] << 8) - 273;
}

namespace {

// The identify data for one of the readers below, with the checks and lines they share, logged
// under the reader's own unit.
bool IdentifyRead(const char *ORBA_UNIT, const char *szDevice, bool blArgsOk, unsigned char *pIdentify)
{
    // The caller has already tested its output buffers and passes the verdict in blArgsOk, so bad
    // arguments are refused before the tool is run.
    if (nullptr == szDevice || !blArgsOk) {
        ORBA_LOG(LOG_ERR, "Incorrect parameter");
        return false;
    }
    if (0 > ORBANVMeIdentifyCtrlGet(szDevice, pIdentify)) {
        ORBA_LOG(LOG_ERR, "Fail to identify NVMe controllor");
        return false;
    }
    return true;
}

}  // namespace

int ORBANVMeFirmAndSerialRead(const char *szDevice, char *szFirm, int cbFirm, char *szSerial, int cbSerial)
{
    static constexpr const char ORBA_UNIT[] = "nvme_firm_and_serial_read";
    unsigned char identify[ORBA_NVME_IDENTIFY_SIZE];
    if (!IdentifyRead(ORBA_UNIT, szDevice,
                      nullptr != szFirm && nullptr != szSerial && 0 < cbFirm && 0 < cbSerial, identify)) {
        return -1;
    }
    // The results of the copies need no test: the buffers were checked above, and both fields end
    // well inside the 4096 bytes, at 24 and 72.
    ORBANVMeIdentifyFieldCopy(identify, ORBA_NVME_ID_SERIAL_OFFSET, ORBA_NVME_ID_SERIAL_LEN, szSerial, cbSerial);
    ORBANVMeIdentifyFieldCopy(identify, ORBA_NVME_ID_FIRMWARE_OFFSET, ORBA_NVME_ID_FIRMWARE_LEN, szFirm, cbFirm);
    return 0;
}

int ORBANVMeDiskModelGet(const char *szDevice, char *szModel, int cbModel)
{
    static constexpr const char ORBA_UNIT[] = "nvme_disk_model_get";
    unsigned char identify[ORBA_NVME_IDENTIFY_SIZE];
    if (!IdentifyRead(ORBA_UNIT, szDevice, nullptr != szModel && 0 < cbModel, identify)) {
        return -1;
    }
    // The field covers bytes 24 to 63, so a buffer of 41 bytes or more holds it whole.
    ORBANVMeIdentifyFieldCopy(identify, ORBA_NVME_ID_MODEL_OFFSET, ORBA_NVME_ID_MODEL_LEN, szModel, cbModel);
    return 0;
}

int ORBANVMeDiskVendorGet(const char *szDevice, char *szVendor, int cbVendor)
{
    static constexpr const char ORBA_UNIT[] = "nvme_disk_vendor_get";
    unsigned char identify[ORBA_NVME_IDENTIFY_SIZE];
    if (!IdentifyRead(ORBA_UNIT, szDevice, nullptr != szVendor && 0 < cbVendor, identify)) {
        return -1;
    }
    // Bytes 0 and 1 form the low half, the PCI vendor id, and bytes 2 and 3 the high half, the
    // subsystem vendor id. The cast keeps a top byte of 0x80 or more from being shifted into the
    // sign bit of an int.
    uint32_t ids = identify[0] | identify[1] << 8 | identify[2] << 16 | static_cast<uint32_t>(identify[3]) << 24;
    // Both halves must match, so a device with vendor id 0x1987 and another subsystem vendor goes
    // on to the file lookup.
    if (0x70531987 == ids) {
        snprintf(szVendor, cbVendor, "%s", "Orbalith");
        return 0;
    }
    char key[16];
    // The key is lower-case hex without padding: 0x1987 gives "0x1987" and 0x00AB gives "0xab".
    // The file's keys must be written the same way.
    snprintf(key, sizeof key, "%#x", ids & 0xFFFF);
    // A result of 0 counts as failure too, and the buffer is then cleared so that the caller never
    // sees a partial name.
    if (0 >= OLIBCFileGetKeyValue(ORBA_NVME_VENDOR_IDS_FILE, key, szVendor, cbVendor, 0)) {
        memset(szVendor, 0, cbVendor);
        ORBA_LOG(LOG_ERR, "Fail to get vendor name of %s", key);
        return -1;
    }
    return 0;
}

int ORBANVMeTemperatureGet(const char *szDevice)
{
    static constexpr const char ORBA_UNIT[] = "nvme_temperature_get";
    unsigned char log[ORBA_NVME_SMART_LOG_SIZE];
    // A null device is refused inside the call, and anything short of the full 512 bytes fails, so
    // the bytes parsed below were really read.
    if (0 > ORBANVMeCmdRawBinaryGet(szDevice, "smart-log", log, sizeof log)) {
        ORBA_LOG(LOG_ERR, "Can't get the smart-log raw binary");
        return -1;
    }
    return ORBANVMeSmartLogTemperature(log);
}
