// The KPTI mitigation is a setting of each node of an HA pair. Before an upgrade the active node
// copies its own to the passive node, so both run the upgraded system with the same mitigation; a
// setting that cannot be copied stops the upgrade before it starts.
#include "updater/updater_hook_pre_lib.h"

#include <json-c/json.h>

#include "core/error.h"
#include "core/guards.h"
#include "core/kv_read.h"
#include "core/popen.h"
#include "ha/ha_status.h"

static constexpr const char ORBA_UNIT[] = "updater_hook_pre_lib";

namespace {

// The local setting from the web API: 1 with *pEnabled, or 0 after the line that says why.
int LocalKptiGet(int *pEnabled)
{
    FILE *fp = OLIBCPopen("/usr/orba/bin/orbawebapi", "r", "--exec", "api=ORBA.Core.Hardware.SpectreMeltdown",
                          "method=get", "version=1", nullptr);
    if (nullptr == fp) {
        ORBA_LOG(LOG_ERR, "Failed to get KPTI setting");
        return 0;
    }
    char *szOut = nullptr;
    const size_t cb = UPDTPipeReadAll(fp, &szOut);
    OrbaUniqueMalloc<char> out{szOut};
    // A tool that did not end by itself gave no answer, as one that never ran, however whole its
    // output looks.
    if (0 > OLIBCPcloseExit(fp)) {
        ORBA_LOG(LOG_ERR, "Failed to get KPTI setting");
        return 0;
    }
    if (1 >= cb) {
        ORBA_LOG(LOG_ERR, "Failed to read process output");
        return 0;
    }
    json_object *root = json_tokener_parse(szOut);
    json_object *data = nullptr;
    json_object *value = nullptr;
    const bool blShape = nullptr != root && json_object_is_type(root, json_type_object) &&
                         json_object_object_get_ex(root, "data", &data) && json_object_is_type(data, json_type_object) &&
                         json_object_object_get_ex(data, "enable_spectre_meltdown_mitigation", &value) &&
                         json_object_is_type(value, json_type_boolean);
    if (blShape) {
        *pEnabled = json_object_get_boolean(value) ? 1 : 0;
    }
    json_object_put(root);
    if (!blShape) {
        ORBA_LOG(LOG_ERR, "Failed to check KPTI resposne");
        return 0;
    }
    return 1;
}

}  // namespace

int UPDTHookKptiSync()
{
    const int active = UPDTHaActiveNodeAnswer();
    if (1 != active) {
        return active;
    }
    ORBA_LOG(LOG_ERR, "Start synchronizing KPTI setting");
    // A pair whose state cannot be told (-1; an HA state read that fails here too) still copies.
    if (0 == HAHasPassiveServer()) {
        ORBA_LOG(LOG_ERR, "Cluster without passive server, skip synchronizing KPTI setting");
        return 0;
    }
    // A model whose capability cannot be read may well support the mitigation: its setting is then
    // one that could not be got, not one that needs no copy.
    const int supported =
        OrbaFileKeyAnswer("/etc.defaults/orbainfo.conf", "support_spectre_meltdown_mitigation", "yes");
    if (0 > supported) {
        ORBA_LOG(LOG_ERR, "Failed to get local KPTI setting");
        return -1;
    }
    if (0 == supported) {
        ORBA_LOG(LOG_ERR, "Do not support KPTI");
        return 0;
    }
    ORBA_LOG(LOG_ERR, "Retrieving KPTI setting");
    int enabled = 0;
    if (1 != LocalKptiGet(&enabled)) {
        ORBA_LOG(LOG_ERR, "Failed to get local KPTI setting");
        return -1;
    }
    ORBA_LOG(LOG_ERR, "KPTI setting: %s", enabled ? "enabled" : "disabled");
    ORBA_LOG(LOG_ERR, "Setting remote KPTI");
    if (0 == UPDTHaRemoteWebApiSet(enabled)) {
        ORBA_LOG(LOG_ERR, "Failed to set remote KPTI");
        return -1;
    }
    ORBA_LOG(LOG_ERR, "Succeeded in synchronizing KPTI setting");
    return 0;
}
