// ha/ha_util.h — small pieces the rest of the HA library stands on: bounded formatting and the line
// helpers under the HA library's own names (the work is core's, core/format.h and core/file.h), the
// test of names that the library puts into cluster queries, CIB text and file names, and the trust
// rule of the library's files under fixed names in /tmp.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

#include "core/guards.h"

// The length written, or -1 when formatting fails or the text does not fit in size bytes.
int HASnprintf(char *buf, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Formats into 4096 bytes (longer texts cut to 4095 characters), assigns to *out and returns out.
std::string *HAFormatString(std::string *out, const char *format, ...) __attribute__((format(printf, 2, 3)));

// 1 when some line of the file, trimmed of white space, equals szText; else 0.
int HAFileHasLine(const char *szFile, const char *szText);
// Removes the file's first line and returns it (line end included, cut to len - 1) in buf; the rest
// replaces the file durably, keeping its owner and mode. 0, or -1.
int HAFileShiftLine(const char *szFile, char *buf, int len);

// true for a name that is safe inside an XPath, CIB text, a constraint identifier or a file name:
// 1 to 63 letters, digits, '_' or '-', not starting with '-'.
bool HANameIsSafe(const char *szName);

// Files under fixed names in /tmp that steer the library (the conf cache, the binding status, the
// original host name): anyone may create files there, and root's own file is no better when others
// may write into it. Trusted: root's regular file, not a link, with no other name, writable by neither
// group nor others (core/marker.h). Absent: nothing at the name, so the library may create it. Foreign:
// anything else, a mount at the name included (core/mount_point.h: never asked), neither read nor written.
enum class HATmpFile { Trusted, Absent, Foreign };
HATmpFile HATmpFileState(const char *szPath);
// The same look made by opening the file: a trusted file comes back in *pOut, to be read from there and
// not opened again by its name.
HATmpFile HATmpFileOpen(const char *szPath, OrbaUniqueFile *pOut);
// Creates szPath empty with exactly mode (the umask does not cut or widen it) when nothing is at the
// name: 1 created, 0 something already there, -1 with errno.
int HAFileCreate(const char *szPath, mode_t mode);
