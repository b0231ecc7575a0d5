"""A user's process inside the mounted boot partition. While a boot partition is mounted at /tmp/bootmnt,
its root folder (0755) lets any user in, and a shell of theirs working there keeps every unmount of it
busy. The run detaches such a mount and goes on as it would without the user; the next mount of the
partition then shares the held mount's filesystem and its page cache, and the verification still reads
the boot files back from the device.

The user is uid 1000, whose shell waits for the moment, goes into /tmp/bootmnt and stays there while the
runs of one sandbox go on (all of them in one mount namespace, as on one machine). Root's side of the
moment is a stand-in the run calls with the partition mounted: the system dump the install's sync runs
(the first mount), or the first cksum that the verification feeds a boot file (the verification's remount)."""

import os

import pytest

import failing_device
import upgrade_world as world
from test_upgrade_faults import trap
from test_rollback import failing_bios
from test_boot_writes import IN_PLACE_ONLY, SAVED, SAVED_DIR, group_world
from hooks_vault import current_key, legacy_key, nonce, seal, unseal
from test_factory_bios import CONF, factory, verified_partition
from test_hooks_vault import PLAIN, device
from test_staging import STAGED

UPDATER = "/patch/updater"
USER = "setpriv --reuid=1000 --regid=1000 --clear-groups"
ENTER = "/run/.user.enter"
ENTERED = "/run/.user.entered"
INSIDE = "/tmp/.user.inside"
DUMP = "/usr/orba/sbin/orba_system_dump"
BUSY = "/tmp/bootmnt is busy, detached"

# uid 1000's shell: at the moment it goes into the mounted partition, lists what it sees and stays.
USER_SHELL = f"until [ -e {ENTER} ]; do sleep 0.05; done; cd /tmp/bootmnt && ls > {INSIDE} && exec sleep 3600"

# Root's side of the moment, once: the user is let in and is inside before the run goes on.
LET_IN = f"""if mkdir {ENTERED} 2>/dev/null; then
    touch {ENTER}; i=0; until [ -s {INSIDE} ] || [ $i -ge 600 ]; do sleep 0.05; i=$((i+1)); done
fi
"""

# The target system's cksum, letting the user in at the first boot file the verification reads back
# from the device and feeds it on its standard input (it then names no file).
CKSUM_LETTING_IN = f"""case "$*" in "-o 3")
{LET_IN};; esac
case "$1" in -o) shift 2;; -o3) shift;; esac
exec /.orba/real/cksum "$@"
"""

# Another program of the system left the partition mounted, and the user is inside that mount.
LEFT_OVER_HELD = """mkdir -p /tmp/bootmnt && mount -t ext2 {options} {device} /tmp/bootmnt
""" + LET_IN


def enter_at(sb, moment):
    if moment == "first mount":
        sb.tool(DUMP, sh=LET_IN)
    else:
        sb.tool("/usr/bin/cksum", sh=CKSUM_LETTING_IN)


def runs(sb, argv, count=2, before="", shell=USER_SHELL):
    """The user's shell, then `count` runs of argv one after the other while the user stays: {"run1":
    exit, "progress1": the progress file after it, ..., "stayed": whether the user's shell is still
    there at the end}, and the driver's Run."""
    line = " ".join(argv)
    steps = "".join(f'{line}; echo "run{n} $?"; echo "progress{n} $(cat /tmp/update.progress 2>/dev/null)"\n'
                    for n in range(1, count + 1))
    script = f"""{USER} /bin/sh -c '{shell}' </dev/null >/dev/null 2>&1 & user=$!
{before}{steps}kill -0 $user 2>/dev/null && echo "stayed yes"
kill $user
"""
    sb.write("/root/busy.sh", script)
    run = sb.run(["/bin/sh", "/root/busy.sh"], timeout=900)
    out = {}
    for text in run.stdout.decode().splitlines():
        key, _, value = text.partition(" ")
        # "R:0" of "R:0:      " (the file is rewritten in place); None when there was none
        out[key] = ":".join(value.split(":")[:2]) or None if key.startswith("progress") else value
    return out, run


def user_was_inside(sb, out, run):
    seen = (sb.read(INSIDE) or b"").decode().split()
    assert "zImage" in seen or "GRUB_VER" in seen, run
    assert out.get("stayed") == "yes", run


def upgraded(sb):
    assert sb.boot2.files() == world.expected_boot2()


def small_updated(sb):
    files = dict(world.expected_boot2(), **{"checksum.orba": sb.boot2.files_before()["checksum.orba"]})
    assert sb.boot2.files() == files


def rolled_back(sb):
    assert sb.boot2.files() == sb.boot2.files_before()
    assert not any(sb.exists(f"/volume1/{n}") for n in STAGED)


def staging_fails(sb):
    world.ordinary(sb)
    world.write_patch(sb, extra={"hda1.tgz": b"not an xz stream"})


# mode: the world, the run's arguments, its own result and progress, and what the partition holds after.
MODES = {
    "ordinary": (world.ordinary, [], "0", "R:0", upgraded),
    "-x": (world.ordinary, ["-x"], "0", "R:0", upgraded),
    "-g": (world.ordinary, ["-g"], "0", "R:0", upgraded),
    "-r": (world.ordinary, ["-r", "/volume1"], "0", "R:0", small_updated),
    "staging fails": (staging_fails, [], "26", "C:-26", rolled_back),
}
ROWS = [(mode, moment) for mode in MODES for moment in ("first mount", "verification")
        if not (mode == "-r" and moment == "verification")]  # a small update never verifies


@pytest.mark.parametrize("mode, moment", ROWS, ids=[f"{m} at the {t}" for m, t in ROWS])
def test_a_user_inside_the_boot_partition_changes_no_runs_result(sandbox, mode, moment):
    make, args, code, progress, after = MODES[mode]
    make(sandbox)
    enter_at(sandbox, moment)
    out, run = runs(sandbox, [UPDATER] + args)
    assert (out.get("run1"), out.get("progress1")) == (code, progress), run
    assert (out.get("run2"), out.get("progress2")) == (code, progress), run
    user_was_inside(sandbox, out, run)
    assert run.logged(BUSY), run
    assert not run.logged("fail to unlock boot partition"), run
    assert not run.logged("fail to rollback flash (mount)"), run
    assert not run.logged("failed to verify images"), run
    after(sandbox)


def vault(sb, tmp_path):
    dev = device(sb, tmp_path)
    sb.boot_partition(2, files={"Sone.9": seal(PLAIN, legacy_key(dev), nonce(dev)), "zImage": b"kernel"})
    return dev


def vault_resealed(sb, dev, run):
    assert unseal(sb.boot2.read("Sone.9"), current_key(dev), nonce(dev)) == PLAIN, run
    assert run.logged("new vault, skip update"), run  # the second run found it done


def factory_world(sb, tmp_path):
    factory(sb)


def configuration_copied(sb, _, run):
    assert sb.boot1.read("EFI/boot/OrbaBootLoader.conf") == CONF, run
    assert not run.logged("Failed to mount factory partition"), run


def upgrade_world(sb, tmp_path):
    world.ordinary(sb)


def upgrade_done(sb, _, run):
    upgraded(sb)


# task: the world, the run's arguments, the partition left mounted and how, and what the runs did.
# A filesystem left read-only is never mounted writable beside itself while the user keeps it.
LEFT_OVER = {
    "-k pre": (vault, ["-k", "pre"], "/dev/orbaboot2", "", vault_resealed),
    "-f": (factory_world, ["-f", "/patch"], "/dev/orbaboot1", "", configuration_copied),
    "upgrade, left read-only": (upgrade_world, [], "/dev/orbaboot2", "-o ro", upgrade_done),
}


@pytest.mark.parametrize("task", LEFT_OVER)
def test_a_left_over_mount_a_user_holds_is_detached_before_the_runs_mount(sandbox, tmp_path, task):
    make, args, dev, options, done = LEFT_OVER[task]
    made = make(sandbox, tmp_path)
    out, run = runs(sandbox, [UPDATER] + args, before=LEFT_OVER_HELD.format(device=dev, options=options))
    assert (out.get("run1"), out.get("run2")) == ("0", "0"), run
    user_was_inside(sandbox, out, run)
    done(sandbox, made, run)
    assert run.logged(f"{dev} was left mounted at /tmp/bootmnt by an earlier holder of the boot device lock, "
                      "busy, detached"), run


# uid 1000's shell, holding the kernel and the ramdisk open (read-only) from the moment it goes in.
HOLDING_SHELL = (f"until [ -e {ENTER} ]; do sleep 0.05; done; cd /tmp/bootmnt && exec 3<zImage 4<rd.gz && "
                 f"ls > {INSIDE} && exec sleep 3600")


def test_a_full_partition_rolls_back_whole_while_a_user_holds_its_boot_files_open(sandbox):
    old = dict(world.OLD_BOOT, zImage=b"K" * 65536, **{"rd.gz": b"R" * 65536})
    sb = world.ordinary(sandbox, old_boot=old, boot2_kb=512)
    world.write_patch(sb, boot=dict(world.NEW_BOOT, zImage=b"k" * 65536, **{"rd.gz": b"r" * (1024 * 1024)}))
    # In with the new kernel installed, before the ramdisk fills the partition; the saved files then
    # fit only in place of the files the user holds.
    trap(sb, "/bin/cp", "P:40", "-- rd.gz /tmp/bootmnt", LET_IN)
    out, run = runs(sb, [UPDATER], count=1, shell=HOLDING_SHELL)
    user_was_inside(sb, out, run)
    assert (out.get("run1"), out.get("progress1")) == ("16", "P:-16"), run
    assert run.logged("no room for [/tmp/bootmnt/rd.gz] beside the file there, replacing it"), run
    assert not run.logged("Restore [rd.gz] fail, remove it from orbaboot"), run
    assert sb.boot2.files() == sb.boot2.files_before()


# What the user holds open while the rollback puts the old files back; the old and the new files' KiB.
# The new ones: the old kernel goes back beside the new one and takes its name; the new one must give its
# blocks back, or the old ramdisk then fits nowhere. A file the install removes (the partition's
# updater, a removal row): its blocks go with its name, or the saved one has no room to go back.
HOLDING_UPDATER = (f"until [ -e {ENTER} ]; do sleep 0.05; done; cd /tmp/bootmnt && exec 5<updater && "
                   f"ls > {INSIDE} && exec sleep 3600")
HELD_IN_ROLLBACK = {
    "the new files": (HOLDING_SHELL, {"zImage": 300, "rd.gz": 400}, {"zImage": 300, "rd.gz": 100}),
    "a file the install removed": (HOLDING_UPDATER, {"zImage": 250, "rd.gz": 150, "updater": 350},
                                   {"zImage": 250, "rd.gz": 250}),
}


@pytest.mark.parametrize("held", HELD_IN_ROLLBACK)
def test_a_rollback_puts_every_old_file_back_while_a_user_holds_files_open(sandbox, held):
    shell, old_kb, new_kb = HELD_IN_ROLLBACK[held]
    old = dict(world.OLD_BOOT, **{n: n[0].upper().encode() * (k * 1024) for n, k in old_kb.items()})
    sb = world.ordinary(sandbox, old_boot=old, boot2_kb=1024)
    world.write_patch(sb, boot=dict(world.NEW_BOOT, **{n: n[0].encode() * (k * 1024) for n, k in new_kb.items()}))
    failing_bios(sb)
    trap(sb, "/bin/cp", "P:40", "-- rd.gz /tmp/bootmnt", LET_IN)
    out, run = runs(sb, [UPDATER], count=1, shell=shell)
    user_was_inside(sb, out, run)
    assert out.get("run1") == "21" and run.logged("fail to upgrade BIOS"), run
    assert not run.logged("fail to rollback flash (restore)"), run
    assert not [t for t in run.log_texts if t.startswith("Restore [")], run
    assert sb.boot2.files() == sb.boot2.files_before()


def test_a_group_copy_to_partition_1_takes_the_room_of_a_file_a_user_holds_open(sandbox):
    # The new ramdisk goes in beside the old one, which the user holds open from then on; the new kernel
    # fits only once the old ramdisk's blocks are the partition's again.
    kb = 1024
    sb = group_world(sandbox, 200, 1024, {"rd.gz": (b"R" * (300 * kb), 0o644)})
    boot = dict(world.NEW_BOOT, zImage=os.urandom(600 * kb), **{"rd.gz": sb.read("/patch/rd.gz")})
    sb.write("/patch/zImage", boot["zImage"])
    sb.write("/patch/checksum.orba", world.checksum_list(boot))
    trap(sb, "/bin/cp", None, "rd.gz /tmp/bootmnt/rd.gz.orbatmp.", LET_IN)
    out, run = runs(sb, [UPDATER, "-g"], count=1, shell=HOLDING_SHELL)
    user_was_inside(sb, out, run)
    assert out.get("run1") == "0", run
    assert not run.logged("failed to specially update factory partition, retry 0"), run
    assert {n: sb.boot1.files().get(n) for n in ("rd.gz", "zImage")} == \
        {"rd.gz": boot["rd.gz"], "zImage": boot["zImage"]}, run


# At the dump after the install's sync, with the user inside: a boot file's first block zeroed on the device
# (in the loop device's image, which it reads through) beneath the page cache of the filesystem that the
# user keeps alive and the verification's mount shares. The kernel refuses a write to the mounted device.
IMAGE = "/root/boot2.img"


def zero_first_block(image, name):
    """A shell line zeroing the first block of the file name (from the partition's root) in image."""
    return f"""set -- $(/sbin/debugfs -R "bmap {name} 0" {image} 2>/dev/null)
size=$(/sbin/dumpe2fs -h {image} 2>/dev/null | sed -n 's/^Block size: *//p')
dd if=/dev/zero of={image} bs="$size" seek="$1" count=1 conv=notrunc 2>/dev/null && touch /run/.zeroed
"""


# uid 1000's program: every file below the folder it is started in mapped and its pages read (a
# page a process maps is never dropped from the page cache, whatever the run asks), then it stays.
MAP_AND_STAY = """import mmap, os, time
maps = []
for top, _, names in os.walk("."):
    for name in names:
        try:
            f = open(os.path.join(top, name), "rb")
            m = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ)
        except (OSError, ValueError):
            continue
        sum(m[i] for i in range(0, len(m), 4096))
        maps.append((f, m))
with open("/tmp/.user.inside", "w") as seen:
    seen.write(" ".join(sorted(os.listdir("."))))
while True:
    time.sleep(3600)
"""
MAPPING_SHELL = f"until [ -e {ENTER} ]; do sleep 0.05; done; cd /tmp/bootmnt && exec python3 /root/map.py"


# The first block zeroed: of the kernel, or of the checksum list itself.
READ_BACKS = [("shell", "/zImage"), ("mapping", "/zImage"), ("mapping", "/checksum.orba")]


@pytest.mark.parametrize("holder, zeroed", READ_BACKS, ids=[f"{h}, {z[1:]} zeroed" for h, z in READ_BACKS])
def test_the_verification_reads_the_boot_files_back_from_the_device(sandbox, holder, zeroed):
    sb = world.ordinary(sandbox)
    sb.bind(IMAGE, sb.boot2.image, writable=True)
    sb.write("/root/map.py", MAP_AND_STAY)
    sb.tool(DUMP, answers=[{"sh": LET_IN}, {"sh": zero_first_block(IMAGE, zeroed)}, {}])
    out, run = runs(sb, [UPDATER], count=1, shell=USER_SHELL if holder == "shell" else MAPPING_SHELL)
    assert sb.exists("/run/.zeroed"), run
    user_was_inside(sb, out, run)
    # The first pass reads the zeroed block and fails; the second installs anew and verifies.
    assert [t for t in run.log_texts if t.startswith("failed to verify images")] == \
        ["failed to verify images, retry 0"], run
    assert (out.get("run1"), out.get("progress1")) == ("0", "R:0"), run
    assert not run.logged("pages of it stay cached"), run  # read directly, whatever is mapped
    upgraded(sb)


# Partition 1 left mounted by another program, a user inside it with its files mapped, and a block
# of a file that the checked list names zeroed on the device beneath the cache: the factory
# verification's new mount shares that cache, and reads the device all the same.
FACTORY_IMAGE = "/root/boot1.img"


@pytest.mark.parametrize("mask, name", [(1, "/EFI/boot/grub.conf"), (2, "/GRUB_VER")],
                         ids=["EFI/boot", "whole partition"])
def test_the_factory_verification_reads_partition_1_back_from_the_device(sandbox, mask, name):
    sb = verified_partition(sandbox)
    sb.bind(FACTORY_IMAGE, sb.boot1.image, writable=True)
    sb.write("/root/map.py", MAP_AND_STAY)
    before = LEFT_OVER_HELD.format(device="/dev/orbaboot1", options="") + zero_first_block(FACTORY_IMAGE, name)
    out, run = runs(sb, ["/probe/orba_probe", "factory_verify", str(mask)], count=1, before=before,
                    shell=MAPPING_SHELL)
    assert sb.exists("/run/.zeroed"), run
    user_was_inside(sb, out, run)
    assert "result=-1" in run.stdout.decode().splitlines(), run
    assert any(t.startswith("ORBAFactoryVerifyPatch(") and t.endswith("): fail to verify checksum.")
               for t in run.log_texts), run
    assert not run.logged("pages of it stay cached"), run  # the direct read is what failed
    assert run.logged("/dev/orbaboot1 was left mounted at /tmp/bootmnt by an earlier holder of the boot device "
                      "lock, busy, detached"), run



def test_a_saved_copy_is_settled_by_the_partitions_file_as_its_device_holds_it(sandbox):
    # A saved copy an earlier copy in place left, the same as the partition's ramdisk in the cache that a
    # user's mount keeps alive, but not on the device, whose first block of it is zeroed beneath that
    # cache. The new ramdisk fits nowhere: the put-back is the only write the file gets.
    sb = group_world(sandbox, 1200, 1024, IN_PLACE_ONLY)
    old = IN_PLACE_ONLY["rd.gz"][0]
    sb.write(SAVED, old)
    os.chmod(sb.path(SAVED_DIR), 0o755)
    sb.bind(FACTORY_IMAGE, sb.boot1.image, writable=True)
    sb.write("/root/map.py", MAP_AND_STAY)
    before = LEFT_OVER_HELD.format(device="/dev/orbaboot1", options="") + zero_first_block(FACTORY_IMAGE, "/rd.gz")
    out, run = runs(sb, [UPDATER, "-g"], count=1, before=before, shell=MAPPING_SHELL)
    assert sb.exists("/run/.zeroed"), run
    user_was_inside(sb, out, run)
    assert out.get("run1") == "21", run
    assert run.logged(f"{SAVED} is left by a copy in place that did not end, putting it back"), run
    assert sb.boot1.files()["rd.gz"] == old, run


# The user's program at the dump after the install's sync: every boot file mapped and its pages
# touched (mapped pages stay in the page cache whatever the run asks), then the filesystem's write
# errors taken by a syncfs of the user's own, again and again, before the run can ask for them.
MAP_AND_SYNC = """import ctypes, mmap, os, time
libc = ctypes.CDLL(None, use_errno=True)
maps = []
for name in sorted(os.listdir(".")):
    try:
        f = open(name, "rb")
        m = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ)
    except (OSError, ValueError):
        continue
    sum(m[i] for i in range(0, len(m), 4096))
    maps.append((f, m))
held = os.open(".", os.O_RDONLY)
libc.syncfs(held)
with open("/tmp/.user.inside", "w") as seen:
    seen.write(" ".join(sorted(os.listdir("."))))
while True:
    libc.syncfs(held)
    time.sleep(0.01)
"""


def test_a_failed_write_behind_a_users_mapped_boot_files_never_passes_the_verification(sandbox):
    sb = world.ordinary(sandbox)
    world.write_patch(sb, boot=dict(world.NEW_BOOT, zImage=os.urandom(300 * 1024)))
    disk = failing_device.failing(sb, "/dev/orbaboot2")
    disk.fill_now()
    sb.write("/root/map.py", MAP_AND_SYNC)
    sb.tool(DUMP, answers=[{}, {"sh": LET_IN}, {}])  # the second call follows the sync
    sb.write("/root/busy.sh", f"""{USER} /bin/sh -c '{MAPPING_SHELL}' </dev/null >/dev/null 2>&1 & user=$!
{UPDATER}; echo "run1 $?"
kill $user
""")
    try:
        run = sb.run(["/bin/sh", "/root/busy.sh"], timeout=900)
    finally:
        disk.healed()
    assert "zImage" in (sb.read(INSIDE) or b"").decode().split(), run
    assert "run1 21" in run.stdout.decode().splitlines(), run
    assert any(t.startswith("failed to write out /tmp/bootmnt [") for t in run.log_texts), run
    assert [t for t in run.log_texts if t.startswith("failed to verify images")] == \
        [f"failed to verify images, retry {n}" for n in range(5)], run
    assert not run.logged("Congratulations!!"), run
