// updater/execute.h — the driver's runner for its few command lines that need the shell (redirections,
// globbing). Only constant text and paths the driver itself built may go into such a line; anything
// taken from a patch or a volume belongs in an argument vector (core process helpers).
#pragma once

// The shell as system() starts it (the updater's own streams, environment and folder), but as a
// child of the core's fork helper, so that a run ended by a signal ends it, and what it started,
// first, and in a session of its own, so that the run's terminal never stops it: the wait status,
// or -1 when the shell could not be forked or waited for.
int UPDTShellRun(const char *szCmdLine);

// 0 when the command ended normally with exit status 0; -1 for a NULL line, a shell that could not
// be forked or waited for, a non-zero exit status or a child ended by a signal.
int UPDTExecute(const char *szCmdLine);
