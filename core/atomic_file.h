// core/atomic_file.h — a file replaced in one step that survives a power loss: the new contents go
// into a temporary beside the target ("<target>.orbatmp.XXXXXX", close-on-exec), get their owner and
// mode, are synced, are renamed over the target, and the directory and its filesystem are synced so
// the rename itself is kept. A reader sees the old file or the whole new one, never a part.
//
// What counts as on the device: the kernel reports a failed writeback once to each descriptor that
// was open when it happened, and to one opened later only while nobody has been told yet. Any user
// may open a 0644 file, or any file of a mounted filesystem, and fsync or syncfs it first; every
// descriptor opened after that hears nothing. So a write that must last is confirmed only through a
// descriptor opened before the write and kept: the writer's own for what this process writes, an
// OrbaWriteCheck opened on the filesystem before a tool's writes (core/written_out.h) for what a
// tool writes. Never through a descriptor opened afterwards by name. Folders too: a rename or a new
// name is confirmed through a check opened on the filesystem before it, which OrbaAtomicFile holds
// from Open. A held folder's own fsync (OrbaDirOpen, then OrbaDirFsync) is not enough alone: it is
// blind to a failed write of its block that a user's fsync of the folder made and a syncfs then took
// (the device alone keeps that one), and on a filesystem with a journal it answers 0 after the journal
// commit that carried the change failed when somebody's sync or the journal's own timer made that
// commit; only an OrbaWriteCheck, which holds the filesystem and its device, hears those
// (core/written_out.h). OrbaDirSync opens the folder by name now and so confirms nothing that changed
// before: it is no confirmation on a road that must last.
//
// On which kernel which confirmation holds (core/written_out.h has the check's own): the fsync of the
// writer's own descriptor, opened before its writes, hears a failed writeback of them from Linux 4.13
// on, whoever else asked first; before 4.13 the first fsync of any process takes the error, so a
// commit also reads its temporary back from the device against the bytes written (core/device_read.h)
// before the rename, on every kernel. A tool's output is heard by the check only from 5.8 on; on
// every kernel the roads that take a tool's output read it back from the device against its source
// (OrbaSameOnDevice, core/device_read.h) before it counts. The check is asked for the names and folders on every kernel; before 2.6.39 (no syncfs) it
// confirms nothing and every commit fails.
#pragma once

#include <cstddef>
#include <cstdio>
#include <sys/types.h>
#include <utility>

#include "core/fd.h"
#include "core/written_out.h"

// What this program puts between a target's name and the six characters mkstemp picks: a temporary's
// name that no other program makes, so that a leftover is known as one on a filesystem that keeps no
// per-file modes too.
#define ORBA_TEMP_INFIX ".orbatmp."

// Creates "<szTarget>.orbatmp.XXXXXX" (mode 0600, close-on-exec) and writes its name into szTemp; where
// that name does not fit (in szTemp, or as a folder's entry), "<szTarget>.XXXXXX". An empty owner with
// errno (ENAMETOOLONG when neither fits) when it cannot be made.
UniqueFd OrbaTempFileCreate(const char *szTarget, char *szTemp, size_t cbTemp);

// The directory that holds szPath, opened now (close-on-exec), before a name in it changes: the
// descriptor through which that change is confirmed. An empty owner with errno.
UniqueFd OrbaDirOpen(const char *szPath);

// The directory that holds szPath or, when mkdir -p is to make that too, the nearest one above it
// that is there, opened now: one change there (the first name made) is confirmed through it, and
// every later one is on its filesystem. *pMadeAbove: the folder that holds szPath is not there yet.
// An empty owner with errno.
UniqueFd OrbaNearestDirOpen(const char *szPath, bool *pMadeAbove);

// A name in the folder that holds szPath changed by change() (0 when done: made, removed or renamed)
// so that it lasts: the folder and its filesystem held by an OrbaWriteCheck opened before the change,
// the folder's fsync and the check asked after it. 0, or -1 with errno.
template <typename Change>
int OrbaNameChangeDurably(const char *szPath, Change change);

// fsync of a directory opened before its names changed: 0, or -1 with errno (EINVAL, a filesystem
// that cannot sync a folder, counts as done; EROFS does not: a filesystem that took the change and is
// read-only now went so since, as ext4 does when its journal aborts).
int OrbaDirFsync(int fdDir);

// OrbaDirFsync of the directory that holds szPath, opened by name now: it hears no failure somebody
// else was told of first, so it confirms no change this run made there (kept for what lives in
// memory only, such as /run).
int OrbaDirSync(const char *szPath);

// Where a commit stopped; errno tells why. After DirSyncFailed the new file is in place but its
// rename is not known to be on the device: it may not survive a power loss, or may be there already
// only in memory.
enum class OrbaCommit { Done, WriteFailed, RenameFailed, DirSyncFailed };

class OrbaAtomicFile {
public:
    OrbaAtomicFile() = default;
    OrbaAtomicFile(const OrbaAtomicFile &) = delete;
    OrbaAtomicFile &operator=(const OrbaAtomicFile &) = delete;
    ~OrbaAtomicFile();

    // Opens szTarget's folder (a link at its last component is followed) and a write check over it
    // and the filesystem's block device, held for the commit, then makes the temporary beside
    // szTarget; with blLock it holds an exclusive flock on it from now until it is closed, so a
    // reader that locks the target's name waits for the whole file. false with errno.
    bool Open(const char *szTarget, bool blLock = false);

    int fd() const { return fd_.get(); }
    const char *TempPath() const { return temp_; }
    // A stream over the temporary, made on first use and flushed by Commit; nullptr with errno.
    FILE *Stream();

    // Flush, owner and mode, fsync, the temporary read back from the device against the bytes the
    // cache holds of it (core/device_read.h), rename over the target, fsync of its directory, then the
    // write check held from Open (syncfs and the block device's fsync): Done only when all of them did.
    // A uid or gid of (uid_t)-1 / (gid_t)-1 leaves that owner as the temporary has it. Before
    // DirSyncFailed the old target is whole at its name and the temporary goes with this object;
    // after it (the folder's sync or the check failed) the new file is.
    OrbaCommit Commit(mode_t mode, uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1));

private:
    char target_[4096] = "";
    char temp_[4096] = "";
    OrbaWriteCheck check_;  // the target's folder and filesystem, held from Open
    UniqueFd fd_;
    FILE *fp_ = nullptr;
    bool created_ = false;
};

// szTarget replaced durably by cb bytes of buf with the given mode: 0, or -1 with errno.
int OrbaAtomicReplace(const char *szTarget, const void *buf, size_t cb, mode_t mode);

// Whose mode and owner a durable copy gives the file at szTarget: the source's, as `cp -a` keeps them;
// or the replaced file's, as a plain `cp` over a file keeps them (the source's for a new name, or one
// that held no regular file).
enum class OrbaCopyKeeps { Source, Replaced };

// szSource copied to szTarget as one durable replacement through OrbaAtomicFile (a temporary beside
// szTarget, written through its own descriptor and synced by it, then renamed over it, and szTarget's
// folder and filesystem synced), with the source's times and the mode and, where the caller may give
// it, the owner that keeps names: 0, or -1 with errno (also when the file at szTarget whose mode is to
// stay cannot be looked at). After a failure before the rename szTarget is as it was; when only the
// rename's confirmation failed (OrbaCommit::DirSyncFailed) the new file is already at szTarget. A link
// at szSource is followed; one at szTarget is replaced, never written through.
int OrbaDurableCopy(const char *szSource, const char *szTarget, OrbaCopyKeeps keeps = OrbaCopyKeeps::Source);

// What a tool (cp, ln, xz) made at szFrom, beside szTo on one filesystem, put at szTo once it is on
// the device: check, opened on that filesystem before the tool's first write, is asked first; then
// the rename; then check is asked once more, so that the rename (its folders are on that filesystem)
// is on the device too. WriteFailed (errno from the check): nothing was renamed. RenameFailed: errno from the
// rename (EXDEV: szTo is on another filesystem). DirSyncFailed: szFrom is at szTo, but the rename
// is not known to be on the device; the caller may rename it back.
OrbaCommit OrbaDurableRename(OrbaWriteCheck &check, const char *szFrom, const char *szTo);

// szSource, a regular file, moved to szTarget so that the file at szTarget is on the device before
// szSource goes. Within one filesystem it is synced through a descriptor opened here and then put in
// place by OrbaDurableRename, asked through pCheck, or through a check opened on szTarget's folder
// before anything else here when pCheck is nullptr or not open.
// Across filesystems (EXDEV) it is OrbaDurableCopy and the source's removal; the source's folder,
// opened before, is synced last and that sync is not checked. 0, or -1 with errno; after a failure szSource is still
// there (a rename whose confirmation failed is renamed back), unless even that rename back failed,
// and a file that was at szTarget before a rename is gone.
//
// The limit of the rename: the file was written before, through descriptors that are closed. A
// failed writeback of it that somebody was told of before pCheck was opened, and before the
// descriptor opened here, reaches neither, and nothing else can tell of it without reading the
// device: the caller opens pCheck before anything of its step, as early as it can.
int OrbaDurableMove(const char *szSource, const char *szTarget, OrbaWriteCheck *pCheck = nullptr);

// The temporaries beside szDir/<szName> that a replacement killed before its rename left behind,
// removed: a small partition would otherwise lose their room for good. A regular file of this
// process's user with one link counts when it bears this program's name "<szName>.orbatmp.XXXXXX",
// whatever its mode, or the "<szName>.XXXXXX" of an earlier build or of a name too long for the other in
// the state its temporary had until its commit, mode 0600. The number that could not be removed, or -1 with errno when szDir cannot be read.
int OrbaTempFileLeftoversRemove(const char *szDir, const char *szName);

template <typename Change>
int OrbaNameChangeDurably(const char *szPath, Change change)
{
    OrbaWriteCheck check;
    UniqueFd dir = OrbaDirOpen(szPath);
    if (!dir || !check.Open(std::move(dir)) || 0 != change()) {
        return -1;
    }
    return 0 == OrbaDirFsync(check.DirFd()) && 0 == check.WrittenOut() ? 0 : -1;
}
