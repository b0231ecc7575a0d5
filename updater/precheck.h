// updater/precheck.h — the -p run. Before an upgrade is offered, the upgrade machinery runs the patch's
// updater with -p and shows the user what it wrote into /tmp/customized_reason: a check that blocks
// the upgrade ("can_continue" no), or the findings the user must read and may accept ("can_continue"
// yes, with a leading note). On the way the patch's newer disk-compatibility databases are installed.
#pragma once

#include <cstdint>

#include "updater/precheck_text.h"

// 0 when nothing needs the user's attention (and at once on the passive node of an HA pair), 62 after
// a block, after findings and after every internal failure.
int UPDTPrecheck();

// Whether some internal read-write volume has more than twice the patch's unpacked packages (KB)
// available: 0 when one has, or when there is no internal volume at all; -1 otherwise, and when the
// volumes cannot be listed.
int CheckPackageSizeFullVolume(int64_t llPackageExtractSize);

// What the checks of one precheck share: the strings file of the language, the patch directory
// (absolute: the tools that read it run in "/") and the result file.
struct UPDT_PRECHECK {
    char szStrings[1024] = "";
    char szPatchDir[1024] = "";
    UpdtPrecheckResult result;
};

// The soft checks and the result file after them: 0 without findings, else 62.
int UPDTPrecheckSoft(UPDT_PRECHECK &check);

// The key "version" of a package's INFO file, as OLIBCFileGetKeyValue answers it. Only a regular file
// is read: a FIFO at the name would hold the precheck for ever, a device feed it without end.
int UPDTPackageVersionGet(const char *szInfo, char *szVersion, int cbVersion);

// Installs each disk-compatibility database of the patch that is newer than the installed one, or
// that is not installed at all.
void UPDTDiskCompatibilityInstall(const char *szPatchDir);
