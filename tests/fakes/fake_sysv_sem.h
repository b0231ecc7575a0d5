// tests/fakes/fake_sysv_sem.h — one in-memory semaphore set in place of the System V calls: while a
// FakeSysvSem lives, every semget, IPC_STAT, IPC_SET, SETVAL, IPC_RMID and semop of the library
// reaches it. A step that would take the value below 0 fails with EAGAIN where the real call would
// wait for good, so a test sees a hang as a failure. The user who made a set may be playing a loop
// that makes it again whenever the key is free: at once after a removal (nRemakes), or only when the
// remover lets anything else come between the removal and its create (blRemakesInGaps).
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "dev/sysv_sem.h"

struct FakeSysvSemSet {
    bool blExists = false;
    int value = 0;
    int nSetValueFailures = 0;  // SETVAL calls still to refuse (EPERM)
    int nCreated = 0;
    int nRemoved = 0;
    int nOps = 0;
    key_t lastKey = 0;
    uid_t creatorUid = 0;   // who made the set and who owns it now (root unless a test plants one)
    uid_t ownerUid = 0;
    int mode = 0600;        // the set's permission bits (a new set takes those semget was given)
    int nSetPerms = 0;      // IPC_SET calls
    int nSetPermFailures = 0;  // IPC_SET calls still to refuse (EPERM)
    int nRemoveFailures = 0;   // IPC_RMID calls still to refuse: EPERM, as for a caller who is not root (and
                               // EACCES from a removal as the set's user, whose identity cannot be taken)
    int nRemakes = 0;          // times the set's maker makes it again at once after it was removed
    int nRemovedFirst = 0;     // IPC_RMID calls that find the set removed by another process just before (EINVAL)
    int nReplacedFirst = 0;    // IPC_RMID calls that find the id naming a second run's fresh set, root's and
                               // free, made in the moment since the caller looked at the user's set
    int nTableFull = 0;        // creates of a set at a free key still to refuse with ENOSPC: the system's table
                               // of sets is full
    bool blRemakesInGaps = false;  // the maker's loop wins every key left free past the remover's next call
    size_t (*pfnLogSize)() = nullptr;  // how much the caller has logged: a line before the create is a gap
    int nGapRemakes = 0;       // sets the maker's loop made in such gaps
    uid_t lastRemoveAsUid = 0; // the user a removal was last made as
    int nRemoveAs = 0;         // removals made as a user
    int nPlainRemoves = 0;     // removals made with root's powers
    // Internal: a removal that left the key free, and the log's size at that moment.
    bool blKeyFreed = false;
    size_t cbLogAtRemoval = 0;
    uid_t freedCreator = 0;
    uid_t freedOwner = 0;
};

class FakeSysvSem {
public:
    static constexpr int kId = 7;

    FakeSysvSem();
    ~FakeSysvSem();
    FakeSysvSem(const FakeSysvSem &) = delete;
    FakeSysvSem &operator=(const FakeSysvSem &) = delete;

    FakeSysvSemSet &Set();

private:
    const ORBA_SYSV_SEM_OPS *previous_;
};
