// fuzz-links: orbaenc orbahw_fakes
// The DISCOVER LIST answer of an expander as the phy enumeration takes it over SMP. The expander is
// found in a private /sys (its sas_address under class/sas_device); the transport hands back the
// input as the response, the first input byte telling how many dwords it claims to have sent (255:
// not known). Whatever the answer holds, the enumeration gives -1 or at most 40 phys in rising order
// of descriptor, each with a device type that fits three bits.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "dev/sys_roots_testing.h"
#include "enclosure/discovery.h"
#include "enclosure/transport_testing.h"
#include "tests/fuzz/fuzz_scratch.h"

namespace {

constexpr unsigned long long kAddress = 0x500e004aaaaaaa3fULL;
std::vector<uint8_t> gAnswer;
int gClaimed = -1;

int Open(const char *, int, const char *, uint64_t, ORBA_SMP_TARGET *pTarget, int)
{
    pTarget->pHandle = &gAnswer;
    return 0;
}

int Send(const ORBA_SMP_TARGET *pTarget, ORBA_SMP_REQ_RESP *pExchange, int)
{
    Check(&gAnswer == pTarget->pHandle);
    memset(pExchange->pResponse, 0, static_cast<size_t>(pExchange->cbMaxResponse));
    if (!gAnswer.empty()) {
        memcpy(pExchange->pResponse, gAnswer.data(),
               std::min(gAnswer.size(), static_cast<size_t>(pExchange->cbMaxResponse)));
    }
    pExchange->cbActResponse = gClaimed;
    return 0;
}

int Close(ORBA_SMP_TARGET *) { return 0; }

char *FuncResStr(int, int cbBuf, char *szBuf)
{
    if (0 < cbBuf) {
        szBuf[0] = '\0';
    }
    return szBuf;
}

const ORBA_ENC_TRANSPORT_OPS kTransport{Open, Send, Close, FuncResStr};

// The private /sys with one expander, made once per process.
void SysOnce()
{
    static const bool made = [] {
        const std::string &scratch = ScratchFilePath("encdisc");
        const std::string root = scratch.substr(0, scratch.rfind('/'));
        // The roots are kept by pointer: the strings live as long as the process.
        static const std::string sys = root + "/sys";
        static const std::string proc = root + "/proc";
        const std::string device = sys + "/class/sas_device/expander-0:0";
        for (const std::string &dir : {sys, sys + "/class", sys + "/class/sas_device", device, sys + "/class/bsg"}) {
            mkdir(dir.c_str(), 0755);
        }
        WriteAll(device + "/sas_address", "0x500e004aaaaaaa3f\n");
        mkdir(proc.c_str(), 0755);
        ORBASysRootsInstall(sys.c_str(), proc.c_str());
        return true;
    }();
    (void)made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    SysOnce();
    ORBAEncTransportOpsInstall(&kTransport);
    gClaimed = 0 == size || 255 == data[0] ? -1 : data[0] * 4;
    gAnswer.assign(data + std::min<size_t>(size, 1), data + size);
    ORBA_SMP_PHY_LIST *pList = nullptr;
    const int rc = ORBASMPExpanderPhyEnum(kAddress, &pList);
    Check(0 == rc || -1 == rc);
    int n = 0;
    int last = -1;
    for (const ORBA_SMP_PHY_LIST *p = pList; nullptr != p; p = p->pNext) {
        Check(last < p->phyId && ORBA_SMP_DISCOVER_LIST_MAX_DESCRIPTORS > p->phyId);
        Check(0 <= p->attachedDevType && 7 >= p->attachedDevType);
        last = p->phyId;
        ++n;
    }
    Check(ORBA_SMP_DISCOVER_LIST_MAX_DESCRIPTORS >= n);
    Check(0 == rc || nullptr == pList);
    ORBASMPExpanderPhyListFree(pList);
    ORBAEncTransportOpsInstall(nullptr);
    return 0;
}
