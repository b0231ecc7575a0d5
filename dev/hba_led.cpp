/*
 * Drives a slot's LED by passing the state number straight to the driver's ioctl, through a table
 * of calls that a handle picks up when it is built and keeps until its destructor closes the node.
 */
#include "dev/hba_led.h"

#include <cerrno>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

int LinuxOpen(const char *szPath, int flags)
{
    return open(szPath, flags);
}

int LinuxLedSet(int fd, int led)
{
    return ioctl(fd, ORBA_HBA_LED_IOCTL, static_cast<unsigned long>(led));
}

int LinuxClose(int fd)
{
    return close(fd);
}

}  // namespace

// A const at namespace scope has internal linkage unless declared extern first; without this line
// the testing header's name would not link.
extern const ORBA_HBA_LED_OPS gOrbaHbaLedLinuxOps;
const ORBA_HBA_LED_OPS gOrbaHbaLedLinuxOps = {LinuxOpen, LinuxLedSet, LinuxClose};

extern const ORBA_HBA_LED_OPS *gpOrbaHbaLedOps;
constinit const ORBA_HBA_LED_OPS *gpOrbaHbaLedOps = &gOrbaHbaLedLinuxOps;

const ORBA_HBA_LED_OPS *ORBAHbaLedOps()
{
    return gpOrbaHbaLedOps;
}

HbaLed::HbaLed(const char *szPath) : ops_(ORBAHbaLedOps()), fd_(-1)
{
    if (nullptr == szPath) {
        errno = EINVAL;
        return;
    }
    fd_ = ops_->pfnOpen(szPath, O_RDWR | O_CLOEXEC);
}

HbaLed::~HbaLed()
{
    if (0 <= fd_) {
        ops_->pfnClose(fd_);
    }
}

int HbaLed::Set(int led) const
{
    if (0 > fd_) {
        errno = EBADF;
        return -1;
    }
    return ops_->pfnLedSet(fd_, led);
}
