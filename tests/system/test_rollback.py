"""The rollback of the boot partition and what it leaves: a restore that runs out of space, a backup
that is gone by the time of the rollback, and the files of the install that other users or a power
loss could reach (the partition's checksum list, the backup's mark, the collected list in /tmp).

A rollback is brought about the way a user meets it: the BIOS flash tool of the patch fails after
the boot files were installed and verified."""

import os

import pytest

import upgrade_world as world

UPDATER = "/patch/updater"
SUCCESS = "Congratulations!! The update has been completed!! Do configupdate when next bootup."
BACKUP = "/volume1/orbab@ckup"
FLASH_TOOL = "/patch/H2OFFT-Lx64"
KB = 1024


def failing_bios(sb, sh="exit 1"):
    """A patch that carries a BIOS image whose flash tool runs sh and fails: the flash step rolls back."""
    sb.kernel("orba_hw_version", "JX3600")
    sb.write("/patch/bios.ROM", b"\x55\xaa rom image")
    sb.write("/patch/platform.ini", b"[FlashOption]\n")
    sb.tool(FLASH_TOOL, sh=sh)
    sb.place("/lib/modules/phy_alloc_0810_x64.ko", b"\x7fELF module")
    sb.tool("/sbin/insmod")
    sb.tool("/sbin/rmmod")
    return sb


def patch_with_vender(sb, vender, vendor_line_for):
    """Small new kernel and ramdisk plus the optional vender file. The patch's list holds a line for the
    row's boot name "vendor", which the install collects and the verification checks against the
    partition's own vendor file."""
    boot = {"zImage": b"k" * (8 * KB), "rd.gz": b"r" * (8 * KB), "grub_cksum.orba": b"new grub checksums\n"}
    listing = world.checksum_list(boot, header=False) + world.checksum_line("vendor", vendor_line_for)
    world.write_patch(sb, boot=boot, checksums=listing, extra={"vender": vender})
    return boot


def backup_files(sb):
    folder = sb.path(BACKUP)
    return {p.name: p.read_bytes() for p in folder.iterdir()} if folder.is_dir() else None


def trap(sb, tool, match, action):
    """tool hands every call on to the host's tool, except the first whose arguments hold match: that one
    runs action (a shell snippet; "$@" are the call's arguments) and records that it did."""
    real = f"/.orba/real{tool}"
    sb.bind(real, os.path.realpath(tool))
    sb.tool(tool, sh=f"""if [ ! -e /run/.sprung ]; then
    case "$*" in *"{match}"*) touch /run/.sprung; REAL={real}; {action} ;; esac
fi
exec {real} "$@"
""")


def sprung(sb):
    return sb.exists("/run/.sprung")


# ------------------------------------------------------------------------- a partition too small

OLD_BIG = dict(world.OLD_BOOT, zImage=b"Z" * (400 * KB), **{"rd.gz": b"R" * (400 * KB)})


def test_rollback_removes_the_new_vender_file_to_make_room_for_the_old_ones(sandbox):
    # The partition held vendor but no vender; the install adds a 600 KB vender. Left in place, it
    # takes the room the old 400 KB kernel and ramdisk need.
    sb = world.ordinary(sandbox, old_boot=OLD_BIG, boot2_kb=1024)
    patch_with_vender(sb, vender=b"V" * (600 * KB), vendor_line_for=world.OLD_BOOT["vendor"])
    failing_bios(sb)
    run = sb.run([UPDATER])
    assert run.exit == 21, run
    assert run.logged("fail to upgrade BIOS")
    assert run.logged("Removing file [/tmp/bootmnt/vender], result[0]")
    assert not run.logged("fail to rollback flash (restore)")
    assert sb.boot2.files() == sb.boot2.files_before()
    assert world.progress(sb) == "P:-21"
    assert not sb.exists(BACKUP)


def test_restore_that_runs_out_of_space_cuts_no_file_short_and_keeps_the_backup(sandbox):
    # Here vender was on the partition before and its saved copy is lost by the time of the rollback:
    # the new one stays, so the old kernel and ramdisk cannot fit back. The new ones stay whole, and so
    # do the saved old ones.
    old = dict(OLD_BIG, vender=b"old vender\n")
    sb = world.ordinary(sandbox, old_boot=old, boot2_kb=1024)
    new = patch_with_vender(sb, vender=b"V" * (600 * KB), vendor_line_for=world.OLD_BOOT["vendor"])
    failing_bios(sb, sh=f"/bin/rm -f {BACKUP}/vender; exit 1")
    run = sb.run([UPDATER])
    assert run.exit == 21, run
    assert run.logged("fail to rollback flash (restore)")
    assert run.logged("Restore [zImage] fail, remove it from orbaboot")
    files = sb.boot2.files()
    assert {n: files.get(n) for n in ("zImage", "rd.gz", "vender")} == \
        {"zImage": new["zImage"], "rd.gz": new["rd.gz"], "vender": b"V" * (600 * KB)}
    assert not [n for n in files if n.startswith(("zImage.", "rd.gz."))], "a temporary copy was left behind"
    saved = backup_files(sb)
    assert saved is not None, "the only copy of the old boot files was removed"
    assert (saved["zImage"], saved["rd.gz"]) == (old["zImage"], old["rd.gz"])
    assert saved[".installed-VERSION"] == sb.read("/etc.defaults/VERSION")
    assert world.update_log(sb)[-1] == "Failed to accomplish the update! (errno = 21)"


def test_a_saved_file_goes_back_in_place_of_a_new_one_of_its_size_on_a_full_partition(sandbox):
    # The new kernel and ramdisk are as large as the old ones, on a partition with 3 KiB free: each old
    # file fits only in the room of the new one, which holds its data and the blocks that index it.
    old = dict(world.OLD_BOOT, zImage=b"Z" * (300 * KB), filler=b"f" * (355 * KB), **{"rd.gz": b"R" * (300 * KB)})
    sb = world.ordinary(sandbox, old_boot=old, boot2_kb=1024)
    world.write_patch(sb, boot=dict(world.NEW_BOOT, zImage=b"z" * (300 * KB), **{"rd.gz": b"r" * (300 * KB)}))
    failing_bios(sb)
    run = sb.run([UPDATER])
    assert run.exit == 21 and run.logged("fail to upgrade BIOS"), run
    assert run.logged("no room for [/tmp/bootmnt/zImage] beside the file there, replacing it"), run
    assert not run.logged("fail to rollback flash (restore)"), run
    assert sb.boot2.files() == sb.boot2.files_before()


# ---------------------------------------------------------------------- no saved copy to put back

@pytest.mark.parametrize("lost", ["the whole backup folder", "the saved kernel"])
def test_rollback_without_a_saved_copy_leaves_the_file_in_place(sandbox, lost):
    sb = world.ordinary(sandbox)
    what = f"/bin/rm -rf {BACKUP}" if lost == "the whole backup folder" else f"/bin/rm -f {BACKUP}/zImage"
    failing_bios(sb, sh=f"{what}; exit 1")
    run = sb.run([UPDATER])
    assert run.exit == 21, run
    assert run.logged("fail to rollback flash (restore)")
    assert run.logged("Restore [zImage] fail, remove it from orbaboot")
    files = sb.boot2.files()
    assert files["zImage"] == world.NEW_BOOT["zImage"]
    if lost == "the whole backup folder":
        # Nothing says which files are new with this patch: none is deleted.
        assert files == world.expected_boot2()
        assert not run.logged("Removing file [")
    else:
        assert {n: files[n] for n in files if n != "zImage"} == \
            {n: v for n, v in sb.boot2.files_before().items() if n != "zImage"}
        assert set(backup_files(sb)) >= {"rd.gz", "grub_cksum.orba", "checksum.orba"}


# --------------------------------------------------------------------- files others could reach

def test_group_update_replaces_a_linked_checksum_list_instead_of_writing_through_it(sandbox, tmp_path):
    folder = tmp_path / "boot"
    folder.mkdir()
    for name, data in world.OLD_BOOT.items():
        (folder / name).write_bytes(data)
    (folder / "checksum.orba").symlink_to("/etc/victim")
    sb = world.ordinary(sandbox)
    sb.boot_partition(2, folder=folder, size_kb=4096)
    sb.write("/etc/victim", b"precious\n")
    run = sb.run([UPDATER, "-g"])
    assert run.exit == 0, run
    assert sb.read("/etc/victim") == b"precious\n"
    assert sb.boot2.files() == world.expected_boot2()


# A planted line that verifies (the partition's own vendor file) would stay in the list for good.
VENDOR_LINE = world.checksum_line("vendor", world.OLD_BOOT["vendor"]).strip()
PLANTS = {
    "a file with a line of its own": f"printf '{VENDOR_LINE}\\n' > /tmp/checksum.orba.tmp",
    "a link to a victim": "ln -s /etc/victim /tmp/checksum.orba.tmp",
}


@pytest.mark.parametrize("plant", PLANTS.values(), ids=PLANTS.keys())
def test_collected_list_planted_after_its_removal_never_reaches_the_partition(sandbox, plant):
    # Another user is quick: the name is taken again right after the updater removed it.
    sb = world.ordinary(sandbox)
    sb.write("/etc/victim", b"precious\n")
    trap(sb, "/bin/rm", "/tmp/checksum.orba.tmp", f'"$REAL" "$@"; {plant}; exit 0')
    run = sb.run([UPDATER])
    assert sprung(sb), run
    assert run.exit == 0, run
    assert sb.boot2.files() == world.expected_boot2()
    assert sb.read("/etc/victim") == b"precious\n"
    assert not run.logged("failed to verify images")


def test_backup_mark_is_on_the_volume_disk_before_the_install_begins(sandbox):
    # The volume is a disk of its own. At the first install copy the trap reads the mark straight from
    # the device, bypassing every cache, as the next boot after a power loss there would find it.
    sb = world.ordinary(sandbox)
    sb.partition("/dev/vol1", size_mb=8)
    trap(sb, "/bin/cp", "-- zImage /tmp/bootmnt",
         "debugfs -D -R 'cat /orbab@ckup/.installed-VERSION' /dev/vol1 > /run/mark-on-disk 2>/dev/null")
    sb.write("/root/run.sh", f"mount -t ext2 /dev/vol1 /volume1 || exit 90\n{UPDATER}\necho \"updater $?\"\n"
                             "umount /volume1\n")
    run = sb.run(["/bin/sh", "/root/run.sh"])
    assert sprung(sb), run
    assert "updater 0" in run.stdout.decode(), run
    assert sb.read("/run/mark-on-disk") == sb.read("/etc.defaults/VERSION")


def test_rerun_after_a_killed_install_still_knows_which_files_are_new(sandbox):
    # The first run dies with vender installed; the second keeps that run's backup, and with it the
    # record that the partition had no vender before. Its rollback then removes vender.
    sb = world.ordinary(sandbox)
    patch_with_vender(sb, vender=b"new vender\n", vendor_line_for=world.OLD_BOOT["vendor"])
    failing_bios(sb)
    trap(sb, "/bin/cp", "-- grub_cksum.orba /tmp/bootmnt",
         'kill -KILL "$(cat /run/.updater.pid)"; kill -KILL "$PPID"; exit 1')
    sb.write("/root/kill-and-rerun.sh", f"""/bin/sh -c 'echo $$ > /run/.updater.pid; exec {UPDATER}'
echo "first $?"
while grep -q " /tmp/bootmnt " /proc/mounts; do umount /tmp/bootmnt || exit 90; done
timeout 240 {UPDATER}
echo "second $?"
""")
    run = sb.run(["/bin/sh", "/root/kill-and-rerun.sh"], timeout=600)
    out = run.stdout.decode().split("\n")
    assert sprung(sb) and "first 137" in out and "second 21" in out, run
    assert run.logged("holds the boot files of the installed system from an unfinished upgrade, kept")
    assert run.logged("Removing file [/tmp/bootmnt/vender], result[0]")
    assert sb.boot2.files() == sb.boot2.files_before()
    assert not sb.exists(BACKUP)


# ------------------------------------------------------------------- a backup that cannot be read

# The partition has room for the old kernel beside the new one, or only once the new one is gone.
ROOM = {
    "beside the new kernel": (world.OLD_BOOT, world.NEW_BOOT),
    "only in place of the new kernel": (dict(world.OLD_BOOT, zImage=b"Z" * (300 * KB)),
                                        dict(world.NEW_BOOT, zImage=b"z" * (700 * KB))),
}


@pytest.mark.parametrize("room", ROOM, ids=ROOM.keys())
def test_saved_kernel_that_cannot_be_read_leaves_the_new_one_in_place(sandbox, room):
    # The volume's disk fails under the saved kernel: from the failing flash tool on, every read of it
    # gives EIO (strace, attached to the updater there, injects it into the updater and its children).
    # The failed copy is no reason to give the new kernel up: the machine must never be left with
    # neither.
    old, new = ROOM[room]
    sb = world.ordinary(sandbox, old_boot=old, boot2_kb=1024)
    world.write_patch(sb, boot=new)
    saved = f"{BACKUP}/zImage"
    failing_bios(sb, sh=f"""pid=$(cat /run/.updater.pid)
strace -f -qq -o /tmp/rollback.trace -p "$pid" -P {saved} -e trace=read,copy_file_range,sendfile,mmap \\
    -e inject=read:error=EIO -e inject=copy_file_range:error=EIO -e inject=sendfile:error=EIO \\
    -e inject=mmap:error=EIO &
until grep -q '^TracerPid:[[:space:]]*[1-9]' /proc/"$pid"/status; do sleep 0.1; done
exit 1""")
    run = sb.run(["/bin/sh", "-c", f"echo $$ > /run/.updater.pid; ASAN_OPTIONS=detect_leaks=0 exec {UPDATER}"])
    assert run.exit == 21, run
    assert "(INJECTED)" in (sb.read("/tmp/rollback.trace") or b"").decode(), run
    assert run.logged("Restore [zImage] fail, remove it from orbaboot")
    files = sb.boot2.files()
    assert files.get("zImage") == new["zImage"], "the partition was left without a kernel"
    assert {n: files[n] for n in files if n != "zImage"} == \
        {n: v for n, v in sb.boot2.files_before().items() if n != "zImage"}
    assert not [n for n in files if n.startswith("zImage.")], "a temporary copy was left behind"
    assert sb.read(saved) == old["zImage"], "the saved kernel stays for the next run"


def test_a_backup_whose_marks_removal_the_volume_does_not_confirm_stays_whole(sandbox):
    # At the end of an upgrade the backup's mark goes first; the volume fails the sync of its folder
    # that confirms it (strace injects EIO). The mark may still be on the disk, so the folder stays with
    # every file it held: a marked folder with files missing would be kept by the next run as the
    # installed system's boot files.
    sb = world.ordinary(sandbox)
    run = sb.run(["/bin/sh", "-c", f"""export ASAN_OPTIONS=detect_leaks=0
strace -f -qq -o /tmp/fsync.trace -P {BACKUP} -e trace=fsync -e inject=fsync:error=EIO:when=3 {UPDATER}"""])
    assert run.exit == 0 and run.logged(SUCCESS), run
    assert b"= -1 EIO" in sb.read("/tmp/fsync.trace"), run
    assert run.logged(f"fail to sync {BACKUP}") and run.logged(f"fail to remove {BACKUP}"), run
    # The mark is gone from the folder, perhaps not from the disk; every saved file stays.
    saved, before = backup_files(sb), sb.boot2.files_before()
    assert sorted(saved) == [".partition-files", "checksum.orba", "grub_cksum.orba", "rd.gz", "zImage"], run
    assert all(saved[n] == before[n] for n in saved if not n.startswith(".")), run
