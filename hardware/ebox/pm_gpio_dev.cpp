/*
 * Writes and reads a GPIO register file through a replaceable pair of functions. Callers fetch the
 * table from ORBAPmGpioOps, which answers whatever gpOrbaPmGpioOps points to at that moment. That
 * pointer starts at RealWrite and RealRead and is the only state shared here.
 */
#include "hardware/ebox/pm_gpio_dev.h"

#include "core/fd.h"
#include "core/kv_read.h"
#include "core/retry_io.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

int RealWrite(const char *szGpioPath, unsigned int word)
{
    UniqueFd fd(open(szGpioPath, O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        return 0;
    }
    char text[16];
    int len = snprintf(text, sizeof text, "0x%x", word);
    // The word is one command: part of it is another word, so a short write is a failed one.
    ssize_t n = OLIBCProcWrite(fd.get(), text, static_cast<size_t>(len));
    return len == n && 0 == fd.Close() ? 1 : 0;
}

int RealRead(const char *szGpioPath, unsigned int *pValue)
{
    char value[32];
    if (0 >= OLIBCFileGetKeyValue(szGpioPath, "gpio", value, sizeof value, 0)) {
        return 0;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long parsed = strtoul(value, &end, 16);
    // Text without a hexadecimal number, or one too large for unsigned long, fails and leaves
    // *pValue untouched.
    if (end == value || 0 != errno) {
        return 0;
    }
    *pValue = static_cast<unsigned int>(parsed);
    return 1;
}

}  // namespace

extern const ORBA_PM_GPIO_OPS gOrbaPmGpioLinuxOps;
const ORBA_PM_GPIO_OPS gOrbaPmGpioLinuxOps = {RealWrite, RealRead};

extern const ORBA_PM_GPIO_OPS *gpOrbaPmGpioOps;
constinit const ORBA_PM_GPIO_OPS *gpOrbaPmGpioOps = &gOrbaPmGpioLinuxOps;

const ORBA_PM_GPIO_OPS *ORBAPmGpioOps()
{
    return gpOrbaPmGpioOps;
}
