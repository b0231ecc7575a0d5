"""Staging of the system archive and the package images on the volume: decompressed when the volume has
room (or with -x), moved otherwise, with the one-line checksum list beside the staged archive; and the
rollback when staging fails."""

import lzma
import os
import re
import shlex
import subprocess

import pytest

import failing_device
import fuse_world
import sandbox as sandbox_module
import upgrade_world as world

UPDATER = "/patch/updater"
SYSTEM_TREE = b"system tree of 7.2\n" * 40000
ARCHIVE = lzma.compress(SYSTEM_TREE, format=lzma.FORMAT_XZ)
# The four unpacked sizes of the world's patch, plus the reserve.
REQUIRED_KB = 100000 + 2000 + 10 + 10 + 10240
STAGED = ("OrbaUpgrade.tar", "OrbaUpgrade.tar.gz", "OrbaUpgradePackages", "OrbaUpgradeIndexdb.txz",
          "OrbaUpgradeOrbahdpackImg.txz")


def with_archive(sb, archive=ARCHIVE, version=None):
    sb = world.ordinary(sb)
    world.write_patch(sb, version=version, extra={"hda1.tgz": archive})
    return sb


def staged_list_verifies(sb, name):
    """The volume's checksum list is one line for the staged archive, and the check accepts it."""
    lines = sb.read("/volume1/checksum.orba").decode().splitlines()
    assert len(lines) == 1, lines
    fields = lines[0].split()
    data = sb.read(f"/volume1/{name}")
    assert fields[:3] == [str(world.posix_cksum(data)[0]), str(len(data)), name]
    position = int(fields[3]) - len(data)
    assert 0 <= position < len(data) and int(fields[4]) == sum(data[position:position + 4])
    run = sb.probe("cksumdir", "/volume1", "0")
    assert run.stdout.decode().strip() == "0x0000", run


@pytest.mark.parametrize("volume_kb, options, staged", [
    (REQUIRED_KB + 20000, [], "OrbaUpgrade.tar"),
    (20000, [], "OrbaUpgrade.tar.gz"),
    (20000, ["-x"], "OrbaUpgrade.tar"),
], ids=["room", "no-room", "no-room-x"])
def test_archive_is_decompressed_when_the_volume_has_room_or_with_x(sandbox, volume_kb, options, staged):
    sandbox.volume_size(volume_kb)
    sb = with_archive(sandbox)
    run = sb.run([UPDATER] + options)
    assert run.exit == 0, run
    assert world.progress(sb) == "R:0"
    if staged == "OrbaUpgrade.tar":
        assert sb.read("/volume1/OrbaUpgrade.tar") == SYSTEM_TREE
        assert sb.read("/patch/hda1.tgz") == ARCHIVE
        assert run.logged("Decompress hda1.tgz to OrbaUpgrade.tar")
    else:
        assert sb.read("/volume1/OrbaUpgrade.tar.gz") == ARCHIVE
        assert not sb.exists("/patch/hda1.tgz")
        assert run.logged(f"Require {REQUIRED_KB} KB > free space")
    assert run.logged(f"Require {REQUIRED_KB} KB > free space") == (volume_kb < REQUIRED_KB and not options)
    assert not any(sb.exists(f"/volume1/{n}") for n in STAGED if n != staged)
    staged_list_verifies(sb, staged)


def test_package_images_go_beside_the_archive_and_replace_an_older_service_tool(sandbox):
    sb = world.ordinary(sandbox)
    world.write_patch(sb, extra={"packages/pkg.spk": b"package", "indexdb.txz": b"index",
                                 "orbahdpack_img.txz": b"hdpack", "sas_fw_upgrade_tool/new.sh": b"new"})
    sb.write("/volume1/sas_fw_upgrade_tool/old.sh", b"old")
    run = sb.run([UPDATER])
    assert run.exit == 0, run
    assert sb.read("/volume1/OrbaUpgradePackages/pkg.spk") == b"package"
    assert sb.read("/volume1/OrbaUpgradeIndexdb.txz") == b"index"
    assert sb.read("/volume1/OrbaUpgradeOrbahdpackImg.txz") == b"hdpack"
    assert sb.read("/volume1/sas_fw_upgrade_tool/new.sh") == b"new"
    assert not sb.exists("/volume1/sas_fw_upgrade_tool/old.sh")
    assert not any(sb.exists(f"/patch/{n}") for n in ("packages", "indexdb.txz", "orbahdpack_img.txz"))
    # Without a system archive there is nothing to list.
    assert not sb.exists("/volume1/checksum.orba")
    assert not sb.exists("/volume1/OrbaUpgrade.tar") and not sb.exists("/volume1/OrbaUpgrade.tar.gz")


IMAGES = {"packages/pkg.spk": "OrbaUpgradePackages/pkg.spk", "indexdb.txz": "OrbaUpgradeIndexdb.txz",
          "orbahdpack_img.txz": "OrbaUpgradeOrbahdpackImg.txz",
          "sas_fw_upgrade_tool/new.sh": "sas_fw_upgrade_tool/new.sh"}


def volume_names(sb):
    """Every name on the volume but the boot files' backup."""
    return sorted(n for n in os.listdir(sb.path("/volume1")) if n != "orbab@ckup")


def test_failing_image_moves_are_logged_and_the_run_goes_on(sandbox):
    # A volume too full for any of the images: each move fails as the volume runs out of room.
    sandbox.volume_size(1024)
    sb = world.ordinary(sandbox)
    images = {name: big_random(2048) for name in IMAGES}
    world.write_patch(sb, extra=images)
    run = sb.run([UPDATER])
    assert run.exit == 0, run
    assert world.progress(sb) == "R:0"
    texts = run.log_texts
    for text in ("mv packages to /volume1/OrbaUpgradePackages fail.",
                 "mv indexdb.txz to /volume1/OrbaUpgradeIndexdb.txz fail.",
                 "mv orbahdpack_img.txz to /volume1/OrbaUpgradeOrbahdpackImg.txz fail.",
                 "/bin/mv -f /patch/sas_fw_upgrade_tool /volume1/sas_fw_upgrade_tool fail."):
        assert text in texts, text
    assert not any(t.startswith("UPDTExecute(") for t in texts)
    # Nothing cut short is left on the volume, and the patch keeps every image whole.
    assert volume_names(sb) == [], run
    assert all(sb.read(f"/patch/{name}") == data for name, data in images.items())


def injected(call, paths, folder):
    """The run under strace, which gives EIO to each call of call on one of paths (a path or a
    tuple): the sync that would tell of the device's failed writes."""
    only = " ".join(f"-P {p}" for p in ((paths,) if isinstance(paths, str) else paths))
    return ["/bin/sh", "-c", f"ASAN_OPTIONS=detect_leaks=0 exec strace -f -qq -o /tmp/sync.trace {only} "
            f"-e trace={call} -e inject={call}:error=EIO {folder}/updater"]


def archive_renamed_within_the_volume(sb):
    """The patch in a folder of a volume without room to unpack: the archive is renamed into place."""
    sb.volume_size(20000)
    world.ordinary(sb)
    folder = "/volume1/@autoupdate"
    for name, data in dict(world.NEW_BOOT, **{"hda1.tgz": ARCHIVE}).items():
        sb.write(f"{folder}/{name}", data)
    sb.write(f"{folder}/checksum.orba", world.checksum_list(world.NEW_BOOT))
    sb.write(f"{folder}/VERSION", sb.keyvalue_text(world.PATCH_VERSION))
    sb.bind(f"{folder}/updater", str(sandbox_module.BUILD_DIR / "updater" / "updater"))
    # The file's sync, before or after its rename.
    return folder, injected("fsync", (f"{folder}/hda1.tgz", "/volume1/OrbaUpgrade.tar.gz"), folder), None


def packages_copied_to_the_volume(sb):
    world.ordinary(sb)
    world.write_patch(sb, extra={"packages/pkg.spk": b"package"})
    return "/patch", injected("syncfs", "/volume1", "/patch"), None


def on_a_failing_volume(extra, held):
    """The volume on a device of its own that fails every write from the patch's first move on (its
    rename, which strace holds while the room is taken): by then the archive's list is on it."""
    def make(sb):
        world.ordinary(sb)
        world.write_patch(sb, extra=extra)
        disk = failing_device.failing(sb, "/volume1")
        line = failing_device.held_at([UPDATER], "rename", [disk], path=f"/patch/{held}")
        return "/patch", ["/bin/sh", "-c", line], disk
    return make


# Large enough that the device holds none of their blocks (it holds whole pages of its image).
BIG_ARCHIVE = os.urandom(300 * 1024)
BIG_PACKAGE = os.urandom(300 * 1024)
BIG_INDEX = os.urandom(300 * 1024)


def archive_not_staged(sb, run, folder, disk):
    rolled_back_with_26(sb, run)
    assert run.logged(f"UPDTExecute(/bin/mv -f {folder}/hda1.tgz /volume1/OrbaUpgrade.tar.gz) fail."), run
    assert sb.read(f"{folder}/hda1.tgz") == (ARCHIVE if disk is None else BIG_ARCHIVE), "the patch keeps its archive"
    assert disk is None or disk.on_device("OrbaUpgrade.tar.gz") is None


def images_not_staged(sb, run, folder, disk):
    assert run.exit == 0, run
    assert world.progress(sb) == "R:0"
    for name, staged in (("packages", "OrbaUpgradePackages"), ("indexdb.txz", "OrbaUpgradeIndexdb.txz")):
        assert sb.exists(f"{folder}/{name}") == run.logged(f"mv {name} to /volume1/{staged} fail."), run
    assert volume_names(sb) == [], run
    if disk is None:
        assert sb.read(f"{folder}/packages/pkg.spk") == b"package", "the patch keeps its packages"
    else:
        assert sb.read(f"{folder}/packages/pkg.spk") == BIG_PACKAGE and sb.read(f"{folder}/indexdb.txz") == BIG_INDEX
        assert disk.on_device("OrbaUpgradePackages/pkg.spk") is None
        assert disk.on_device("OrbaUpgradeIndexdb.txz") is None


# What the volume's device does not take, and how it fails: strace gives EIO to the sync that would
# tell, or the device itself fails the writes (failing_device.py).
UNTAKEN = {
    "archive renamed within the volume": (archive_renamed_within_the_volume, archive_not_staged),
    "packages copied to the volume": (packages_copied_to_the_volume, images_not_staged),
    "archive copied to a failing volume": (on_a_failing_volume({"hda1.tgz": BIG_ARCHIVE}, "hda1.tgz"),
                                           archive_not_staged),
    "images copied to a failing volume": (on_a_failing_volume({"packages/pkg.spk": BIG_PACKAGE,
                                                               "indexdb.txz": BIG_INDEX}, "packages"),
                                          images_not_staged),
}


@pytest.mark.parametrize("case", UNTAKEN)
def test_a_staged_file_the_volume_did_not_take_is_never_counted_staged(sandbox, case):
    make, not_staged = UNTAKEN[case]
    folder, argv, disk = make(sandbox)
    run = sandbox.run(argv, cwd=folder)
    if disk is None:
        assert "(INJECTED)" in (sandbox.read("/tmp/sync.trace") or b"").decode(), run
    else:
        assert disk.filled(), run
    not_staged(sandbox, run, folder, disk)


# A user who takes the failed writeback first: the kernel tells each failure once, so a sync the run
# makes afterwards through a descriptor it opens by name hears nothing.
USER = "setpriv --reuid=1000 --regid=1000 --clear-groups"
# Made when a sync of the user's failed: the user took the failure.
TOLD = "/run/.user-told"
PATCH_ON_VOLUME = "/volume1/@autoupdate"
# Files within the twelve blocks an ext2 inode maps itself: only their data is new to the device (a
# block map of their own would fail every later sync again, whoever took the first failure).
SMALL_TREE = b"system tree of 7.2\n" * 2000
SMALL_ARCHIVE = lzma.compress(SMALL_TREE, format=lzma.FORMAT_XZ)
SMALL_FILE = os.urandom(40 * 1024)


def user_syncs_first(disk, path):
    """The moment's shell line: the volume fails, a user runs `sync FILE` and `sync -f FILE` on path
    before the run asks, and the fault passes (later writes are taken)."""
    p = shlex.quote(path)
    return (f"{{ {disk.fill}; {USER} sync {p} || touch {TOLD}; {USER} sync -f {p} || touch {TOLD}; {disk.heal}; }}"
            " >/dev/null 2>&1")


def patch_on_the_volume(sb, extra):
    """The patch in a folder of the volume, with the files of extra, all on the device from the start
    (the volume's image is made from its folder); a copy of each in /patch/seed."""
    world.ordinary(sb)
    folder = PATCH_ON_VOLUME
    files = dict(world.NEW_BOOT, **{"indexdb.txz": BIG_INDEX})
    for name, data in dict(files, **extra).items():
        sb.write(f"{folder}/{name}", data)
        sb.write(f"/patch/seed/{name}", data)
    sb.write(f"{folder}/checksum.orba", world.checksum_list(files))
    sb.write(f"{folder}/VERSION", sb.keyvalue_text(world.PATCH_VERSION))
    sb.bind(f"{folder}/updater", str(sandbox_module.BUILD_DIR / "updater" / "updater"))
    return folder, [f"{folder}/updater"]


def written_anew(folder, name):
    """The shell line that puts the patch's file name there again with the same bytes in blocks the
    device never held, its pages in memory only: as a file copied in just before."""
    seed, temp, path = (shlex.quote(p) for p in (f"/patch/seed/{name}", f"{folder}/.seed", f"{folder}/{name}"))
    return f"cp {seed} {temp} && mv -f {temp} {path}"


def xz_output_a_user_syncs(sb):
    world.ordinary(sb)
    world.write_patch(sb, extra={"hda1.tgz": SMALL_ARCHIVE})
    disk = failing_device.failing(sb, "/volume1")
    action = f'"$REAL" "$@"; rc=$?; {user_syncs_first(disk, "/volume1/OrbaUpgrade.tar")}; exit $rc'
    failing_device.moments(sb, "/usr/bin/xz", [("C:0", "hda1.tgz", action)])
    return "/patch", [UPDATER, "-x"], disk


def a_user_syncs_before_it_moves(name, at):
    """A patch on the volume whose file name is written anew and synced by a user (taking the error of
    its failed writeback first) when the checksum of at is asked, before the file is moved."""
    def make(sb):
        folder, argv = patch_on_the_volume(sb, {name: SMALL_FILE})
        disk = failing_device.failing(sb, "/volume1")
        action = f"{written_anew(folder, name)}; {user_syncs_first(disk, f'{folder}/{name}')}"
        failing_device.moments(sb, "/usr/bin/cksum", [("C:0", at, action)])
        return folder, argv, disk
    return make


archive_a_user_syncs_before_its_rename = a_user_syncs_before_it_moves("hda1.tgz", "hda1.tgz")
package_a_user_syncs_before_its_folder_moves = a_user_syncs_before_it_moves("packages/pkg.spk", "indexdb.txz")


CONGRATULATIONS = "Congratulations!! The update has been completed!! Do configupdate when next bootup."


def unpacked_archive_not_staged(sb, run, folder, disk):
    rolled_back_with_26(sb, run)
    assert not run.logged(CONGRATULATIONS), run
    # The loop device tells of the room it lacks (ENOSPC) where a disk tells EIO.
    assert run.logged("Failed to sync file /volume1/OrbaUpgrade.tar: "), run
    assert sb.read(f"{folder}/hda1.tgz") == SMALL_ARCHIVE, "the patch keeps its archive"


def kept_written_anew(sb, path, data):
    """Whether the patch still has its file at path, written anew into blocks the device never held:
    its bytes while the kernel keeps them in memory, or what the device holds for them (zeros) once it
    dropped them after the failed writeback (a loaded machine may)."""
    return sb.read(path) in (data, bytes(len(data)))


def moved_archive_not_staged(sb, run, folder, disk):
    rolled_back_with_26(sb, run)
    assert not run.logged(CONGRATULATIONS), run
    assert run.logged(f"UPDTExecute(/bin/mv -f {folder}/hda1.tgz /volume1/OrbaUpgrade.tar.gz) fail."), run
    assert kept_written_anew(sb, f"{folder}/hda1.tgz", SMALL_FILE), "the patch keeps its archive"


def package_folder_not_staged(sb, run, folder, disk):
    assert run.exit == 0 and world.progress(sb) == "R:0", run
    assert run.logged("mv packages to /volume1/OrbaUpgradePackages fail."), run
    assert not sb.exists("/volume1/OrbaUpgradePackages")
    assert kept_written_anew(sb, f"{folder}/packages/pkg.spk", SMALL_FILE), "the patch keeps its packages"
    # The failure was told once: the image moved after it is confirmed as any other.
    assert sb.read("/volume1/OrbaUpgradeIndexdb.txz") == BIG_INDEX
    assert disk.on_device("OrbaUpgradeIndexdb.txz") == BIG_INDEX


# The volume fails the writeback of a staged file, and a user syncs that file first; the staged name
# and its bytes.
TAKEN_FIRST = {
    "xz's output": (xz_output_a_user_syncs, unpacked_archive_not_staged, ("OrbaUpgrade.tar", SMALL_TREE)),
    "archive renamed within the volume": (archive_a_user_syncs_before_its_rename, moved_archive_not_staged,
                                          ("OrbaUpgrade.tar.gz", SMALL_FILE)),
    "package folder renamed within the volume": (package_a_user_syncs_before_its_folder_moves,
                                                 package_folder_not_staged, ("OrbaUpgradePackages/pkg.spk", SMALL_FILE)),
}


@pytest.mark.parametrize("case", TAKEN_FIRST)
def test_a_staged_file_whose_failed_writeback_a_user_took_first_is_never_counted_staged(sandbox, case):
    make, not_staged, (name, data) = TAKEN_FIRST[case]
    folder, argv, disk = make(sandbox)
    run = sandbox.run(argv, cwd=folder)
    assert failing_device.moments_met(sandbox, 1) == [True], run
    assert disk.filled(), run
    if sandbox.exists(TOLD):
        not_staged(sandbox, run, folder, disk)
    else:
        # The kernel wrote the file out before the volume failed (on a loaded machine it may): nothing
        # failed, and the file counts as staged with its bytes on the device.
        assert run.exit == 0 and run.logged(CONGRATULATIONS), run
        assert disk.on_device(name) == data


# xz's output where no sync tells of the failure the user took first: strace answers 0 to the run's
# fsync of the archive and to the volume's syncfs, as a kernel before 4.13 (the user's fsync took the
# error from the run's own descriptor too) and before 5.8 does. Only the archive read back from the
# device tells.
def test_xz_output_no_sync_tells_of_counts_staged_only_with_its_bytes_on_the_device(sandbox):
    folder, argv, disk = xz_output_a_user_syncs(sandbox)
    run = sandbox.run(["/bin/sh", "-c", "ASAN_OPTIONS=detect_leaks=0 exec strace -qq -o /tmp/sync.trace "
                       "-P /volume1/OrbaUpgrade.tar -P /volume1 -e trace=fsync,syncfs -e inject=fsync:retval=0 "
                       f"-e inject=syncfs:retval=0 {' '.join(argv)}"], cwd=folder)
    assert failing_device.moments_met(sandbox, 1) == [True], run
    assert "(INJECTED)" in (sandbox.read("/tmp/sync.trace") or b"").decode(), run
    if sandbox.exists(TOLD):
        rolled_back_with_26(sandbox, run)
        assert not run.logged(CONGRATULATIONS), run
        assert run.logged("/volume1/OrbaUpgrade.tar does not read back from the device as staged: "), run
        assert sandbox.read(f"{folder}/hda1.tgz") == SMALL_ARCHIVE, "the patch keeps its archive"
    else:
        # The kernel wrote the archive out before the volume failed (on a loaded machine it may):
        # nothing failed, and the archive counts as staged with its bytes on the device.
        assert run.exit == 0 and run.logged(CONGRATULATIONS), run
        assert disk.on_device("OrbaUpgrade.tar") == SMALL_TREE


def uploaded_before_the_run(sb, name, fails):
    """The patch on the volume and the shell line that uploads its file name anew (its bytes in blocks
    the device never held) and syncs it as a user with `sync FILE` and `sync -f FILE` right before the
    run: with fails, onto a device that fails their writeback, so the user takes the error and nothing
    the run opens later hears of it; the fault passes before the run."""
    folder, argv = patch_on_the_volume(sb, {name: SMALL_FILE})
    disk = failing_device.failing(sb, "/volume1")
    path = shlex.quote(f"{folder}/{name}")
    syncs = (user_syncs_first(disk, f"{folder}/{name}") if fails else f"{USER} sync {path} && {USER} sync -f {path}")
    upload = f"{disk.fill if fails else 'true'}; {written_anew(folder, name)} && {syncs} || exit 99"
    return folder, ["/bin/sh", "-c", f"{upload}\nexec {shlex.quote(argv[0])}"], disk


# What the rename of the uploaded file leaves; the staged name and its bytes on a sound device; the name
# the read-back that fails is made at (the patch's: a file or folder renamed within the volume reads back
# before it takes the staged name).
UPLOADED = {
    "archive": ("hda1.tgz", moved_archive_not_staged, ("OrbaUpgrade.tar.gz", SMALL_FILE), "{folder}/hda1.tgz"),
    "package folder": ("packages/pkg.spk", package_folder_not_staged, ("OrbaUpgradePackages/pkg.spk", SMALL_FILE),
                       "{folder}/packages/pkg.spk"),
}


@pytest.mark.parametrize("fails", [True, False], ids=["failed-writeback", "sound-device"])
@pytest.mark.parametrize("case", UPLOADED)
def test_a_patch_file_whose_upload_the_device_lost_before_the_run_is_never_counted_staged(sandbox, case, fails):
    name, not_staged, (staged, data), read_back = UPLOADED[case]
    folder, argv, disk = uploaded_before_the_run(sandbox, name, fails)
    run = sandbox.run(argv, cwd=folder)
    assert run.exit != 99 and sandbox.exists(TOLD) == fails, run
    if not fails:
        assert run.exit == 0 and run.logged(CONGRATULATIONS), run
        assert disk.on_device(staged) == data
        assert not sandbox.exists(f"{folder}/{name}")
        return
    at = f"/volume1/{staged}" if sandbox.exists(f"/volume1/{staged}") else f"{folder}/{name}"
    if sandbox.read(at) == data:
        # The page cache held the uploaded bytes all along: every sync the run made heard nothing, and
        # only the bytes read back from the device told.
        not_staged(sandbox, run, folder, disk)
        assert run.logged(f"{read_back.format(folder=folder)} does not read back from the device as staged: "), run
    else:
        # The kernel dropped cached pages of the upload before the run measured it (a loaded machine
        # may): the run saw the device's bytes, in part or whole. The archive then disagrees with the
        # patch's list and is not staged; a package folder, which no list covers, is staged as the
        # device holds it. Either way, what is staged is what the device holds.
        if case == "archive":
            rolled_back_with_26(sandbox, run)
        else:
            assert run.exit == 0, run
        if sandbox.exists(f"/volume1/{staged}"):
            assert disk.on_device(staged) == sandbox.read(f"/volume1/{staged}"), run


@pytest.mark.parametrize("fails", [True, False], ids=["failed-writeback", "sound-device"])
def test_a_package_folder_copied_to_a_volume_whose_syncfs_tells_nothing_is_never_counted_staged(sandbox, fails):
    # The patch on another filesystem: cp copies the folder onto the volume, whose syncfs answers 0 as
    # a kernel before 5.8 does over a failed writeback. With fails the device is full while cp writes,
    # and another process's sync of the copied file takes the error before the room comes back.
    sb = world.ordinary(sandbox)
    world.write_patch(sb, extra={"packages/pkg.spk": SMALL_FILE})
    disk = failing_device.failing(sb, "/volume1")
    copied = "/volume1/.OrbaUpgradePackages.new/pkg.spk"
    if fails:
        failing_device.moments(sb, "/bin/cp", [(None, "OrbaUpgradePackages", f'{disk.fill}; "$REAL" "$@"; rc=$?; '
                                                f'sync {copied} >/dev/null 2>&1 || touch {TOLD}; {disk.heal}; exit $rc')])
    run = sb.run(["/bin/sh", "-c", "ASAN_OPTIONS=detect_leaks=0 exec strace -f -qq -o /tmp/sync.trace -P /volume1 "
                  f"-e trace=syncfs -e inject=syncfs:retval=0 {UPDATER}"], cwd="/patch")
    assert "(INJECTED)" in (sb.read("/tmp/sync.trace") or b"").decode(), run
    assert run.exit == 0 and world.progress(sb) == "R:0", run
    if fails:
        assert failing_device.moments_met(sb, 1) == [True] and sb.exists(TOLD), run
        assert run.logged("mv packages to /volume1/OrbaUpgradePackages fail."), run
        assert run.logged("/volume1/.OrbaUpgradePackages.new/pkg.spk does not read back from the device as staged: "), run
        assert not sb.exists("/volume1/OrbaUpgradePackages") and not sb.exists("/volume1/.OrbaUpgradePackages.new")
        assert sb.read("/patch/packages/pkg.spk") == SMALL_FILE, "the patch keeps its packages"
        assert disk.on_device("OrbaUpgradePackages/pkg.spk") is None
    else:
        assert not run.logged("mv packages to /volume1/OrbaUpgradePackages fail."), run
        assert not sb.exists("/patch/packages")
        # The syncs the tracer answered were never made: the sound device takes the folder now.
        subprocess.run(["sync", "-f", str(sb.path("/volume1"))], check=True)
        assert disk.on_device("OrbaUpgradePackages/pkg.spk") == SMALL_FILE


def test_a_checksum_list_no_sync_tells_of_is_written_only_with_its_line_on_the_device(sandbox):
    # The archive of a patch on the volume is on the device from the start; the device is full from
    # its measure on, so the list's line never reaches it, and strace answers 0 to the list's fsync and
    # the volume's syncfs, as a kernel before 4.13 does once another process took the error.
    folder, argv = patch_on_the_volume(sandbox, {"hda1.tgz": SMALL_FILE})
    disk = failing_device.failing(sandbox, "/volume1")
    failing_device.moments(sandbox, "/usr/bin/cksum", [("C:0", "hda1.tgz", disk.fill)])
    run = sandbox.run(["/bin/sh", "-c", "ASAN_OPTIONS=detect_leaks=0 exec strace -f -qq -o /tmp/sync.trace "
                       "-P /volume1 -P /volume1/checksum.orba -e trace=fsync,syncfs -e inject=fsync:retval=0 "
                       f"-e inject=syncfs:retval=0 {argv[0]}"], cwd=folder)
    assert failing_device.moments_met(sandbox, 1) == [True] and disk.filled(), run
    assert "fsync(" in (sandbox.read("/tmp/sync.trace") or b"").decode(), run
    rolled_back_with_26(sandbox, run)
    assert run.logged("Failed to write checksum of /volume1/OrbaUpgrade.tar.gz under /volume1"), run
    assert run.logged("Failed to write checksum file"), run
    assert sandbox.read(f"{folder}/hda1.tgz") == SMALL_FILE, "the patch keeps its archive"


# The archive copied onto the volume (the patch on another filesystem), whose device goes away right
# after the copy's rename: alone, or with a user who syncs the volume's folder and then the volume
# before the run asks, which leaves the failed folder write on the device alone.
@pytest.mark.parametrize("takes", ["", f"{USER} sync /volume1; {USER} sync -f /volume1; "],
                         ids=["device-alone", "user-syncs-first"])
def test_an_archive_copied_to_a_volume_that_went_away_is_never_counted_staged(sandbox, takes):
    sb = with_archive(sandbox, BIG_ARCHIVE)
    disk = failing_device.failing(sb, "/volume1", gone=True)

    class Moment:
        fill = f"{{ {disk.fill}; {takes}}} >/dev/null 2>&1"

    # The run's fourth rename: after the boot backup's two records and the move's, refused across
    # filesystems (the held call shows it is the copy's).
    line = failing_device.held_at([UPDATER], "rename", [Moment], when=4)
    run = sb.run(["/bin/sh", "-c", line], cwd="/patch")
    held = failing_device.held_call(sb) or ""
    assert re.match(r'rename\("/volume1/OrbaUpgrade\.tar\.gz\.[^"/]+", "/volume1/OrbaUpgrade\.tar\.gz"\) = 0', held), run
    assert disk.filled(), run
    if run.exit == 0 and run.logged(CONGRATULATIONS):
        # The folder was written out before the device went (any sync on the machine may do it).
        assert disk.on_device("OrbaUpgrade.tar.gz") == BIG_ARCHIVE, run
    else:
        # The device went before the folder was written out: the copy is not counted staged, the
        # staging fails and is rolled back.
        rolled_back_with_26(sb, run)
        assert sb.read("/patch/hda1.tgz") == BIG_ARCHIVE, "the patch keeps its archive"


@pytest.mark.parametrize("extractsize, seen", [("1024", "C:35"), ("0", "C:0")])
def test_progress_follows_the_output_against_the_stated_size(sandbox, extractsize, seen):
    version = dict(world.PATCH_VERSION, extractsize=extractsize)
    sb = with_archive(sandbox, version=version)
    # 512 KB written, then the progress line the updater shows while xz still runs: xz waits for that
    # line (a minute at most, then it takes whatever stands there).
    sb.tool("/usr/bin/xz", sh="head -c 524288 /dev/zero; n=0; "
                              f"until grep -q '^{seen}:' /tmp/update.progress || [ $n -ge 6000 ]; do "
                              "sleep 0.01; n=$((n + 1)); done; cat /tmp/update.progress > /tmp/seen")
    run = sb.run([UPDATER, "-x"])
    assert run.exit == 0, run
    assert [c.args for c in sb.tool_calls("/usr/bin/xz")] == [["-cd", "/patch/hda1.tgz"]]
    assert sb.read("/tmp/seen").decode().split(":")[:2] == seen.split(":")
    assert sb.read("/volume1/OrbaUpgrade.tar") == b"\0" * 524288
    staged_list_verifies(sb, "OrbaUpgrade.tar")


def big_random(kb):
    return os.urandom(kb * 1024)


def rolled_back_with_26(sb, run):
    """The staging step failed: 26 with its final line, the boot partition as before, nothing staged."""
    assert run.exit == 26, run
    assert world.progress(sb) == "C:-26"
    assert run.logged("Fail to move/extract hda1 and packages!!")
    assert sb.boot2.files() == sb.boot2.files_before()
    assert not any(sb.exists(f"/volume1/{n}") for n in STAGED)
    assert world.update_log(sb)[-1] == "Failed to accomplish the update! (errno = 26)"


@pytest.mark.parametrize("archive, volume_kb, options, reason", [
    (b"not an xz stream", None, [], "xz"),
    # Text, not zeros: xz would write zeros as holes and fit anything.
    (lzma.compress(b"volume full\n" * (2 << 20), format=lzma.FORMAT_XZ), 8192, ["-x"], "xz"),
    # An xz that ends with 0 and writes nothing: an empty archive is no system to install.
    (ARCHIVE, None, [], "xz-silent"),
    (None, 8192, [], "mv"),
    (ARCHIVE, None, [], "list"),
    # The archive was moved, not copied: the rollback must hand it back to the patch.
    (ARCHIVE, 20000, [], "list"),
], ids=["corrupt", "volume-full-x", "xz-writes-nothing", "volume-full-move", "list-unwritable", "list-unwritable-moved"])
def test_staging_failure_restores_the_boot_partition_and_removes_what_was_staged(
        sandbox, archive, volume_kb, options, reason):
    if volume_kb is not None:
        sandbox.volume_size(volume_kb)
    if archive is None:
        archive = big_random(12 * 1024)
    sb = with_archive(sandbox, archive=archive)
    if reason == "list":
        sb.write("/volume1/checksum.orba/in-the-way", b"")
    if reason == "xz-silent":
        sb.tool("/usr/bin/xz")
    run = sb.run([UPDATER] + options)
    rolled_back_with_26(sb, run)
    assert not sb.exists("/volume1/orbab@ckup")
    assert sb.read("/patch/hda1.tgz") == archive, "the patch keeps its archive"
    texts = run.log_texts
    if reason.startswith("xz"):
        assert "UPDTExecute(/usr/bin/xz -cd /patch/hda1.tgz > /volume1/OrbaUpgrade.tar) fail." in texts
    elif reason == "mv":
        assert "UPDTExecute(/bin/mv -f /patch/hda1.tgz /volume1/OrbaUpgrade.tar.gz) fail." in texts
    else:
        staged = "OrbaUpgrade.tar" if volume_kb is None else "OrbaUpgrade.tar.gz"
        assert f"Failed to write checksum of /volume1/{staged} under /volume1" in texts
        assert "Failed to write checksum file" in texts


# An archive cut short (a download or an unpack that failed half-way) beside a list made for the whole one.
CUT = ARCHIVE[:len(ARCHIVE) // 2]


def patch_list(**whole):
    """The patch's checksum list: its boot files, and the named files with the sums of their whole form."""
    return world.checksum_list({**world.NEW_BOOT, **whole})


def refused_as_cut(sb, run, name, data, whole):
    rolled_back_with_26(sb, run)
    assert not sb.exists("/volume1/checksum.orba")
    crc, size = world.posix_cksum(data)
    listed_crc, listed_size = world.posix_cksum(whole)
    assert run.logged(f"{name} does not match its line in /patch/checksum.orba: CRC {crc} size {size}, "
                      f"listed CRC {listed_crc} size {listed_size}"), run


@pytest.mark.parametrize("archive, listed, options, staged", [
    (CUT, ARCHIVE, [], None),
    (ARCHIVE, ARCHIVE, [], "OrbaUpgrade.tar.gz"),
    # A list that does not name the archive has nothing to say about it.
    (CUT, None, [], "OrbaUpgrade.tar.gz"),
    # Unpacked, xz itself finds the cut.
    (CUT, ARCHIVE, ["-x"], None),
], ids=["moved-cut", "moved-whole", "moved-cut-unlisted", "unpacked-cut"])
def test_a_moved_archive_is_staged_only_as_the_patchs_own_list_gives_it(sandbox, archive, listed, options, staged):
    sandbox.volume_size(20000)
    sb = with_archive(sandbox, archive=archive)
    if listed is not None:
        sb.write("/patch/checksum.orba", patch_list(**{"hda1.tgz": listed}))
    run = sb.run([UPDATER] + options)
    if staged is not None:
        assert run.exit == 0, run
        assert world.progress(sb) == "R:0"
        assert sb.read(f"/volume1/{staged}") == archive
        staged_list_verifies(sb, staged)
        return
    assert sb.read("/patch/hda1.tgz") == archive, "the patch keeps its archive"
    if options:
        assert run.exit == 26, run
        assert "UPDTExecute(/usr/bin/xz -cd /patch/hda1.tgz > /volume1/OrbaUpgrade.tar) fail." in run.log_texts
        assert not any("does not match its line" in t for t in run.log_texts), run
    else:
        refused_as_cut(sb, run, "hda1.tgz", archive, listed)


@pytest.mark.parametrize("name, staged, cut", [
    ("indexdb.txz", "OrbaUpgradeIndexdb.txz", True),
    ("orbahdpack_img.txz", "OrbaUpgradeOrbahdpackImg.txz", True),
    ("indexdb.txz", "OrbaUpgradeIndexdb.txz", False),
])
def test_an_image_the_patchs_list_names_is_staged_only_as_listed(sandbox, name, staged, cut):
    whole = b"image of the new system\n" * 200
    image = whole[:len(whole) // 2] if cut else whole
    sb = with_archive(sandbox)
    sb.write(f"/patch/{name}", image)
    sb.write("/patch/checksum.orba", patch_list(**{name: whole}))
    run = sb.run([UPDATER])
    if not cut:
        assert run.exit == 0, run
        assert sb.read(f"/volume1/{staged}") == whole
        return
    # Checked before anything is staged: the patch keeps all it had.
    refused_as_cut(sb, run, name, image, whole)
    assert sb.read("/patch/hda1.tgz") == ARCHIVE and sb.read(f"/patch/{name}") == image
    assert not run.logged("Decompress hda1.tgz to OrbaUpgrade.tar")


def test_unpacked_archive_the_volume_cannot_keep_fails_the_staging(sandbox):
    # The volume's disk takes xz's writes into memory and fails them when they are flushed (strace
    # gives EIO to every fsync of the unpacked archive): the run must not end in success with an
    # archive that is not on the disk.
    sb = with_archive(sandbox)
    staged = "/volume1/OrbaUpgrade.tar"
    run = sb.run(["/bin/sh", "-c", f"ASAN_OPTIONS=detect_leaks=0 exec strace -f -qq -o /tmp/sync.trace -P {staged} "
                  f"-e trace=fsync,fdatasync -e inject=fsync:error=EIO -e inject=fdatasync:error=EIO {UPDATER} -x"])
    assert run.exit == 26, run
    assert "(INJECTED)" in (sb.read("/tmp/sync.trace") or b"").decode(), run
    assert world.progress(sb) == "C:-26"
    assert run.logged(f"Failed to sync file {staged}: Input/output error")
    assert sb.boot2.files() == sb.boot2.files_before()
    assert not any(sb.exists(f"/volume1/{n}") for n in STAGED)
    assert sb.read("/patch/hda1.tgz") == ARCHIVE, "the patch keeps its archive"


def test_the_unpacked_archive_and_its_list_are_kept_by_their_names(sandbox):
    # Both names are made in the volume's folder, and the volume is then asked of the device through a
    # descriptor opened before the list's name was made (the descriptors shown by path): one opened
    # later by name would hear nothing that another process was told first.
    sb = with_archive(sandbox)
    run = sb.run(["/bin/sh", "-c", "ASAN_OPTIONS=detect_leaks=0 exec strace -qq -y -o /tmp/names.trace "
                  f"-e trace=openat,fsync,syncfs,close {UPDATER} -x"])
    assert run.exit == 0, run
    calls = (sb.read("/tmp/names.trace") or b"").decode().splitlines()
    made = [i for i, c in enumerate(calls) if '"/volume1/checksum.orba"' in c and "O_CREAT" in c]
    assert made, run

    def opened_at(i, fd):
        """Where the descriptor fd used at call i was opened."""
        return max(j for j in range(i) if calls[j].startswith("openat(") and calls[j].rstrip().endswith(
            f"= {fd}</volume1>"))

    asked = [i for i, c in enumerate(calls) if i > made[-1] and re.match(r"(fsync|syncfs)\((\d+)</volume1>\)", c)
             and opened_at(i, int(re.match(r"\w+\((\d+)", c).group(1))) < made[-1]]
    assert asked, calls[made[-1]:]


def test_unpacked_archive_whose_names_the_volume_does_not_confirm_fails_the_staging(sandbox):
    # The archive and its list are each synced through their own descriptors; then the volume, asked
    # through the check held from before their names were made, answers EIO once: that answer alone
    # fails the step. (The first syncfs of the volume's own folder in the run is that check's.)
    sb = with_archive(sandbox)
    run = sb.run(["/bin/sh", "-c", "ASAN_OPTIONS=detect_leaks=0 exec strace -f -qq -o /tmp/sync.trace -P /volume1 "
                  f"-e trace=syncfs -e inject=syncfs:error=EIO:when=1 {UPDATER} -x"])
    trace = (sb.read("/tmp/sync.trace") or b"").decode()
    assert trace.count("(INJECTED)") == 1, trace
    rolled_back_with_26(sb, run)
    assert run.logged("Failed to sync folder /volume1: Input/output error"), run
    assert not run.logged(CONGRATULATIONS), run
    assert sb.read("/patch/hda1.tgz") == ARCHIVE, "the patch keeps its archive"


def test_patch_and_volume_names_reach_xz_and_mv_as_arguments(sandbox):
    """A patch folder whose name a shell would split and run."""
    sb = world.ordinary(sandbox)
    folder = "/volume1/upd;touch pwned;x"
    for name, data in world.NEW_BOOT.items():
        sb.write(f"{folder}/{name}", data)
    sb.write(f"{folder}/checksum.orba", world.checksum_list(world.NEW_BOOT))
    sb.write(f"{folder}/VERSION", sb.keyvalue_text(world.PATCH_VERSION))
    sb.write(f"{folder}/hda1.tgz", ARCHIVE)
    sb.write(f"{folder}/packages/pkg.spk", b"package")
    sb.bind(f"{folder}/updater", str(sandbox_module.BUILD_DIR / "updater" / "updater"))
    run = sb.run([f"{folder}/updater", "-x"], cwd="/volume1")
    assert run.exit == 0, run
    assert sb.read("/volume1/OrbaUpgrade.tar") == SYSTEM_TREE
    assert sb.read("/volume1/OrbaUpgradePackages/pkg.spk") == b"package"
    assert not sb.exists(f"{folder}/packages")
    assert not sb.exists("/volume1/pwned") and not sb.exists(f"{folder}/pwned")



# A name of the patch that cannot be looked at (EIO): the system archive and an image the list names
# are no absent ones, and staging without them or staging an image unverified would count a patch
# nobody checked: the staging fails before anything is staged; a folder is not staged, as one that
# cannot be moved, and the run goes on.
LOOKS = [
    # name in the patch, kind, files made there first, exit, a line the run logs
    # A patch that flashes nothing: the flash step's own look at the archive, a boot file, comes first.
    ("hda1.tgz", "file", {"hda1.tgz": ARCHIVE, "packages/pkg.spk": b"package", "noflashupdate": b""}, 26,
     "Failed to look at /patch/hda1.tgz, err=Input/output error"),
    ("indexdb.txz", "file", {"indexdb.txz": b"index"}, 26, "Failed to look at /patch/indexdb.txz, err=Input/output error"),
    ("packages", "dir", {"packages/pkg.spk": b"package"}, 0, "mv packages to /volume1/OrbaUpgradePackages fail."),
    ("sas_fw_upgrade_tool", "dir", {"sas_fw_upgrade_tool/new.sh": b"new"}, 0,
     "Failed to look at /patch/sas_fw_upgrade_tool, err=Input/output error"),
]


@pytest.mark.parametrize("name, kind, files, code, line", LOOKS, ids=[c[0] for c in LOOKS])
def test_a_patch_name_that_cannot_be_looked_at_is_never_taken_for_an_absent_one(sandbox, name, kind, files, code,
                                                                                 line):
    sb = world.ordinary(sandbox)
    world.write_patch(sb, extra=dict({"hda1.tgz": ARCHIVE}, **files))
    run = fuse_world.failing_run(sb, f"/patch/{name}", f"cd /patch && ASAN_OPTIONS=detect_leaks=0 {UPDATER}",
                                 kind=kind, timeout=600)
    assert run.exit == code, run
    assert run.logged(line), run
    if code:
        rolled_back_with_26(sb, run)
        assert not sb.exists("/volume1/checksum.orba")
        assert sb.read("/patch/hda1.tgz") == ARCHIVE
        assert all(sb.read(f"/patch/{n}") == data for n, data in files.items())
    else:
        assert sb.exists("/volume1/OrbaUpgrade.tar") or sb.exists("/volume1/OrbaUpgrade.tar.gz"), run
        assert not any(sb.exists(f"/volume1/{staged}") for staged in ("OrbaUpgradePackages", "sas_fw_upgrade_tool"))
