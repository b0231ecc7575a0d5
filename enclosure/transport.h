// enclosure/transport.h — the SMP initiator of an expander's bsg node (open, one request, close, the
// text of a function result) through one small table. The shipped program runs smp_utils' calls;
// unit tests, the probe and the test build install a fake expander through
// enclosure/transport_testing.h, which only the fakes library defines. The SES device's SCSI commands
// are the SCSI generic table's (dev/sg_dev.h).
#pragma once

#include <cstdint>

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
    // 0 with the target open, else -1.
    int (*pfnSmpOpen)(const char *szDevice, int subvalue, const char *szInitiatorParams, uint64_t sasAddr,
                      ORBA_SMP_TARGET *pTarget, int verbose);
    // 0, or smp_send_req's failure value; transport errors come back in the exchange.
    int (*pfnSmpSend)(const ORBA_SMP_TARGET *pTarget, ORBA_SMP_REQ_RESP *pExchange, int verbose);
    int (*pfnSmpClose)(ORBA_SMP_TARGET *pTarget);
    char *(*pfnSmpFuncResStr)(int funcRes, int cbBuf, char *szBuf);
};

// The table in use.
const ORBA_ENC_TRANSPORT_OPS *ORBAEncTransportOps();
