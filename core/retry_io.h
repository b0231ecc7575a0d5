// core/retry_io.h — read, write and fgets that survive a signal: up to three attempts while the call
// is interrupted, and errno as the caller left it, so that only the result tells what happened.
#pragma once

#include <cstdio>
#include <sys/types.h>

ssize_t OLIBCProcRead(int fd, void *buf, size_t count);
ssize_t OLIBCProcWrite(int fd, const void *buf, size_t count);
char *OLIBCProcFgets(char *buf, int size, FILE *fp);
