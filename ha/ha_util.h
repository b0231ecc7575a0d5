// ha/ha_util.h — small pieces the rest of the HA library stands on: bounded formatting, the
// environment lookup, line tests and the removal of a file's first line, the naming scheme of HA
// network interfaces, the list of enabled HA interfaces, the binding progress the pairing procedure
// records, whether an address belongs to the cluster, the environment of the cluster tools, and the
// test of names that the library puts into cluster queries, CIB text and file names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "ha/ha_types.h"

// The length written, or -1 when formatting fails or the text does not fit in size bytes.
int HASnprintf(char *buf, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Formats into 4096 bytes (longer texts cut to 4095 characters), assigns to *out and returns out.
std::string *HAFormatString(std::string *out, const char *format, ...) __attribute__((format(printf, 2, 3)));

// 0 with the value, 1 when the variable is not set (out emptied), -1 for an empty name or a value
// longer than 4095 bytes (out unchanged).
int HAGetEnv(const std::string &name, std::string *out);

// 1 when some line of the file, trimmed of white space, equals szText; else 0.
int HAFileHasLine(const char *szFile, const char *szText);
// Removes the file's first line and returns it (line end included, cut to len - 1) in buf; the rest
// replaces the file durably, keeping its owner and mode. 0, or -1.
int HAFileShiftLine(const char *szFile, char *buf, int len);

enum { HA_IF_ETH = 0, HA_IF_BOND = 1, HA_IF_OVS_ETH = 2, HA_IF_OVS_BOND = 3, HA_IF_UNKNOWN = 4 };
// The kind of interface the name's start tells.
int HAGetIfType(const char *szIfName);
inline bool HAIfTypeIsBond(int type) { return HA_IF_BOND == type || HA_IF_OVS_BOND == type; }
// 0 with out[0] the kind and out[1] the slot, -1 on failure.
int HAParseIfName(const char *szIfName, int out[2]);

// Fills up to 12 records from the enabled plain and bond slots of ha.conf; the count filled, -1 for
// bad arguments. A 13th enabled entry is logged and left out.
int HAEnumEnabledIf(HA_IF_INFO recs[12], int count);

int HAGetBindingProgress(int *progress);
int HAGetUnbindingProgress(int *progress);
int HASetBindingProgress(int progress);
int HASetUnbindingProgress(int progress);
// 1 while the passive node is being bound or the recorded binding has not finished (progress 7).
int HAIsBinding();

// 1 when HA runs and the address is one of the cluster's own (/var/lib/ha ip.local or ip.remote).
int HAIsClusterIp(const char *szIp);

// Calls fn with every line of text (a tool's output), trimmed of blanks, tabs and line ends; lines
// left empty are skipped. The last line needs no line end.
template <class Fn>
void HAForEachTrimmedLine(std::string_view text, Fn &&fn)
{
    constexpr std::string_view kSpace = " \t\r\n";
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = std::string_view::npos == end ? std::string_view{} : text.substr(end + 1);
        size_t first = line.find_first_not_of(kSpace);
        if (std::string_view::npos != first) {
            fn(line.substr(first, line.find_last_not_of(kSpace) - first + 1));
        }
    }
}

// PATH holding the HA package's tool folders (no empty element) and OCF_ROOT for the cluster tools.
int HASetupCrmEnv();

// true for a name that is safe inside an XPath, CIB text, a constraint identifier or a file name:
// 1 to 63 letters, digits, '_' or '-', not starting with '-'.
bool HANameIsSafe(const char *szName);

// Files under fixed names in /tmp that steer the library (the conf cache, the binding status, the
// original host name): anyone may create files there, and root's own file is no better when others
// may write into it. Trusted: root's regular file, not a link, writable by neither group nor others.
// Absent: nothing at the name, so the library may create it. Foreign: anything else, neither read nor
// written.
enum class HATmpFile { Trusted, Absent, Foreign };
HATmpFile HATmpFileState(const char *szPath);
// Creates szPath empty with exactly mode (the umask does not cut or widen it) when nothing is at the
// name: 1 created, 0 something already there, -1 with errno.
int HAFileCreate(const char *szPath, mode_t mode);
