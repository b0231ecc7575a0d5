// updater/execute.h — the driver's runner for its few command lines that need the shell (redirections,
// globbing). Only constant text and paths the driver itself built may go into such a line; anything
// taken from a patch or a volume belongs in an argument vector (core process helpers).
#pragma once

// 0 when the command ended normally with exit status 0; -1 for a NULL line, a shell that could not
// be forked or waited for, a non-zero exit status or a child ended by a signal.
int UPDTExecute(const char *szCmdLine);
