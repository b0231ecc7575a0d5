"""A rename that stages a file or a folder, or puts a command in place, counts as done only once the
device confirmed it: rows on a failing device (failing_device.py) where the confirmation after each
rename fails. A device filled at the moment fails the moved files' data that never reached it (the
rename itself lands: its folder's block is held); a device that goes away at the moment fails the
rename too. Each row gives the state of a step that was not counted done: staging fails with 26 and
the archive is the patch's again, a package folder is not staged and the patch keeps it, the reboot
command stays the old one on the device."""

import os
import re
import subprocess

import pytest

import failing_device
import sandbox as sandbox_module
from test_durable_writes import VOLUME_PATCH as PATCH, kernel, patch_on_volume, system_world

PACKAGE = kernel(200)   # more than the room a filled device leaves
ARCHIVE = kernel(256)   # moved, never unpacked; more than the room a filled device leaves
STAGED_ARCHIVE = "/volume1/OrbaUpgrade.tar.gz"
STAGED_PACKAGES = "/volume1/OrbaUpgradePackages"
PACKAGES_FAILED = "mv packages to /volume1/OrbaUpgradePackages fail."
RENAMES = "rename,renameat,renameat2"  # held by the name that is there before the rename


def world_on_volume(sb, gone, packages=True):
    disk = failing_device.failing(sb, "/volume1", gone=gone)
    system_world(sb, ARCHIVE)
    if packages:
        sb.write("/patch/packages/pkg.spk", PACKAGE)
    return disk, patch_on_volume(sb)


def anew(path):
    """A shell line that writes the file at path anew with the same bytes (from /root), into blocks
    the device never held, and leaves them in the page cache."""
    name = os.path.basename(path)
    return f"cp /root/{name} {path}.anew && mv -f {path}.anew {path}"


class Archive:
    """The archive's staging: not counted done, the run fails with 26 and the patch has its archive
    again; counted done, the device holds the staged archive."""
    @staticmethod
    def done(sb, run):
        return run.exit != 26

    @staticmethod
    def undone(sb, run):
        return {"exit": run.exit, "patch's": sb.read(f"{PATCH}/hda1.tgz"), "staged": sb.exists(STAGED_ARCHIVE)} == \
            {"exit": 26, "patch's": ARCHIVE, "staged": False}

    @staticmethod
    def on_device(disk):
        return disk.on_device("OrbaUpgrade.tar.gz") == ARCHIVE


class Packages:
    """The package folder's staging: not counted done, its failure is logged, it is not staged and the
    patch keeps it (the step goes on), or the staging failed before it (26: the volume's check heard
    the failed write at the archive's move, which comes first); counted done, the device holds the
    staged folder's file."""
    patch = PATCH

    @staticmethod
    def done(sb, run):
        return run.exit != 26 and not run.logged(PACKAGES_FAILED)

    @classmethod
    def undone(cls, sb, run):
        return (sb.read(f"{cls.patch}/packages/pkg.spk"), sb.exists(STAGED_PACKAGES)) == (PACKAGE, False)

    @staticmethod
    def on_device(disk):
        return disk.on_device("OrbaUpgradePackages/pkg.spk") == PACKAGE


class CopiedPackages(Packages):
    patch = "/patch"


def archive_data_never_written(sb):
    """The archive, written anew just before it is staged, never reaches the filled device; its
    rename does."""
    disk, argv = world_on_volume(sb, gone=False, packages=False)
    sb.write("/root/hda1.tgz", ARCHIVE)
    failing_device.moments(sb, "/usr/bin/cksum", [(None, "hda1.tgz", f"{anew(PATCH + '/hda1.tgz')}; "
                                                                     f"{disk.fill_leaving(64)}")])
    return disk, sb.run(argv), Archive


def archive_gone(sb):
    """The device goes away right after the archive's rename within the volume."""
    disk, argv = world_on_volume(sb, gone=True, packages=False)
    run = sb.run(["/bin/sh", "-c", failing_device.held_at(argv, RENAMES, [disk], path=f"{PATCH}/hda1.tgz")])
    return disk, run, Archive


def package_data_never_written(sb):
    """The package folder's file, written anew before the folder is staged, never reaches the
    filled device; the folder's rename does."""
    disk, argv = world_on_volume(sb, gone=False)
    sb.write("/root/pkg.spk", PACKAGE)
    failing_device.moments(sb, "/usr/bin/cksum", [(None, "hda1.tgz", f"{anew(PATCH + '/packages/pkg.spk')}; "
                                                                     f"{disk.fill_leaving(64)}")])
    return disk, sb.run(argv), Packages


def package_folder_gone(sb):
    """The device goes away right after the package folder's rename within the volume."""
    disk, argv = world_on_volume(sb, gone=True)
    run = sb.run(["/bin/sh", "-c", failing_device.held_at(argv, RENAMES, [disk], path=f"{PATCH}/packages")])
    return disk, run, Packages


def package_copy_gone(sb):
    """The patch on another filesystem: the folder is copied into its temporary name on the volume,
    and the device goes away right after the temporary's rename to the staged name."""
    disk = failing_device.failing(sb, "/volume1", gone=True)
    system_world(sb, ARCHIVE)
    sb.write("/patch/packages/pkg.spk", PACKAGE)
    run = sb.run(["/bin/sh", "-c", failing_device.held_at(["/patch/updater"], RENAMES, [disk],
                                                          path="/volume1/.OrbaUpgradePackages.new")])
    return disk, run, CopiedPackages


OLD_REBOOT = b"#!/bin/sh\necho old reboot\n"


def sbin_of_old_commands(sb, tmp_path, gone=False):
    """/sbin on a failing device of its own, holding the old reboot commands; with the updater's bytes."""
    sbin = tmp_path / "sbin"
    sbin.mkdir()
    for name in ("reboot", "poweroff", "halt"):
        (sbin / name).write_bytes(OLD_REBOOT)
        (sbin / name).chmod(0o755)
    updater = (sandbox_module.BUILD_DIR / "updater" / "updater").read_bytes()
    return failing_device.failing_folder(sb, "/sbin", sbin, size_kb=len(updater) // 1024 + 4096, gone=gone), updater


def reboot_command_gone(sb, tmp_path):
    """The system device goes away right after the updater copy's rename to /sbin/reboot."""
    disk, _ = sbin_of_old_commands(sb, tmp_path, gone=True)
    run = sb.run(["/bin/sh", "-c", "cd /patch && " + failing_device.held_at(
        ["/probe/orba_probe", "reboot_replace"], RENAMES, [disk], path="/sbin/.reboot.new")])
    return disk, run


ROWS = {
    "archive renamed, its data never on the device": archive_data_never_written,
    "archive renamed, the device gone after the rename": archive_gone,
    "package folder renamed, its file never on the device": package_data_never_written,
    "package folder renamed, the device gone after the rename": package_folder_gone,
    "package folder copied, the device gone after its temporary's rename": package_copy_gone,
}


@pytest.mark.parametrize("row", ROWS)
def test_a_staged_rename_the_device_never_confirmed_is_not_counted_done(sandbox, row):
    disk, run, step = ROWS[row](sandbox)
    assert disk.filled(), run
    # (The kernel may write the moved data, or the rename, out before the device fails it: any sync on
    # the machine may. Then it is confirmed, and done.)
    if step.done(sandbox, run):
        assert step.on_device(disk), f"counted done without the staged bytes on the device: {run!r}"
    else:
        assert step.undone(sandbox, run), run
    disk.healed()


def test_a_reboot_command_renamed_in_place_the_device_never_confirmed_keeps_the_old_one(sandbox, tmp_path):
    # (No stand-in in /sbin: the folder of one is made read-only.)
    disk, run = reboot_command_gone(sandbox, tmp_path)
    assert disk.filled(), run
    assert failing_device.held_call(sandbox).startswith("rename"), run
    said = run.stdout.split()[-1:]
    assert disk.on_device("reboot.bak") == OLD_REBOOT
    # (The kernel may write the rename out before the device goes: then it is confirmed, and done.)
    if said == [b"0"]:
        updater = (sandbox_module.BUILD_DIR / "updater" / "updater").read_bytes()
        assert disk.on_device("reboot") == updater, f"counted done without the new command on the device: {run!r}"
    else:
        assert said == [b"-1"] and run.logged("failed to create new reboot."), run
        assert disk.on_device("reboot") == OLD_REBOOT
    disk.healed()


# Every syncfs and fsync answering 0 unmade: a check that hears nothing of a tool's data, as on a kernel
# before 5.8.
UNHEARD = "-e trace=syncfs,fsync -e inject=syncfs,fsync:retval=0"


def reboot_commands_unheard(sb, tmp_path, fill):
    disk, updater = sbin_of_old_commands(sb, tmp_path)
    if fill:
        disk.fill_now()
    # The sync after the run writes out what the unmade syncs left in memory, so that the device is asked
    # what it took.
    run = sb.run(["/bin/sh", "-c", "cd /patch && ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /tmp/unheard.trace "
                  f"{UNHEARD} /probe/orba_probe reboot_replace; sync"])
    assert b"(INJECTED)" in sb.read("/tmp/unheard.trace"), run
    return disk, run, updater


def test_a_reboot_command_copied_beside_that_the_device_never_took_keeps_the_old_one(sandbox, tmp_path):
    disk, run, _ = reboot_commands_unheard(sandbox, tmp_path, fill=True)
    assert disk.filled(), run
    assert run.stdout.split()[-1:] == [b"-1"], run
    assert any(t.startswith("/sbin/.poweroff.new is not on the device as copied [") for t in run.log_texts), run
    assert run.logged("failed to create new poweroff."), run
    for name in ("reboot", "poweroff", "halt"):
        assert disk.on_device(name) == OLD_REBOOT, name
    assert disk.on_device(".poweroff.new") is None
    disk.healed()


def test_a_reboot_command_copied_beside_on_a_sound_device_replaces_the_old_one(sandbox, tmp_path):
    disk, run, updater = reboot_commands_unheard(sandbox, tmp_path, fill=False)
    assert run.stdout.split()[-1:] == [b"0"], run
    assert disk.on_device("reboot") == updater
    assert disk.on_device("poweroff") == OLD_REBOOT and disk.on_device("reboot.bak") == OLD_REBOOT
    disk.healed()


@pytest.mark.parametrize("fails", [True, False], ids=["failed-writeback", "sound-device"])
def test_a_replacement_no_sync_tells_of_is_done_only_with_its_bytes_on_the_device(sandbox, fails):
    """A kernel before 4.13, where another process's fsync took the error of the file's writeback
    first, and before 5.8, where syncfs answers 0 over it: strace answers 0 to every fsync and syncfs
    of the replacement. With fails the device is full from before the write: only the bytes read back
    from the device tell."""
    disk = failing_device.failing(sandbox, "/volume1")
    sandbox.write("/volume1/d/target", b"old")
    syncs = "fsync,fdatasync,syncfs"
    injected = " ".join(f"-e inject={call}:retval=0" for call in syncs.split(","))
    run = sandbox.run(["/bin/sh", "-c", f"{disk.fill if fails else 'true'}; ASAN_OPTIONS=detect_leaks=0 exec strace -f "
                       f"-qq -o /tmp/sync.trace -e trace={syncs} {injected} /probe/orba_probe atomic_replace "
                       "/volume1/d/target new"])
    assert "(INJECTED)" in (sandbox.read("/tmp/sync.trace") or b"").decode(), run
    said = run.stdout.split()[:1]
    if fails:
        assert said == [b"-1"], run
        assert sandbox.read("/volume1/d/target") == b"old" and disk.on_device("d/target") == b"old"
    else:
        assert said == [b"0"], run
        # The syncs the tracer answered were never made: the sound device takes the file now.
        subprocess.run(["sync", "-f", str(sandbox.path("/volume1"))], check=True)
        assert disk.on_device("d/target") == b"new"


# The replacement of a file (a key file, the vault) and of a fixed name that others read (the volume's
# tag of current expansion firmware).
@pytest.mark.parametrize("writer", ["atomic_replace", "fixed_replace"])
def test_a_replacement_whose_journal_commit_failed_is_not_counted_done(sandbox, writer):
    """ext4 with a journal: the device goes away right after the replacement's rename, and somebody's
    sync writes the journal out before the commit asks its folder. That commit fails and the journal
    aborts; the folder's own fsync tells nothing of it afterwards."""
    disk = failing_device.failing(sandbox, "/volume1", fs="ext4", gone=True)
    sandbox.write("/volume1/d/target", b"old")

    class GoneThenSynced:
        fill = f"{disk.fill}; sync -f /volume1/d"

    run = sandbox.run(["/bin/sh", "-c", failing_device.held_at(
        ["/probe/orba_probe", writer, "/volume1/d/target", "new"], RENAMES, [GoneThenSynced])])
    assert disk.filled(), run
    assert re.match(r'rename\("/volume1/d/target\.orbatmp\.[^"/]+", "/volume1/d/target"\) = 0',
                    failing_device.held_call(sandbox) or ""), run
    said = run.stdout.split()[:1]
    # (The kernel may write the rename out before the device goes: then it is confirmed, and done.)
    if said == [b"0"]:
        assert disk.on_device("d/target") == b"new", f"counted done without the new file on the device: {run!r}"
    else:
        assert said == [b"-1"], run
    disk.healed()
