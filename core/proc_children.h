// core/proc_children.h — the children this process has started and not yet waited for, so that a run
// ended by SIGTERM, SIGINT, SIGHUP or SIGQUIT ends them before it goes: a tool that outlived the run
// would go on writing (a copy to the boot partition, say) after the locks the run held were given back.
//
// Every fork of the core helpers enters its child here. A tool (a child that executes another
// program) leads a process group of its own (its session with OLIBC_PROC_SETSID) and has one of two
// classes, given where it is started: most are ended with that whole group by SIGKILL; one that must
// finish (a writer of firmware or of the boot loader, which cut half way can leave the machine unable
// to boot) is let run, and the run waits until it has ended, keeping its locks and starting nothing
// meanwhile; what it leaves in its group is then woken and given the time an ended tool's group gets
// before it is killed. A child that runs this program's own code (a hook action, a
// step in a mount namespace of its own) is handed the signal the run got, ends or waits for its own
// children the same way and then dies by it. Each is waited for before the run dies by the signal it
// got (its status stays that of a run killed by the signal); SIGKILL, which no handler sees, still
// ends the run at once.
#pragma once

#include <csignal>
#include <sys/types.h>

#include "core/signals_held.h"

// Installs the handler of the four signals that ends the children first. A signal that the program
// was started with ignored stays ignored (a run under nohup goes on after a hangup).
void OLIBCProcChildrenEndOnSignals();

// How a tool is treated when the run is ended by a signal.
enum class OLIBCToolClass {
    Ended,       // killed with its group at once
    // waited for with its group however long they run; what is left stopped, for a bounded time
    MustFinish,
};

// While one lives, the children the fork helpers start are tools of its class (the innermost scope's).
class OLIBCChildToolScope {
public:
    explicit OLIBCChildToolScope(OLIBCToolClass toolClass = OLIBCToolClass::Ended);
    ~OLIBCChildToolScope();
    OLIBCChildToolScope(const OLIBCChildToolScope &) = delete;
    OLIBCChildToolScope &operator=(const OLIBCChildToolScope &) = delete;

private:
    int saved_;
};

// While one lives, the ending signals wait (taken once it is gone): a step of this program's own that
// a signal must not cut, because no later run would find it half done (an expander's firmware and
// its configuration; the re-sealed vault and the removal of the library copies made for its old
// key; a boot file of partition 1 copied over in place and, if need be, put back; an install pass onto
// boot partition 2 and the put-back of its saved files), runs whole first. A child started meanwhile
// starts with them held too (a tool keeps them held through its exec). A tool of either class started
// under a hold is not ended by the signal: the run waits for it to end by itself, goes on with the
// step to the hold's end, and only then takes the signal. One that hangs there holds the run until
// SIGKILL.
class OLIBCEndingSignalsHeld : public OrbaSignalsHeld {
public:
    OLIBCEndingSignalsHeld();
};

// Held around one fork: the ending signals wait until the child is in the table, so that none can
// end the run between the fork and the entry.
class OLIBCChildEntry {
public:
    // blOwnSession: the child makes a session of its own (it must not lead a group before setsid).
    explicit OLIBCChildEntry(bool blOwnSession);
    OLIBCChildEntry(const OLIBCChildEntry &) = delete;
    OLIBCChildEntry &operator=(const OLIBCChildEntry &) = delete;

    // fork's result. Parent: the child is entered. Child: the table is emptied (its parent's children
    // are not its own), a tool leads a group of its own, and the signal mask is as before the fork.
    void Forked(pid_t pid);

private:
    OrbaSignalsHeld held_;
    bool ownSession_ = false;
};

// The child was waited for: it leaves the table.
void OLIBCChildForget(pid_t pid);

// waitpid retried while EINTR, the child then out of the table: 0 with the status, else the errno of
// the failed wait (ECHILD when the child was reaped elsewhere).
int OLIBCProcWaitChild(pid_t pid, int *pStatus);

// Ends a child of this process that is still running: SIGKILL to its process group and to itself,
// then it is waited for (*pStatus its wait status) and the rest of its group is given a moment to be
// gone. 0, or the errno of a wait that failed. Only async-signal-safe calls.
int OLIBCChildEnd(pid_t pid, int *pStatus);

// Waits at most msLimit milliseconds for the child to end: 0 with its wait status, ETIMEDOUT once it
// has been ended (OLIBCChildEnd) after the limit, or the errno of a wait that failed.
int OLIBCChildWaitBounded(pid_t pid, int msLimit, int *pStatus);
