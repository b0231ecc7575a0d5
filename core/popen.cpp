#include "core/popen.h"

#include "core/credentials.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/proc_child.h"
#include "core/proc_children.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

static constexpr const char ORBA_UNIT[] = "popen";

namespace {

OLIBCPopenEntry *gPopenTable = nullptr;
int gPopenLock = 0;

struct PopenMode {
    bool read = false;
    bool write = false;
    bool both = false;      // 'B'
    bool errOnly = false;   // 'E'
    bool keepCloexec = false;
    bool dropCredentials = false;
};

bool ParseMode(const char *szMode, PopenMode *pMode)
{
    for (const char *c = szMode; '\0' != *c; ++c) {
        switch (*c) {
        case 'r': pMode->read = true; break;
        case 'w': pMode->write = true; break;
        case 'B': pMode->both = true; break;
        case 'E': pMode->errOnly = true; break;
        case 'e': pMode->keepCloexec = true; break;
        case 'p': pMode->dropCredentials = true; break;
        default: return false;
        }
    }
    // Both 'B' and 'E' ask for two different pipes at once.
    return pMode->read != pMode->write && !(pMode->both && pMode->errOnly);
}

// In the child: the pipe end onto the wanted standard descriptors, /dev/null onto the others, and
// none of the streams of earlier calls left open.
[[noreturn]] void RunChild(const PopenMode &mode, int end, int report, const char *szPath, char *const argv[])
{
    bool toPipe[3] = {mode.write, mode.read && !mode.errOnly, mode.read && (mode.both || mode.errOnly)};
    for (int target = 0; target <= 2; ++target) {
        if (!toPipe[target]) {
            continue;
        }
        if (end == target) {
            fcntl(end, F_SETFD, 0);
        } else if (0 > dup2(end, target)) {
            OLIBCChildStartReport::Fail(report, errno, 127);
        }
    }
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int target = 0; target <= 2; ++target) {
        if (!toPipe[target] && 0 <= null && null != target) {
            dup2(null, target);
        } else if (!toPipe[target] && null == target) {
            fcntl(null, F_SETFD, 0);
        }
    }
    for (OLIBCPopenEntry *e = gPopenTable; nullptr != e; e = e->pNext) {
        int fd = fileno(e->fp);
        if (fd > 2) {
            close(fd);
        }
    }
    if (mode.dropCredentials && !SwitchToExecutableOwner(szPath, 1)) {
        OLIBCChildStartReport::Fail(report, 0 != errno ? errno : EPERM, 127);
    }
    execv(szPath, argv);
    OLIBCChildStartReport::Fail(report, errno, 127);
}

}  // namespace

void OLIBCPopenLockAcquire()
{
    for (;;) {
        for (int i = 0; i < 65536; ++i) {
            if (0 == __atomic_exchange_n(&gPopenLock, 1, __ATOMIC_ACQUIRE)) {
                return;
            }
        }
        sched_yield();
    }
}

void OLIBCPopenLockRelease()
{
    __atomic_store_n(&gPopenLock, 0, __ATOMIC_RELEASE);
}

FILE *OLIBCPopenv(const char *szPath, const char *szMode, char *const argv[])
{
    PopenMode mode;
    if (nullptr == szPath || nullptr == szMode || nullptr == argv || !ParseMode(szMode, &mode)) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    int fds[2];
    if (0 != pipe2(fds, O_CLOEXEC)) {
        OLIBC_ERR_SET(OLIBC_ERR_SIGNAL);
        return nullptr;
    }
    UniqueFd parentEnd{mode.read ? fds[0] : fds[1]};
    UniqueFd childEnd{mode.read ? fds[1] : fds[0]};
    OrbaUniqueMalloc<OLIBCPopenEntry> entry{static_cast<OLIBCPopenEntry *>(calloc(1, sizeof(OLIBCPopenEntry)))};
    if (!entry) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    OLIBCChildStartReport report;
    if (!report) {
        OLIBC_ERR_SET(OLIBC_ERR_EXEC);
        return nullptr;
    }
    OLIBCChildToolScope tool;  // the reader leads a group of its own, so that all of it can be ended
    OLIBCChildEntry child(false);
    OLIBCPopenLockAcquire();
    pid_t pid = fork();
    child.Forked(pid);
    if (0 == pid) {
        // the fork handler has freed the lock here
        RunChild(mode, childEnd.get(), report.ChildEnd(), szPath, argv);
    }
    entry->pid = pid;
    OLIBCPopenLockRelease();

    childEnd.Close();
    if (0 > pid) {
        const int err = errno;
        OLIBC_ERR_SET(OLIBC_ERR_FORK);
        errno = err;
        return nullptr;
    }
    // A program that never ran has no stream to read or feed: its child is waited for at once.
    if (const int err = report.Await(); 0 != err) {
        parentEnd.Close();
        int status = 0;
        OLIBCProcWaitChild(pid, &status);
        OLIBC_ERR_SET(OLIBC_ERR_EXEC);
        errno = err;
        return nullptr;
    }
    if (!mode.keepCloexec && 0 != fcntl(parentEnd.get(), F_SETFD, 0)) {
        ORBA_LOG(LOG_ERR, "fcntl failed, %m");
    }
    UniqueFile fp = OrbaFdOpen(parentEnd, mode.read ? "r" : "w");
    if (!fp) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        // With its pipe closed the child meets end of file or a broken pipe; it is waited for, so
        // that no caller is left with a zombie it never heard of.
        parentEnd.Close();
        int status = 0;
        OLIBCProcWaitChild(pid, &status);
        return nullptr;
    }
    entry->fp = fp.release();
    OLIBCPopenLockAcquire();
    entry->pNext = gPopenTable;
    gPopenTable = entry.get();
    OLIBCPopenLockRelease();
    return entry.release()->fp;
}

FILE *OLIBCPopen(const char *szPath, const char *szMode, ...)
{
    if (nullptr == szPath || nullptr == szMode) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    va_list ap;
    va_start(ap, szMode);
    char **argv = OLIBCProcArgvBuild(szPath, ap);
    va_end(ap);
    if (nullptr == argv) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    FILE *fp = OLIBCPopenv(szPath, szMode, argv);
    free(argv);
    return fp;
}

int OLIBCPclose(FILE *fp)
{
    if (nullptr == fp) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    OLIBCPopenEntry *found = nullptr;
    OLIBCPopenLockAcquire();
    for (OLIBCPopenEntry **link = &gPopenTable; nullptr != *link; link = &(*link)->pNext) {
        if ((*link)->fp == fp) {
            found = *link;
            *link = found->pNext;
            fclose(fp);
            break;
        }
    }
    OLIBCPopenLockRelease();
    if (nullptr == found) {
        OLIBC_ERR_SET(OLIBC_ERR_CLOSE);
        return -1;
    }
    pid_t pid = found->pid;
    free(found);
    int status = 0;
    // A child reaped elsewhere (SIGCHLD ignored by the caller) has an unknown end: not a success.
    if (0 != OLIBCProcWaitChild(pid, &status)) {
        OLIBC_ERR_SET(OLIBC_ERR_CLOSE);
        return -1;
    }
    return status;
}

int OLIBCPcloseExit(FILE *fp)
{
    if (nullptr == fp) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    pid_t pid = -1;
    OLIBCPopenLockAcquire();
    for (const OLIBCPopenEntry *e = gPopenTable; nullptr != e; e = e->pNext) {
        if (e->fp == fp) {
            pid = e->pid;
            break;
        }
    }
    OLIBCPopenLockRelease();
    if (0 > pid) {
        OLIBC_ERR_SET(OLIBC_ERR_CLOSE);
        return -1;
    }
    // What the program still writes is read away while it runs, so that it is never ended by a pipe
    // closed on it; once it has ended, the rest is left: a process it left behind may hold the pipe
    // open for as long as it lives. A program that writes on past kDrainCap is no longer waited for:
    // the close ends it by the pipe, and a program ended so gave no answer.
    constexpr size_t kDrainCap = 16U << 20;
    constexpr int kPollMs = 100;
    const int fd = fileno(fp);
    char sink[4096];
    for (size_t cbDrained = 0; cbDrained <= kDrainCap;) {
        siginfo_t info;
        info.si_pid = 0;
        if (0 == waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) && pid == info.si_pid) {
            break;
        }
        struct pollfd ready = {fd, POLLIN, 0};
        const int nReady = poll(&ready, 1, kPollMs);
        if (0 > nReady && EINTR != errno) {
            break;
        }
        if (0 >= nReady) {
            continue;
        }
        const ssize_t cb = read(fd, sink, sizeof sink);
        if (0 < cb) {
            cbDrained += static_cast<size_t>(cb);
        } else if (0 == cb || EINTR != errno) {
            break;
        }
    }
    const int status = OLIBCPclose(fp);
    if (-1 == status) {
        return -1;
    }
    if (!WIFEXITED(status)) {
        ORBA_LOG(LOG_ERR, "child %d ended by signal %d: what it wrote is no answer", static_cast<int>(pid),
                 WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        OLIBC_ERR_SET(OLIBC_ERR_EXEC);
        errno = 0;
        return -1;
    }
    return WEXITSTATUS(status);
}

// A child forked while another thread held the table's lock would otherwise never get it.
__attribute__((constructor)) void OLIBCPopenAtforkInit()
{
    int rc = pthread_atfork(nullptr, nullptr, OLIBCPopenLockRelease);
    if (0 != rc) {
        errno = rc;
        ORBA_LOG(LOG_ERR, "Failed to register fork handler (%m)");
    }
}
