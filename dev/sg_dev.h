// dev/sg_dev.h — SCSI generic and ATA devices through one small table: open and close of an sg or
// block node; the raw pass-through for command blocks the caller builds itself (SG_IO with its
// sg_io_hdr, HDIO_DRIVE_CMD, HDIO_GET_IDENTITY, SCSI_IOCTL_SEND_COMMAND); and the sg3_utils commands
// of the enclosure's SES device (RECEIVE DIAGNOSTIC RESULTS, SEND DIAGNOSTIC, WRITE BUFFER), which
// return sg3_utils' result categories unchanged so callers can tell "not ready" from "bad field".
// The shipped program runs the Linux calls; unit tests, the probe and the test build install a
// scripted device (dev/sg_dev_testing.h, defined only in the fakes library).
#pragma once

#include <fcntl.h>
#include <scsi/sg.h>

// sg3_utils result categories the libraries tell apart.
enum {
    ORBA_SG_CAT_CLEAN = 0,
    ORBA_SG_CAT_NOT_READY = 2,
    ORBA_SG_CAT_ILLEGAL_REQ = 5,
    ORBA_SG_CAT_UNIT_ATTENTION = 6,
    ORBA_SG_CAT_INVALID_OP = 9,
    ORBA_SG_CAT_ABORTED_COMMAND = 11,
    ORBA_SG_CAT_TIMEOUT = 33,
    ORBA_SG_CAT_OTHER = -1,
};

// The time-out sg3_utils gives the commands below (they take none of their own).
enum { ORBA_SG_LIB_TIMEOUT_MS = 60000 };

// SCSI_IOCTL_SEND_COMMAND's parameter block: two lengths, then the command bytes followed by inLen
// bytes to send; the device's answer (outLen bytes) comes back over the command bytes.
struct ORBA_SCSI_SEND_COMMAND_HDR {
    unsigned int inLen;
    unsigned int outLen;
};

struct ORBA_SG_DEV_OPS {
    int (*pfnOpen)(const char *szPath, int flags);  // as open(2)
    int (*pfnClose)(int fd);                        // as close(2)
    // ioctl SG_IO: 0 once the command ran (its outcome is in status, host_status, driver_status,
    // the sense bytes and resid), or -1 with errno when it could not be issued.
    int (*pfnSgIo)(int fd, sg_io_hdr_t *pHdr);
    // ioctl HDIO_DRIVE_CMD: pArgs holds command, sector number, feature, sector count and then
    // count × 512 bytes of data; 0, or -1 with errno.
    int (*pfnDriveCmd)(int fd, unsigned char *pArgs);
    // ioctl HDIO_GET_IDENTITY into 512 bytes: 0, or -1 with errno.
    int (*pfnIdentityGet)(int fd, unsigned char *pIdentity);
    // ioctl SCSI_IOCTL_SEND_COMMAND with a block that starts with ORBA_SCSI_SEND_COMMAND_HDR.
    int (*pfnScsiSendCommand)(int fd, void *pBlock);
    // sg3_utils' sg_ll_receive_diag, sg_ll_send_diag (no self-test bits, no long duration) and
    // sg_ll_write_buffer: a result category.
    int (*pfnReceiveDiag)(int fd, bool pcv, int pageCode, void *pResp, int cbResp, bool noisy, int verbose);
    int (*pfnSendDiag)(int fd, int stCode, bool pf, void *pParam, int cbParam, bool noisy, int verbose);
    int (*pfnWriteBuffer)(int fd, int mode, int bufferId, int offset, void *pParam, int cbParam, bool noisy,
                          int verbose);
};

// The table in use.
const ORBA_SG_DEV_OPS *ORBASgDevOps();

// One open sg or block node. It closes through the table it was opened with, so a table replaced
// while the node is open never receives a descriptor it did not hand out. Every command on a node
// that failed to open fails with EBADF (-1; the sg3_utils commands give ORBA_SG_CAT_OTHER).
class SgDev {
public:
    // Opens with O_CLOEXEC added to flags.
    explicit SgDev(const char *szPath, int flags = O_RDONLY | O_NONBLOCK);
    ~SgDev();
    SgDev(const SgDev &) = delete;
    SgDev &operator=(const SgDev &) = delete;

    explicit operator bool() const { return 0 <= fd_; }
    // For the calls whose interface takes the descriptor itself.
    int fd() const { return fd_; }

    int Io(sg_io_hdr_t *pHdr) const;
    int DriveCmd(unsigned char *pArgs) const;
    int IdentityGet(unsigned char *pIdentity) const;
    int ScsiSendCommand(void *pBlock) const;
    int ReceiveDiag(bool pcv, int pageCode, void *pResp, int cbResp, bool noisy, int verbose) const;
    int SendDiag(int stCode, bool pf, void *pParam, int cbParam, bool noisy, int verbose) const;
    int WriteBuffer(int mode, int bufferId, int offset, void *pParam, int cbParam, bool noisy, int verbose) const;

private:
    const ORBA_SG_DEV_OPS *ops_;
    int fd_;
};
