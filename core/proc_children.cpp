#include "core/proc_children.h"

#include "core/all_io.h"
#include "core/error.h"
#include "core/fd.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static constexpr const char ORBA_UNIT[] = "proc";

namespace {

// A run has a few children at a time (a hook action and its tool, a popen reader beside a copy);
// a slot left by a child reaped elsewhere is taken back when the table is full.
constexpr int kMaxChildren = 32;
// SIGQUIT too: a shell line ran with it ignored under system(), and a tool in a group of its own no
// longer gets the one a terminal sends.
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
// How long the rest of an ended tool's group may take to be gone: SIGKILL ends a process at its next
// return from the kernel; only one stuck in an uninterruptible wait outlasts it.
constexpr int kGroupGoneRounds = 500;
constexpr long kGroupGonePauseNs = 10L * 1000 * 1000;

// What a child of the table is: the class of the tool scope it was started in, or none.
enum ChildKind : int {
    kOwnCode = 0,
    kToolEnded = 1,
    kToolMustFinish = 2,
};

struct ChildSlot {
    volatile sig_atomic_t pid;
    volatile sig_atomic_t kind;
};

ChildSlot gChildren[kMaxChildren];
int gStartKind = kOwnCode;

sigset_t EndingSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kEndingSignals) {
        sigaddset(&set, sig);
    }
    return set;
}

// Whether pid is a child of this process that has not been reaped: then its id (and the group id of
// the same number) cannot have gone to another process. A child that has ended is a zombie until
// reaped, and counts. Async-signal-safe.
bool StillOurs(pid_t pid, bool *pEnded)
{
    for (;;) {
        siginfo_t info;
        info.si_pid = 0;
        if (0 == waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) {
            if (nullptr != pEnded) {
                *pEnded = info.si_pid == pid;
            }
            return true;
        }
        if (EINTR != errno) {
            return false;
        }
    }
}

// Waits until the child has ended, leaving it unreaped. 0 or the errno of the failed wait.
int WaitEnded(pid_t pid)
{
    for (;;) {
        siginfo_t info;
        if (0 == waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) {
            return 0;
        }
        if (EINTR != errno) {
            return errno;
        }
    }
}

// The child waited for and out of the table, also when the wait failed (it cannot be waited for
// again).
int Reap(pid_t pid, int *pStatus)
{
    const int err = OLIBCProcWaitChild(pid, pStatus);
    if (0 != err) {
        OLIBCChildForget(pid);
    }
    return err;
}

ChildSlot *SlotOf(pid_t pid)
{
    for (ChildSlot &slot : gChildren) {
        if (pid == slot.pid) {
            return &slot;
        }
    }
    return nullptr;
}

void Enter(pid_t pid, int kind)
{
    // A slot of the same number was left by a child reaped elsewhere.
    ChildSlot *slot = SlotOf(pid);
    if (nullptr == slot && nullptr == (slot = SlotOf(0))) {
        for (ChildSlot &stale : gChildren) {
            if (0 < stale.pid && !StillOurs(stale.pid, nullptr)) {
                stale.pid = 0;
            }
        }
        slot = SlotOf(0);
    }
    if (nullptr == slot) {
        ORBA_LOG(LOG_ERR, "child %d not entered: %d children already wait to be ended on a signal",
                 static_cast<int>(pid), kMaxChildren);
        return;
    }
    slot->kind = kind;
    slot->pid = pid;
}

// Waits the bounded time for the group of that id to be gone; whether one of it is still there.
// Async-signal-safe.
bool GroupStays(pid_t pgid)
{
    for (int round = 0; round < kGroupGoneRounds; ++round) {
        if (0 != kill(-pgid, 0)) {
            return false;
        }
        const timespec pause {0, kGroupGonePauseNs};
        nanosleep(&pause, nullptr);
    }
    return 0 == kill(-pgid, 0);
}

// What is left of a process group, as the process table shows it.
enum class GroupLeft {
    Running,  // one of it runs (a zombie does not)
    Stopped,  // every one left is stopped
    None,     // none is left but zombies
    Unknown,  // the table cannot be read
};

// The decimal digits at the start of p, at most n of them: how many there are (0: none), their value in
// *pValue. Async-signal-safe.
size_t DigitsRead(const char *p, size_t n, unsigned long *pValue)
{
    size_t i = 0;
    unsigned long value = 0;
    for (; i < n && '0' <= p[i] && '9' >= p[i]; ++i) {
        value = value * 10 + static_cast<unsigned long>(p[i] - '0');
    }
    *pValue = value;
    return i;
}

// The state letter and the group of a process or a thread, read from its stat file (szPath): the fields
// after the last ')' (the command name in parentheses before them may hold any byte). False when it
// cannot be read (it has gone meanwhile). Async-signal-safe.
bool StatRead(const char *szPath, char *pState, long *pGroup)
{
    // The pid, the name (at most 15 bytes), the state, the parent and the group fit well in this.
    char buf[257];
    const ssize_t got = OrbaFileReadSmall(szPath, buf, sizeof buf);
    const char *paren = 0 < got ? strrchr(buf, ')') : nullptr;
    // ") S ppid pgrp "
    if (nullptr == paren || paren + 2 >= buf + got || ' ' != paren[1]) {
        return false;
    }
    *pState = paren[2];
    const char *p = paren + 3;
    const char *end = buf + got;
    long fields[2] = {0, 0};
    for (long &field : fields) {
        if (p >= end || ' ' != *p) {
            return false;
        }
        ++p;
        const bool negative = p < end && '-' == *p;
        p += negative ? 1 : 0;
        unsigned long value = 0;
        const size_t cch = DigitsRead(p, static_cast<size_t>(end - p), &value);
        p += cch;
        if (0 == cch || p >= end) {
            return false;  // no number, or one cut at the end of what was read
        }
        field = negative ? -static_cast<long>(value) : static_cast<long>(value);
    }
    *pGroup = fields[1];
    return true;
}

struct Dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// Calls each(name, length) for every entry of the open folder whose name is a number (a process of
// /proc, a thread of /proc/<pid>/task) until it answers false. False when the folder cannot be read.
// Async-signal-safe.
template <typename Each>
bool NumberedEntries(int fdDir, Each each)
{
    alignas(Dirent64) char buf[4096];
    for (;;) {
        const long got = syscall(SYS_getdents64, fdDir, buf, sizeof buf);
        if (0 > got && EINTR == errno) {
            continue;
        }
        if (0 > got) {
            return false;
        }
        if (0 == got) {
            return true;
        }
        for (long at = 0; at < got;) {
            const char *name = buf + at + offsetof(Dirent64, d_name);
            at += reinterpret_cast<const Dirent64 *>(buf + at)->d_reclen;
            unsigned long number = 0;
            const size_t cch = DigitsRead(name, 20, &number);
            if (0 == cch || '\0' != name[cch]) {
                continue;
            }
            if (!each(name, cch, number)) {
                return true;
            }
        }
    }
}

// What a state letter says. Z and X have ended; T is stopped, t stopped by its tracer (a stopped job
// of a traced tool shows so too).
bool Ended(char state) { return 'Z' == state || 'X' == state; }
bool Stopped(char state) { return 'T' == state || 't' == state; }

// The state of a process whose stat shows its main thread ended: the process lives on while one of
// its threads does (a tool whose main thread ended while another writes). R for one that runs, T when
// every one left is stopped, Z when none is left, as /proc/<pid>/task shows them; '?' when that list
// cannot be read. Async-signal-safe.
char ThreadsState(const char *szPid, size_t cchPid)
{
    char path[80] = "/proc/";
    memcpy(path + 6, szPid, cchPid);  // at most 20 digits
    size_t at = 6 + cchPid;
    memcpy(path + at, "/task", sizeof "/task");
    const UniqueFd dir{open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!dir) {
        // Gone meanwhile; a list that cannot be opened for another reason (descriptors or memory
        // running out) tells nothing.
        return ENOENT == errno || ESRCH == errno ? 'Z' : '?';
    }
    path[at + 5] = '/';
    at += 6;
    char left = 'Z';
    bool blUntold = false;
    const bool read = NumberedEntries(dir.get(), [&](const char *szTid, size_t cchTid, unsigned long) {
        memcpy(path + at, szTid, cchTid);
        memcpy(path + at + cchTid, "/stat", sizeof "/stat");
        char state = 0;
        long group = 0;
        errno = 0;
        if (!StatRead(path, &state, &group)) {
            blUntold = blUntold || (ENOENT != errno && ESRCH != errno);  // a thread gone meanwhile has ended
        } else if (!Ended(state)) {
            left = Stopped(state) ? 'T' : 'R';
        }
        return 'R' != left;
    });
    if (!read || ('R' != left && blUntold)) {
        return '?';
    }
    return left;
}

// The state letter and the group of a process, read from /proc/<pid>/stat; a main thread that ended is
// the state of the threads left (ThreadsState, '?' when they cannot be told). False when it cannot be
// read. Async-signal-safe.
bool ProcessState(const char *szPid, size_t cchPid, char *pState, long *pGroup)
{
    char path[48] = "/proc/";
    memcpy(path + 6, szPid, cchPid);  // at most 20 digits
    memcpy(path + 6 + cchPid, "/stat", sizeof "/stat");
    if (!StatRead(path, pState, pGroup)) {
        return false;
    }
    if ('Z' == *pState) {
        *pState = ThreadsState(szPid, cchPid);
    }
    return true;
}

// Whether /proc is this process's own: its "self" names this process's number (a /proc of another
// pid namespace names a process there, or nothing). Async-signal-safe.
bool ProcIsOurs()
{
    char sz[24];
    const ssize_t cch = readlink("/proc/self", sz, sizeof sz - 1);
    unsigned long number = 0;
    return 0 < cch && static_cast<size_t>(cch) == DigitsRead(sz, static_cast<size_t>(cch), &number) &&
           number == static_cast<unsigned long>(getpid());
}

// One look through /proc at the group of that id: open, getdents64 and read into buffers on the
// stack, as a signal handler may. A member has ended only when none of its threads is left. Unknown
// when /proc, or the threads of a member whose main thread ended, cannot be read, or when /proc is not
// this process's own (a /proc of another pid namespace, whose numbers name other processes).
// Async-signal-safe.
GroupLeft GroupLook(pid_t pgid)
{
    if (!ProcIsOurs()) {
        return GroupLeft::Unknown;
    }
    const UniqueFd dir{open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!dir) {
        return GroupLeft::Unknown;
    }
    const unsigned long self = static_cast<unsigned long>(getpid());
    bool seenSelf = false;
    bool stopped = false;
    bool running = false;
    bool untold = false;  // a member whose threads cannot be told
    const bool read = NumberedEntries(dir.get(), [&](const char *name, size_t cch, unsigned long number) {
        char state = 0;
        long group = 0;
        if (self == number) {
            seenSelf = true;
        } else if (!running && ProcessState(name, cch, &state, &group) && pgid == group) {
            untold = untold || '?' == state;
            stopped = stopped || Stopped(state);
            running = '?' != state && !Stopped(state) && !Ended(state);
        }
        return !(seenSelf && running);
    });
    if (running && seenSelf) {
        return GroupLeft::Running;
    }
    if (!read || !seenSelf || untold) {
        return GroupLeft::Unknown;
    }
    return running ? GroupLeft::Running : stopped ? GroupLeft::Stopped : GroupLeft::None;
}

// A tool that must finish is given the time it takes, and so is its group: a write it handed to a
// child (one in the background, one still writing when the leader has ended, one whose main thread
// ended while another thread writes) must be whole too. The run waits while one of the group runs,
// however long; only what is left stopped (a job stopped in the background, which nothing but the run
// would wake) holds the run no longer than what an ended tool leaves: it is woken, given the same time
// to be gone, then killed. Where /proc cannot be read, what the leader leaves gets that bounded time
// at once. The ended leader stays unreaped while its group
// is watched, so that its id cannot go to another process or group meanwhile; after, the id stays
// the group's for as long as one of it lives. Async-signal-safe.
void AwaitWhole(pid_t pid)
{
    if (0 != WaitEnded(pid)) {
        OLIBCChildForget(pid);
        return;
    }
    // A traced member is stopped at each of its tracer's stops: the group is taken for stopped only
    // once it is seen so a few looks in a row.
    constexpr int kStoppedLooks = 3;
    for (int stoppedLooks = 0;;) {
        const GroupLeft left = GroupLook(pid);
        if (GroupLeft::None == left || GroupLeft::Unknown == left) {
            break;
        }
        stoppedLooks = GroupLeft::Stopped == left ? stoppedLooks + 1 : 0;
        if (kStoppedLooks == stoppedLooks) {
            break;
        }
        const timespec pause {0, kGroupGonePauseNs};
        nanosleep(&pause, nullptr);
    }
    kill(-pid, SIGCONT);
    int status = 0;
    Reap(pid, &status);
    if (GroupStays(pid)) {
        kill(-pid, SIGKILL);
        GroupStays(pid);
    }
}

// The ending signals: every child is told at once, so that they end side by side, then each is
// waited for (a tool that must finish, to its end); then the run dies by the signal as it would have
// without the handler. While the handler runs the run's own code stands still: nothing new starts
// and every lock it holds stays held.
void EndChildrenAndDie(int sig)
{
    // A caller's ignored SIGCHLD would reap the children before they are seen to end.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGCHLD, &dfl, nullptr);

    for (ChildSlot &slot : gChildren) {
        const pid_t pid = slot.pid;
        if (0 >= pid) {
            continue;
        }
        if (!StillOurs(pid, nullptr)) {
            slot.pid = 0;
        } else if (kToolEnded == slot.kind) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
        } else if (kOwnCode == slot.kind) {
            kill(pid, sig);  // its own handler ends its children first
            kill(pid, SIGCONT);
        }
    }
    for (ChildSlot &slot : gChildren) {
        const pid_t pid = slot.pid;
        if (0 >= pid) {
            continue;
        }
        int status = 0;
        if (kToolEnded == slot.kind) {
            OLIBCChildEnd(pid, &status);
        } else if (kToolMustFinish == slot.kind) {
            AwaitWhole(pid);
        } else {
            Reap(pid, &status);
        }
        slot.pid = 0;
    }
    sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

long MillisecondsSince(const timespec &start)
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / (1000L * 1000L);
}

}  // namespace

void OLIBCProcChildrenEndOnSignals()
{
    struct sigaction action {};
    action.sa_handler = EndChildrenAndDie;
    action.sa_mask = EndingSignals();
    for (int sig : kEndingSignals) {
        struct sigaction old {};
        if (0 != sigaction(sig, nullptr, &old) || (old.sa_flags & SA_SIGINFO) || SIG_DFL != old.sa_handler) {
            continue;  // ignored, or the caller's own handler
        }
        if (0 != sigaction(sig, &action, nullptr)) {
            ORBA_LOG(LOG_ERR, "Failed to handle signal %d: %m", sig);
        }
    }
}

OLIBCChildToolScope::OLIBCChildToolScope(OLIBCToolClass toolClass) : saved_(gStartKind)
{
    gStartKind = OLIBCToolClass::MustFinish == toolClass ? kToolMustFinish : kToolEnded;
}

OLIBCChildToolScope::~OLIBCChildToolScope() { gStartKind = saved_; }

OLIBCEndingSignalsHeld::OLIBCEndingSignalsHeld() : OrbaSignalsHeld(EndingSignals()) {}

OLIBCChildEntry::OLIBCChildEntry(bool blOwnSession) : held_(EndingSignals()), ownSession_(blOwnSession) {}

void OLIBCChildEntry::Forked(pid_t pid)
{
    const int kind = gStartKind;
    if (0 == pid) {
        for (ChildSlot &slot : gChildren) {
            slot.pid = 0;
        }
        gStartKind = kOwnCode;
        if (kOwnCode != kind && !ownSession_) {
            setpgid(0, 0);
        }
    } else if (0 < pid) {
        Enter(pid, kind);
    }
    held_.Release();
}

int OLIBCProcWaitChild(pid_t pid, int *pStatus)
{
    for (;;) {
        pid_t rc = waitpid(pid, pStatus, 0);
        if (rc == pid) {
            OLIBCChildForget(pid);
            return 0;
        }
        if (0 > rc && EINTR == errno) {
            continue;
        }
        return 0 > rc ? errno : ECHILD;
    }
}

void OLIBCChildForget(pid_t pid)
{
    if (0 >= pid) {
        return;
    }
    for (ChildSlot &slot : gChildren) {
        if (pid == slot.pid) {
            slot.pid = 0;
        }
    }
}

int OLIBCChildEnd(pid_t pid, int *pStatus)
{
    if (0 >= pid || !StillOurs(pid, nullptr)) {
        OLIBCChildForget(pid);
        return ECHILD;
    }
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    if (int err = WaitEnded(pid); 0 != err) {
        return err;
    }
    // While the ended child is not reaped its id is still its group's: whatever it started meanwhile
    // is ended too.
    kill(-pid, SIGKILL);
    int status = 0;
    int err = Reap(pid, nullptr != pStatus ? pStatus : &status);
    GroupStays(pid);
    return err;
}

int OLIBCChildWaitBounded(pid_t pid, int msLimit, int *pStatus)
{
    timespec start {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    // Without a pidfd (an older kernel, no descriptor left) the child is looked at every 10 ms.
    UniqueFd pidfd{static_cast<int>(syscall(SYS_pidfd_open, pid, 0))};
    for (;;) {
        bool ended = false;
        if (!StillOurs(pid, &ended)) {
            int err = errno;
            OLIBCChildForget(pid);
            return err;
        }
        if (ended) {
            return OLIBCProcWaitChild(pid, pStatus);
        }
        const long left = msLimit - MillisecondsSince(start);
        if (0 >= left) {
            OLIBCChildEnd(pid, pStatus);
            return ETIMEDOUT;
        }
        if (pidfd) {
            pollfd pfd {pidfd.get(), POLLIN, 0};
            poll(&pfd, 1, static_cast<int>(left < INT_MAX ? left : INT_MAX));
        } else {
            const long ms = left < 10 ? left : 10;
            const timespec pause {0, ms * 1000L * 1000L};
            nanosleep(&pause, nullptr);
        }
    }
}
