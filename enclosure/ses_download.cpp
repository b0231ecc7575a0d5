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

static constexpr const char ORBA_UNIT[] = "ses_write_buffer";

namespace {

// The image read whole into pBuf (ORBA_SES_IMAGE_MAX bytes): its length (at least 1), or -1 (logged).
// A name that is no regular file (a FIFO would stall the upgrade) cannot be opened as an image.
ssize_t ImageRead(const char *szImage, unsigned char *pBuf)
{
    UniqueFd fd{open(szImage, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    struct stat st{};
    if (!fd || 0 != fstat(fd.get(), &st) || !S_ISREG(st.st_mode)) {
        ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "failed to open firmware file:%s", szImage);
        return -1;
    }
    // A short read never sends a truncated image: read until the end or the buffer is full. An
    // empty file is no image: the device would take a download with nothing in it as done.
    ssize_t cb = OrbaReadAll(fd.get(), pBuf, ORBA_SES_IMAGE_MAX);
    if (0 >= cb) {
        ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "failed to read from firmware file:%s", szImage);
        return -1;
    }
    if (ORBA_SES_IMAGE_MAX <= cb) {
        ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "firmware %s size should smaller than %d", szImage, ORBA_SES_IMAGE_MAX);
        return -1;
    }
    return cb;
}

void RefusalLog(int rc, const char *szDevice)
{
    switch (rc) {
    case ORBA_SG_CAT_NOT_READY:
        ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "Write buffer failed, device not ready, device:%s", szDevice);
        break;
    case ORBA_SG_CAT_ILLEGAL_REQ:
        ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "bad field in Write buffer cdb, device:%s", szDevice);
        break;
    case ORBA_SG_CAT_UNIT_ATTENTION:
        ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "Write buffer not done, unit attention, device:%s", szDevice);
        break;
    case ORBA_SG_CAT_INVALID_OP:
        ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "Write buffer command not supported, device:%s", szDevice);
        break;
    case ORBA_SG_CAT_ABORTED_COMMAND:
        ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "Write buffer, aborted command, device:%s", szDevice);
        break;
    default:
        ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "Write buffer failed res=%d, device:%s", rc, szDevice);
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
        ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "firmware type is not supported, device:%s", szDevice);
        return -1;
    }
    std::unique_ptr<unsigned char[]> buffer{new (std::nothrow) unsigned char[ORBA_SES_IMAGE_MAX]()};
    if (!buffer) {
        ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "failed to allocate memory for buffer");
        return -1;
    }
    ssize_t cbImage = 0;
    if (nullptr != szImage && 0 > (cbImage = ImageRead(szImage, buffer.get()))) {
        return -1;
    }
    SgDev dev{szDevice, O_RDWR | O_NONBLOCK};
    if (!dev) {
        ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "failed to open device %s", szDevice);
        return -1;
    }
    int rc = dev.WriteBuffer(mode, type, 0, buffer.get(), static_cast<int>(cbImage), true, 0);
    if (ORBA_SG_CAT_CLEAN != rc) {
        RefusalLog(rc, szDevice);
        return -1;
    }
    return 0;
}
