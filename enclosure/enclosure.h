// enclosure/enclosure.h — the one picture of the SAS topology every part of the enclosure library
// works on: a list of enclosures, each an ENCLOSURE_INFO with its host controllers, its expanders and
// its wide ports. An enclosure is an expansion unit reached through its master expander, or the
// pseudo enclosure that stands for the system's own controllers. The layouts are fixed: the cache
// file (enclosure/list_cache.h) carries the same records byte for byte, so the sizes and offsets are
// checked at compile time below. The operations on the records are enclosure/enclosure_info.h's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/types.h"

typedef unsigned long long ENCLOSURE_UNIQUE_ID;

typedef enum {
    ORBA_SAS_MODEL_ID_UNKNOWN = 0,
    ORBA_QB36284kbp = 1,
    ORBA_QK4852sas = 2,
    ORBA_QKN4873sas = 3,
    ORBA_QB39471kbp = 4,
    ORBA_QB39471Nkbp = 5,
    ORBA_QK4891sas = 6,
    ORBA_QBN39471kbp = 7,
    ORBA_QB39485kbp = 8,
    ORBA_QK4925sas = 9,
    ORBA_QK7583sas = 10,
    ORBA_QKN4938sas = 11,
    ORBA_BL8390 = 12,
    ORBA_BL8415 = 13,
    ORBA_PN8390 = 14,
    ORBA_WB8140 = 15,
    ORBA_WB7360 = 16,
    ORBA_VELMOR = 17,
    ORBA_WB2734 = 18,
    ORBA_WB8390 = 19,
    ORBA_WB8415 = 20,
    ORBA_BL2859 = 21,
    ORBA_PN2859 = 22,
    ORBA_BL8275n = 23,
    ORBA_QK2968sas = 24,
    ORBA_WK7596 = 25,
    ORBA_QK4957sas = 26,
    ORBA_WB2859 = 27,
    ORBA_SAS_MODEL_ID_MAX = 28,
} ORBA_SAS_ENC_MODEL_ID;

typedef enum {
    ORBA_EXPANDER_ID_UNKNOWN = 0,
    ORBA_EXPANDER_ID_QB36284kbp = 1,
    ORBA_EXPANDER_ID_QK4852sas = 2,
    ORBA_EXPANDER_ID_QKN4873sas = 3,
    ORBA_EXPANDER_ID_QB39471kbp = 4,
    ORBA_EXPANDER_ID_QB39471Nkbp = 5,
    ORBA_EXPANDER_ID_QK4891sas = 6,
    ORBA_EXPANDER_ID_QBN39471kbp = 7,
    ORBA_EXPANDER_ID_QK4925sas = 8,
    ORBA_EXPANDER_ID_QK7583sas = 9,
    ORBA_EXPANDER_ID_QKN4938sas = 10,
    ORBA_EXPANDER_ID_PN8390_SLAVE1 = 11,
    ORBA_EXPANDER_ID_PN8390_SLAVE2 = 12,
    ORBA_EXPANDER_ID_PN8390_SLAVE3 = 13,
    ORBA_EXPANDER_ID_PN2859_SLAVE1 = 14,
    ORBA_EXPANDER_ID_PN2859_SLAVE2 = 15,
    ORBA_EXPANDER_ID_PN2859_SLAVE3 = 16,
    ORBA_EXPANDER_ID_QK2968sas = 17,
    ORBA_EXPANDER_ID_QK2968sas_SLAVE1 = 18,
    ORBA_EXPANDER_ID_QK2968sas_SLAVE2 = 19,
    ORBA_EXPANDER_ID_QK2968sas_SLAVE3 = 20,
    ORBA_EXPANDER_ID_WK7596 = 21,
    ORBA_EXPANDER_ID_QK4957sas = 22,
    ORBA_EXPANDER_ID_MAX = 23,
} ORBA_SAS_EXPANDER_MODEL_ID;

typedef enum {
    ORBA_SAS_HOST_ID_UNKNOWN = 0,
    ORBA_WB8140_SAS3008_1 = 1,
    ORBA_WB8140_SAS3008_2 = 2,
    ORBA_WB8140_SAS3008_3 = 3,
    ORBA_WB8140_SAS3008E = 4,
    ORBA_QB39485kbp_SAS3216 = 5,
    ORBA_VELMOR_SAS3224 = 6,
    ORBA_BL8275n_SAS3224 = 7,
    ORBA_BL8275n_SAS3216 = 8,
    ORBA_WB7360_SAS3216_1 = 9,
    ORBA_WB7360_SAS3216_2 = 10,
    ORBA_WB2734_SAS3216_1 = 11,
    ORBA_WB2734_SAS3216_2 = 12,
    ORBA_BL8390_SAS3216 = 13,
    ORBA_BL8415_SAS3216 = 14,
    ORBA_WB8390_SAS3216_1 = 15,
    ORBA_WB8390_SAS3216_2 = 16,
    ORBA_WB8415_SAS3216_1 = 17,
    ORBA_WB8415_SAS3216_2 = 18,
    ORBA_PN8390_SAS3216 = 19,
    ORBA_BL2859_SAS3224 = 20,
    ORBA_PN2859_SAS3224_1 = 21,
    ORBA_PN2859_SAS3224_2 = 22,
    ORBA_WB2859_SAS3216_1 = 23,
    ORBA_WB2859_SAS3216_2 = 24,
    ORBA_SAS_HBA_ID_MAX = 25,
} ORBA_SAS_HBA_MODEL_ID;

// What a phy of an expander or host controller is wired to. Disk slot n is ORBA_SAS_PHY_DISK1 + n - 1.
typedef enum {
    ORBA_SAS_PHY_HOSTPORT = 0,
    ORBA_SAS_PHY_WIDE_PORT1 = 1,
    ORBA_SAS_PHY_WIDE_PORT2 = 2,
    ORBA_SAS_PHY_WIDE_PORT3 = 3,
    ORBA_SAS_PHY_WIDE_PORT4 = 4,
    ORBA_SAS_PHY_WIDE_PORT_MAX = 5,
    ORBA_SAS_PHY_DISK_NONE = 6,
    ORBA_SAS_PHY_DISK1 = 7,
    ORBA_SAS_PHY_DISK60 = 66,
    ORBA_SAS_PHY_SSD_CACHE_NONE = 67,
    ORBA_SAS_PHY_SSD_CACHE1 = 68,
    ORBA_SAS_PHY_SSD_CACHE2 = 69,
    ORBA_SAS_PHY_TO_MASTER = 70,
    ORBA_SAS_PHY_TO_SLAVE = 71,
    ORBA_SAS_PHY_TYPE_MAX = 72,
} ORBA_SAS_PHY_TYPE;

typedef enum {
    ORBA_SAS_UNKNOWN_LINK = 0,
    ORBA_SAS_UPLINK = 1,
    ORBA_SAS_DOWNLINK = 2,
    ORBA_SAS_INTERNALLINK = 3,
    ORBA_SAS_MAX_LINK = 4,
} ORBA_SAS_ENC_PORT_TYPE;

typedef enum {
    ORBA_SAS_ENC_POWER_CTRL_NONE = 0,
    ORBA_SAS_ENC_POWER_CTRL_ON_OFF = 1,
    ORBA_SAS_ENC_POWER_CTRL_DEEP_SLEEP = 2,
    ORBA_SAS_ENC_POWER_CTRL_MAX = 3,
} ORBA_SAS_ENC_POWER_CTRL;

typedef enum {
    ORBA_SAS_ENC_FAN_CTRL_NONE = 0,
    ORBA_SAS_ENC_FAN_CTRL_SES = 1,
    ORBA_SAS_ENC_FAN_CTRL_MAX = 2,
} ORBA_SAS_ENC_FAN_CTRL;

// Multipath kind of a record (enclosure/multipath.h).
typedef enum {
    ORBA_SAS_ENC_TYPE_NATIVE = 0,
    ORBA_SAS_ENC_TYPE_MP_PRIMARY_NATIVE = 1,
    ORBA_SAS_ENC_TYPE_MP_SECONDARY_NATIVE = 2,
    ORBA_SAS_ENC_TYPE_MP_SINGLE = 3,
    ORBA_SAS_ENC_TYPE_MP_DUAL = 4,
} ORBA_SAS_ENC_TYPE;

// The LED states shared with the disk library.
typedef enum {
    DISK_LED_OFF = 0,
    DISK_LED_GREEN_SOLID = 1,
    DISK_LED_ORANGE_SOLID = 2,
    DISK_LED_ORANGE_BLINK = 3,
    DISK_LED_GREEN_BLINK = 4,
} ORBA_DISK_LED;

// One wide port; an enclosure's array has widePortNumber of them, index i for wide port i + 1.
typedef struct {
    int targetPhyUsage;  // ORBA_SAS_PHY_TYPE: the far end's wide-port number, HOSTPORT, or -1 (nothing)
    ENCLOSURE_UNIQUE_ID targetUnique;
    int targetPortType;  // ORBA_SAS_ENC_PORT_TYPE of the far end's port
    int localPortType;   // ORBA_SAS_ENC_PORT_TYPE of this port
    BOOL blLinkIsValid;
} WIDEPORT_INFO;

typedef struct _HBA_INFO_LIST {
    int iHostId;
    unsigned long long address;
    char szHostName[64];  // "host%d"
    int HBAModelID;       // ORBA_SAS_HBA_MODEL_ID
    struct _HBA_INFO_LIST *pNext;
} HBA_INFO_LIST;

typedef struct _EXPANDER_INFO_LIST {
    BOOL master;
    unsigned long long address;
    char szExpanderDevNode[32];  // sg name of its SES device, without "/dev/"
    char szExpanderName[64];     // "expander-<host>:<n>"
    char szModelName[64];        // vendor id, '-', product id
    int expanderID;              // ORBA_SAS_EXPANDER_MODEL_ID
    struct _EXPANDER_INFO_LIST *pNext;
} EXPANDER_INFO_LIST;

struct _ENCLOSURE_INFO;
typedef int (*ORBA_SET_ENC_DISKS_FN)(struct _ENCLOSURE_INFO *, int, ORBA_DISK_LED);
typedef int (*ORBA_SET_ALL_ENC_DISKS_FN)(struct _ENCLOSURE_INFO *, ORBA_DISK_LED);

typedef struct _ENCLOSURE_INFO {
    int isInternal;
    int modelID;  // ORBA_SAS_ENC_MODEL_ID
    int fanNumber;
    int fanModuleNumber;
    int powerNumber;
    int diskMax;
    int widePortNumber;
    ENCLOSURE_UNIQUE_ID enclosureUnique;
    char szEnclosureName[64];
    int powerCtrl;  // ORBA_SAS_ENC_POWER_CTRL
    int fanCtrl;    // ORBA_SAS_ENC_FAN_CTRL
    int *diskId;    // diskMax entries (slot - 1): number of the sas<n> disk in the slot, 0 when empty
    int cacheMax;
    int *cacheId;
    HBA_INFO_LIST *HBAInfoList;
    EXPANDER_INFO_LIST *expanderInfoList;
    WIDEPORT_INFO *widePortInfo;
    int iHostId;
    int iChainId;
    BOOL blPseudoEnc;
    ORBA_SET_ENC_DISKS_FN fpORBASetEncDisks;
    ORBA_SET_ALL_ENC_DISKS_FN fpORBASetAllEncDisks;
    int encType;  // ORBA_SAS_ENC_TYPE
    int nativeEncNumber;
    struct _ENCLOSURE_INFO *pNativeEnclosures[2];
    BOOL blSerialized;  // lies inside one serialized block; its enclosure id is stored there
} ENCLOSURE_INFO;

typedef struct _ENCLOSURE_LIST {
    ENCLOSURE_INFO *pEncInfo;
    struct _ENCLOSURE_LIST *pNext;
    int status;      // 1: the enumeration found an enclosure not ready yet
    int blOneBlock;  // 1: the whole list lies in one block, freed in one call
} ENCLOSURE_LIST;

static_assert(sizeof(WIDEPORT_INFO) == 32 && offsetof(WIDEPORT_INFO, targetUnique) == 8 &&
              offsetof(WIDEPORT_INFO, blLinkIsValid) == 24);
static_assert(sizeof(HBA_INFO_LIST) == 96 && offsetof(HBA_INFO_LIST, szHostName) == 16 &&
              offsetof(HBA_INFO_LIST, HBAModelID) == 80 && offsetof(HBA_INFO_LIST, pNext) == 88);
static_assert(sizeof(EXPANDER_INFO_LIST) == 192 && offsetof(EXPANDER_INFO_LIST, szExpanderDevNode) == 16 &&
              offsetof(EXPANDER_INFO_LIST, szExpanderName) == 48 &&
              offsetof(EXPANDER_INFO_LIST, szModelName) == 112 &&
              offsetof(EXPANDER_INFO_LIST, expanderID) == 176 && offsetof(EXPANDER_INFO_LIST, pNext) == 184);
static_assert(sizeof(ENCLOSURE_INFO) == 224 && offsetof(ENCLOSURE_INFO, enclosureUnique) == 32 &&
              offsetof(ENCLOSURE_INFO, szEnclosureName) == 40 && offsetof(ENCLOSURE_INFO, diskId) == 112 &&
              offsetof(ENCLOSURE_INFO, cacheMax) == 120 && offsetof(ENCLOSURE_INFO, cacheId) == 128 &&
              offsetof(ENCLOSURE_INFO, widePortInfo) == 152 && offsetof(ENCLOSURE_INFO, iHostId) == 160 &&
              offsetof(ENCLOSURE_INFO, fpORBASetEncDisks) == 176 && offsetof(ENCLOSURE_INFO, encType) == 192 &&
              offsetof(ENCLOSURE_INFO, pNativeEnclosures) == 200 && offsetof(ENCLOSURE_INFO, blSerialized) == 216);
static_assert(sizeof(ENCLOSURE_LIST) == 24);
