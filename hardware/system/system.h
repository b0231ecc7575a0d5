// hardware/system/system.h — the platform's model name and the system dump tool.
#pragma once

#define ORBA_HW_VERSION_FILE "/proc/sys/kernel/orba_hw_version"
#define ORBA_SYSTEM_DUMP_TOOL "/usr/orba/sbin/orba_system_dump"

// The first line of the kernel's hardware version (newline kept, at most len - 1 bytes), cut at the
// first "-j"; 0, or -1 for bad arguments, a missing or unreadable entry (also one that is no regular
// file or fills a page) or an empty read. Nothing is logged.
int ORBAHWModelNameGet(char *buf, int len);

// Runs the system dump tool with "DState" and waits; 0 whatever its exit status, or the negative
// result of the exec helper.
int ORBASysStatusDump();
