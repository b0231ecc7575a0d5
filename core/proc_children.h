// core/proc_children.h — the children this process has started and not yet waited for, so that a run
// ended by SIGTERM, SIGINT, SIGHUP or SIGQUIT ends them before it goes: a tool that outlived the run
// would go on writing (a copy to the boot partition, say) after the locks the run held were given back.
//
// Every fork of the core helpers enters its child here. A tool (a child that executes another
// program) leads a process group of its own (its session with OLIBC_PROC_SETSID), and is ended with
// that whole group by SIGKILL; a child that runs this program's own code (a hook action, a step in a
// mount namespace of its own) is handed the signal the run got, ends its own children the same way and
// then dies by it. Either is waited for before the run dies by the signal it got (its status stays
// that of a run killed by the signal).
#pragma once

#include <csignal>
#include <sys/types.h>

// Installs the handler of the four signals that ends the children first. A signal that the program
// was started with ignored stays ignored (a run under nohup goes on after a hangup).
void OLIBCProcChildrenEndOnSignals();

// While one lives, the children the fork helpers start are tools.
class OLIBCChildToolScope {
public:
    OLIBCChildToolScope();
    ~OLIBCChildToolScope();
    OLIBCChildToolScope(const OLIBCChildToolScope &) = delete;
    OLIBCChildToolScope &operator=(const OLIBCChildToolScope &) = delete;
};

// Held around one fork: the ending signals wait until the child is in the table, so that none can
// end the run between the fork and the entry.
class OLIBCChildEntry {
public:
    // blOwnSession: the child makes a session of its own (it must not lead a group before setsid).
    explicit OLIBCChildEntry(bool blOwnSession);
    ~OLIBCChildEntry();
    OLIBCChildEntry(const OLIBCChildEntry &) = delete;
    OLIBCChildEntry &operator=(const OLIBCChildEntry &) = delete;

    // fork's result. Parent: the child is entered. Child: the table is emptied (its parent's children
    // are not its own), a tool leads a group of its own, and the signal mask is as before the fork.
    void Forked(pid_t pid);

private:
    sigset_t saved_ {};
    bool blocked_ = false;
    bool ownSession_ = false;
};

// The child was waited for: it leaves the table.
void OLIBCChildForget(pid_t pid);

// Ends a child of this process that is still running: SIGKILL to its process group and to itself,
// then it is waited for (*pStatus its wait status) and the rest of its group is given a moment to be
// gone. 0, or the errno of a wait that failed. Only async-signal-safe calls.
int OLIBCChildEnd(pid_t pid, int *pStatus);

// Waits at most msLimit milliseconds for the child to end: 0 with its wait status, ETIMEDOUT once it
// has been ended (OLIBCChildEnd) after the limit, or the errno of a wait that failed.
int OLIBCChildWaitBounded(pid_t pid, int msLimit, int *pStatus);
