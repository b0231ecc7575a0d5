// dev/sys_roots.h — the sysfs and procfs trees the device-side libraries read. Every read of a
// /sys or /proc entry opens its context here, so the shipped program walks the real "/sys" and
// "/proc" while unit tests and the probe point both at fixture trees (sys_roots_testing.h, defined
// only in the fakes library). A context is opened per call and closed with it: no descriptor on the
// trees outlives the call or reaches a child.
//
// Paths inside a context are written from its root ("block/sda/dev"); the /sys and /proc paths the
// library names in its log lines and records (a host's "/sys/class/scsi_host/host3/") are mapped
// onto the context by ORBASysfsRelative.
#pragma once

#include "dev/path_context.h"

SysPathContext ORBASysfsOpen();
SysPathContext ORBAProcfsOpen();

// The part of an absolute /sys path behind "/sys/" (the whole tree for "/sys"), or NULL for a path
// that does not lie in /sys.
const char *ORBASysfsRelative(const char *szPath);

// The value of szKey in an attribute made of key=value lines (a port multiplier's orba_pm_info): the
// first line whose key (the text before its first '=', blanks trimmed) is szKey gives the rest of the
// line, blanks and one pair of double quotes trimmed. strlen(value) + 1 when it fits cbValue, 0 when
// the key is absent or its value empty, -1 when the attribute cannot be read, the value does not
// fit or holds a NUL (szValue is then empty).
int ORBASysAttrKeyValueGet(const SysPathContext &ctx, const char *szAttr, const char *szKey, char *szValue,
                           int cbValue);
