#include "core/filelock.h"

#include "core/error.h"
#include "core/fd.h"
#include "core/flock.h"
#include "core/lock_file.h"

#include <cerrno>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static constexpr const char ORBA_UNIT[] = "file_lock";

#define ORBA_LOCK_DIR "/run/orbasdk/lock/"

namespace {

constexpr int kEntries = 29;

thread_local OLIBCFileLockEntry tlsLockTable[kEntries] = {
    {nullptr, ORBA_LOCK_DIR "lock_orbainfo", 0x800, 0, 0},
    {nullptr, ORBA_LOCK_DIR "lock_pw", 0x10, 0, 0},
    {nullptr, ORBA_LOCK_DIR "lock_gr", 0x20, 0, 0},
    {nullptr, ORBA_LOCK_DIR "lock_rc", 0x80, 0, 0},
    {nullptr, ORBA_LOCK_DIR "lock_host", 0x100, 0, 0},
    {nullptr, ORBA_LOCK_DIR "lock_smb", 0x40, 0, 0},
    {nullptr, ORBA_LOCK_DIR "lock_exports", 0x200, 0, 0},
    {nullptr, ORBA_LOCK_DIR "lock_nw", 0x400, 0, 0},
    {nullptr, ORBA_LOCK_DIR "lock_apple", 0x1000, 0, 0},
    {nullptr, ORBA_LOCK_DIR "lock_snmp", 0x2000, 0, 0},
    {nullptr, ORBA_LOCK_DIR "lock_win", 0x4000, 0, 0},
    {nullptr, ORBA_LOCK_DIR "lock_tapebkp", 0x8000, 0, 0},
    {nullptr, ORBA_LOCK_DIR "lock_connect", 0x10000, 0, 0},
    {nullptr, ORBA_LOCK_DIR "lock_usbidmap", 0x20000, 0, 0},
    {nullptr, ORBA_LOCK_DIR "lock_duseruid", 0x40000, 0, 0},
    {nullptr, ORBA_LOCK_DIR "lock_dusergid", 0x80000, 0, 0},
    {nullptr, ORBA_LOCK_DIR "lock_fstab", 0x100000, 0, 0},
    {nullptr, ORBA_LOCK_DIR "lock_hotswap", 0x200000, 0, 0},
    {nullptr, ORBA_LOCK_DIR "lock_space", 0x400000, 0, 0},
    {nullptr, ORBA_LOCK_DIR "lock_ttys1", 0x800000, 0, 0},
    {nullptr, ORBA_LOCK_DIR "lock_srvmgr", 0x1000000, 0, 0},
    {nullptr, ORBA_LOCK_DIR "lock_orbamount", 0x2000000, 0, 0},
    {nullptr, ORBA_LOCK_DIR "lock_lunbkptask", 0x4000000, 0, 0},
    {nullptr, ORBA_LOCK_DIR "lock_lunbkp_env", 0x8000000, 0, 0},
    {nullptr, ORBA_LOCK_DIR "lock_pkg", 0x10000000, 0, 0},
    {nullptr, ORBA_LOCK_DIR "lock_ftp_currlog", 0x20000000, 0, 0},
    {nullptr, ORBA_LOCK_DIR "lock_sshd_refernce", 0x40000000, 0, 0},
    {nullptr, ORBA_LOCK_DIR "lock_sftp_currlog", 0x80000000, 0, 0},
    {nullptr, nullptr, 0, 0, 0},
};

constexpr uint32_t kOperationMask = 0xF;
constexpr uint64_t kStepUs = 50ULL * 1000;

// Attempts 50 ms apart, each due at a fixed offset from the first, so that the last one is made when
// the time-out runs out and not later, however long the attempts themselves take.
// A negative time-out waits for ever.
long long Attempts(int timeoutSec)
{
    return 0 > timeoutSec ? OrbaRetryForever : static_cast<long long>(timeoutSec) * 20 + 1;
}

bool ValidOperation(int op)
{
    int kind = op & ~LOCK_NB;
    return LOCK_SH == kind || LOCK_EX == kind;
}

}  // namespace

OLIBCFileLockEntry *OLIBCFileLockTableGet()
{
    return tlsLockTable;
}

int OLIBCFileLockCheckDir()
{
    for (OLIBCFileLockEntry *e = tlsLockTable; 0 != e->lockBit; ++e) {
        struct stat st;
        if (0 == lstat(e->path, &st) && S_ISREG(st.st_mode)) {
            continue;
        }
        // Made without following a link planted at the name; a name taken by anything but a
        // regular file cannot be made and fails the lock.
        UniqueFd fd{OrbaLockFileOpen(e->path, 0444)};
        if (!fd) {
            OLIBC_ERR_SET(OLIBC_ERR_OPEN);
            return -1;
        }
        // Lock files are opened for reading to be locked, so read permission is all anyone needs.
        if (0 != fchmod(fd.get(), 0444)) {
            ORBA_LOG(LOG_ERR, "fchmod failed, %m");
        }
    }
    return 0;
}

int OLIBCFileUnlock(uint32_t bits)
{
    int rc = 0;
    for (OLIBCFileLockEntry *e = tlsLockTable; 0 != e->lockBit; ++e) {
        if (0 == (bits & e->lockBit & ~kOperationMask) || nullptr == e->fp) {
            continue;
        }
        if (e->refCount >= 2) {
            --e->refCount;
            continue;
        }
        if (0 != flock(fileno(e->fp), LOCK_UN)) {
            OLIBC_ERR_SET(OLIBC_ERR_UNLOCK);
            rc = -1;
        }
        fclose(e->fp);
        e->fp = nullptr;
        e->refCount = 0;
        e->flockOp = 0;
    }
    return rc;
}

int OLIBCFileLock(uint32_t request, int timeoutSec)
{
    int op = (int)(request & kOperationMask);
    uint32_t names = request & ~kOperationMask;
    if (!ValidOperation(op)) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (0 != OLIBCFileLockCheckDir()) {
        return -1;
    }
    OrbaRetry schedule(Attempts(timeoutSec), kStepUs, OrbaPace::FromFirst);
    // A blocking flock would wait as long as the holder likes; with a time-out every attempt is a
    // non-blocking one and the schedule does the waiting.
    if (!schedule.Forever()) {
        op |= LOCK_NB;
    }
    do {
        uint32_t touched = 0;
        bool satisfied = true;
        for (OLIBCFileLockEntry *e = tlsLockTable; 0 != e->lockBit; ++e) {
            if (0 == (names & e->lockBit)) {
                continue;
            }
            if (nullptr != e->fp) {
                ++e->refCount;
                touched |= e->lockBit;
                // The table cannot turn a shared lock into an exclusive one: waiting would not help.
                if ((e->flockOp & LOCK_SH) && (op & LOCK_EX)) {
                    OLIBCFileUnlock(touched);
                    OLIBC_ERR_SET(OLIBC_ERR_LOCK);
                    return -1;
                }
                continue;
            }
            UniqueFd fd{OrbaLockFileOpenExisting(e->path)};
            FILE *fp = OrbaFdOpen(fd, "r").release();
            if (nullptr == fp) {
                satisfied = false;
                continue;
            }
            e->fp = fp;
            e->refCount = 1;
            touched |= e->lockBit;
            if (0 != flock(fileno(fp), op)) {
                satisfied = false;
                break;
            }
            e->flockOp = op;
        }
        if (satisfied) {
            return 0;
        }
        OLIBCFileUnlock(touched);
    } while (schedule.Next());
    OLIBC_ERR_SET(OLIBC_ERR_LOCK);
    return -1;
}

int OLIBCFileLockTimeByFile(const char *szPath, int exclusive, int timeoutSec, int *pFd)
{
    if (nullptr == szPath || nullptr == pFd) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    *pFd = OrbaLockFileOpen(szPath, 0644);
    if (0 > *pFd) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return 0;
    }
    if (OrbaFlockTry(*pFd, exclusive ? LOCK_EX : LOCK_SH, Attempts(timeoutSec), kStepUs, OrbaPace::FromFirst)) {
        return 1;
    }
    OLIBC_ERR_SET(OLIBC_ERR_LOCK);
    return 0;
}

int OLIBCFileUnlockByFile(int fd)
{
    if (0 > fd) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    if (0 != flock(fd, LOCK_UN)) {
        OLIBC_ERR_SET(OLIBC_ERR_UNLOCK);
        return 0;
    }
    if (0 != close(fd)) {
        OLIBC_ERR_SET(OLIBC_ERR_CLOSE);
        return 0;
    }
    return 1;
}

int OLIBCFileLockTableCloseAll()
{
    int rc = 0;
    for (OLIBCFileLockEntry *e = tlsLockTable; 0 != e->lockBit; ++e) {
        e->refCount = 0;
        if (nullptr != e->fp) {
            if (0 != fclose(e->fp)) {
                rc = -1;
            }
            e->fp = nullptr;
        }
    }
    return rc;
}

void OLIBCFileLockTableReset()
{
    for (OLIBCFileLockEntry *e = tlsLockTable; 0 != e->lockBit; ++e) {
        if (nullptr != e->fp) {
            fclose(e->fp);
        }
        e->fp = nullptr;
        e->refCount = 0;
        e->flockOp = 0;
    }
}

// A forked child must not believe it holds its parent's locks; it closes its copies of the files.
__attribute__((constructor)) void OLIBCFileLockTableInit()
{
    int rc = pthread_atfork(nullptr, nullptr, OLIBCFileLockTableReset);
    if (0 != rc) {
        errno = rc;
        ORBA_LOG(LOG_ERR, "Failed to register fork handler (%m)");
    }
}
