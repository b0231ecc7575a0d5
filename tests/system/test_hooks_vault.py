"""The key vault's re-seal before an upgrade (`updater -k pre` on an installed build up to 23722): a vault
an old system sealed with the legacy key opens afterwards with the current one to the same store, and the
packages' copies of the PKI library go; any other vault, or a device whose values cannot be read, is left
exactly as it was. The upgrade that follows from the installer, where no marker of the re-seal can be,
still puts the legacy-sealed copy back or drops it. Seals are made and opened here with hooks_vault, apart
from the program's code."""

import os

import pytest

import failing_device

import hooks_world as w
import test_hw_hostile as hostile
import upgrade_world as world
from hooks_vault import VaultDevice, cpu_identity, current_key, legacy_key, nonce, seal, unseal

SERIAL = "2010ABN123456"
MACS = ["001132aabbcc", "001132AABBCD"]
PLAIN = bytes((i * 7 + 3) & 0xFF for i in range(496))
PACKAGES = ["Docker", "Virtualization", "Postrill-Server", "TarvelServer"]
LIBRARIES = ["liborbapki.so", "liborbapki.so.6"]


def device(sb, tmp_path, serial=SERIAL, macs=MACS, count=None, cpuinfo=w.CPUINFO):
    """The device's values as the sandbox shows them (None: absent); the VaultDevice returned holds the
    values the vault was sealed with, whatever the sandbox shows."""
    w.build(sb, 23722)
    sb.kernel("orba_install_flag", "0")
    if serial is not None:
        sb.kernel("orba_serial", serial + "\n")
    sb.kernel("orba_internal_netif_num", f"{len(macs) if count is None else count}\n")
    sb.kernel("orba_mac_addresses", "".join(m + "\n" for m in macs))
    sb.place("/proc/cpuinfo", cpuinfo)
    for package in PACKAGES:
        lib = tmp_path / ("lib-" + package)
        lib.mkdir()
        for name in LIBRARIES:
            (lib / name).write_bytes(b"\x7fELF old key scheme")
        sb.bind(f"/var/packages/{package}/target/lib", lib, writable=True)
    return VaultDevice(SERIAL, list(MACS), w.CPUINFO, cpu_identity(sb))


def libraries_left(tmp_path):
    return sorted(str(p.relative_to(tmp_path)) for p in tmp_path.glob("lib-*/*"))


def boot2_names(sb):
    return sorted(n for n in sb.boot2.files() if not n.startswith("lost+found"))


def test_a_legacy_vault_is_re_sealed_under_the_current_key(sandbox, tmp_path):
    # the old system sealed it while the processor ran at another clock
    dev = device(sandbox, tmp_path, cpuinfo=w.CPUINFO.replace("1200.000", "2933.418").replace("4800.00", "5866.83"))
    sandbox.boot_partition(2, files={"Sone.9": seal(PLAIN, legacy_key(dev), nonce(dev)), "zImage": b"kernel"})
    run = w.run_hooks(sandbox)
    assert run.exit == 0, run
    resealed = sandbox.boot2.read("Sone.9")
    assert unseal(resealed, current_key(dev), nonce(dev)) == PLAIN
    assert unseal(resealed, legacy_key(dev), nonce(dev)) is None
    assert libraries_left(tmp_path) == []
    # The legacy-sealed file stays beside it until the upgrade has ended; no temporary is left.
    assert boot2_names(sandbox) == ["Sone.9", "Sone.9.legacy-key", "zImage"]
    assert not any(l.priority <= 2 for l in run.syslog), run  # nothing critical on the way

    run = w.run_hooks(sandbox)
    assert run.exit == 0, run
    assert run.logged("new vault, skip update")
    assert sandbox.boot2.read("Sone.9") == resealed


# A re-seal cut once the new vault has its name: strace makes the boot partition's folder sync after
# the rename fail, or kills the hook's process there (the memory limit, SIGKILL). The packages' copies
# built for the legacy key go all the same, at the latest in the next run, which finds the vault current.
RESEAL_CUTS = {
    "folder-sync-fails": "-e inject=fsync:error=EIO:when=2",
    "killed-after-the-rename": "-e inject=fsync:signal=SIGKILL:when=2",
}


@pytest.mark.parametrize("cut", RESEAL_CUTS)
def test_a_re_seal_cut_after_the_new_vaults_rename_still_takes_the_library_copies_away(sandbox, tmp_path, cut):
    dev = device(sandbox, tmp_path)
    sandbox.boot_partition(2, files={"Sone.9": seal(PLAIN, legacy_key(dev), nonce(dev))})
    # The leak checker of a sanitized build cannot run under strace.
    run = sandbox.run(["/bin/sh", "-c", f"""export ASAN_OPTIONS=detect_leaks=0
strace -f -qq -o /tmp/trace -P /tmp/bootmnt -e trace=fsync \\
    {RESEAL_CUTS[cut]} /patch/updater -k pre; echo "first $?"
/patch/updater -k pre; echo "second $?"
"""], timeout=600)
    assert run.stdout.decode().splitlines() == ["first 0", "second 0"], run
    assert b"= -1 EIO" in sandbox.read("/tmp/trace") or b"+++ killed by SIGKILL" in sandbox.read("/tmp/trace")
    assert unseal(sandbox.boot2.read("Sone.9"), current_key(dev), nonce(dev)) == PLAIN, run
    assert libraries_left(tmp_path) == [], run


def test_a_legacy_vault_is_re_sealed_while_a_users_loops_hammer_the_boot_lock(sandbox, tmp_path):
    # Two loops of a user at the boot lock's key, started before root's first use of the lock, make the
    # set again the moment the key is free: root takes the key back and re-seals as without them.
    dev = device(sandbox, tmp_path)
    sandbox.boot_partition(2, files={"Sone.9": seal(PLAIN, legacy_key(dev), nonce(dev)), "zImage": b"kernel"})
    run = sandbox.run(["/bin/sh", "-c", f"{hostile.users_semget_loops(hostile.BOOT_SEM_KEY)}; "
                       "/patch/updater -k pre; rc=$?; kill $loops; exit $rc"], timeout=600)
    assert not run.timed_out, run
    assert run.exit == 0, run
    assert unseal(sandbox.boot2.read("Sone.9"), current_key(dev), nonce(dev)) == PLAIN
    assert not run.logged("unable to open the Vault (mount)"), run
    lines = hostile.take_back_lines(run)
    assert len(lines) == 1 and lines[0].startswith(
        "semaphore set of key 0x9335808 was not root's (made by uid 1000, owned by uid 1000), removed"), run


@pytest.mark.parametrize("support_qv, chassis_used", [("yes", True), ("Yes", False), ("no", False)])
def test_the_chassis_serial_keys_the_vault_only_with_support_qv_exactly_yes(sandbox, tmp_path, support_qv,
                                                                            chassis_used):
    dev = device(sandbox, tmp_path)
    sandbox.orbainfo({"support_qv": support_qv})
    sandbox.write("/tmp/orba-chassis-serial-number", "  QV0099887766 \n")
    if chassis_used:
        dev.serial = "QV0099887766"
    sandbox.boot_partition(2, files={"Sone.9": seal(PLAIN, legacy_key(dev), nonce(dev))})
    run = w.run_hooks(sandbox)
    assert run.exit == 0, run
    assert unseal(sandbox.boot2.read("Sone.9"), current_key(dev), nonce(dev)) == PLAIN


def _current(dev):
    return seal(PLAIN, current_key(dev), nonce(dev))


def _foreign(dev):
    other = VaultDevice("2010ABN999999", dev.macs, dev.cpuinfo, dev.cpu)
    return seal(PLAIN, legacy_key(other), nonce(other))


def _flipped(dev):
    sealed = bytearray(seal(PLAIN, legacy_key(dev), nonce(dev)))
    sealed[300] ^= 0x01
    return bytes(sealed)


def _legacy(dev):
    return seal(PLAIN, legacy_key(dev), nonce(dev))


@pytest.mark.parametrize("make, setup, logged", [
    (_current, {}, "new vault, skip update"),
    (_foreign, {}, "fail to decrypt vault"),
    (_flipped, {}, "fail to decrypt vault"),
    (lambda dev: b"\0" * 511, {}, "invalid Vault: st_size"),
    (lambda dev: _legacy(dev) + b"\0", {}, "invalid Vault: st_size"),
    (_legacy, {"serial": None}, "fail to get legacy key"),
    (_legacy, {"serial": ""}, "fail to get legacy key"),
    (_legacy, {"macs": ["001132aabbc", "001132aabbcd"]}, "fail to get legacy key"),
    (_legacy, {"count": 3}, "fail to get legacy key"),
    (_legacy, {"count": 0}, "fail to get legacy key"),
], ids=["current", "foreign", "damaged", "511-bytes", "513-bytes", "no-serial", "empty-serial", "mac-11-digits",
        "fewer-macs-than-count", "count-0"])
def test_any_other_vault_or_an_unreadable_device_leaves_it_as_it_was(sandbox, tmp_path, make, setup, logged):
    dev = device(sandbox, tmp_path, **setup)
    before = make(dev)
    sandbox.boot_partition(2, files={"Sone.9": before})
    run = w.run_hooks(sandbox)
    assert run.exit == 0, run  # a soft row: the pre-upgrade run goes on
    assert run.logged(logged), run
    assert sandbox.boot2.read("Sone.9") == before
    assert len(libraries_left(tmp_path)) == 8
    if "new vault" not in logged:
        assert run.logged("UpdateOrbaPKIVaultKey fail (load)")


def test_without_a_vault_the_re_seal_fails_softly(sandbox, tmp_path):
    device(sandbox, tmp_path)
    sandbox.boot_partition(2, files={"zImage": b"kernel"})
    run = w.run_hooks(sandbox)
    assert run.exit == 0, run
    assert run.logged("unable to load the Vault (open), No such file or directory", priority=2)
    assert boot2_names(sandbox) == ["zImage"]
    assert len(libraries_left(tmp_path)) == 8


# ------------------------------------------------- the upgrade after the re-seal, run from the installer

SAVED = "Sone.9.legacy-key"
MARKER = "/run/updater.legacy-vault"


def resealed_then_installer(sb, tmp_path, patch_build):
    """An old system (build 23722) whose legacy vault `-k pre` re-sealed, then the reboot into the
    installer: its /run is its own (no marker), its VERSION is the patch's build, and the old system is
    on the disk. The device and the vault's legacy-sealed file."""
    dev = device(sb, tmp_path)
    legacy = _legacy(dev)
    world.ordinary(sb, old_boot=dict(world.OLD_BOOT, **{"Sone.9": legacy}))
    installed = dict(world.SYSTEM_VERSION, buildnumber="23722")
    sb.version(installed)
    world.write_patch(sb, version=dict(world.PATCH_VERSION, buildnumber=patch_build))
    run = w.run_hooks(sb)
    assert run.exit == 0, run
    assert sb.boot2.read(SAVED) == legacy and sb.exists(MARKER)
    os.unlink(sb.path(MARKER))
    sb.installer_mode = True
    sb.version(dict(world.SYSTEM_VERSION, buildnumber=patch_build))
    sb.system_partition(files={"etc.defaults/VERSION": sb.keyvalue_text(installed),
                               "etc.defaults/orbainfo.conf": f'unique="{world.MODEL}"\n'})
    return dev, legacy


def test_a_refused_installer_run_gives_the_old_system_its_vault_back(sandbox, tmp_path):
    dev, legacy = resealed_then_installer(sandbox, tmp_path, "23000")
    run = sandbox.run(["/patch/updater"], timeout=300)
    assert run.exit == 10, run
    assert run.logged("orgBuildNumber = 23722, newBuildNumber=23000"), run  # the system on the disk refuses it
    assert sandbox.boot2.read("Sone.9") == legacy
    assert SAVED not in sandbox.boot2.files()
    assert run.logged("the old system stays, the legacy Vault put back"), run


def test_an_installed_upgrade_from_the_installer_drops_the_saved_vault(sandbox, tmp_path):
    dev, legacy = resealed_then_installer(sandbox, tmp_path, "42300")
    run = sandbox.run(["/patch/updater"], timeout=300)
    assert run.exit == 0, run
    assert unseal(sandbox.boot2.read("Sone.9"), current_key(dev), nonce(dev)) == PLAIN
    assert SAVED not in sandbox.boot2.files()
    assert run.logged("the new system is installed, the legacy Vault removed"), run


# ------------------------------------------------- the settle at the end of an upgrade in the same boot

# What the device holds afterwards: the copy still to put back, or the vault the new system opens.
SETTLES = [("put back", "23000", 10, "put the legacy Vault back", "the old system stays, the legacy Vault put back",
            (SAVED, _legacy)),
           ("removed", "42300", 0, "remove the legacy Vault", "the new system is installed, the legacy Vault removed",
            ("Sone.9", _current))]


@pytest.mark.parametrize("what, patch_build, code, failed, settled, held", SETTLES, ids=[s[0] for s in SETTLES])
def test_a_settle_the_partition_does_not_confirm_keeps_its_copy_and_marker(sandbox, tmp_path, what, patch_build,
                                                                           code, failed, settled, held):
    """-k pre re-seals and saves the legacy copy, the upgrade then ends; from the moment the settle has
    looked at the copy the boot partition fails the write of its folder, so putting the copy back over
    the vault (or removing it) never reaches the device. The settle is not done: no line says so, and
    the marker stays for the next run, which mounts the partition anew and finds what the device
    holds."""
    dev = device(sandbox, tmp_path)
    legacy = _legacy(dev)
    world.ordinary(sandbox, old_boot=dict(world.OLD_BOOT, **{"Sone.9": legacy}))
    sandbox.version(dict(world.SYSTEM_VERSION, buildnumber="23722"))
    world.write_patch(sandbox, version=dict(world.PATCH_VERSION, buildnumber=patch_build))
    disk = failing_device.failing(sandbox, "/dev/orbaboot2")
    moment = failing_device.failing_in_place(disk, "/")
    run = w.run_hooks(sandbox)
    assert run.exit == 0 and sandbox.exists(MARKER), run

    # Held at the look at the copy, before the folder changes: held after the rename (or unlink), the
    # changed block could be written out by any sync on the machine before the device fails it.
    path = "/tmp/bootmnt/" + SAVED
    run = sandbox.run(["/bin/sh", "-c", failing_device.held_at(["/patch/updater"], "%%stat", [moment], path=path)],
                      timeout=600)
    assert run.exit == code, run
    assert disk.filled() and path in (failing_device.held_call(sandbox) or ""), run
    # The folder's blocks are punched out of the device at the moment: one the kernel drops from memory
    # before the change (a loaded machine may) is read back from the device, and the change itself
    # fails (the folder reads as damaged); otherwise the change is taken and its ask fails. Which one
    # is the kernel's timing.
    assert run.logged(f"unable to {failed} (fsync)") or run.logged(f"unable to {failed}, "), run
    assert not run.logged(settled), run
    assert sandbox.exists(MARKER)
    failing_device.kept_back(disk)
    name, make = held
    assert disk.on_device(name) == make(dev)
