"""Every write a run makes on a filesystem that outlives it (the volume, the boot partitions, the system
partition and the root filesystem it holds; not /tmp, /run or /dev/shm) is asked of the device before
the run ends: found from the runs themselves. Each mode's road runs under strace over the program and
its tools, and every file written, renamed or removed there is the list below; each must be covered by
a check through a descriptor opened before the write, the only one that hears of its failure whoever
asks first (durable_trace.py reads the trace): an fsync of the file after its last write and an fsync
of its folder after its name changed, or a syncfs on that filesystem. A file that outlived the step of
the run that wrote it (the progress step; each run of the program is a step of its own) was counted on
by the steps after it: removed later, it must have been covered before.
A new name, an uncovered one, or a listed name the run no longer writes fails the guard.

Beside it, one table of the failing device (failing_device.py): on each road that writes what must last,
the device fails the writes from a moment on, and the run ends 0 only with the bytes on the device, and
otherwise leaves the old file whole."""

import lzma
import os
import re

import pytest

import shutil

import failing_device
import hooks_world as hw
import sandbox as sandbox_module
import test_factory_bios as factory_bios
import test_hooks_ha as hooks_ha
import test_hooks_runs as hook_runs
import test_shared_names as shared
import test_upgrade_faults as faults
import upgrade_world as world
from hooks_vault import VaultDevice, cpu_identity, current_key, nonce, seal
from durable_trace import CALLS, Runs, folded, temporary
from test_upgrade_faults import ARCHIVE, patch_list, with_system_partition

UPDATER = "/patch/updater"
TRACE = "/root/durable.trace"


# ------------------------------------------------------------------ the roads' worlds beyond the shared names'

def staged_upgrade(sb, aux):
    """A system partition for the migration copy, a system archive to unpack and a package image."""
    with_system_partition(sb)


def moved_archive(sb, aux):
    """A volume without room to unpack: the archive is moved beside it."""
    sb.volume_size(20000)
    with_system_partition(sb)


def group_with_boot1(sb, aux):
    """-g asked to copy the boot files to boot partition 1 as well."""
    world.ordinary(sb)
    sb.write("/patch/.update_orbaboot1", b"")
    sb.write("/patch/grub.conf", b"new grub conf\n")


def reboot_commands(sb, aux):
    """The reboot, poweroff and halt commands of the system partition, replaced by the updater copy."""
    sbin = aux / "sbin"
    sbin.mkdir()
    for name in ("reboot", "poweroff", "halt"):
        (sbin / name).write_bytes(b"#!/bin/sh\necho original %s\n" % name.encode())
        (sbin / name).chmod(0o755)
    sb.bind("/sbin", sbin, writable=True)


# A patch in a folder of the volume, so that its files reach their staged names by a rename.
VOLUME_PATCH = "/volume1/upd@te"


def patch_on_volume(sb):
    """The patch made at /patch moved into a folder of the volume (before a device of the volume is
    built), and the program bound there (the patch folder is its own folder). The program's argv."""
    src, dst = sb.path("/patch"), sb.path(VOLUME_PATCH)
    dst.mkdir(parents=True, exist_ok=True)
    for entry in os.listdir(src):
        shutil.move(os.path.join(src, entry), os.path.join(dst, entry))
    (dst / "updater").write_bytes(b"")  # the bind's mount point, already there
    sb.bind(f"{VOLUME_PATCH}/updater", sandbox_module.BUILD_DIR / "updater" / "updater")
    return [f"{VOLUME_PATCH}/updater"]


def patch_in_the_volume(sb, aux):
    """The patch in a folder of a volume without room to unpack: the archive and the package folder
    are renamed to their staged names."""
    sb.volume_size(20000)
    with_system_partition(sb)
    patch_on_volume(sb)


def archive_in_the_volume(sb, aux):
    """As patch_in_the_volume without a package folder: the archive's rename is the volume's last name
    change, which no later check of its folder covers."""
    patch_in_the_volume(sb, aux)
    shutil.rmtree(sb.path(f"{VOLUME_PATCH}/packages"))


def pre_hooks_then_a_failed_upgrade(sb, aux):
    """The pre hooks re-seal the legacy vault, and the upgrade after them fails (7: the patch has no
    VERSION): the old system keeps its vault, the legacy one put back."""
    hw.build(sb, 23722)
    hook_runs.legacy_vault(sb)


def legacy_vault_put_back(sb, run):
    """The failed upgrade's end renamed the saved legacy-sealed copy back over the vault and, that
    confirmed, took the marker away: boot partition 2 holds the vault as the old system sealed it."""
    assert run.logged("the old system stays, the legacy Vault put back"), run
    assert sb.boot2.read("Sone.9") == sb.boot2.files_before()["Sone.9"], run
    assert "Sone.9.legacy-key" not in sb.boot2.files(), run
    assert not sb.exists("/run/updater.legacy-vault"), run


def peer_disk_information(sb, aux):
    """The pre hooks on an HA pair whose peer's disk information is there to copy."""
    hooks_ha.pair(sb, aux)


def installer_upgrade(sb, aux):
    """An upgrade from the installer (no /initrd) of the system on the disk; the patch's list names
    every file the migration copy takes, so the recovery patch reaches the system partition."""
    world.ordinary(sb)
    sb.write("/patch/checksum.orba", patch_list(sb, world.NEW_BOOT))
    sb.installer_mode = True
    sb.system_partition(files={"etc.defaults/VERSION": sb.keyvalue_text(world.SYSTEM_VERSION),
                               "etc.defaults/orbainfo.conf": f'unique="{world.MODEL}"\n'})


def installed_with_its_recovery_patch(sb, run):
    """The new boot files installed, and the migration copy of them in place on the system partition."""
    assert run.logged("successfully backup image for System Migration in path (/tmpRoot/.orba/patch)."), run
    assert sb.boot2.files() == world.expected_boot2(), run
    migrated = sb.partition_at("/dev/sda1").files()
    assert {n: migrated.get(f".orba/patch/{n}") for n in world.NEW_BOOT} == world.NEW_BOOT, run
    assert not any(n.startswith(".orba/patch.") for n in migrated), run


MODES = dict(shared.MODES, **{
    "staged-upgrade": (staged_upgrade, [UPDATER], 0),
    "moved-archive": (moved_archive, [UPDATER], 0),
    "group-boot1": (group_with_boot1, [UPDATER, "-g"], 0),
    "reboot-commands": (reboot_commands, ["/bin/sh", "-c", "cd /patch && exec /probe/orba_probe reboot_replace"], 0),
    "volume-patch": (patch_in_the_volume, [f"{VOLUME_PATCH}/updater"], 0),
    "volume-patch-archive": (archive_in_the_volume, [f"{VOLUME_PATCH}/updater"], 0),
    "pre-hooks-then-failed": (pre_hooks_then_a_failed_upgrade,
                              ["/bin/sh", "-c", f"{UPDATER} -k pre || exit 99; exec {UPDATER}"], 7),
    "peer-disk-info": (peer_disk_information, [UPDATER, "-k", "pre"], 0),
    "installer": (installer_upgrade, [UPDATER], 0),
})


# What a road is there for, asserted on what the run left: a road that traced a failed step in its place
# would hold its list of names with the step's confirmations never run.
DONE = {
    "pre-hooks-then-failed": legacy_vault_put_back,
    "installer": installed_with_its_recovery_patch,
}


def traced(sb, argv):
    strace = f"strace -f -qq -y -s 32 -o {TRACE} -e signal=none -e trace={CALLS} "
    return sb.run(["/bin/sh", "-c", strace + shared.command_line(argv)], env=shared.NO_LEAK_CHECK, timeout=600)


def tolerated(mode, name, what):
    """A loss the program is built to bear: the rest of the backup folder once its mark's removal is on
    the device (a folder without its mark is never restored from). And the one confirmation no road can
    have by the rule, named with its reason in UNREACHABLE."""
    if (mode, name, what) in UNREACHABLE:
        return True
    return what == "its removal" and (name == BACKUP or name.startswith(BACKUP + "/"))


BACKUP = "/volume1/orbab@ckup"

# The passive node's role record is renamed into place by a shell fragment the HA handler runs: dd syncs
# the data through its own descriptor, but no tool of the fragment keeps the folder's descriptor across
# the mv and syncs through it (sync and sync -f open the folder by name afterwards).
_ROLE_RECORD = "a shell fragment on the HA peer cannot hold a folder descriptor across mv"
UNREACHABLE = {
    ("passive-start", "/var/lib/ha/ha.upg", "its folder"): _ROLE_RECORD,
    ("passive-start", temporary("/var/lib/ha/ha.upg"), "its folder"): _ROLE_RECORD,
}


@pytest.mark.parametrize("mode", sorted(MODES))
def test_every_lasting_write_of_a_run_is_asked_of_the_device(tmp_path, mode):
    make_world, argv, code = MODES[mode]
    sb, aux = shared.new_sandbox(tmp_path, "sb")
    try:
        make_world(sb, aux)
        runs = Runs(sb)
        run = traced(sb, argv)
        assert run.exit == code, run
        if mode in DONE:
            DONE[mode](sb, run)
        runs.read(sb.read(TRACE).decode("latin-1"))
    finally:
        sb.close()
    # A replacement the road is there to make, by the run that makes it (its check is the one the
    # uncovered names below must not lack).
    missing = [move for move in MOVES.get(mode, []) if move not in runs.moves]
    assert missing == [], f"{mode} never renamed {missing}: {runs.moves}"
    lacking = sorted(set(folded(runs.entries)) - set(WRITTEN[mode]))
    assert lacking == [], f"{mode} wrote names the list lacks: {lacking}"
    # The list is the road's whole list: a name it no longer writes (or that the reading of the trace
    # lost track of) leaves a stale entry that would hide a later write at that name.
    stale = sorted(set(WRITTEN[mode]) - set(folded(runs.entries)))
    assert stale == [], f"{mode} no longer wrote names the list holds: {stale}"
    uncovered = {name: [w for w in what if not tolerated(mode, name, w)] for name, what in folded(runs.uncovered()).items()}
    uncovered = {n: w for n, w in uncovered.items() if w}
    assert uncovered == {}, f"{mode} left writes that no check covered: {uncovered}"



# ------------------------------------------------------------------ the failing device's table

# Each road writes what must last onto a device that fails from a moment on: the run ends 0 only with the
# bytes on the device, and otherwise leaves the old files whole (and fails as its road fails). A row
# gives the run's exit, the road's code of failure (None: any; a tuple: one of them), what stands now and
# what stood before and what the run was to leave ({what: bytes}).

def kernel(kb):
    return os.urandom(kb * 1024)


def small_update(sb, tmp_path):
    world.ordinary(sb)
    new = kernel(300)
    world.write_patch(sb, boot=dict(world.NEW_BOOT, zImage=new))
    disk = failing_device.failing(sb, "/dev/orbaboot2")
    # The device fails the install's writes, and works again by the time saved files are put back.
    failing_device.moments(sb, "/bin/cp", [("P:40", "zImage /tmp/bootmnt", disk.fill),
                                           (None, "orbab@ckup/zImage /tmp/bootmnt/zImage", disk.heal)])
    run = sb.run([UPDATER, "-r", "/volume1"])
    return run, disk, 16, {"zImage": disk.on_device("zImage")}, {"zImage": world.OLD_BOOT["zImage"]}, {"zImage": new}


def system_world(sb, archive, boot=world.NEW_BOOT, system_files=None):
    """The ordinary world with a system partition and a system archive (as with_system_partition)."""
    world.ordinary(sb)
    sb.system_partition(files=dict({"etc.defaults/VERSION": sb.keyvalue_text(world.SYSTEM_VERSION)},
                                   **(system_files or {})))
    world.write_patch(sb, boot=boot, extra={"hda1.tgz": archive})
    sb.write("/patch/checksum.orba", patch_list(sb, boot))
    sb.write("/patch/packages/pkg.spk", b"package")


def moved_archive(sb, tmp_path):
    """The volume has no room to unpack; the moved archive fails on the device, its list beside it does
    not (there is room for that much)."""
    archive = lzma.compress(kernel(256), format=lzma.FORMAT_XZ)
    disk = failing_device.failing(sb, "/volume1")
    system_world(sb, archive)
    failing_device.moments(sb, "/usr/bin/cksum", [(None, "hda1.tgz", disk.fill_leaving(64))])
    run = sb.run([UPDATER])
    now = {"staged": disk.on_device("OrbaUpgrade.tar.gz"), "patch's": sb.read("/patch/hda1.tgz"),
           "boot2": sb.boot2.files()}
    return run, disk, 26, now, {"patch's": archive, "boot2": sb.boot2.files_before()}, \
        {"staged": archive, "boot2": world.expected_boot2()}


def backup_killed_and_rerun(sb, tmp_path):
    """The volume fails the backup's writes; the run either fails its backup (15, nothing installed)
    or is killed in the install, the machine restarts (the volume reads back what it holds, and works
    again), and the rerun fails at the BIOS and rolls back from whatever backup it keeps or makes."""
    old = dict(world.OLD_BOOT, zImage=kernel(200), **{"rd.gz": kernel(200)})
    world.ordinary(sb, old_boot=old)
    disk = failing_device.failing(sb, "/volume1")
    failing_device.moments(sb, "/bin/cp", [("P:30", "zImage /volume1/orbab@ckup", disk.fill),
                                           ("P:40", "-- rd.gz /tmp/bootmnt", faults.KILL_UPDATER)])
    first = sb.run(["/bin/sh", "-c", f"echo $$ > {faults.VICTIM}; exec {UPDATER}"])
    assert first.exit in (137, 15), first
    if first.exit == 15:
        assert first.logged("fail to backup images. write out") and sb.boot2.files() == sb.boot2.files_before(), first
    # The kill was the first run's moment: the rerun's own install is not cut short.
    assert failing_device.moments_met(sb, 2)[0], first
    sb.write("/run/.moment.1", b"")
    disk.power_cut()
    sb.write("/patch/bios.ROM", b"rom")
    run = sb.run([UPDATER])
    names = ("zImage", "rd.gz")
    now = {n: sb.boot2.read(n) for n in names}
    # The volume lost blocks it never took: where a saved file's inode was among them, the rerun cannot
    # save into the folder ("Structure needs cleaning") and fails its backup before installing.
    return run, disk, (21, 15), now, {n: old[n] for n in names}, {n: world.NEW_BOOT[n] for n in names}


def group_copy_to_boot1(sb, tmp_path):
    world.ordinary(sb)
    old = {"EFI/boot/grub.conf": b"grub\n", "zImage": world.OLD_BOOT["zImage"], "rd.gz": world.OLD_BOOT["rd.gz"]}
    sb.boot_partition(1, files=old, size_kb=2048)
    new = dict(world.NEW_BOOT, **{"rd.gz": kernel(200)})
    world.write_patch(sb, boot=new)
    sb.write("/patch/.update_orbaboot1", b"")
    sb.write("/patch/grub.conf", b"new grub conf\n")
    disk = failing_device.failing(sb, "/dev/orbaboot1")
    run = sb.run(["/bin/sh", "-c", failing_device.held_at([UPDATER, "-g"], "mount", [disk], path="/dev/orbaboot1")])
    now = {n: disk.on_device(n) for n in old}
    return run, disk, 21, now, old, {"EFI/boot/grub.conf": b"new grub conf\n", "zImage": new["zImage"],
                                     "rd.gz": new["rd.gz"]}


def migration_copy(sb, tmp_path):
    """A dual-head model: the recovery patch on the system partition is replaced by the new boot files."""
    older = b"older recovery kernel\n" * 64
    boot = dict(world.NEW_BOOT, zImage=kernel(200))
    system_world(sb, ARCHIVE, boot=boot, system_files={".orba/patch/zImage": older})
    sb.orbainfo({"unique": world.MODEL, "support_dual_head": "yes"})
    disk = failing_device.failing(sb, "/dev/sda1")
    run = sb.run(["/bin/sh", "-c", failing_device.held_at([UPDATER], "mount", [disk], path="/dev/sda1")])
    now = {"zImage": disk.on_device(".orba/patch/zImage")}
    return run, disk, 61, now, {"zImage": older}, {"zImage": boot["zImage"]}


COMMANDS = ("reboot", "poweroff", "halt")


def reboot_commands(sb, tmp_path):
    """The reboot, poweroff and halt commands replaced on a full system device (the probe runs the
    replacement as the upgrade does; it prints its status)."""
    sbin = tmp_path / "sbin"
    sbin.mkdir()
    old = {n: b"#!/bin/sh\necho old %s\n" % n.encode() for n in COMMANDS}
    for name, data in old.items():
        (sbin / name).write_bytes(data)
        (sbin / name).chmod(0o755)
    updater = (sandbox_module.BUILD_DIR / "updater" / "updater").read_bytes()
    disk = failing_device.failing_folder(sb, "/sbin", sbin, size_kb=len(updater) // 1024 + 4096)
    disk.fill_now()
    run = sb.run(["/bin/sh", "-c", "cd /patch && /probe/orba_probe reboot_replace"])
    run.exit = int(run.stdout.decode().split()[-1]) if run.stdout.split() else run.exit
    now = {n: disk.on_device(n) for n in COMMANDS}
    return run, disk, None, now, old, {"reboot": updater, "poweroff": old["reboot"], "halt": old["reboot"]}


def bootloader_configuration(sb, tmp_path):
    """-f: a newer boot-loader configuration for boot partition 1, which is full from the start."""
    old_conf = b"menuentry 'JXM' { linux /zImage.old }\n"
    conf = factory_bios.CONF + b"# " + b"x" * 65536 + b"\n"
    factory_bios.factory(sb, conf=conf, partition=False)
    sb.boot_partition(1, files={"EFI/boot/grub.conf": factory_bios.GRUB, "GRUB_VER": factory_bios.grub_ver(3),
                                "EFI/boot/OrbaBootLoader.conf": old_conf}, size_kb=1024)
    disk = failing_device.failing(sb, "/dev/orbaboot1")
    disk.fill_now()
    run = sb.run([UPDATER, "-f", "/patch"])
    name = "EFI/boot/OrbaBootLoader.conf"
    return run, disk, None, {name: disk.on_device(name)}, {name: old_conf}, {name: conf}


def vault(sb, held, path):
    """The pre hooks re-seal a vault that an old system sealed with the legacy key."""
    hw.build(sb, 23722)
    old = hook_runs.legacy_vault(sb)
    disk = failing_device.failing(sb, "/dev/orbaboot2")
    dev = VaultDevice("2010ABN123456", ["001132aabbcc"], hw.CPUINFO, cpu_identity(sb))
    new = seal(hook_runs.PLAIN, current_key(dev), nonce(dev))
    run = sb.run(["/bin/sh", "-c", failing_device.held_at([UPDATER, "-k", "pre"], held, [disk], path=path)])
    # The hook's own failure is logged, and the run goes on to the next hook: then the vault was not
    # re-sealed, and stays as it was.
    run.exit = 1 if run.exit == 0 and run.logged("failed to execute action: 23722") else run.exit
    now = {"vault": disk.on_device("Sone.9"), "legacy copy": disk.on_device("Sone.9.legacy-key")}
    return run, disk, None, now, {"vault": old}, {"vault": new, "legacy copy": old}


def vault_reseal(sb, tmp_path):
    """The legacy copy saved; the device fails from then on, as the vault is sealed anew."""
    road = vault(sb, "rename", None)
    assert "Sone.9.legacy-key" in (failing_device.held_call(sb) or ""), road[0]
    return road


def vault_legacy_marker(sb, tmp_path):
    """The device fails from the moment the legacy copy's marker is made, before the copy is saved."""
    return vault(sb, "openat", "/run/updater.legacy-vault")


def unpacked_archive(sb, tmp_path):
    """-x unpacks the archive onto a volume that fails the unpacked tree."""
    disk = failing_device.failing(sb, "/volume1")
    system_world(sb, ARCHIVE)
    failing_device.moments(sb, "/usr/bin/xz", [(None, "hda1.tgz", disk.fill_leaving(64))])
    run = sb.run([UPDATER, "-x"])
    now = {"staged": disk.on_device("OrbaUpgrade.tar"), "boot2": sb.boot2.files()}
    return run, disk, 26, now, {"boot2": sb.boot2.files_before()}, {"staged": faults.SYSTEM_TREE,
                                                                    "boot2": world.expected_boot2()}


FAILING_ROADS = {
    "small update (-r)": small_update,
    "archive moved to the volume": moved_archive,
    "boot-file backup and its mark, killed and rerun": backup_killed_and_rerun,
    "-g copy to boot partition 1": group_copy_to_boot1,
    "migration copy": migration_copy,
    "reboot commands": reboot_commands,
    "vault's legacy-copy marker": vault_legacy_marker,
    "-f boot-loader configuration": bootloader_configuration,
    "vault re-sealed": vault_reseal,
    "archive unpacked on the volume": unpacked_archive,
}


@pytest.mark.parametrize("road", FAILING_ROADS)
def test_a_failing_device_ends_a_run_0_only_with_the_bytes_on_it(sandbox, tmp_path, road):
    run, disk, failure, now, old, new = FAILING_ROADS[road](sandbox, tmp_path)
    assert disk.filled(), run
    if run.exit == 0:
        assert {k: now.get(k) for k in new} == new, f"ended 0 without the bytes on the device: {run!r}"
    else:
        assert {k: now.get(k) for k in old} == old, f"the old files are not whole: {run!r}"
        assert failure is None or run.exit in (failure if isinstance(failure, tuple) else (failure,)), run
    disk.healed()

# The renames of one name over another a road is there to make: (from, to, the run of the trace, 1 the first).
MOVES = {
    "pre-hooks-then-failed": [("/dev/orbaboot2:Sone.9.legacy-key", "/dev/orbaboot2:Sone.9", 2)],
    "installer": [("/dev/sda1:.orba/patch.new", "/dev/sda1:.orba/patch", 1)],
}

# What the runs wrote, renamed or removed on lasting filesystems, mode by mode (a name on a partition
# mounted by the run is named by its device; XXXXXX stands for the random part of a temporary name).
WRITTEN = {
    "bios": ["/var/log/orbaupdate.log"],
    "cluster-refused": ["/var/log/orbaupdate.log"],
    "decompress": ["/dev/orbaboot2:checksum.orba", "/dev/orbaboot2:grub_cksum.orba", "/dev/orbaboot2:rd.gz",
                   "/dev/orbaboot2:zImage", "/var/log/orbaupdate.log", "/volume1/orbab@ckup",
                   "/volume1/orbab@ckup/.installed-VERSION", temporary("/volume1/orbab@ckup/.installed-VERSION"),
                   "/volume1/orbab@ckup/.partition-files", temporary("/volume1/orbab@ckup/.partition-files"),
                   "/volume1/orbab@ckup/checksum.orba", "/volume1/orbab@ckup/grub_cksum.orba",
                   "/volume1/orbab@ckup/rd.gz", "/volume1/orbab@ckup/zImage"],
    "disk-check": ["/var/log/orbaupdate.log"],
    "enclosure-fails": ["/dev/orbaboot2:checksum.orba", temporary("/dev/orbaboot2:checksum.orba"),
                        "/dev/orbaboot2:grub_cksum.orba", temporary("/dev/orbaboot2:grub_cksum.orba"),
                        "/dev/orbaboot2:rd.gz", temporary("/dev/orbaboot2:rd.gz"), "/dev/orbaboot2:zImage",
                        temporary("/dev/orbaboot2:zImage"), "/usr/orba/etc/encFWUpdateRecord",
                        temporary("/usr/orba/etc/encFWUpdateRecord"), "/var/encFWUpdateFailList",
                        temporary("/var/encFWUpdateFailList"), "/var/log/orbaupdate.log", "/volume1/orbab@ckup",
                        "/volume1/orbab@ckup/.installed-VERSION", temporary("/volume1/orbab@ckup/.installed-VERSION"),
                        "/volume1/orbab@ckup/.partition-files", temporary("/volume1/orbab@ckup/.partition-files"),
                        "/volume1/orbab@ckup/checksum.orba", "/volume1/orbab@ckup/grub_cksum.orba",
                        "/volume1/orbab@ckup/rd.gz", "/volume1/orbab@ckup/zImage"],
    "factory": ["/dev/orbaboot1:EFI/boot/OrbaBootLoader.conf", temporary("/dev/orbaboot1:EFI/boot/OrbaBootLoader.conf"),
                "/var/log/orbaupdate.log"],
    "group-boot1": ["/dev/orbaboot1:EFI/boot/grub.conf", temporary("/dev/orbaboot1:EFI/boot/grub.conf"),
                    "/dev/orbaboot1:rd.gz", temporary("/dev/orbaboot1:rd.gz"), "/dev/orbaboot1:zImage",
                    temporary("/dev/orbaboot1:zImage"), "/dev/orbaboot2:checksum.orba", "/dev/orbaboot2:grub_cksum.orba",
                    "/dev/orbaboot2:rd.gz", "/dev/orbaboot2:zImage", "/var/log/orbaupdate.log"],
    "group-emmc": ["/dev/orbaboot2:checksum.orba", "/dev/orbaboot2:grub_cksum.orba", "/dev/orbaboot2:rd.gz",
                   "/dev/orbaboot2:zImage", "/var/log/orbaupdate.log"],
    "letter-s": ["/dev/orbaboot2:checksum.orba", "/dev/orbaboot2:grub_cksum.orba", "/dev/orbaboot2:rd.gz",
                 "/dev/orbaboot2:zImage", "/var/log/orbaupdate.log", "/volume1/orbab@ckup",
                 "/volume1/orbab@ckup/.installed-VERSION", temporary("/volume1/orbab@ckup/.installed-VERSION"),
                 "/volume1/orbab@ckup/.partition-files", temporary("/volume1/orbab@ckup/.partition-files"),
                 "/volume1/orbab@ckup/checksum.orba", "/volume1/orbab@ckup/grub_cksum.orba",
                 "/volume1/orbab@ckup/rd.gz", "/volume1/orbab@ckup/zImage"],
    "moved-archive": ["/dev/orbaboot2:checksum.orba", "/dev/orbaboot2:grub_cksum.orba", "/dev/orbaboot2:rd.gz",
                      "/dev/orbaboot2:zImage", "/dev/sda1:.orba/patch", "/dev/sda1:.orba/patch.new",
                      "/dev/sda1:.orba/patch.new/VERSION", "/dev/sda1:.orba/patch.new/checksum.orba",
                      "/dev/sda1:.orba/patch.new/grub_cksum.orba", "/dev/sda1:.orba/patch.new/rd.gz",
                      "/dev/sda1:.orba/patch.new/updater", "/dev/sda1:.orba/patch.new/zImage",
                      "/var/log/orbaupdate.log", "/volume1/.OrbaUpgradePackages.new",
                      "/volume1/.OrbaUpgradePackages.new/pkg.spk", "/volume1/OrbaUpgrade.tar.gz",
                      temporary("/volume1/OrbaUpgrade.tar.gz"), "/volume1/OrbaUpgradePackages", "/volume1/checksum.orba",
                      "/volume1/orbab@ckup", "/volume1/orbab@ckup/.installed-VERSION",
                      temporary("/volume1/orbab@ckup/.installed-VERSION"), "/volume1/orbab@ckup/.partition-files",
                      temporary("/volume1/orbab@ckup/.partition-files"), "/volume1/orbab@ckup/checksum.orba",
                      "/volume1/orbab@ckup/grub_cksum.orba", "/volume1/orbab@ckup/rd.gz", "/volume1/orbab@ckup/zImage"],
    "never-verified": ["/dev/orbaboot2:checksum.orba", temporary("/dev/orbaboot2:checksum.orba"),
                       "/dev/orbaboot2:grub_cksum.orba", temporary("/dev/orbaboot2:grub_cksum.orba"),
                       "/dev/orbaboot2:rd.gz", temporary("/dev/orbaboot2:rd.gz"), "/dev/orbaboot2:zImage",
                       temporary("/dev/orbaboot2:zImage"), "/var/log/orbaupdate.log", "/volume1/orbab@ckup",
                       "/volume1/orbab@ckup/.installed-VERSION", temporary("/volume1/orbab@ckup/.installed-VERSION"),
                       "/volume1/orbab@ckup/.partition-files", temporary("/volume1/orbab@ckup/.partition-files"),
                       "/volume1/orbab@ckup/checksum.orba", "/volume1/orbab@ckup/grub_cksum.orba",
                       "/volume1/orbab@ckup/rd.gz", "/volume1/orbab@ckup/zImage"],
    "passive-start": ["/var/lib/ha/ha.upg", "/var/lib/ha/ha.upg.XXXXXX"],
    "patch-check": [],
    "post-hooks": ["/var/log/orbaupdate.log"],
    "pre-hooks": ["/dev/orbaboot2:Sone.9", temporary("/dev/orbaboot2:Sone.9"), "/dev/orbaboot2:Sone.9.legacy-key",
                  temporary("/dev/orbaboot2:Sone.9.legacy-key"), "/var/log/orbaupdate.log"],
    "pre-hooks-ha": ["/var/log/orbaupdate.log"],
    "precheck": ["/var/log/orbaupdate.log"],
    "reboot-commands": ["/usr/sbin/.halt.new", "/usr/sbin/.poweroff.new", "/usr/sbin/.reboot.new", "/usr/sbin/halt",
                        "/usr/sbin/poweroff", "/usr/sbin/reboot"],
    "recovery-check": ["/var/log/orbaupdate.log"],
    "refused": ["/var/log/orbaupdate.log"],
    "small-update": ["/dev/orbaboot2:grub_cksum.orba", "/dev/orbaboot2:rd.gz", "/dev/orbaboot2:zImage",
                     "/var/log/orbaupdate.log", "/volume1/orbab@ckup", "/volume1/orbab@ckup/.installed-VERSION",
                     temporary("/volume1/orbab@ckup/.installed-VERSION"), "/volume1/orbab@ckup/.partition-files",
                     temporary("/volume1/orbab@ckup/.partition-files"), "/volume1/orbab@ckup/checksum.orba",
                     "/volume1/orbab@ckup/grub_cksum.orba", "/volume1/orbab@ckup/rd.gz", "/volume1/orbab@ckup/zImage"],
    "staged-upgrade": ["/dev/orbaboot2:checksum.orba", "/dev/orbaboot2:grub_cksum.orba", "/dev/orbaboot2:rd.gz",
                       "/dev/orbaboot2:zImage", "/dev/sda1:.orba/patch", "/dev/sda1:.orba/patch.new",
                       "/dev/sda1:.orba/patch.new/VERSION", "/dev/sda1:.orba/patch.new/checksum.orba",
                       "/dev/sda1:.orba/patch.new/grub_cksum.orba", "/dev/sda1:.orba/patch.new/rd.gz",
                       "/dev/sda1:.orba/patch.new/updater", "/dev/sda1:.orba/patch.new/zImage",
                       "/var/log/orbaupdate.log", "/volume1/.OrbaUpgradePackages.new",
                       "/volume1/.OrbaUpgradePackages.new/pkg.spk", "/volume1/OrbaUpgrade.tar",
                       "/volume1/OrbaUpgradePackages", "/volume1/checksum.orba", "/volume1/orbab@ckup",
                       "/volume1/orbab@ckup/.installed-VERSION", temporary("/volume1/orbab@ckup/.installed-VERSION"),
                       "/volume1/orbab@ckup/.partition-files", temporary("/volume1/orbab@ckup/.partition-files"),
                       "/volume1/orbab@ckup/checksum.orba", "/volume1/orbab@ckup/grub_cksum.orba",
                       "/volume1/orbab@ckup/rd.gz", "/volume1/orbab@ckup/zImage"],
    "staging-fails": ["/dev/orbaboot2:checksum.orba", temporary("/dev/orbaboot2:checksum.orba"),
                      "/dev/orbaboot2:grub_cksum.orba", temporary("/dev/orbaboot2:grub_cksum.orba"), "/dev/orbaboot2:rd.gz",
                      temporary("/dev/orbaboot2:rd.gz"), "/dev/orbaboot2:zImage", temporary("/dev/orbaboot2:zImage"),
                      "/var/log/orbaupdate.log", "/volume1/OrbaUpgrade.tar", "/volume1/orbab@ckup",
                      "/volume1/orbab@ckup/.installed-VERSION", temporary("/volume1/orbab@ckup/.installed-VERSION"),
                      "/volume1/orbab@ckup/.partition-files", temporary("/volume1/orbab@ckup/.partition-files"),
                      "/volume1/orbab@ckup/checksum.orba", "/volume1/orbab@ckup/grub_cksum.orba",
                      "/volume1/orbab@ckup/rd.gz", "/volume1/orbab@ckup/zImage"],
    "volume-patch": ["/dev/orbaboot2:checksum.orba", "/dev/orbaboot2:grub_cksum.orba", "/dev/orbaboot2:rd.gz",
                     "/dev/orbaboot2:zImage", "/dev/sda1:.orba/patch", "/dev/sda1:.orba/patch.new",
                     "/dev/sda1:.orba/patch.new/VERSION", "/dev/sda1:.orba/patch.new/checksum.orba",
                     "/dev/sda1:.orba/patch.new/grub_cksum.orba", "/dev/sda1:.orba/patch.new/rd.gz",
                     "/dev/sda1:.orba/patch.new/updater", "/dev/sda1:.orba/patch.new/zImage",
                     "/var/log/orbaupdate.log", "/volume1/OrbaUpgrade.tar.gz", "/volume1/OrbaUpgradePackages",
                     "/volume1/checksum.orba", "/volume1/orbab@ckup", "/volume1/orbab@ckup/.installed-VERSION",
                     temporary("/volume1/orbab@ckup/.installed-VERSION"), "/volume1/orbab@ckup/.partition-files",
                     temporary("/volume1/orbab@ckup/.partition-files"), "/volume1/orbab@ckup/checksum.orba",
                     "/volume1/orbab@ckup/grub_cksum.orba", "/volume1/orbab@ckup/rd.gz", "/volume1/orbab@ckup/zImage",
                     "/volume1/upd@te/hda1.tgz", "/volume1/upd@te/packages"],
    "volume-patch-archive": ["/dev/orbaboot2:checksum.orba", "/dev/orbaboot2:grub_cksum.orba", "/dev/orbaboot2:rd.gz",
                             "/dev/orbaboot2:zImage", "/dev/sda1:.orba/patch", "/dev/sda1:.orba/patch.new",
                             "/dev/sda1:.orba/patch.new/VERSION", "/dev/sda1:.orba/patch.new/checksum.orba",
                             "/dev/sda1:.orba/patch.new/grub_cksum.orba", "/dev/sda1:.orba/patch.new/rd.gz",
                             "/dev/sda1:.orba/patch.new/updater", "/dev/sda1:.orba/patch.new/zImage",
                             "/var/log/orbaupdate.log", "/volume1/OrbaUpgrade.tar.gz", "/volume1/checksum.orba",
                             "/volume1/orbab@ckup", "/volume1/orbab@ckup/.installed-VERSION",
                             temporary("/volume1/orbab@ckup/.installed-VERSION"),
                             "/volume1/orbab@ckup/.partition-files",
                             temporary("/volume1/orbab@ckup/.partition-files"), "/volume1/orbab@ckup/checksum.orba",
                             "/volume1/orbab@ckup/grub_cksum.orba", "/volume1/orbab@ckup/rd.gz",
                             "/volume1/orbab@ckup/zImage", "/volume1/upd@te/hda1.tgz"],
    "pre-hooks-then-failed": ["/dev/orbaboot2:Sone.9", temporary("/dev/orbaboot2:Sone.9"),
                              "/dev/orbaboot2:Sone.9.legacy-key", temporary("/dev/orbaboot2:Sone.9.legacy-key"),
                              "/var/log/orbaupdate.log"],
    "peer-disk-info": ["/var/lib/ha/info_hd.remote", temporary("/var/lib/ha/info_hd.remote"),
                       "/var/log/orbaupdate.log"],
    "installer": ["/dev/orbaboot2:checksum.orba", "/dev/orbaboot2:grub_cksum.orba", "/dev/orbaboot2:rd.gz",
                  "/dev/orbaboot2:zImage", "/dev/sda1:.orba/patch", "/dev/sda1:.orba/patch.new",
                  "/dev/sda1:.orba/patch.new/VERSION", "/dev/sda1:.orba/patch.new/checksum.orba",
                  "/dev/sda1:.orba/patch.new/grub_cksum.orba", "/dev/sda1:.orba/patch.new/rd.gz",
                  "/dev/sda1:.orba/patch.new/updater", "/dev/sda1:.orba/patch.new/zImage", "/var/log/orbaupdate.log",
                  "/volume1/orbab@ckup", "/volume1/orbab@ckup/.installed-VERSION",
                  temporary("/volume1/orbab@ckup/.installed-VERSION"), "/volume1/orbab@ckup/.partition-files",
                  temporary("/volume1/orbab@ckup/.partition-files"), "/volume1/orbab@ckup/checksum.orba",
                  "/volume1/orbab@ckup/grub_cksum.orba", "/volume1/orbab@ckup/rd.gz", "/volume1/orbab@ckup/zImage"],
    "upgrade": ["/dev/orbaboot2:checksum.orba", "/dev/orbaboot2:grub_cksum.orba", "/dev/orbaboot2:rd.gz",
                "/dev/orbaboot2:zImage", "/var/log/orbaupdate.log", "/volume1/orbab@ckup",
                "/volume1/orbab@ckup/.installed-VERSION", temporary("/volume1/orbab@ckup/.installed-VERSION"),
                "/volume1/orbab@ckup/.partition-files", temporary("/volume1/orbab@ckup/.partition-files"),
                "/volume1/orbab@ckup/checksum.orba", "/volume1/orbab@ckup/grub_cksum.orba", "/volume1/orbab@ckup/rd.gz",
                "/volume1/orbab@ckup/zImage"],
}
