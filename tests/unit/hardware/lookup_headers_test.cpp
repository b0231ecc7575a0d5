// The two headers through which hardware and enclosure call each other are compiled here against
// the signatures the other side is written to, before either side's implementation exists.
#include "enclosure/enclosure_lookup.h"
#include "hardware/disk/dm_lookup.h"

#include <type_traits>

static_assert(std::is_same_v<decltype(&ORBADiskDmDiskNameGet), int (*)(const char *, char *, int)>);
static_assert(std::is_same_v<decltype(&ORBAEnclosureModelNameGetByDev), int (*)(const char *, char *, int)>);
static_assert(std::is_same_v<decltype(&ORBAEnclosureEncNameGetByDev), int (*)(const char *, char *, int)>);
static_assert(std::is_same_v<decltype(&ORBAEnclosureModelGetByDev), int (*)(const char *, char *, int, int)>);
static_assert(std::is_same_v<decltype(&ORBAEnclosureDiskHostExpanderNameGet),
                             int (*)(const char *, char *, int, char *, int)>);
static_assert(std::is_same_v<decltype(&ORBAEnclosureSASSysfsAttrGetFromDisk), int (*)(int, const char *, char *, int)>);
static_assert(std::is_same_v<decltype(&ORBAEnclosureSASProtocolGet), int (*)(const char *)>);
static_assert(ORBA_SAS_PROTOCOL_SATA == 1 && ORBA_SAS_PROTOCOL_SMP == 2 && ORBA_SAS_PROTOCOL_STP == 3 &&
              ORBA_SAS_PROTOCOL_SSP == 4);
