// The Linux calls of the SCSI generic table: the only file of the libraries that includes the
// sg3_utils headers.
#include "dev/sg_dev.h"

#include <cerrno>
#include <linux/hdreg.h>
#include <scsi/scsi_ioctl.h>
#include <scsi/sg_cmds_basic.h>
#include <scsi/sg_cmds_extra.h>
#include <scsi/sg_lib.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Callers get the sg3_utils results unchanged and compare them with the ORBA_SG_CAT_ values, which
// are defined without the library's headers; the build stops here if the two sets differ.
static_assert(ORBA_SG_CAT_NOT_READY == SG_LIB_CAT_NOT_READY && ORBA_SG_CAT_ILLEGAL_REQ == SG_LIB_CAT_ILLEGAL_REQ &&
              ORBA_SG_CAT_UNIT_ATTENTION == SG_LIB_CAT_UNIT_ATTENTION &&
              ORBA_SG_CAT_INVALID_OP == SG_LIB_CAT_INVALID_OP &&
              ORBA_SG_CAT_ABORTED_COMMAND == SG_LIB_CAT_ABORTED_COMMAND && ORBA_SG_CAT_TIMEOUT == SG_LIB_CAT_TIMEOUT);

namespace {

int LinuxOpen(const char *szPath, int flags)
{
    return open(szPath, flags);
}

int LinuxClose(int fd)
{
    return close(fd);
}

int LinuxSgIo(int fd, sg_io_hdr_t *pHdr)
{
    return ioctl(fd, SG_IO, pHdr);
}

int LinuxDriveCmd(int fd, unsigned char *pArgs)
{
    return ioctl(fd, HDIO_DRIVE_CMD, pArgs);
}

int LinuxIdentityGet(int fd, unsigned char *pIdentity)
{
    return ioctl(fd, HDIO_GET_IDENTITY, pIdentity);
}

int LinuxScsiSendCommand(int fd, void *pBlock)
{
    return ioctl(fd, SCSI_IOCTL_SEND_COMMAND, pBlock);
}

int LinuxReceiveDiag(int fd, bool pcv, int pageCode, void *pResp, int cbResp, bool noisy, int verbose)
{
    return sg_ll_receive_diag(fd, pcv, pageCode, pResp, cbResp, noisy, verbose);
}

int LinuxSendDiag(int fd, int stCode, bool pf, void *pParam, int cbParam, bool noisy, int verbose)
{
    // The fixed arguments leave the default self-test and both offline bits off and ask for no
    // long timeout; a self-test can still be chosen through stCode.
    return sg_ll_send_diag(fd, stCode, pf, false, false, false, 0, pParam, cbParam, noisy, verbose);
}

int LinuxWriteBuffer(int fd, int mode, int bufferId, int offset, void *pParam, int cbParam, bool noisy, int verbose)
{
    return sg_ll_write_buffer(fd, mode, bufferId, offset, pParam, cbParam, noisy, verbose);
}

}  // namespace

extern const ORBA_SG_DEV_OPS gOrbaSgDevLinuxOps;
// The entries are matched by position. LinuxDriveCmd and LinuxIdentityGet have the same signature,
// so swapping them would compile and send the wrong ioctl.
const ORBA_SG_DEV_OPS gOrbaSgDevLinuxOps = {
    LinuxOpen,        LinuxClose,       LinuxSgIo,     LinuxDriveCmd,    LinuxIdentityGet,
    LinuxScsiSendCommand, LinuxReceiveDiag, LinuxSendDiag, LinuxWriteBuffer,
};

extern const ORBA_SG_DEV_OPS *gpOrbaSgDevOps;
// constinit sets the slot before any constructor runs, so even a handle built during static
// initialization finds a table.
constinit const ORBA_SG_DEV_OPS *gpOrbaSgDevOps = &gOrbaSgDevLinuxOps;

const ORBA_SG_DEV_OPS *ORBASgDevOps()
{
    return gpOrbaSgDevOps;
}

SgDev::SgDev(const char *szPath, int flags) : ops_(ORBASgDevOps()), fd_(-1)
{
    if (nullptr == szPath) {
        errno = EINVAL;
        return;
    }
    fd_ = ops_->pfnOpen(szPath, flags | O_CLOEXEC);
}

SgDev::~SgDev()
{
    if (0 <= fd_) {
        ops_->pfnClose(fd_);
    }
}

namespace {

// The check every command of a handle makes first: an open node and a buffer where one is needed.
bool Usable(int fd, const void *p)
{
    if (0 > fd || nullptr == p) {
        // When both are wrong, the descriptor is the one reported.
        errno = 0 > fd ? EBADF : EINVAL;
        return false;
    }
    return true;
}

}  // namespace

int SgDev::Io(sg_io_hdr_t *pHdr) const
{
    if (!Usable(fd_, pHdr)) {
        return -1;
    }
    // SG_IO expects 'S' here. It is filled in the caller's own header and only over a 0; another
    // value goes to the driver as given.
    if (0 == pHdr->interface_id) {
        pHdr->interface_id = 'S';
    }
    return ops_->pfnSgIo(fd_, pHdr);
}

int SgDev::DriveCmd(unsigned char *pArgs) const
{
    // No length is checked: HDIO_DRIVE_CMD writes its data behind the 4 argument bytes, pArgs[3]
    // sectors of 512, so one sector needs a buffer of 516 bytes.
    return Usable(fd_, pArgs) ? ops_->pfnDriveCmd(fd_, pArgs) : -1;
}

int SgDev::IdentityGet(unsigned char *pIdentity) const
{
    // The buffer must hold the 512 bytes of an ATA identity block.
    return Usable(fd_, pIdentity) ? ops_->pfnIdentityGet(fd_, pIdentity) : -1;
}

int SgDev::ScsiSendCommand(void *pBlock) const
{
    return Usable(fd_, pBlock) ? ops_->pfnScsiSendCommand(fd_, pBlock) : -1;
}

int SgDev::ReceiveDiag(bool pcv, int pageCode, void *pResp, int cbResp, bool noisy, int verbose) const
{
    // The sg3_utils calls return a category, so an unusable handle or buffer gives
    // ORBA_SG_CAT_OTHER instead of -1, with errno set by Usable.
    return Usable(fd_, pResp) ? ops_->pfnReceiveDiag(fd_, pcv, pageCode, pResp, cbResp, noisy, verbose)
                              : ORBA_SG_CAT_OTHER;
}

// A parameter list may be empty (a download of no bytes), so only the descriptor is checked here.
int SgDev::SendDiag(int stCode, bool pf, void *pParam, int cbParam, bool noisy, int verbose) const
{
    // this is never null, so it passes the buffer half of the check and only the descriptor
    // counts.
    return Usable(fd_, this) ? ops_->pfnSendDiag(fd_, stCode, pf, pParam, cbParam, noisy, verbose)
                             : ORBA_SG_CAT_OTHER;
}

int SgDev::WriteBuffer(int mode, int bufferId, int offset, void *pParam, int cbParam, bool noisy, int verbose) const
{
    // As in SendDiag, a null pParam is let through; pParam and cbParam must agree, since nothing
    // here compares them.
    return Usable(fd_, this) ? ops_->pfnWriteBuffer(fd_, mode, bufferId, offset, pParam, cbParam, noisy, verbose)
                             : ORBA_SG_CAT_OTHER;
}
