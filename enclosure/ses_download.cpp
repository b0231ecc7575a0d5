#include "enclosure/ses_download.h"

#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <syslog.h>

#include "core/all_io.h"
#include "core/error.h"
#include "core/fd.h"
#include "dev/sg_dev.h"

// The lines of this unit carry the error state right after their text.
#define SES_LOG_STATE(fmt, ...)                                                                 \
    syslog(LOG_ERR, "%s:%d " fmt "[0x%04X %s:%d]", ORBA_UNIT, __LINE__, ##__VA_ARGS__, OLIBCErrGet(), \
           OLIBCErrorGetFile(), OLIBCErrorGetLine())

static constexpr const char ORBA_UNIT[] = "ses_write_buffer";

namespace {

// The image read whole into pBuf (ORBA_SES_IMAGE_MAX bytes): its length (at least 1), or -1 (logged).
// A name that is no regular file (a FIFO would stall the upgrade) cannot be opened as an image.
ssize_t ImageRead(const char *szImage, unsigned char *pBuf)
{
    UniqueFd fd{open(szImage, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    struct stat st{};
    if (!fd || 0 != fstat(fd.get(), &st) || !S_ISREG(st.st_mode)) {
        SES_LOG_STATE("failed to open firmware file:%s", szImage);
        return -1;
    }
    // A short read never sends a truncated image: read until the end or the buffer is full. An
    // empty file is no image: the device would take a download with nothing in it as done.
    ssize_t cb = OrbaReadAll(fd.get(), pBuf, ORBA_SES_IMAGE_MAX);
    if (0 >= cb) {
        SES_LOG_STATE("failed to read from firmware file:%s", szImage);
        return -1;
    }
    if (ORBA_SES_IMAGE_MAX <= cb) {
        SES_LOG_STATE("firmware %s size should smaller than %d", szImage, ORBA_SES_IMAGE_MAX);
        return -1;
    }
    return cb;
}

void RefusalLog(int rc, const char *szDevice)
{
    switch (rc) {
    case ORBA_SG_CAT_NOT_READY:
        SES_LOG_STATE("Write buffer failed, device not ready, device:%s", szDevice);
        break;
    case ORBA_SG_CAT_ILLEGAL_REQ:
        SES_LOG_STATE("bad field in Write buffer cdb, device:%s", szDevice);
        break;
    case ORBA_SG_CAT_UNIT_ATTENTION:
        SES_LOG_STATE("Write buffer not done, unit attention, device:%s", szDevice);
        break;
    case ORBA_SG_CAT_INVALID_OP:
        SES_LOG_STATE("Write buffer command not supported, device:%s", szDevice);
        break;
    case ORBA_SG_CAT_ABORTED_COMMAND:
        SES_LOG_STATE("Write buffer, aborted command, device:%s", szDevice);
        break;
    default:
        SES_LOG_STATE("Write buffer failed res=%d, device:%s", rc, szDevice);
        break;
    }
}

}  // namespace

int ORBASESFirmwareUpdate(const char *szDevice, const char *szImage, int type)
{
    return ORBASESWriteBuffer(szDevice, szImage, ORBA_SES_WRITE_BUFFER_MODE_DOWNLOAD, type);
}

int ORBASESWriteBuffer(const char *szDevice, const char *szImage, int mode, int type)
{
    if (nullptr == szDevice) {
        return -1;
    }
    // The type is the buffer id: only the firmware and the configuration buffers take an image.
    if (ORBA_SES_IMAGE_FIRMWARE != type && ORBA_SES_IMAGE_CONFIG != type) {
        SES_LOG_STATE("firmware type is not supported, device:%s", szDevice);
        return -1;
    }
    std::unique_ptr<unsigned char[]> buffer{new (std::nothrow) unsigned char[ORBA_SES_IMAGE_MAX]()};
    if (!buffer) {
        SES_LOG_STATE("failed to allocate memory for buffer");
        return -1;
    }
    ssize_t cbImage = 0;
    if (nullptr != szImage && 0 > (cbImage = ImageRead(szImage, buffer.get()))) {
        return -1;
    }
    SgDev dev{szDevice, O_RDWR | O_NONBLOCK};
    if (!dev) {
        SES_LOG_STATE("failed to open device %s", szDevice);
        return -1;
    }
    int rc = dev.WriteBuffer(mode, type, 0, buffer.get(), static_cast<int>(cbImage), true, 0);
    if (ORBA_SG_CAT_CLEAN != rc) {
        RefusalLog(rc, szDevice);
        return -1;
    }
    return 0;
}
