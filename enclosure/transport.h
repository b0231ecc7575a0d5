// enclosure/transport.h — every device command of the enclosure library goes through one small table:
// the SCSI generic node of an expander's SES device (open, close, RECEIVE DIAGNOSTIC RESULTS, SEND
// DIAGNOSTIC, WRITE BUFFER), the SMP initiator of an expander's bsg node (open, one request, close,
// the text of a function result) and the LED ioctl of a host controller. The shipped program runs the
// real calls (libsgutils2, libsmputils1, ioctl); unit tests and the probe install a fake expander
// through enclosure/transport_testing.h, which only the fakes library defines. The SCSI commands
// return sg3_utils' result categories unchanged, so callers can tell "not ready" from "bad field".
#pragma once

#include <cstdint>

// sg3_utils result categories the library tells apart.
enum {
    ORBA_SG_CAT_CLEAN = 0,
    ORBA_SG_CAT_NOT_READY = 2,
    ORBA_SG_CAT_ILLEGAL_REQ = 5,
    ORBA_SG_CAT_UNIT_ATTENTION = 6,
    ORBA_SG_CAT_INVALID_OP = 9,
    ORBA_SG_CAT_ABORTED_COMMAND = 11,
    ORBA_SG_CAT_OTHER = -1,
};

// One SMP exchange, as smp_send_req takes it: request and response include room for the CRC.
struct ORBA_SMP_REQ_RESP {
    int cbRequest;
    unsigned char *pRequest;
    int cbMaxResponse;
    unsigned char *pResponse;
    int cbActResponse;  // -1: not known
    int transportErr;   // 0: none
};

// An open SMP initiator; what it holds belongs to the table that opened it.
struct ORBA_SMP_TARGET {
    void *pHandle;
};

struct ORBA_ENC_TRANSPORT_OPS {
    int (*pfnSgOpen)(const char *szDevice, int flags);  // as open(2)
    int (*pfnSgClose)(int fd);
    int (*pfnReceiveDiag)(int fd, bool pcv, int pageCode, void *pResp, int cbResp, bool noisy, int verbose);
    int (*pfnSendDiag)(int fd, int stCode, bool pf, void *pParam, int cbParam, bool noisy, int verbose);
    int (*pfnWriteBuffer)(int fd, int mode, int bufferId, int offset, void *pParam, int cbParam, bool noisy,
                          int verbose);
    // 0 with the target open, else -1.
    int (*pfnSmpOpen)(const char *szDevice, int subvalue, const char *szInitiatorParams, uint64_t sasAddr,
                      ORBA_SMP_TARGET *pTarget, int verbose);
    // 0, or smp_send_req's failure value; transport errors come back in the exchange.
    int (*pfnSmpSend)(const ORBA_SMP_TARGET *pTarget, ORBA_SMP_REQ_RESP *pExchange, int verbose);
    int (*pfnSmpClose)(ORBA_SMP_TARGET *pTarget);
    char *(*pfnSmpFuncResStr)(int funcRes, int cbBuf, char *szBuf);
    int (*pfnHostLedIoctl)(int fd, unsigned long request, void *pArg);
};

// The table in use.
const ORBA_ENC_TRANSPORT_OPS *ORBAEncTransportOps();
