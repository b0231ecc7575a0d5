#!/usr/bin/env bash
# Runs one real upgrade with the freshly built updater: a sample patch (kernel, ramdisk, boot files with
# their checksum list, a small xz system archive) against a sandboxed system with ext2 boot partitions on
# loop devices, built by the system tests' harness. Prints the progress lines as they come, the update
# log, the exit code and the boot partition before and after. Needs root (loop devices, bubblewrap).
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
import hashlib
import io
import lzma
import os
import re
import select
import shutil
import sys
import tarfile
import tempfile
import threading
import time

sys.path.insert(0, sys.argv[1])
import sandbox as harness            # noqa: E402  the system tests' sandbox
import upgrade_world as world        # noqa: E402  the machine and patch of the upgrade tests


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


EXIT_CODES = {
    0: "success", 1: "the current directory cannot be opened", 2: "the working directory cannot be entered again",
    3: "the patch directory cannot be entered", 5: "the system partition cannot be mounted",
    6: "bad installed VERSION", 7: "bad patch VERSION", 8: "installed system lacks its model",
    9: "patch lacks its model", 10: "the patch is not newer", 12: "the patch is for another model",
    13: "major version too old", 15: "the boot files could not be backed up",
    16: "too little space, or the boot files could not be installed",
    19: "a boot file is missing from the patch or the boot-loader script cannot start",
    20: "the installed system is too old for a direct upgrade",
    21: "boot partition, verification, factory partition or BIOS failed",
    26: "the system archive and packages could not be moved or extracted",
    56: "virtualization cluster refuses", 57: "virtualization cluster refuses", 58: "virtualization cluster refuses",
    61: "the system-migration copy failed", 66: "the expansion-enclosure firmware step failed",
    255: "bad command line",
}


def table(files):
    if not files:
        return "    (empty)"
    rows = [f"    {name:<20} {len(data):>7} bytes  sha256 {hashlib.sha256(data).hexdigest()[:16]}"
            for name, data in sorted(files.items())]
    return "\n".join(rows)


PROGRESS_LINE = re.compile(rb"([A-Z]):(-?\d+):      ")


def follow_progress(fifo, done):
    """Prints each progress line as the updater writes it. For the demo /tmp/update.progress is a FIFO:
    the updater writes every line in place into it exactly as into the file, and the FIFO hands each one
    over in order, also lines written microseconds apart that a reader of the file would never see."""
    pending = b""
    while True:
        finished = done.is_set()
        select.select([fifo], [], [], 0.05)
        try:
            pending += os.read(fifo, 65536)
        except BlockingIOError:
            pass
        while True:
            m = PROGRESS_LINE.search(pending)
            if not m:
                break
            print(f"    {time.strftime('%H:%M:%S')}  {m.group(1).decode()}:{m.group(2).decode()}", flush=True)
            pending = pending[m.end():]
        if finished:
            return


def main():
    base = tempfile.mkdtemp(prefix="orba-demo-", dir="/tmp")
    sb = harness.Sandbox(os.path.join(base, "sb"))
    try:
        world.ordinary(sb)
        archive, unpacked_kb = system_archive()
        version = dict(world.PATCH_VERSION, extractsize=str(unpacked_kb))
        world.write_patch(sb, version=version, extra={"hda1.tgz": archive})

        print("Sample patch in /patch:")
        print(table({n: sb.read(f"/patch/{n}") for n in ("VERSION", "zImage", "rd.gz", "grub_cksum.orba",
                                                           "checksum.orba", "hda1.tgz")}))
        print("\nBoot partition 2 (/dev/orbaboot2, ext2) before:")
        print(table(sb.boot2.files_before()))

        print("\nRunning /patch/updater, progress lines as they come:", flush=True)
        progress = sb.path("/tmp/update.progress")
        os.mkfifo(progress)
        fifo = os.open(progress, os.O_RDONLY | os.O_NONBLOCK)
        done = threading.Event()
        follower = threading.Thread(target=follow_progress, args=(fifo, done))
        follower.start()
        try:
            run = sb.run(["/patch/updater"], timeout=600)
        finally:
            done.set()
            follower.join()
            os.close(fifo)

        print("\nUpdate log /var/log/orbaupdate.log:")
        for line in (sb.read("/var/log/orbaupdate.log") or b"").decode().splitlines():
            print(f"    {line}")
        print("\nSystem log of the run:")
        for line in run.syslog:
            print(f"    {line.message}")
        print(f"\nExit code: {run.exit} ({EXIT_CODES.get(run.exit, 'unknown')})")
        print("\nBoot partition 2 after:")
        print(table(sb.boot2.files()))
        staged = sorted(os.listdir(sb.path("/volume1")))
        print("\nOn /volume1: " + (", ".join(staged) if staged else "(nothing)"))
        return run.exit
    finally:
        sb.close()
        leaks = harness.host_leaks(base)
        shutil.rmtree(base, ignore_errors=True)
        if leaks:
            print(f"demo.sh: left behind: {leaks}", file=sys.stderr)
            sys.exit(1)


main()
PYTHON
