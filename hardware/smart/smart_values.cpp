// The SMART values and thresholds sectors and the attributes in them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include "core/error.h"
#include "dev/sg_dev.h"
#include "hardware/smart/smart_command.h"
#include "hardware/smart/smart_data.h"

namespace {

// Words of the values sector that a big-endian host would swap: the revision, the offline data
// collection time, the short and extended self-test times.
constexpr int kSwappedWords[] = {0, 364, 368, 375};

// Looks an attribute up by id in a values sector and returns its raw value as an int. A null
// sector and an id that no entry carries both give -1.
int AttrValueGet(const unsigned char *values, int id)
{
    if (nullptr == values) {
        return -1;
    }
    for (int i = 0; i < SMART_ATTRIBUTE_COUNT; ++i) {
        SMART_ATTRIBUTE_ENTRY entry;
        // The entry is copied out because its place in the sector need not be aligned for the
        // struct.
        memcpy(&entry, values + SMART_ATTRIBUTE_OFFSET + i * sizeof entry, sizeof entry);
        if (id != entry.id) {
            continue;
        }
        char text[SMART_RAW_TEXT_SIZE] = "";
        // The number goes through the decimal text, so both temperature getters receive what the
        // parser prints for their ids: the first raw byte, 0 to 255.
        SmartAttribRawValueParse(text, &entry);
        return static_cast<int>(strtol(text, nullptr, 10));
    }
    return -1;
}

namespace raw_value {
constexpr const char ORBA_UNIT[] = "smartctl/smartctl_attrib_raw_value_parse";
}

}  // namespace

int SmartValuesRead(const char *path, int fd, unsigned char *buf)
{
    SMART_COMMAND_INTERFACE pfn = SmartCommandInterfaceGet(path);
    // The SAS interface is refused before any command is sent, so a caller gets -1 for such a
    // disk.
    if (sas_command_interface == pfn || nullptr == buf) {
        return -1;
    }
    if (0 != pfn(fd, SMART_CMD_READ_VALUES, buf)) {
        return -1;
    }
    if (SmartIsBigEndian()) {
        for (int at : kSwappedWords) {
            SmartByteSwap16(buf + at);
        }
        for (int i = 0; i < SMART_ATTRIBUTE_COUNT; ++i) {
            // The + 1 steps over the one-byte id to the 16-bit word that follows it in each entry.
            SmartByteSwap16(buf + SMART_ATTRIBUTE_OFFSET + i * sizeof(SMART_ATTRIBUTE_ENTRY) + 1);
        }
    }
    return 0;
}

int SmartDataRead(const char *path, unsigned char *values, unsigned char *thresholds)
{
    if (nullptr == path || nullptr == values) {
        syslog(LOG_ERR, "%s(%d) Bad parameter", __func__, __LINE__);
        return -1;
    }
    SgDev dev(path, O_RDONLY | O_NONBLOCK);
    if (!dev) {
        syslog(LOG_ERR, "%s(%d) open device %s fail", __func__, __LINE__, path);
        return -1;
    }
    // The second read runs only when the first one failed; one success is enough.
    if (0 != SmartValuesRead(path, dev.fd(), values) && 0 != SmartValuesRead(path, dev.fd(), values)) {
        syslog(LOG_ERR, "%s(%d) read value %s fail", __func__, __LINE__, path);
        return -1;
    }
    // Null thresholds ask for the values alone, which are already in place here.
    if (nullptr == thresholds) {
        return 0;
    }
    SMART_COMMAND_INTERFACE pfn = SmartCommandInterfaceGet(path);
    // The thresholds count as read only if all bytes of the sector add up to 0 modulo 256. On
    // failure the values buffer stays filled although the result is -1.
    if (sas_command_interface == pfn || 0 != pfn(dev.fd(), SMART_CMD_READ_THRESHOLDS, thresholds) ||
        0 != SmartSectorChecksum(thresholds)) {
        syslog(LOG_ERR, "%s(%d) read threshhold %s fail", __func__, __LINE__, path);
        return -1;
    }
    return 0;
}

int SmartTemperatureAttrGet(const unsigned char *values)
{
    return AttrValueGet(values, SMART_ATTR_TEMPERATURE);
}

int SmartAirflowTemperatureAttrGet(const unsigned char *values)
{
    return AttrValueGet(values, SMART_ATTR_AIRFLOW_TEMPERATURE);
}

// Writes the raw value as decimal text and returns the same number. The text buffer must hold
// SMART_RAW_TEXT_SIZE bytes.
long long SmartAttribRawValueParse(char *text, const SMART_ATTRIBUTE_ENTRY *entry)
{
    using raw_value::ORBA_UNIT;
    if (nullptr == text || nullptr == entry) {
        ORBA_LOG(LOG_ERR, "Invalid input !");
        return -1;
    }
    // For the two temperature ids only the first raw byte is taken: raw bytes 35, 0, 20, 0, 45, 0
    // give 35, where the six-byte number below would be huge.
    if (SMART_ATTR_AIRFLOW_TEMPERATURE == entry->id || SMART_ATTR_TEMPERATURE == entry->id) {
        snprintf(text, SMART_RAW_TEXT_SIZE, "%d", entry->raw[0]);
        return entry->raw[0];
    }
    long long value = 0;
    // The six bytes are least significant first, so the loop starts at the last: 0x10, 0x27, 0, 0,
    // 0, 0 becomes 0x2710, which is 10000.
    for (int i = 5; i >= 0; --i) {
        value = (value << 8) | entry->raw[i];
    }
    snprintf(text, SMART_RAW_TEXT_SIZE, "%lld", value);
    return value;
}

int SmartSasTemperaturePageParse(const unsigned char *page, int cbReceived)
{
    enum { TEMPERATURE_AT = 9, HEADER = 4, PAGE_TEMPERATURE = 0x0D };
    // Byte 9 must lie within both the bytes received and the page's own length, which bytes 2 and
    // 3 give without the 4-byte header. A length of 6 ends the page at 10 and passes; 5 ends it at
    // 9 and is refused.
    if (nullptr == page || TEMPERATURE_AT >= cbReceived ||
        TEMPERATURE_AT >= HEADER + ((page[2] << 8) | page[3])) {
        return -1;
    }
    // A reading of 0 is accepted only from page 0x0D; the mask drops the top two bits, which are
    // not part of the page code.
    if (0 == page[TEMPERATURE_AT] && PAGE_TEMPERATURE != (page[0] & 0x3F)) {
        return -1;
    }
    return page[TEMPERATURE_AT];
}

unsigned char SmartSectorChecksum(const unsigned char *sector)
{
    unsigned char sum = 0;
    for (int i = 0; i < SMART_SECTOR_SIZE; ++i) {
        sum = static_cast<unsigned char>(sum + sector[i]);
    }
    return sum;
}

void SmartByteSwap16(unsigned char *p)
{
    unsigned char first = p[0];
    p[0] = p[1];
    p[1] = first;
}

// The constant 0 makes SmartValuesRead leave the sector's words in the order they were read.
int SmartIsBigEndian()
{
    return 0;
}
