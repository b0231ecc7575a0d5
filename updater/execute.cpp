#include "updater/execute.h"

#include <cstdlib>
#include <sys/wait.h>

#include "core/error.h"

static constexpr const char ORBA_UNIT[] = "updater_execute";

int UPDTExecute(const char *szCmdLine)
{
    if (nullptr == szCmdLine) {
        return -1;
    }
    int status = system(szCmdLine);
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
