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

#include <utility>

#include "core/all_io.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/fixed_name.h"
#include "core/flock.h"
#include "core/marker.h"
#include "core/mount_point.h"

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

// The file at the name, opened to be written in place: empty when what the name holds is not root's
// own file (core/marker.h), since anything else there was made by someone else (or by root under a
// careless umask) and may be written, locked or read back by them at will. The check is made on what
// was opened, so nothing swapped in after a look by the name can pass it. A mount at the name is never
// entered (core/mount_point.h): the name is then replaced as well.
UniqueFd OwnFileOpen(const char *szPath, struct stat *pSt, bool *pStat)
{
    *pStat = false;
    UniqueFd fd{OrbaNameOpen(szPath, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (!fd || 0 != fstat(fd.get(), pSt)) {
        return UniqueFd{};
    }
    *pStat = true;
    return OrbaStatIsTrusted(*pSt) ? std::move(fd) : UniqueFd{};
}

void ReplacedLog(const char *szPath, const struct stat *pSt)
{
    if (nullptr == pSt) {
        ORBA_LOG(LOG_ERR, "%s could not be opened as a file of this program, replaced", szPath);
        return;
    }
    ORBA_LOG(LOG_ERR, "%s was not a file of this program (mode 0%o, owner %u, %u links), replaced", szPath,
             static_cast<unsigned>(pSt->st_mode), static_cast<unsigned>(pSt->st_uid),
             static_cast<unsigned>(pSt->st_nlink));
}

// Root's new file holding the text, renamed over whatever stands at the name: the rename takes the
// name from its holder in one step (in sticky /tmp no user can take it back from root), and whoever
// kept the old file open keeps only that.
int ReplaceWrite(const char *szPath, const char *szText, const struct stat *pOld)
{
    if (0 == OrbaFixedFileReplace(szPath, szText, strlen(szText), kFileMode)) {
        ReplacedLog(szPath, pOld);
        return UPDT_LOCKED_WRITE_OK;
    }
    ORBA_LOG(LOG_ERR, "Failed to replace %s [%m]", szPath);
    // No room for a second file (a full /tmp): what stands there still goes, so that neither an
    // earlier run's line nor another user's passes for this run's, and the line goes into root's
    // empty file made at the name in its place.
    UniqueFd fd{OrbaFixedFileCreate(szPath, O_WRONLY, kFileMode)};
    if (!fd) {
        ORBA_LOG(LOG_ERR, "Failed to create %s [%m]", szPath);
        return UPDT_LOCKED_WRITE_OPEN;
    }
    ReplacedLog(szPath, pOld);
    return OrbaWriteAll(fd.get(), szText, strlen(szText)) ? UPDT_LOCKED_WRITE_OK : UPDT_LOCKED_WRITE_WRITE;
}

enum class Busy { Drop, WriteUnlocked };

int LockedFileWrite(const char *szPath, const char *szText, int retry, Busy busy)
{
    if (nullptr == szPath || nullptr == szText) {
        return UPDT_LOCKED_WRITE_OPEN;
    }
    // The names live in /tmp: a missing file is created empty (the same as creating it truncated),
    // 0644 whatever the umask; a link, a FIFO, another user's file or one that others could write
    // or have linked elsewhere is replaced by root's own before anything is written; a mount there
    // is another user's and is detached first.
    OrbaForeignMountsDetach(szPath);
    UniqueFd fd{CreatedReadable(szPath)};
    if (!fd) {
        if (EEXIST != errno) {
            return UPDT_LOCKED_WRITE_OPEN;
        }
        struct stat st;
        bool blStat = false;
        fd = OwnFileOpen(szPath, &st, &blStat);
        if (!fd) {
            return ReplaceWrite(szPath, szText, blStat ? &st : nullptr);
        }
    }
    if (!LockExclusive(fd.get(), retry)) {
        if (Busy::Drop == busy) {
            return UPDT_LOCKED_WRITE_BUSY;
        }
        // Any user who can read the file can hold a lock on it for good; the line a run ends with
        // must still tell how it ended.
        ORBA_LOG(LOG_ERR, "%s stays locked by another process, the final line is written without the lock", szPath);
        return OrbaWriteAll(fd.get(), szText, strlen(szText)) ? UPDT_LOCKED_WRITE_OK : UPDT_LOCKED_WRITE_WRITE;
    }
    // In place, no truncation: a reader that opened the file before us still sees one whole line.
    int result = OrbaWriteAll(fd.get(), szText, strlen(szText)) ? UPDT_LOCKED_WRITE_OK : UPDT_LOCKED_WRITE_WRITE;
    flock(fd.get(), LOCK_UN);
    return result;
}

// "%c:%d:      " with the value capped at 100, or false when it cannot be formatted.
bool ProgressLine(char letter, int value, char (&szLine)[16])
{
    if (100 < value) {
        value = 100;
    }
    return 0 <= snprintf(szLine, sizeof(szLine), "%c:%d:      ", letter, value);
}

}  // namespace

int UPDTLockedFileWrite(const char *szPath, const char *szText, int retry)
{
    return LockedFileWrite(szPath, szText, retry, Busy::Drop);
}

int UPDTLockedFileWriteFinal(const char *szPath, const char *szText)
{
    return LockedFileWrite(szPath, szText, 1, Busy::WriteUnlocked);
}

int UPDTOutputFileClaim(const char *szPath)
{
    if (nullptr == szPath) {
        return -1;
    }
    OrbaForeignMountsDetach(szPath);
    UniqueFd fd{CreatedReadable(szPath)};
    if (fd) {
        return 0;
    }
    if (EEXIST != errno) {
        ORBA_LOG(LOG_ERR, "Failed to create %s [%m]", szPath);
        return -1;
    }
    struct stat st;
    bool blStat = false;
    if (OwnFileOpen(szPath, &st, &blStat)) {
        return 0;
    }
    return UPDT_LOCKED_WRITE_OK == ReplaceWrite(szPath, "", blStat ? &st : nullptr) ? 0 : -1;
}

void UPDTProgressSet(char letter, int value)
{
    char szLine[16];
    if (ProgressLine(letter, value, szLine)) {
        UPDTLockedFileWrite(UPDT_PROGRESS_FILE, szLine, 1);
    }
}

void UPDTProgressFinalSet(char letter, int value)
{
    char szLine[16];
    if (ProgressLine(letter, value, szLine)) {
        UPDTLockedFileWriteFinal(UPDT_PROGRESS_FILE, szLine);
    }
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
