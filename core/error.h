// core/error.h — the per-thread error state every library function leaves behind when it fails:
// a code, the source unit that stored it and that statement's line. Callers never look at errno of
// the library's system calls; they append this state to their own log line as "[0x%04X %s:%d]".
#pragma once

#include <syslog.h>

enum {
    OLIBC_ERR_NONE = 0x0000,
    OLIBC_ERR_BUFFER_TOO_SMALL = 0x0100,
    OLIBC_ERR_OUT_OF_MEMORY = 0x0200,
    OLIBC_ERR_LOCK = 0x0400,
    OLIBC_ERR_UNLOCK = 0x0500,
    OLIBC_ERR_NO_SUCH_FILE = 0x0700,
    OLIBC_ERR_EXISTS = 0x0800,
    OLIBC_ERR_OPEN = 0x0900,
    OLIBC_ERR_READ = 0x0A00,
    OLIBC_ERR_WRITE = 0x0B00,
    OLIBC_ERR_BAD_PARAMETER = 0x0D00,
    OLIBC_ERR_NOT_FOUND = 0x2000,
    OLIBC_ERR_SECTION_NOT_FOUND = 0x2200,
    OLIBC_ERR_QUOTA = 0x2400,
    OLIBC_ERR_STAT = 0x2700,
    OLIBC_ERR_RENAME = 0x2800,
    OLIBC_ERR_EXEC = 0x2A00,
    OLIBC_ERR_RULE_PARSE = 0x2B00,
    OLIBC_ERR_UNIT_OPERATION = 0x2D00,
    OLIBC_ERR_MKDIR = 0x3C00,
    OLIBC_ERR_FORMAT = 0x4000,
    OLIBC_ERR_ATA_COMMAND = 0x6C00,
    OLIBC_ERR_UNICODE = 0x8000,
    OLIBC_ERR_SIGNAL = 0x8100,
    OLIBC_ERR_VOLUME_INFO = 0x8300,
    OLIBC_ERR_FORK = 0x9700,
    OLIBC_ERR_NOT_DIR = 0xA100,
    OLIBC_ERR_DEVICE_LIST_OVERFLOW = 0xBE00,
    OLIBC_ERR_JOIN_OVERFLOW = 0xBF00,
    OLIBC_ERR_IF_TYPE = 0xD900,
    OLIBC_ERR_CLOSE = 0xE300,
    OLIBC_ERR_VOLUME_TABLE = 0xF100,
};

void OLIBCErrSet(int code, const char *file, int line);
int OLIBCErrGet();
const char *OLIBCErrorGetFile();
int OLIBCErrorGetLine();

// Appends text and a line break to the file at path, flushed and synced; 0 or -1.
int OLIBCErrorLogSet(const char *path, const char *text);

// Every source file names its unit once, before its first use of the macros below:
//     static constexpr const char ORBA_UNIT[] = "szlist";
// The unit name is what the error state records and what prefixes the unit's syslog lines.
#define OLIBC_ERR_SET(code) OLIBCErrSet((code), ORBA_UNIT, __LINE__)

// A syslog line with the "%s:%d " prefix of this unit and line.
#define ORBA_LOG(prio, fmt, ...) syslog((prio), "%s:%d " fmt, ORBA_UNIT, __LINE__, ##__VA_ARGS__)

// The caller's own line with the error state appended, the common form after a failed library call.
#define ORBA_LOG_ERR_STATE(prio, fmt, ...)                                                      \
    syslog((prio), "%s:%d " fmt " [0x%04X %s:%d]", ORBA_UNIT, __LINE__, ##__VA_ARGS__,        \
           OLIBCErrGet(), OLIBCErrorGetFile(), OLIBCErrorGetLine())

// The same with the error state right after the text, for the units whose lines put no blank
// before it (where one belongs, the text holds it).
#define ORBA_LOG_ERR_STATE_NEXT(prio, fmt, ...)                                                 \
    syslog((prio), "%s:%d " fmt "[0x%04X %s:%d]", ORBA_UNIT, __LINE__, ##__VA_ARGS__,         \
           OLIBCErrGet(), OLIBCErrorGetFile(), OLIBCErrorGetLine())

// The argument-check line of the key/value and enclosure units, logged before 0x0D00 is stored.
#define ORBA_LOG_ARG_INVALID(cond, value)                                                        \
    syslog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", ORBA_UNIT, __LINE__, (cond), (int)(value))
