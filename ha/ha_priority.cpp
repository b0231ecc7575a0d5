/*
 * Raises the CPU, I/O and out-of-memory standing of a storage worker for the life of an
 * HAPriorityRaise object. The constructor checks the process, saves its values and raises them, in
 * that order; the destructor writes the saved values back. For the out-of-memory setting
 * oom_score_adj is tried first and oom_adj is the fallback, each with its own scale.
 */
#include "ha/ha_priority.h"

#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/error.h"
#include "core/guards.h"
#include "ha/ha.h"

namespace {
namespace unit_check {
constexpr const char ORBA_UNIT[] = "ha_check_if_change_priority";
}
namespace unit_get {
constexpr const char ORBA_UNIT[] = "ha_get_priority";
}
namespace unit_set {
constexpr const char ORBA_UNIT[] = "ha_set_priority";
}

constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioBestEffort = 0x4000;
constexpr int kRaisedNice = -15;
constexpr int kRaisedIoPrio = 0x2000;  // real time, level 0
constexpr int kRaisedOomScoreAdj = -900;
constexpr int kRaisedOomAdj = -13;

// One "%d" from a /proc file: true when it was read.
bool ReadInt(const char *szPath, int *value)
{
    OrbaUniqueFile fp{fopen(szPath, "re")};
    return fp && 1 == fscanf(fp.get(), "%d", value);
}

// "%d\n" into a /proc file: true when the write was taken.
bool WriteInt(const char *szPath, int value)
{
    FILE *fp = fopen(szPath, "we");
    if (nullptr == fp) {
        return false;
    }
    // The text sits in the stdio buffer until fclose, so a refusal by the kernel shows only there.
    // The return tests fclose first so that the file is closed after a failed fprintf too.
    bool written = 0 < fprintf(fp, "%d\n", value);
    return 0 == fclose(fp) && written;
}
}  // namespace

int HACheckIfChangePriority()
{
    using unit_check::ORBA_UNIT;
    if (1 != HAIsRunning()) {
        return 0;
    }
    char path[64] = {};
    snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(getpid()));
    OrbaUniqueFile fp{fopen(path, "re")};
    if (!fp) {
        HA_LOG(LOG_ERR, "Failed to open %s", path);
        return 0;
    }
    char cmdline[1024] = {};
    if (nullptr == fgets(cmdline, sizeof cmdline, fp.get())) {
        HA_LOG(LOG_ERR, "Failed to get cmdline");
        return 0;
    }
    static const char kStorageCgi[] = "orbascgi_ORBA.Storage.CGI.";
    static const char kCoreStorage[] = "orbascgi_ORBA.Core.Storage.";
    // NUL bytes separate the arguments in cmdline, so the comparison sees the program name alone;
    // sizeof minus 1 leaves out the closing NUL and makes it a prefix test.
    return 0 == strncmp(cmdline, kStorageCgi, sizeof kStorageCgi - 1) ||
                   0 == strncmp(cmdline, kCoreStorage, sizeof kCoreStorage - 1)
               ? 1
               : 0;
}

int HAGetPriority(int *nice, int *ioPrio, int *oomScoreAdj, int *oomAdj)
{
    using unit_get::ORBA_UNIT;
    if (nullptr == nice || nullptr == ioPrio || nullptr == oomScoreAdj || nullptr == oomAdj) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    *nice = getpriority(PRIO_PROCESS, 0);
    *ioPrio = static_cast<int>(syscall(SYS_ioprio_get, kIoprioWhoProcess, getpid()));
    // The second file is read only when the first fails. A value not read keeps the caller's
    // INT_MIN, which tells HASetPriority to skip that file when restoring.
    if (ReadInt("/proc/self/oom_score_adj", oomScoreAdj) || ReadInt("/proc/self/oom_adj", oomAdj)) {
        return 1;
    }
    OLIBC_ERR_SET(OLIBC_ERR_READ);
    return 0;
}

void HASetPriority(int nice, int ioPrio, int oomScoreAdj, int oomAdj)
{
    using unit_set::ORBA_UNIT;
    setpriority(PRIO_PROCESS, 0, nice);
    // A level without a class becomes best effort: 4 turns into 0x4004. The raised value 0x2000
    // shifted by 13 is 1 and passes unchanged.
    if (0 == (ioPrio >> kIoprioClassShift)) {
        ioPrio |= kIoprioBestEffort;
    }
    syscall(SYS_ioprio_set, kIoprioWhoProcess, getpid(), ioPrio);
    if (INT_MIN == oomScoreAdj) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
    } else if (WriteInt("/proc/self/oom_score_adj", oomScoreAdj)) {
        return;
    }
    if (INT_MIN == oomAdj) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        OLIBC_ERR_SET(OLIBC_ERR_WRITE);
        return;
    }
    if (!WriteInt("/proc/self/oom_adj", oomAdj)) {
        OLIBC_ERR_SET(OLIBC_ERR_WRITE);
    }
}

HAPriorityRaise::HAPriorityRaise()
{
    if (1 == HACheckIfChangePriority() && 1 == HAGetPriority(&nice_, &ioPrio_, &oomScoreAdj_, &oomAdj_)) {
        HASetPriority(kRaisedNice, kRaisedIoPrio, kRaisedOomScoreAdj, kRaisedOomAdj);
        raised_ = true;
    }
}

HAPriorityRaise::~HAPriorityRaise()
{
    // An inner scope saved what an outer one had raised and puts that back, so scopes may nest.
    if (raised_) {
        HASetPriority(nice_, ioPrio_, oomScoreAdj_, oomAdj_);
    }
}
