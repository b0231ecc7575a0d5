#!/usr/bin/env bash
# Runs one real upgrade with the freshly built updater: a sample patch (kernel, ramdisk, boot files, the
# boot-loader configuration, a small xz system archive, one checksum list over them) against a sandboxed
# system with ext2 boot and system partitions on loop devices, built by the system tests' harness. Follows
# /tmp/update.progress as the upgrade machinery does and prints each progress line it sees, then the update
# log, the system log, the exit code and the boot partitions before and after. Needs root (loop devices,
# bubblewrap). Ends non-zero unless the run succeeded and its final progress line was seen, so a demo that
# shows nothing cannot pass.
set -euo pipefail

BUILD=${1:-build}
cd "$(dirname "$0")/.."
SOURCE=$(pwd)
BUILD=$(cd "$BUILD" && pwd)

if [ "$(id -u)" -ne 0 ]; then
    echo "demo.sh: run as root (the demo attaches loop devices and starts a bubblewrap sandbox)" >&2
    exit 1
fi
if [ ! -x "$BUILD/updater/updater" ]; then
    echo "demo.sh: $BUILD/updater/updater is missing; run 'make build' first" >&2
    exit 1
fi

export ORBA_BUILD_DIR="$BUILD" ORBA_SOURCE_DIR="$SOURCE"
exec /usr/bin/python3 - "$SOURCE/tests/system" <<'PYTHON'
import errno
import fcntl
import hashlib
import io
import lzma
import os
import re
import shutil
import stat
import sys
import syslog
import tarfile
import tempfile
import threading
import time

sys.path.insert(0, sys.argv[1])
import sandbox as harness            # noqa: E402  the system tests' sandbox
import upgrade_world as world        # noqa: E402  the machine and patch of the upgrade tests

HW_VERSION = "JX3600"
SYSTEM_PARTITION_MB = 64
GRUB_VERSION_INSTALLED = "3"
GRUB_VERSION_PATCH = "4"
# How often the progress file is read: the updater rewrites it in place, so a line that stands for less
# than this is only seen when a read happens to fall on it.
POLL_SECONDS = 0.02


def system_archive():
    """A small system tree, tar'ed and compressed with xz as the patch's hda1.tgz; its unpacked size in KB."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w") as tar:
        for name, text in {"etc.defaults/VERSION": harness.Sandbox.keyvalue_text(world.PATCH_VERSION),
                           "usr/bin/hello": "#!/bin/sh\necho hello from 7.2\n",
                           "etc/motd": "JXM 7.2\n"}.items():
            data = text.encode()
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o755 if name.startswith("usr/bin") else 0o644
            tar.addfile(info, io.BytesIO(data))
    tar_bytes = raw.getvalue()
    return lzma.compress(tar_bytes), max(1, (len(tar_bytes) + 1023) // 1024)


def sample_machine(sb):
    """The installed 7.1 system and the 7.2 patch of the upgrade tests, with what a real machine and patch
    have besides: the platform's hardware version, a system partition holding the installed system and
    an older recovery patch (as large as sfdisk reports it to the analysis), the boot loader's version
    file on the factory partition, and a patch carrying a newer boot-loader configuration, the system
    archive and a checksum list over every file it ships."""
    world.ordinary(sb)
    sb.kernel("orba_hw_version", HW_VERSION)
    sectors = SYSTEM_PARTITION_MB * 1024 * 2
    world.sfdisk(sb, system_line=f"/dev/sda1          2048  {2048 + sectors - 1}  {sectors} fd\n")
    sb.system_partition(size_mb=SYSTEM_PARTITION_MB, files={
        "etc.defaults/VERSION": sb.keyvalue_text(world.SYSTEM_VERSION),
        ".orba/patch/zImage": world.OLD_BOOT["zImage"],
        ".orba/patch/rd.gz": world.OLD_BOOT["rd.gz"],
        ".orba/patch/checksum.orba": world.checksum_list({n: world.OLD_BOOT[n] for n in ("zImage", "rd.gz")},
                                                         header=False)})
    sb.boot_partition(1, size_kb=1024, files={"EFI/boot/grub.conf": b"grub\n",
                                              "GRUB_VER": f"GRUB_VERSION={GRUB_VERSION_INSTALLED}\n"})

    archive, unpacked_kb = system_archive()
    version = dict(world.PATCH_VERSION, extractsize=str(unpacked_kb))
    shipped = dict(world.NEW_BOOT)
    shipped.update({"VERSION": sb.keyvalue_text(version).encode(),
                    "updater": (harness.BUILD_DIR / "updater" / "updater").read_bytes(),
                    "OrbaBootLoader.conf": b"menuentry 'JXM 7.2' { linux /zImage; initrd /rd.gz }\n",
                    "GRUB_VER": f"GRUB_VERSION={GRUB_VERSION_PATCH}\n".encode(),
                    "hda1.tgz": archive})
    extra = {n: d for n, d in shipped.items() if n not in world.NEW_BOOT and n not in ("VERSION", "updater")}
    world.write_patch(sb, version=version, checksums=world.checksum_list(shipped), extra=extra)


EXIT_CODES = {
    0: "success", 1: "the current directory cannot be opened", 2: "the working directory cannot be entered again",
    3: "the patch directory cannot be entered", 5: "the system partition cannot be mounted (installer mode)",
    6: "bad installed VERSION", 7: "bad patch VERSION", 8: "installed system lacks its unique key",
    9: "patch lacks its unique key", 10: "the patch is not newer", 12: "the patch is for another model",
    13: "major version too old", 15: "the boot files could not be backed up",
    16: "too little space, or the boot files could not be installed",
    19: "the boot-loader script cannot start, or the boot-file table cannot be filled",
    20: "the installed system is too old for a direct upgrade",
    21: "boot partition, verification, factory partition or BIOS failed",
    26: "the system archive and packages could not be moved or extracted",
    56: "virtualization cluster refuses", 57: "virtualization cluster refuses", 58: "virtualization cluster refuses",
    61: "the system-migration copy failed on a dual-head model",
    66: "the expansion-enclosure firmware step failed",
    255: "bad command line or -k word, -d on a running system, or a failed recovery check",
}


PRIORITIES = {syslog.LOG_WARNING: "warning", syslog.LOG_NOTICE: "notice", syslog.LOG_INFO: "info",
              syslog.LOG_DEBUG: "debug"}


def table(files):
    if not files:
        return "    (empty)"
    rows = [f"    {name:<20} {len(data):>7} bytes  sha256 {hashlib.sha256(data).hexdigest()[:16]}"
            for name, data in sorted(files.items())]
    return "\n".join(rows)


PROGRESS_LINE = re.compile(rb"([A-Z]):(-?\d+):")
BUSY = "busy"


def read_progress(path):
    """The progress file's line as (letter, value); None when the file is missing, no regular file or
    holds no line; BUSY while the updater holds its lock for a write. The lock is taken shared and without
    waiting, for one read: far shorter than the updater's retries, so it never costs the updater a line,
    and a line is never taken half written."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as err:
        if err.errno in (errno.ENOENT, errno.ELOOP):
            return None
        raise
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except BlockingIOError:
            return BUSY
        data = os.pread(fd, 64, 0)
    finally:
        os.close(fd)
    m = PROGRESS_LINE.match(data)
    return (m.group(1).decode(), int(m.group(2))) if m else None


def show(line):
    print(f"    {time.strftime('%H:%M:%S')}  {line[0]}:{line[1]}", flush=True)


def follow_progress(path, done, seen):
    """Reads the progress file every POLL_SECONDS until done is set and prints each line once, when it
    first differs from the one before; seen[0] keeps the last line printed."""
    while True:
        finished = done.wait(POLL_SECONDS)
        line = read_progress(path)
        if line not in (None, BUSY, seen[0]):
            show(line)
            seen[0] = line
        if finished:
            return


def final_line(path):
    """The line the run ended with: what the file holds once the updater has exited, or None. A lock that
    something else holds for a moment is waited out, up to a second."""
    for _ in range(50):
        line = read_progress(path)
        if line is not BUSY:
            return line
        time.sleep(POLL_SECONDS)
    return None


def main():
    base = tempfile.mkdtemp(prefix="orba-demo-", dir="/tmp")
    sb = harness.Sandbox(os.path.join(base, "sb"))
    try:
        sample_machine(sb)

        print("Sample patch in /patch:")
        print(table({n: sb.read(f"/patch/{n}") for n in ("VERSION", "zImage", "rd.gz", "grub_cksum.orba",
                                                           "OrbaBootLoader.conf", "GRUB_VER", "checksum.orba",
                                                           "hda1.tgz")}))
        print("\nBoot partition 2 (/dev/orbaboot2, ext2) before:")
        print(table(sb.boot2.files_before()))
        factory = sb.partition_at("/dev/orbaboot1")
        print("\nFactory partition (/dev/orbaboot1, ext2) before:")
        print(table(factory.files_before()))

        print(f"\nRunning /patch/updater; /tmp/update.progress read every {POLL_SECONDS * 1000:.0f} ms, "
              "each new line once:", flush=True)
        progress = sb.path("/tmp/update.progress")
        done = threading.Event()
        seen = [None]
        follower = threading.Thread(target=follow_progress, args=(progress, done, seen))
        follower.start()
        try:
            run = sb.run(["/patch/updater"], timeout=600)
        finally:
            done.set()
            follower.join()
        final = final_line(progress)
        if final is not None and final != seen[0]:
            show(final)

        print("\nUpdate log /var/log/orbaupdate.log:")
        for line in (sb.read("/var/log/orbaupdate.log") or b"").decode().splitlines():
            print(f"    {line}")
        print("\nSystem log of the run:")
        for line in run.syslog:
            # The updater logs at the error level; a line of a lower level carries its level.
            level = "" if line.priority <= syslog.LOG_ERR else f"[{PRIORITIES[line.priority]}] "
            print(f"    {level}{line.message}")
        print(f"\nExit code: {run.exit} ({EXIT_CODES.get(run.exit, 'unknown')})")
        print("Final progress line: " + (f"{final[0]}:{final[1]}" if final else "(none)"))
        print("\nBoot partition 2 after:")
        print(table(sb.boot2.files()))
        print("\nFactory partition after:")
        print(table(factory.files()))
        staged = sorted(os.listdir(sb.path("/volume1")))
        print("\nOn /volume1: " + (", ".join(staged) if staged else "(nothing)"))

        if final is None or not (final[1] < 0 or (final[0] in "RS" and final[1] == 0)):
            print("demo.sh: no final progress line (R:0, or a negative value) was seen", file=sys.stderr)
            return 1
        if run.exit != 0 or final != ("R", 0):
            print(f"demo.sh: the upgrade did not succeed (exit code {run.exit}, "
                  f"final line {final[0]}:{final[1]})", file=sys.stderr)
            return 1
        return 0
    finally:
        sb.close()
        leaks = harness.host_leaks(base)
        shutil.rmtree(base, ignore_errors=True)
        if leaks:
            print(f"demo.sh: left behind: {leaks}", file=sys.stderr)
            sys.exit(1)


sys.exit(main())
PYTHON
