// core/popen.h — a pipe to or from a program started without a shell. Every open stream is kept in
// one process-wide table (stream and child pid) so that the closer can wait for the right child and
// later children do not inherit earlier streams.
#pragma once

#include <cstdio>
#include <sys/types.h>

struct OLIBCPopenEntry {
    FILE *fp;  // the parent's end
    pid_t pid;
    OLIBCPopenEntry *pNext;
};

// Mode letters, in any order: exactly one of 'r' (read the child's standard output) or 'w' (write its
// standard input); 'B' standard output and error into the pipe, 'E' standard error only (read mode);
// 'e' the parent's end stays close-on-exec; 'p' run as the owner of the executable.
// NULL on failure; a program that could not be run at all (no fork, a failed exec, an owner switch
// that failed) gives NULL too, with errno the reason: 0x9700 for the fork, 0x2A00 for the rest, and its
// child already waited for. A stream thus always belongs to a program that runs.
FILE *OLIBCPopenv(const char *szPath, const char *szMode, char *const argv[]);
// The same with the arguments listed after the mode and ended by NULL; argv[0] is the path.
FILE *OLIBCPopen(const char *szPath, const char *szMode, ...) __attribute__((sentinel));
// The child's raw wait status (apply WEXITSTATUS), or -1: 0x0D00 NULL, 0xE300 a stream this table
// does not know (left open) or a child that could not be waited for.
int OLIBCPclose(FILE *fp);
// For a reader that takes what the program wrote as its answer: reads away what the program still
// writes until it ends (so that it is never ended by a pipe closed on it; a process it left behind
// holding the pipe does not hold the reader, and one that writes on past 16 MiB is ended by the
// pipe's close), closes and waits. The program's exit
// status, 0 to 255, when it ended by itself; -1 when it did not: killed by a signal (0x2A00, errno 0;
// what it wrote before is no answer, however whole it looks), or as OLIBCPclose (a stream this table
// does not know is left as it is).
int OLIBCPcloseExit(FILE *fp);

void OLIBCPopenLockAcquire();
void OLIBCPopenLockRelease();
