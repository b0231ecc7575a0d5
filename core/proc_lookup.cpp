#include "core/proc_lookup.h"

#include "core/all_io.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/guards.h"
#include "core/file.h"
#include "core/list.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

static constexpr const char ORBA_UNIT[] = "proc_lookup";

namespace {

using UniqueFile = OrbaUniqueFile;

// The leading decimal number of a pid file, as "%u" would read it, but only 1 to INT_MAX: a larger
// number would wrap into a negative pid and address a process group or every process.
int ParsePid(FILE *fp)
{
    int c;
    do {
        c = getc(fp);
    } while (EOF != c && isspace(c));
    if ('+' == c) {
        c = getc(fp);
    }
    long long value = 0;
    bool digits = false;
    for (; EOF != c && isdigit(c); c = getc(fp)) {
        digits = true;
        value = value * 10 + (c - '0');
        if (value > INT_MAX) {
            return 0;
        }
    }
    return digits ? (int)value : 0;
}

// Reads /proc/<pid>/<entry> into buf (256 bytes) with its NULs before the last byte read turned into
// spaces. false with the error state set when it cannot be opened or read.
bool ReadProcEntry(pid_t pid, const char *szEntry, char (&buf)[256])
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/%s", (unsigned)pid, szEntry);
    UniqueFd fd{open(path, O_RDONLY | O_CLOEXEC)};
    if (!fd) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return false;
    }
    ssize_t n = OrbaReadAll(fd.get(), buf, sizeof buf);
    if (0 > n) {
        OLIBC_ERR_SET(OLIBC_ERR_READ);
        return false;
    }
    size_t end = (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1;
    buf[end] = '\0';
    for (ssize_t i = 0; i + 1 < n && i < (ssize_t)end; ++i) {
        if ('\0' == buf[i]) {
            buf[i] = ' ';
        }
    }
    return true;
}

}  // namespace

int OLIBCProcPidAlive(pid_t pid)
{
    // kill() reads 0 and negative pids as process groups, which always "exist".
    if (0 >= pid) {
        return 0;
    }
    return (0 == kill(pid, 0) || EPERM == errno) ? 1 : 0;
}

int OLIBCProcPidFileGet(const char *szPidFile)
{
    if (nullptr == szPidFile) {
        return -1;
    }
    UniqueFile fp(fopen(szPidFile, "re"));
    if (!fp) {
        return -1;
    }
    return ParsePid(fp.get());
}

int OLIBCProcSignalByPidFile(const char *szPidFile, int sig)
{
    if (nullptr == szPidFile || 0 > sig) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    int pid = OLIBCProcPidFileGet(szPidFile);
    if (0 >= pid) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    if (0 != kill(pid, sig)) {
        OLIBC_ERR_SET(OLIBC_ERR_SIGNAL);
        return -1;
    }
    return 0;
}

int OLIBCProcIsAliveByPidFile(const char *szPidFile)
{
    return 0 == OLIBCProcSignalByPidFile(szPidFile, 0) ? 1 : 0;
}

int OLIBCProcCmdlineMatch(pid_t pid, const char *szName)
{
    if (nullptr == szName) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    char buf[256];
    if (!ReadProcEntry(pid, "cmdline", buf)) {
        return 0;
    }
    if (nullptr != strstr(buf, szName)) {
        return 1;
    }
    // Kernel threads have an empty command line; their name is in the stat line.
    if (!ReadProcEntry(pid, "stat", buf)) {
        return 0;
    }
    return nullptr != strstr(buf, szName) ? 1 : 0;
}

int OLIBCProcNotInContainer(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/cgroup", (int)pid);
    UniqueFile fp(fopen(path, "re"));
    if (!fp) {
        return 0;
    }
    char line[1024];
    if (nullptr == fgets(line, sizeof line, fp.get())) {
        return 0;
    }
    return nullptr == strstr(line, "docker") ? 1 : 0;
}

int OLIBCProcPs(const char *szName, pid_t *pids, int max)
{
    if (nullptr == szName || (nullptr != pids && max < 1)) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        ORBA_LOG(LOG_ERR, "Bad parameters");
        return -1;
    }
    OrbaSzList owner{OLIBCSzListAlloc(256)};
    if (!owner) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        ORBA_LOG(LOG_ERR, "Fail to allocate list");
        return -1;
    }
    if (0 > OLIBCFileEnumDir("/proc", nullptr, owner.Out(), OLIBC_FILE_ENUM_DIR)) {
        ORBA_LOG(LOG_ERR, "Fail to enum /proc");
        return -1;
    }
    // Inside a container every process is the container's own; outside one, they are not ours.
    bool hostSide = 1 == OLIBCProcNotInContainer(1);
    POLIBSZLIST list = owner.get();
    int found = 0;
    for (int i = 0; i < list->nItem; ++i) {
        char digits[8];
        snprintf(digits, sizeof digits, "%s", OLIBCSzListGet(list, i));
        errno = 0;
        long pid = strtol(digits, nullptr, 10);
        if (0 == pid || ERANGE == errno || EINVAL == errno) {
            continue;
        }
        if (!OLIBCProcCmdlineMatch((pid_t)pid, szName)) {
            continue;
        }
        if (hostSide && !OLIBCProcNotInContainer((pid_t)pid)) {
            continue;
        }
        if (nullptr == pids) {
            return 1;
        }
        pids[found++] = (pid_t)pid;
        if (found >= max) {
            break;
        }
    }
    return found;
}

int OLIBCProcIsProcAlive(const char *szName)
{
    if (nullptr == szName) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    return 1 == OLIBCProcPs(szName, nullptr, 0) ? 1 : 0;
}
