"""End-to-end runs of the upgrade flow: the real updater against a sandboxed system with ext2 boot
partitions, the target system's sfdisk as a stand-in and the system log captured."""

import os
import stat

import pytest

import fuse_world
import test_factory_bios as firmware
import test_fixed_names as names
import upgrade_world as world

UPDATER = "/patch/updater"
SUCCESS = "Congratulations!! The update has been completed!! Do configupdate when next bootup."


def final_line(letter, code):
    return f"{letter}:{-code}"


def test_ordinary_upgrade_installs_the_new_boot_files(sandbox):
    sb = world.ordinary(sandbox)
    run = sb.run([UPDATER])
    assert run.exit == 0, run
    assert world.progress(sb) == "R:0"
    assert sb.boot2.files() == world.expected_boot2()
    assert world.update_log(sb) == ["Start of the update...",
                                    "Upgrade from version 7.1.42218 to version 7.2.42300", SUCCESS]
    assert run.logged(SUCCESS)
    assert run.logged("==== Finish flash update ====")
    assert not sb.exists("/volume1/orbab@ckup")
    assert not run.logged("failed to verify images")


def test_success_letter_s(sandbox):
    sb = world.ordinary(sandbox)
    run = sb.run([UPDATER, "-s"])
    assert run.exit == 0, run
    assert world.progress(sb) == "S:0"


def test_group_update_skips_analysis_backup_and_staging(sandbox):
    sb = world.ordinary(sandbox)
    # A patch for another model that also carries a system archive: the analysis would refuse the
    # first, the staging would have to move the second.
    version = dict(world.PATCH_VERSION, unique="another_model")
    world.write_patch(sb, version=version, extra={"hda1.tgz": b"system archive"})
    run = sb.run([UPDATER, "-g"])
    assert run.exit == 0, run
    assert world.progress(sb) == "R:0"
    assert sb.boot2.files() == world.expected_boot2()
    assert not run.logged("fail to analyze")
    assert not sb.exists("/volume1/orbab@ckup")
    assert not any("Upgrade from version" in t for t in world.update_log(sb))


def test_small_update_installs_once_without_verifying_or_staging(sandbox):
    sb = world.ordinary(sandbox)
    # A list that would never verify, a system archive that would need staging, a service tool folder.
    boot = dict(world.NEW_BOOT)
    world.write_patch(sb, checksums=world.list_with_a_bad_zimage(),
                      extra={"hda1.tgz": b"system archive", "sas_fw_upgrade_tool/tool.sh": b"#!/bin/sh\n"})
    old_list = sb.boot2.files_before()["checksum.orba"]
    run = sb.run([UPDATER, "-r", "/volume1"])
    assert run.exit == 0, run
    assert world.progress(sb) == "R:0"
    files = sb.boot2.files()
    assert files["zImage"] == boot["zImage"]
    assert files["checksum.orba"] == old_list, "a small update keeps the partition's checksum list"
    assert sum(t == "file [zImage] is being copied to [/tmp/bootmnt]" for t in run.log_texts) == 1
    assert not run.logged("failed to verify images")
    assert sb.read("/volume1/sas_fw_upgrade_tool/tool.sh") == b"#!/bin/sh\n"
    assert not sb.exists("/volume1/OrbaUpgrade.tar.gz")


def test_small_update_on_a_relative_volume_removes_only_below_the_patch_directory(sandbox):
    # "-r volume1" names a folder beside the boot files (the run works in the patch directory); trees
    # of the same name under "/" belong to the real volume and must survive the run.
    sb = world.ordinary(sandbox)
    world.write_patch(sb, extra={"sas_fw_upgrade_tool/tool.sh": b"#!/bin/sh\n"})
    sb.write("/patch/volume1/sas_fw_upgrade_tool/stale.sh", b"old tool\n")
    sb.write("/volume1/sas_fw_upgrade_tool/keep.sh", b"volume's own\n")
    sb.write("/volume1/orbab@ckup/keep", b"volume's own\n")
    run = sb.run([UPDATER, "-r", "volume1"])
    assert run.exit == 0, run
    assert sb.read("/patch/volume1/sas_fw_upgrade_tool/tool.sh") == b"#!/bin/sh\n"
    assert not sb.exists("/patch/volume1/sas_fw_upgrade_tool/stale.sh")
    assert not sb.exists("/patch/volume1/orbab@ckup")
    assert sb.read("/volume1/sas_fw_upgrade_tool/keep.sh") == b"volume's own\n"
    assert sb.read("/volume1/orbab@ckup/keep") == b"volume's own\n"


def test_small_update_refuses_another_model(sandbox):
    sb = world.ordinary(sandbox)
    world.write_patch(sb, version=dict(world.PATCH_VERSION, unique="another_model"))
    run = sb.run([UPDATER, "-r", "/volume1"])
    assert run.exit == 12, run
    assert world.progress(sb) == final_line("A", 12)
    assert run.logged("Org Unique = [jxm_x86_64_jx3600], New Unique=[another_model]")
    assert run.logged("fail to analyze smallupdate Unique")
    assert sb.boot2.files() == sb.boot2.files_before()


# A SAS model whose system lacks sg_vpd, with a patch that carries none: the enclosure step fails.
ENCLOSURE_LINE = "Failed to copy /patch/orba_sas_exp_fw/sg_vpd to /usr/orba/sbin/sg_vpd"


def test_noflashupdate_leaves_the_boot_partition_alone(sandbox):
    sb = world.ordinary(sandbox)
    sb.write("/patch/noflashupdate", b"")
    run = sb.run([UPDATER])
    assert run.exit == 0, run
    assert world.progress(sb) == "R:0"
    assert run.logged("==== Skip flash update ====")
    assert sb.boot2.files() == sb.boot2.files_before()


# A marker that cannot be looked at (EIO) may be there or not: neither flash nor skip, the run ends as
# one whose patch folder cannot be read, before the boot partition and the staging.
@pytest.mark.skipif(not os.path.exists("/dev/fuse"), reason="the kernel offers no FUSE device here")
def test_a_noflashupdate_that_cannot_be_looked_at_neither_flashes_nor_skips(sandbox):
    sb = world.ordinary(sandbox)
    sb.write("/patch/noflashupdate", b"")
    run = fuse_world.failing_run(sb, "/patch/noflashupdate", "ASAN_OPTIONS=detect_leaks=0 " + UPDATER)
    assert run.exit == 3, run
    assert run.logged("Failed to look at /patch/noflashupdate, err=Input/output error"), run
    assert not run.logged("==== Skip flash update ====") and not run.logged("==== Start flash update ====")
    assert world.progress(sb) == final_line("A", 3)
    assert world.update_log(sb)[-1] == "Failed to accomplish the update! (errno = 3)"
    assert sb.boot2.files() == sb.boot2.files_before()
    assert not run.logged("==== Finish updater post-action ====")


def test_a_failed_enclosure_step_never_rolls_back_a_skipped_flash(sandbox):
    sb = world.ordinary(sandbox)
    sb.orbainfo({"unique": world.MODEL, "supportsas": "yes"})
    sb.write("/patch/noflashupdate", b"")
    run = sb.run([UPDATER])
    assert run.exit == 66, run
    assert world.progress(sb) == final_line("A", 66)
    assert run.logged(ENCLOSURE_LINE)
    assert not run.logged("Restoring [")
    assert world.update_log(sb)[-1] == "Failed to accomplish the update! (errno = 66)"


# ------------------------------------------------------------------------------------------ analysis

def break_system_version(sb, **changes):
    values = {k: v for k, v in dict(world.SYSTEM_VERSION, **changes).items() if v is not None}
    sb.version(values)


def break_patch_version(sb, **changes):
    values = {k: v for k, v in dict(world.PATCH_VERSION, **changes).items() if v is not None}
    sb.write("/patch/VERSION", sb.keyvalue_text(values))


REFUSALS = [
    ("system version key missing", lambda sb: break_system_version(sb, majorversion=None), 6, None),
    ("patch VERSION missing", lambda sb: sb.path("/patch/VERSION").unlink(), 7, None),
    ("system model missing", lambda sb: sb.orbainfo({"os_name": "JXM"}), 8, None),
    ("patch model missing", lambda sb: break_patch_version(sb, unique=None), 9, None),
    ("same build", lambda sb: break_patch_version(sb, buildnumber="42218"), 10, None),
    ("another model", lambda sb: break_patch_version(sb, unique="another_model"), 12, None),
    ("major version 1", lambda sb: break_system_version(sb, majorversion="1", minorversion="0"), 13, None),
    ("system partition too small",
     lambda sb: world.sfdisk(sb, system_line="/dev/sda1  2048  200000  197952 fd\n"), 16,
     'extramsg="System volume is insufficient to extract upgrade patch, please backup all files and '
     'restore to factory default."\n'),
    # An sfdisk killed after a partition line of ample size gave no answer, as one that cannot run.
    ("sfdisk killed after its line",
     lambda sb: sb.tool("/sbin/sfdisk",
                        sh="printf '%s\\n' '/dev/sda1 2048 99999999 99997952 fd'; kill -KILL \"$PPID\""),
     16, 'extramsg="System volume is insufficient to extract upgrade patch, please backup all files and '
     'restore to factory default."\n'),
    ("installed system too old",
     lambda sb: break_system_version(sb, majorversion="6", minorversion="0", buildnumber="7300"), 20,
     'extramsg="Please upgrade to JXM 6.0-7321 first."\n'),
]


@pytest.mark.parametrize("what, breakage, code, msg", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_analysis_refusals(sandbox, what, breakage, code, msg):
    sb = world.ordinary(sandbox)
    breakage(sb)
    run = sb.run([UPDATER])
    assert run.exit == code, run
    assert world.progress(sb) == final_line("A", code)
    assert run.logged(f"fail to analyze, error = {code}")
    assert world.update_log(sb)[-1] == f"Failed to accomplish the update! (errno = {code})"
    # Without a sentence the message file is root's, empty.
    assert world.message(sb) == (msg or "")
    assert sb.boot2.files() == sb.boot2.files_before()
    assert not sb.exists("/volume1/orbab@ckup")


# A patch VERSION that is there but cannot be opened is an unreadable patch version (7), never one that
# lacks its model key (9): strace fails every open of it, the look at it (stat) goes through.
@pytest.mark.parametrize("error", ["EACCES", "EIO", "EMFILE"])
def test_a_patch_version_that_cannot_be_opened_is_unreadable(sandbox, error):
    sb = world.ordinary(sandbox)
    run = sb.run(["/bin/sh", "-c", "ASAN_OPTIONS=detect_leaks=0 exec strace -f -qq -o /tmp/open.trace "
                  f"-P /patch/VERSION -e trace=open,openat,openat2 -e inject=open,openat,openat2:error={error} "
                  f"{UPDATER}"])
    assert run.exit == 7, run
    assert world.progress(sb) == final_line("A", 7)
    assert run.logged("the file [/patch/VERSION]"), run
    assert run.logged("fail to analyze, error = 7")
    assert f"{error} " in sb.read("/tmp/open.trace").decode()
    assert sb.boot2.files() == sb.boot2.files_before()


def test_resizable_system_partition_counts_as_its_resized_size(sandbox):
    sb = world.ordinary(sandbox)
    # 530082 sectors are 265041 KB, too small for 300000 KB; resized they are 361431 KB.
    break_patch_version(sb, extractsize="300000")
    world.sfdisk(sb, system_line="/dev/sda1 2048 532129 530082 fd\n",
                 data_line="/dev/sda3 * 1333332 9999999 8666668 fd\n")
    run = sb.run([UPDATER])
    assert run.exit == 0, run
    assert [c.args for c in sb.tool_calls("/sbin/sfdisk")] == [["-l", "-uS", "-N1", "/dev/sda"],
                                                               ["-l", "-uS", "-N3", "/dev/sda"]]


@pytest.mark.parametrize("build, checked", [("7000", True), ("7277", True), ("7278", False)])
def test_installer_mode_checks_the_package_space_of_old_systems(sandbox, build, checked):
    sb = world.ordinary(sandbox)
    sb.installer_mode = True
    break_system_version(sb, buildnumber=build)
    break_patch_version(sb, packageextractsize="1048576")
    sb.volume_size(1024)
    sb.system_partition(files={})  # a disk without a system: the installer's own build decides
    run = sb.run([UPDATER])
    if checked:
        assert run.exit == 16, run
        assert world.message(sb) == ('extramsg="Insufficient capacity for update. Please make sure the volume has '
                                     'at least 2049.00 MB available."\n')
        assert run.logged("CheckPackageSize, err=-1")
    else:
        assert run.exit == 0, run
        assert world.progress(sb) == "R:0"
        assert not any("CheckPackageSize" in t for t in run.log_texts), run
        assert world.message(sb) == ""


@pytest.mark.parametrize("disk_build, code", [("42300", 0), ("42400", 10)], ids=["same build", "older patch"])
def test_installer_mode_checks_the_patch_against_the_system_on_the_disk(sandbox, disk_build, code):
    # The installer's own system (build 42218) lets the patch pass; the disk's decides.
    sb = world.ordinary(sandbox)
    sb.installer_mode = True
    sb.system_partition(files={
        "etc.defaults/VERSION": sb.keyvalue_text(dict(world.SYSTEM_VERSION, buildnumber=disk_build)),
        "etc.defaults/orbainfo.conf": f'unique="{world.MODEL}"\n'})
    run = sb.run([UPDATER])
    assert run.exit == code, run
    assert run.logged(f"orgBuildNumber = {disk_build}, newBuildNumber=42300"), run
    if code:
        assert world.progress(sb) == "A:-10"
        assert sb.boot2.files() == sb.boot2.files_before()
        assert not sb.exists("/volume1/orbab@ckup")
    else:
        assert world.progress(sb) == "R:0"
        assert sb.boot2.files() == world.expected_boot2()


# ------------------------------------------------------------------ failures after the boot files went in

def small_boot_partition(sb):
    """Boot partition 2 with the installed files but too small for the new kernel."""
    sb.boot_partition(2, files=sb.boot2.files_before(), size_kb=256)
    world.write_patch(sb, boot=dict(world.NEW_BOOT, zImage=b"k" * (1024 * 1024)))



# A step that fails once the flash has begun: the boot partition holds the installed system's files
# again afterwards. The install puts them back itself and keeps the backup folder; every later step
# rolls the flash back and the folder goes.
ROLLBACKS = [
    # step, breakage, code, final progress letter, log lines, backup kept
    ("install", small_boot_partition, 16, "P", ["failed to install images", "Restoring [zImage]"], True),
    ("verification", lambda sb: world.write_patch(sb, checksums=world.list_with_a_bad_zimage()), 21, "P",
     [f"failed to verify images, retry {n}" for n in range(5)], False),
    ("factory partition", firmware.factory_configuration_not_vouched_for, 21, "P",
     ["fail to upgrade factory partition"], False),
    ("BIOS", lambda sb: firmware.bios_patch(sb, tool_exit=1), 21, "P", ["fail to upgrade BIOS"], False),
    ("enclosures", lambda sb: sb.orbainfo({"unique": world.MODEL, "supportsas": "yes"}), 66, "P",
     [ENCLOSURE_LINE], False),
    ("migration copy on a dual-head model",
     lambda sb: sb.orbainfo({"unique": world.MODEL, "support_dual_head": "yes"}), 61, "C",
     ["Failed to backup image"], False),
    ("staging", lambda sb: sb.write("/patch/hda1.tgz", b"system archive"), 26, "C",
     ["Fail to move/extract hda1 and packages!!"], False),
]


def lines_like(run, lines):
    """The logged texts that begin like one of lines (a retry line like any of its retries)."""
    prefixes = {line.split(", retry")[0] for line in lines}
    return [t for t in run.log_texts if any(t.startswith(p) for p in prefixes)]


@pytest.mark.parametrize("step, breakage, code, letter, lines, kept", ROLLBACKS, ids=[r[0] for r in ROLLBACKS])
def test_failure_after_the_flash_leaves_the_installed_boot_files(sandbox, step, breakage, code, letter, lines,
                                                                 kept):
    sb = world.ordinary(sandbox)
    breakage(sb)
    run = sb.run([UPDATER], timeout=600)
    assert run.exit == code, run
    assert world.progress(sb) == final_line(letter, code)
    assert lines_like(run, lines) == lines
    assert sb.boot2.files() == sb.boot2.files_before()
    assert sb.exists("/volume1/orbab@ckup") == kept
    assert world.update_log(sb)[-1] == f"Failed to accomplish the update! (errno = {code})"



# ------------------------------------------------------------------------------------------ flash step

def test_missing_boot_device_fails_before_anything_changes(sandbox):
    sb = world.ordinary(sandbox, with_boot2=False)
    run = sb.run([UPDATER])
    assert run.exit == 21, run
    assert world.progress(sb) == final_line("A", 21)
    assert run.logged("Failed to mount boot partition")


def test_missing_required_patch_file(sandbox):
    sb = world.ordinary(sandbox)
    sb.path("/patch/rd.gz").unlink()
    run = sb.run([UPDATER])
    assert run.exit == 19, run
    assert world.progress(sb) == final_line("P", 19)
    assert run.logged("Lake of rd.gz for upgrade")
    assert sb.boot2.files() == sb.boot2.files_before()


def test_failed_backup_keeps_the_boot_partition(sandbox):
    sb = world.ordinary(sandbox)
    old = {k: v for k, v in world.OLD_BOOT.items() if k != "zImage"}
    sb.boot_partition(2, files=old, size_kb=4096)
    run = sb.run([UPDATER])
    assert run.exit == 15, run
    assert world.progress(sb) == final_line("P", 15)
    assert run.logged("failed to backup images")
    assert sb.boot2.files() == sb.boot2.files_before()


# ------------------------------------------------------------------------- patch directory and tools

def test_program_path_without_a_directory_uses_upd_te_on_the_volume(sandbox):
    sb = world.ordinary(sandbox)
    for name in ("VERSION", "checksum.orba", *world.NEW_BOOT):
        sb.write(f"/volume1/upd@te/{name}", sb.read(f"/patch/{name}"))
        sb.path(f"/patch/{name}").unlink()
    run = sb.run(["updater"], env={"PATH": "/patch:/usr/sbin:/usr/bin"})
    assert run.exit == 0, run
    assert sb.boot2.files() == world.expected_boot2()


def test_missing_patch_directory(sandbox):
    sb = world.ordinary(sandbox)
    run = sb.run(["updater"], env={"PATH": "/patch:/usr/sbin:/usr/bin"})
    assert run.exit == 3, run
    assert world.progress(sb) == "A:-3"
    assert run.logged("fail to chdir, errno = 2, No such file or directory")


def test_program_path_relative_to_the_starting_directory(sandbox):
    # The flash step enters the patch directory a second time, from inside it.
    sb = world.ordinary(sandbox)
    run = sb.run(["patch/updater"], cwd="/")
    assert run.exit == 0, run
    assert world.progress(sb) == "R:0"
    assert sb.boot2.files() == world.expected_boot2()


def test_program_path_too_long_for_the_patch_directory_is_refused_not_cut(sandbox):
    sb = world.ordinary(sandbox)
    deep = "/patch/" + "d" * 200 + "/" + "e" * 60
    host = sb.path(deep)
    host.mkdir(parents=True)
    (host / "updater").symlink_to("/patch/updater")
    run = sb.run([deep + "/updater"])
    assert run.exit == 3, run
    assert run.logged("is longer than 255 characters")
    assert sb.boot2.files() == sb.boot2.files_before()


@pytest.mark.parametrize("group, args", [(False, ["uboot_do_upd.sh"]), (True, ["uboot_do_upd.sh", "-g"])],
                         ids=["ordinary", "group"])
def test_boot_loader_script_runs_and_its_status_is_not_counted(sandbox, group, args):
    sb = world.ordinary(sandbox)
    sb.write("/patch/uboot_do_upd.sh", 'echo "$0 $*" > /volume1/uboot.args\nexit 1\n')
    run = sb.run([UPDATER] + (["-g"] if group else []))
    assert run.exit == 0, run
    assert sb.read("/volume1/uboot.args").decode().split() == args


SCRIPT_FAILED = ["Execute /bin/sh uboot_do_upd.sh Error", "fail to check if the uboot update is needed"]
STEP_LINE = "ORBARedBootUpdCheckAndApply("

# The patch tool, which runs just before the flash step, has strace take hold of the updater and fail
# its next fork: the boot-loader shell's (nothing else forks in between).
FAIL_NEXT_FORK = """#!/bin/sh
strace -qq -f -o /tmp/fork.trace -e trace=clone,clone3,fork,vfork \\
    -e inject=clone,clone3,fork,vfork:error=EAGAIN:when=1 -p $PPID &
until grep -q '^TracerPid:[[:space:]]*[1-9]' /proc/$PPID/status; do sleep 0.01; done
"""


def script_failed_before_the_boot_partition(sb, run, group):
    script = SCRIPT_FAILED[0].replace("uboot_do_upd.sh", "uboot_do_upd.sh -g") if group else SCRIPT_FAILED[0]
    assert run.exit == 19, run
    assert world.progress(sb) == final_line("P", 19)
    lines = [t.split("):", 1)[1] if t.startswith(STEP_LINE) else t for t in run.log_texts]
    assert [t for t in lines if t in (script, SCRIPT_FAILED[1])] == [script, SCRIPT_FAILED[1]], run
    assert sb.boot2.files() == sb.boot2.files_before()
    assert not sb.exists("/volume1/orbab@ckup")


# A shell that could not be started, or that a signal ended, did not run the script: 19 before the
# boot partition is touched. So does a script whose look fails with EIO (a failing volume): it may be
# there.
@pytest.mark.parametrize("group", [False, True], ids=["ordinary", "group"])
@pytest.mark.parametrize("end", ["fork fails", "signal", "look fails"])
def test_a_boot_loader_script_that_was_not_run_ends_the_run_with_19(sandbox, group, end):
    if end == "look fails" and not os.path.exists("/dev/fuse"):
        pytest.skip("the kernel offers no FUSE device here")
    sb = world.ordinary(sandbox)
    program = "/patch/updater" + (" -g" if group else "")
    if end == "signal":
        sb.write("/patch/uboot_do_upd.sh", "kill -TERM $$\n: > /volume1/uboot.ran\n")
    else:
        sb.write("/patch/uboot_do_upd.sh", ": > /volume1/uboot.ran\n")
    if end == "fork fails":
        sb.write("/patch/updater_manutil", FAIL_NEXT_FORK, mode=0o755)
    if end == "look fails":
        run = fuse_world.failing_run(sb, "/patch/uboot_do_upd.sh", "ASAN_OPTIONS=detect_leaks=0 " + program)
        assert run.logged("Failed to look at uboot_do_upd.sh, err=Input/output error"), run
    else:
        run = sb.run(["/bin/sh", "-c", "ASAN_OPTIONS=detect_leaks=0 exec " + program])
    script_failed_before_the_boot_partition(sb, run, group)
    assert not sb.exists("/volume1/uboot.ran")
    if end == "fork fails":
        assert "(INJECTED)" in sb.read("/tmp/fork.trace").decode(), run


# A reader of the run's output that has gone away is none of the script's business: the script gets
# /dev/null as every tool does, so its first echo cannot end it with SIGPIPE; it runs to its end.
@pytest.mark.parametrize("group", [False, True], ids=["ordinary", "group"])
def test_the_boot_loader_script_runs_whole_when_the_callers_pipe_is_closed(sandbox, group):
    sb = world.ordinary(sandbox)
    sb.write("/patch/uboot_do_upd.sh", 'echo "updating the boot loader"\necho "$*" > /volume1/uboot.ran\n')
    run = sb.run(["/bin/sh", "-c", "{ sleep 0.3; /patch/updater" + (" -g" if group else "") + "; } 2>&1 | true"])
    assert sb.read("/volume1/uboot.ran") == (b"-g\n" if group else b"\n"), run
    assert world.progress(sb) == "R:0", run
    assert sb.boot2.files() == world.expected_boot2()


def test_patch_tool_gets_the_patch_directory_and_the_volume(sandbox):
    sb = world.ordinary(sandbox)
    sb.write("/patch/updater_manutil", '#!/bin/sh\necho "$PWD $*" > /volume1/manutil.args\nexit 3\n', mode=0o755)
    run = sb.run([UPDATER])
    assert run.exit == 0, run
    assert sb.read("/volume1/manutil.args") == b"/ /patch /volume1\n"
    assert run.logged("Fail to execute /patch/updater_manutil")


def test_group_update_copies_the_boot_files_to_partition_1_when_asked(sandbox):
    sb = world.ordinary(sandbox)
    sb.write("/patch/.update_orbaboot1", b"")
    sb.write("/patch/grub.conf", b"new grub conf\n")
    run = sb.run([UPDATER, "-g"])
    assert run.exit == 0, run
    files = sb.boot1.files()
    assert files["zImage"] == world.NEW_BOOT["zImage"]
    assert files["rd.gz"] == world.NEW_BOOT["rd.gz"]
    assert files["EFI/boot/grub.conf"] == b"new grub conf\n"


def test_group_update_stops_at_the_first_failed_verification_without_restoring(sandbox):
    sb = world.ordinary(sandbox)
    world.write_patch(sb, checksums=world.list_with_a_bad_zimage())
    run = sb.run([UPDATER, "-g"])
    assert run.exit == 21, run
    assert world.progress(sb) == "P:-21"
    assert [t for t in run.log_texts if t.startswith("failed to verify images")] == ["failed to verify images, retry 0"]
    assert sb.boot2.files()["zImage"] == world.NEW_BOOT["zImage"]


# ------------------------------------------------------- group update of an eMMC model: /tmp is the volume

TMP_TAG = "/tmp/orba_exp_fw_updated"
TMP_BACKUP = "/tmp/orbab@ckup"
TMP_TOOL = "/tmp/sas_fw_upgrade_tool"


def emmc_group_world(sb):
    """A dual-head SAS model booting from eMMC and no expansion unit to update: with -g the volume is
    /tmp, which any user may write, and the enclosure step makes its tag there."""
    world.ordinary(sb)
    sb.kernel("orba_hw_version", "BL8390")
    sb.orbainfo({"unique": world.MODEL, "supportsas": "yes", "sas_enclosure_max": "4", "support_dual_head": "yes",
                 "support_emmc_boot": "yes"})
    sb.tool("/usr/orba/sbin/sg_vpd", stdout="  Unit serial number: Q9X4471200835\n")
    names.shared_tmp(sb)
    return sb


def dangling_link(sb, path):
    os.symlink("/etc/made-by-the-run", sb.path(path))
    os.lchown(sb.path(path), 1000, 1000)


TMP_PLANTS = names.PLANTS + [("dangling link", dangling_link)]


@pytest.mark.parametrize("kind, plant", TMP_PLANTS, ids=[p[0] for p in TMP_PLANTS])
def test_the_enclosure_tag_in_tmp_is_roots_own_file_whatever_stood_there(sandbox, kind, plant):
    sb = emmc_group_world(sandbox)
    plant(sb, TMP_TAG)
    run = sb.run([UPDATER, "-g"], timeout=300)
    assert run.exit == 0, run
    assert run.logged(f"Create a file tag: {TMP_TAG}"), run
    assert names.mode_of(sb, TMP_TAG) == (stat.S_IFREG, 0o644, 0, 1)
    assert not sb.exists("/etc/made-by-the-run")
    if kind != "dangling link":
        names.left_alone(sb, kind, TMP_TAG)


def test_where_two_names_cannot_be_exchanged_a_folder_at_the_tag_goes_aside_first(sandbox):
    # strace answers the exchange as a kernel or a filesystem without it does (glibc gives EINVAL for
    # an old kernel's ENOSYS too). The leak checker cannot run under a tracer.
    sb = emmc_group_world(sandbox)
    names.users_folder(sb, TMP_TAG)
    run = sb.run(["/bin/sh", "-c", "ASAN_OPTIONS=detect_leaks=0 exec strace -qq -o /tmp/tag.trace -e trace=renameat2 "
                  f"-e inject=renameat2:error=EINVAL {UPDATER} -g"], timeout=300)
    assert run.exit == 0, run
    exchanges = sb.read("/tmp/tag.trace").decode().splitlines()
    assert [line for line in exchanges if "RENAME_EXCHANGE" in line and "(INJECTED)" in line], exchanges
    assert names.mode_of(sb, TMP_TAG) == (stat.S_IFREG, 0o644, 0, 1)
    names.left_alone(sb, "folder", TMP_TAG)
    (aside,) = names.asides(sb, TMP_TAG)
    assert os.stat(sb.path(f"/tmp/{aside}")).st_uid == 1000
    assert run.logged(f"{TMP_TAG} was a folder not made by this program, renamed aside to /tmp/{aside}"), run


@pytest.mark.parametrize("kind", ["link", "folder"])
def test_the_end_leaves_what_another_user_put_at_the_backup_folder_in_tmp(sandbox, kind):
    # Group updates take no backup; the end of the run would still remove the folder, and its mark.
    sb = emmc_group_world(sandbox)
    kept = {".installed-VERSION": b"kept\n", "zImage": b"kept kernel\n"}
    folder = "/etc/kept" if kind == "link" else TMP_BACKUP
    for name, data in kept.items():
        sb.write(f"{folder}/{name}", data)
    if kind == "link":
        os.symlink(folder, sb.path(TMP_BACKUP))
    os.lchown(sb.path(TMP_BACKUP), 1000, 1000)
    run = sb.run([UPDATER, "-g"], timeout=300)
    assert run.exit == 0, run
    assert {n: sb.read(f"{folder}/{n}") for n in kept} == kept
    assert os.lstat(sb.path(TMP_BACKUP)).st_uid == 1000
    assert run.logged(f"{TMP_BACKUP} is not a folder of this program"), run


@pytest.mark.parametrize("kind, plant", TMP_PLANTS, ids=[p[0] for p in TMP_PLANTS])
def test_the_service_tool_copy_in_tmp_goes_into_roots_own_folder(sandbox, kind, plant):
    # A small group update whose -g comes last: the copy goes to /tmp.
    sb = emmc_group_world(sandbox)
    world.write_patch(sb, extra={"sas_fw_upgrade_tool/tool.sh": b"#!/bin/sh\n"})
    plant(sb, TMP_TOOL)
    run = sb.run([UPDATER, "-r", "/volume1", "-g"], timeout=300)
    assert run.exit == 0, run
    assert sb.read(f"{TMP_TOOL}/tool.sh") == b"#!/bin/sh\n"
    assert names.mode_of(sb, TMP_TOOL)[:3] == (stat.S_IFDIR, 0o755, 0)
    assert not sb.exists("/etc/made-by-the-run")
    if kind != "dangling link":
        names.left_alone(sb, kind, TMP_TOOL)


def test_the_service_tool_copy_replaces_roots_earlier_copy(sandbox):
    sb = emmc_group_world(sandbox)
    world.write_patch(sb, extra={"sas_fw_upgrade_tool/tool.sh": b"#!/bin/sh\n"})
    sb.write(f"{TMP_TOOL}/stale.sh", b"old tool\n")
    run = sb.run([UPDATER, "-r", "/volume1", "-g"], timeout=300)
    assert run.exit == 0, run
    assert sorted(os.listdir(sb.path(TMP_TOOL))) == ["tool.sh"]
    assert names.asides(sb, TMP_TOOL) == []


@pytest.mark.parametrize("kind, logged", [
    ("link", "/tmp/upd@te is a link, not taken as the patch"),
    ("folder", "/tmp/upd@te is not root's own folder (mode 040755, owner 1000), not taken as the patch"),
    ("root's, open to all", "/tmp/upd@te is not root's own folder (mode 040777, owner 0), not taken as the patch"),
], ids=["link", "folder", "root's, open to all"])
def test_a_patch_folder_in_tmp_of_another_user_is_not_taken(sandbox, kind, logged):
    # The program started by its name takes the patch from upd@te on the volume.
    sb = emmc_group_world(sandbox)
    folder = "/tmp/users-patch" if kind == "link" else "/tmp/upd@te"
    for name in ("VERSION", "checksum.orba", *world.NEW_BOOT):
        sb.write(f"{folder}/{name}", sb.read(f"/patch/{name}"))
        sb.path(f"/patch/{name}").unlink()
    if kind == "root's, open to all":
        os.chmod(sb.path(folder), 0o777)  # any user may swap the files in it
    else:
        os.chown(sb.path(folder), 1000, 1000)
    if kind == "link":
        os.symlink(folder, sb.path("/tmp/upd@te"))
        os.lchown(sb.path("/tmp/upd@te"), 1000, 1000)
    run = sb.run(["updater", "-g"], env={"PATH": "/patch:/usr/sbin:/usr/bin"}, timeout=300)
    assert run.exit == 3, run
    assert world.progress(sb) == "A:-3"
    assert run.logged(logged), run
    assert sb.boot2.files() == sb.boot2.files_before()


# ------------------------------------------------------------------- system partition size by model

@pytest.mark.parametrize("extract_kb, code", [(1000, 0), (100000, 16)], ids=["fits", "too small"])
def test_raid_models_measure_md0(sandbox, extract_kb, code):
    sb = world.ordinary(sandbox)
    sb.orbainfo({"unique": world.MODEL, "supportraid": "yes"})
    sb.partition("/dev/md0", size_kb=16384)
    break_patch_version(sb, extractsize=str(extract_kb))
    run = sb.run([UPDATER])
    assert run.exit == code, run
    assert sb.tool_calls("/sbin/sfdisk") == []
    if code:
        assert run.logged(f"System Partition is not sufficient. (16384 < {extract_kb + 10240})")


def test_qor_models_read_partitions_5_and_7(sandbox):
    sb = world.ordinary(sandbox)
    sb.orbainfo({"unique": world.MODEL, "qor_jxm": "yes"})
    old = sb.boot2.files_before()
    sb.partition("/dev/sda1", files={"EFI/boot/grub.conf": b"grub\n"}, size_kb=1024)
    sb.partition("/dev/sda2", files=old, size_kb=4096)
    run = sb.run([UPDATER])
    assert run.exit == 0, run
    assert [c.args[2] for c in sb.tool_calls("/sbin/sfdisk")] == ["-N5", "-N7"]


def test_failure_tail_of_installed_build_7135_resets_the_upgrade_reason(sandbox):
    sb = world.ordinary(sandbox)
    break_system_version(sb, majorversion="6", minorversion="2", buildnumber="7135")
    run = sb.run([UPDATER])
    assert run.exit == 20, run
    assert run.logged("Start reset reason for v.7135 ")
    assert not run.logged("No need to reset reason")


def test_failure_tail_of_other_builds_needs_no_reset(sandbox):
    sb = world.ordinary(sandbox)
    break_patch_version(sb, buildnumber="42000")
    run = sb.run([UPDATER])
    assert run.exit == 10, run
    assert run.logged("No need to reset reason for v.42218 ")


# -------------------------------------------------------------- the installed version, read once a run

FOLDER = object()


@pytest.mark.parametrize("text, keys", [
    ('buildnumber="42218"\nsmallfixnumber="3"\n',
     ["buildnumber:16", "smallfixnumber:16", "unique:16", "buildnumber:6", "buildnumber:5"]),
    ('buildnumber=""\nsmallfixnumber\n', ["buildnumber:16", "smallfixnumber:16"]),
    ('buildnumber="1"\nbuildnumber="2"\n# buildnumber="3"\n', ["buildnumber:16"]),
    ('  buildnumber = 42218  ', ["buildnumber:16"]),
    ("", ["buildnumber:16"]),
    (None, ["buildnumber:16", "smallfixnumber:16"]),
    (FOLDER, ["buildnumber:16"]),
], ids=["keys and buffer sizes", "empty values", "first line wins", "no newline", "empty file", "no file",
        "a folder"])
def test_the_runs_record_of_the_installed_version_answers_as_the_file_does(sandbox, text, keys):
    if text is FOLDER:
        sandbox.path("/etc.defaults/VERSION").mkdir()
    elif text is not None:
        sandbox.version(text=text)
    run = sandbox.probe("installed_keys", *keys)
    assert run.exit == 0, run
    lines = run.stdout.decode().splitlines()
    assert len(lines) == 2 * len(keys), run
    for record, read in zip(lines[0::2], lines[1::2]):
        assert record.replace("record", "file", 1) == read


def test_the_installed_version_is_read_once_a_run(sandbox):
    sandbox.version(text='buildnumber="42218"\n')
    run = sandbox.probe("installed_keys", "buildnumber:16", 'rewrite:buildnumber="7135"\n', "buildnumber:16")
    assert run.stdout.decode().splitlines() == [
        "record r=6 value=[42218]", "file r=6 value=[42218]",
        "record r=6 value=[42218]", "file r=5 value=[7135]"], run
