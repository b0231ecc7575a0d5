// enclosure/model_tables.h — what an enclosure is made of cannot be read from the hardware: how many
// slots it has, which phy is wired to which slot, which phys form its wide ports and which way they
// point. Three built-in tables keyed by model id hold these facts (enclosures, expanders, host
// controllers); a row is handed out as a freshly allocated record that the caller frees with the
// table's own free call. The matchers beside them turn strings (an expander's model string, the
// platform's model name, a controller's board name) into model ids; nothing here reads the system.
#pragma once

#include "enclosure/enclosure.h"

typedef struct {
    int fanNumber;
    int fanModuleNumber;
    int fanCtrl;  // ORBA_SAS_ENC_FAN_CTRL
    int powerNumber;
    int powerCtrl;  // ORBA_SAS_ENC_POWER_CTRL
    int diskMax;
    int widePortNumber;
    int modelID;  // ORBA_SAS_ENC_MODEL_ID
    const char *szModelName;
    int isInternal;
    int cacheMax;
} ENCLOSURE_MODEL_SPEC;

typedef struct {
    int phyNumber;
    int fanNumber;
    int fanModuleNumber;
    int fanCtrl;
    int powerNumber;
    int powerCtrl;
    int diskMax;
    int widePortNumber;
    int expanderID;  // ORBA_SAS_EXPANDER_MODEL_ID
    const char *szModelName;
    int isInternal;
    int diskOrderNumber;
    int cacheMax;
    unsigned long long fwTargetVersion;  // 0: no target
    int *phyUsage;   // phyNumber entries of ORBA_SAS_PHY_TYPE
    int *diskOrder;  // diskOrderNumber entries: the slot each SES array-device element stands for
    int *portType;   // widePortNumber entries of ORBA_SAS_ENC_PORT_TYPE
} EXPANDER_MODEL_SPEC;

typedef struct {
    int phyNumber;
    int diskNumber;
    int widePortNumber;
    int diskPhyNumber;
    int HBAModelID;  // ORBA_SAS_HBA_MODEL_ID
    const char *szBoardName;
    const char *szFirmwareVersion;
    int *phyUsage;         // phyNumber entries
    int hostPortType;      // 1 the primary path's controller, 2 the secondary path's
    int *hostPortWideIdx;  // widePortNumber entries (0-based wide-port index of each host port), or NULL
} HBA_MODEL_SPEC;

// A row as a new record: 0; -1 with *pp NULL for an id without a row (no error code); -1 with 0x0D00
// for a NULL pp, 0x0200 when the allocation fails.
int ORBAEnclosureModelSpecGet(int model, ENCLOSURE_MODEL_SPEC **ppModelRow);
void ORBAEnclosureModelSpecFree(ENCLOSURE_MODEL_SPEC *pModelRow);
int ORBAEnclosureModelDiskMaxGet(int model);
int ORBAEnclosureExpanderSpecGet(int expanderId, EXPANDER_MODEL_SPEC **ppModelRow);
void ORBAEnclosureExpanderSpecFree(EXPANDER_MODEL_SPEC *pModelRow);
int ORBAEnclosureDirectHostSpecGet(int hbaId, HBA_MODEL_SPEC **ppModelRow);
void ORBAEnclosureDirectHostSpecFree(HBA_MODEL_SPEC *pModelRow);

// The phy's ORBA_SAS_PHY_TYPE; -1 for an id without a row, -1 with 0x0D00 for a phy out of range.
int ORBAEnclosureExpanderPhyMapping(int expanderId, int phy);
int ORBAEnclosureDirectHostPhyMapping(int hbaId, int phy);

// Enclosure model of an expander or controller model; 0 outside the maps.
int ORBAEnclosureModelIdGetByExpanderId(int expanderId);
int ORBAEnclosureModelIdGetByHBAId(int hbaId);
// Enclosure model of the system itself from the platform model name (exact match); 0, logged, else.
int ORBAEnclosureModelIdGet(const char *szPlatform);

// The rules the expander model ids follow (enclosure/model_lookup.h reads the strings): the
// expander's "vendor-product" string and the platform string "Orbalith-<platform model>"; 0 when it
// is no master (no slave).
int ORBAEnclosureMasterExpanderModelIdMatch(const char *szModel, const char *szPlatformString);
int ORBAEnclosureSlaveExpanderModelIdMatch(const char *szModel);

// The controller model id's rule on strings already read: the platform model name (cut at "-j") and
// the board name; 0 for an evaluation board on a platform without boards of its own, -1 when nothing
// matches.
int ORBAEnclosureDirectHostModelIdMatch(const char *szPlatform, const char *szBoardName);
