// Stand-ins for the steps whose units are not part of this build yet. A stand-in never reports work it
// did not do: it fails loudly and says why. Each function here goes away when its unit comes in.
#include "updater/updater_steps_pending.h"

#include "core/error.h"

static constexpr const char ORBA_UNIT[] = "updater_steps_pending";

namespace {

void NotAvailable(const char *szStep)
{
    ORBA_LOG(LOG_ERR, "%s is not available in this build", szStep);
}

}  // namespace

int UPDTPrecheck()
{
    NotAvailable("the precheck");
    return 62;
}
