"""A device that fails the writes it cannot hold: any partition of a sandbox (boot partition 1 or 2, the
system partition /dev/sda1, ...) or the data volume (/volume1 on an ext2 or ext4 loop device of its
own), whose image lives in a small tmpfs that a filler takes whole at a chosen moment. From then on
every write() still succeeds into the page cache; a block the image already holds is written out as
before, and a block it never held fails when it is written out, as a device that fails a write.

With gone=True the device goes away at the moment instead: every block written out from then on
fails, one the image held as well (a rename in a folder the device holds, the folder's own sync).
The filesystem's loop device then stands on a second loop device over the image, which the moment
makes read-only (a block device refuses every write while it is; reads still work); the upper
one is in the sandbox's /dev as /dev/orbafs-<name>, as a system has its filesystems' devices.

    disk = failing_device.failing(sb, "/dev/orbaboot2")      # or "/dev/sda1", "/volume1", ...
    trap(sb, "/bin/cp", "P:40", "rd.gz /tmp/bootmnt", disk.fill)   # the moment: a tool's call
    run = sb.run([...])                                          # or held_at(...): a syscall's
    assert disk.filled()
    disk.on_device("rd.gz")                                      # what the device holds, or None
    disk.healed()                                                # (also done when the sandbox closes)
    gone = failing_device.failing(sb, "/volume1", gone=True)     # gone.fill: the device goes away

The moment is named by a trap (test_upgrade_faults.trap, or moments() for several at one tool:
`disk.fill` is the action, after which the tool goes on as itself), or by a syscall right after which
strace holds the program while the filler runs (held_at). The image is made anew with blocks of a
page, so that a block the filesystem never wrote is a page the tmpfs never held. What the device holds
is read from the image itself (debugfs; a journal's committed blocks put in place on a copy), never
through the page cache, so ask it before healed() gives the room back."""

import fcntl
import os
import shlex
import struct
import subprocess
import tempfile
from pathlib import Path

from harness import partitions

DISKS = "/.orba/disks"
HELD_TRACE = "/root/.held.trace"
# Room beside the whole image, so that nothing fails before the fill.
SLACK_KB = 64
PAGE = 4096
BLKROSET = 0x125D
# The host's blockdev, bound where no folder of the sandbox (a bound /sbin) hides it.
BLOCKDEV = "/.orba/blockdev"


class FailingDevice:
    """One partition's image in a tmpfs of its own, bound inside the sandbox at DISKS/<name> for the
    filler."""

    def __init__(self, sb, part, name, gone=False):
        if part._loop is not None:
            raise RuntimeError(f"{name}: make the device fail before the first run attaches it")
        self.sb = sb
        self.part = part
        self.name = name
        self.gone = gone
        self.backing = None     # gone: the loop device over the image, which the moment makes read-only
        self.node = f"/dev/orbagone-{name}"
        self.folder = sb.small_folder(f"disk-{name}", part.size_kb + SLACK_KB)
        image = self.folder / os.path.basename(part.image)
        # Blocks of a page each: a block the filesystem never wrote is then a page the image never held
        # (a smaller block could share a page with one it wrote, and be written out whatever the room).
        if isinstance(part, partitions.VolumePartition):
            part.block_size = PAGE
            if not gone:
                self._wrap_attach(part)
        else:
            with tempfile.TemporaryDirectory(dir=sb.base) as src:
                for rel, data in part.files_before().items():
                    (Path(src) / rel).parent.mkdir(parents=True, exist_ok=True)
                    (Path(src) / rel).write_bytes(data)
                subprocess.run([f"mkfs.{part.fs}", "-q", "-F", "-m", "0", "-b", str(PAGE), "-d", src, str(image),
                                f"{part.size_kb}k"], check=True, capture_output=True)
            os.unlink(part.image)
        part.image = image
        if gone:
            self._wrap_backing(part)
        self.inside = f"{DISKS}/{name}"
        sb.bind(self.inside, self.folder, writable=True)
        self._healed = False
        self._fills = 0
        sb.before_close(self.healed)

    def _wrap_backing(self, part):
        """At the first attach the image gets a loop device of its own, bound in the sandbox at
        self.node, and the partition's device is made over that one (a volume's filesystem is made
        there too); it goes after the partition's device is detached."""
        attach, detach = part.attach, part.detach
        image = part.image

        def attach_over_backing():
            if self.backing is None:
                if not image.exists():
                    with open(image, "wb") as f:
                        f.truncate(part.size_kb * 1024)
                self.backing = partitions.Loop(image)
                part.image = Path(self.backing.dev)
                self.sb.device(self.node, self.backing.dev)
                self.sb.bind(BLOCKDEV, "/usr/sbin/blockdev")
                first = True
            else:
                first = False
            dev = attach()
            if first and isinstance(part, partitions.VolumePartition):
                # The filesystem's own device in /dev, as a system has it: what a program holds to
                # hear the failures that only the device keeps.
                self.sb.device(f"/dev/orbafs-{self.name}", dev)
            return dev

        def detach_then_backing():
            try:
                detach()
            finally:
                if self.backing is not None:
                    backing, self.backing = self.backing, None
                    backing.close()
        part.attach, part.detach = attach_over_backing, detach_then_backing

    @staticmethod
    def _wrap_attach(part):
        """The volume's folder is mounted on its device at the first attach, and lost+found removed:
        its blocks would be free blocks the image holds, which a later file could take and write out
        whatever the room. Every free block is punched out of the image once that is done."""
        attach = part.attach

        def attach_and_punch():
            first = part._loop is None
            dev = attach()
            if first and isinstance(part, partitions.VolumePartition):
                subprocess.run(["sync", "-f", str(part.target)], check=True)
                _punch_free_blocks(part.image)
            return dev
        part.attach = attach_and_punch

    @property
    def fill(self):
        """The shell line of the moment (a trap's action), run inside the sandbox: it takes every free
        byte of the image's room, or with gone the device away; later calls find it done."""
        filler = shlex.quote(f"{self.inside}/filler")
        filled = shlex.quote(f"{self.inside}/filled")
        if self.gone:
            return f"[ -e {filled} ] || {{ {BLOCKDEV} --setro {self.node} && touch {filled}; }}; true"
        return f"[ -e {filler} ] || {{ touch {filled}; cat /dev/zero > {filler} 2>/dev/null; }}; true"

    def fill_leaving(self, kb):
        """The shell line that takes every free byte but kb KiB of room (for the small writes of the
        steps that follow; a larger write fails)."""
        if self.gone:
            raise ValueError(f"{self.name}: a device that goes away leaves no room")
        filler = shlex.quote(f"{self.inside}/filler")
        filled = shlex.quote(f"{self.inside}/filled")
        return (f"[ -e {filler} ] || {{ touch {filled}; cat /dev/zero > {filler} 2>/dev/null; "
                f"truncate -s -{int(kb)}K {filler}; }}; true")

    @property
    def heal(self):
        """The shell line that gives the room back from inside the sandbox (a device whose fault
        passed)."""
        if self.gone:
            return f"{BLOCKDEV} --setrw {self.node}"
        return f"rm -f {shlex.quote(f'{self.inside}/filler')}"

    def power_cut(self, heal=True):
        """As after a power loss and a restart: what the page cache held and the device never took is
        gone, and the filesystem reads back what the device holds; with heal, the room is back. The
        partition's loop device goes once no filesystem holds it (the test fails when one still does
        for good) and a new one is attached over the image: a new device holds no page of the old
        one's cache, whatever writeback was in flight there. With gone, the device under it (the
        image) stays."""
        self.part.restart(between=self.healed if heal else None)
        if self.gone and isinstance(self.part, partitions.VolumePartition) and self.part._loop is not None:
            self.sb.device(f"/dev/orbafs-{self.name}", self.part._loop.dev)

    def fill_now(self):
        """The room taken from the host, now (before a run: the whole run meets the full device)."""
        if self.gone:
            self.part.attach()
            fcntl.ioctl(self.backing.fd, BLKROSET, struct.pack("i", 1))
            (self.folder / "filled").touch()
            return
        (self.folder / "filled").touch()
        try:
            with open(self.folder / "filler", "wb") as f:
                while f.write(b"\0" * 65536):
                    pass
        except OSError:
            pass

    def filled(self):
        """Whether the room was taken (it may be back since)."""
        return self._fills > 0 or (self.folder / "filler").exists() or (self.folder / "filled").exists()

    def healed(self):
        """The room back, and the device's write error, which the harness's write-through at the
        sandbox's close would report, taken here once. Safe to call twice."""
        if self.gone:
            if self.backing is not None and self.backing.fd is not None:
                fcntl.ioctl(self.backing.fd, BLKROSET, struct.pack("i", 0))
        elif self._healed and not (self.folder / "filler").exists():
            return
        self._healed = True
        try:
            os.unlink(self.folder / "filler")
            self._fills += 1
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
        # would report the device's error, and put there what the run left in the page cache). Read while
        # a filesystem still holds the device, the image could change under the reading.
        loop = self.part._loop
        if loop is not None and not getattr(self.part, "mounted", False):
            if not partitions._wait_unused(loop.dev, partitions.HELD_BOUND):
                raise RuntimeError(f"{self.name}: {loop.dev} is still held by a filesystem after "
                                   f"{partitions.HELD_BOUND:.0f} s: what the device holds cannot be read")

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


def _punch_free_blocks(image):
    """Holes at every block the filesystem's bitmaps (as on the device) count free."""
    out = subprocess.run(["dumpe2fs", str(image)], capture_output=True, text=True, check=True).stdout
    block = int(next(line.split(":")[1] for line in out.splitlines() if line.startswith("Block size:")))
    for line in out.splitlines():
        line = line.strip()
        if not line.startswith("Free blocks: "):
            continue
        for span in filter(None, (r.strip() for r in line[len("Free blocks: "):].split(","))):
            first, _, last = span.partition("-")
            count = int(last or first) - int(first) + 1
            subprocess.run(["fallocate", "-p", "-o", str(int(first) * block), "-l", str(count * block),
                            str(image)], check=True)


def failing(sb, where, fs="ext2", size_kb=None, gone=False):
    """The device at where fails its writes from the fill on (with gone: every write, the device goes
    away). where: a partition's device path (/dev/orbaboot1, /dev/orbaboot2, /dev/sda1, ...; made
    before), or "/volume1", which this puts on a device of its own (fs, size_kb: 8 MB unless given)
    built at the first run from the folder."""
    if where == "/volume1":
        part = sb.volume if sb.volume is not None else sb.volume_partition(size_kb or 8192, fs)
        return FailingDevice(sb, part, "volume1", gone)
    part = sb.partition_at(where)
    if part is None:
        raise ValueError(f"{where}: the sandbox has no partition there")
    return FailingDevice(sb, part, where.strip("/").replace("/", "_"), gone)


def failing_folder(sb, sandbox_path, host_folder, size_kb, fs="ext2", gone=False):
    """The host folder (its files as they are now) on a failing device of its own, bound at
    sandbox_path: for a folder of the system partition such as /sbin."""
    part = partitions.VolumePartition(sb, size_kb, fs)
    part.target = Path(host_folder)
    part.image = sb.base / f"{part.target.name}.img"
    # After the device is healed: the write-through at the close hears nothing. (Looked up then: a
    # device that goes away detaches its backing device too.)
    sb.before_close(lambda: part.detach())
    disk = FailingDevice(sb, part, part.target.name, gone)
    part.attach()
    sb.bind(sandbox_path, host_folder, writable=True)
    return disk


def moments(sb, tool, rows, marker="/run/.moment"):
    """A stand-in at the host's tool (cksum: as the target system's, taking "-o 3") that hands every
    call on to the tool itself ($REAL), and at the
    first call at each of rows, (progress step or None for any, a text its arguments hold, shell
    action), runs that action first (an action may run "$REAL" "$@" itself and exit)."""
    cksum = tool == "/usr/bin/cksum"
    real = "/.orba/real/cksum" if cksum else f"/.orba/real{tool}"
    if not cksum:
        sb.bind(real, os.path.realpath(tool))
    cases = "".join(f"""if [ ! -e {marker}.{n} ] && {'true' if step is None else f'[ "$step" = "{step}" ]'}; then
    case "$*" in *{shlex.quote(match)}*) echo "$step $*" > {marker}.{n}
        {action}
        ;; esac
fi
""" for n, (step, match, action) in enumerate(rows))
    sb.tool(tool, sh=f"""REAL={real}
step=$(head -c 8 /tmp/update.progress 2>/dev/null | cut -d: -f1,2)
{cases}{'[ "$1" = "-o" ] && shift 2' + chr(10) if cksum else ''}exec "$REAL" "$@"
""")


def moments_met(sb, count, marker="/run/.moment"):
    """Which of the first count moments came."""
    return [sb.exists(f"{marker}.{n}") for n in range(count)]


def held_at(argv, syscall, fills, when=1, path=None, trace=HELD_TRACE):
    """A shell line that runs argv under strace, holds the traced process right after its when-th call
    of syscall (a name, or names with commas; on path alone when given) has returned, runs the fill
    lines of the devices fills, and lets it go on; its status is argv's. A run that never makes the
    call is never held, and the devices are not filled. (The leak checker cannot run under a tracer;
    a path matches a call's own text, so a rename is better told by held_call afterwards.)"""
    only = f"-P {shlex.quote(path)} " if path else ""
    command = " ".join(shlex.quote(a) for a in argv)
    fill = "\n".join(d.fill for d in fills)
    return f"""export ASAN_OPTIONS=detect_leaks=0
strace -f -qq -o {trace} {only}-e trace={syscall} -e inject={syscall}:signal=SIGSTOP:when={when} {command} &
tracer=$!
until grep -q 'stopped by SIGSTOP' {trace} 2>/dev/null || ! kill -0 $tracer 2>/dev/null; do sleep 0.02; done
held=$(sed -n 's/^\\([0-9][0-9]*\\) *--- stopped by SIGSTOP.*/\\1/p' {trace} | head -n 1)
if [ -n "$held" ]; then
{fill}
kill -CONT "$held"
fi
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


def failing_in_place(disk, rel="/", keep="/root/.kept"):
    """A moment's shell line (for held_at's fills: an object with .fill) after which the device also
    fails the writes of the blocks the file or folder at rel holds now (an ext2 image), as a device
    that fails a block it held: each block's page is kept at keep.<block> and punched out of the image,
    then the room is taken. Call kept_back(disk) before asking the device: its old blocks come back,
    as a device that failed a write still holds what it held. Name a moment before the change whose
    write is to fail: a block changed before the moment may be written out by any sync on the machine
    before the punch, and the device then holds it. (Best right after a look that read the blocks: one
    the page cache no longer holds reads back as zeros after the punch.)"""
    r = subprocess.run(["debugfs", "-R", f"blocks {shlex.quote(rel)}", str(disk.part.image)],
                       capture_output=True, text=True, check=True)
    blocks = [int(b) for b in r.stdout.split()]
    if not blocks:
        raise ValueError(f"{rel}: no blocks on {disk.name}")
    image = shlex.quote(f"{disk.inside}/{disk.part.image.name}")
    punch = "\n".join(f"dd if={image} of={keep}.{b} bs={PAGE} skip={b} count=1 status=none && "
                      f"fallocate -p -o {b * PAGE} -l {PAGE} {image}" for b in blocks)
    disk.kept = [(b, f"{keep}.{b}") for b in blocks]

    class Moment:
        fill = f"{punch}\n{disk.fill}"
    return Moment()


def kept_back(disk):
    """The room given back, and the pages failing_in_place punched written back into the image."""
    disk.healed()
    with open(disk.part.image, "r+b") as image:
        for block, kept in getattr(disk, "kept", []):
            data = disk.sb.read(kept)
            if data is not None:
                image.seek(block * PAGE)
                image.write(data)
