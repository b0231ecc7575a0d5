// hardware/drive_bundle/drive_bundle.h — the disks that carry the maker's own brand and, among them,
// the bundle drives and bundle SSDs. Which models are bundle drives, and which SMART attributes
// describe their wear, comes from the drive attribute database: a JSON object keyed by disk model,
// installed in /var/lib/drive_attribute/ and copied to a working copy in /tmp on first use. The
// working copy counts only as root's own regular file, and it is written by a durable replace.
#pragma once

#include <json-c/json.h>

#include "hardware/disk/disk_info.h"

#define ORBA_DRIVE_ATTR_DB_FILE "/var/lib/drive_attribute/drive_attribute.db"
#define ORBA_DRIVE_ATTR_DB_COPY "/tmp/drive_attribute.db"

// Enumeration types of ORBADriveBundleDiskEnum.
enum {
    DRIVE_BUNDLE_ENUM_SSD = 1,
    DRIVE_BUNDLE_ENUM_DRIVE = 3,
};

enum {
    DRIVE_BUNDLE_ATTR_POWER_ON_HOUR = 0,
    DRIVE_BUNDLE_ATTR_AVG_ERASE_COUNT = 1,
    DRIVE_BUNDLE_ATTR_LATER_BAD_BLOCK_COUNT = 2,
};

typedef struct _tag_DRIVE_BUNDLE_SMART_ATTR {
    int kind;
    int id;
    int shift;
    unsigned long long mask;
    struct _tag_DRIVE_BUNDLE_SMART_ATTR *pNext;
} DRIVE_BUNDLE_SMART_ATTR;

typedef struct {
    int bundleReserve1;
    int badBlockCntThr;
    DRIVE_BUNDLE_SMART_ATTR *pSmartAttrs;  // later_bad_block_count, power_on_hour, avg_erase_count
} DRIVE_BUNDLE_MODEL_CONF;

// The disks of the internal, expansion-unit and cache locations that are maker-branded (type 3), that
// are bundle SSDs (type 1), or all of them (another type): the count with the list in *ppOut when
// there is one, or a negative value.
int ORBADriveBundleDiskEnum(DISK_INFO_LIST **ppOut, int type);
int ORBABundleDriveEnum(DISK_INFO_LIST **ppOut);
int ORBABundleSsdEnum(DISK_INFO_LIST **ppOut);
// List filters: 1 drops the node (also a disk that cannot be judged), 0 keeps it.
int ORBADriveBundleDriveFilter(DISK_INFO_LIST *pNode);
int ORBADriveBundleSsdFilter(DISK_INFO_LIST *pNode);

// 1 for a bundle SSD, 0, -1. The cached answer wins; without one it is computed.
int ORBASsdBundleIsBundleSsd(const char *path);
int ORBASsdBundleIsBundleSsdCheck(const char *path);

// 0 with a new conf in *ppOut (which must hold NULL), 1 when the model is no bundle drive, 2 when the
// database does not list it, -1 on error.
int ORBADriveBundleModelConfGet(const char *path, DRIVE_BUNDLE_MODEL_CONF **ppOut);
// The conf of one model's database object: 0 with a new conf in *ppOut, 1 when the model is no
// bundle drive, -1 when a required member is missing.
int ORBADriveBundleModelConfFromJson(json_object *pEntry, DRIVE_BUNDLE_MODEL_CONF **ppOut);
void ORBADriveBundleModelConfFree(DRIVE_BUNDLE_MODEL_CONF **ppConf);
// The description of one member of a "bundle_smart_attrs" object: 0 with a new one in *ppOut, or -1.
int ORBADriveBundleSmartAttrGet(json_object *pAttrs, const char *szName, int kind, DRIVE_BUNDLE_SMART_ATTR **ppOut);
// The disk model's object of the database (a new reference the caller puts), or NULL with the core
// error code: 0x2000 the model is not listed, 0x0700 no database, 0x0900 a database that does not parse.
json_object *ORBADriveBundleDriveAttributeDBGet(const char *path);
