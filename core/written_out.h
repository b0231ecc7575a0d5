// core/written_out.h — whether what was written to a filesystem reached its device. sync(2) and an
// unmount report nothing, and a failed writeback reaches a syncfs only through a descriptor that was
// open before the error was first reported: any process may syncfs the same filesystem first, or
// fsync one of its files (`sync FILE`, `sync -f FILE` by any user), and take the error, and every
// descriptor opened after that hears nothing of it. So the filesystem is opened before the writes
// that must last, and asked through that descriptor once they are made. This is the confirmation for
// what a tool (cp, xz) writes, and for a file that was written before the step by descriptors long
// closed: it hears every failure from its opening on, none from before. It covers the folders of that
// filesystem as well: a rename or a new name made after its opening is asked through it, never
// through the folder opened by name after the change.
//
// A filesystem that keeps its folders in its block device's own buffers (ext2, ext4 without a
// journal) does not hear every failure itself: when a folder's block fails to write while somebody
// fsyncs that folder (`sync DIR` by any user), the kernel marks the failure on the block device alone,
// neither on the folder nor on the filesystem. That fsync is told, a second one or a syncfs takes what
// is left, and from then on no descriptor of the filesystem hears anything, however early it was
// opened. So the check also holds the filesystem's block device (its node in /dev), opened with the
// folder, and asks it too: a device's fsync hears every failure of its blocks since its opening.
//
// A filesystem with a journal (ext4) writes a rename out in a journal commit, which anybody's sync or
// the journal's own timer may make. When that commit fails the journal aborts and the filesystem
// turns read-only: a later fsync of the renamed file's folder answers 0 or EROFS and tells nothing
// of it, while a syncfs and the device's fsync through descriptors opened before the rename fail.
//
// Which confirmation holds on which kernel:
// - From Linux 5.8 a syncfs tells every failed writeback of the filesystem since the check's opening,
//   a tool's data with the rest: the check confirms what a tool wrote, the folders and the names.
// - From 2.6.39 to 5.7 a syncfs writes out and answers 0 whatever failed; only the block device's
//   fsync (its own buffers: the folders and other metadata of ext2) is heard. The check then confirms
//   nothing of the data a tool wrote.
// - Before 2.6.39 there is no syncfs: the check answers -1 with ENOSYS, whatever the device's fsync
//   says. sync(2) tells nothing, and a folder's fsync nothing of a tool's data: no check answers 0
//   without having heard the filesystem.
// So a tool's output on a lasting road counts once its bytes, read back from the device, are its
// source's (OrbaSameOnDevice, core/device_read.h), on every kernel; the check before that read is the
// early warning, and it writes the data out so that the device holds what is read. What this process
// writes through a descriptor of its own is confirmed by that descriptor's fsync (core/atomic_file.h).
#pragma once

#include "core/fd.h"

class OrbaWriteCheck {
public:
    OrbaWriteCheck() = default;
    OrbaWriteCheck(const OrbaWriteCheck &) = delete;
    OrbaWriteCheck &operator=(const OrbaWriteCheck &) = delete;

    // Opens szDir, a folder on the filesystem that is about to be written (a link at its last
    // component is not followed), and the filesystem's block device where /dev has its node: false
    // with errno when the folder cannot be opened.
    bool Open(const char *szDir);
    // Takes dir, a folder the caller opened before the writes (however its name was reached), and
    // opens the filesystem's block device beside it as Open does: false with EBADF when dir is empty.
    bool Open(UniqueFd dir);
    bool IsOpen() const { return static_cast<bool>(dir_); }
    // The folder held, for a sync of that folder itself (-1 when none is).
    int DirFd() const { return dir_.get(); }

    // syncfs through the folder opened before the writes, then fsync of the block device held with
    // it: 0 when everything written to its filesystem since then reached the device, -1 with errno
    // otherwise (EBADF when it was never opened). Both stay open; a later ask hears only what failed
    // after this one.
    int WrittenOut();

    // Drops the descriptors (the folder's keeps an unmount of the filesystem busy).
    void Close()
    {
        dir_.reset();
        dev_.reset();
    }

private:
    UniqueFd dir_;
    UniqueFd dev_;
};
