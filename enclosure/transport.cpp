// The real SMP transport: the only file of the library that includes the smp_utils header.
#include "enclosure/transport.h"

#include <new>
#include <scsi/smp_lib.h>

namespace {

// On success the target holds a heap object that only LinuxSmpClose frees; on failure pTarget is
// left unwritten, so its handle must not be relied on.
int LinuxSmpOpen(const char *szDevice, int subvalue, const char *szInitiatorParams, uint64_t sasAddr,
                 ORBA_SMP_TARGET *pTarget, int verbose)
{
    auto *pObj = new (std::nothrow) smp_target_obj{};
    if (nullptr == pObj) {
        return -1;
    }
    // smp_utils reads the initiator parameters as a string: none is the empty one, never NULL.
    if (0 != smp_initiator_open(szDevice, subvalue, nullptr == szInitiatorParams ? "" : szInitiatorParams, sasAddr,
                                pObj, verbose)) {
        delete pObj;
        return -1;
    }
    pTarget->pHandle = pObj;
    return 0;
}

int LinuxSmpSend(const ORBA_SMP_TARGET *pTarget, ORBA_SMP_REQ_RESP *pExchange, int verbose)
{
    // Zeroed first, so a result field that smp_send_req does not set reads 0, not stack garbage.
    smp_req_resp rr{};
    rr.request_len = pExchange->cbRequest;
    rr.request = pExchange->pRequest;
    rr.max_response_len = pExchange->cbMaxResponse;
    rr.response = pExchange->pResponse;
    int res = smp_send_req(static_cast<const smp_target_obj *>(pTarget->pHandle), &rr, verbose);
    // Copied back whatever res is, so a caller can still read the transport error after a failed
    // send.
    pExchange->cbActResponse = rr.act_response_len;
    pExchange->transportErr = rr.transport_err;
    return res;
}

int LinuxSmpClose(ORBA_SMP_TARGET *pTarget)
{
    auto *pObj = static_cast<smp_target_obj *>(pTarget->pHandle);
    // Cleared before the close, so a second close of the same target returns -1 and does not free
    // the object twice.
    pTarget->pHandle = nullptr;
    if (nullptr == pObj) {
        return -1;
    }
    int res = smp_initiator_close(pObj);
    // Freed even when the close reports failure, so a failed close cannot be retried.
    delete pObj;
    return res;
}

char *LinuxSmpFuncResStr(int funcRes, int cbBuf, char *szBuf)
{
    return smp_get_func_res_str(funcRes, cbBuf, szBuf);
}

}  // namespace

// A namespace-scope const has internal linkage in C++; this extern declaration lets other files
// link to the table.
extern const ORBA_ENC_TRANSPORT_OPS gOrbaEncTransportLinuxOps;
const ORBA_ENC_TRANSPORT_OPS gOrbaEncTransportLinuxOps = {LinuxSmpOpen, LinuxSmpSend, LinuxSmpClose,
                                                         LinuxSmpFuncResStr};

extern const ORBA_ENC_TRANSPORT_OPS *gpOrbaEncTransportOps;
// constinit sets the pointer before any dynamic initializer runs, yet leaves it writable for a
// replacement table.
constinit const ORBA_ENC_TRANSPORT_OPS *gpOrbaEncTransportOps = &gOrbaEncTransportLinuxOps;

const ORBA_ENC_TRANSPORT_OPS *ORBAEncTransportOps()
{
    return gpOrbaEncTransportOps;
}
