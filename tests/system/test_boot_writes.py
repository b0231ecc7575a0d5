"""The writes that must last on the boot partitions and on the volume's boot-file backup, on a device
that fails them at writeback: an image in a small tmpfs whose room is then filled, so every write()
succeeds into the page cache and a block the image never held fails when it is written out. A run
counts such a write done only once the device has said it has it; otherwise the step fails, and the
files that were there before stay whole on the device.

And the backup's mark read by a run after a killed one: only a mark that is not there is no mark."""

import os
import re
import subprocess

import pytest

import failing_device
import upgrade_world as world
from test_upgrade_faults import KILL_UPDATER, VICTIM, kill_driver, sprung, trap, with_system_partition

UPDATER = "/patch/updater"
BACKUP = "/volume1/orbab@ckup"
MARK = f"{BACKUP}/.installed-VERSION"
# The volume on a device of its own that the run's script mounts, so that it can be mounted again as
# after a power loss.
VOLUME_DEV = "/dev/sdv1"


def in_sandbox(sb, script, disk, timeout=900):
    sb.write("/root/run.sh", script)
    try:
        return sb.run(["/bin/sh", "/root/run.sh"], timeout=timeout)
    finally:
        disk.healed()


def outs(run):
    return run.stdout.decode().splitlines()


# ------------------------------------------------------------------------- small update on partition 2

def test_a_small_update_the_device_failed_is_a_failed_install(sandbox):
    sb = world.ordinary(sandbox)
    world.write_patch(sb, boot=dict(world.NEW_BOOT, zImage=os.urandom(300 * 1024)))
    disk = failing_device.failing(sb, "/dev/orbaboot2")
    disk.fill_now()
    run = in_sandbox(sb, f'{UPDATER} -r /volume1; echo "run $?"\n', disk)
    assert "run 16" in outs(run), run
    assert world.progress(sb) == "P:-16", run
    assert any(t.startswith("failed to write out /tmp/bootmnt [") for t in run.log_texts), run
    assert run.logged("failed to install images"), run
    assert run.logged("Restoring [zImage]"), run
    assert not run.logged("Congratulations!!"), run
    # What could not be put back on the failing device still has its saved copy on the volume.
    saved = {n: sb.read(f"{BACKUP}/{n}") for n in ("zImage", "rd.gz", "grub_cksum.orba")}
    assert saved == {n: world.OLD_BOOT[n] for n in saved}, run


# A write check that hears nothing of what a tool wrote: every syncfs and fsync answering 0 unmade, as a
# kernel from 2.6.39 to 5.7 answers a syncfs over a failed writeback (and a device whose buffers hold
# none of the filesystem's metadata its fsync), or every syncfs ENOSYS, as a kernel without syncfs.
BLIND_CHECKS = {"syncfs answering 0": "-e trace=syncfs,fsync -e inject=syncfs,fsync:retval=0",
                "no syncfs": "-e trace=syncfs -e inject=syncfs:error=ENOSYS"}


def blind(check, argv):
    """argv under strace with the syncs answered as check says (the leak checker cannot run under a
    tracer)."""
    return f"ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /tmp/blind.trace {BLIND_CHECKS[check]} " + " ".join(argv)


@pytest.mark.parametrize("check", BLIND_CHECKS)
def test_a_small_update_whose_check_hears_nothing_counts_only_what_the_device_holds(sandbox, check):
    sb = world.ordinary(sandbox)
    world.write_patch(sb, boot=dict(world.NEW_BOOT, zImage=os.urandom(300 * 1024)))
    disk = failing_device.failing(sb, "/dev/orbaboot2")
    disk.fill_now()
    run = in_sandbox(sb, f'{blind(check, [UPDATER, "-r", "/volume1"])}; echo "run $?"\n', disk)
    assert b"(INJECTED)" in sb.read("/tmp/blind.trace"), run
    assert not run.logged("Congratulations!!"), run
    if check == "syncfs answering 0":
        # The check said 0: the read-back alone found the kernel the device did not take.
        assert outs(run) == ["run 16"], run
        assert world.progress(sb) == "P:-16", run
        assert any(t.startswith("file [/tmp/bootmnt/zImage] is not on the device as copied [") for t in run.log_texts), run
        assert run.logged("failed to install images"), run
    else:
        # Without syncfs no check confirms anything: the backup's first commit already fails.
        assert outs(run) == ["run 15"], run
        assert run.logged("failed to backup images"), run
        assert not run.logged("file [zImage] is being copied to [/tmp/bootmnt]"), run
    assert disk.on_device("zImage") != sb.read("/patch/zImage"), run


def test_a_small_update_whose_check_hears_nothing_is_installed_on_a_sound_device(sandbox):
    sb = world.ordinary(sandbox)
    world.write_patch(sb)
    run = sb.run(["/bin/sh", "-c", blind("syncfs answering 0", [UPDATER, "-r", "/volume1"])])
    assert b"(INJECTED)" in sb.read("/tmp/blind.trace"), run
    assert run.exit == 0, run
    assert world.progress(sb) == "R:0", run
    assert sb.boot2.files() == dict(world.expected_boot2(), **{"checksum.orba": sb.boot2.files_before()["checksum.orba"]})


# --------------------------------------------------------------------------- the boot-file backup

def mounted(script):
    return f"mount -t ext2 {VOLUME_DEV} /volume1 || exit 90\n{script}umount /volume1\n"


# The first run's volume fills at the first saved file: cp and sync(2) still answer as if it were
# written. Then the mounts go, as at a restart, the volume gets its room back, is checked as a boot
# checks it and mounted again, and the run is made again.
BACKUP_THEN_RERUN = f"""touch /run/.first
/bin/sh -c 'echo $$ > {VICTIM}; exec {UPDATER}'
echo "first $?"
rm /run/.first
echo "progress $(head -c 6 /tmp/update.progress)"
while grep -q " /tmp/bootmnt " /proc/mounts; do umount /tmp/bootmnt || exit 91; done
umount /volume1 && rm -f {failing_device.DISKS}/dev_sdv1/filler || exit 92
/sbin/e2fsck -fy {VOLUME_DEV} >/dev/null 2>&1
mount -t ext2 {VOLUME_DEV} /volume1 || exit 93
timeout 240 {UPDATER}
echo "second $?"
"""


def test_a_backup_the_volume_failed_to_write_is_a_failed_backup_and_the_rerun_saves_anew(sandbox):
    sb = world.ordinary(sandbox)
    sb.partition(VOLUME_DEV, files={}, size_kb=4096)
    disk = failing_device.failing(sb, VOLUME_DEV)
    trap(sb, "/bin/cp", "P:30", f"/tmp/bootmnt/zImage {BACKUP}/zImage", disk.fill)
    # Should the first run go on to install, it is killed there, as by a power loss.
    sb.bind("/.orba/real/bin/sync", os.path.realpath("/bin/sync"))
    sb.tool("/bin/sync", sh=f"""if [ -e /run/.first ] && [ "$(head -c 4 /tmp/update.progress)" = P:40 ]; then
    {KILL_UPDATER}
fi
exec /.orba/real/bin/sync""")
    run = in_sandbox(sb, mounted(BACKUP_THEN_RERUN), disk)
    assert sprung(sb) is not None, run
    assert outs(run)[:3] == ["first 15", "progress P:-15:", "second 0"], run
    assert any(t.startswith(f"fail to backup images. write out {BACKUP} [") for t in run.log_texts), run
    assert run.logged("failed to backup images"), run
    # Nothing was installed by the first run; the second saved the old files anew, not a kept backup.
    assert run.log_texts.count("file [zImage] is being copied to [/tmp/bootmnt]") == 1, run
    assert not run.logged("from an unfinished upgrade, kept"), run
    assert sb.boot2.files() == world.expected_boot2()


def traced(fault, path):
    """The updater under strace, the fault injected into the calls on path (the leak checker cannot run
    under a tracer)."""
    return (f"ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /tmp/fault.trace -P {path} {fault} {UPDATER}")


# (Without syncfs the backup's first commit fails before any copy, as every check does there.)
@pytest.mark.parametrize("check", ["syncfs answering 0"])
def test_a_backup_whose_check_hears_nothing_is_marked_only_once_the_volume_holds_it(sandbox, check):
    sb = world.ordinary(sandbox)
    disk = failing_device.failing(sb, "/volume1", size_kb=4096)
    trap(sb, "/bin/cp", "P:30", f"/tmp/bootmnt/zImage {BACKUP}/zImage", disk.fill)
    run = in_sandbox(sb, f'{blind(check, [UPDATER])}; echo "run $?"\n', disk)
    assert b"(INJECTED)" in sb.read("/tmp/blind.trace"), run
    assert sprung(sb) is not None, run
    assert outs(run) == ["run 15"], run
    assert run.logged("failed to backup images"), run
    assert any(t.startswith(f"fail to backup images. write out {BACKUP}/zImage [") for t in run.log_texts), run
    assert disk.on_device("orbab@ckup/.installed-VERSION") is None, run
    assert not run.logged("file [zImage] is being copied to [/tmp/bootmnt]"), run
    assert sb.boot2.files() == sb.boot2.files_before()


def test_a_backup_whose_check_hears_nothing_is_taken_whole_on_a_sound_volume(sandbox):
    sb = world.ordinary(sandbox)
    run = sb.run(["/bin/sh", "-c", blind("syncfs answering 0", [UPDATER])])
    assert b"(INJECTED)" in sb.read("/tmp/blind.trace"), run
    assert run.exit == 0, run
    assert run.logged("Congratulations!!"), run
    assert sb.boot2.files() == world.expected_boot2()


def test_a_mark_that_cannot_be_written_is_a_failed_backup(sandbox):
    sb = world.ordinary(sandbox)
    disk = failing_device.failing(sb, "/volume1", size_kb=4096)
    # The volume fills once the last file is saved and on the disk, before the mark.
    trap(sb, "/bin/cp", "P:30", f"/tmp/bootmnt/checksum.orba {BACKUP}/checksum.orba",
         f'/.orba/real/bin/cp "$@" && /bin/sync && {disk.fill}; exit 0')
    run = in_sandbox(sb, f'{UPDATER}; echo "run $?"\n', disk)
    assert sprung(sb) is not None, run
    assert outs(run) == ["run 15"], run
    assert not any(t.startswith(f"fail to backup images. write out {BACKUP}") for t in run.log_texts), run
    assert run.logged(f"failed to mark {BACKUP} as whole"), run
    assert run.logged("failed to backup images"), run
    assert not run.logged("file [zImage] is being copied to [/tmp/bootmnt]"), run
    assert sb.boot2.files() == sb.boot2.files_before()


# The first run is killed with the new kernel installed beside the old ramdisk; the second one's open
# of the mark fails (descriptors run out); the third runs as usual.
MARK_UNREADABLE = f"""/bin/sh -c 'echo $$ > {VICTIM}; exec {UPDATER}'
echo "first $?"
while grep -q " /tmp/bootmnt " /proc/mounts; do umount /tmp/bootmnt || exit 91; done
{traced("-e trace=openat -e inject=openat:error=EMFILE:when=1", MARK)}
echo "second $?"
cp {BACKUP}/zImage /root/saved-zImage
{UPDATER}
echo "third $?"
"""


def test_a_mark_that_is_there_but_cannot_be_read_keeps_the_backup_and_installs_nothing(sandbox):
    sb = world.ordinary(sandbox)
    trap(sb, "/bin/cp", "P:40", "-- rd.gz /tmp/bootmnt", KILL_UPDATER)
    sb.write("/root/run.sh", MARK_UNREADABLE)
    run = sb.run(["/bin/sh", "/root/run.sh"], timeout=900)
    assert sprung(sb) is not None, run
    assert "= -1 EMFILE (Too many open files) (INJECTED)" in sb.read("/tmp/fault.trace").decode(), run
    assert outs(run) == ["first 137", "second 15", "third 0"], run
    assert run.logged(f"fail to backup images. read {MARK} [Too many open files]"), run
    # The backup of the first run still holds the old kernel, and the third run kept it.
    assert sb.read("/root/saved-zImage") == world.OLD_BOOT["zImage"], run
    assert run.logged("holds the boot files of the installed system from an unfinished upgrade, kept"), run
    assert sb.boot2.files() == world.expected_boot2()


# --------------------------------------------------------------- group-mode copy to boot partition 1

OLD_P1 = {"EFI/boot/grub.conf": b"old grub\n", "rd.gz": b"\x1f\x8b old factory ramdisk\n" * 64,
          "zImage": b"old factory kernel\n" * 64}


def group_world(sb, rd_kb, p1_kb, p1_extra=None):
    """Group mode with .update_orbaboot1: a patch ramdisk of rd_kb KiB, and partition 1 of p1_kb KiB
    holding the old files and p1_extra ({name: (content, mode)})."""
    world.ordinary(sb)
    folder = sb.base / "p1-files"
    for name, (content, mode) in dict({n: (c, 0o644) for n, c in OLD_P1.items()}, **(p1_extra or {})).items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
        os.chmod(path, mode)
    sb.boot_partition(1, folder=folder, size_kb=p1_kb)
    boot = dict(world.NEW_BOOT, **{"rd.gz": os.urandom(rd_kb * 1024)})
    world.write_patch(sb, boot=boot, extra={".update_orbaboot1": b"", "grub.conf": b"new grub\n"})
    sb.write("/patch/checksum.orba", world.checksum_list(boot))
    for name, mode in PATCH_MODES.items():
        os.chmod(sb.path(f"/patch/{name}"), mode)
    return sb


# The patch's files the copy takes, each with a mode no temporary has.
PATCH_MODES = {"rd.gz": 0o640, "zImage": 0o640, "grub.conf": 0o640}


def modes(part, names):
    """{name: permission bits} of the files at names on the partition's device."""
    part.files()  # the partition settled
    out = {}
    for name in names:
        r = subprocess.run(["debugfs", "-R", f"stat /{name}", str(part.image)], capture_output=True, text=True)
        found = re.search(r"Mode:\s+(\d+)", r.stdout)
        out[name] = int(found.group(1), 8) & 0o7777 if found else None
    return out


def test_a_group_copy_to_partition_1_the_device_failed_leaves_the_old_files_whole(sandbox):
    sb = group_world(sandbox, 200, 1024)
    disk = failing_device.failing(sb, "/dev/orbaboot1")
    disk.fill_now()
    sb.write("/root/run.sh", f'{UPDATER} -g; echo "run $?"\n')
    run = sb.run(["/bin/sh", "/root/run.sh"], timeout=900)
    assert outs(run) == ["run 21"], run
    assert [t for t in run.log_texts if "specially update" in t] == \
        [f"failed to specially update factory partition, retry {n}" for n in range(5)], run
    assert run.logged("fail to specially upgrade factory partition"), run
    assert disk.files() == sb.boot1.files_before()
    disk.healed()


def copied_once(sb):
    return f'{UPDATER} -g; echo "run $?"\n', None


# The device fails every in-place copy of rd.gz and works again by the time the saved copy goes back.
def device_fails_in_place(sb):
    disk = failing_device.failing(sb, "/dev/orbaboot1")
    sb.bind("/.orba/real/bin/cp", os.path.realpath("/bin/cp"))
    sb.tool("/bin/cp", sh=f"""case "$*" in
    *"/orbaboot1@saved/rd.gz /tmp/bootmnt/rd.gz") {disk.heal};;
    "-af --no-preserve=mode rd.gz /tmp/bootmnt/rd.gz") {disk.fill};;
esac
exec /.orba/real/bin/cp "$@"
""")
    return copied_once(sb)[0], disk


# The same where no sync tells of the failure (every fsync and syncfs answered 0 unmade: a kernel before
# 4.13, where another process's fsync of the file takes the failure first, and before 5.8 for syncfs):
# only the copy read back from the device does.
def device_fails_in_place_unheard(sb):
    _, disk = device_fails_in_place(sb)
    return ("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /tmp/fault.trace -e trace=fsync,syncfs "
            f'-e inject=fsync,syncfs:retval=0 {UPDATER} -g; echo "run $?"\n'), disk


# cp fails every in-place copy of rd.gz partway, and the sync of the first put-back reports a failed
# write (as one of the failed copy's may reach it): the put-back is made anew.
def put_back_sync_fails_once(sb, when="1"):
    sb.bind("/.orba/real/bin/cp", os.path.realpath("/bin/cp"))
    sb.tool("/bin/cp", sh="""case "$*" in
    "-af --no-preserve=mode rd.gz /tmp/bootmnt/rd.gz") head -c 4096 rd.gz > /tmp/bootmnt/rd.gz; exit 1;;
esac
exec /.orba/real/bin/cp "$@"
""")
    return (f"ASAN_OPTIONS=detect_leaks=0 strace -qq -o /tmp/fault.trace -P /tmp/bootmnt/rd.gz -e trace=fsync "
            f'-e inject=fsync:error=EIO:when={when} {UPDATER} -g; echo "run $?"\n'), None


# Run 1 is killed right after cp wrote rd.gz's temporary, before its commit (the temporary's mode
# then noted); run 2 follows at once.
TEMP_MODE = "/run/.temporary-mode"


def killed_after_the_temporary(sb):
    trap(sb, "/bin/cp", "P:80", "rd.gz /tmp/bootmnt/rd.gz.",
         f'/.orba/real/bin/cp "$@"; for a; do t=$a; done; stat -c %a "$t" > {TEMP_MODE}; {KILL_UPDATER}')
    return f"""/bin/sh -c 'echo $$ > {VICTIM}; exec {UPDATER} -g'
echo "first $?"
while grep -q " /tmp/bootmnt " /proc/mounts; do umount /tmp/bootmnt || exit 91; done
{UPDATER} -g
echo "second $?"
""", None


def volume_short(sb):
    """One run on a volume with 64 KiB free: room for a record, not for a saved ramdisk."""
    sb.volume_size(64)
    return copied_once(sb)[0], None


def volume_full(sb):
    """One run on a volume that has no room for anything."""
    sb.volume_size(64)
    with open(sb.path("/volume1/filler"), "wb", buffering=0) as filler:
        try:
            while filler.write(b"v" * 4096):
                pass
        except OSError:
            pass
    return copied_once(sb)[0], None


# cp over a file of partition 1 as a mount that holds no mode but its own answers it (vfat, which this
# kernel lacks): a copy of the patch's file that is to keep the file's mode writes the whole file, and
# ends 1 with the mode refused.
def mount_without_modes(sb):
    sb.bind("/.orba/real/bin/cp", os.path.realpath("/bin/cp"))
    sb.tool("/bin/cp", sh="""case "$*" in
    "-af rd.gz /tmp/bootmnt/rd.gz") /.orba/real/bin/cp --no-preserve=mode "$@" || exit 1
        echo "cp: preserving permissions for '/tmp/bootmnt/rd.gz': Operation not permitted" >&2; exit 1;;
esac
exec /.orba/real/bin/cp "$@"
""")
    return copied_once(sb)[0], None


# rows: the new ramdisk's size, partition 1's size (967 KiB free with the old files), what it holds
# besides them, how the runs go, what they print.
IN_PLACE_ONLY = {"rd.gz": (b"r" * 300 * 1024, 0o644), "filler": (b"f" * 400 * 1024, 0o644)}
# an old ramdisk of 500 KiB (503 blocks of 1 KiB with the 3 that index it), and free blocks left
OLD_500 = {"rd.gz": (b"r" * 500 * 1024, 0o644)}
FULL = {
    # no room for the new ramdisk even in place of the old one
    "larger than the partition": (1200, 1024, {}, copied_once, ["run 21"]),
    "larger than the room in place of the old": (700, 1024, IN_PLACE_ONLY, copied_once, ["run 21"]),
    # 508 blocks free: room beside for the new ramdisk's 500 data blocks and the 3 that index them
    "room beside for the data, the volume full": (500, 1024, {"filler": (b"f" * 452 * 1024, 0o644)}, volume_full,
                                                   ["run 0"]),
    # in place, the old ramdisk's blocks hold one of its size, and its index blocks with 4 KiB more
    "the old one's size on a full partition": (500, 1024, dict(OLD_500, filler=(b"f" * 459 * 1024, 0o644)),
                                               copied_once, ["run 0"]),
    "4 KiB larger than the old one, 12 KiB free": (504, 1024, dict(OLD_500, filler=(b"f" * 447 * 1024, 0o644)),
                                                   copied_once, ["run 0"]),
    # room for the new ramdisk only in place of the old one: copied over it
    "room only in place of the old": (500, 1024, IN_PLACE_ONLY, copied_once, ["run 0"]),
    # the same, on a volume without room to save the old file first: nothing is copied over it
    "room only in place of the old, none on the volume for the old one": (500, 1024, IN_PLACE_ONLY, volume_short,
                                                                          ["run 21"]),
    # the same where the mount refuses the patch file's mode: the copy in place keeps none, as the
    # copy beside, and the mode is the patch file's where the partition keeps modes
    "room only in place of the old, a mount refusing modes": (500, 1024, IN_PLACE_ONLY, mount_without_modes,
                                                              ["run 0"]),
    # the same, on a device that fails that copy: the old file is put back and every try fails
    "room only in place of the old, the device failing it": (500, 1024, IN_PLACE_ONLY, device_fails_in_place,
                                                             ["run 21"]),
    "room only in place of the old, the device failing it, no sync telling": (500, 1024, IN_PLACE_ONLY,
                                                                              device_fails_in_place_unheard,
                                                                              ["run 21"]),
    # the same, with cp failing it and the first put-back's sync reporting a failed write
    "room only in place of the old, a put-back's sync failing": (500, 1024, IN_PLACE_ONLY,
                                                                 put_back_sync_fails_once, ["run 21"]),
    # the room an earlier build's killed try left in a temporary (root's, 0600, mkstemp's six
    # characters) is taken back
    "held by a killed try's temporary": (500, 1024, {"rd.gz.Ab3xQz": (b"t" * 600 * 1024, 0o600)}, copied_once,
                                         ["run 0"]),
    # room for one spare copy, which the temporary of a try killed before its commit holds
    "held by the temporary of a try killed before its commit": (500, 1024, {}, killed_after_the_temporary,
                                                                ["first 137", "second 0"]),
}


@pytest.mark.parametrize("case", FULL)
def test_a_group_copy_to_a_full_partition_1_replaces_each_file_whole_or_not_at_all(sandbox, case):
    rd_kb, p1_kb, extra, runs, printed = FULL[case]
    sb = group_world(sandbox, rd_kb, p1_kb, extra)
    script, disk = runs(sb)
    sb.write("/root/run.sh", script)
    run = sb.run(["/bin/sh", "/root/run.sh"], timeout=900)
    assert outs(run) == printed, run
    files = disk.files() if disk else sb.boot1.files()
    if runs is put_back_sync_fails_once:
        assert "= -1 EIO (Input/output error) (INJECTED)" in sb.read("/tmp/fault.trace").decode(), run
    if runs is device_fails_in_place_unheard:
        assert "(INJECTED)" in sb.read("/tmp/fault.trace").decode(), run
        assert run.log_texts.count("fail to copy /tmp/bootmnt/rd.gz in place [not on the device as copied], "
                                   "putting back /volume1/orbaboot1@saved/rd.gz") == 5, run
    if not printed[-1].endswith(" 0"):
        # The old file whole: never touched where the new one fits nowhere, else put back.
        assert disk is None or disk.filled(), run
        in_place = [t for t in run.log_texts if t.endswith("beside the file there, replacing it in place")]
        assert len(in_place) == (0 if runs in (copied_once, volume_short) else 5), run
        if runs is volume_short:
            assert run.log_texts.count("fail to save /tmp/bootmnt/rd.gz as /volume1/orbaboot1@saved/rd.gz "
                                       "[No space left on device]") == 5, run
        assert files == sb.boot1.files_before(), run
        assert [t for t in run.log_texts if "specially update" in t] == \
            [f"failed to specially update factory partition, retry {n}" for n in range(5)], run
        return
    # Every new file whole with the patch file's mode, what else the partition held kept, and no
    # temporary left; a temporary killed before its commit still had the mode it was made with.
    if runs is volume_full:
        assert not any(t.endswith("replacing it in place") for t in run.log_texts), run
    kept = {n: c for n, c in sb.boot1.files_before().items() if not n.startswith("rd.gz.")}
    assert files == dict(kept, **{"EFI/boot/grub.conf": b"new grub\n", "rd.gz": sb.read("/patch/rd.gz"),
                                  "zImage": world.NEW_BOOT["zImage"]}), run
    assert modes(sb.boot1, ["rd.gz", "zImage", "EFI/boot/grub.conf"]) == \
        {"rd.gz": 0o640, "zImage": 0o640, "EFI/boot/grub.conf": 0o640}, run
    assert sb.read(TEMP_MODE) == (b"600\n" if runs is killed_after_the_temporary else None), run


def test_a_put_back_to_partition_1_never_confirmed_ends_the_copy_keeping_the_saved_file(sandbox):
    sb = group_world(sandbox, 500, 1024, IN_PLACE_ONLY)
    script, _ = put_back_sync_fails_once(sb, when="1..2")
    sb.write("/root/run.sh", script)
    run = sb.run(["/bin/sh", "/root/run.sh"], timeout=900)
    assert outs(run) == ["run 21"], run
    assert run.logged("fail to put back /tmp/bootmnt/rd.gz from /volume1/orbaboot1@saved/rd.gz "
                      "[Input/output error]"), run
    # No later try saves the file there over the saved copy, which stays with its folder.
    assert not any("specially update factory partition, retry" in t for t in run.log_texts), run
    assert sb.read("/volume1/orbaboot1@saved/rd.gz") == IN_PLACE_ONLY["rd.gz"][0], run




# A run cut in the middle of a copy in place, or whose put-back failed, leaves the saved copy as the only
# whole old file; the next run puts it back before anything else. What cp does to rd.gz in each run (a
# case of the stand-in; none: the real cp), the run's wrapper, then what the run prints and leaves: the
# partition's rd.gz ("old", "new", "cut": neither, or None) and the saved copy ("old", or None).
SAVED_DIR = "/volume1/orbaboot1@saved"
SAVED = f"{SAVED_DIR}/rd.gz"
KILLED_MID_COPY = (f'"-af --no-preserve=mode rd.gz /tmp/bootmnt/rd.gz")'
                   f' head -c 409600 rd.gz > /tmp/bootmnt/rd.gz; {KILL_UPDATER};;')
# killed after cp took away a file it could not open, before it made the new one
KILLED_UNLINKED = f'"-af --no-preserve=mode rd.gz /tmp/bootmnt/rd.gz") rm /tmp/bootmnt/rd.gz; {KILL_UPDATER};;'
# the device fails every copy of the new rd.gz, beside the old one or over it
FAILS_COPY = ('"-af --no-preserve=mode rd.gz /tmp/bootmnt/rd.gz"'
              '|"-af --no-preserve=mode rd.gz /tmp/bootmnt/rd.gz.orbatmp."*)'
              ' for a; do t=$a; done; head -c 4096 rd.gz > "$t"; exit 1;;')
# ... and every put-back too, cut after 4 KiB: room beside the cut file for the new one
FAILS_ALL = FAILS_COPY + ('\n*"/orbaboot1@saved/rd.gz /tmp/bootmnt/rd.gz")'
                          ' head -c 4096 "$3" > /tmp/bootmnt/rd.gz; exit 1;;')
# the copy of zImage fails, after that of rd.gz: beside, and in place after it
FAILS_ZIMAGE = '"-af"*" zImage /tmp/bootmnt/zImage.orbatmp."*|"-af"*" zImage /tmp/bootmnt/zImage") exit 1;;'
# every look at the saved copy fails ({s}: the calls)
SAVED_UNSEEN = (f"env ASAN_OPTIONS=detect_leaks=0 strace -qq -o /tmp/fault.trace -P {SAVED}"
                " -e trace={s} -e inject={s}:error=EIO ")
RERUNS = {
    "killed mid copy, then a copy that succeeds": [(KILLED_MID_COPY, "", "run 137", "cut", "old"),
                                                   (None, "", "run 0", "new", None)],
    # the old file put back, then the same put back again after the failed copy
    "killed mid copy, then a copy the device fails": [(KILLED_MID_COPY, "", "run 137", "cut", "old"),
                                                      (FAILS_COPY, "", "run 21", "old", None)],
    "killed with the file gone, then a copy the device fails": [(KILLED_UNLINKED, "", "run 137", None, "old"),
                                                                (FAILS_COPY, "", "run 21", "old", None)],
    # nothing touched while the saved copy cannot be looked at, and its folder kept
    "killed mid copy, then a run that cannot look at the saved copy": [
        (KILLED_MID_COPY, "", "run 137", "cut", "old"), (None, SAVED_UNSEEN, "run 21", "cut", "old")],
    # no later try puts the old file back over the new one
    "copied in place, then another file's copy failing": [(FAILS_ZIMAGE, "", "run 21", "new", None)],
    "not put back, then a device still failing, then a good one": [(FAILS_ALL, "", "run 21", "cut", "old"),
                                                                   (FAILS_ALL, "", "run 21", "cut", "old"),
                                                                   (None, "", "run 0", "new", None)],
}


@pytest.mark.parametrize("case", RERUNS)
def test_a_saved_copy_an_earlier_run_left_on_the_volume_is_put_back_before_the_copy(sandbox, case):
    sb = group_world(sandbox, 500, 1024, IN_PLACE_ONLY)
    states = {"old": IN_PLACE_ONLY["rd.gz"][0], "new": sb.read("/patch/rd.gz"), None: None}
    sb.bind("/.orba/real/bin/cp", os.path.realpath("/bin/cp"))
    left = None
    for cp, wrap, printed, rd, saved in RERUNS[case]:
        run = run_group(sb, cp, wrap.format(s=STATS))
        assert outs(run) == [printed], run
        p1 = sb.boot1.read("rd.gz")
        whole = p1 == states[rd] if rd != "cut" else p1 not in (states["old"], states["new"])
        assert whole, (p1 and len(p1), run)
        assert sb.read(SAVED) == states[saved], run
        # Put back once, at the first try: a put-back confirmed takes the saved copy away.
        put_back = f"{SAVED} is left by a copy in place that did not end, putting it back"
        assert run.log_texts.count(put_back) == (1 if left and not wrap else 0), run
        left = saved
        if cp is FAILS_COPY:
            # cp's exit, not a stale errno
            assert run.logged(f"rd.gz in place [cp ended 1], putting back {SAVED}"), run
        if wrap:
            assert "= -1 EIO (Input/output error) (INJECTED)" in sb.read("/tmp/fault.trace").decode(), run
            assert run.logged(f"fail to look at the saved copy {SAVED} [Input/output error]"), run


def run_group(sb, cp, wrap=""):
    """One -g run whose cp does cp (a case of the stand-in; None: the real cp), run under wrap."""
    sb.tool("/bin/cp", sh=f'case "$*" in\n{cp or ""}\nesac\nexec /.orba/real/bin/cp "$@"\n')
    sb.write("/root/run.sh", f"""/bin/sh -c 'echo $$ > {VICTIM}; exec {wrap}{UPDATER} -g'
echo "run $?"
while grep -q " /tmp/bootmnt " /proc/mounts; do umount /tmp/bootmnt || exit 91; done
""")
    return sb.run(["/bin/sh", "/root/run.sh"], timeout=900)


def eio_at(calls, *paths, children=False):
    """The wrapper under which every call of calls (a strace list) on paths fails with EIO: the
    run's own calls, or with children those of the tools it starts too."""
    named = " ".join(f"-P {p}" for p in paths)
    return (f"env ASAN_OPTIONS=detect_leaks=0 strace {'-f ' if children else ''}-qq -o /tmp/fault.trace {named} "
            f"-e trace={calls} -e inject={calls}:error=EIO ")


UNLINK_FAILS = eio_at("unlink,unlinkat", SAVED)


def cut_world(sb):
    """Run 1 killed in the middle of rd.gz's copy in place: rd.gz cut, the saved copy the only whole one."""
    sb = group_world(sb, 500, 1024, IN_PLACE_ONLY)
    sb.bind("/.orba/real/bin/cp", os.path.realpath("/bin/cp"))
    run = run_group(sb, KILLED_MID_COPY)
    assert outs(run) == ["run 137"] and sb.read(SAVED) == IN_PLACE_ONLY["rd.gz"][0], run
    return sb


def skip_the_flash(sb):
    sb.write("/patch/noflashupdate", b"")
    return run_group(sb, None)


def partition_1_never_mounts(sb):
    return run_group(sb, None, eio_at("mount", "/dev/orbaboot1"))


# A saved copy that the run never came to (its partition never mounted, its flash skipped) outlives the
# run: the end's removal of boot partition 2's backup never takes it.
@pytest.mark.parametrize("rerun, printed", [(skip_the_flash, "run 0"), (partition_1_never_mounts, "run 21")],
                         ids=["the flash skipped", "partition 1 never mounted"])
def test_a_saved_copy_the_rerun_never_came_to_outlives_the_run(sandbox, rerun, printed):
    sb = cut_world(sandbox)
    run = rerun(sb)
    assert outs(run) == [printed], run
    assert sb.read(SAVED) == IN_PLACE_ONLY["rd.gz"][0], run


def test_a_saved_copy_of_a_later_file_outlives_an_earlier_files_failed_copies(sandbox):
    # What a run killed in zImage's copy in place leaves (rd.gz copied before it): zImage cut on
    # partition 1, its whole old file only in the saved copy. The rerun's device fails every copy of
    # rd.gz, the first file: zImage is never come to.
    cut = OLD_P1["zImage"][:100]
    sb = group_world(sandbox, 500, 1024, dict(IN_PLACE_ONLY, zImage=(cut, 0o644)))
    sb.bind("/.orba/real/bin/cp", os.path.realpath("/bin/cp"))
    saved = f"{SAVED_DIR}/zImage"
    sb.write(saved, OLD_P1["zImage"])
    os.chmod(sb.path(SAVED_DIR), 0o755)
    run = run_group(sb, FAILS_COPY)
    assert outs(run) == ["run 21"] and sb.boot1.read("zImage") == cut, run
    assert sb.read(saved) == OLD_P1["zImage"], run


def stale_world(sb):
    """Run 1 copies rd.gz in place and ends well, but the volume fails the removal of the saved copy:
    the old rd.gz's saved copy outlives the copy it was made for."""
    sb = group_world(sb, 500, 1024, IN_PLACE_ONLY)
    sb.bind("/.orba/real/bin/cp", os.path.realpath("/bin/cp"))
    run = run_group(sb, None, UNLINK_FAILS)
    new = sb.read("/patch/rd.gz")
    assert outs(run) == ["run 0"] and sb.boot1.read("rd.gz") == new, run
    assert sb.read(SAVED) == IN_PLACE_ONLY["rd.gz"][0], run
    return sb, new


def later_patch(sb, rd_kb):
    """The next upgrade's patch: another ramdisk of rd_kb KiB."""
    later = os.urandom(rd_kb * 1024)
    sb.write("/patch/rd.gz", later)
    os.chmod(sb.path("/patch/rd.gz"), PATCH_MODES["rd.gz"])
    sb.write("/patch/checksum.orba", world.checksum_list(dict(world.NEW_BOOT, **{"rd.gz": later})))
    return later


READS = "read,pread64,copy_file_range,sendfile,splice,mmap"


# A saved copy beside a file that is whole at its name (what the copy that ended well wrote) is removed,
# never put back over it: not when the next copy fails, not when the next upgrade's patch carries
# another ramdisk that fails its copy or fits nowhere (the partition keeps the set of the upgrade before),
# and not when the volume cannot read the saved copy or its record (cp would cut the file before it reads
# a byte: the file at the name being the patch's, the copy is done).
@pytest.mark.parametrize("cp, wrap, rd_kb, printed", [
    (FAILS_COPY, "", None, "run 21"),
    (FAILS_COPY, "", 500, "run 21"),
    (None, "", 1200, "run 21"),
    (None, eio_at(READS, SAVED, f"{SAVED}.copying", children=True), None, "run 0"),
], ids=["the next copy failing", "the next patch's copy failing", "the next patch's ramdisk fitting nowhere",
        "the saved copy and its record unreadable"])
def test_a_saved_copy_that_outlived_a_copy_that_ended_well_is_never_put_back_over_it(sandbox, cp, wrap, rd_kb,
                                                                                     printed):
    sb, new = stale_world(sandbox)
    if rd_kb:
        later_patch(sb, rd_kb)
    run = run_group(sb, cp, wrap)
    assert outs(run) == [printed], run
    assert sb.boot1.read("rd.gz") == new, run
    assert sb.boot1.read("zImage") == world.NEW_BOOT["zImage"], run
    assert not run.logged(f"{SAVED} is left by a copy in place that did not end, putting it back"), run
    assert not sb.exists(SAVED), run


# The same where no removal failed: the volume takes no write after rd.gz's copy in place (a power loss
# moments after a run that ended well), and the saved copy is back after the restart.
def test_a_saved_copy_a_power_loss_brought_back_is_not_put_back_over_the_last_patchs_file(sandbox):
    sb = group_world(sandbox, 500, 1024, IN_PLACE_ONLY)
    new = sb.read("/patch/rd.gz")
    disk = failing_device.failing(sb, "/volume1", gone=True)
    sb.bind("/.orba/real/bin/cp", os.path.realpath("/bin/cp"))
    cp = f'"-af --no-preserve=mode rd.gz /tmp/bootmnt/rd.gz") /.orba/real/bin/cp "$@"; rc=$?; {disk.fill}; exit $rc;;'
    run = run_group(sb, cp)
    assert outs(run) == ["run 0"] and sb.boot1.read("rd.gz") == new, run
    disk.power_cut()
    assert sb.read(SAVED) == IN_PLACE_ONLY["rd.gz"][0], run
    later_patch(sb, 1200)
    run = run_group(sb, None)
    assert outs(run) == ["run 21"], run
    assert sb.boot1.read("rd.gz") == new, run
    assert not run.logged(f"{SAVED} is left by a copy in place that did not end, putting it back"), run


# A saved copy that cannot be removed once settled names, with its record, the file at the name: the
# next upgrade, whose ramdisk would fit beside, writes nothing there, and the one after (its ramdisk
# fitting nowhere) finds the file still named and puts nothing back.
def test_a_saved_copy_that_stays_keeps_every_other_file_from_its_name(sandbox):
    sb, new = stale_world(sandbox)
    later_patch(sb, 20)
    run = run_group(sb, None, UNLINK_FAILS)
    assert outs(run) == ["run 21"] and sb.boot1.read("rd.gz") == new, run
    assert run.logged(f"the saved copy {SAVED} stays, nothing written over /tmp/bootmnt/rd.gz"), run
    later_patch(sb, 1200)
    run = run_group(sb, None)
    assert outs(run) == ["run 21"] and sb.boot1.read("rd.gz") == new, run
    assert not run.logged(f"{SAVED} is left by a copy in place that did not end, putting it back"), run


# A removal of the saved copy that the volume did not confirm may be undone by a power loss, the saved
# copy and its record back, naming the file there: the record left alone keeps every other file from
# the name, in the run's later tries and in later runs, as a saved copy that stays does, and goes once
# the folder is confirmed again.
def test_a_saved_copys_removal_not_confirmed_keeps_every_other_file_from_its_name_until_confirmed(sandbox):
    sb, new = stale_world(sandbox)
    later = later_patch(sb, 20)
    run = run_group(sb, None, eio_at("syncfs", SAVED_DIR))
    assert "= -1 EIO (Input/output error) (INJECTED)" in sb.read("/tmp/fault.trace").decode(), run
    assert outs(run) == ["run 21"] and sb.boot1.read("rd.gz") == new, run
    assert run.logged(f"fail to sync the removal of {SAVED} [Input/output error]"), run
    assert run.log_texts.count(f"the saved copy {SAVED} stays, nothing written over /tmp/bootmnt/rd.gz") == 5, run
    assert not sb.exists(SAVED) and sb.exists(f"{SAVED}.copying"), run
    run = run_group(sb, None)
    assert outs(run) == ["run 0"] and sb.boot1.read("rd.gz") == later, run
    assert not sb.exists(f"{SAVED}.copying"), run


def patch_kernel(sb, kb):
    """The patch's kernel of kb KiB, listed with the patch's ramdisk."""
    kernel = os.urandom(kb * 1024)
    sb.write("/patch/zImage", kernel)
    os.chmod(sb.path("/patch/zImage"), PATCH_MODES["zImage"])
    sb.write("/patch/checksum.orba", world.checksum_list(dict(world.NEW_BOOT, zImage=kernel,
                                                              **{"rd.gz": sb.read("/patch/rd.gz")})))
    return kernel


# The saved copies' folder that cannot be looked at (a failing volume) keeps only the copy in place from
# going on, which must save the old file there first: the files that fit beside go in, and one that
# fits only in place of the old file is refused at every try, the old file whole. Rows: what partition
# 1 holds besides its files, the patch kernel's size (None: the ordinary one), what the run prints.
IN_PLACE_KERNEL = {"zImage": (b"k" * 300 * 1024, 0o644), "filler": (b"f" * 400 * 1024, 0o644)}
FOLDER_UNSEEN = {
    "every file fitting beside": ({}, None, "run 0"),
    "the kernel fitting only in place": (IN_PLACE_KERNEL, 500, "run 21"),
}


@pytest.mark.parametrize("case", FOLDER_UNSEEN)
def test_a_saved_copies_folder_that_cannot_be_looked_at_refuses_only_the_copy_in_place(sandbox, case):
    extra, kernel_kb, printed = FOLDER_UNSEEN[case]
    sb = group_world(sandbox, 20, 1024, extra)
    kernel = patch_kernel(sb, kernel_kb) if kernel_kb else world.NEW_BOOT["zImage"]
    sb.bind("/.orba/real/bin/cp", os.path.realpath("/bin/cp"))
    os.mkdir(sb.path(SAVED_DIR), 0o700)
    run = run_group(sb, None, eio_at(STATS + ",fstat", SAVED_DIR))
    assert "= -1 EIO (Input/output error) (INJECTED)" in sb.read("/tmp/fault.trace").decode(), run
    assert outs(run) == [printed], run
    before = dict(sb.boot1.files_before(), **{"rd.gz": sb.read("/patch/rd.gz")})
    if printed == "run 0":
        assert sb.boot1.files() == dict(before, **{"EFI/boot/grub.conf": b"new grub\n", "zImage": kernel}), run
    else:
        assert sb.boot1.files() == before, run
    assert run.logged(f"fail to look at {SAVED_DIR} [Input/output error]"), run
    if printed == "run 0":
        return
    assert run.log_texts.count(f"no copy of /tmp/bootmnt/zImage in place: the folder of {SAVED_DIR}/zImage "
                               "cannot be looked at") == 5, run
    assert not any(t.endswith("replacing it in place") for t in run.log_texts), run
    assert os.listdir(sb.path(SAVED_DIR)) == [], run


# A partition file that cannot be read may be whole: nothing is put back over it, and the saved copy
# stays for a run that can read it. (grub.conf, which only partition 1 holds: the flash step reads
# partition 2's files at the same mount point.)
def test_a_saved_copy_is_not_put_back_over_a_file_that_cannot_be_read(sandbox):
    cut = b"old gr"
    sb = group_world(sandbox, 20, 1024, {"EFI/boot/grub.conf": (cut, 0o644)})
    sb.bind("/.orba/real/bin/cp", os.path.realpath("/bin/cp"))
    saved = f"{SAVED_DIR}/grub.conf"
    sb.write(saved, OLD_P1["EFI/boot/grub.conf"])
    os.chmod(sb.path(SAVED_DIR), 0o755)
    run = run_group(sb, None, eio_at(READS, "/tmp/bootmnt/EFI/boot/grub.conf"))
    assert outs(run) == ["run 21"], run
    assert run.logged("fail to read /tmp/bootmnt/EFI/boot/grub.conf [Input/output error]"), run
    assert sb.boot1.read("EFI/boot/grub.conf") == cut and sb.read(saved) == OLD_P1["EFI/boot/grub.conf"], run


# What saves and records killed before their rename left in the folder goes with the next copy in place.
def test_the_temporaries_killed_saves_left_go_with_the_next_copy_in_place(sandbox):
    sb = group_world(sandbox, 500, 1024, IN_PLACE_ONLY)
    sb.bind("/.orba/real/bin/cp", os.path.realpath("/bin/cp"))
    for name in ("rd.gz.orbatmp.Ab3xQz", "rd.gz.orbatmp.Qr7yTk", "rd.gz.copying.orbatmp.Zz1aBc"):
        sb.write(f"{SAVED_DIR}/{name}", IN_PLACE_ONLY["rd.gz"][0])
        os.chmod(sb.path(f"{SAVED_DIR}/{name}"), 0o600)
    os.chmod(sb.path(SAVED_DIR), 0o755)
    run = run_group(sb, None)
    assert outs(run) == ["run 0"] and sb.boot1.read("rd.gz") == sb.read("/patch/rd.gz"), run
    assert os.listdir(sb.path(SAVED_DIR)) == [], run


# A saved copy on the volume is no backup of boot partition 2: an ordinary upgrade with one there ends
# well, and its rerun before the reboot, failing at the BIOS, rolls back to the first run's boot files.
def test_a_saved_copy_keeps_no_backup_of_a_finished_upgrade(sandbox):
    sb = with_system_partition(sandbox)
    sb.write(SAVED, b"old factory ramdisk\n")
    os.chmod(sb.path(SAVED_DIR), 0o755)
    sb.write("/root/run.sh", kill_driver("echo rom > /patch/bios.ROM"))
    run = sb.run(["/bin/sh", "/root/run.sh"], timeout=600)
    out = run.stdout.decode().split("\n")
    assert "first 0" in out and "second 21" in out, run
    assert sb.boot2.files() == world.expected_boot2(), run
    assert not run.logged("from an unfinished upgrade, kept"), run
    assert sb.read(SAVED) == b"old factory ramdisk\n", run


def emmc_world(sb):
    """A dual-head SAS model booting from eMMC: with -g the volume is /tmp, which any user may write."""
    sb.kernel("orba_hw_version", "BL8390")
    sb.orbainfo({"unique": world.MODEL, "supportsas": "yes", "sas_enclosure_max": "4", "support_dual_head": "yes",
                 "support_emmc_boot": "yes"})
    sb.tool("/usr/orba/sbin/sg_vpd", stdout="  Unit serial number: Q9X4471200835\n")
    os.chmod(sb.path("/tmp"), 0o1777)
    sb.bind("/.orba/real/bin/cp", os.path.realpath("/bin/cp"))
    return sb


def users_saved_copies(sb):
    """Another user's folder at the saved copies' name in /tmp, holding a ramdisk and a record."""
    folder = sb.path("/tmp/orbaboot1@saved")
    os.mkdir(folder, 0o755)
    for name, content in (("rd.gz", b"a user's ramdisk\n"), ("rd.gz.copying", b"0" * 64 + b"\n")):
        with open(f"{folder}/{name}", "wb") as f:
            f.write(content)
        os.lchown(f"{folder}/{name}", 1000, 1000)
    os.lchown(folder, 1000, 1000)


# Where the volume is /tmp (a machine booting from eMMC, -g), the copy in place goes on as anywhere, its
# saved copy in /tmp; what another user put at the saved copies' name is never put back, nor read.
@pytest.mark.parametrize("plant", [None, users_saved_copies], ids=["nothing there", "a user's folder there"])
def test_a_copy_in_place_on_a_machine_booting_from_emmc_saves_the_old_file_in_tmp(sandbox, plant):
    sb = emmc_world(group_world(sandbox, 500, 1024, IN_PLACE_ONLY))
    if plant:
        plant(sb)
    run = run_group(sb, None)
    assert outs(run) == ["run 0"], run
    assert sb.boot1.read("rd.gz") == sb.read("/patch/rd.gz"), run
    assert sb.boot2.read("zImage") == world.NEW_BOOT["zImage"], run
    assert run.logged("no room for /tmp/bootmnt/rd.gz beside the file there, replacing it in place"), run
    assert not any("putting it back" in t for t in run.log_texts), run
    assert not sb.exists("/tmp/orbaboot1@saved/rd.gz"), run


# ------------------------------------------------------------------ a look that fails is no absence

def group_marker_world(sb):
    world.ordinary(sb)
    world.write_patch(sb, extra={".update_orbaboot1": b"", "grub.conf": b"new grub\n"})


def vender_world(sb):
    world.ordinary(sb)
    sb.write("/patch/vender", b"new vendor data\n")


def factory_world(sb):
    from test_factory_bios import factory
    factory(sb, factory_version=3, patch_version=4)


STATS = "stat,lstat,newfstatat,statx"
ACCESS = "access,faccessat,faccessat2"
# rows: the world, the run's arguments, the name whose look fails and by which calls, the run's code
# and line, the partition that must be left as it was.
LOOKS = {
    # an optional boot file of the patch: its row is not skipped (the old file would stay)
    "a patch file": (vender_world, [], "vender", ACCESS, 19,
                     "ORBABootInitPatch", "failed to stat file vender", 2),
    # group mode's marker for partition 1: the copy is not skipped as if it were not asked for
    "the partition 1 marker": (group_marker_world, ["-g"], ".update_orbaboot1", STATS, 21,
                               "updater", "fail to look at .update_orbaboot1 [Input/output error]", 1),
    # partition 1's GRUB_VER: the patch's is not copied over it (the partition would claim a
    # configuration it does not have); its version is that of a failed read
    "partition 1's GRUB_VER": (factory_world, ["-f", "/patch"], "/tmp/bootmnt/GRUB_VER", STATS, 0,
                               "factory_bios", "Failed to get old GRUB version", 1),
}


@pytest.mark.parametrize("case", LOOKS)
def test_a_name_that_cannot_be_looked_at_is_not_taken_for_an_absent_one(sandbox, case):
    make, args, name, calls, code, unit, line, partition = LOOKS[case]
    make(sandbox)
    sb = sandbox
    run = sb.run(["/bin/sh", "-c", traced(f"-e trace={calls} -e inject={calls}:error=EIO:when=1", name)
                  + " " + " ".join(args)])
    assert "= -1 EIO (Input/output error) (INJECTED)" in sb.read("/tmp/fault.trace").decode(), run
    assert run.exit == code, run
    assert any(l.message.startswith(unit) and l.message.endswith(line) for l in run.syslog), run
    part = sb.boot1 if partition == 1 else sb.boot2
    assert part.files() == part.files_before(), run


def test_a_saved_copy_that_cannot_be_looked_at_is_not_taken_for_none_by_the_rollback(sandbox):
    # The partition holds a file under the patch's name "vender" too; the install overwrites it, the
    # staging fails, and the rollback's first look at its saved copy fails.
    sb = world.ordinary(sandbox, old_boot=dict(world.OLD_BOOT, vender=b"old vender\n"))
    listed = dict(world.NEW_BOOT, vendor=world.OLD_BOOT["vendor"])
    world.write_patch(sb, checksums=world.checksum_list(listed),
                      extra={"hda1.tgz": b"not an xz stream", "vender": b"new vender\n"})
    saved = f"{BACKUP}/vender"
    # The updater's own looks at the name (its tools are not traced): the backup's, its read-back's (of
    # the descriptor it opened there), then the rollback's.
    run = sb.run(["/bin/sh", "-c", f"ASAN_OPTIONS=detect_leaks=0 strace -qq -o /tmp/fault.trace -P {saved} "
                  f"-e trace=newfstatat -e inject=newfstatat:error=EIO:when=3 {UPDATER}"])
    assert "= -1 EIO (Input/output error) (INJECTED)" in sb.read("/tmp/fault.trace").decode(), run
    assert run.exit == 26, run
    # The row is put back by the rollback's second pass, the backup gone only after that.
    assert sb.boot2.files() == sb.boot2.files_before(), run
    assert run.logged(f"fail to look at the saved copy {saved} [Input/output error]"), run
    assert not run.logged("fail to rollback flash (restore)"), run
