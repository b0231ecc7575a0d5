// hardware/smart/smart_data.h — what the command interfaces read from a disk: its firmware revision
// and serial number (ATA IDENTIFY data, or the SCSI INQUIRY data and unit serial number page of a
// SAS disk), its SMART values and thresholds sectors and the attributes in them.
#pragma once

#include <cstdint>

// One attribute entry of the SMART values sector, as the disk lays it out.
typedef struct __attribute__((packed)) {
    unsigned char id;
    uint16_t flags;
    unsigned char current;
    unsigned char worst;
    unsigned char raw[6];  // little-endian
    unsigned char reserved;
} SMART_ATTRIBUTE_ENTRY;
static_assert(12 == sizeof(SMART_ATTRIBUTE_ENTRY));

enum {
    SMART_ATTRIBUTE_OFFSET = 2,  // behind the 2-byte revision
    SMART_ATTRIBUTE_COUNT = 30,
    SMART_RAW_TEXT_SIZE = 16,    // the text SmartAttribRawValueParse prints into
    SMART_ATTR_AIRFLOW_TEMPERATURE = 190,
    SMART_ATTR_TEMPERATURE = 194,
};

// Firmware (at least 9 bytes) and serial number (at least 21 bytes) of the disk; NVMe disks from
// their identify data. The serial loses its outer blanks and has "_" for inner ones; with flag 0 a
// masked serial of a maker-branded hard disk shows "1" for a "0" in its fourth place. 0, or -1.
int DoSmartFirmAndSerialRead(const char *path, char *firmware, int fwLen, char *serial, int serialLen, int flag);
int SmartFirmAndSerialRead(const char *path, char *firmware, int fwLen, char *serial, int serialLen);
int SmartSerialRead(const char *path, char *serial, int len);

// An ATA identify string of len bytes (at most 64) with the bytes of each word swapped and the outer
// white space dropped, into dst (len + 1 bytes).
void SmartAtaStringFormat(char *dst, const unsigned char *identifyText, int len);

// The SMART values sector of the open disk at path: 0, or -1 (always for a SAS disk).
int SmartValuesRead(const char *path, int fd, unsigned char *buf);
// Opens the disk and reads its values (a second time when the first read fails) and, with a
// thresholds buffer, its thresholds (which must sum to 0). 0, or -1.
int SmartDataRead(const char *path, unsigned char *values, unsigned char *thresholds);

// The value of attribute 194 / 190 in a values sector, -1 when absent.
int SmartTemperatureAttrGet(const unsigned char *values);
int SmartAirflowTemperatureAttrGet(const unsigned char *values);
// The raw value (the first raw byte for the temperature attributes, all six bytes little-endian for
// the others), also printed into text (SMART_RAW_TEXT_SIZE bytes); -1 for NULL arguments.
long long SmartAttribRawValueParse(char *text, const SMART_ATTRIBUTE_ENTRY *entry);

// The temperature of a SAS disk's temperature log page (0x0D) of which cbReceived bytes arrived:
// byte 9, bounded by the page length and the bytes received; a 0 counts only on a page that says it is
// the temperature page. Degrees Celsius, or -1.
int SmartSasTemperaturePageParse(const unsigned char *page, int cbReceived);

// The 8-bit sum of a 512-byte sector; 0 for an intact one.
unsigned char SmartSectorChecksum(const unsigned char *sector);
void SmartByteSwap16(unsigned char *p);
int SmartIsBigEndian();
