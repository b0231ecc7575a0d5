// core/filelock.h — named advisory locks shared by every program that uses the files under
// /run/orbasdk/lock: each name is a bit of a 32-bit request word and a lock is flock on its file.
// The table of held locks belongs to the calling thread, so a thread may take a lock it already holds
// again (reference counted) and a forked child starts with nothing held.
#pragma once

#include <cstdint>
#include <cstdio>

struct OLIBCFileLockEntry {
    FILE *fp;          // the open lock file while the thread holds the lock
    const char *path;
    uint32_t lockBit;  // 0 ends the table
    int refCount;
    int flockOp;       // the operation the lock was taken with (LOCK_SH or LOCK_EX, with LOCK_NB)
};

// Request word: the low four bits are the flock operation (LOCK_SH 1, LOCK_EX 2, LOCK_NB 4),
// the bits from 0x10 up name the locks.
enum : uint32_t {
    OLIBC_LOCK_PW = 0x10,
    OLIBC_LOCK_GR = 0x20,
    OLIBC_LOCK_SMB = 0x40,
    OLIBC_LOCK_RC = 0x80,
    OLIBC_LOCK_HOST = 0x100,
    OLIBC_LOCK_EXPORTS = 0x200,
    OLIBC_LOCK_NW = 0x400,
    OLIBC_LOCK_ORBAINFO = 0x800,
    OLIBC_LOCK_APPLE = 0x1000,
    OLIBC_LOCK_SNMP = 0x2000,
    OLIBC_LOCK_WIN = 0x4000,
    OLIBC_LOCK_TAPEBKP = 0x8000,
    OLIBC_LOCK_CONNECT = 0x10000,
    OLIBC_LOCK_USBIDMAP = 0x20000,
    OLIBC_LOCK_DUSERUID = 0x40000,
    OLIBC_LOCK_DUSERGID = 0x80000,
    OLIBC_LOCK_FSTAB = 0x100000,
    OLIBC_LOCK_HOTSWAP = 0x200000,
    OLIBC_LOCK_SPACE = 0x400000,
    OLIBC_LOCK_TTYS1 = 0x800000,
    OLIBC_LOCK_SRVMGR = 0x1000000,
    OLIBC_LOCK_ORBAMOUNT = 0x2000000,
    OLIBC_LOCK_LUNBKPTASK = 0x4000000,
    OLIBC_LOCK_LUNBKP_ENV = 0x8000000,
    OLIBC_LOCK_PKG = 0x10000000,
    OLIBC_LOCK_FTP_CURRLOG = 0x20000000,
    OLIBC_LOCK_SSHD_REFERNCE = 0x40000000,
    OLIBC_LOCK_SFTP_CURRLOG = 0x80000000,
};

// Takes every named lock or none. timeoutSec -1 waits without limit, 0 makes one attempt; otherwise
// attempts 50 ms apart for at most timeoutSec seconds. 0, or -1 (0x0400 busy, 0x0D00 bad operation).
int OLIBCFileLock(uint32_t request, int timeoutSec);
int OLIBCFileUnlock(uint32_t bits);
// Creates the missing lock files (mode 0444) in the existing lock directory.
int OLIBCFileLockCheckDir();

// flock on any file, created with mode 0644 when missing; the descriptor is left in *pFd whenever the
// file was opened, locked or not. 1 locked, 0 failed.
int OLIBCFileLockTimeByFile(const char *szPath, int exclusive, int timeoutSec, int *pFd);
int OLIBCFileUnlockByFile(int fd);

OLIBCFileLockEntry *OLIBCFileLockTableGet();
// In a forked child: forgets the held locks and closes their files without unlocking (the parent
// still holds them through its own descriptors). 0, or -1 when an fclose failed.
int OLIBCFileLockTableCloseAll();
void OLIBCFileLockTableReset();
