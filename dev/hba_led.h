// dev/hba_led.h — the LED of a disk slot wired to a SAS host controller: the controller driver's
// ioctl 0x1293 on the disk's /dev/sas<n> node, opened read-write, whose argument is the LED state
// itself (off 0, green 1, orange 2, orange blinking 3, green blinking 4), passed by value. One small
// table like the other device families: the shipped program runs the Linux calls; tests install a
// scripted node through dev/hba_led_testing.h, defined only in the fakes library.
#pragma once

#include <fcntl.h>

#define ORBA_HBA_LED_IOCTL 0x1293UL

struct ORBA_HBA_LED_OPS {
    int (*pfnOpen)(const char *szPath, int flags);  // as open(2)
    int (*pfnLedSet)(int fd, int led);              // ioctl ORBA_HBA_LED_IOCTL: its result, errno set on -1
    int (*pfnClose)(int fd);                        // as close(2)
};

// The table in use.
const ORBA_HBA_LED_OPS *ORBAHbaLedOps();

// One open /dev/sas<n> node; it closes through the table it was opened with.
class HbaLed {
public:
    // Opens read-write with O_CLOEXEC.
    explicit HbaLed(const char *szPath);
    ~HbaLed();
    HbaLed(const HbaLed &) = delete;
    HbaLed &operator=(const HbaLed &) = delete;

    explicit operator bool() const { return 0 <= fd_; }
    // The ioctl's result; -1 with EBADF on a node that failed to open.
    int Set(int led) const;

private:
    const ORBA_HBA_LED_OPS *ops_;
    int fd_;
};
