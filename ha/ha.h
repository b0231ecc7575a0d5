// ha/ha.h — whether HA runs on this machine and whether this node holds the active role, and the
// logger through which the HA library writes every line. The tests are cheap file tests: flag files
// that the HA package keeps in /tmp, and two keys of the system info files. In HAIsRunning and
// HAIsActiveNode unreadable files count as absent or not "yes", and neither reports an error; only
// HARunningAnswer and HAActiveNodeAnswer tell a system info file that could not be read. A flag file
// counts only as a regular file owned by root, not a link: anyone can create files in /tmp. The
// negative answer is kept in /tmp/.ha.not.running for later processes, and only a decided one: never
// an unread file's.
#pragma once

#include <syslog.h>

int HAIsRunning();
int HAIsActiveNode();
// HAIsRunning for a step that decides by it: 1 running, 0 not, -1 when a system info file that would
// decide could not be read (errno kept, the line logged).
int HARunningAnswer();
// HAIsActiveNode for a step that decides by it, on one reading of the HA state: 1 HA runs and this
// node holds the active role, 0 HA does not run or this is the passive node, -1 as HARunningAnswer.
int HAActiveNodeAnswer();
// The passive node, likewise on one reading: 1 HA runs and this node does not hold the active role,
// 0 HA does not run or this is the active node, -1 as HARunningAnswer. A role marker that cannot be
// looked at is -1 in both.
int HAPassiveNodeAnswer();

int HAReturnFalse();
int HAReturnTrue();

// Opens the system log (no identity, LOG_PID | LOG_CONS, LOG_USER) on every call, then writes the line.
void HASyslog(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The level word that belongs to a syslog priority: "ERROR", "WARN", "NOTICE", "INFO", "DEBUG".
const char *HALevelWord(int priority);

// A library line with the "[HA-<level>] <unit>:<line>: " prefix; the unit is the file's ORBA_UNIT.
#define HA_LOG(prio, fmt, ...) \
    HASyslog((prio), "[HA-%s] %s:%d: " fmt, HALevelWord(prio), ORBA_UNIT, __LINE__, ##__VA_ARGS__)

// The files behind the two tests. The public tests use the system's fixed paths; the variants below
// take them as arguments, so the rules can be exercised on files of the caller's choosing.
struct HA_STATE_FILES {
    const char *szRunning;     // /tmp/.ha.running
    const char *szNotRunning;  // /tmp/.ha.not.running
    const char *szSupportConf; // /etc.defaults/orbainfo.conf, key "support_ha"
    const char *szRunConf;     // /etc/orbainfo.conf, key "runha"
    const char *szRoleActive;  // /tmp/ha_role_active
};
extern const HA_STATE_FILES gHAStateFiles;

int HAIsRunningIn(const HA_STATE_FILES *pFiles);
int HARunningAnswerIn(const HA_STATE_FILES *pFiles);
int HAActiveNodeAnswerIn(const HA_STATE_FILES *pFiles);
int HAPassiveNodeAnswerIn(const HA_STATE_FILES *pFiles);
int HAIsActiveNodeIn(const HA_STATE_FILES *pFiles);
