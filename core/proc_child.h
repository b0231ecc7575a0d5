// core/proc_child.h — the pieces the fork, exec and popen helpers share: waiting for one child
// whatever the caller did to SIGCHLD, the argument vector of their variadic forms, and the child's
// standard streams on /dev/null.
#pragma once

#include <csignal>
#include <cstdarg>
#include <sys/types.h>

// While it lives, SIGCHLD is neither ignored nor set to SA_NOCLDWAIT, so that children started
// meanwhile stay waitable; the caller's action is put back when it ends.
class OLIBCChildWaitable {
public:
    OLIBCChildWaitable();
    ~OLIBCChildWaitable();
    OLIBCChildWaitable(const OLIBCChildWaitable &) = delete;
    OLIBCChildWaitable &operator=(const OLIBCChildWaitable &) = delete;

private:
    struct sigaction saved_ {};
    bool changed_ = false;
};

// waitpid retried while EINTR: 0 with the status, else the errno of the failed wait (ECHILD when the
// child was reaped elsewhere).
int OLIBCProcWaitChild(pid_t pid, int *pStatus);

// The argument vector of a variadic exec helper: szPath, the arguments of ap up to their NULL, then
// NULL. NULL when it cannot be allocated; the caller frees it with free().
char **OLIBCProcArgvBuild(const char *szPath, va_list ap);

// /dev/null opened read-write on descriptors 0, 1 and 2.
void OLIBCProcNullStdio();
