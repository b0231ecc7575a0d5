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
// Its limit, on a filesystem that keeps its folders in the block device's own buffers (ext2, ext4
// without a journal): when a folder's block fails to write while somebody fsyncs that folder
// (`sync DIR` by any user), the kernel marks the failure on the block device alone, neither on the
// folder nor on the filesystem. That fsync is told, a second one or a syncfs takes what is left, and
// from then on neither this check nor the folder held from before hears anything; only a descriptor
// of the block device itself, opened before the failure, still does.
#pragma once

#include "core/fd.h"

class OrbaWriteCheck {
public:
    OrbaWriteCheck() = default;
    OrbaWriteCheck(const OrbaWriteCheck &) = delete;
    OrbaWriteCheck &operator=(const OrbaWriteCheck &) = delete;

    // Opens szDir, a folder on the filesystem that is about to be written (a link at its last
    // component is not followed): false with errno.
    bool Open(const char *szDir);
    bool IsOpen() const { return static_cast<bool>(dir_); }

    // syncfs through the folder opened before the writes: 0 when everything written to its
    // filesystem since then reached the device, -1 with errno otherwise (EBADF when it was never
    // opened). The descriptor stays open; a later ask hears only what failed after this one.
    int WrittenOut();

    // Drops the descriptor (it keeps an unmount of the filesystem busy).
    void Close() { dir_.reset(); }

private:
    UniqueFd dir_;
};
