// The real transport: the only file of the library that includes the sg3_utils and smp_utils headers.
#include "enclosure/transport.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <scsi/sg_cmds_basic.h>
#include <scsi/sg_lib.h>
#include <scsi/sg_cmds_extra.h>
#include <scsi/smp_lib.h>
#include <sys/ioctl.h>
#include <unistd.h>

static_assert(ORBA_SG_CAT_NOT_READY == SG_LIB_CAT_NOT_READY && ORBA_SG_CAT_ILLEGAL_REQ == SG_LIB_CAT_ILLEGAL_REQ &&
              ORBA_SG_CAT_UNIT_ATTENTION == SG_LIB_CAT_UNIT_ATTENTION &&
              ORBA_SG_CAT_INVALID_OP == SG_LIB_CAT_INVALID_OP &&
              ORBA_SG_CAT_ABORTED_COMMAND == SG_LIB_CAT_ABORTED_COMMAND);

namespace {

int LinuxSgOpen(const char *szDevice, int flags)
{
    return open(szDevice, flags | O_CLOEXEC);
}

int LinuxSgClose(int fd)
{
    return close(fd);
}

int LinuxReceiveDiag(int fd, bool pcv, int pageCode, void *pResp, int cbResp, bool noisy, int verbose)
{
    return sg_ll_receive_diag(fd, pcv, pageCode, pResp, cbResp, noisy, verbose);
}

int LinuxSendDiag(int fd, int stCode, bool pf, void *pParam, int cbParam, bool noisy, int verbose)
{
    return sg_ll_send_diag(fd, stCode, pf, false, false, false, 0, pParam, cbParam, noisy, verbose);
}

int LinuxWriteBuffer(int fd, int mode, int bufferId, int offset, void *pParam, int cbParam, bool noisy, int verbose)
{
    return sg_ll_write_buffer(fd, mode, bufferId, offset, pParam, cbParam, noisy, verbose);
}

int LinuxSmpOpen(const char *szDevice, int subvalue, const char *szInitiatorParams, uint64_t sasAddr,
                 ORBA_SMP_TARGET *pTarget, int verbose)
{
    auto *pObj = new (std::nothrow) smp_target_obj{};
    if (nullptr == pObj) {
        return -1;
    }
    if (0 != smp_initiator_open(szDevice, subvalue, szInitiatorParams, sasAddr, pObj, verbose)) {
        delete pObj;
        return -1;
    }
    pTarget->pHandle = pObj;
    return 0;
}

int LinuxSmpSend(const ORBA_SMP_TARGET *pTarget, ORBA_SMP_REQ_RESP *pExchange, int verbose)
{
    smp_req_resp rr{};
    rr.request_len = pExchange->cbRequest;
    rr.request = pExchange->pRequest;
    rr.max_response_len = pExchange->cbMaxResponse;
    rr.response = pExchange->pResponse;
    int res = smp_send_req(static_cast<const smp_target_obj *>(pTarget->pHandle), &rr, verbose);
    pExchange->cbActResponse = rr.act_response_len;
    pExchange->transportErr = rr.transport_err;
    return res;
}

int LinuxSmpClose(ORBA_SMP_TARGET *pTarget)
{
    auto *pObj = static_cast<smp_target_obj *>(pTarget->pHandle);
    pTarget->pHandle = nullptr;
    if (nullptr == pObj) {
        return -1;
    }
    int res = smp_initiator_close(pObj);
    delete pObj;
    return res;
}

char *LinuxSmpFuncResStr(int funcRes, int cbBuf, char *szBuf)
{
    return smp_get_func_res_str(funcRes, cbBuf, szBuf);
}

int LinuxHostLedIoctl(int fd, unsigned long request, void *pArg)
{
    return ioctl(fd, request, pArg);
}

}  // namespace

extern const ORBA_ENC_TRANSPORT_OPS gOrbaEncTransportLinuxOps;
const ORBA_ENC_TRANSPORT_OPS gOrbaEncTransportLinuxOps = {
    LinuxSgOpen,  LinuxSgClose,  LinuxReceiveDiag,    LinuxSendDiag,      LinuxWriteBuffer,
    LinuxSmpOpen, LinuxSmpSend, LinuxSmpClose, LinuxSmpFuncResStr, LinuxHostLedIoctl,
};

extern const ORBA_ENC_TRANSPORT_OPS *gpOrbaEncTransportOps;
constinit const ORBA_ENC_TRANSPORT_OPS *gpOrbaEncTransportOps = &gOrbaEncTransportLinuxOps;

const ORBA_ENC_TRANSPORT_OPS *ORBAEncTransportOps()
{
    return gpOrbaEncTransportOps;
}
