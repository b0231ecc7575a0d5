"""The command line of updater and its single-task runs, in the sandbox."""

import os

import pytest

import fuse_world
import upgrade_world as world

UPDATER = "/patch/updater"

USAGE = [
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to OrbaUpgrade.tar, default to mv hda1.tgz to OrbaUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
    " -f: update factory partition.",
    " -b: update bios.",
]


def test_usage_ends_the_program_before_later_options(sandbox):
    sandbox.version(world.SYSTEM_VERSION)
    run = sandbox.run([UPDATER, "-h", "-f", "/nonexistent"])
    assert run.exit == 0, run
    assert run.stdout.decode().splitlines()[-len(USAGE):] == USAGE
    assert not run.logged("fail to chdir")
    assert world.update_log(sandbox) == ["Start of the update..."]
    assert world.progress(sandbox) is None


@pytest.mark.parametrize("argv, logged", [
    (["-k", "foo"], "updater: invalid option for -k [pre/post]"),
    (["-v"], "updater: invalid option [?]"),
    (["-f"], "updater: invalid option [?]"),
    (["-v", "/volume" + "1" * 30], "updater: the value of -v is too long"),
    (["-r", "/volume" + "1" * 30], "updater: the value of -r is too long"),
    (["-a", "/" + "a" * 40], "updater: the value of -a is too long"),
], ids=["bad -k word", "-v without value", "-f without value", "long -v", "long -r", "long -a"])
def test_bad_command_lines(sandbox, argv, logged):
    sb = world.ordinary(sandbox)
    run = sb.run([UPDATER] + argv)
    assert run.exit == 255, run
    assert world.progress(sb) == "A:-21"
    assert run.logged(logged)
    assert sb.boot2.files() == sb.boot2.files_before()


# /initrd tells a running system from the installer, which ignores -p and -k and upgrades instead: one
# whose look fails with EIO tells neither, and the run is refused before it is chosen.
@pytest.mark.parametrize("argv", [[], ["-p"], ["-k", "pre"]], ids=["upgrade", "precheck", "hook"])
@pytest.mark.skipif(not os.path.exists("/dev/fuse"), reason="the kernel offers no FUSE device here")
def test_an_initrd_that_cannot_be_looked_at_chooses_no_run(sandbox, argv):
    sb = world.ordinary(sandbox)
    run = fuse_world.failing_run(sb, "/initrd", " ".join([UPDATER] + argv), kind="dir")
    assert run.exit == 255, run
    assert run.logged("Failed to look at /initrd, err=Input/output error"), run
    assert world.progress(sb) == "A:-21"
    assert sb.boot2.files() == sb.boot2.files_before()
    assert not sb.exists("/tmp/customized_reason")


def test_check_on_disk_is_refused_on_a_running_system(sandbox):
    run = sandbox.run([UPDATER, "-d", "/patch"])
    assert run.exit == 255, run
    assert run.logged("Bad parameters: is network install: 0")


@pytest.mark.parametrize("disk_build, code", [("42218", 0), ("42300", 0), ("42400", 10)])
def test_check_on_disk_in_installer_mode(sandbox, disk_build, code):
    sb = world.ordinary(sandbox)
    sb.installer_mode = True
    version = dict(world.SYSTEM_VERSION, buildnumber=disk_build)
    sb.system_partition(files={"etc.defaults/VERSION": sb.keyvalue_text(version),
                               "etc.defaults/orbainfo.conf": f'unique="{world.MODEL}"\n'})
    run = sb.run([UPDATER, "-d", "/patch"])
    assert run.exit == code, run
    assert run.logged(f"orgBuildNumber = {disk_build}, newBuildNumber=42300")
    assert world.progress(sb) is None, "single-task runs write no final progress line"


def test_check_on_disk_accepts_a_disk_without_a_system(sandbox):
    sb = world.ordinary(sandbox)
    sb.installer_mode = True
    sb.system_partition(files={"empty": b""})
    run = sb.run([UPDATER, "-d", "/patch"])
    assert run.exit == 0, run


def test_check_on_disk_without_a_system_partition(sandbox):
    sb = world.ordinary(sandbox)
    sb.installer_mode = True
    run = sb.run([UPDATER, "-d", "/patch"])
    assert run.exit == 5, run
    assert run.logged("fail to mount root partition at /tmpRoot")


def recovery_patch(sb, broken=False):
    files = {"zImage": b"recovery kernel\n" * 10, "rd.gz": b"recovery ramdisk\n" * 10}
    for name, data in files.items():
        sb.write(f"/volume1/sys/.orba/patch/{name}", data)
    text = world.checksum_list(files)
    if broken:
        sb.write("/volume1/sys/.orba/patch/rd.gz", b"damaged ramdisk\n" * 10)
    sb.write("/volume1/sys/.orba/patch/checksum.orba", text)


@pytest.mark.parametrize("installer", [False, True])
def test_recovery_check_passes_a_good_patch(sandbox, installer):
    sandbox.installer_mode = installer
    recovery_patch(sandbox)
    run = sandbox.run([UPDATER, "-a", "/volume1/sys"])
    assert run.exit == 0, run


def test_recovery_check_refuses_a_broken_patch(sandbox):
    recovery_patch(sandbox, broken=True)
    run = sandbox.run([UPDATER, "-a", "/volume1/sys"])
    assert run.exit == 255, run
    assert run.logged("fail to verify recover patch at /volume1/sys/.orba/patch")


@pytest.mark.parametrize("argv", [["-f/patch"], ["-f", "/patch"], ["-x", "-f", "/patch"]],
                         ids=["attached", "separate", "after another option"])
def test_factory_run_takes_its_own_argument(sandbox, argv):
    sb = world.ordinary(sandbox)
    run = sb.run([UPDATER] + argv)
    assert run.exit == 0, run
    assert not run.logged("fail to chdir")
    assert run.logged("GRUB upgrade needed file OrbaBootLoader.conf does not exist")


def test_factory_run_into_a_missing_directory(sandbox):
    run = sandbox.run([UPDATER, "-f", "/nonexistent"])
    assert run.exit == 3, run
    assert run.logged("fail to chdir, errno = 2, No such file or directory")


@pytest.mark.parametrize("argv, code", [(["-b", "/patch"], 0), (["-b%n%s%s"], 3)], ids=["no image", "format"])
def test_bios_run(sandbox, argv, code):
    run = sandbox.run([UPDATER] + argv)
    assert run.exit == code, run
    if code == 0:
        assert run.logged("No image provided, skip BIOS updating.")


def test_bios_image_cannot_be_flashed_yet(sandbox):
    sandbox.write("/patch/bios.ROM", b"rom")
    run = sandbox.run([UPDATER, "-b", "/patch"])
    assert run.exit == 21, run
    assert run.logged("Failed to get model")
    assert run.logged("fail to upgrade BIOS")


def test_precheck_without_its_texts_fails(sandbox):
    sandbox.version(world.SYSTEM_VERSION)
    sandbox.write("/tmp/customized_reason", "reason=stale\n")
    run = sandbox.run([UPDATER, "-p"])
    assert run.exit == 62, run
    assert run.logged("Failed to get strings! /patch/texts/enu/strings[")
    # Root's own empty file: no reason key, so the caller reads a failure.
    assert sandbox.read("/tmp/customized_reason") == b""
    assert world.progress(sandbox) is None


def test_installer_mode_runs_the_upgrade_instead_of_the_precheck(sandbox):
    sb = world.ordinary(sandbox)
    sb.installer_mode = True
    sb.system_partition(files={"empty": b""})  # the disk holds no readable system: any patch will do
    run = sb.run([UPDATER, "-p"])
    assert run.exit == 0, run
    assert not run.logged("Failed to get strings!")
    assert world.progress(sb) == "R:0"


@pytest.mark.parametrize("installer, status, done", [(True, 0, True), (True, 1, False), (False, 0, False)],
                         ids=["installer", "installer, script fails", "running system"])
def test_ncq_is_disabled_in_installer_mode(sandbox, installer, status, done):
    sandbox.installer_mode = installer
    sandbox.tool("/usr/orba/etc/rc.d/J30DisableNCQ.sh", exit=status)
    recovery_patch(sandbox)
    run = sandbox.run([UPDATER, "-a", "/volume1/sys"])
    assert run.exit == 0, run
    assert len(sandbox.tool_calls("/usr/orba/etc/rc.d/J30DisableNCQ.sh")) == (1 if installer else 0)
    assert run.logged("Disable NCQ done") == done
