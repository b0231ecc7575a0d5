"""Faults in the middle of an ordinary upgrade: the updater killed at a step (and run again, as the
upgrade machinery does after a restart), a tool of a step that fails or dies by a signal, a boot
partition that fills up.

A step is caught through the tools it runs: a trap is a stand-in that hands every call on to the real
tool, except its first call at the named progress step whose arguments hold the named text; that call
does the trap's action instead (kills the updater, exits with a status, or dies by a signal).
"""

import lzma
import os

import pytest

import sandbox as sandbox_module
import upgrade_world as world

UPDATER = "/patch/updater"
SUCCESS = "Congratulations!! The update has been completed!! Do configupdate when next bootup."
SPRUNG = "/run/.trap-sprung"
VICTIM = "/run/.updater.pid"

SYSTEM_TREE = b"system tree of 7.2\n" * 20000
ARCHIVE = lzma.compress(SYSTEM_TREE, format=lzma.FORMAT_XZ)

# What a sprung trap does. The updater's pid is the one the kill driver below wrote; $PPID is the
# stand-in's own recorder, the process the updater waits for. The snippet's shell outlives both and
# must not go on to the real tool.
KILL_UPDATER = f'kill -KILL "$(cat {VICTIM})"; kill -KILL "$PPID"; exit 1'
DIE_BY_SIGNAL = 'kill -TERM "$PPID"; exit 1'
EXIT_3 = "exit 3"


def trap(sb, tool, step, match, action):
    """Puts the trap at tool (a tool of the host, or "cksum"; a tool the host lacks does nothing and
    succeeds). step None: at any step."""
    real = "/.orba/real/cksum" if tool == "cksum" else f"/.orba/real{tool}"
    path = "/usr/bin/cksum" if tool == "cksum" else tool
    if tool != "cksum" and os.path.exists(tool):
        sb.bind(real, os.path.realpath(tool))
    step_test = "true" if step is None else f'[ "$step" = "{step}" ]'
    # The target system's cksum takes "-o 3" for the POSIX CRC, which is what the host's computes.
    unwrap = '[ "$1" = "-o" ] && shift 2\n' if tool == "cksum" else ""
    sb.tool(path, sh=f"""step=$(head -c 8 /tmp/update.progress 2>/dev/null | cut -d: -f1,2)
if [ ! -e {SPRUNG} ] && {step_test}; then
    case "$*" in *"{match}"*)
        echo "$step $0 $*" > {SPRUNG}
        {action}
        ;;
    esac
fi
{unwrap}{f'exec {real} "$@"' if tool == "cksum" or os.path.exists(tool) else "exit 0"}
""")


def sprung(sb):
    data = sb.read(SPRUNG)
    return None if data is None else data.decode().strip()


def patch_list(sb, boot):
    """The patch's checksum list over every file that the migration copy takes: the boot files, VERSION
    and the updater itself."""
    files = dict(boot, VERSION=sb.read("/patch/VERSION"),
                 updater=(sandbox_module.BUILD_DIR / "updater" / "updater").read_bytes())
    return world.checksum_list(files)


def with_system_partition(sb):
    """The ordinary world with a system partition, so that the migration copy of the post-actions has
    somewhere to go, and a system archive to stage."""
    world.ordinary(sb)
    sb.system_partition(files={"etc.defaults/VERSION": sb.keyvalue_text(world.SYSTEM_VERSION)})
    world.write_patch(sb, extra={"hda1.tgz": ARCHIVE})
    sb.write("/patch/checksum.orba", patch_list(sb, world.NEW_BOOT))
    sb.write("/patch/packages/pkg.spk", b"package")
    return sb


def assert_upgraded(sb, run):
    assert run.exit == 0, run
    assert world.progress(sb) == "R:0"
    assert sb.boot2.files() == world.expected_boot2()
    assert world.update_log(sb)[-1] == SUCCESS
    assert not sb.exists("/volume1/orbab@ckup")
    assert sb.read("/volume1/OrbaUpgrade.tar") == SYSTEM_TREE
    assert sb.read("/volume1/OrbaUpgradePackages/pkg.spk") == b"package"
    assert not sb.exists("/volume1/.OrbaUpgradePackages.new"), "a killed copy's part stays"
    migrated = sb.partition_at("/dev/sda1").files()
    assert {n: migrated.get(f".orba/patch/{n}") for n in world.NEW_BOOT} == world.NEW_BOOT


# ------------------------------------------------------------------------------------- killed runs

# One sandbox run: the updater, killed by the trap; the mounts it left taken away, as a restart of the
# machine would; then the same patch again. The boot-device semaphore lives on between the two runs
# (same IPC namespace), so a lock that the kernel did not give back would hold the second run for good.
def kill_driver(between=""):
    return f"""
/bin/sh -c 'echo $$ > {VICTIM}; exec {UPDATER}'
echo "first $?"
for point in /tmp/bootmnt /tmpRoot; do
    while grep -q " $point " /proc/mounts; do umount "$point" || exit 90; done
done
{between}
timeout 240 {UPDATER}
echo "second $?"
"""


KILL_DRIVER = kill_driver()

KILLS = [
    # step, tool, argument text, what the killed run leaves
    # (The mount point is made by the program itself, with no tool between the lock and the mount.)
    ("P:30", "/bin/cp", "rd.gz /volume1/orbab@ckup", "half a backup"),
    ("P:40", "/bin/cp", "-- rd.gz /tmp/bootmnt", "a new kernel beside the old ramdisk and list"),
    ("P:40", "/bin/cp", "checksum.orba.tmp", "the new files under the old checksum list"),
    # (The verification feeds cksum each boot file read back on its standard input: it names none.)
    ("P:60", "cksum", "-o 3", "the lock of the verifying mount"),
    ("C:0", "/bin/cp", "/tmpRoot/.orba/patch.new", "half a migration copy on the mounted system partition"),
    ("P:80", "/sbin/rmmod", "", "the flash done and verified, nothing staged yet"),
    (None, "/usr/bin/xz", "hda1.tgz", "an empty OrbaUpgrade.tar"),
    ("C:70", "/bin/cp", "packages", "the archive staged, the package images still in the patch"),
    ("R:0", "/bin/rm", "orbab@ckup", "the backup of a finished upgrade"),
]


@pytest.mark.parametrize("step, tool, match, leaves", KILLS, ids=[f"{k[0]}-{k[3]}" for k in KILLS])
def test_killed_upgrade_runs_again_to_a_verified_boot_partition(sandbox, step, tool, match, leaves):
    sb = with_system_partition(sandbox)
    trap(sb, tool, step, match, KILL_UPDATER)
    sb.write("/root/kill-and-rerun.sh", KILL_DRIVER)
    run = sb.run(["/bin/sh", "/root/kill-and-rerun.sh"], timeout=600)
    assert sprung(sb) is not None and sprung(sb).startswith(step or ""), run
    out = run.stdout.decode().split("\n")
    assert "first 137" in out, run
    assert "second 0" in out, run
    assert_upgraded(sb, run)
    assert world.update_log(sb).count("Start of the update...") == 2
    assert not run.logged("failed to verify images"), run


# ------------------------------------------------------------------------------------ failing tools

FAILURES = [
    # step, tool, argument text, action, exit code, boot partition afterwards
    ("P:30", "/bin/mkdir", "orbab@ckup", DIE_BY_SIGNAL, 15, "old"),
    ("P:30", "/bin/cp", "zImage /volume1/orbab@ckup", DIE_BY_SIGNAL, 15, "old"),
    ("P:40", "/bin/cp", "-- rd.gz /tmp/bootmnt", DIE_BY_SIGNAL, 16, "old"),
    ("P:40", "/bin/rm", "/tmp/bootmnt/VERSION", EXIT_3, 16, "old"),
    ("P:40", "/bin/cp", "checksum.orba.tmp", DIE_BY_SIGNAL, 16, "old"),
    # (The mount point of the first and the verifying mount is made by the program itself, no tool.)
    (None, "/usr/bin/xz", "hda1.tgz", DIE_BY_SIGNAL, 26, "old"),
]


@pytest.mark.parametrize("step, tool, match, action, code, boot", FAILURES,
                         ids=[f"{f[0]}-{f[1]}-{f[4]}" for f in FAILURES])
def test_failing_tool_fails_its_step(sandbox, step, tool, match, action, code, boot):
    sb = with_system_partition(sandbox)
    trap(sb, tool, step, match, action)
    run = sb.run([UPDATER])
    assert sprung(sb) is not None, run
    assert run.exit == code, run
    letter = "C" if code == 26 else "P"
    assert world.progress(sb) == f"{letter}:{-code}"
    assert world.update_log(sb)[-1] == f"Failed to accomplish the update! (errno = {code})"
    if boot == "old":
        assert sb.boot2.files() == sb.boot2.files_before()
    else:
        assert sb.boot2.files() == world.expected_boot2()
        assert sb.read("/volume1/orbab@ckup/zImage") == world.OLD_BOOT["zImage"]
    assert not sb.exists("/volume1/OrbaUpgrade.tar")


def test_backup_of_an_optional_file_may_fail(sandbox):
    sb = with_system_partition(sandbox)
    trap(sb, "/bin/cp", "P:30", "VERSION /volume1/orbab@ckup", EXIT_3)
    run = sb.run([UPDATER])
    assert sprung(sb) is not None, run
    assert_upgraded(sb, run)


def test_cksum_dying_in_the_verification_costs_one_more_pass(sandbox):
    sb = with_system_partition(sandbox)
    trap(sb, "cksum", "P:60", "-o 3", DIE_BY_SIGNAL)  # zImage, the first boot file read back
    run = sb.run([UPDATER])
    assert sprung(sb) is not None, run
    assert_upgraded(sb, run)
    assert [t for t in run.log_texts if t.startswith("failed to verify images")] == \
        ["failed to verify images, retry 0"]


def test_migration_copy_failing_on_a_dual_head_model_rolls_back(sandbox):
    sb = with_system_partition(sandbox)
    sb.orbainfo({"unique": world.MODEL, "support_dual_head": "yes"})
    trap(sb, "/bin/cp", "C:0", "/tmpRoot/.orba/patch.new", DIE_BY_SIGNAL)
    run = sb.run([UPDATER])
    assert sprung(sb) is not None, run
    assert run.exit == 61, run
    assert world.progress(sb) == "C:-61"
    assert sb.boot2.files() == sb.boot2.files_before()
    assert not sb.exists("/volume1/orbab@ckup")


# --------------------------------------------------------------------------------- full partition

def test_boot_partition_full_half_way_restores_the_files_already_replaced(sandbox):
    old = dict(world.OLD_BOOT, zImage=b"K" * 65536, **{"rd.gz": b"R" * 65536})
    sb = world.ordinary(sandbox, old_boot=old, boot2_kb=512)
    new = dict(world.NEW_BOOT, zImage=b"k" * 65536, **{"rd.gz": b"r" * (1024 * 1024)})
    world.write_patch(sb, boot=new)
    run = sb.run([UPDATER])
    assert run.exit == 16, run
    assert world.progress(sb) == "P:-16"
    assert run.logged("file [/tmp/bootmnt/zImage] process done.")
    assert run.logged("failed to install images")
    assert not run.logged("Restore [")
    assert sb.boot2.files() == sb.boot2.files_before()
    assert sb.read("/volume1/orbab@ckup/rd.gz") == old["rd.gz"], "the saved files stay after a failed install"


def test_killed_right_after_moving_the_archive_runs_again_with_the_archive_listed(sandbox):
    sandbox.volume_size(20000)  # no room to decompress: the archive is moved to the volume
    sb = with_system_partition(sandbox)
    # The package folder's copy is the first thing after the archive's move.
    trap(sb, "/bin/cp", "C:70", "packages", KILL_UPDATER)
    sb.write("/root/kill-and-rerun.sh", KILL_DRIVER)
    run = sb.run(["/bin/sh", "/root/kill-and-rerun.sh"], timeout=600)
    out = run.stdout.decode().split("\n")
    assert sprung(sb) is not None and "first 137" in out and "second 0" in out, run
    assert not sb.exists("/patch/hda1.tgz")
    assert sb.read("/volume1/OrbaUpgrade.tar.gz") == ARCHIVE
    crc, size = world.posix_cksum(ARCHIVE)
    assert (sb.read("/volume1/checksum.orba") or b"").decode().split()[:3] == \
        [str(crc), str(size), "OrbaUpgrade.tar.gz"], "the next boot could not check the staged archive"
    assert sb.probe("cksumdir", "/volume1", "0").stdout.decode().strip() == "0x0000"
    assert sb.boot2.files() == world.expected_boot2()


# ------------------------------------------------------------------- killed, and the second run fails

def test_rollback_after_a_killed_install_puts_back_the_boot_files_of_before_both_runs(sandbox):
    sb = with_system_partition(sandbox)
    # The first run dies with the new kernel in and the old ramdisk still there; the second one fails
    # its staging (xz dies) and rolls back.
    trap(sb, "/bin/cp", "P:40", "-- rd.gz /tmp/bootmnt", KILL_UPDATER)
    sb.tool("/usr/bin/xz", sh=DIE_BY_SIGNAL)
    sb.write("/root/kill-and-rerun.sh", KILL_DRIVER)
    run = sb.run(["/bin/sh", "/root/kill-and-rerun.sh"], timeout=600)
    out = run.stdout.decode().split("\n")
    assert sprung(sb) is not None and "first 137" in out and "second 26" in out, run
    assert world.progress(sb) == "C:-26"
    assert run.logged("holds the boot files of the installed system from an unfinished upgrade, kept")
    assert sb.boot2.files() == sb.boot2.files_before()
    assert not sb.exists("/volume1/orbab@ckup")


def test_backup_left_by_an_upgrade_that_is_installed_since_is_not_restored(sandbox):
    sb = with_system_partition(sandbox)
    # The first run completes but dies removing its backup; the machine then runs 7.2, and the next
    # patch fails its staging: the rollback must give back 7.2's boot files, not 7.1's.
    trap(sb, "/bin/rm", "R:0", "orbab@ckup", KILL_UPDATER)
    sb.tool("/usr/bin/xz", answers=[{"sh": "printf unpacked"}, {"sh": DIE_BY_SIGNAL}])
    sb.write("/root/VERSION.installed", sb.keyvalue_text(dict(world.SYSTEM_VERSION, minorversion="2",
                                                             productversion="7.2", buildnumber="42300")))
    sb.write("/root/VERSION.patch", sb.keyvalue_text(dict(world.PATCH_VERSION, buildnumber="42400")))
    sb.write("/root/kill-and-rerun.sh", kill_driver(
        "cp /root/VERSION.installed /etc.defaults/VERSION && cp /root/VERSION.patch /patch/VERSION"))
    run = sb.run(["/bin/sh", "/root/kill-and-rerun.sh"], timeout=600)
    out = run.stdout.decode().split("\n")
    assert sprung(sb) is not None and "first 137" in out and "second 26" in out, run
    assert not run.logged("from an unfinished upgrade, kept")
    assert sb.boot2.files() == world.expected_boot2()


def test_backup_of_a_finished_upgrade_is_not_kept_by_a_rerun_before_the_reboot(sandbox):
    sb = with_system_partition(sandbox)
    # The first run completes but dies while its backup goes, the kernel's save already removed;
    # the installed system is still the old one. The second run fails at the BIOS and rolls back:
    # it must give back the first run's boot files, not an old ramdisk under the new kernel.
    trap(sb, "/bin/rm", "R:0", "orbab@ckup",
         '/.orba/real/bin/rm -f /volume1/orbab@ckup/zImage; ' + KILL_UPDATER)
    sb.write("/root/kill-and-rerun.sh", kill_driver("echo rom > /patch/bios.ROM"))
    run = sb.run(["/bin/sh", "/root/kill-and-rerun.sh"], timeout=600)
    out = run.stdout.decode().split("\n")
    assert sprung(sb) is not None and "first 137" in out and "second 21" in out, run
    assert run.logged("fail to upgrade BIOS")
    assert not run.logged("from an unfinished upgrade, kept")
    assert sb.boot2.files() == world.expected_boot2()


# --------------------------------------------------------------------------- faults at a boot mount

# No tool runs between the boot-device lock and the mount, so the mount call itself is caught: strace
# injects the fault into the updater's own n-th mount(2), before the kernel carries it out. An ordinary
# upgrade mounts boot partition 2 once for each of the three obsolete archives it removes, then for the
# flash step (the 4th) and for the verification (the 5th); a rollback after them mounts it for the 6th
# time. (The leak checker cannot run under a tracer.)
FLASH_MOUNT = 4
VERIFY_MOUNT = 5
ROLLBACK_MOUNT = 6


def mount_fault(n, fault):
    """The first run with the fault; then the progress, the mounts at /tmp/bootmnt and the install flag
    it leaves."""
    return (f"ASAN_OPTIONS=detect_leaks=0 strace -qq -o /tmp/mount.trace -e trace=mount -e inject=mount:{fault}:when={n} "
            f"{UPDATER}; echo \"first $?\"; head -c 4 /tmp/update.progress; echo; "
            "grep -c ' /tmp/bootmnt ' /proc/mounts; cat /proc/sys/kernel/orba_install_flag")


def faulted_call(sb, n):
    calls = [line for line in sb.read("/tmp/mount.trace").decode().splitlines() if line.startswith("mount(")]
    assert len(calls) >= n and calls[n - 1].startswith('mount("/dev/orbaboot2", '), calls
    return calls[n - 1]


def test_killed_with_the_lock_taken_and_nothing_mounted_runs_again(sandbox):
    sb = with_system_partition(sandbox)
    run = sb.run(["/bin/sh", "-c", mount_fault(FLASH_MOUNT, "signal=KILL") + f"; timeout 240 {UPDATER}; "
                  'echo "second $?"'], timeout=600)
    out = run.stdout.decode().split("\n")
    # The first run dies in the flash step's mount: the lock held (the install flag says so), nothing
    # mounted, saved or written yet; the kernel gives the lock back, so the second run goes through.
    assert out[:5] == ["first 137", "P:0:", "0", "1", "second 0"], run
    assert "killed by SIGKILL" in sb.read("/tmp/mount.trace").decode()
    faulted_call(sb, FLASH_MOUNT)
    assert_upgraded(sb, run)
    assert world.update_log(sb).count("Start of the update...") == 2
    assert sb.kernel_read("orba_install_flag") == "0\n"


def test_a_failing_verification_mount_ends_the_run_with_the_files_unverified(sandbox):
    sb = with_system_partition(sandbox)
    run = sb.run(["/bin/sh", "-c", mount_fault(VERIFY_MOUNT, "error=EIO")], timeout=600)
    out = run.stdout.decode().split("\n")
    # Nothing left mounted and the lock given back.
    assert out[:4] == ["first 21", "P:-2", "0", "0"], run
    assert "(INJECTED)" in faulted_call(sb, VERIFY_MOUNT)
    assert run.logged("fail to unlock boot partition"), run
    assert world.progress(sb) == "P:-21"
    assert world.update_log(sb)[-1] == "Failed to accomplish the update! (errno = 21)"
    # The files are in, unverified; the saved ones stay on the volume for the next run.
    assert sb.boot2.files() == world.expected_boot2()
    assert sb.read("/volume1/orbab@ckup/zImage") == world.OLD_BOOT["zImage"]
    assert not sb.exists("/volume1/OrbaUpgrade.tar")


def test_a_rollback_that_cannot_mount_keeps_the_saved_boot_files(sandbox):
    sb = world.ordinary(sandbox)
    sb.write("/patch/bios.ROM", b"rom")  # the BIOS step fails once the new files are in and verified
    run = sb.run(["/bin/sh", "-c", mount_fault(ROLLBACK_MOUNT, "error=EIO")], timeout=600)
    out = run.stdout.decode().split("\n")
    assert out[:4] == ["first 21", "P:-2", "0", "0"], run
    assert "(INJECTED)" in faulted_call(sb, ROLLBACK_MOUNT)
    assert run.logged("fail to upgrade BIOS") and run.logged("fail to rollback flash (mount)"), run
    assert not run.logged("Restoring [zImage]"), run
    # Nothing could be put back: the new files stay, and so does the only copy of the old ones.
    assert sb.boot2.files() == world.expected_boot2()
    assert {n: sb.read(f"/volume1/orbab@ckup/{n}") for n in ("zImage", "rd.gz")} == \
        {n: world.OLD_BOOT[n] for n in ("zImage", "rd.gz")}
    assert world.update_log(sb)[-1] == "Failed to accomplish the update! (errno = 21)"


# ----------------------------------------------------------------------------- a run ended by a signal

# The trap holds the tool's call: it writes the pids of its shell and of the stand-in the updater
# waits for, sends the signal to the updater, and then, for as long as it lives, scribbles on the
# kernel whenever a boot partition is mounted, until the second run has ended. A tool left running by
# the first run would do that to the partition the second run installs.
HELD = "/run/.held.pids"
SECOND_DONE = "/run/.second-done"


def held(signal):
    return (f'echo "$$ $PPID" > {HELD}; kill -{signal} "$(cat {VICTIM})"; i=0\n'
            f'while [ ! -e {SECOND_DONE} ] && [ $i -lt 600 ]; do\n'
            f'    grep -q " /tmp/bootmnt " /proc/mounts && printf scribble >> /tmp/bootmnt/zImage\n'
            f'    sleep 0.1; i=$((i+1))\n'
            f'done; exit 1')


# Each held pid that is still a running process (a zombie is reaped by the sandbox's init).
SIGNAL_DRIVER = f"""
/bin/sh -c 'echo $$ > {VICTIM}; exec {UPDATER}'
echo "first $?"
for pid in $(cat {HELD}); do
    [ -e /proc/$pid/status ] && ! grep -q '^State:.*Z' /proc/$pid/status && echo "left $pid"
done
timeout 240 {UPDATER}
echo "second $?"
touch {SECOND_DONE}
"""

ENDING_SIGNALS = [
    # signal, exit status, tool, step, argument text: a copy to the boot partition, the copy of its
    # checksum list through the shell, a checksum read through a pipe, the decompression's child
    ("TERM", 143, "/bin/cp", "P:40", "-- rd.gz /tmp/bootmnt"),
    ("HUP", 129, "/bin/cp", "P:40", "checksum.orba.tmp"),
    ("INT", 130, "cksum", "P:60", "-o 3"),  # the verification feeds it what it read back
    ("TERM", 143, "/usr/bin/xz", None, "hda1.tgz"),
]


@pytest.mark.parametrize("signal, status, tool, step, match", ENDING_SIGNALS,
                         ids=[f"{s[0]}-{s[2].rsplit('/', 1)[-1]}-{s[4].split()[-1]}" for s in ENDING_SIGNALS])
def test_a_run_ended_by_a_signal_leaves_no_tool_running(sandbox, signal, status, tool, step, match):
    sb = with_system_partition(sandbox)
    trap(sb, tool, step, match, held(signal))
    sb.write("/root/signal-and-rerun.sh", SIGNAL_DRIVER)
    run = sb.run(["/bin/sh", "/root/signal-and-rerun.sh"], timeout=600)
    assert sprung(sb) is not None, run
    out = run.stdout.decode().split("\n")
    assert f"first {status}" in out, run
    assert not [line for line in out if line.startswith("left ")], run
    assert "second 0" in out, run
    assert_upgraded(sb, run)
