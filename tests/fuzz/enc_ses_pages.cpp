// fuzz-links: orbaenc orbahw_fakes
// The SES configuration and status pages of an expander's SES device as the enclosure status read
// takes them, each page as the device answers it: the first two input bytes tell how many of the
// rest form the configuration page (page 1), the others the status page (page 2). Whatever the pages
// claim, the read gives -1 or a status whose counts match its arrays and whose board location is 0,
// 1 or 2; the board-location read agrees with it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dev/sg_dev_testing.h"
#include "enclosure/ses_pages.h"
#include "tests/fuzz/fuzz_scratch.h"

namespace {

constexpr int kFd = 97;
std::vector<uint8_t> gConfig;
std::vector<uint8_t> gStatus;

int Open(const char *, int) { return kFd; }
int Close(int) { return 0; }

int ReceiveDiag(int fd, bool, int pageCode, void *pResp, int cbResp, bool, int)
{
    const std::vector<uint8_t> *pPage = 1 == pageCode ? &gConfig : 2 == pageCode ? &gStatus : nullptr;
    if (kFd != fd || nullptr == pPage || 0 > cbResp) {
        return ORBA_SG_CAT_ILLEGAL_REQ;
    }
    memset(pResp, 0, static_cast<size_t>(cbResp));
    if (!pPage->empty()) {
        memcpy(pResp, pPage->data(), std::min(pPage->size(), static_cast<size_t>(cbResp)));
    }
    return ORBA_SG_CAT_CLEAN;
}

const ORBA_SG_DEV_OPS kPages = [] {
    ORBA_SG_DEV_OPS ops = gOrbaSgDevLinuxOps;
    ops.pfnOpen = Open;
    ops.pfnClose = Close;
    ops.pfnReceiveDiag = ReceiveDiag;
    return ops;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ORBASgDevOpsInstall(&kPages);
    const size_t cbConfig = 2 > size ? 0 : std::min<size_t>(size - 2, (size_t{data[0]} << 8) | data[1]);
    const uint8_t *pRest = data + std::min<size_t>(size, 2);
    gConfig.assign(pRest, pRest + cbConfig);
    gStatus.assign(pRest + cbConfig, data + size);

    ORBA_SES_ENCLOSURE_STATUS *pStatus = nullptr;
    const int rc = ORBASESEnclosureStatusGet("/dev/sg9", &pStatus);
    Check(0 == rc || -1 == rc);
    int loc = -7;
    const int locRc = ORBASESBoardLocGet("/dev/sg9", &loc);
    Check(rc == locRc);
    if (0 == rc) {
        Check(nullptr != pStatus);
        Check(0 <= pStatus->coolingNumber && 0 <= pStatus->powerNumber);
        Check(0 == pStatus->coolingNumber || (nullptr != pStatus->pCoolingSpeed && nullptr != pStatus->pCoolingOk &&
                                              nullptr != pStatus->pCoolingSpeedCode));
        Check(0 == pStatus->powerNumber || nullptr != pStatus->pPowerOk);
        for (int i = 0; i < pStatus->coolingNumber; ++i) {
            Check(0 <= pStatus->pCoolingSpeed[i]);
        }
        Check(0 <= pStatus->boardLocation && 2 >= pStatus->boardLocation);
        Check(loc == pStatus->boardLocation);
        ORBASESEnclosureStatusFree(pStatus);
    } else {
        Check(-7 == loc);
    }
    ORBASgDevOpsInstall(nullptr);
    return 0;
}
