// hardware/system/platform.h — the platform's own devices: the BIOS device of the platform driver
// (expansion-unit support, the power-on schedule of the real-time clock, front-panel commands on
// models without a serial line), the front-panel microcontroller on its serial line or CDC-ACM link,
// and the geometry of an MTD flash device. Every operation opens its device and closes it again.
#pragma once

#include <cstdint>

#define ORBA_BIOS_DEVICE "/dev/orbabios"
#define ORBA_FRONT_PANEL_UART "/dev/ttyS1"
#define ORBA_FRONT_PANEL_ACM "/dev/ttyACM0"
#define ORBA_EXTERNAL_CONTROL_DEBUG "/tmp/hwexternalctl_dbg"

// ioctl requests of the BIOS device and MTD.
#define ORBA_BIOS_IOCTL_EBOX_SUPPORT 0x80044b29UL
#define ORBA_BIOS_IOCTL_POWER_SCHEDULE 0xc1344b13UL
#define ORBA_BIOS_IOCTL_FRONT_PANEL 0xc0904b01UL
#define ORBA_MTD_IOCTL_MEMGETINFO 0x80204d01UL

enum { ORBA_POWER_SCHEDULE_MAX = 100, ORBA_FRONT_PANEL_DATA_MAX = 127 };

typedef struct {
    uint8_t minute;   // 0..59
    uint8_t hour;     // 0..23
    uint8_t weekday;  // bits 0..6, one per day in order
} ORBA_POWER_ENTRY;

// The power-on schedule as the device takes it (308 bytes); entries in local time from the caller,
// in UTC on the device.
typedef struct {
    int32_t count;
    int32_t enabled;
    ORBA_POWER_ENTRY entries[ORBA_POWER_SCHEDULE_MAX];
} ORBA_POWER_SCHEDULE;
static_assert(sizeof(ORBA_POWER_SCHEDULE) == 308);

// A front-panel command as the device takes it (144 bytes).
typedef struct {
    int64_t code;
    int64_t value;     // the data's length
    char data[128];    // at most 127 bytes of data, the last byte always 0
} ORBA_FRONT_PANEL_CMD;
static_assert(sizeof(ORBA_FRONT_PANEL_CMD) == 144);

// Read-write descriptor of the BIOS device, or -1.
int ORBABiosDevOpen();
// 1 when expansion units behind port multipliers are supported (kept once it was 1), else 0.
int ORBAEBoxIsSupport();

// Sends the schedule (converted to UTC when enabled), then the front-panel command 0x5700 (enabled)
// or 0x5701. 0, or -1 (0x0D00 for NULL or a count outside 0..100; nothing is sent then).
int ORBAAutoPowerOnSet(const ORBA_POWER_SCHEDULE *pSchedule);
// The UTC schedule of a local-time one, shiftSeconds being the local offset west of UTC in effect.
void ORBAPowerScheduleToUtc(const ORBA_POWER_SCHEDULE *pLocal, ORBA_POWER_SCHEDULE *pUtc, long shiftSeconds);
// The offset west of UTC of the current local time, daylight saving included.
long ORBAPowerScheduleShiftGet();

// A front-panel command: through the BIOS device or, with supportuart2, as characters on the serial
// line; also on the CDC-ACM link for the LED codes where the model has one. Control types 1..8 and
// 101..104. 0 or the device's answer, -1 on failure.
int ORBAHWExternalControl(int code, int64_t value, const void *pData, int type);
// The characters the serial line receives for a code.
const char *ORBAFrontPanelUartText(int code, int *pLength);

// MEMGETINFO of the MTD device into pBuf (at least 32 bytes). 0, or -1.
int ORBAMTDGetDeviceInfo(const char *szPath, void *pBuf, int cbBuf);
