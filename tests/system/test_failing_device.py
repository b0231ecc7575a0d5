"""The failing device itself (failing_device.py), on each kind of device it stands in for: what a
program wrote and made durable before the fill is on the device; a file written after it is taken
by write() and never reaches the device, and a syncfs through a descriptor opened before the write
reports the failure. The moment is a stand-in's call, or a syscall strace holds."""

import pytest

import failing_device
import upgrade_world as world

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
