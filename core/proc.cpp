#include "core/proc.h"

#include "core/credentials.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/filelock.h"
#include "core/proc_child.h"
#include "core/proc_children.h"
#include "core/sleep.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

static constexpr const char ORBA_UNIT[] = "proc";

namespace {

// Every descriptor from 3 up, except keep (the start report's end, -1 for none).
void CloseDescriptorsFrom3(int keep)
{
    long max = sysconf(_SC_OPEN_MAX);
    if (max <= 3) {
        return;
    }
    const long first = 3 <= keep && keep < max ? keep : max;
    if ((3 >= first || 0 == close_range(3, (unsigned)(first - 1), 0)) &&
        (first + 1 >= max || 0 == close_range((unsigned)(first + 1), (unsigned)(max - 1), 0))) {
        return;
    }
    for (long fd = 3; fd < max; ++fd) {
        if (fd != keep) {
            close((int)fd);
        }
    }
}

// false (errno set) when PATH could not be kept: a program must never run with an environment other
// than the one meant.
bool ReduceEnvironmentToPath()
{
    const char *path = getenv("PATH");
    char *copy = nullptr != path ? strdup(path) : nullptr;
    if (nullptr != path && nullptr == copy) {
        return false;
    }
    clearenv();
    if (nullptr == copy) {
        return true;
    }
    const bool blSet = 0 == setenv("PATH", copy, 1);
    const int err = errno;
    free(copy);
    errno = err;
    return blSet;
}

// The child's side of the fork helper, in the order the flags are applied. A child that cannot be
// given what its flags ask for never goes on: it tells through report (the exec helpers' start
// report, -1 for none) and ends.
void PrepareChild(int flags, int report)
{
    if (flags & OLIBC_PROC_NICE_ZERO) {
        setpriority(PRIO_PROCESS, 0, 0);
    }
    if ((flags & OLIBC_PROC_PATH_ONLY_ENV) && !ReduceEnvironmentToPath()) {
        OLIBCChildStartReport::Fail(report, errno, 255);
    }
    if (flags & (OLIBC_PROC_RELEASE_LOCKS | OLIBC_PROC_CLOSE_FDS)) {
        OLIBCFileLockTableCloseAll();
    }
    if (flags & OLIBC_PROC_NULL_STDIO) {
        OLIBCProcNullStdio();
    }
    if (flags & OLIBC_PROC_CLOSE_FDS) {
        CloseDescriptorsFrom3(report);
    }
    if (flags & OLIBC_PROC_DAEMON) {
        pid_t pid = fork();
        if (0 > pid) {
            ORBA_LOG(LOG_ERR, "Failed to fork(). errno=[%d/%m]", errno);
            _exit(255);
        }
        if (0 < pid) {
            _exit(0);
        }
        OrbaSleepMicroseconds(1);
    }
    if (flags & OLIBC_PROC_SETSID) {
        setsid();
    }
    if (flags & OLIBC_PROC_CHDIR_ROOT) {
        // A child that cannot change to "/" runs on where it is; there is nobody to tell.
        [[maybe_unused]] int rc = chdir("/");
    }
}

}  // namespace

OLIBCChildStartReport::OLIBCChildStartReport()
{
    int fds[2];
    if (0 != pipe2(fds, O_CLOEXEC)) {
        return;
    }
    parentEnd_ = fds[0];
    childEnd_ = fds[1];
    if (2 < childEnd_) {
        return;
    }
    // The caller runs without some of its standard streams; the child's own go there.
    const int moved = fcntl(childEnd_, F_DUPFD_CLOEXEC, 3);
    const int err = errno;
    close(childEnd_);
    childEnd_ = moved;
    errno = err;
}

OLIBCChildStartReport::~OLIBCChildStartReport()
{
    const int err = errno;
    for (int fd : {parentEnd_, childEnd_}) {
        if (0 <= fd) {
            close(fd);
        }
    }
    errno = err;
}

void OLIBCChildStartReport::Fail(int childEnd, int err, int status)
{
    if (0 <= childEnd) {
        [[maybe_unused]] ssize_t n = write(childEnd, &err, sizeof err);
    }
    _exit(status);
}

int OLIBCChildStartReport::Await()
{
    if (0 <= childEnd_) {
        close(childEnd_);
        childEnd_ = -1;
    }
    int err = 0;
    ssize_t n;
    do {
        n = read(parentEnd_, &err, sizeof err);
    } while (0 > n && EINTR == errno);
    close(parentEnd_);
    parentEnd_ = -1;
    if (0 == n) {
        return 0;
    }
    // A word cut short, or a pipe that cannot be read: the program's start is not known to have
    // happened.
    return static_cast<ssize_t>(sizeof err) == n && 0 != err ? err : EIO;
}

char **OLIBCProcArgvBuild(const char *szPath, va_list ap)
{
    size_t count = 0;
    va_list counting;
    va_copy(counting, ap);
    while (nullptr != va_arg(counting, char *)) {
        ++count;
    }
    va_end(counting);
    auto **argv = static_cast<char **>(calloc(count + 2, sizeof(char *)));
    if (nullptr == argv) {
        return nullptr;
    }
    argv[0] = const_cast<char *>(szPath);
    for (size_t i = 1; i <= count; ++i) {
        argv[i] = va_arg(ap, char *);
    }
    return argv;
}

void OLIBCProcNullStdio()
{
    UniqueFd fd{open("/dev/null", O_RDWR)};
    if (!fd) {
        return;
    }
    for (int target = 0; target <= 2; ++target) {
        if (fd.get() != target) {
            dup2(fd.get(), target);
        }
    }
    if (fd.get() <= 2) {
        fd.release();  // it is one of the standard descriptors now
    }
}

OLIBCChildWaitable::OLIBCChildWaitable()
{
    if (0 != sigaction(SIGCHLD, nullptr, &saved_)) {
        return;
    }
    bool ignored = !(saved_.sa_flags & SA_SIGINFO) && SIG_IGN == saved_.sa_handler;
    if (!ignored && !(saved_.sa_flags & SA_NOCLDWAIT)) {
        return;
    }
    struct sigaction waitable = saved_;
    waitable.sa_flags &= ~SA_NOCLDWAIT;
    if (ignored) {
        waitable.sa_handler = SIG_DFL;
    }
    changed_ = 0 == sigaction(SIGCHLD, &waitable, nullptr);
}

OLIBCChildWaitable::~OLIBCChildWaitable()
{
    if (changed_) {
        sigaction(SIGCHLD, &saved_, nullptr);
    }
}

namespace {

// The fork helper, with the start report's end that the child's preparation tells its failure to.
pid_t ForkPrepared(int flags, int report)
{
    const bool detach = 0 != (flags & OLIBC_PROC_DAEMON);
    // The middle process of a detached child must be waited for to learn whether the detached one started.
    std::optional<OLIBCChildWaitable> waitable;
    if (detach) {
        waitable.emplace();
    }
    fflush(nullptr);
    OLIBCChildEntry entry(0 != (flags & OLIBC_PROC_SETSID));
    pid_t pid = fork();
    entry.Forked(pid);
    if (0 > pid) {
        OLIBC_ERR_SET(OLIBC_ERR_FORK);
        return -1;
    }
    if (0 == pid) {
        PrepareChild(flags, report);
        return 0;
    }
    if (!detach) {
        return pid;
    }
    int status = 0;
    if (0 != OLIBCProcWaitChild(pid, &status)) {
        OLIBC_ERR_SET(OLIBC_ERR_EXEC);
        return -1;
    }
    if (!WIFEXITED(status) || 0 != WEXITSTATUS(status)) {
        OLIBC_ERR_SET(OLIBC_ERR_FORK);
        return -1;
    }
    return 1;
}

// The child after the fork: the program, or the errno of the step that kept it from running.
[[noreturn]] void ExecOrReport(const OLIBCChildStartReport &report, const char *szPath, char *const argv[])
{
    execv(szPath, argv);
    OLIBCChildStartReport::Fail(report.ChildEnd(), errno, 255);
}

// After the fork: true when the program runs; false when it never did, with errno the child's reason,
// the child waited for, and 0x2A00 stored.
bool StartedOrReaped(OLIBCChildStartReport &report, pid_t pid, bool blOurs)
{
    const int err = report.Await();
    if (0 == err) {
        return true;
    }
    if (blOurs) {
        int status = 0;
        OLIBCProcWaitChild(pid, &status);
    }
    OLIBC_ERR_SET(OLIBC_ERR_EXEC);
    errno = err;
    return false;
}

// argv[0] started as a tool (a group of its own, so that all of it can be ended or waited for, even
// without a session) of the class the flags give: its pid (1 once detached), or -1 with errno the
// reason it never ran. The caller holds the child waitable.
pid_t ProgramStart(int flags, const char *const argv[])
{
    OLIBCChildStartReport report;
    if (!report) {
        OLIBC_ERR_SET(OLIBC_ERR_EXEC);
        return -1;
    }
    OLIBCChildToolScope tool((flags & OLIBC_PROC_MUST_FINISH) ? OLIBCToolClass::MustFinish : OLIBCToolClass::Ended);
    pid_t pid = ForkPrepared(flags, report.ChildEnd());
    if (0 == pid) {
        if ((flags & OLIBC_PROC_DROP_CREDENTIALS) && !SwitchToExecutableOwner(argv[0], 1)) {
            OLIBCChildStartReport::Fail(report.ChildEnd(), 0 != errno ? errno : EPERM, 255);
        }
        ExecOrReport(report, argv[0], const_cast<char *const *>(argv));
    }
    if (0 > pid) {
        const int err = errno;
        OLIBC_ERR_SET(OLIBC_ERR_EXEC);
        errno = err;
        return -1;
    }
    return StartedOrReaped(report, pid, 0 == (flags & OLIBC_PROC_DAEMON)) ? pid : -1;
}

}  // namespace

pid_t OLIBCProcForkFlags(int flags) { return ForkPrepared(flags, -1); }

pid_t OLIBCProcFork()
{
    // Buffered output would otherwise be written twice, once more by the child when it exits.
    fflush(nullptr);
    OLIBCChildEntry entry(false);
    pid_t pid = fork();
    entry.Forked(pid);
    if (0 > pid) {
        ORBA_LOG(LOG_ERR, "fork error, errno=%m");
        OLIBC_ERR_SET(OLIBC_ERR_FORK);
        return -1;
    }
    if (0 == pid) {
        OLIBCProcNullStdio();
    }
    return pid;
}

int OLIBCExecv(int flags, const char *const argv[])
{
    if (nullptr == argv || nullptr == argv[0]) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    OLIBCChildWaitable waitable;
    const pid_t pid = ProgramStart(flags, argv);
    if (0 > pid) {
        return -1;
    }
    if (flags & OLIBC_PROC_DAEMON) {
        return 0;  // the fork helper has waited for the middle process; the program runs on its own
    }
    int status = 0;
    if (0 != OLIBCProcWaitChild(pid, &status) || !WIFEXITED(status)) {
        OLIBC_ERR_SET(OLIBC_ERR_EXEC);
        errno = 0;  // it ran
        return -1;
    }
    return WEXITSTATUS(status);
}

int OLIBCExecl(const char *szPath, int flags, ...)
{
    if (nullptr == szPath) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    va_list ap;
    va_start(ap, flags);
    char **argv = OLIBCProcArgvBuild(szPath, ap);
    va_end(ap);
    if (nullptr == argv) {
        OLIBC_ERR_SET(OLIBC_ERR_EXEC);
        return -1;
    }
    int rc = OLIBCExecv(flags, argv);
    free(argv);
    return rc;
}

int OLIBCExeclIsolated(const char *szPath, ...)
{
    if (nullptr == szPath) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const char *argv[6] = {szPath, nullptr, nullptr, nullptr, nullptr, nullptr};
    va_list ap;
    va_start(ap, szPath);
    int n = 1;
    const char *arg;
    while (nullptr != (arg = va_arg(ap, const char *))) {
        if (n > 4) {
            va_end(ap);
            OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
            return -1;
        }
        argv[n++] = arg;
    }
    va_end(ap);
    return OLIBCExecv(OLIBC_PROC_FLAGS_ISOLATED, argv);
}

int OLIBCProcExecv(const char *szPath, char *const argv[], int wait)
{
    if (nullptr == szPath || nullptr == argv) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    OLIBCChildWaitable waitable;
    OLIBCChildStartReport report;
    if (!report) {
        return -1;
    }
    OLIBCChildToolScope tool;
    pid_t pid = ForkPrepared(wait ? 0 : OLIBC_PROC_DAEMON, report.ChildEnd());
    if (0 == pid) {
        OLIBCProcNullStdio();
        ExecOrReport(report, szPath, argv);
    }
    if (0 > pid) {
        return -1;
    }
    if (!StartedOrReaped(report, pid, 0 != wait)) {
        return -1;
    }
    if (!wait) {
        return 0;
    }
    int status = 0;
    if (0 != OLIBCProcWaitChild(pid, &status) || !WIFEXITED(status)) {
        errno = 0;  // it ran
        return -1;
    }
    return WEXITSTATUS(status);
}

int OLIBCExecvBounded(int flags, const char *const argv[], int msLimit)
{
    if (nullptr == argv || nullptr == argv[0] || 0 > msLimit ||
        (flags & (OLIBC_PROC_DAEMON | OLIBC_PROC_MUST_FINISH))) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    OLIBCChildWaitable waitable;
    const pid_t pid = ProgramStart(flags, argv);
    if (0 > pid) {
        return -1;
    }
    int status = 0;
    int err = OLIBCChildWaitBounded(pid, msLimit, &status);
    if (ETIMEDOUT == err) {
        ORBA_LOG(LOG_ERR, "%s did not end within %d ms, killed with its process group", argv[0], msLimit);
        OLIBC_ERR_SET(OLIBC_ERR_EXEC);
        errno = ETIMEDOUT;
        return -1;
    }
    if (0 != err || !WIFEXITED(status)) {
        OLIBC_ERR_SET(OLIBC_ERR_EXEC);
        errno = 0 != err ? err : ECHILD;
        return -1;
    }
    return WEXITSTATUS(status);
}
