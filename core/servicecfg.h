// core/servicecfg.h — the service registry: each system service is described by a JSON object in a
// base file shipped with the system, an optional override file with the administrator's changes and
// an optional run-time file. The merged view is the base object with every top-level member of the
// override, then of the run-time object, copied over it. Writers replace a file through a temporary
// file and a rename, so readers see the old or the new file whole.
#pragma once

#include "core/list.h"

struct json_object;

// Configuration file types.
enum {
    ORBA_SERVICE_CFG_BASE = 0,      // /usr/orba/etc/orbaservice.d/<service>.cfg
    ORBA_SERVICE_CFG_OVERRIDE = 1,  // /usr/orba/etc/orbaservice.override/<service>.cfg
    ORBA_SERVICE_CFG_RUNTIME = 2,   // /run/orbaservice/service/<service>.cfg
};

// Run keys.
enum {
    ORBA_SERVICE_RUNKEY_STARTED = 1,
    ORBA_SERVICE_RUNKEY_STOPPED = 2,
    ORBA_SERVICE_RUNKEY_PAUSED = 3,
};

// The string-array lists that can be read and replaced; one bit per call.
enum {
    ORBA_SERVICE_INFO_VOLUME = 0x001,
    ORBA_SERVICE_INFO_SHARE = 0x002,
    ORBA_SERVICE_INFO_UPSTART = 0x004,
    ORBA_SERVICE_INFO_SYSV = 0x008,
    ORBA_SERVICE_INFO_REQUIRED = 0x010,
    ORBA_SERVICE_INFO_CONFLICT = 0x020,
    ORBA_SERVICE_INFO_FIREWALL = 0x040,
    ORBA_SERVICE_INFO_CUSTOM = 0x080,
    ORBA_SERVICE_INFO_REQUEST = 0x100,
};

struct ORBAServiceCfgInfoFlag {
    int flag;
    const char *szKey;     // NULL ends the table
    const char *szParent;  // NULL: the root object
    int fileType;          // the file that ORBAServiceCfgConfigInfoSet writes
};
const ORBAServiceCfgInfoFlag *ORBAServiceCfgInfoFlagTableGet();

// The file of a type for a service into szPath. A service name is one path component: empty names,
// names holding '/' and names holding ".." are refused (0x0D00). 0, or -1.
int ORBAServiceCfgConfigPathGet(int type, const char *szServ, char *szPath, int cbPath);

// 0 when the file is a base configuration of the right shape, else -1.
int ORBAServiceCfgValidate(const char *szPath);

// Pushes the full paths of the valid base files; invalid ones are moved to the error folder. 0, or -1.
int ORBAServiceCfgEnum(POLIBSZLIST *ppList);
// Pushes the service names of the valid base files. 0, or -1.
int ORBAServiceEnum(POLIBSZLIST *ppList);

// New objects that the caller releases with json_object_put; NULL on failure.
json_object *ORBAServiceCfgRootObjectGet(const char *szServ, int type);
json_object *ORBAServiceCfgMergedObjectGet(const char *szServ);
void ORBAServiceCfgObjectMerge(json_object *pSrc, json_object *pDst);

int ORBAServiceCfgRootObjectSet(const char *szPath, json_object *pObj);
int ORBAServiceCfgRootObjectSetByType(const char *szServ, json_object *pObj, int type);

// 1 copied (cut to cbBuf), 0 absent, -1.
int ORBAServiceCfgStringValueGet(const char *szServ, const char *szKey, char *szBuf, int cbBuf);
// Adds the array's strings that the list lacks; the list's item count, 0 when there is no such array,
// -1 for bad arguments.
int ORBAServiceCfgListGetFromArray(json_object *pObj, const char *szKey, POLIBSZLIST *ppList);
int ORBAServiceCfgConfigInfoGet(const char *szServ, int infoFlag, POLIBSZLIST *ppList);
int ORBAServiceCfgConfigInfoSet(const char *szServ, int infoFlag, POLIBSZLIST pList);

int ORBAServiceCfgRunKeyGet(const char *szService, int *pRunKey);
int ORBAServiceIsEnabled(const char *szService);
// The same for a step that decides by it: 1 enabled, 0 not (a service without a base file is not), -1
// when one of the service's three files could not be looked at or read through (errno kept, the line
// logged).
int ORBAServiceEnabledAnswer(const char *szService);
int ORBAServiceIsPackage(const char *szService);
