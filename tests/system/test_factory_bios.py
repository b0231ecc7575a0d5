"""The factory partition's boot-loader configuration (-f and the flash step), the BIOS flash (-b) and
the group-mode copy onto boot partition 1, run by the real updater against ext2 partitions."""

import os

import pytest

import failing_device
import fuse_world
import upgrade_world as world

UPDATER = "/patch/updater"
PROBE = "/probe/orba_probe"
CONF = b"menuentry 'JXM' { linux /zImage }\n"
GRUB = b"grub config\n"
TOOL = "/patch/H2OFFT-Lx64"
MODULE = "/lib/modules/phy_alloc_0810_x64.ko"
TOOL_ARGS = ["bios.ROM", "-BIOS", "-ALL", "-N"]


def grub_ver(version):
    return f'GRUB_VERSION="{version}"\n'.encode()


def factory(sb, factory_version=3, patch_version=4, build="42218", conf=CONF, checksums=None, partition=True):
    """Partition 1 with its GRUB_VER (None: none) and the patch's configuration and GRUB_VER."""
    sb.version({"buildnumber": build})
    sb.kernel("orba_hw_version", "JX3600")
    sb.kernel("orba_install_flag", "0")
    files = {"EFI/boot/grub.conf": GRUB}
    if factory_version is not None:
        files["GRUB_VER"] = grub_ver(factory_version)
    if partition:
        sb.boot_partition(1, files=files, size_kb=1024)
    if conf is not None:
        sb.write("/patch/OrbaBootLoader.conf", conf)
    if patch_version is not None:
        sb.write("/patch/GRUB_VER", grub_ver(patch_version))
    if checksums is None:
        listed_files = {"zImage": b"kernel"} if conf is None else {"OrbaBootLoader.conf": conf, "zImage": b"kernel"}
        checksums = world.checksum_list(listed_files)
    sb.write("/patch/checksum.orba", checksums)
    return sb


def retries(run, text):
    return [line.text for line in run.syslog if text in line.text]


# ------------------------------------------------------------------------------ boot-loader update

@pytest.mark.parametrize("factory_version, patch_version, build, copied", [
    (3, 4, "42218", True),
    (4, 4, "42218", False),
    (5, 4, "42218", False),
    (0, 4, "42218", False),       # invalid on the partition: taken as 9999
    (3, 100, "42218", False),     # invalid in the patch
    (3, None, "42218", False),    # no GRUB_VER in the patch
    (9, 4, "25344", True),        # old installed builds always get the configuration
    (9, 4, "25345", False),
], ids=["newer", "equal", "older", "partition 0", "patch 100", "patch without version", "build 25344",
        "build 25345"])
def test_configuration_copied_by_version_and_build(sandbox, factory_version, patch_version, build, copied):
    sb = factory(sandbox, factory_version, patch_version, build)
    before = {"EFI/boot/grub.conf": GRUB, "GRUB_VER": grub_ver(factory_version)}
    run = sb.run([UPDATER, "-f", "/patch"])
    assert run.exit == 0, run
    expected = dict(before, **({"EFI/boot/OrbaBootLoader.conf": CONF} if copied else {}))
    assert sb.boot1.files() == expected
    assert sb.kernel_read("orba_install_flag").strip() == "0"
    if copied:
        assert sb.read("/tmp/checksum.orba.boot1") == world.checksum_line("OrbaBootLoader.conf", CONF).encode()
    assert not run.logged("failed to update factory partition")


@pytest.mark.parametrize("missing, log", [("/proc/sys/kernel/orba_hw_version", "Failed to get HW version"),
                                          ("/etc.defaults/VERSION", "Failed to get build number")],
                         ids=["model", "build"])
def test_unknown_platform_gets_no_update(sandbox, missing, log):
    sb = factory(sandbox, factory_version=3, patch_version=4)
    os.unlink(sb.path(missing))
    run = sb.run([UPDATER, "-f", "/patch"])
    assert run.exit == 0, run
    assert run.logged(log, priority=3)
    assert sb.boot1.files() == sb.boot1.files_before()


def test_partition_without_version_file_is_seeded_from_the_patch(sandbox):
    sb = factory(sandbox, factory_version=None, patch_version=4)
    run = sb.run([UPDATER, "-f", "/patch"])
    assert run.exit == 0, run
    assert run.logged("GRUB version file /tmp/bootmnt/GRUB_VER does not exist")
    # Equal versions after the seed: the configuration itself stays as it was.
    assert sb.boot1.files() == {"EFI/boot/grub.conf": GRUB, "GRUB_VER": grub_ver(4)}


def full_partition_1(sb, files):
    """Partition 1 holding files and fillers that leave no block free: the fillers."""
    free = sb.boot_partition(1, files=files, size_kb=1024).free_kb()
    fillers = {"filler": b"f" * (free - free // 128 - 8) * 1024}  # room left for its indirect blocks
    while sb.boot_partition(1, files=dict(files, **fillers), size_kb=1024).free_kb():
        fillers[f"filler{len(fillers)}"] = b"f" * 1024
    return fillers


def test_a_seed_that_finds_no_room_leaves_no_version_and_a_later_run_seeds_it(sandbox):
    # A version file cut short would stay for good as one that cannot be read (9999): no later run
    # would update the configuration by version.
    sb = factory(sandbox, factory_version=None, patch_version=4)
    fillers = full_partition_1(sb, {"EFI/boot/grub.conf": GRUB})
    run = sb.run([UPDATER, "-f", "/patch"])
    assert run.exit == 0, run
    assert run.logged("Failed to get old GRUB version"), run
    left = {n: d for n, d in sb.boot1.files().items() if n not in fillers}
    assert left == {"EFI/boot/grub.conf": GRUB}

    sb.boot_partition(1, files=left, size_kb=1024)  # room made
    run = sb.run([UPDATER, "-f", "/patch"])
    assert run.exit == 0, run
    assert sb.boot1.files() == {"EFI/boot/grub.conf": GRUB, "GRUB_VER": grub_ver(4)}


def test_no_version_file_anywhere_leaves_the_partition(sandbox):
    sb = factory(sandbox, factory_version=None, patch_version=None)
    run = sb.run([UPDATER, "-f", "/patch"])
    assert run.exit == 0, run
    assert run.logged("new GRUB version file does not exist")
    assert sb.boot1.files() == {"EFI/boot/grub.conf": GRUB}


@pytest.mark.parametrize("case, log", [
    ("no configuration on build 25344", "Failed to get checksum of OrbaBootLoader.conf, Error[1]"),
    ("not in the checksum list", "Failed to get checksum of OrbaBootLoader.conf, Error[1]"),
    ("only look-alikes in the checksum list", "Failed to get checksum of OrbaBootLoader.conf, Error[1]"),
    ("no factory partition", "Failed to mount factory partition"),
    # Cut short in the patch while its list names the whole file.
    ("cut configuration", "Failed to update GRUB, OrbaBootLoader.conf is not the patch's own"),
])
def test_five_failed_tries_end_the_run(sandbox, case, log):
    if case == "cut configuration":
        sb = factory(sandbox, conf=CONF[:10],
                     checksums=world.checksum_list({"OrbaBootLoader.conf": CONF, "zImage": b"kernel"}))
    elif case == "no configuration on build 25344":
        sb = factory(sandbox, build="25344", conf=None)
    elif case == "not in the checksum list":
        sb = factory(sandbox, checksums=world.checksum_list({"zImage": b"kernel"}))
    elif case == "only look-alikes in the checksum list":
        sb = factory(sandbox, checksums=world.checksum_list(
            {"OrbaBootLoader.conf.old": CONF, "ORBABOOTLOADER.CONF": CONF, "OrbaBootLoaderXconf": CONF}))
    else:
        sb = factory(sandbox, partition=False)
    run = sb.run([UPDATER, "-f", "/patch"], timeout=600)
    assert run.exit == 255, run
    assert run.logged(log, priority=3)
    assert [(l.priority, l.text) for l in run.syslog if "retry" in l.text] == [
        (6, f"failed to update factory partition, retry {n}") for n in range(5)]
    if sb.boot1 is not None:
        assert "EFI/boot/OrbaBootLoader.conf" not in sb.boot1.files()
    # Every try gave the lock back: the install flag ends where it began.
    assert sb.kernel_read("orba_install_flag").strip() == "0"


def test_configuration_that_does_not_fit_leaves_the_old_one_whole(sandbox):
    # The factory partition has no room for the new configuration: the copy runs out of space half-way.
    # The boot loader must still find its old configuration, whole, and no part of the new one.
    old = b"menuentry 'JXM 7.1' { linux /zImage }\n" * 100
    new = b"menuentry 'JXM 7.2' { linux /zImage }\n" * 12000
    sb = factory(sandbox, conf=new)
    sb.boot_partition(1, files={"EFI/boot/grub.conf": GRUB, "GRUB_VER": grub_ver(3),
                                "EFI/boot/OrbaBootLoader.conf": old, "filler": b"f" * (700 * 1024)},
                      size_kb=1024)
    run = sb.run([UPDATER, "-f", "/patch"], timeout=600)
    assert run.exit == 255, run
    assert run.logged("Failed to update GRUB, Error[1]")
    files = sb.boot1.files()
    assert files["EFI/boot/OrbaBootLoader.conf"] == old
    assert not [n for n in files if n.startswith("EFI/boot/OrbaBootLoader.conf.")], "a temporary was left"
    assert sb.kernel_read("orba_install_flag").strip() == "0"


def test_checksum_lines_never_written_through_a_planted_link(sandbox):
    sb = factory(sandbox)
    sb.write("/etc/precious", b"keep me\n")
    os.symlink("/etc/precious", sb.path("/tmp/checksum.orba.boot1"))
    run = sb.run([UPDATER, "-f", "/patch"])
    assert run.exit == 0, run
    assert sb.read("/etc/precious") == b"keep me\n"
    assert not os.path.islink(sb.path("/tmp/checksum.orba.boot1"))
    assert "EFI/boot/OrbaBootLoader.conf" in sb.boot1.files()


def test_upgrade_flow_copies_the_configuration_after_the_boot_files(sandbox):
    sb = world.ordinary(sandbox)
    sb.kernel("orba_hw_version", "JX3600")
    sb.boot_partition(1, files={"EFI/boot/grub.conf": GRUB, "GRUB_VER": grub_ver(1)}, size_kb=1024)
    sb.write("/patch/OrbaBootLoader.conf", CONF)
    sb.write("/patch/GRUB_VER", grub_ver(2))
    boot = dict(world.NEW_BOOT, **{"OrbaBootLoader.conf": CONF})
    sb.write("/patch/checksum.orba", world.checksum_list(boot))
    run = sb.run([UPDATER])
    assert run.exit == 0, run
    assert sb.boot1.files()["EFI/boot/OrbaBootLoader.conf"] == CONF


def factory_configuration_not_vouched_for(sb):
    """A newer configuration for partition 1 that the patch's checksum list does not vouch for: the
    factory step fails after the boot files went in (the upgrade runs' rollback table uses it)."""
    sb.kernel("orba_hw_version", "JX3600")
    sb.boot_partition(1, files={"EFI/boot/grub.conf": GRUB, "GRUB_VER": grub_ver(1)}, size_kb=1024)
    sb.write("/patch/OrbaBootLoader.conf", CONF)
    sb.write("/patch/GRUB_VER", grub_ver(2))


# ------------------------------------------------------------------------ verification of partition 1

def listed(files, broken=False):
    """A checksum list of files; broken: with a wrong CRC for each of them."""
    lines = "".join(world.checksum_line(n, d, crc=1 if broken else None) for n, d in files.items())
    sizes = sum(len(d) for d in files.values())
    return lines + f"#Orbacksum {sizes} {sizes} {sum(sum(d[:4]) for d in files.values())}\n"


def verified_partition(sb, efi_broken=False, root_broken=False):
    sb.kernel("orba_install_flag", "0")
    sb.boot_partition(1, size_kb=1024, files={
        "EFI/boot/grub.conf": GRUB, "EFI/boot/checksum.orba": listed({"grub.conf": GRUB}, efi_broken),
        "GRUB_VER": grub_ver(3), "checksum.orba": listed({"GRUB_VER": grub_ver(3)}, root_broken)})
    return sb


@pytest.mark.parametrize("mask, efi_broken, root_broken, result", [
    (1, False, True, 0), (1, True, False, -1),
    (2, True, False, 0), (2, False, True, -1),
    (3, False, False, 0), (3, False, True, -1),
    (0, False, False, -1),
], ids=["efi ok", "efi broken", "whole ok", "whole broken", "both ok", "both, root broken", "mask 0"])
def test_verify_factory_partition_by_mask(sandbox, mask, efi_broken, root_broken, result):
    sb = verified_partition(sandbox, efi_broken, root_broken)
    run = sb.probe("factory_verify", mask)
    assert run.exit == 0, run
    assert run.stdout.decode() == f"result={result}\n"
    if mask == 0:
        assert run.logged("ORBAFactoryVerifyPatch(", priority=3) and run.logged("invalid parameters.")
    elif result:
        assert any(t.startswith("ORBAFactoryVerifyPatch(") and t.endswith("): fail to verify checksum.")
                   for t in run.log_texts), run


@pytest.mark.parametrize("group, expected, tries", [
    (0, "result=21 stop=0 calls=5", 5),
    (1, "result=21 stop=1 calls=1", 1),
], ids=["retried", "group mode ends at once"])
def test_failed_verification_after_an_update(sandbox, group, expected, tries):
    sb = verified_partition(sandbox, efi_broken=True)
    run = sb.probe("factory_tries", 1, group)
    assert run.stdout.decode() == expected + "\n", run
    assert retries(run, "failed to verify images") == [f"failed to verify images, retry {n}" for n in range(tries)]
    assert sb.kernel_read("orba_install_flag").strip() == "0"


def test_passed_verification_and_failed_steps(sandbox):
    sb = verified_partition(sandbox)
    run = sb.probe("factory_tries", 1, 0)
    assert run.stdout.decode() == "result=0 stop=0 calls=1\n", run
    run = sb.probe("factory_tries", -1, 1)
    assert run.stdout.decode() == "result=-1 stop=0 calls=5\n", run


# -------------------------------------------------------------------------------------------- BIOS

def bios_patch(sb, tool_exit=0, insmod_exit=0, files=("bios.ROM", "platform.ini", "H2OFFT-Lx64", "module")):
    sb.kernel("orba_hw_version", "JX3600")
    if "bios.ROM" in files:
        sb.write("/patch/bios.ROM", b"\x55\xaa rom image")
    if "platform.ini" in files:
        sb.write("/patch/platform.ini", b"[FlashOption]\n")
    if "H2OFFT-Lx64" in files:
        # The stand-in also reports the device node it was given to work with.
        sb.tool(TOOL, sh=f'stat -c "%t:%T:%a" /dev/mem > /tmp/devmem; exit {tool_exit}')
    if "module" in files:
        sb.place(MODULE, b"\x7fELF module")
    sb.tool("/sbin/insmod", exit=insmod_exit)
    sb.tool("/sbin/rmmod")
    return sb


@pytest.mark.parametrize("tool_exit, code", [(0, 0), (4, 0), (1, 21)])
def test_bios_flash_tool_status(sandbox, tool_exit, code):
    sb = bios_patch(sandbox, tool_exit)
    run = sb.run([UPDATER, "-b", "/patch"])
    assert run.exit == code, run
    [call] = sb.tool_calls(TOOL)
    assert (call.args, call.cwd) == (TOOL_ARGS, "/patch")
    assert sb.read("/tmp/devmem") == b"1:1:640\n"
    assert [c.args for c in sb.tool_calls("/sbin/insmod")] == [[MODULE]]
    assert [c.args for c in sb.tool_calls("/sbin/rmmod")] == [["phy_alloc"]]
    failed = run.logged("./H2OFFT-Lx64 bios.ROM -BIOS -ALL -N failed! 1", priority=3)
    assert failed == (code != 0) and run.logged("fail to upgrade BIOS") == (code != 0)


ROM = b"\x55\xaa rom image"


@pytest.mark.parametrize("image, code", [(ROM[:5], 21), (ROM, 0)], ids=["cut", "whole"])
def test_bios_image_the_patchs_list_names_is_flashed_only_as_listed(sandbox, image, code):
    sb = bios_patch(sandbox)
    sb.write("/patch/bios.ROM", image)
    sb.write("/patch/checksum.orba", world.checksum_list({"bios.ROM": ROM}))
    run = sb.run([UPDATER, "-b", "/patch"])
    assert run.exit == code, run
    assert len(sb.tool_calls(TOOL)) == (0 if code else 1)
    if code:
        crc, size = world.posix_cksum(image)
        listed_crc, listed_size = world.posix_cksum(ROM)
        assert run.logged(f"bios.ROM does not match its line in checksum.orba: CRC {crc} size {size}, "
                          f"listed CRC {listed_crc} size {listed_size}"), run
        assert run.logged("fail to upgrade BIOS")
        assert sb.tool_calls("/sbin/insmod") == []


def test_bios_failure_stores_the_exec_error(sandbox):
    sb = bios_patch(sandbox, tool_exit=1)
    run = sb.probe("bios", cwd="/patch")
    assert run.stdout.decode() == "result=-1 error=0x2A00\n", run


def test_bios_existing_device_node_is_used(sandbox):
    sb = bios_patch(sandbox)
    sb.device("/dev/mem", "/dev/null")
    run = sb.run([UPDATER, "-b", "/patch"])
    assert run.exit == 0, run
    assert sb.read("/tmp/devmem") == b"1:3:666\n"
    assert not run.logged("fail to mknod")


@pytest.mark.parametrize("files, insmod_exit, code, log", [
    ((), 0, 0, "No image provided, skip BIOS updating. System updating sequence continue..."),
    (("bios.ROM", "H2OFFT-Lx64", "module"), 0, 21, "Bios upgrade needed file not exist, skip BIOS updating"),
    (("bios.ROM", "platform.ini", "module"), 0, 21, "Bios upgrade needed file not exist, skip BIOS updating"),
    (("bios.ROM", "platform.ini", "H2OFFT-Lx64"), 0, 21, "Bios upgrade needed file not exist, skip BIOS updating"),
    (("bios.ROM", "platform.ini", "H2OFFT-Lx64", "module"), 1, 21, "insert module failed!"),
], ids=["no image", "no settings", "no tool", "no module", "insmod fails"])
def test_bios_not_flashed(sandbox, files, insmod_exit, code, log):
    sb = bios_patch(sandbox, files=files, insmod_exit=insmod_exit)
    run = sb.run([UPDATER, "-b", "/patch"])
    assert run.exit == code, run
    assert run.logged(log, priority=3)
    if "H2OFFT-Lx64" in files:
        assert sb.tool_calls(TOOL) == []
    assert len(sb.tool_calls("/sbin/insmod")) == (1 if insmod_exit else 0)
    # The module is unloaded whatever happened before.
    assert [c.args for c in sb.tool_calls("/sbin/rmmod")] == [["phy_alloc"]]


def test_bios_model_unreadable(sandbox):
    sb = bios_patch(sandbox)
    os.unlink(sb.path("/proc/sys/kernel/orba_hw_version"))
    run = sb.run([UPDATER, "-b", "/patch"])
    assert run.exit == 21, run
    assert run.logged("Failed to get model")
    assert sb.tool_calls(TOOL) == []


# A firmware file of the patch whose look fails with EIO (a failing volume) may be there: its update
# fails rather than pass for one the patch does not bring. The BIOS: 21 with the flash tool never
# started (-b and the upgrade's BIOS step, which rolls the flash back); the boot-loader configuration:
# every try of the factory update fails (-f, and the upgrade's factory step: 21, the flash rolled back).
def bios_in_an_upgrade(sb):
    world.ordinary(sb)
    return bios_patch(sb)


def configuration_in_an_upgrade(sb):
    """An ordinary upgrade whose patch brings a newer configuration for partition 1, listed in its
    checksum list: looked at, it would be copied and the run end 0."""
    world.ordinary(sb)
    sb.kernel("orba_hw_version", "JX3600")
    sb.boot_partition(1, files={"EFI/boot/grub.conf": GRUB, "GRUB_VER": grub_ver(3)}, size_kb=1024)
    world.write_patch(sb, checksums=world.checksum_list(dict(world.NEW_BOOT, **{"OrbaBootLoader.conf": CONF})),
                      extra={"OrbaBootLoader.conf": CONF, "GRUB_VER": grub_ver(4)})
    return sb


@pytest.mark.parametrize("setup, args, failing, code, log", [
    (bios_patch, ["-b", "/patch"], "bios.ROM", 21, "fail to upgrade BIOS"),
    (bios_in_an_upgrade, [], "bios.ROM", 21, "fail to upgrade BIOS"),
    (factory, ["-f", "/patch"], "OrbaBootLoader.conf", 255, "failed to update factory partition, retry 4"),
    (configuration_in_an_upgrade, [], "OrbaBootLoader.conf", 21, "fail to upgrade factory partition"),
], ids=["-b", "upgrade", "-f", "upgrade-configuration"])
@pytest.mark.skipif(not os.path.exists("/dev/fuse"), reason="the kernel offers no FUSE device here")
def test_a_firmware_file_whose_look_fails_fails_its_update(sandbox, setup, args, failing, code, log):
    sb = setup(sandbox)
    run = fuse_world.failing_run(sb, f"/patch/{failing}", " ".join([UPDATER] + args), timeout=600)
    assert run.exit == code, run
    assert run.logged(f"Failed to look at {failing}, err=Input/output error"), run
    assert run.logged(log), run
    if failing == "bios.ROM":
        assert sb.tool_calls(TOOL) == [] and sb.tool_calls("/sbin/insmod") == []
    else:
        assert sb.boot1.files() == {"EFI/boot/grub.conf": GRUB, "GRUB_VER": grub_ver(3)}
    if not args:
        assert world.progress(sb) == "P:-21"
        assert sb.boot2.files() == sb.boot2.files_before()
        assert not run.logged("Congratulations!!"), run
        assert world.update_log(sb)[-1] == "Failed to accomplish the update! (errno = 21)"


# ------------------------------------------------------------------------ group-mode copy to partition 1

def group_patch(sb, with_grub=True):
    world.ordinary(sb)
    sb.write("/patch/.update_orbaboot1", b"")
    if with_grub:
        sb.write("/patch/grub.conf", b"new grub\n")
    return sb


def test_group_mode_copy_fails_after_five_informational_retries_gives_the_lock_back_and_never_rolls_back(sandbox):
    sb = group_patch(sandbox, with_grub=False)
    run = sb.run([UPDATER, "-g"])
    assert run.exit == 21, run
    assert run.logged("Failed to update grub.conf on orbaboot1", priority=3)
    assert [(l.priority, l.text) for l in run.syslog if "specially update" in l.text] == [
        (6, f"failed to specially update factory partition, retry {n}") for n in range(5)]
    assert run.logged("fail to specially upgrade factory partition")
    assert world.progress(sb) == "P:-21"
    assert sb.kernel_read("orba_install_flag").strip() == "0"
    assert sb.boot2.files() == world.expected_boot2(), "group mode never rolls back"


@pytest.mark.parametrize("cut", [True, False], ids=["cut", "whole"])
def test_group_mode_copies_a_file_the_patchs_list_names_only_as_listed(sandbox, cut):
    whole = b"new grub\n" * 40
    sb = group_patch(sandbox)
    sb.write("/patch/grub.conf", whole[:100] if cut else whole)
    sb.write("/patch/checksum.orba", world.checksum_list({**world.NEW_BOOT, "grub.conf": whole}))
    run = sb.run([UPDATER, "-g"])
    if not cut:
        assert run.exit == 0, run
        assert sb.boot1.files()["EFI/boot/grub.conf"] == whole
        return
    assert run.exit == 21, run
    assert run.logged("grub.conf does not match its line in checksum.orba: ", priority=3), run
    assert run.logged("Failed to update grub.conf on orbaboot1", priority=3)
    assert run.logged("fail to specially upgrade factory partition")
    assert sb.boot1.files() == sb.boot1.files_before(), "nothing of the copy goes onto the partition"
    assert world.progress(sb) == "P:-21"


def test_copy_to_partition_1_needs_group_mode(sandbox):
    sb = group_patch(sandbox)
    run = sb.run([UPDATER])
    assert run.exit == 0, run
    assert sb.boot1.files() == sb.boot1.files_before()


# cp writes the configuration's temporary on partition 1, whose device fails its new block; no sync
# tells (strace answers 0 to every fsync and syncfs: a kernel before 4.13, where a user's fsync of the
# 0644 temporary took the error first, and before 5.8 for syncfs). With dropped, the temporary's clean
# pages then leave the cache (any reader's POSIX_FADV_DONTNEED, or reclaim): only the temporary read back
# against the patch's file tells.
@pytest.mark.parametrize("dropped", [False, True], ids=["cache kept", "cache dropped"])
def test_a_factory_configuration_the_device_lost_is_never_counted_copied(sandbox, dropped):
    sb = factory(sandbox)
    disk = failing_device.failing(sb, "/dev/orbaboot1")
    drop = 'dd if="$t" iflag=nocache count=0 status=none;' if dropped else "true;"
    sb.bind("/.orba/real/bin/cp", os.path.realpath("/bin/cp"))
    sb.tool("/bin/cp", sh=f"""USER="setpriv --reuid=1000 --regid=1000 --clear-groups"
case "$*" in
    "-af OrbaBootLoader.conf /tmp/bootmnt/EFI/boot/OrbaBootLoader.conf."*)
        /.orba/real/bin/cp "$@" || exit $?
        for a; do t=$a; done
        {disk.fill}; sync; $USER sync -d "$t"; $USER {drop} {disk.heal}
        exit 0;;
esac
exec /.orba/real/bin/cp "$@"
""")
    sb.write("/root/run.sh", "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /tmp/fault.trace -e trace=fsync,syncfs "
                             '-e inject=fsync,syncfs:retval=0 /patch/updater -f /patch; echo "run $?"\n')
    run = sb.run(["/bin/sh", "/root/run.sh"], timeout=900)
    assert disk.filled() and "(INJECTED)" in sb.read("/tmp/fault.trace").decode(), run
    # The copy that the device lost is not counted: the step fails, or a retry (the device heals after
    # the first copy) puts the configuration on the device.
    assert run.stdout.decode().split()[-2:] != ["run", "0"] or disk.on_device("EFI/boot/OrbaBootLoader.conf") == CONF, run
