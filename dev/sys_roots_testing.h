// dev/sys_roots_testing.h — for tests and the probe only: points the library's sysfs and
// procfs contexts at other trees. The call is defined in the fakes library (tests/fakes), which the
// shipped program never links, so nothing in a shipped build can move the trees.
#pragma once

// The roots the contexts open.
extern const char *gszOrbaSysfsRoot;
extern const char *gszOrbaProcfsRoot;

// Points the contexts at szSys and szProc (NULL: the real "/sys" or "/proc"). The caller keeps the
// strings alive while they are in use.
void ORBASysRootsInstall(const char *szSys, const char *szProc);
