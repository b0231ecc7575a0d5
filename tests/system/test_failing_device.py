"""The failing device itself (failing_device.py), on each kind of device it stands in for: what a
program wrote and made durable before the fill is on the device; a file written after it is taken
by write() and never reaches the device, and a syncfs through a descriptor opened before the write
reports the failure. The moment is a stand-in's call, or a syscall strace holds."""

import subprocess

import pytest

import failing_device
import upgrade_world as world
from harness import partitions

MOMENT = "/usr/bin/orba_moment"
MOUNTED = {"/dev/orbaboot1": "/tmp/bootmnt", "/dev/orbaboot2": "/tmp/bootmnt", "/dev/sda1": "/tmpRoot",
           "/volume1": "/volume1", "/volume1 ext4": "/volume1"}
BEFORE = b"written and made durable before the fill\n" * 100
AFTER = bytes(range(256)) * 800  # 200 KiB: blocks the image never held

# A program on the device: one file made durable, then the moment, then a new file and a syncfs through
# a descriptor of the folder opened before it was written.
WRITER = """import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
top = sys.argv[1]
before, after = (open(f"/root/{n}", "rb").read() for n in ("before", "after"))
def write(name, data):
    fd = os.open(os.path.join(top, name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    assert os.write(fd, data) == len(data)
    return fd
fd = write("before", before)
os.fsync(fd)
os.close(fd)
held = os.open(top, os.O_RDONLY)
os.fsync(held)
os.system("/usr/bin/orba_moment")
os.close(write("after", after))
print("syncfs", 0 if libc.syncfs(held) == 0 else ctypes.get_errno())
"""


def device_world(sb, where):
    world.ordinary(sb)
    sb.system_partition(files={"etc.defaults/VERSION": sb.keyvalue_text(world.SYSTEM_VERSION)})
    sb.write("/root/writer.py", WRITER)
    sb.write("/root/before", BEFORE)
    sb.write("/root/after", AFTER)
    where, _, fs = where.partition(" ")
    return failing_device.failing(sb, where, fs=fs or "ext2")


def script(where, argv):
    point = MOUNTED[where]
    line = " ".join(argv)
    if point == "/volume1":
        return line
    return f"mkdir -p {point} && mount -t ext2 {where} {point} && {line}; umount {point}"


@pytest.mark.parametrize("moment", ["stand-in", "held syscall"])
@pytest.mark.parametrize("where", sorted(MOUNTED))
def test_a_write_after_the_fill_is_taken_and_never_reaches_the_device(sandbox, where, moment):
    disk = device_world(sandbox, where)
    argv = ["python3", "/root/writer.py", MOUNTED[where]]
    if moment == "stand-in":
        sandbox.tool(MOMENT, sh=disk.fill)
        line = script(where, argv)
    else:
        # The moment is the program's own look for the tool, held before the kernel answers it.
        sandbox.tool(MOMENT)
        line = failing_device.held_at(["/bin/sh", "-c", script(where, argv)], "execve", [disk],
                                      path=MOMENT)
    run = sandbox.run(["/bin/sh", "-c", line])
    assert disk.filled(), run
    said = run.stdout.decode().split()
    assert said[:1] == ["syncfs"] and said[1:] != ["0"], run  # the device's error, whichever it gives
    if moment == "held syscall":
        assert failing_device.held_call(sandbox).startswith(f'execve("{MOMENT}"'), run
    assert disk.on_device("before") == BEFORE
    assert disk.on_device("after") != AFTER
    assert disk.on_device("missing") is None
    disk.healed()


# After the moment: the file written before it is overwritten in place through a descriptor opened
# before it (blocks the image holds) and synced, renamed, and its folder synced.
REWRITER = """import os, sys
top = sys.argv[1]
before = open("/root/before", "rb").read()
fd = os.open(os.path.join(top, "before"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
os.write(fd, before)
os.fsync(fd)
folder = os.open(top, os.O_RDONLY)
os.fsync(folder)
os.system("/usr/bin/orba_moment")
def said(call, *args):
    try:
        call(*args)
        return 0
    except OSError as e:
        return e.errno
over = said(os.pwrite, fd, b"overwritten in place\\n" * (len(before) // 21), 0) or said(os.fsync, fd)
moved = said(os.rename, os.path.join(top, "before"), os.path.join(top, "moved")) or said(os.fsync, folder)
print("file", over, "folder", moved)
"""


# (A full ext4 image also fails the overwrite: its journal's blocks were never written, so the image
# never held them.)
@pytest.mark.parametrize("where, gone", [(w, g) for w in sorted(MOUNTED) for g in (False, True) if g or " " not in w],
                         ids=lambda v: {False: "full", True: "gone"}.get(v, v) if isinstance(v, bool) else v)
def test_a_device_gone_refuses_the_blocks_it_holds_and_a_full_one_takes_them(sandbox, where, gone):
    world.ordinary(sandbox)
    sandbox.system_partition(files={"etc.defaults/VERSION": sandbox.keyvalue_text(world.SYSTEM_VERSION)})
    sandbox.write("/root/rewriter.py", REWRITER)
    sandbox.write("/root/before", BEFORE)
    place, _, fs = where.partition(" ")
    disk = failing_device.failing(sandbox, place, fs=fs or "ext2", gone=gone)
    sandbox.tool(MOMENT, sh=disk.fill)
    run = sandbox.run(["/bin/sh", "-c", script(where, ["python3", "/root/rewriter.py", MOUNTED[where]])])
    assert disk.filled(), run
    said = run.stdout.decode().split()
    assert said[0::2] == ["file", "folder"], run
    if gone:
        assert "0" not in said[1::2], run
        assert (disk.on_device("before"), disk.on_device("moved")) == (BEFORE, None)
    else:
        assert said[1::2] == ["0", "0"], run
        assert disk.on_device("before") is None
        over = b"overwritten in place\n" * (len(BEFORE) // 21)
        assert disk.on_device("moved") == over + BEFORE[len(over):]
    disk.healed()


# A file made durable, then removed after the device went away: the removal is in memory alone.
REMOVER = """import os, sys
top = sys.argv[1]
fd = os.open(os.path.join(top, "kept"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
os.write(fd, open("/root/before", "rb").read())
os.fsync(fd)
os.close(fd)
folder = os.open(top, os.O_RDONLY)
os.fsync(folder)
os.system("/usr/bin/orba_moment")
os.unlink(os.path.join(top, "kept"))
print("removed", not os.path.exists(os.path.join(top, "kept")))
"""


# A power cut reads back what the device holds: the file whose removal the device never took is there
# again. While a filesystem still holds the device (here a second mount of it, as a sandbox's mount
# namespace holds its mounts until it has gone), its cache cannot go: the cut fails with that reason
# and reads nothing back, and once the hold is gone it is made whole.
@pytest.mark.parametrize("where", ["/volume1", "/volume1 ext4", "/dev/orbaboot2"])
def test_a_power_cut_reads_back_what_the_device_holds_or_fails_while_a_filesystem_holds_it(
        sandbox, where, monkeypatch, tmp_path):
    world.ordinary(sandbox)
    sandbox.system_partition(files={"etc.defaults/VERSION": sandbox.keyvalue_text(world.SYSTEM_VERSION)})
    sandbox.write("/root/remover.py", REMOVER)
    sandbox.write("/root/before", BEFORE)
    place, _, fs = where.partition(" ")
    disk = failing_device.failing(sandbox, place, fs=fs or "ext2", gone=True)
    sandbox.tool(MOMENT, sh=disk.fill)
    run = sandbox.run(["/bin/sh", "-c", script(where, ["python3", "/root/remover.py", MOUNTED[where]])])
    assert disk.filled() and run.stdout.decode().split() == ["removed", "True"], run
    held = tmp_path / "held"
    held.mkdir()
    volume = place == "/volume1"
    if volume:
        assert sandbox.read("/volume1/kept") is None
        subprocess.run(["mount", "--bind", str(sandbox.volume.target), str(held)], check=True)
    else:
        subprocess.run(["mount", "-o", "ro", "-t", "ext2", disk.part.loop, str(held)], check=True)
    # A short bound for the cut that must fail; the one after the hold is gone waits with the whole bound
    # (the device goes free a moment after the unmount, later on a loaded machine).
    with monkeypatch.context() as short:
        short.setattr(partitions, "HELD_BOUND", 0.5)
        try:
            with pytest.raises(RuntimeError, match="still held by a filesystem"):
                disk.power_cut()
        finally:
            subprocess.run(["umount", str(held)], check=True)
    disk.power_cut()
    assert disk.on_device("kept") == BEFORE
    if volume:
        assert sandbox.read("/volume1/kept") == BEFORE
    else:
        assert sandbox.boot2.read("kept") == BEFORE
