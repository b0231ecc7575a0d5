#include "updater/output.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "core/all_io.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/flock.h"
#include "core/lock_file.h"

static constexpr const char ORBA_UNIT[] = "updater_output";

namespace {

// 20 further lock attempts after the first, 337 us apart: the upgrade machinery's reader holds the lock
// only for a read, and a progress line is worth less than a stalled upgrade.
constexpr int kLockRetries = 20;
constexpr uint64_t kLockRetryDelayUs = 337;

bool LockExclusive(int fd, int retry)
{
    return OrbaFlockTry(fd, LOCK_EX, retry ? kLockRetries + 1 : 1, kLockRetryDelayUs);
}

constexpr mode_t kFileMode = 0644;

// The file made new here, with its mode; an empty owner when the name is taken (or cannot be made).
UniqueFd CreatedReadable(const char *szPath)
{
    UniqueFd fd{open(szPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode)};
    if (fd && 0 != fchmod(fd.get(), kFileMode)) {
        ORBA_LOG(LOG_ERR, "Failed to set the mode of %s [%m]", szPath);
    }
    return fd;
}

}  // namespace

int UPDTLockedFileWrite(const char *szPath, const char *szText, int retry)
{
    if (nullptr == szPath || nullptr == szText) {
        return UPDT_LOCKED_WRITE_OPEN;
    }
    // The names live in /tmp: a link planted there is not followed, a FIFO does not block the run, and
    // a missing file is created empty (the same as creating it truncated), 0644 whatever the umask:
    // a file all may write could be linked by anyone to a name that steers a run.
    UniqueFd fd{CreatedReadable(szPath)};
    if (!fd) {
        fd.reset(OrbaLockFileOpen(szPath, kFileMode));
    }
    if (!fd) {
        return UPDT_LOCKED_WRITE_OPEN;
    }
    if (!LockExclusive(fd.get(), retry)) {
        return UPDT_LOCKED_WRITE_BUSY;
    }
    // In place, no truncation: a reader that opened the file before us still sees one whole line.
    int result = OrbaWriteAll(fd.get(), szText, strlen(szText)) ? UPDT_LOCKED_WRITE_OK : UPDT_LOCKED_WRITE_WRITE;
    flock(fd.get(), LOCK_UN);
    return result;
}

void UPDTProgressSet(char letter, int value)
{
    if (100 < value) {
        value = 100;
    }
    char szLine[16];
    if (0 > snprintf(szLine, sizeof(szLine), "%c:%d:      ", letter, value)) {
        return;
    }
    UPDTLockedFileWrite(UPDT_PROGRESS_FILE, szLine, 1);
}

void UPDTMessageSet(const char *szKey, const char *szValue)
{
    if (nullptr == szKey || nullptr == szValue) {
        return;
    }
    char szLine[1024];
    if (0 > snprintf(szLine, sizeof(szLine), "%s=\"%s\"", szKey, szValue)) {
        return;
    }
    UPDTLockedFileWrite(UPDT_MESSAGE_FILE, szLine, 1);
}

void UPDTLogAppend(const char *szText)
{
    if (nullptr == szText) {
        return;
    }
    char szTime[64] = "";
    time_t now = time(nullptr);
    struct tm local;
    if (nullptr == localtime_r(&now, &local) || 0 == strftime(szTime, sizeof(szTime), "%Y/%m/%d %H:%M:%S", &local)) {
        szTime[0] = '\0';
    }
    size_t cbLine = strlen(szText) + strlen(szTime) + 2;
    char *szLine = static_cast<char *>(malloc(cbLine));
    if (nullptr == szLine) {
        return;
    }
    snprintf(szLine, cbLine, "%s\t%s", szTime, szText);
    OLIBCErrorLogSet(UPDT_UPDATE_LOG, szLine);
    free(szLine);
}
