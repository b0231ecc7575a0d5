// core/proc_lookup.h — finding and watching processes this one did not start: whether a pid lives,
// the pid kept in a pid file and signalling it, and whether a process whose command line holds a
// name runs (leaving out containers' processes when the system itself runs outside one).
#pragma once

#include <sys/types.h>

// 1 when the process exists (also when it may not be signalled by the caller), else 0.
int OLIBCProcPidAlive(pid_t pid);
// The pid in the file (1 to INT_MAX); 0 when it holds no such number; -1 when it cannot be opened.
int OLIBCProcPidFileGet(const char *szPidFile);
int OLIBCProcSignalByPidFile(const char *szPidFile, int sig);
int OLIBCProcIsAliveByPidFile(const char *szPidFile);

// Number of processes whose command line (or stat line) contains szName, storing at most max of
// their pids in pids; without an array 1 at the first match. -1 on failure.
int OLIBCProcPs(const char *szName, pid_t *pids, int max);
int OLIBCProcIsProcAlive(const char *szName);
int OLIBCProcCmdlineMatch(pid_t pid, const char *szName);
int OLIBCProcNotInContainer(pid_t pid);
