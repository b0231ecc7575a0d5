"""Locks any user can take and fixed names another user can make before (or during) a run: the run
lock in /run, the boot partitions' mount point and the scratch files in /tmp, the markers read as
root's own files, the leftovers on boot partition 2 and the files of the old system a failed upgrade
must leave it (its vender file, its key vault). The ordinary user is uid 1000, played with setpriv."""

import lzma
import os
import stat

import pytest

import hooks_world as hw
import sandbox as sandbox_module
import test_hw_hostile as hostile
import upgrade_world as world
from hooks_vault import VaultDevice, cpu_identity, current_key, legacy_key, nonce, seal, unseal

UPDATER = "/patch/updater"
USER = "setpriv --reuid=1000 --regid=1000 --clear-groups"
LOCK = "/run/updater.lock"
CONF = b"menuentry 'JXM' { linux /zImage }\n"
SUCCESS = "Congratulations!! The update has been completed!! Do configupdate when next bootup."


def shared_tmp(sb):
    os.chmod(sb.path("/tmp"), 0o1777)


def mode_of(sb, path):
    st = os.lstat(sb.path(path))
    return stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_nlink


def asides(sb, path):
    """The folders a planted folder at path was renamed to."""
    folder, name = os.path.split(path)
    return sorted(n for n in os.listdir(sb.path(folder)) if n.startswith(name + ".aside."))


# ------------------------------------------------------------------ what another user puts at a name

def users_folder(sb, path):
    p = sb.path(path)
    p.mkdir(mode=0o777)
    (p / "mine").write_bytes(b"mine\n")
    os.chown(p / "mine", 1000, 1000)
    os.chown(p, 1000, 1000)


def users_file(sb, path):
    sb.write(path, b"theirs\n", mode=0o666)
    os.chown(sb.path(path), 1000, 1000)


def fifo(sb, path):
    os.mkfifo(sb.path(path), 0o666)
    os.chown(sb.path(path), 1000, 1000)


def link(sb, path):
    if not sb.exists("/etc/victim"):
        sb.write("/etc/victim", b"precious\n")
    os.symlink("/etc/victim", sb.path(path))
    os.lchown(sb.path(path), 1000, 1000)


PLANTS = [("folder", users_folder), ("file", users_file), ("fifo", fifo), ("link", link)]


def left_alone(sb, kind, path):
    """What the plant was is no one's loss: a folder aside with its contents, a link's target as it was."""
    if kind == "folder":
        aside = asides(sb, path)
        assert len(aside) == 1, aside
        assert sb.read(os.path.join(os.path.dirname(path), aside[0], "mine")) == b"mine\n"
    else:
        assert asides(sb, path) == []
    if kind == "link":
        assert sb.read("/etc/victim") == b"precious\n"


# ---------------------------------------------------------------------- fixed names made by another user

SCRATCH = ["/tmp/checksum.orba.tmp", "/tmp/checksum.orba.boot1", "/tmp/checksum.orba.recover"]
# The verifications' cksum answers come back through pipes: what stands at this name is no part of a run.
CKSUM_TMP = "/tmp/cksum.tmp"


def every_step_world(sb):
    """An upgrade that verifies boot partition 2, copies the boot loader's configuration to partition
    1 and makes the migration copy on a dual-head model (where its failure fails the run): every
    scratch file of the flow is written and read back."""
    world.ordinary(sb)
    sb.orbainfo({"unique": world.MODEL, "support_dual_head": "yes"})
    sb.kernel("orba_hw_version", "JX3600")
    sb.boot_partition(1, files={"EFI/boot/grub.conf": b"grub\n", "GRUB_VER": b'GRUB_VERSION="1"\n'}, size_kb=1024)
    files = dict(world.NEW_BOOT, **{"OrbaBootLoader.conf": CONF, "GRUB_VER": b'GRUB_VERSION="2"\n'})
    files["VERSION"] = sb.keyvalue_text(world.PATCH_VERSION).encode()
    files["updater"] = (sandbox_module.BUILD_DIR / "updater" / "updater").read_bytes()
    world.write_patch(sb, checksums=world.checksum_list(files, header=False),
                      extra={"OrbaBootLoader.conf": CONF, "GRUB_VER": files["GRUB_VER"]})
    system = sb.system_partition(files={"etc/keep": b"system file\n"})
    return system


@pytest.mark.parametrize("kind, plant", PLANTS, ids=[p[0] for p in PLANTS])
def test_fixed_names_made_by_another_user_neither_fail_nor_steer_the_upgrade(sandbox, kind, plant):
    sb = sandbox
    system = every_step_world(sb)
    shared_tmp(sb)
    for path in SCRATCH + ["/tmp/bootmnt", CKSUM_TMP]:
        plant(sb, path)
    planted = mode_of(sb, CKSUM_TMP)
    run = sb.run(["/bin/sh", "-c", f"umask 0; exec {UPDATER}"], timeout=300)
    assert run.exit == 0, run
    assert sb.boot2.files() == world.expected_boot2()
    assert sb.boot1.files()["EFI/boot/OrbaBootLoader.conf"] == CONF
    assert ".orba/patch/checksum.orba" in system.files()
    for path in SCRATCH:
        assert mode_of(sb, path) == (stat.S_IFREG, 0o600, 0, 1), path
        left_alone(sb, kind, path)
    assert mode_of(sb, "/tmp/bootmnt")[:3] == (stat.S_IFDIR, 0o700, 0)
    left_alone(sb, kind, "/tmp/bootmnt")
    assert mode_of(sb, CKSUM_TMP) == planted
    assert any("/tmp/bootmnt" in t and ("renamed aside" in t or "removed" in t) for t in run.log_texts), run


# Two loops of a user at the name cksum's answer once went to, one per free core, started before the
# run: each makes the name again the moment it is free. The verification's answers come through pipes,
# so the five passes see the good partition as good and the name stays the user's.
def test_users_loops_at_the_cksum_answer_name_fail_no_verification(sandbox):
    sb = world.ordinary(sandbox)
    shared_tmp(sb)
    run = sb.run(["/bin/sh", "-c", f"{hostile.users_probe_loops('nameloop', CKSUM_TMP)}; {UPDATER}; rc=$?; kill $loops; exit $rc"],
                 timeout=600)
    assert not run.timed_out, run
    assert run.exit == 0, run
    assert world.progress(sb) == "R:0"
    assert sb.boot2.files() == world.expected_boot2()
    assert mode_of(sb, CKSUM_TMP)[::2] == (stat.S_IFREG, 1000), run


def test_the_mount_point_cannot_be_swapped_during_the_verification_pause(sandbox):
    # The user's folder at the mount point, and a user who keeps trying to swap it for a file: with
    # the partition unmounted for the pause, a swap would fail the remount and end the run with 21
    # over the new, unverified kernel.
    sb = world.ordinary(sandbox)
    shared_tmp(sb)
    users_folder(sb, "/tmp/bootmnt")
    swapper = ("while :; do if [ -d /tmp/bootmnt ] && mv /tmp/bootmnt /tmp/bootmnt.away 2>/dev/null; then "
               ": > /tmp/bootmnt; echo swapped >> /tmp/swaps; fi; sleep 0.05; done")
    sb.write("/root/race.sh", f"""{USER} /bin/sh -c '{swapper}' & user=$!
{UPDATER}; rc=$?
kill $user
echo "updater $rc"
""")
    run = sb.run(["/bin/sh", "/root/race.sh"], timeout=300)
    assert "updater 0" in run.stdout.decode(), run
    assert sb.boot2.files() == world.expected_boot2()
    assert mode_of(sb, "/tmp/bootmnt")[:3] == (stat.S_IFDIR, 0o700, 0)


@pytest.mark.parametrize("kind, plant", PLANTS, ids=[p[0] for p in PLANTS])
def test_the_dump_script_is_made_anew_whatever_stood_there(sandbox, kind, plant):
    sb = sandbox
    sb.version({"buildnumber": "5873"})
    sb.tool("/usr/orba/etc.defaults/rc.sysv/S20pgsql.sh")
    sb.tool("/usr/bin/pg_dumpall")
    shared_tmp(sb)
    plant(sb, "/tmp/.@DDPGDUMP.sh")
    run = sb.probe("pgdump")
    assert run.exit == 0, run
    assert not run.logged("Failed to dump pgsql database."), run
    assert [c.args for c in sb.tool_calls("/usr/orba/etc.defaults/rc.sysv/S20pgsql.sh")] == [["start"], ["stop"]]
    assert not sb.exists("/tmp/.@DDPGDUMP.sh")
    left_alone(sb, kind, "/tmp/.@DDPGDUMP.sh")


# ---------------------------------------------------------------------------- locks any user can take

def user_takes_the_lock():
    return f"{USER} flock -n {LOCK} true; echo user-lock $?"


def old_programs_lock(sb, path):
    sb.write(path, b"4242\n", mode=0o644)


LOCK_PLANTS = [("nothing", None), ("an older run's file", old_programs_lock)] + PLANTS


@pytest.mark.parametrize("kind, plant", LOCK_PLANTS, ids=[p[0] for p in LOCK_PLANTS])
def test_the_run_lock_is_roots_own_file_that_no_user_can_take(sandbox, kind, plant):
    sb = sandbox
    if plant is not None:
        plant(sb, LOCK)
    run = sb.run(["/bin/sh", "-c", f"umask 0; {UPDATER} -b /patch; echo run $?; {user_takes_the_lock()}"],
                 timeout=120)
    out = run.stdout.decode().split("\n")
    assert "run 0" in out, run
    assert "user-lock 0" not in out, run  # the user cannot even open it
    assert mode_of(sb, LOCK) == (stat.S_IFREG, 0o600, 0, 1)
    assert sb.read(LOCK).decode().strip().isdigit()
    if kind in ("folder", "fifo", "link", "file"):
        assert run.logged(f"the run lock {LOCK} is not root's own file, made anew"), run
        left_alone(sb, kind, LOCK)


def root_holder(content):
    """A shell prelude: root holds the run lock (its file holding content) until /run/.release is made."""
    return f"""printf '{content}' > {LOCK}
flock {LOCK} sh -c 'touch /run/.held; while [ ! -e /run/.release ]; do sleep 0.05; done' & holder=$!
until [ -e /run/.held ]; do sleep 0.05; done
"""


def waits_then_runs(second):
    """The second run is started while the lock is held; once it is seen waiting on it (or has ended),
    the holder lets go."""
    return f"""{second} & second=$!
state=ended
while kill -0 $second 2>/dev/null; do
    if grep -q -- "-> FLOCK .* $second " /proc/locks; then state=waiting; break; fi
    sleep 0.05
done
echo "second-state $state"
touch /run/.release
wait $holder
wait $second; echo "second $?"
"""


def test_the_holder_is_named_only_while_it_is_alive(sandbox):
    # The file names a run that has ended (a pid no process has): the waiting line names no one.
    sb = sandbox
    sb.write("/root/wait.sh", root_holder("4194999\\n") + waits_then_runs(f"{UPDATER} -b /patch"))
    run = sb.run(["/bin/sh", "/root/wait.sh"], timeout=120)
    assert "second-state waiting" in run.stdout.decode(), run
    waiting = [t for t in run.log_texts if "waiting for it to end" in t]
    assert waiting == ["another updater run is in progress, waiting for it to end"], run


CHECKS = [(["-a", "/volume1"], False), (["-d", "/patch"], True)]


@pytest.mark.parametrize("args, installer", CHECKS, ids=[a[0] for a, _ in CHECKS])
def test_the_checks_wait_for_a_run_in_progress(sandbox, args, installer):
    # -d mounts /tmpRoot and -a reads back the recovery patch, which a running upgrade writes.
    sb = sandbox
    sb.installer_mode = installer
    sb.write("/root/wait.sh", root_holder("") + waits_then_runs(" ".join([UPDATER] + args)))
    run = sb.run(["/bin/sh", "/root/wait.sh"], timeout=120)
    assert "second-state waiting" in run.stdout.decode(), run
    assert [t for t in run.log_texts if "waiting for it to end" in t], run


# -------------------------------------------------------------------------- files trusted as root's own

def test_progress_and_message_files_are_made_0644_whatever_the_umask(sandbox):
    sb = sandbox
    run = sb.run(["/bin/sh", "-c", "umask 0; /probe/orba_probe message extramsg hello; "
                  f"{UPDATER} -k foo"], timeout=60)
    assert run.exit == 255, run
    assert mode_of(sb, "/tmp/update.progress") == (stat.S_IFREG, 0o644, 0, 1)
    assert mode_of(sb, "/tmp/update.message") == (stat.S_IFREG, 0o644, 0, 1)


@pytest.mark.parametrize("how", ["hard links", "writable by all"])
def test_roots_file_that_others_can_write_or_link_is_no_ha_marker(sandbox, how):
    # Root's file made under umask 0 (the progress file of an older run): a user may link it to the HA
    # markers, or write the markers themselves when they are such files.
    sb = sandbox
    shared_tmp(sb)
    if how == "hard links":
        sb.write("/tmp/update.progress", b"P:40:      ", mode=0o666)
        script = (f"{USER} ln /tmp/update.progress /tmp/.ha.running && "
                  f"{USER} ln /tmp/update.progress /tmp/ha_role_active && /probe/orba_probe hastate")
    else:
        for name in ("/tmp/.ha.running", "/tmp/ha_role_active"):
            sb.write(name, b"", mode=0o666)
        script = "/probe/orba_probe hastate"
    run = sb.run(["/bin/sh", "-c", script], timeout=60)
    assert run.exit == 0, run
    assert run.stdout.decode().split() == ["running=0", "active=0"], run


# ------------------------------------------------------------------- what the boot partition keeps

def test_leftover_temporaries_on_boot_partition_2_are_removed(sandbox, tmp_path):
    # A restore killed mid-copy left its temporaries, mode 0600 as they were made; files that only
    # look alike stay, a kernel kept by hand under a name a temporary could have too.
    leftovers = {"zImage.Ab12Cd": b"half a kernel" * 64, "rd.gz.x0Y1z2": b"half a ramdisk", "vendor.QQQQQQ": b"v"}
    kept = {"zImage.old": b"an old kernel kept by hand\n", "zImage.before": b"the kernel before, kept by hand\n"}
    sb = world.ordinary(sandbox, old_boot=dict(world.OLD_BOOT, **leftovers, **kept))
    src = tmp_path / "boot2"
    src.mkdir()
    for name, data in sb.boot2.files_before().items():
        (src / name).write_bytes(data)
        (src / name).chmod(0o600 if name in leftovers else 0o644)
    sb.boot_partition(2, folder=src, size_kb=4096)
    run = sb.run([UPDATER])
    assert run.exit == 0, run
    files = sb.boot2.files()
    assert not set(leftovers) & set(files), files
    assert {name: files.get(name) for name in kept} == kept


VENDER_OLD = b"vender of the old system\n"


def vender_world(sb, checksums):
    sb = world.ordinary(sb, old_boot=dict(world.OLD_BOOT, vender=VENDER_OLD))
    boot = dict(world.NEW_BOOT, vender=b"vender of the new system\n")
    world.write_patch(sb, boot=boot, checksums=checksums(boot))
    return sb


def vendor_listed(boot, bad_zimage=False, grub=True):
    """The patch's list: the vender row is installed only when the list names its boot name."""
    names = ["zImage", "rd.gz"] + (["grub_cksum.orba"] if grub else [])
    lines = "".join(world.checksum_line(n, boot[n], crc=1 if bad_zimage and n == "zImage" else None) for n in names)
    return lines + world.checksum_line("vendor", world.OLD_BOOT["vendor"])


# The install stops after the vender file went in (no line for grub_cksum.orba), or the new files never
# verify and are rolled back.
VENDER_ENDINGS = [("install fails", lambda boot: vendor_listed(boot, grub=False), 16),
                  ("rollback", lambda boot: vendor_listed(boot, bad_zimage=True), 21)]


@pytest.mark.parametrize("what, checksums, code", VENDER_ENDINGS, ids=[e[0] for e in VENDER_ENDINGS])
def test_a_vender_file_the_partition_held_is_put_back(sandbox, what, checksums, code):
    sb = vender_world(sandbox, checksums)
    run = sb.run([UPDATER], timeout=300)
    assert run.exit == code, run
    assert sb.boot2.files() == sb.boot2.files_before()
    assert sb.boot2.read("vender") == VENDER_OLD


# ----------------------------------------------------------------------------- the old system's vault

PLAIN = bytes((i * 5 + 1) & 0xFF for i in range(496))
SAVED = "Sone.9.legacy-key"


def vault_world(sb, patch_build="42300", bad_zimage=False):
    """An installed build that still seals its vault with the legacy key, and a patch for it."""
    sb.kernel("orba_serial", "2010ABN123456\n")
    sb.kernel("orba_internal_netif_num", "1\n")
    sb.kernel("orba_mac_addresses", "001132aabbcc\n")
    sb.place("/proc/cpuinfo", hw.CPUINFO)
    dev = VaultDevice("2010ABN123456", ["001132aabbcc"], hw.CPUINFO, cpu_identity(sb))
    legacy = seal(PLAIN, legacy_key(dev), nonce(dev))
    world.ordinary(sb, old_boot=dict(world.OLD_BOOT, **{"Sone.9": legacy}))
    sb.version(dict(world.SYSTEM_VERSION, buildnumber="23722"))
    version = dict(world.PATCH_VERSION, buildnumber=patch_build)
    world.write_patch(sb, version=version, checksums=world.list_with_a_bad_zimage() if bad_zimage else None)
    return dev, legacy


def resealed_for_the_upgrade(sb, dev, legacy):
    run = hw.run_hooks(sb)
    assert run.exit == 0, run
    assert unseal(sb.boot2.read("Sone.9"), current_key(dev), nonce(dev)) == PLAIN
    assert sb.boot2.read(SAVED) == legacy


ENDINGS = [("refused: not newer", dict(patch_build="23000"), 10),
           ("rolled back: never verified", dict(bad_zimage=True), 21)]


@pytest.mark.parametrize("what, setup, code", ENDINGS, ids=[e[0] for e in ENDINGS])
def test_a_failed_upgrade_gives_the_old_system_its_vault_back(sandbox, what, setup, code):
    dev, legacy = vault_world(sandbox, **setup)
    resealed_for_the_upgrade(sandbox, dev, legacy)
    run = sandbox.run([UPDATER], timeout=300)
    assert run.exit == code, run
    assert unseal(sandbox.boot2.read("Sone.9"), legacy_key(dev), nonce(dev)) == PLAIN
    assert SAVED not in sandbox.boot2.files()
    assert run.logged("the old system stays, the legacy Vault put back"), run


def test_an_installed_upgrade_keeps_the_current_vault_and_drops_the_saved_one(sandbox):
    dev, legacy = vault_world(sandbox)
    resealed_for_the_upgrade(sandbox, dev, legacy)
    run = sandbox.run([UPDATER], timeout=300)
    assert run.exit == 0, run
    assert unseal(sandbox.boot2.read("Sone.9"), current_key(dev), nonce(dev)) == PLAIN
    assert SAVED not in sandbox.boot2.files()
    assert run.logged("the new system is installed, the legacy Vault removed"), run


MARKER = "/run/updater.legacy-vault"


def test_a_copy_a_reboot_left_without_its_marker_is_marked_again_and_settled(sandbox):
    """/run does not outlive a reboot, the saved copy on boot partition 2 does: the next re-seal run
    finds the vault current and the copy there, and marks it again for the upgrade's end."""
    dev, legacy = vault_world(sandbox, patch_build="23000")
    resealed_for_the_upgrade(sandbox, dev, legacy)
    assert mode_of(sandbox, MARKER) == (stat.S_IFREG, 0o600, 0, 1)
    os.unlink(sandbox.path(MARKER))  # the reboot
    run = hw.run_hooks(sandbox)
    assert run.exit == 0 and run.logged("new vault, skip update"), run
    assert sandbox.exists(MARKER)
    run = sandbox.run([UPDATER], timeout=300)
    assert run.exit == 10, run
    assert unseal(sandbox.boot2.read("Sone.9"), legacy_key(dev), nonce(dev)) == PLAIN
    assert SAVED not in sandbox.boot2.files()
    assert not sandbox.exists(MARKER)


def root_marker(sb, path):
    sb.write(path, b"")


NO_COPY_SAVED = [("no marker", None, False), ("no marker, noflashupdate", None, True)] + \
                [(f"another user's {kind}", plant, False) for kind, plant in PLANTS]


@pytest.mark.parametrize("what, plant, noflash", NO_COPY_SAVED, ids=[c[0] for c in NO_COPY_SAVED])
def test_without_a_saved_vault_the_run_leaves_the_boot_partition_after_its_flash_step(sandbox, what, plant, noflash):
    """Nothing saved a legacy copy of the vault (or only another user says so): the end of the run has
    nothing to settle and neither mounts boot partition 2 nor counts the install flag."""
    sb = world.ordinary(sandbox)
    world.write_patch(sb, extra=dict({"hda1.tgz": lzma.compress(b"system tree\n", format=lzma.FORMAT_XZ)},
                                     **({"noflashupdate": b""} if noflash else {})))
    # The staging's xz, after the flash step: it sets the flag to a value a later mount would overwrite.
    sb.tool("/usr/bin/xz", sh='printf 7 > /proc/sys/kernel/orba_install_flag; exec /.orba/usr/bin/xz "$@"')
    if plant is not None:
        plant(sb, MARKER)
    run = sb.run([UPDATER], timeout=300)
    assert run.exit == 0, run
    assert sb.kernel_read("orba_install_flag") == "7"
    assert (sb.boot2.files() == sb.boot2.files_before()) == noflash
    assert not run.logged("legacy Vault")
    if plant is not None:
        assert os.lstat(sb.path(MARKER)).st_uid == 1000, "not the run's to remove"


def test_a_marker_a_killed_re_seal_left_without_a_copy_costs_one_look(sandbox):
    sb = world.ordinary(sandbox)
    sb.tool("/usr/bin/xz", sh='printf 7 > /proc/sys/kernel/orba_install_flag; exec /.orba/usr/bin/xz "$@"')
    world.write_patch(sb, extra={"hda1.tgz": lzma.compress(b"system tree\n", format=lzma.FORMAT_XZ)})
    root_marker(sb, MARKER)
    run = sb.run([UPDATER], timeout=300)
    assert run.exit == 0, run
    assert sb.kernel_read("orba_install_flag") == "0", "the end looked for the copy"
    assert not sb.exists(MARKER)
    assert sb.boot2.files() == world.expected_boot2()
