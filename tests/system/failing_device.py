"""A device that fails the writes it cannot hold: any partition of a sandbox (boot partition 1 or 2, the
system partition /dev/sda1, ...) or the data volume (/volume1 on an ext2 or ext4 loop device of its
own), whose image lives in a small tmpfs that a filler takes whole at a chosen moment. From then on
every write() still succeeds into the page cache; a block the image already holds is written out as
before, and a block it never held fails when it is written out, as a device that fails a write.

    disk = failing_device.failing(sb, "/dev/orbaboot2")      # or "/dev/sda1", "/volume1", ...
    trap(sb, "/bin/cp", "P:40", "rd.gz /tmp/bootmnt", disk.fill)   # the moment: a tool's call
    run = sb.run([...])                                          # or held_at(...): a syscall's
    assert disk.filled()
    disk.on_device("rd.gz")                                      # what the device holds, or None
    disk.healed()                                                # (also done when the sandbox closes)

The moment is named by a trap (test_upgrade_faults.trap: `disk.fill` is its action, after which the
tool goes on as itself) or by a syscall that strace holds while the filler runs (held_at). What the
device holds is read from the image itself (debugfs), never through the page cache, so ask it before
healed() gives the room back."""

import os
import shlex
import subprocess
import tempfile
from pathlib import Path

from harness import partitions

DISKS = "/.orba/disks"
HELD_TRACE = "/root/.held.trace"
# A block the filler leaves over is smaller than any block a filesystem writes; the rest is its.
SLACK_KB = 64


class FailingDevice:
    """One partition's image in a tmpfs of its own, bound inside the sandbox at DISKS/<name> for the
    filler."""

    def __init__(self, sb, part, name):
        if part._loop is not None:
            raise RuntimeError(f"{name}: make the device fail before the first run attaches it")
        self.sb = sb
        self.part = part
        self.name = name
        self.folder = sb.small_folder(f"disk-{name}", part.size_kb + SLACK_KB)
        image = self.folder / os.path.basename(part.image)
        if os.path.exists(part.image):
            subprocess.run(["cp", "--sparse=always", str(part.image), str(image)], check=True)
            os.unlink(part.image)
        part.image = image
        self.inside = f"{DISKS}/{name}"
        sb.bind(self.inside, self.folder, writable=True)
        self._healed = False
        sb.before_close(self.healed)

    @property
    def fill(self):
        """The shell line that takes every free byte of the image's room (a trap's action): run
        inside the sandbox, once; later calls find the room taken."""
        filler = shlex.quote(f"{self.inside}/filler")
        return f"[ -e {filler} ] || cat /dev/zero > {filler} 2>/dev/null; true"

    def fill_now(self):
        """The room taken from the host, now (before a run: the whole run meets the full device)."""
        try:
            with open(self.folder / "filler", "wb") as f:
                while f.write(b"\0" * 65536):
                    pass
        except OSError:
            pass

    def filled(self):
        return (self.folder / "filler").exists()

    def healed(self):
        """The room back, and the device's write error, which the harness's write-through at the
        sandbox's close would report, taken here once. Safe to call twice."""
        if self._healed:
            return
        self._healed = True
        try:
            os.unlink(self.folder / "filler")
        except FileNotFoundError:
            pass
        loop = self.part._loop
        if loop is not None and loop.fd is not None:
            try:
                os.fsync(loop.fd)
            except OSError:
                pass

    def _unused(self):
        # The run's mount namespace may still be going away; nothing is written through (a write-through
        # would report the device's error, and put there what the run left in the page cache).
        loop = self.part._loop
        if loop is not None and not getattr(self.part, "mounted", False):
            partitions._wait_unused(loop.dev)

    def _image(self, folder):
        """The image as a mount would find it: a journal's committed blocks put in place on a copy."""
        if self.part.fs == "ext2":
            return str(self.part.image)
        copy = Path(folder) / "image"
        subprocess.run(["cp", "--sparse=always", str(self.part.image), str(copy)], check=True)
        subprocess.run(["e2fsck", "-E", "journal_only", "-p", str(copy)], capture_output=True)
        return str(copy)

    def files(self):
        """{path: bytes} of every file the device holds now."""
        self._unused()
        with tempfile.TemporaryDirectory(dir=self.sb.base) as out:
            image = self._image(out)
            tree = Path(out) / "tree"
            tree.mkdir()
            subprocess.run(["debugfs", "-R", f"rdump / {tree}", image], check=True, capture_output=True)
            return partitions.Partition._read_tree(tree)

    def on_device(self, rel):
        """The bytes of the file at rel (relative to the filesystem's root) as the device holds them
        now, or None when the device has no such file."""
        rel = "/" + rel.lstrip("/")
        self._unused()
        with tempfile.TemporaryDirectory(dir=self.sb.base) as out:
            dump = Path(out) / "file"
            r = subprocess.run(["debugfs", "-R", f"dump -p {shlex.quote(rel)} {dump}", self._image(out)],
                               capture_output=True, text=True)
            if not dump.exists() or "not found" in r.stderr or "File not found" in r.stderr:
                return None
            return dump.read_bytes()


def failing(sb, where, fs="ext2", size_kb=None):
    """The device at where fails its writes from the fill on. where: a partition's device path
    (/dev/orbaboot1, /dev/orbaboot2, /dev/sda1, ...; made before), or "/volume1", which this puts on
    a device of its own (fs, size_kb: 8 MB unless given) built at the first run from the folder."""
    if where == "/volume1":
        part = sb.volume if sb.volume is not None else sb.volume_partition(size_kb or 8192, fs)
        return FailingDevice(sb, part, "volume1")
    part = sb.partition_at(where)
    if part is None:
        raise ValueError(f"{where}: the sandbox has no partition there")
    return FailingDevice(sb, part, where.strip("/").replace("/", "_"))


def held_at(argv, syscall, fills, when=1, path=None, trace=HELD_TRACE):
    """A shell line that runs argv under strace, holds the traced processes' when-th call of syscall
    (on path alone when given) before the kernel carries it out, runs the fill lines of the devices
    fills, and lets it go on; its status is argv's. (The leak checker cannot run under a tracer.)"""
    only = f"-P {shlex.quote(path)} " if path else ""
    command = " ".join(shlex.quote(a) for a in argv)
    fill = "\n".join(d.fill for d in fills)
    return f"""export ASAN_OPTIONS=detect_leaks=0
strace -f -qq -o {trace} {only}-e trace={syscall} -e inject={syscall}:signal=SIGSTOP:when={when} {command} &
tracer=$!
until grep -q 'stopped by SIGSTOP' {trace} 2>/dev/null || ! kill -0 $tracer 2>/dev/null; do sleep 0.02; done
{fill}
held=$(sed -n 's/^\\([0-9][0-9]*\\) *--- stopped by SIGSTOP.*/\\1/p' {trace} | head -n 1)
[ -n "$held" ] && kill -CONT "$held"
wait $tracer
"""


def held_call(sb, trace=HELD_TRACE):
    """The line of the call strace held, or None when none was held."""
    data = sb.read(trace)
    if data is None:
        return None
    lines = data.decode("latin-1").splitlines()
    for i, line in enumerate(lines):
        if "stopped by SIGSTOP" in line:
            pid = line.split()[0]
            before = [l for l in lines[:i] if l.split()[:1] == [pid] and l.split()[1:2] != ["---"]]
            return before[-1].split(None, 1)[1] if before else None
    return None
