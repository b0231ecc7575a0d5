// The BIOS device, the front panel and MTD geometry.
#include "hardware/system/platform.h"

#include "core/capability.h"
#include "core/error.h"
#include "core/file.h"
#include "core/sleep.h"
#include "hardware/system/platform_dev.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <syslog.h>

namespace {

// One open platform device, closed through the table it was opened with.
class DevFd {
public:
    DevFd(const char *szPath, int flags) : ops_(ORBAPlatformDevOps()), fd_(ops_->pfnOpen(szPath, flags)) {}
    // A copy would close the same descriptor a second time.
    DevFd(const DevFd &) = delete;
    DevFd &operator=(const DevFd &) = delete;
    ~DevFd()
    {
        if (0 <= fd_) {
            ops_->pfnClose(fd_);
        }
    }
    explicit operator bool() const { return 0 <= fd_; }
    int get() const { return fd_; }

private:
    // Must stay declared before fd_: members are initialised in declaration order, and fd_ is
    // opened through this pointer.
    const ORBA_PLATFORM_DEV_OPS *ops_;  // closes through the table it opened with
    int fd_;
};

// Only a positive answer is kept here; while it is 0, the next call asks the device again.
int gEboxSupported = 0;

bool ValidControlType(int type)
{
    return (1 <= type && 8 >= type) || (101 <= type && 104 >= type);
}

// The CDC-ACM link's character of an LED code, or 0.
char AcmChar(int code)
{
    // Indexed by code - 0x5200, so 0x5205 gives '1', where the serial line gets "LA1" for the same
    // code.
    static constexpr char kChars[] = {'8', ':', ';', '7', '9', '1', '2', '3'};
    return 0x5200 <= code && 0x5207 >= code ? kChars[code - 0x5200] : '\0';
}

int SupportAcm()
{
    // The setting is read once per process; a later change to the configuration is not seen.
    static int cache = -1;
    if (0 > cache) {
        cache = OLIBCConfKeyIsYes("support_acm");
    }
    return cache;
}

}  // namespace

// The caller owns the descriptor and has to close it, unlike the DevFd users below.
int ORBABiosDevOpen()
{
    return ORBAPlatformDevOps()->pfnOpen(ORBA_BIOS_DEVICE, O_RDWR);
}

int ORBAEBoxIsSupport()
{
    if (1 == gEboxSupported) {
        return 1;
    }
    DevFd fd(ORBA_BIOS_DEVICE, O_RDWR);
    if (!fd) {
        return 0;
    }
    int answer = 0;
    // Answers 0 and 3 both mean no support, and a failed request is treated the same way.
    if (0 <= ORBAPlatformDevOps()->pfnIoctl(fd.get(), ORBA_BIOS_IOCTL_EBOX_SUPPORT, &answer) && 0 != answer &&
        3 != answer) {
        gEboxSupported = 1;
    }
    return gEboxSupported;
}

// Finds the daylight saving part by reading the current wall clock again as standard time. In a
// zone one hour east during summer, timezone is -3600 and the second reading lies 3600 seconds
// later, so the result is -7200.
long ORBAPowerScheduleShiftGet()
{
    // Sets the global timezone used below, which localtime_r is not required to do.
    tzset();
    time_t now = time(nullptr);
    struct tm local;
    long dst = 0;
    if (nullptr != localtime_r(&now, &local) && 0 < local.tm_isdst) {
        struct tm standard = local;
        standard.tm_isdst = 0;
        time_t again = mktime(&standard);
        // If mktime fails, dst stays 0 and the standard offset is used.
        if (static_cast<time_t>(-1) != again) {
            dst = static_cast<long>(again - now);
        }
    }
    return timezone - dst;
}

void ORBAPowerScheduleToUtc(const ORBA_POWER_SCHEDULE *pLocal, ORBA_POWER_SCHEDULE *pUtc, long shift)
{
    memset(pUtc, 0, sizeof *pUtc);
    pUtc->count = pLocal->count;
    pUtc->enabled = pLocal->enabled;
    // Bounds the loop to the array; the count copied above stays as the caller gave it.
    int count = 0 > pLocal->count ? 0 : ORBA_POWER_SCHEDULE_MAX < pLocal->count ? ORBA_POWER_SCHEDULE_MAX : pLocal->count;
    for (int i = 0; i < count; ++i) {
        const ORBA_POWER_ENTRY &in = pLocal->entries[i];
        ORBA_POWER_ENTRY &out = pUtc->entries[i];
        // Division truncates towards zero, so minutes and hours of the shift carry the same sign.
        // With -19800 (5:30 east), 10:15 gives m = -15, which borrows an hour and leaves minute
        // 45; the hour becomes 9 - 5 = 4, so 04:45 UTC.
        int m = in.minute + static_cast<int>((shift % 3600) / 60);
        int hour = in.hour;
        if (0 > m) {
            hour -= 1;
        } else if (59 < m) {
            hour += 1;
        }
        out.minute = static_cast<uint8_t>((m + 60) % 60);
        // The added 24 makes day 1 the same day. With a shift of -7200, 01:00 gives h = 23, so day
        // 0 and hour 23 of the day before.
        int h = hour + 24 + static_cast<int>(shift / 3600);
        // A zone more than a day east (POSIX allows offsets up to 24:59) takes h below 0: the day
        // and hour are those of a floor division, never a negative remainder cut to a byte.
        int day = 0 <= h ? h / 24 : (h - 23) / 24;
        out.hour = static_cast<uint8_t>(h - day * 24);
        int days = day - 1;  // -1 the day before, 0 the same day, 1 the day after
        int mask = 0;
        for (int bit = 0; bit < 7; ++bit) {
            if (0 != (in.weekday & (1 << bit))) {
                // Weekdays rotate with the day shift. The inner + 7 keeps the index from going
                // negative: bit 0 moved back one day becomes bit 6.
                mask |= 1 << (((bit + days) % 7 + 7) % 7);
            }
        }
        out.weekday = static_cast<uint8_t>(mask);
    }
}

int ORBAAutoPowerOnSet(const ORBA_POWER_SCHEDULE *pSchedule)
{
    static constexpr const char ORBA_UNIT[] = "system/power_schedule";
    // Checked before the device is opened, because the count also bounds the entries that are
    // converted and sent.
    if (nullptr == pSchedule || 0 > pSchedule->count || ORBA_POWER_SCHEDULE_MAX < pSchedule->count) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    DevFd fd(ORBA_BIOS_DEVICE, O_RDWR);
    if (!fd) {
        return -1;
    }
    ORBA_POWER_SCHEDULE record;
    // A disabled schedule goes out with its times unconverted.
    if (0 == pSchedule->enabled) {
        record = *pSchedule;
    } else {
        ORBAPowerScheduleToUtc(pSchedule, &record, ORBAPowerScheduleShiftGet());
    }
    // A refused schedule returns here, so the front panel is not told of a state the device did
    // not take.
    if (0 > ORBAPlatformDevOps()->pfnIoctl(fd.get(), ORBA_BIOS_IOCTL_POWER_SCHEDULE, &record)) {
        return -1;
    }
    // The panel command's result does not change the return value: the schedule has been accepted
    // by then.
    ORBAHWExternalControl(0 == pSchedule->enabled ? 0x5701 : 0x5700, 0, nullptr, 3);
    return 0;
}

// Looks for an exact code first, then for the code's high byte. Any other code yields a single
// zero byte with length 1, so the caller still has one byte to write. The text is static and must
// not be freed.
const char *ORBAFrontPanelUartText(int code, int *pLength)
{
    struct Row {
        int code;
        const char *text;
    };
    static constexpr Row kRows[] = {
        {0x4002, "4"},   {0x4003, "5"},   {0x5100, "B"},   {0x5101, "@"}, {0x5102, "A"}, {0x5200, "8"},
        {0x5201, ":"},   {0x5202, ";"},   {0x5203, "7"},   {0x5204, "9"}, {0x5205, "LA1"}, {0x5206, "LA2"},
        {0x5207, "LA3"}, {0x5301, "3"},   {0x5302, "2"},   {0x5400, "1"}, {0x5500, "q"}, {0x5600, "p"},
        {0x5700, "s"},   {0x5701, "r"},   {0x5800, "u"},   {0x5801, "t"},
    };
    static constexpr char kZero[] = "";
    // Stays 1 for the high-byte matches and for the zero byte, whose strlen would be 0; table rows
    // replace it, with 3 for "LA1".
    int length = 1;
    const char *text = kZero;  // one zero byte
    bool found = false;
    for (const Row &row : kRows) {
        if (row.code == code) {
            text = row.text;
            length = static_cast<int>(strlen(text));
            found = true;
            break;
        }
    }
    if (!found) {
        // For example, 0x0912 has high byte 0x09 and gives ";", while 0x1001 gives "8".
        int high = (code >> 8) & 0xFF;
        if (0x09 == high || 0x11 == high) {
            text = ";";
        } else if (0x08 == high || 0x10 == high) {
            text = "8";
        }
    }
    if (nullptr != pLength) {
        *pLength = length;
    }
    return text;
}

// Sends one command over the BIOS device or the serial line, then the LED character over the
// CDC-ACM link if that applies. Failing to open either main device, or to set up or write the
// serial line, returns at once and skips the link.
int ORBAHWExternalControl(int code, int64_t value, const void *pData, int type)
{
    static constexpr const char ORBA_UNIT[] = "system/front_panel";
    const ORBA_PLATFORM_DEV_OPS *ops = ORBAPlatformDevOps();
    if (1 == OLIBCFileExist(ORBA_EXTERNAL_CONTROL_DEBUG)) {
        ORBA_LOG(LOG_ERR, "CheckControlType, type=%d", type);
    }
    if (!ValidControlType(type)) {
        ORBA_LOG(LOG_ERR, "CheckControlType failed, type=%d", type);
        return -1;
    }
    // value is the length of the data, so anything but 0 needs a buffer.
    if (0 != value && nullptr == pData) {
        return -1;
    }
    int result = 0;
    if (1 != OLIBCConfSupportUart2()) {
        // A negative value sends nothing on this path or on the serial one; result stays 0 and the
        // LED link below is still served.
        if (0 <= value) {
            ORBA_FRONT_PANEL_CMD cmd;
            memset(&cmd, 0, sizeof cmd);
            cmd.code = code;
            cmd.value = value;
            if (0 < value) {
                // The cap of 127 leaves the last of the 128 bytes at the 0 that memset put there.
                memcpy(cmd.data, pData, static_cast<size_t>(std::min<int64_t>(value, ORBA_FRONT_PANEL_DATA_MAX)));
            }
            DevFd fd(ORBA_BIOS_DEVICE, O_RDWR);
            if (!fd) {
                return -1;
            }
            // A failed request does not return here: its result is kept and the LED link is still
            // tried.
            result = ops->pfnIoctl(fd.get(), ORBA_BIOS_IOCTL_FRONT_PANEL, &cmd);
        }
    } else if (0 <= value) {
        int length = 0;
        const char *text = ORBAFrontPanelUartText(code, &length);
        // These two codes wait before the port is opened, so the caller is blocked for 1.2 or 0.6
        // seconds.
        if (0x5301 == code) {
            OrbaSleepMilliseconds(1200);
        } else if (0x5302 == code) {
            OrbaSleepMilliseconds(600);
        }
        // O_NOCTTY keeps the serial line from becoming the process's controlling terminal.
        DevFd fd(ORBA_FRONT_PANEL_UART, O_RDWR | O_NOCTTY);
        if (!fd) {
            // Saved first, because later calls may change errno before it is printed.
            int err = errno;
            syslog(LOG_ERR, "open uart2 error, error=(%d)%s", err, strerror(err));
            return -1;
        }
        if (0 != OLIBCSerialPortInit(fd.get())) {
            return -1;
        }
        if (0 >= ops->pfnWrite(fd.get(), text, length)) {
            int err = errno;
            syslog(LOG_ERR, "write to uart2 error, error=(%d)%s", err, strerror(err));
            return -1;
        }
    }
    char acm = AcmChar(code);
    if (1 == SupportAcm() && '\0' != acm) {
        DevFd fd(ORBA_FRONT_PANEL_ACM, O_RDWR | O_NOCTTY | O_NONBLOCK);
        // A failure on this link turns the result into -1 even when the main command went through.
        if (!fd || 1 != ops->pfnWrite(fd.get(), &acm, 1)) {
            syslog(LOG_ERR, "open CdcAcm error.");
            result = -1;
        }
    }
    return result;
}

int ORBAMTDGetDeviceInfo(const char *szPath, void *pBuf, int cbBuf)
{
    // 32 bytes is the size encoded in the MEMGETINFO request number, and the kernel writes that
    // much into the buffer.
    if (nullptr == szPath || nullptr == pBuf || 32 > cbBuf) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    // Cleared before the open, so a failed open leaves zeros rather than old contents.
    memset(pBuf, 0, cbBuf);
    DevFd fd(szPath, O_RDONLY);
    if (!fd) {
        syslog(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    if (0 > ORBAPlatformDevOps()->pfnIoctl(fd.get(), ORBA_MTD_IOCTL_MEMGETINFO, pBuf)) {
        syslog(LOG_ERR, "%s(%d): fail to get mtd size, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    return 0;
}
