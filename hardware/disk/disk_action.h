// hardware/disk/disk_action.h — per-model disk handling rules (power management off, NCQ off, SCT off,
// ...). The system ships a rules file; a platform may add a custom one. Each rule names a model
// pattern and optionally firmware, vendor, OS build ranges, location and M.2 adapter card; the rules
// that match one disk give its actions as a bit set and as a list in rule order.
//
// The files are read with the XML owner of core (no network, no entity substitution, no DTD loading,
// no XInclude): a rules file never makes the parser read another file.
#pragma once

#define ORBA_DISK_ACTION_FILE "/var/lib/diskaction/diskaction.xml"
#define ORBA_DISK_ACTION_CUSTOM_FILE "/var/lib/diskaction/%s_diskaction_custom.xml"
#define ORBA_DISK_ACTION_XPATH "/disk_control/disk"
#define ORBA_DISK_ACTION_CUSTOM_XPATH "/disk_control_custom/disk"
#define ORBA_DISK_VERSION_FILE "/etc.defaults/VERSION"
#define ORBA_DISK_INFO_FILE "/etc.defaults/orbainfo.conf"

// Action keywords; the index is the bit number in the action bits.
enum {
    DISK_ACTION_APM_255 = 0,
    DISK_ACTION_APM_254 = 1,
    DISK_ACTION_NCQ_OFF = 2,
    DISK_ACTION_NCQ_ON = 3,
    DISK_ACTION_WD_IDLE_CHECK = 4,
    DISK_ACTION_DSLEEP_WCACHE_OFF = 5,
    DISK_ACTION_WD_IDLE_OFF = 6,
    DISK_ACTION_WCACHE_OFF = 7,
    DISK_ACTION_HIBERNATION_OFF = 8,
    DISK_ACTION_DSLEEP_OFF = 9,
    DISK_ACTION_TIMEOUT_15 = 10,
    DISK_ACTION_TIMEOUT_23 = 11,
    DISK_ACTION_SECERA_OFF = 12,
    DISK_ACTION_EPC_OFF = 13,
    DISK_ACTION_SCT_OFF = 14,
    DISK_ACTION_WCACHE_OFF_DISABLE = 15,
    DISK_ACTION_TRIM_OFF = 16,
    DISK_ACTION_DZAT_OFF = 17,
    DISK_ACTION_DSL_OFF = 18,
    DISK_ACTION_NCQ_ADJUST = 19,
    DISK_ACTION_DUMMY = 20,
    DISK_ACTION_START_STOP = 21,
    DISK_ACTION_NONE = 22,
};

// One parsed rule, zeroed before it is filled; every text at most 31 characters.
typedef struct {
    char szModel[32];
    char szFirmware[32];
    char szSerial[32];  // stored, never matched
    char szAction[32];
    char szEunit[32];
    int blInternal;
    char szVersion[32];
    char szVendor[32];
    char szAdapterCard[32];
    int action;
    char szExtraInfo[32];
} DISK_ACTION_RULE;

// The rules of every file read, in file and document order.
typedef struct {
    int count;
    DISK_ACTION_RULE *pRules;
} DISK_ACTION_RULE_SET;

typedef struct _tag_DISK_ACTION_LIST {
    int action;
    struct _tag_DISK_ACTION_LIST *pNext;
    char szExtraInfo[32];
} DISK_ACTION_LIST;

// The actions that apply to the disk: the bits in *pActionBits and a new list in *ppList (which
// must hold NULL). 0, or -1 (0x2B00 when the required rules file cannot be read).
int ORBADiskConfigDiskActionGet(const char *path, int *pActionBits, DISK_ACTION_LIST **ppList);
// Adds the rules of the file's nodes selected by szXPath to *pSet. A missing or unparsable file, or
// one without such nodes, is 0 when blOptional is set. 0, or -1 (the set is then freed).
int ORBADiskParseEnum(const char *szFile, DISK_ACTION_RULE_SET *pSet, const char *szXPath, int blOptional);
// The keyword's index into *pIndex and the keyword into buf: 0, or -1 (*pIndex 22 for no keyword).
int ORBADiskParseAction(const char *szText, int *pIndex, char *buf, int len);
// 1 when the build lies in one of the comma-separated ranges <from>-<to> (the last may be <from>-$).
int ORBADiskActionVersionMatch(unsigned int build, const char *szVersion);
// 1 when the disk's M.2 adapter card's model name matches the extended expression (an empty pattern
// matches every disk), 0 otherwise.
int ORBADiskAdapterCardMatch(const char *path, const char *szPattern);
void DiskActionListFree(DISK_ACTION_LIST **ppList);
void ORBADiskParseEnumFree(DISK_ACTION_RULE_SET *pSet);

// The custom rules file of this platform into buf: 0, or -1 when there is none (no platform model,
// or a model name that is not one plain path component).
int ORBADiskActionCustomFileGet(char *buf, int len);
