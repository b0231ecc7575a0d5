"""Loop devices, ext2 partitions and tmpfs volumes on the host, and the session's leak checks.

Every loop device and mount made here is listed in LIVE_LOOPS / LIVE_MOUNTS until it is undone, so the
session guard can tell a leak from a device that is still settling.
"""

import errno
import fcntl
import os
import shutil
import subprocess
import tempfile
import threading
import time
from pathlib import Path

# Every loop device and host mount this process made and has not undone yet (the session guard's list).
LIVE_LOOPS = {}
LIVE_MOUNTS = set()
_live_lock = threading.Lock()


def _run_host(argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, **kw)


LOOP_CLR_FD = 0x4C01
BLKFLSBUF = 0x1261
LOOP_SET_STATUS64 = 0x4C04
LOOP_GET_STATUS64 = 0x4C05
LO_FLAGS_AUTOCLEAR = 4
_LO_FLAGS_OFFSET = 52          # struct loop_info64: five __u64, then lo_number, encrypt type and key size
_LOOP_INFO64_SIZE = 232


def _backing_file(dev):
    try:
        with open(f"/sys/block/{os.path.basename(dev)}/loop/backing_file") as f:
            return f.read().strip()
    except OSError:
        return None


def loops_backed_by(image):
    """Every loop device whose backing file is image."""
    image = os.path.realpath(image)
    r = subprocess.run(["losetup", "--list", "-n", "-O", "NAME,BACK-FILE"], capture_output=True, text=True)
    return [p[0] for p in (l.split(None, 1) for l in r.stdout.splitlines())
            if len(p) == 2 and p[1].strip() == image]


class Loop:
    """A loop device on an image, held open by the harness with autoclear set: the kernel detaches it
    at the last close, so closing our descriptor (or the death of this process, however it ends)
    gives it back, and no device is ever detached by its name, which another test may own by then."""

    def __init__(self, image):
        self.image = os.path.realpath(image)
        last = None
        for _ in range(20):
            r = subprocess.run(["losetup", "-f", "--show", self.image], capture_output=True, text=True)
            if r.returncode != 0:  # concurrent attaches race for the same free device
                last = r.stderr
                time.sleep(0.05)
                continue
            dev = r.stdout.strip()
            fd = os.open(dev, os.O_RDWR | os.O_CLOEXEC)
            if _backing_file(dev) != self.image:
                os.close(fd)       # lost to a concurrent detach and reattach in between
                continue
            info = bytearray(_LOOP_INFO64_SIZE)
            fcntl.ioctl(fd, LOOP_GET_STATUS64, info)
            flags = int.from_bytes(info[_LO_FLAGS_OFFSET:_LO_FLAGS_OFFSET + 4], "little")
            info[_LO_FLAGS_OFFSET:_LO_FLAGS_OFFSET + 4] = (flags | LO_FLAGS_AUTOCLEAR).to_bytes(4, "little")
            fcntl.ioctl(fd, LOOP_SET_STATUS64, bytes(info))
            self.dev, self.fd = dev, fd
            with _live_lock:
                LIVE_LOOPS[dev] = self.image
            return
        raise RuntimeError(f"losetup -f --show {self.image}: {last}")

    def settle(self):
        """Waits until no filesystem holds the device and writes its cached blocks through to the image
        (a program that wrote the raw device leaves them in the device's cache). A filesystem that still
        holds it after HELD_BOUND (a sandbox's mount namespace that never went away) fails the test:
        read then, the image could change under the reading as that filesystem writes its pages out."""
        if not _wait_unused(self.dev, HELD_BOUND):
            raise RuntimeError(f"{self.dev} is still held by a filesystem after {HELD_BOUND:.0f} s: "
                               "what the device holds cannot be read")
        os.fsync(self.fd)

    def close(self, timeout=10.0):
        if self.fd is None:
            return
        # Given back whatever holds it: a device still held is detached at its last close, and
        # _detached tells when that does not come.
        _wait_unused(self.dev, HELD_BOUND)
        os.fsync(self.fd)
        self._detached(timeout)

    def drop(self, timeout=10.0):
        """The device gone as with the power: once no filesystem holds it (a RuntimeError when one
        still does after HELD_BOUND), detached, and with it every page of its cache (the kernel drops a
        block device's cache at its last close). Nothing is written through first: what is left to
        write goes out at that close, as the device stood. A new Loop over the image starts with an
        empty cache."""
        if self.fd is None:
            return
        if not _wait_unused(self.dev, HELD_BOUND):
            raise RuntimeError(f"{self.dev} is still held by a filesystem after {HELD_BOUND:.0f} s: "
                               "its cache cannot be dropped, so the device cannot be read as it stands")
        self._detached(timeout)

    def _detached(self, timeout):
        os.close(self.fd)
        self.fd = None
        deadline = time.monotonic() + timeout
        while _backing_file(self.dev) == self.image:
            if time.monotonic() > deadline:
                raise RuntimeError(f"{self.dev} stays attached to {self.image}")
            time.sleep(0.02)
        with _live_lock:
            LIVE_LOOPS.pop(self.dev, None)


# How long a filesystem may take to let its device go once nothing uses it (a sandbox's mount namespace
# is torn down after its last process has ended, later on a loaded machine): only a bound against a
# device that stays held for good, which fails the test that needs it free.
HELD_BOUND = 120.0


def _wait_unused(dev, timeout=5.0):
    """Waits until no filesystem holds the device (a sandbox's mount namespace may still be going away)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            fd = os.open(dev, os.O_RDONLY | os.O_EXCL)
            os.close(fd)
            return True
        except OSError as e:
            if e.errno != errno.EBUSY or time.monotonic() > deadline:
                return False
            time.sleep(0.02)


def within(path, marker):
    """Whether path lies under the folder marker, by whole components: the worker folder popen-gw1
    does not hold popen-gw10's devices."""
    marker = marker.rstrip("/")
    return path == marker or path.startswith(marker + "/")


def detach(dev, marker):
    """Detaches a leftover device, but only while it is still backed by a file under marker: the check
    and the detach are made on one open descriptor, so the device cannot change hands in between."""
    try:
        fd = os.open(dev, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        backing = _backing_file(dev)
        if backing is not None and within(backing, marker):
            try:
                fcntl.ioctl(fd, LOOP_CLR_FD)  # others still holding it: detached at their last close
            except OSError:
                pass
    finally:
        os.close(fd)
    with _live_lock:
        LIVE_LOOPS.pop(dev, None)


def unmount(path):
    r = subprocess.run(["umount", str(path)], capture_output=True)
    if r.returncode != 0:
        subprocess.run(["umount", "-l", str(path)], capture_output=True)
    with _live_lock:
        LIVE_MOUNTS.discard(str(path))


class Partition:
    """An ext2 image built from a folder or a dict of files, attached to a loop device for the run."""

    def __init__(self, sandbox, name, dev_path, files=None, folder=None, size_mb=16, size_kb=None, mkfs=True,
                 fs="ext2"):
        self.sandbox = sandbox
        self.dev_path = dev_path
        self.fs = fs
        self.image = sandbox.base / f"{name}.img"
        self._loop = None
        self.size_kb = int(size_kb if size_kb is not None else size_mb * 1024)
        if not mkfs:
            with open(self.image, "wb") as image:
                image.truncate(self.size_kb * 1024)
            self._before = {}
            return
        src = sandbox.base / f"{name}.src"
        if folder is not None:
            shutil.copytree(folder, src, symlinks=True)
        else:
            src.mkdir()
            for rel, content in (files or {}).items():
                p = src / rel.lstrip("/")
                p.parent.mkdir(parents=True, exist_ok=True)
                p.write_bytes(content.encode() if isinstance(content, str) else content)
        _run_host([f"mkfs.{fs}", "-q", "-F", "-m", "0", "-d", str(src), str(self.image), f"{self.size_kb}k"])
        self._before = self._read_tree(src)
        shutil.rmtree(src)

    @staticmethod
    def _read_tree(root):
        files = {}
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames[:] = [d for d in dirnames if not (dirpath == str(root) and d == "lost+found")]
            for f in filenames:
                p = Path(dirpath) / f
                rel = str(p.relative_to(root))
                files[rel] = os.readlink(p).encode() if p.is_symlink() else p.read_bytes()
        return files

    @property
    def loop(self):
        """The loop device while attached, else None."""
        return self._loop.dev if self._loop else None

    def attach(self):
        if self._loop is None:
            self._loop = Loop(self.image)
        return self._loop.dev

    def detach(self):
        if self._loop is not None:
            loop, self._loop = self._loop, None
            loop.close()

    def restart(self, between=None):
        """As after a power loss and a restart: once no filesystem holds the device, its loop device
        goes with its cache and a new one is attached over the image (between() runs while there is
        none), so what is read from then on is what the image holds."""
        if self._loop is None:
            if between is not None:
                between()
            return
        self._loop.drop()
        self._loop = None
        if between is not None:
            between()
        self._loop = Loop(self.image)

    def _settle(self):
        if self._loop is not None:
            self._loop.settle()

    def files(self):
        """{relative path: content} of every file on the partition now (lost+found left out)."""
        self._settle()
        out = Path(tempfile.mkdtemp(prefix="rdump-", dir=self.sandbox.base))
        try:
            _run_host(["debugfs", "-R", f"rdump / {out}", str(self.image)])
            return self._read_tree(out)
        finally:
            shutil.rmtree(out, ignore_errors=True)

    def files_before(self):
        """The files the partition was built with."""
        return dict(self._before)

    def read(self, rel):
        return self.files().get(rel.lstrip("/"))

    def image_bytes(self):
        """The whole device as the program left it."""
        self._settle()
        return self.image.read_bytes()

    def free_kb(self):
        self._settle()
        r = _run_host(["dumpe2fs", "-h", str(self.image)], text=True)
        fields = dict(l.split(":", 1) for l in r.stdout.splitlines() if ":" in l)
        return int(fields["Free blocks"]) * int(fields["Block size"]) // 1024



class VolumePartition(Partition):
    """/volume1 on a loop device of its own: an ext2 (or ext4) image built at the first run from what
    the sandbox's folder holds then, and mounted on that folder on the host, so the program and the
    test see one filesystem. The image can be moved (self.image) before the first run. files() and
    read() look at the image, the device as it stands, without writing the page cache through."""

    def __init__(self, sandbox, size_kb, fs="ext2"):
        self.sandbox = sandbox
        self.dev_path = None
        self.target = sandbox.base / "volume1"
        self.image = sandbox.base / "volume1.img"
        self.size_kb = int(size_kb)
        self.fs = fs
        self.block_size = None  # mkfs's own choice
        self._loop = None
        self._before = {}
        self.mounted = False

    def attach(self):
        if self._loop is None:
            blocks = ["-b", str(self.block_size)] if self.block_size else []
            _run_host([f"mkfs.{self.fs}", "-q", "-F", "-m", "0"] + blocks + ["-d", str(self.target),
                       str(self.image), f"{self.size_kb}k"])
            self._before = self._read_tree(self.target)
            super().attach()
            mode = os.stat(self.target).st_mode & 0o7777
            _run_host(["mount", "-t", self.fs, self._loop.dev, str(self.target)])
            with _live_lock:
                LIVE_MOUNTS.add(str(self.target))
            self.mounted = True
            os.rmdir(self.target / "lost+found")
            os.chmod(self.target, mode)
        return self._loop.dev

    def detach(self):
        if self.mounted:
            self.mounted = False
            unmount(self.target)
        super().detach()

    def restart(self, between=None):
        """Unmounted, then restarted as a partition is (its device and that device's cache gone once
        no filesystem holds it any more, a new one over the image), and mounted again, so that the
        filesystem reads back what the device holds."""
        if self.mounted:
            unmount(self.target)
            self.mounted = False
        super().restart(between)
        if self._loop is None:
            return
        _run_host(["mount", "-t", self.fs, self._loop.dev, str(self.target)])
        with _live_lock:
            LIVE_MOUNTS.add(str(self.target))
        self.mounted = True

    def _settle(self):
        if not self.mounted:
            super()._settle()


def mount_tmpfs(target, size_kb):
    """A tmpfs of that size on a host folder (undone by unmount())."""
    if str(target) in LIVE_MOUNTS:
        unmount(target)
    _run_host(["mount", "-t", "tmpfs", "-o", f"size={int(size_kb)}k,mode=0755", "orbasb-volume", str(target)])
    with _live_lock:
        LIVE_MOUNTS.add(str(target))


def settled_host_leaks(marker, grace=5.0, pause=time.sleep):
    """host_leaks once every loop device this process no longer holds has had grace seconds to go.
    The kernel detaches an autoclear device after its last close in the background, so one that a
    test gave back a moment ago may still be listed; a device the harness still holds open, a mount,
    or a device still there after the grace is a leak. pause(seconds) waits between two looks."""
    deadline = time.monotonic() + grace
    while True:
        leaks = host_leaks(marker)
        with _live_lock:
            held = set(LIVE_LOOPS)
        settling = [l for l in leaks if l[0] == "loop" and l[1] not in held]
        if not settling or time.monotonic() > deadline:
            return leaks
        pause(0.05)


def host_leaks(marker):
    """Loop devices backed by, and mounts on, paths under marker: what a session left behind."""
    leaks = []
    r = subprocess.run(["losetup", "--list", "-n", "-O", "NAME,BACK-FILE"], capture_output=True, text=True)
    for line in r.stdout.splitlines():
        parts = line.split(None, 1)
        if len(parts) == 2 and within(parts[1].strip(), marker):
            leaks.append(("loop", parts[0], parts[1].strip()))
    with open("/proc/self/mounts") as mounts:
        for line in mounts:
            fields = line.split()
            if len(fields) > 1 and within(fields[1], marker):
                leaks.append(("mount", fields[0], fields[1]))
    return leaks
