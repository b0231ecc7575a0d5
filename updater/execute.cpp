#include "updater/execute.h"

#include <sys/wait.h>
#include <unistd.h>

#include "core/error.h"
#include "core/proc.h"
#include "core/proc_child.h"
#include "core/proc_children.h"

static constexpr const char ORBA_UNIT[] = "updater_execute";

int UPDTShellRun(const char *szCmdLine)
{
    OLIBCChildWaitable waitable;
    OLIBCChildToolScope tool;
    // A session of its own, without a terminal: as a group of its own in the run's session it would
    // be a background job of the run's terminal, stopped for good at its first write there (tostop)
    // or read, while the run waited for it with the boot partition mounted and locked.
    pid_t pid = OLIBCProcForkFlags(OLIBC_PROC_SETSID);
    if (0 > pid) {
        return -1;
    }
    if (0 == pid) {
        execl("/bin/sh", "sh", "-c", szCmdLine, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    return 0 == OLIBCProcWaitChild(pid, &status) ? status : -1;
}

int UPDTExecute(const char *szCmdLine)
{
    if (nullptr == szCmdLine) {
        return -1;
    }
    int status = UPDTShellRun(szCmdLine);
    if (-1 == status) {
        ORBA_LOG(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, szCmdLine, -1);
        return -1;
    }
    if (WIFEXITED(status) && 0 == WEXITSTATUS(status)) {
        return 0;
    }
    // A shell killed by a signal did not finish its command: report it the way the shell itself
    // reports a killed child, 128 plus the signal number.
    int ret = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ORBA_LOG(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, szCmdLine, ret);
    return -1;
}
