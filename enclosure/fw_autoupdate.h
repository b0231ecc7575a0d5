// enclosure/fw_autoupdate.h — the expander firmware of every attached enclosure brought to its model
// row's target during an upgrade. The patch's firmware folder holds one folder per expander model
// (the model string without its maker prefix "Orbalith-") with the firmware image sas3xfw.fw and the
// configuration image unit.bin; each expander of an enclosure that is off its target takes the
// firmware image and then a private copy of the configuration image made individual for it
// (enclosure/fw_image.h), each in one WRITE BUFFER (enclosure/ses_download.h). Every enclosure whose
// update fails goes into the fail list (enclosure/fw_records.h), which the upgrade reads afterwards.
#pragma once

#include "enclosure/enclosure.h"

#define ORBA_ENC_FIRMWARE_IMAGE "sas3xfw.fw"

// The step over all enclosures of the need-update list: 0 when it ran (the enclosures that failed
// are in the fail list); -1 for a NULL folder, when the need-update list or the enclosure list cannot
// be had, or when a failed enclosure could not be written to the fail list.
int ORBAEnclosureFirmwareAutoUpdateAll(const char *szFwDir);
// Both images to every expander of the enclosure in list order: 0 when every expander took them
// (also for an enclosure without expanders), -1 at the first failure.
int ORBAEnclosureFirmwareAutoUpdate(const ENCLOSURE_INFO *pInfo, const char *szFwDir);

// One image to an expander's SES device /dev/<szExpanderDevNode>: 0, or -1 (0x0D00 for a NULL
// argument, without a log line).
int ORBAEnclosureExpanderFirmwareUpdate(const EXPANDER_INFO_LIST *pExp, const char *szImage);
int ORBAEnclosureExpanderConfigUpdate(const EXPANDER_INFO_LIST *pExp, const char *szImage);
// The firmware image to every expander of the enclosure, stopping at the first failure; the
// configuration image to the enclosure's master expander. 0, or -1.
int ORBAEnclosureFirmwareUpdate(const ENCLOSURE_INFO *pInfo, const char *szImage);
int ORBAEnclosureConfigUpdate(const ENCLOSURE_INFO *pInfo, const char *szImage);
