/*
 * Sets the status LED of disk slots, along one of two paths: an SES element behind an expander, or
 * an ioctl on the disk's own node for a pseudo enclosure. ORBAEnclosureDiskLedHandlersSet must
 * fill a record's two handlers before the calls that dispatch through them, otherwise those calls
 * log and return -1. The ForModel calls check the model first and bypass the handlers when its
 * green differs. The HostSingle and HostAll calls enumerate afresh, pick the first internal
 * enclosure and dispatch on it while the list is still owned. Slots count from 1 throughout.
 */
#include "enclosure/disk_led.h"

#include <cstdio>
#include <memory>
#include <syslog.h>

#include "core/error.h"
#include "dev/hba_led.h"
#include "enclosure/enclosure_list.h"
#include "enclosure/model_tables.h"
#include "enclosure/ses_control.h"

namespace {

// The models whose green is SES value 3.
bool IsAlternateGreen(int model)
{
    // Both the single-slot and the all-slot ForModel calls take their decision from this list, so
    // adding a model here moves it to the SES path and changes its green in both.
    switch (model) {
    case ORBA_QK4925sas:
    case ORBA_QK7583sas:
    case ORBA_QKN4938sas:
    case ORBA_PN2859:
    case ORBA_QK2968sas:
    case ORBA_WK7596:
    case ORBA_QK4957sas:
        return true;
    default:
        return false;
    }
}

// The unit is taken as a reference to a char array, so a caller has to pass its local ORBA_UNIT
// array and not a plain pointer. A null record sets the bad-parameter error as well as being
// logged.
template <size_t N>
bool EnclosureGiven(const ENCLOSURE_INFO *pEncInfo, const char (&szUnit)[N], int line)
{
    if (nullptr != pEncInfo) {
        return true;
    }
    syslog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", szUnit, line, "((void *)0) != pEncInfo", 0);
    OLIBCErrSet(OLIBC_ERR_BAD_PARAMETER, szUnit, line);
    return false;
}
// A macro because ORBA_UNIT and __LINE__ must resolve in the calling function; each user therefore
// declares its own ORBA_UNIT first.
#define ORBA_ENCLOSURE_GIVEN(p) EnclosureGiven((p), ORBA_UNIT, __LINE__)

using SlotSetFn = int (*)(ENCLOSURE_INFO *, int, ORBA_DISK_LED);

// Slots 1 .. diskMax through fn, stopping at the first that fails.
int SesSlotsSet(ENCLOSURE_INFO *pEncInfo, ORBA_DISK_LED led, SlotSetFn fn)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_disk_led_set_all";
    if (!ORBA_ENCLOSURE_GIVEN(pEncInfo)) {
        return -1;
    }
    // Slots before the failing one keep their new state, as nothing is rolled back. A diskMax of 0
    // gives success without a call.
    for (int order = 1; order <= pEncInfo->diskMax; ++order) {
        if (0 != fn(pEncInfo, order, led)) {
            ORBA_LOG_ERR_STATE(LOG_ERR, "Set enclosure disk led failed.");
            return -1;
        }
    }
    return 0;
}

// Frees the whole enumerated list, including the ENCLOSURE_INFO that HeadUnitGet hands out.
struct ListFree {
    void operator()(ENCLOSURE_LIST *pList) const { ORBAEnclosureListFree(pList); }
};
using ListOwner = std::unique_ptr<ENCLOSURE_LIST, ListFree>;

// The first internal enclosure of a fresh enumeration: 0 with it (NULL when there is none), -1.
int HeadUnitGet(ListOwner &list, ENCLOSURE_INFO **ppInfo)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_disk_led_set_all";
    ENCLOSURE_LIST *pList = nullptr;
    *ppInfo = nullptr;
    // On failure the owner is left as it was and *ppInfo stays NULL, so callers must test the
    // return value to tell this from having no internal enclosure.
    if (0 > ORBAEnclosureListEnum(&pList)) {
        ORBA_LOG(LOG_ERR, "ORBAEnclosureListEnum() failed.");
        return -1;
    }
    // Ownership passes to the caller's list before the search. The record returned points into
    // that list and is valid only as long as the owner lives.
    list.reset(pList);
    for (ENCLOSURE_LIST *pNode = pList; nullptr != pNode; pNode = pNode->pNext) {
        if (nullptr != pNode->pEncInfo && pNode->pEncInfo->isInternal) {
            *ppInfo = pNode->pEncInfo;
            break;
        }
    }
    return 0;
}

}  // namespace

// ---- one slot

int ORBAEnclosureDiskLedSet(ENCLOSURE_INFO *pEncInfo, int disk, ORBA_DISK_LED led)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_disk_led_set";
    if (!ORBA_ENCLOSURE_GIVEN(pEncInfo)) {
        return -1;
    }
    // A record whose handlers were not set ends here instead of calling through a null pointer.
    if (nullptr == pEncInfo->fpORBASetEncDisks) {
        ORBA_LOG(LOG_ERR, "ORBAEnclosureDiskLedSet null fuction.\n");
        return -1;
    }
    return pEncInfo->fpORBASetEncDisks(pEncInfo, disk, led);
}

// Searches the expander model's diskOrder map for the slot and turns the position into a 1-based
// element. Entries hold ORBA_SAS_PHY_TYPE values, where slot 1 is 7: slot 3 is stored as 9, and 9
// - 6 = 3, so finding it at k = 4 gives element 5.
int ORBAEnclosureDiskOrderToArrayElementIndex(ORBA_SAS_EXPANDER_MODEL_ID expanderId, int order)
{
    // Slots count from 1; the map's unused entries must not match an order below.
    if (1 > order) {
        return -1;
    }
    EXPANDER_MODEL_SPEC *pSpec = nullptr;
    if (0 > ORBAEnclosureExpanderSpecGet(expanderId, &pSpec) || nullptr == pSpec) {
        return -1;
    }
    int element = -1;
    for (int k = 0; k < pSpec->diskOrderNumber && nullptr != pSpec->diskOrder; ++k) {
        if (pSpec->diskOrder[k] - (ORBA_SAS_PHY_DISK1 - 1) == order) {
            element = k + 1;
            break;
        }
    }
    // The loop leaves by break and not by return, so that the spec is freed whether or not the
    // slot was found.
    ORBAEnclosureExpanderSpecFree(pSpec);
    return element;
}

// Translates the LED state first, so an unsupported state fails before any device is touched, then
// looks for the expander that carries the slot.
int ORBAEnclosureDiskLedSetBySES(ENCLOSURE_INFO *pEncInfo, int order, ORBA_DISK_LED led, int altGreen)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_disk_led_set";
    if (!ORBA_ENCLOSURE_GIVEN(pEncInfo)) {
        return -1;
    }
    int value = 0;
    switch (led) {
    case DISK_LED_OFF:
        value = 0;
        break;
    case DISK_LED_GREEN_SOLID:
        // Green is the one state that differs between models: 3 with altGreen set, 1 without. Off
        // is 0 and orange 2 in both cases.
        value = 0 != altGreen ? 3 : 1;
        break;
    case DISK_LED_ORANGE_SOLID:
        value = 2;
        break;
    // The blinking states have no SES value here and are refused with -1.
    default:
        ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "Invalid arg:%d", static_cast<int>(led));
        return -1;
    }
    for (const EXPANDER_INFO_LIST *pExp = pEncInfo->expanderInfoList; nullptr != pExp; pExp = pExp->pNext) {
        int element =
            ORBAEnclosureDiskOrderToArrayElementIndex(static_cast<ORBA_SAS_EXPANDER_MODEL_ID>(pExp->expanderID), order);
        // This expander's map does not have the slot, or its model has no spec; another expander
        // of the enclosure may still have it.
        if (0 >= element) {
            continue;
        }
        char szDevice[1024];
        // The record keeps the node name without its directory, so sg5 becomes /dev/sg5.
        snprintf(szDevice, sizeof szDevice, "/dev/%s", pExp->szExpanderDevNode);
        int rc = ORBASESDiskLedSet(szDevice, element, value);
        // The first expander that maps the slot decides the result; a failure here does not move
        // on to the next one.
        if (0 != rc) {
            ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "ORBASESDiskLedSet() failed. path:%s order:%d, status:%d", szDevice, order, rc);
            return -1;
        }
        return 0;
    }
    // Reached when no expander maps the slot, which includes an enclosure with an empty expander
    // list.
    ORBA_LOG(LOG_ERR, "ORBAEnclosureDiskOrderToArrayElementIndex() faied to get corresponding sesElement of disk:%d",
             order);
    return -1;
}

int ORBASetEncDisksBySES(ENCLOSURE_INFO *pEncInfo, int order, ORBA_DISK_LED led)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_disk_led_set";
    if (!ORBA_ENCLOSURE_GIVEN(pEncInfo)) {
        return -1;
    }
    return ORBAEnclosureDiskLedSetBySES(pEncInfo, order, led, 0);
}

int ORBAEnclosureDiskLedSetBySESForModel(ENCLOSURE_INFO *pEncInfo, int order, ORBA_DISK_LED led)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_disk_led_set";
    if (!ORBA_ENCLOSURE_GIVEN(pEncInfo)) {
        return -1;
    }
    return ORBAEnclosureDiskLedSetBySES(pEncInfo, order, led, IsAlternateGreen(pEncInfo->modelID) ? 1 : 0);
}

int ORBAEnclosureDiskLedSetForModel(ENCLOSURE_INFO *pEncInfo, int order, ORBA_DISK_LED led)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_disk_led_set";
    if (!ORBA_ENCLOSURE_GIVEN(pEncInfo)) {
        return -1;
    }
    // The host path and the plain SES handler cannot send the other green value, so these models
    // skip the record's handlers altogether.
    if (IsAlternateGreen(pEncInfo->modelID)) {
        return ORBAEnclosureDiskLedSetBySESForModel(pEncInfo, order, led);
    }
    return ORBAEnclosureDiskLedSet(pEncInfo, order, led);
}

int ORBASetEncDisksByHost(ENCLOSURE_INFO *pEncInfo, int order, ORBA_DISK_LED led)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_disk_led_set";
    if (!ORBA_ENCLOSURE_GIVEN(pEncInfo)) {
        return -1;
    }
    // The slot indexes the record's disk table: only its own slots are read.
    if (1 > order || order > pEncInfo->diskMax || nullptr == pEncInfo->diskId) {
        ORBA_LOG_ARG_INVALID("0 < order && order <= pEncInfo->diskMax", order);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const int disk = pEncInfo->diskId[order - 1];
    // With no disk in the slot there is no /dev/sas node to address, so this counts as success.
    if (0 == disk) {
        return 0;
    }
    char szDevice[64];
    snprintf(szDevice, sizeof szDevice, "/dev/sas%d", disk);
    HbaLed node{szDevice};
    if (!node) {
        ORBA_LOG(LOG_ERR, "Fail to open  %s", szDevice);
        return -1;
    }
    // The enum value is passed on unchanged: the green substitution and the refusal of blinking
    // states belong to the SES path only.
    int rc = node.Set(static_cast<int>(led));
    if (0 != rc) {
        ORBA_LOG(LOG_ERR, "ioctl fail on %s status:%d\n", szDevice, rc);
    }
    // A failing status is returned as it came, so callers should test for nonzero and not for -1.
    return rc;
}

int ORBAEnclosureDiskLedSetHostSingle(int disk, ORBA_DISK_LED led)
{
    ListOwner list;
    ENCLOSURE_INFO *pHead = nullptr;
    if (0 > HeadUnitGet(list, &pHead)) {
        return -1;
    }
    // A system without an internal enclosure has nothing to light, which is not an error.
    if (nullptr == pHead) {
        return 0;
    }
    if (0 != ORBAEnclosureDiskLedSet(pHead, disk, led)) {
        fputs("ORBAEnclosureDiskLedSetHostSingle() failed.", stdout);
        fflush(stdout);
        return -1;
    }
    return 0;
}

// Both handlers must come from the same path, because ORBASetAllEncDisksByHost sets each slot
// through the record's single-slot handler.
void ORBAEnclosureDiskLedHandlersSet(ENCLOSURE_INFO *pEncInfo)
{
    if (nullptr == pEncInfo) {
        return;
    }
    pEncInfo->fpORBASetEncDisks = pEncInfo->blPseudoEnc ? ORBASetEncDisksByHost : ORBASetEncDisksBySES;
    pEncInfo->fpORBASetAllEncDisks = pEncInfo->blPseudoEnc ? ORBASetAllEncDisksByHost : ORBASetAllEncDisksBySES;
}

// ---- every slot

int ORBAEnclosureDiskLedSetAll(ENCLOSURE_INFO *pEncInfo, ORBA_DISK_LED led)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_disk_led_set_all";
    if (!ORBA_ENCLOSURE_GIVEN(pEncInfo)) {
        return -1;
    }
    if (nullptr == pEncInfo->fpORBASetAllEncDisks) {
        ORBA_LOG(LOG_ERR, "ORBAEnclosureDiskLedSetAll Null fuction.\n");
        return -1;
    }
    return pEncInfo->fpORBASetAllEncDisks(pEncInfo, led);
}

int ORBASetAllEncDisksBySES(ENCLOSURE_INFO *pEncInfo, ORBA_DISK_LED led)
{
    // Passes the SES function directly, so this works even on a record whose single-slot handler
    // is not set.
    return SesSlotsSet(pEncInfo, led, ORBASetEncDisksBySES);
}

int ORBAEnclosureDiskLedSetAllBySESForModel(ENCLOSURE_INFO *pEncInfo, ORBA_DISK_LED led)
{
    return SesSlotsSet(pEncInfo, led, ORBAEnclosureDiskLedSetBySESForModel);
}

int ORBAEnclosureDiskLedSetAllForModel(ENCLOSURE_INFO *pEncInfo, ORBA_DISK_LED led)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_disk_led_set_all";
    if (!ORBA_ENCLOSURE_GIVEN(pEncInfo)) {
        return -1;
    }
    // Same choice as in ORBAEnclosureDiskLedSetForModel, made once for the enclosure instead of
    // per slot.
    if (IsAlternateGreen(pEncInfo->modelID)) {
        return ORBAEnclosureDiskLedSetAllBySESForModel(pEncInfo, led);
    }
    return ORBAEnclosureDiskLedSetAll(pEncInfo, led);
}

int ORBASetAllEncDisksByHost(ENCLOSURE_INFO *pEncInfo, ORBA_DISK_LED led)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_disk_led_set_all";
    if (!ORBA_ENCLOSURE_GIVEN(pEncInfo)) {
        return -1;
    }
    // Without a disk table the loop does not run and the result is 0.
    for (int order = 1; nullptr != pEncInfo->diskId && order <= pEncInfo->diskMax; ++order) {
        const int disk = pEncInfo->diskId[order - 1];
        if (0 == disk) {
            continue;
        }
        // One slot that cannot be set leaves the others to be set.
        if (0 != ORBAEnclosureDiskLedSet(pEncInfo, order, led)) {
            ORBA_LOG(LOG_ERR, "Set disk led failed. dev:/dev/sas%d order:%d led:%d", disk, order,
                     static_cast<int>(led));
        }
    }
    return 0;
}

// Differs from the single-slot form in the handler it uses; on a pseudo enclosure, slots that fail
// are only logged and the result is still 0.
int ORBAEnclosureDiskLedSetHostAll(ORBA_DISK_LED led)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_disk_led_set_all";
    ListOwner list;
    ENCLOSURE_INFO *pHead = nullptr;
    if (0 > HeadUnitGet(list, &pHead)) {
        return -1;
    }
    if (nullptr == pHead) {
        return 0;
    }
    if (0 != ORBAEnclosureDiskLedSetAll(pHead, led)) {
        ORBA_LOG(LOG_ERR, "ORBAEnclosureDiskLedSetAll() failed. unique:%llx\n", pHead->enclosureUnique);
        return -1;
    }
    return 0;
}
