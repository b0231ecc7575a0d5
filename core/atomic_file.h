// core/atomic_file.h — a file replaced in one step that survives a power loss: the new contents go
// into a temporary beside the target ("<target>.orbatmp.XXXXXX", close-on-exec), are synced, get their
// owner and mode, are renamed over the target, and the directory is synced so the rename itself is kept.
// A reader sees the old file or the whole new one, never a part.
#pragma once

#include <cstddef>
#include <cstdio>
#include <sys/types.h>

#include "core/fd.h"

// What this program puts between a target's name and the six characters mkstemp picks: a temporary's
// name that no other program makes, so that a leftover is known as one on a filesystem that keeps no
// per-file modes too.
#define ORBA_TEMP_INFIX ".orbatmp."

// Creates "<szTarget>.orbatmp.XXXXXX" (mode 0600, close-on-exec) and writes its name into szTemp. An
// empty owner with errno (ENAMETOOLONG when the name does not fit) when it cannot be made.
UniqueFd OrbaTempFileCreate(const char *szTarget, char *szTemp, size_t cbTemp);

// fsync of the directory that holds szPath: 0, or -1 with errno.
int OrbaDirSync(const char *szPath);

// Where a commit stopped; errno tells why. After DirSyncFailed the new file is in place but its
// rename may not survive a power loss.
enum class OrbaCommit { Done, WriteFailed, RenameFailed, DirSyncFailed };

class OrbaAtomicFile {
public:
    OrbaAtomicFile() = default;
    OrbaAtomicFile(const OrbaAtomicFile &) = delete;
    OrbaAtomicFile &operator=(const OrbaAtomicFile &) = delete;
    ~OrbaAtomicFile();

    // Makes the temporary beside szTarget; with blLock it holds an exclusive flock on it from now
    // until it is closed, so a reader that locks the target's name waits for the whole file.
    // false with errno.
    bool Open(const char *szTarget, bool blLock = false);

    int fd() const { return fd_.get(); }
    const char *TempPath() const { return temp_; }
    // A stream over the temporary, made on first use and flushed by Commit; nullptr with errno.
    FILE *Stream();

    // Flush, fsync, owner and mode, rename over the target, fsync of its directory. A uid or gid of
    // (uid_t)-1 / (gid_t)-1 leaves that owner as the temporary has it.
    OrbaCommit Commit(mode_t mode, uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1));

private:
    char target_[4096] = "";
    char temp_[4096] = "";
    UniqueFd fd_;
    FILE *fp_ = nullptr;
    bool created_ = false;
};

// szTarget replaced durably by cb bytes of buf with the given mode: 0, or -1 with errno.
int OrbaAtomicReplace(const char *szTarget, const void *buf, size_t cb, mode_t mode);

// szSource copied to szTarget as one durable replacement (a temporary beside szTarget, synced, then
// renamed over it, and szTarget's folder synced), with the source's mode, times and, where the caller
// may give it, owner, as `cp -a` keeps them: 0, or -1 with errno, szTarget then as it was. A link at
// szSource is followed; one at szTarget is replaced, never written through.
int OrbaDurableCopy(const char *szSource, const char *szTarget);

// szSource moved to szTarget so that the file at szTarget is on the device before szSource goes: a
// rename within one filesystem (then the file and both folders synced), else OrbaDurableCopy and the
// source's removal. 0, or -1 with errno; after a failure szSource is still there (a rename whose
// sync failed is undone), unless even that rename back failed.
int OrbaDurableMove(const char *szSource, const char *szTarget);

// The temporaries beside szDir/<szName> that a replacement killed before its rename left behind,
// removed: a small partition would otherwise lose their room for good. A regular file of this
// process's user with one link counts when it bears this program's name "<szName>.orbatmp.XXXXXX",
// whatever its mode, or an earlier build's "<szName>.XXXXXX" in the state its temporary had until its
// commit, mode 0600. The number that could not be removed, or -1 with errno when szDir cannot be read.
int OrbaTempFileLeftoversRemove(const char *szDir, const char *szName);
