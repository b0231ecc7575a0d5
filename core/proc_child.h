// core/proc_child.h — the pieces the fork, exec and popen helpers share: waiting for one child
// whatever the caller did to SIGCHLD, the word a child sends back when it never ran its program, the
// argument vector of their variadic forms, and the child's standard streams on /dev/null.
#pragma once

#include <csignal>
#include <cstdarg>
#include <sys/types.h>

#include "core/proc_children.h"  // the wait (OLIBCProcWaitChild) lives with the children table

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

// A close-on-exec pipe made before the fork. A child that cannot run its program (the exec failed, the
// owner switch or the environment it must have could not be had) writes the errno of that step into
// it and ends; a successful exec closes it unwritten. So the parent learns, once the exec is behind
// the child, whether the program runs, whatever status that program may end with later.
class OLIBCChildStartReport {
public:
    // The pipe; its child's end never on descriptors 0 to 2, which the child's streams take over.
    OLIBCChildStartReport();
    OLIBCChildStartReport(const OLIBCChildStartReport &) = delete;
    OLIBCChildStartReport &operator=(const OLIBCChildStartReport &) = delete;
    ~OLIBCChildStartReport();
    // false when the pipe could not be made (errno tells why): no child may then be started.
    explicit operator bool() const { return 0 <= childEnd_; }
    // The descriptor a child keeps through its preparation.
    int ChildEnd() const { return childEnd_; }
    // Child: sends err and ends with status.
    [[noreturn]] static void Fail(int childEnd, int err, int status);
    // Parent, after the fork: 0 once the child's exec took place (or the child ended without a word,
    // so that its own status tells), else the errno the child sent.
    int Await();

private:
    int parentEnd_ = -1;
    int childEnd_ = -1;
};

// The argument vector of a variadic exec helper: szPath, the arguments of ap up to their NULL, then
// NULL. NULL when it cannot be allocated; the caller frees it with free().
char **OLIBCProcArgvBuild(const char *szPath, va_list ap);

// /dev/null opened read-write on descriptors 0, 1 and 2.
void OLIBCProcNullStdio();
