// core/proc.h — how the system starts other programs: a fork whose flag bits prepare the child, and
// exec helpers that run a program from an argument vector (never through a shell) and wait for it.
// Every child is waited for; a child that could not be waited for counts as failed, never as success.
//
// A program that never ran is never taken for one that answered: the exec helpers return -1 with
// 0x2A00 and errno the reason (ENOENT, EACCES, ENOEXEC, ENOMEM, EAGAIN, ...) when the fork failed, when
// the exec failed, when the owner switch or the environment the flags ask for could not be had (the
// child then never runs the program), and when no start report could be made for the child. The same
// -1 comes, with errno 0, for a program that ran but gave no exit status: killed by a signal, or a
// child that could not be waited for. Every exit status the program itself gives (255 too) comes back
// as it is. So for a caller, 0 to 255 is the program's answer and -1 is "no answer" (errno not 0: it
// never ran): decide what that means before reading the status as one.
#pragma once

#include <sys/types.h>

enum {
    OLIBC_PROC_NULL_STDIO = 0x001,        // descriptors 0, 1 and 2 on /dev/null
    OLIBC_PROC_RELEASE_LOCKS = 0x002,     // close the calling thread's lock files (core/filelock.h)
    OLIBC_PROC_CLOSE_FDS = 0x004,         // as 0x002, then close every descriptor from 3 up
    OLIBC_PROC_PATH_ONLY_ENV = 0x008,     // environment reduced to PATH
    OLIBC_PROC_CHDIR_ROOT = 0x010,        // chdir "/"
    OLIBC_PROC_SETSID = 0x020,            // new session
    OLIBC_PROC_DAEMON = 0x040,            // detached: the child forks again and the middle process exits
    OLIBC_PROC_NICE_ZERO = 0x080,         // priority 0
    OLIBC_PROC_DROP_CREDENTIALS = 0x100,  // exec helpers: run as the owner of the executable
    // Exec helpers: a tool that must finish (it writes firmware or the boot loader): a run ended by a
    // signal waits for its end instead of ending it (core/proc_children.h).
    OLIBC_PROC_MUST_FINISH = 0x200,

    // The caller's usual sets: 0xAB keeps the working directory (names relative to it work), 0xBB,
    // the isolated set, changes to "/"; 0xB3 keeps the environment. (One enumeration with the bits,
    // so that a set and a bit can be joined.)
    OLIBC_PROC_FLAGS_KEEP_DIR = 0xAB,
    OLIBC_PROC_FLAGS_ISOLATED = 0xBB,
    OLIBC_PROC_FLAGS_KEEP_ENV = 0xB3,
};

// Parent: the child's pid (with OLIBC_PROC_DAEMON: 1 once the detached child is on its way);
// child: 0; -1 on failure (0x9700 fork failed, 0x2A00 the middle process could not be waited for).
// A child whose environment cannot be reduced to PATH (OLIBC_PROC_PATH_ONLY_ENV) ends with 255 at once.
pid_t OLIBCProcForkFlags(int flags);
// fork with the child's standard streams on /dev/null: pid / 0 / -1.
pid_t OLIBCProcFork();

// Runs argv[0] with argv (NULL-terminated) and the fork flags, and waits for it: the program's exit
// status, or -1 with 0x2A00 when it could not be run (errno: why), was killed by a signal or could not
// be waited for. With OLIBC_PROC_DAEMON: 0 once the detached program runs, -1 when it could not be run.
int OLIBCExecv(int flags, const char *const argv[]);
// The same with the arguments listed after the flags and ended by NULL.
int OLIBCExecl(const char *szPath, int flags, ...) __attribute__((sentinel));
// OLIBCExecl with the isolated flags 0xBB and at most four arguments before the NULL.
int OLIBCExeclIsolated(const char *szPath, ...) __attribute__((sentinel));
// OLIBCExecv for a program whose answer is awaited only so long: it runs in a process group of its
// own (its session with OLIBC_PROC_SETSID), and once msLimit milliseconds have passed that whole group
// is killed and the program waited for. The exit status; -1 with errno ETIMEDOUT after the limit; -1
// with 0x2A00 as OLIBCExecv for a killed child or one that could not be forked or waited for.
// OLIBC_PROC_DAEMON and OLIBC_PROC_MUST_FINISH (never ended at a limit) are refused (0x0D00).
int OLIBCExecvBounded(int flags, const char *const argv[], int msLimit);

// argv with the standard streams on /dev/null and the environment kept. wait: the exit status, or -1
// when the program could not be run (0x2A00, errno: why), was killed or could not be waited for; no
// wait: 0 once the detached program runs, or -1.
int OLIBCProcExecv(const char *szPath, char *const argv[], int wait);
