/*
 * Reads a device's serial numbers from small files into a caller's buffer, returning 0, or -1 on
 * failure. The kernel and custom serials share one reader, chosen by kind, which refuses a buffer
 * that is too small; the chassis serial has its own reader because its file lies in /tmp and must
 * pass a trust check first. The three functions at the end give these sources one common
 * signature.
 */
#include "core/dev_serial.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/all_io.h"
#include "core/marker.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/strutil.h"

static constexpr const char ORBA_UNIT[] = "dev_serial";

namespace {

// Buffers are declared one byte larger, 36 in all, to hold the terminating NUL.
constexpr int kSerialMax = 35;

}  // namespace

int ORBADevSerialFileRead(const char *szPath, char *buf, int cbBuf)
{
    if (nullptr == szPath || nullptr == buf || 0 >= cbBuf) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char szText[kSerialMax + 1] = "";
    const ssize_t cb = OrbaFileReadSmall(szPath, szText, sizeof szText);
    // The helper's -1 is reported as a failed open and any lower value as a failed read; both
    // leave the caller's buffer untouched.
    if (-1 == cb) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    if (0 > cb) {
        OLIBC_ERR_SET(OLIBC_ERR_READ);
        return -1;
    }
    // The serial is text: it ends at a NUL, and one that starts with it is empty.
    size_t len = strlen(szText);
    // Just one trailing newline is dropped: "AB12\n" shrinks from 5 to 4 characters, and a file
    // holding only a newline becomes empty and is reported as not found below.
    if (0 < len && '\n' == szText[len - 1]) {
        szText[--len] = '\0';
    }
    if (0 == len) {
        memset(buf, 0, static_cast<size_t>(cbBuf));
        OLIBC_ERR_SET(OLIBC_ERR_NOT_FOUND);
        return -1;
    }
    // A cut serial names another device: the caller gets nothing rather than a part.
    if (len >= static_cast<size_t>(cbBuf)) {
        memset(buf, 0, static_cast<size_t>(cbBuf));
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // The extra byte is the NUL. "AB12" therefore needs cbBuf of at least 5; with 4 the check
    // above has already refused it.
    memcpy(buf, szText, len + 1);
    return 0;
}

int ORBADevSerialNumberGet(char *buf, int cbBuf, int kind)
{
    // An unknown kind is refused here, so the choice below can treat everything but the kernel
    // kind as custom.
    if (nullptr == buf || 0 >= cbBuf || (ORBA_DEV_SERIAL_KERNEL != kind && ORBA_DEV_SERIAL_CUSTOM != kind)) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return ORBADevSerialFileRead(ORBA_DEV_SERIAL_KERNEL == kind ? ORBA_DEV_SERIAL_KERNEL_FILE
                                                                : ORBA_DEV_SERIAL_CUSTOM_FILE,
                                 buf, cbBuf);
}

int ORBADevChassisSerialFileRead(const char *szPath, char *buf, int cbBuf)
{
    if (nullptr == szPath || nullptr == buf || 0 >= cbBuf) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // Anyone may create files in /tmp: a link, a FIFO (whose open would wait for a writer) or
    // another user's file there is not the platform's serial.
    UniqueFile fp = OrbaTrustedFileOpen(szPath);
    if (!fp) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    char szLine[kSerialMax + 1];
    // fgets stores at most 35 characters, newline included, and returns null for an empty file
    // too, which is thus a read error here and not a missing serial.
    if (nullptr == fgets(szLine, sizeof szLine, fp.get())) {
        OLIBC_ERR_SET(OLIBC_ERR_READ);
        return -1;
    }
    // The result is used as the length left after trimming; a negative one is passed on as -1
    // without setting an error here.
    const int len = OLIBCStrTrim(szLine, nullptr, nullptr);
    if (0 > len) {
        return -1;
    }
    if (0 == len) {
        OLIBC_ERR_SET(OLIBC_ERR_NOT_FOUND);
        return -1;
    }
    snprintf(buf, static_cast<size_t>(cbBuf), "%s", szLine);
    return 0;
}

int ORBADevChassisSerialGet(char *buf, int cbBuf)
{
    return ORBADevChassisSerialFileRead(ORBA_DEV_CHASSIS_SERIAL_FILE, buf, cbBuf);
}

int ORBADevSerialReaderKernel(char *buf, int cbBuf) { return ORBADevSerialNumberGet(buf, cbBuf, ORBA_DEV_SERIAL_KERNEL); }
int ORBADevSerialReaderCustom(char *buf, int cbBuf) { return ORBADevSerialNumberGet(buf, cbBuf, ORBA_DEV_SERIAL_CUSTOM); }
int ORBADevSerialReaderChassis(char *buf, int cbBuf) { return ORBADevChassisSerialGet(buf, cbBuf); }
