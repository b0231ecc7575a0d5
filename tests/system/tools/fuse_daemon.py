"""A user's FUSE filesystem at one name, run inside the test sandbox: it opens /dev/fuse, mounts a
filesystem of one file or one empty folder there as uid 1000's with allow_other (as the setuid
fusermount would for the user), makes the ready file and then serves the kernel's requests itself.

    fuse_daemon.py claim|silent|failing|failing-read|failing-root file|dir PATH SOURCE READY [TEXT [ASKED]]

claim: every look at the name gets root's own 0644 file (or 0700 folder) back, so a look by name
passes it; the file holds the bytes of the file TEXT (the user's text), and what is written there
stays in the daemon; each request but the kernel's INIT is written to the file ASKED as its opcode,
one a line, when that is given. silent: the kernel's requests are never read,
so whatever asks the filesystem anything waits for ever. failing: every look at the name (stat,
access, open, read) fails with EIO, as on a failing medium. failing-read (file): the look and the
open find root's own 0644 file of 64 bytes, and every read of it fails with EIO, as a bad sector
under a name whose metadata still reads. failing-root (dir): a look at the folder
itself fails with EIO, while the one empty folder in it, "upd@te" of uid 1000 (mode 0755), is found
and entered, as on a medium whose folders below are still cached.
"""

import ctypes
import errno
import os
import signal
import struct
import sys

MS_NOSUID, MS_NODEV = 2, 4

LOOKUP, FORGET, GETATTR, SETATTR = 1, 2, 3, 4
OPEN, READ, WRITE, STATFS, RELEASE, FSYNC = 14, 15, 16, 17, 18, 20
GETXATTR, FLUSH, INIT = 22, 25, 26
OPENDIR, READDIR, RELEASEDIR, FSYNCDIR, ACCESS = 27, 28, 29, 30, 34
INTERRUPT, DESTROY, BATCH_FORGET, READDIRPLUS = 36, 38, 42, 44

IN_HEADER = struct.Struct("<IIQQIIIHH")          # fuse_in_header
OUT_HEADER = struct.Struct("<IiQ")               # fuse_out_header
ATTR = struct.Struct("<QQQQQQIIIIIIIIII")        # fuse_attr
INIT_IN = struct.Struct("<IIII")                 # the head of fuse_init_in
INIT_OUT = struct.Struct("<IIIIHHIIHHI28x")      # fuse_init_out
WRITE_IN = struct.Struct("<QQII")                # the head of fuse_write_in
READ_IN = struct.Struct("<QQI")                  # the head of fuse_read_in
SETATTR_VALID_SIZE = 1 << 3
MAX_WRITE = 1 << 16


class Filesystem:
    def __init__(self, kind, data=b""):
        self.folder = kind == "dir"
        self.data = bytearray(data)

    def attr(self):
        mode = 0o040700 if self.folder else 0o100644
        size = 0 if self.folder else len(self.data)
        # root's own, as a look by name wants it
        return ATTR.pack(1, size, (size + 511) // 512, 0, 0, 0, 0, 0, 0, mode, 1, 0, 0, 0, 4096, 0)

    def attr_out(self):
        return struct.pack("<QII", 0, 0, 0) + self.attr()

    def answer(self, opcode, body):
        """(error, payload) for a request, or None where the kernel wants no reply."""
        if opcode in (FORGET, BATCH_FORGET, INTERRUPT):
            return None
        if opcode == INIT:
            major, minor, readahead, _ = INIT_IN.unpack_from(body)
            return 0, INIT_OUT.pack(7, min(minor, 38), readahead, 0, 16, 12, MAX_WRITE, 1, 0, 0, 0)
        if opcode == GETATTR:
            return 0, self.attr_out()
        if opcode == SETATTR:
            valid = struct.unpack_from("<I", body)[0]
            if valid & SETATTR_VALID_SIZE and not self.folder:
                size = struct.unpack_from("<Q", body, 16)[0]
                self.data = self.data[:size].ljust(size, b"\0")
            return 0, self.attr_out()
        if opcode == LOOKUP:
            return -errno.ENOENT, b""
        if opcode in (OPEN, OPENDIR):
            return 0, struct.pack("<QII", 1, 0, 0)
        if opcode == READ:
            _, offset, size = READ_IN.unpack_from(body)
            return 0, bytes(self.data[offset:offset + size])
        if opcode == WRITE:
            _, offset, size, _ = WRITE_IN.unpack_from(body)
            payload = body[40:40 + size]
            end = offset + len(payload)
            if end > len(self.data):
                self.data.extend(b"\0" * (end - len(self.data)))
            self.data[offset:end] = payload
            return 0, struct.pack("<II", len(payload), 0)
        if opcode in (READDIR, READDIRPLUS):
            return 0, b""
        if opcode in (FLUSH, RELEASE, RELEASEDIR, FSYNC, FSYNCDIR, ACCESS, DESTROY):
            return 0, b""
        if opcode == STATFS:
            return 0, struct.pack("<QQQQQIII4x24x", 1024, 1024, 1024, 16, 15, 4096, 255, 4096)
        if opcode == GETXATTR:
            return -errno.ENODATA, b""
        return -errno.ENOSYS, b""


class Failing(Filesystem):
    LOOKS = (GETATTR, SETATTR, LOOKUP, OPEN, OPENDIR, READ, READDIR, READDIRPLUS, ACCESS)

    def answer(self, opcode, body):
        if opcode in self.LOOKS:
            return -errno.EIO, b""
        return super().answer(opcode, body)


class FailingRead(Filesystem):
    def __init__(self, kind, data=b""):
        super().__init__(kind, data or b"\n" * 64)

    def answer(self, opcode, body):
        if opcode == READ:
            return -errno.EIO, b""
        return super().answer(opcode, body)


class FailingLaterRead(Filesystem):
    """The first open's reads pass; every read after a later open fails with EIO (a medium failing
    between two readings)."""
    def __init__(self, kind, data=b""):
        super().__init__(kind, data or b"\n" * 64)
        self.opens = 0

    def answer(self, opcode, body):
        if opcode == OPEN:
            self.opens += 1
        if opcode == READ and self.opens > 1:
            return -errno.EIO, b""
        return super().answer(opcode, body)


class FailingRoot(Filesystem):
    CHILD = b"upd@te"
    CHILD_NODE = 2

    def __init__(self, kind, data=b""):
        super().__init__("dir", data)
        self.nodeid = 1

    def child_attr(self):
        return ATTR.pack(self.CHILD_NODE, 0, 0, 0, 0, 0, 0, 0, 0, 0o040755, 2, 1000, 1000, 0, 4096, 0)

    def answer(self, opcode, body):
        if opcode == LOOKUP:
            if self.nodeid == 1 and body.split(b"\0", 1)[0] == self.CHILD:
                return 0, struct.pack("<QQQQII", self.CHILD_NODE, 0, 0, 0, 0, 0) + self.child_attr()
            return -errno.ENOENT, b""
        if opcode == GETATTR:
            if self.nodeid == 1:
                return -errno.EIO, b""
            return 0, struct.pack("<QII", 0, 0, 0) + self.child_attr()
        return super().answer(opcode, body)


def serve(fd, fs, asked=None):
    while True:
        try:
            request = os.read(fd, MAX_WRITE + 4096)
        except OSError as e:
            if e.errno in (errno.EINTR, errno.EAGAIN, errno.ENOENT):
                continue
            return  # ENODEV: the filesystem is gone
        _, opcode, unique, fs.nodeid, _, _, _, _, _ = IN_HEADER.unpack_from(request)
        if asked is not None and opcode != INIT:
            asked.write(f"{opcode}\n")
            asked.flush()
        reply = fs.answer(opcode, request[IN_HEADER.size:])
        if reply is None:
            continue
        error, payload = reply
        if error:
            payload = b""
        try:
            os.write(fd, OUT_HEADER.pack(OUT_HEADER.size + len(payload), error, unique) + payload)
        except OSError:
            pass  # the request was interrupted meanwhile


def main():
    behaviour, kind, path, source, ready = sys.argv[1:6]
    data = b""
    if len(sys.argv) > 6:
        with open(sys.argv[6], "rb") as f:
            data = f.read()
    fd = os.open("/dev/fuse", os.O_RDWR)
    rootmode = "40000" if kind == "dir" else "100644"
    options = f"fd={fd},rootmode={rootmode},user_id=1000,group_id=1000,allow_other"
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.mount(source.encode(), path.encode(), b"fuse", MS_NOSUID | MS_NODEV, options.encode()) != 0:
        e = ctypes.get_errno()
        sys.exit(f"fuse_daemon: mount at {path}: {os.strerror(e)}")
    with open(ready, "w") as f:
        f.write(f"{os.getpid()}\n")
    if behaviour == "silent":
        while True:
            signal.pause()
    asked = open(sys.argv[7], "a") if len(sys.argv) > 7 else None
    kinds = {"failing": Failing, "failing-read": FailingRead, "failing-later-read": FailingLaterRead,
             "failing-root": FailingRoot}
    serve(fd, kinds.get(behaviour, Filesystem)(kind, data), asked)


if __name__ == "__main__":
    main()
