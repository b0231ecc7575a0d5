// enclosure/sys_readers.h — the small readers of /sys and /proc that the whole enclosure library
// shares: a one-line attribute, a SAS address, a controller's board name, an expander's vendor and
// product, the device above an expander, the platform's model name and the pattern walk over /sys,
// and the two numbers a name leads to (the disk of a "block:<disk>" entry, the enclosure id of an SES
// device in the id mapping). Every read goes through the sysfs and procfs contexts
// (dev/sys_roots.h), so the walks stay inside the trees and unit tests run them on fixture trees.
//
// Paths are written from the root of /sys ("class/sas_expander/expander-0:0/vendor_id"), as the
// pattern walk hands them back; log lines name them absolutely ("/sys/class/...").
#pragma once

#include <string>
#include <vector>

#include "dev/path_context.h"
#include "enclosure/enclosure.h"

// The platform's model name, an entry of /proc.
#define ORBA_ENC_HW_VERSION_ENTRY "sys/kernel/orba_hw_version"

// The first line of the attribute at szPath (at most cbBuf - 1 bytes), trailing newlines and blanks
// removed: 0; -1 for NULL arguments, an unreadable attribute ("Unable to retrieve file %s") or an
// empty one.
int ORBAEnclosureFileContentGet(const char *szPath, char *szBuf, int cbBuf);
// The SAS address of the attribute at szPath: the first line after its first two characters, as
// hexadecimal: 0; -1 (0x0D00 for NULL arguments).
int ORBAEnclosureSASAddressGet(const char *szPath, unsigned long long *pAddress);
// The first line of board_name of the SCSI host ("host<n>"): 0; -1 (0x0D00 for bad arguments).
int ORBAEnclosureHostControllerModelGet(const char *szHostName, char *szBuf, int cbBuf);
// "<vendor_id>-<product_id>" of the expander: 0, or -1.
int ORBAEnclosureExpanderModelGet(const char *szExpanderName, char *szBuf, int cbBuf);
// The last name of the device four folders above the expander's class entry (the host or expander
// it hangs on), whole: 0, or -1.
int ORBAEnclosureUpperLayerDeviceNameGet(const char *szExpanderName, char *szBuf, int cbBuf);

// The platform's model name, the one read of it in the library: its first line, trailing blanks
// removed, cut at the first "-j" when blCut: 0, or -1 (the entry's own line logged, nothing else).
int ORBAEnclosurePlatformNameRead(char *szBuf, int cbBuf, bool blCut);
// The platform's model name cut at "-j": 0; -1, logged "Fail to get model name from %s.".
int OrbaHWVersionGet(char *szBuf, int cbBuf);

// The matches of a pattern inside /sys (SysPathContext::Glob) with glob(3)'s answers: 0 with the
// matches, GLOB_NOMATCH for none, GLOB_NOSPACE or GLOB_ABORTED when the walk failed.
int ORBAEnclosureSysGlob(const SysPathContext &sys, const char *szPattern, std::vector<std::string> *pMatches);
// An attribute read as scanf's "%llx" reads it (blanks and "0x" allowed before the digits):
// -1 when it cannot be read, 0 when it holds no number, 1 with the number.
int ORBAEnclosureSysHexGet(const SysPathContext &sys, const char *szPath, unsigned long long *pValue);

// The disk number of a "block:<disk>" entry: the first non-zero number in the text after its last
// ':': 0, or -1 (0x0D00 for NULL arguments).
int ORBAEnclosureDiskIdGetByPath(const char *szPath, int *pDiskId);
// The enclosure id the mapping file gives the enclosure's SES device (0 for the internal
// enclosure): 0, or -1.
int ORBAEnclosureIdGetByPath(const ENCLOSURE_INFO *pInfo, int *pId, const char *szMappingFile);
