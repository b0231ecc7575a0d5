// Stand-ins for the steps whose units are not part of this build yet. A stand-in never reports work it
// did not do: it fails loudly and says why. Each function here goes away when its unit comes in.
#include "updater/updater_steps_pending.h"

#include "core/error.h"

static constexpr const char ORBA_UNIT[] = "updater_steps_pending";

int UPDTExpansionFwUpdate()
{
    ORBA_LOG(LOG_ERR, "enclosure support is not available in this build: the firmware of the expansion "
                      "enclosures cannot be updated");
    return 66;
}
