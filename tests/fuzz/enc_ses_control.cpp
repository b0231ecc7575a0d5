// fuzz-links: orbaenc
// The SES configuration and status pages as the element control reads them, from a device that says
// what it likes. Input: operation, element number, value, a flag byte (bit 0: every SEND DIAGNOSTIC
// fails), the configuration page's length (2 bytes, big-endian), the configuration page, and the
// status page (the rest). Whatever the pages claim, the control page sent back is no longer than
// the status page buffer and no longer than the status page read, and it differs from what was read
// in one element's four bytes at most.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dev/sg_dev_testing.h"
#include "enclosure/ses_control.h"
#include "enclosure/ses_pages.h"

namespace {

constexpr int kFd = 917;

std::vector<uint8_t> gConfig;
std::vector<uint8_t> gStatus;
bool gblSendFails = false;
int gSends = 0;
int gReceiveSize = 0;  // the size of the status buffer the last read filled

int Open(const char *, int) { return kFd; }
int Close(int fd) { return kFd == fd ? 0 : (errno = EBADF, -1); }
int SgIo(int, sg_io_hdr_t *) { abort(); }
int DriveCmd(int, unsigned char *) { abort(); }
int IdentityGet(int, unsigned char *) { abort(); }
int ScsiSendCommand(int, void *) { abort(); }
int WriteBuffer(int, int, int, int, void *, int, bool, int) { abort(); }

int ReceiveDiag(int fd, bool, int pageCode, void *pResp, int cbResp, bool, int)
{
    if (kFd != fd || nullptr == pResp || 0 > cbResp) {
        abort();
    }
    const std::vector<uint8_t> &page = 1 == pageCode ? gConfig : gStatus;
    memcpy(pResp, page.data(), std::min<size_t>(page.size(), cbResp));
    if (2 == pageCode) {
        gReceiveSize = cbResp;
    }
    return 0;
}

int SendDiag(int fd, int stCode, bool pf, void *pParam, int cbParam, bool, int)
{
    if (kFd != fd || 0 != stCode || !pf || nullptr == pParam || 0 > cbParam) {
        abort();
    }
    // Never more than the buffer the status page was read into, nor than the page claims.
    if (cbParam > ORBA_SES_PAGE_BUFFER || cbParam > gReceiveSize) {
        abort();
    }
    const auto *p = static_cast<const uint8_t *>(pParam);
    if (4 > cbParam || cbParam > p[2] * 256 + p[3] + 4) {
        abort();
    }
    // What the device sent, zeros after it; one element's bytes may differ.
    int first = -1;
    int last = -1;
    for (int i = 0; i < cbParam; ++i) {
        uint8_t read = i < static_cast<int>(gStatus.size()) ? gStatus[i] : 0;
        if (read != p[i]) {
            first = -1 == first ? i : first;
            last = i;
        }
    }
    if (-1 != first && (8 > first || (first - 8) / 4 != (last - 8) / 4)) {
        abort();
    }
    ++gSends;
    return gblSendFails ? ORBA_SG_CAT_NOT_READY : 0;
}

const ORBA_SG_DEV_OPS kOps = {Open,     Close,       SgIo,        DriveCmd, IdentityGet,
                              ScsiSendCommand, ReceiveDiag, SendDiag, WriteBuffer};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (6 > size) {
        return 0;
    }
    gpOrbaSgDevOps = &kOps;
    const int operation = data[0] % (ORBA_SES_CTL_OPERATION_MAX + 2);
    const int element = data[1];
    const int value = static_cast<int8_t>(data[2]);
    gblSendFails = data[3] & 0x01;
    size_t cbConfig = std::min<size_t>(data[4] * 256 + data[5], size - 6);
    gConfig.assign(data + 6, data + 6 + cbConfig);
    gStatus.assign(data + 6 + cbConfig, data + size);

    gSends = 0;
    gReceiveSize = 0;
    int rc = ORBASESSendEncCtl("/dev/sg0", operation, element, value);
    if (rc < -1 || rc > 1 || (1 == rc && ORBA_SES_CTL_SLOT_POWER != operation)) {
        abort();
    }
    // One send when it worked, every attempt when the device refused them all, none otherwise.
    if ((0 == rc && 1 != gSends) || (1 == rc && 0 != gSends) ||
        (-1 == rc && 0 != gSends && ORBA_SES_DIAG_ATTEMPTS != gSends) || (gblSendFails && 0 == rc)) {
        abort();
    }
    gSends = 0;
    rc = ORBASESDiskLedSet("/dev/sg0", element, value & 0x03);
    if ((0 == rc) != (1 == gSends && !gblSendFails)) {
        abort();
    }
    gpOrbaSgDevOps = &gOrbaSgDevLinuxOps;
    return 0;
}
