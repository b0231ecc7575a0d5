// updater/expansion_fw.h — the upgrade's expansion-enclosure step: the expander firmware of every
// attached SAS enclosure brought to the patch's version (enclosure/fw_autoupdate.h), and the volume's
// tag file orba_exp_fw_updated made once no enclosure is left in the fail list.
#pragma once

#define UPDT_EXP_FW_DIR "orba_sas_exp_fw"
#define UPDT_EXP_FW_UPDATED_TAG "orba_exp_fw_updated"
#define UPDT_SG_VPD "/usr/orba/sbin/sg_vpd"

// The step for the patch folder and the volume: 0, or 66 at the first failure (logged), and then no
// tag file is made.
int UPDTExpansionFwUpdate(const char *szPatchDir, const char *szVolume);
