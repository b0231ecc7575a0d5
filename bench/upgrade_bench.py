"""End-to-end benchmark of an ordinary upgrade in the system tests' sandbox.

The updater upgrades a patch with a 200 MB xz system archive and 30 MB of boot files; a shell script
does the same raw work on the same files in the same sandbox (back the boot files up, copy the new ones
to the mounted ext2 boot partition, the 5-second pause before the verifying mount, cksum them, the copy
for a later system migration, xz -dc of the archive to the volume and its cksum, the moves of the
package images), syncing what must last as the updater does, and once more without the syncs.
Printed: the three times and the ratios of the updater's to each raw work's, the peak resident memory of the updater for
a 20 MB and a 400 MB archive, which must not grow with the archive, and how soon the staging goes on
once xz has ended (from the stand-in xz's end to the next step, the package folder's copy).

    upgrade_bench.py BUILD_DIR
"""

import lzma
import math
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

BUILD = Path(sys.argv[1]).resolve()
SOURCE = Path(__file__).resolve().parent.parent
os.environ["ORBA_BUILD_DIR"] = str(BUILD)
os.environ["ORBA_SOURCE_DIR"] = str(SOURCE)
sys.path.insert(0, str(SOURCE / "tests" / "system"))

import sandbox as harness            # noqa: E402  the system tests' sandbox
import upgrade_world as world        # noqa: E402  the machine and patch of the upgrade tests

MB = 1 << 20
DATA = BUILD / "bench-data"
BOOT_FILES = ("zImage", "rd.gz", "grub_cksum.orba")
PACKAGES = {"packages": "OrbaUpgradePackages", "indexdb.txz": "OrbaUpgradeIndexdb.txz",
            "orbahdpack_img.txz": "OrbaUpgradeOrbahdpackImg.txz"}
ROUNDS = 2


# ------------------------------------------------------------------------------------------- files

def payload(path, size):
    """size bytes that xz packs to about half: 64 KB blocks of fresh random bytes, each followed by a
    lightly changed copy of itself, like the binaries of a system tree."""
    block = 64 * 1024
    with open(path, "wb") as out:
        written = 0
        while written < size:
            fresh = os.urandom(block // 2)
            again = bytearray(fresh)
            again[::97] = os.urandom(len(again[::97]))
            chunk = (fresh + bytes(again))[:size - written]
            out.write(chunk)
            written += len(chunk)


def archive(compressed_mb):
    """An xz archive of about compressed_mb MB and its unpacked size, made once per build folder."""
    DATA.mkdir(exist_ok=True)
    xz = DATA / f"system-{compressed_mb}mb.txz"
    size_file = DATA / f"system-{compressed_mb}mb.size"
    if not xz.exists() or not size_file.exists():
        raw = DATA / "system.raw"
        unpacked = compressed_mb * MB * 2
        payload(raw, unpacked)
        subprocess.run(["xz", "-1", "-T4", "-f", "-k", "-c", str(raw)], stdout=open(xz, "wb"), check=True)
        raw.unlink()
        size_file.write_text(str(unpacked))
    return xz, int(size_file.read_text())


def boot_files():
    """30 MB of boot files, old and new, made once per build folder."""
    DATA.mkdir(exist_ok=True)
    sizes = {"zImage": 8 * MB, "rd.gz": 22 * MB - 4096, "grub_cksum.orba": 4096}
    files = {}
    for generation in ("old", "new"):
        files[generation] = {}
        for name, size in sizes.items():
            path = DATA / f"{generation}-{name}"
            if not path.exists() or path.stat().st_size != size:
                path.write_bytes(os.urandom(size))
            files[generation][name] = path.read_bytes()
    return files


def link_or_copy(source, target):
    target.parent.mkdir(parents=True, exist_ok=True)
    try:
        os.link(source, target)
    except OSError:
        shutil.copyfile(source, target)


def build_world(sb, xz, unpacked, boot):
    """The ordinary machine of the upgrade tests with real-sized boot files, a system partition for the
    migration copy, and a patch that carries the archive and package images."""
    old = dict(boot["old"], vendor=b"vendor data\n")
    world.ordinary(sb, old_boot=old, boot2_kb=48 * 1024)
    sb.system_partition(files={"etc.defaults/VERSION": sb.keyvalue_text(world.SYSTEM_VERSION)}, size_mb=96)
    version = dict(world.PATCH_VERSION, extractsize=str(math.ceil(unpacked / 1024)), packageextractsize="12288",
                   indexdbextractsize="1024", orbahdpackimgextractsize="1024")
    world.write_patch(sb, version=version, boot=boot["new"])
    # The list covers every file the migration copy takes, as a real patch's does.
    listed = dict(boot["new"], VERSION=sb.read("/patch/VERSION"),
                  updater=(BUILD / "updater" / "updater").read_bytes())
    sb.write("/patch/checksum.orba", world.checksum_list(listed))
    link_or_copy(xz, sb.path("/patch/hda1.tgz"))
    for i in range(10):
        sb.write(f"/patch/packages/package-{i}.spk", os.urandom(MB))
    sb.write("/patch/indexdb.txz", os.urandom(MB))
    sb.write("/patch/orbahdpack_img.txz", os.urandom(MB))


def reset(sb):
    """The patch and the volume as before a run: package images back, staged and saved files gone."""
    for patch_name, staged in PACKAGES.items():
        if sb.exists(f"/volume1/{staged}"):
            if sb.exists(f"/patch/{patch_name}"):
                raise RuntimeError(f"/patch/{patch_name} is there and staged too")
            os.rename(sb.path(f"/volume1/{staged}"), sb.path(f"/patch/{patch_name}"))
    for name in ("OrbaUpgrade.tar", "OrbaUpgrade.tar.gz", "checksum.orba", "orbab@ckup"):
        p = sb.path(f"/volume1/{name}")
        if p.is_dir():
            shutil.rmtree(p)
        elif p.exists():
            p.unlink()
    for name in ("update.progress", "checksum.orba.tmp", "cksum.tmp", "checksum.orba.recover"):
        p = sb.path(f"/tmp/{name}")
        if p.exists():
            p.unlink()


# The same work as the updater's, by hand. The boot partition gets the patch's list: the updater's is
# made of the same lines. What must last is asked of the device as the updater asks it: each file it
# wrote and the folders whose names it changed are synced ("sync FILE..." fsyncs each), and a copy goes
# in place only once it is on the device. SYNCED is where the raw work syncs; without it (the second
# figure) the raw work leaves its writes to the page cache, as the updater once did.
RAW_WORK = """set -e
cd /patch
mkdir -p /tmp/bootmnt /volume1/orbab@ckup
mount -t ext2 /dev/orbaboot2 /tmp/bootmnt
cp -f /tmp/bootmnt/zImage /tmp/bootmnt/rd.gz /tmp/bootmnt/grub_cksum.orba /tmp/bootmnt/checksum.orba \\
    /volume1/orbab@ckup/
{sync} /volume1/orbab@ckup/zImage /volume1/orbab@ckup/rd.gz /volume1/orbab@ckup/grub_cksum.orba \\
    /volume1/orbab@ckup/checksum.orba /volume1/orbab@ckup /volume1
cp -f zImage rd.gz grub_cksum.orba /tmp/bootmnt/
cp -f checksum.orba /tmp/bootmnt/checksum.orba
{sync} /tmp/bootmnt/zImage /tmp/bootmnt/rd.gz /tmp/bootmnt/grub_cksum.orba /tmp/bootmnt/checksum.orba /tmp/bootmnt
{plain_sync}
umount /tmp/bootmnt
sleep 5
mount -t ext2 /dev/orbaboot2 /tmp/bootmnt
for f in zImage rd.gz grub_cksum.orba; do cksum -o 3 /tmp/bootmnt/$f > /tmp/cksum.tmp; done
umount /tmp/bootmnt
mkdir -p /tmpRoot
mount /dev/sda1 /tmpRoot
mkdir -p /tmpRoot/.orba/patch.new
cp -rf zImage rd.gz grub_cksum.orba VERSION updater /tmpRoot/.orba/patch.new/
cp -f checksum.orba /tmpRoot/.orba/patch.new/checksum.orba
{sync} /tmpRoot/.orba/patch.new/* /tmpRoot/.orba/patch.new /tmpRoot/.orba
rm -rf /tmpRoot/.orba/patch
mv /tmpRoot/.orba/patch.new /tmpRoot/.orba/patch
{sync} /tmpRoot/.orba
umount /tmpRoot
xz -dc hda1.tgz > /volume1/OrbaUpgrade.tar
{sync} /volume1/OrbaUpgrade.tar
cd /volume1 && cksum -o 3 OrbaUpgrade.tar > /volume1/checksum.orba && cd /patch
{sync} /volume1/checksum.orba /volume1
mv -f packages /volume1/OrbaUpgradePackages
mv -f indexdb.txz /volume1/OrbaUpgradeIndexdb.txz
mv -f orbahdpack_img.txz /volume1/OrbaUpgradeOrbahdpackImg.txz
{sync} /volume1/OrbaUpgradePackages/* /volume1/OrbaUpgradePackages /volume1/OrbaUpgradeIndexdb.txz \\
    /volume1/OrbaUpgradeOrbahdpackImg.txz /volume1
rm -rf /volume1/orbab@ckup
{sync} /volume1
"""
SYNCED = RAW_WORK.format(sync="sync", plain_sync="")
UNSYNCED = RAW_WORK.format(sync=":", plain_sync="sync")


# ---------------------------------------------------------------------------------------- measures

class PeakMemory(threading.Thread):
    """Follows the high-water mark of resident memory (VmHWM) of the updater process whose environment
    carries the marker, until stopped; the last value read before the process ended is its peak."""

    def __init__(self, marker):
        super().__init__(daemon=True)
        self.marker = f"ORBA_BENCH_RUN={marker}".encode()
        self.peak_kb = 0
        self.seen = False
        self._done = threading.Event()

    def _candidates(self):
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if Path(f"/proc/{entry}/comm").read_text().strip() != "updater":
                    continue
                if self.marker in Path(f"/proc/{entry}/environ").read_bytes().split(b"\0"):
                    yield entry
            except OSError:
                continue

    def run(self):
        pid = None
        while not self._done.is_set():
            if pid is None:
                pid = next(self._candidates(), None)
            if pid is not None:
                try:
                    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
                        if line.startswith("VmHWM:"):
                            self.peak_kb = max(self.peak_kb, int(line.split()[1]))
                            self.seen = True
                except OSError:
                    pid = None
            time.sleep(0.005)

    def stop(self):
        self._done.set()
        self.join()


def run_updater(sb, marker):
    monitor = PeakMemory(marker)
    monitor.start()
    start = time.monotonic()
    run = sb.run([harness.UPDATER], env={"ORBA_BENCH_RUN": marker}, timeout=900)
    elapsed = time.monotonic() - start
    monitor.stop()
    if run.exit != 0 or world.progress(sb) != "R:0":
        raise RuntimeError(f"the upgrade failed: {run!r}")
    # The comparison holds only when the updater took the road the raw work takes.
    if not sb.exists("/volume1/OrbaUpgrade.tar"):
        raise RuntimeError("the upgrade did not decompress the system archive")
    if not run.logged("successfully backup image for System Migration"):
        raise RuntimeError(f"the upgrade made no migration copy: {run!r}")
    if run.logged("failed to verify images"):
        raise RuntimeError(f"the boot partition needed more than one verification: {run!r}")
    if not monitor.seen:
        raise RuntimeError("the updater's memory could not be followed")
    return elapsed, monitor.peak_kb


def run_raw(sb, script):
    start = time.monotonic()
    run = sb.run(["/bin/sh", script], timeout=900)
    elapsed = time.monotonic() - start
    if run.exit != 0:
        raise RuntimeError(f"the raw work failed: {run!r}")
    return elapsed


def with_sandbox(work):
    base = Path(tempfile.mkdtemp(prefix="orba-bench-", dir=BUILD))
    sb = harness.Sandbox(base / "sb")
    try:
        return work(sb)
    finally:
        sb.close()
        shutil.rmtree(base, ignore_errors=True)


def timing(boot):
    xz, unpacked = archive(200)

    def work(sb):
        build_world(sb, xz, unpacked, boot)
        sb.write("/root/raw-work.sh", SYNCED)
        sb.write("/root/raw-work-unsynced.sh", UNSYNCED)
        updater, raw, unsynced = [], [], []
        for n in range(ROUNDS):
            reset(sb)
            raw.append(run_raw(sb, "/root/raw-work.sh"))
            reset(sb)
            unsynced.append(run_raw(sb, "/root/raw-work-unsynced.sh"))
            reset(sb)
            updater.append(run_updater(sb, f"time-{n}")[0])
        return min(updater), min(raw), min(unsynced)

    return work


def memory(boot, compressed_mb):
    xz, unpacked = archive(compressed_mb)

    def work(sb):
        build_world(sb, xz, unpacked, boot)
        return run_updater(sb, f"memory-{compressed_mb}")[1]

    return work


# The staging's wait for xz: a stand-in xz that ends at once notes when, the package folder's copy
# after it notes when the run went on.
GAP_ROUNDS = 3
GAP_XZ = "head -c 4096 /dev/zero; date +%s.%N > /tmp/xz-end"
GAP_MV = ("[ -e /tmp/xz-end ] && [ ! -e /tmp/mv-start ] && date +%s.%N > /tmp/mv-start; "
          'exec /.orba/real/bin/cp "$@"')


def staging_gap(sb):
    world.ordinary(sb)
    world.write_patch(sb, extra={"hda1.tgz": lzma.compress(b"system tree\n" * 40000, format=lzma.FORMAT_XZ),
                                 "packages/pkg.spk": b"package"})
    sb.tool("/usr/bin/xz", sh=GAP_XZ)
    sb.bind("/.orba/real/bin/cp", os.path.realpath("/bin/cp"))
    sb.tool("/bin/cp", sh=GAP_MV)
    gaps = []
    for _ in range(GAP_ROUNDS):
        reset(sb)
        for name in ("/tmp/xz-end", "/tmp/mv-start"):
            if sb.exists(name):
                sb.path(name).unlink()
        run = sb.run([harness.UPDATER, "-x"], timeout=300)
        if run.exit != 0 or not sb.exists("/tmp/mv-start"):
            raise RuntimeError(f"the staging run failed: {run!r}")
        gaps.append(float(sb.read("/tmp/mv-start")) - float(sb.read("/tmp/xz-end")))
    return min(gaps)


def main():
    if os.geteuid() != 0:
        sys.exit("upgrade_bench.py: run as root (loop devices and a bubblewrap sandbox)")
    if not (BUILD / "updater" / "updater").exists():
        sys.exit(f"upgrade_bench.py: {BUILD}/updater/updater is missing")
    boot = boot_files()
    updater, raw, unsynced = with_sandbox(timing(boot))
    print(f"ordinary upgrade, 200 MB xz system archive and 30 MB of boot files (best of {ROUNDS}): "
          f"updater {updater:.1f} s, raw work synced as the updater syncs {raw:.1f} s, "
          f"unsynced {unsynced:.1f} s")
    print(f"updater / raw work = {updater / raw:.2f}; against the unsynced raw work {updater / unsynced:.2f}")
    peaks = {mb: with_sandbox(memory(boot, mb)) for mb in (20, 400)}
    for mb, kb in peaks.items():
        print(f"peak resident memory of updater, {mb} MB archive: {kb} KB")
    growth = peaks[400] - peaks[20]
    print(f"growth from the 20 MB to the 400 MB archive: {growth} KB")
    gap = with_sandbox(staging_gap)
    print(f"staging, from xz's end to the next step: {gap * 1000:.0f} ms (best of {GAP_ROUNDS}; "
          "a wait that sleeps out its second shows about 1000)")


if __name__ == "__main__":
    main()
