"""Runs that meet: two updaters started at once in one sandbox, a run killed while the boot partition
is mounted and run again without anything tidied up in between, and the boot-device lock's own
mount point left over by a dead holder.

Both runs of one test share the sandbox's IPC and mount namespaces and its /run, as two runs on one
machine do. The first run is held at the patch's own tool (updater_manutil), which it starts before
anything is mounted: the tool waits there until the test lets it go.
"""

import os
import signal

import pytest

import test_hw_hostile as hostile
import upgrade_world as world

UPDATER = "/patch/updater"
PROBE = "/probe/orba_probe"
SUCCESS = "Congratulations!! The update has been completed!! Do configupdate when next bootup."
CALLS = "/run/.manutil.calls"
HELD = "/run/.manutil.held"
RELEASE = "/run/.manutil.release"

# The patch tool: every call records the updater that ran it; the first call waits for RELEASE.
MANUTIL = f"""#!/bin/sh
echo "start $PPID" >> {CALLS}
if mkdir /run/.manutil.first 2>/dev/null; then
    touch {HELD}
    i=0
    while [ ! -e {RELEASE} ] && [ $i -lt 6000 ]; do sleep 0.1; i=$((i+1)); done
fi
echo "end $PPID" >> {CALLS}
"""


def two_runs(second, end_first="touch " + RELEASE):
    """A driver: the first upgrade, held at its patch tool; then `second`; once the second is seen
    blocked on a lock (or has ended, or 5 minutes have passed) the first is let go by end_first."""
    return f"""
{UPDATER} & first=$!
echo "first-pid $first"
i=0; until [ -e {HELD} ] || [ $i -ge 6000 ]; do sleep 0.05; i=$((i+1)); done
{second} & second=$!
state=timeout
i=0
while [ $i -lt 3000 ]; do
    if grep -q -- "-> FLOCK .* $second " /proc/locks; then state=waiting; break; fi
    if ! kill -0 $second 2>/dev/null; then state=ended; break; fi
    sleep 0.1; i=$((i+1))
done
echo "second-state $state"
{end_first}
wait $first; echo "first $?"
wait $second; echo "second $?"
touch {RELEASE}
"""


def outcome(run):
    """{"first-pid": ..., "second-state": ..., "first": exit, "second": exit} from the driver's lines."""
    lines = [line.split(" ", 1) for line in run.stdout.decode().splitlines() if " " in line]
    return {key: value for key, value in lines}


def manutil_calls(sb):
    return (sb.read(CALLS) or b"").decode().split()


def waiting_lines(run):
    return [t for t in run.log_texts if "waiting for it to end" in t]


@pytest.fixture
def held(sandbox):
    sb = world.ordinary(sandbox)
    sb.write("/patch/updater_manutil", MANUTIL, mode=0o755)
    return sb


def test_second_upgrade_waits_for_the_first_and_runs_after_it(held):
    sb = held
    sb.write("/root/two.sh", two_runs(UPDATER))
    run = sb.run(["/bin/sh", "/root/two.sh"], timeout=600)
    out = outcome(run)
    assert out["second-state"] == "waiting", run
    assert (out["first"], out["second"]) == ("0", "0"), run
    first = out["first-pid"]
    assert waiting_lines(run) == [f"another updater run (pid {first}) is in progress, waiting for it to end"]
    # The second run's patch tool, and so all of its upgrade, starts only after the first one ended.
    calls = manutil_calls(sb)
    assert calls[:4] == ["start", first, "end", first] and calls[4] == "start" and calls[5] != first, calls
    assert world.progress(sb) == "R:0"
    assert sb.boot2.files() == world.expected_boot2()
    assert not sb.exists("/volume1/orbab@ckup")
    log = world.update_log(sb)
    assert log.count(SUCCESS) == 2 and not [t for t in log if t.startswith("Failed")], log
    assert sb.kernel_read("orba_install_flag") == "0\n"


def test_killed_holder_lets_the_waiting_run_go_on(held):
    sb = held
    sb.write("/root/two.sh", two_runs(UPDATER, end_first='kill -KILL "$first"'))
    run = sb.run(["/bin/sh", "/root/two.sh"], timeout=600)
    out = outcome(run)
    assert out["second-state"] == "waiting", run
    assert (out["first"], out["second"]) == ("137", "0"), run
    assert waiting_lines(run) == [f"another updater run (pid {out['first-pid']}) is in progress, waiting for it to end"]
    assert world.progress(sb) == "R:0"
    assert sb.boot2.files() == world.expected_boot2()


# Runs that change the system wait for a running upgrade, and so do the checks (-a); -h does not, nor
# does -d outside installer mode, which is refused at once.
SINGLE_TASKS = [
    (["-f", "/patch"], True),
    (["-b", "/patch"], True),
    (["-k", "pre"], True),
    (["-k", "post"], True),
    (["-p"], True),
    (["-g"], True),
    (["-r", "/volume1"], True),
    (["-h"], False),
    (["-a", "/volume1"], True),
    (["-d", "/patch"], False),
]


@pytest.mark.parametrize("args, waits", SINGLE_TASKS, ids=[" ".join(a) for a, _ in SINGLE_TASKS])
def test_runs_that_change_the_system_wait_for_a_running_upgrade(held, args, waits):
    sb = held
    sb.write("/root/two.sh", two_runs(" ".join([UPDATER] + args)))
    run = sb.run(["/bin/sh", "/root/two.sh"], timeout=600)
    out = outcome(run)
    assert out["first"] == "0", run
    assert out["second-state"] == ("waiting" if waits else "ended"), run
    assert len(waiting_lines(run)) == (1 if waits else 0), run


def test_lock_file_names_the_holder_and_is_not_followed_as_a_link(sandbox):
    sb = world.ordinary(sandbox)
    # A link planted at the lock's name would have the pid written through it.
    sb.write("/root/victim", b"precious\n")
    sb.write("/root/plant.sh", "ln -s /root/victim /run/updater.lock && exec " + UPDATER)
    run = sb.run(["/bin/sh", "/root/plant.sh"], timeout=600)
    assert run.exit == 0, run
    assert sb.read("/root/victim") == b"precious\n"
    assert run.logged("the run lock /run/updater.lock is not root's own file, made anew")
    assert not sb.path("/run/updater.lock").is_symlink()


def test_finished_run_leaves_its_pid_in_the_lock_file(sandbox):
    sb = world.ordinary(sandbox)
    # A longer leftover content must not trail behind the pid.
    sb.write("/run/updater.lock", b"123456789012\n")
    run = sb.run(["/bin/sh", "-c", f"{UPDATER} & echo $!; wait $!"], timeout=600)
    assert run.exit == 0, run
    assert sb.read("/run/updater.lock") == run.stdout.splitlines()[0] + b"\n"


# ----------------------------------------------------------------------- a mount left by a dead run

VICTIM = "/run/.victim.pid"
SPRUNG = "/run/.trap-sprung"


def kill_at_cp(sb, match):
    """cp, except that its first call whose arguments hold match kills the updater (pid in VICTIM)."""
    sb.bind("/.orba/real/bin/cp", "/bin/cp")
    sb.tool("/bin/cp", sh=f"""case "$*" in *"{match}"*)
    if [ ! -e {SPRUNG} ]; then touch {SPRUNG}; kill -KILL "$(cat {VICTIM})"; kill -KILL "$PPID"; exit 1; fi;;
esac
exec /.orba/real/bin/cp "$@"
""")


RERUN_WITH_THE_MOUNT_LEFT = f"""
/bin/sh -c 'echo $$ > {VICTIM}; exec {UPDATER}'
echo "first $?"
grep -c " /tmp/bootmnt " /proc/mounts | sed 's/^/left /'
timeout 240 {UPDATER}
echo "second $?"
grep -c " /tmp/bootmnt " /proc/mounts | sed 's/^/after /'
"""


@pytest.mark.parametrize("match", ["rd.gz /volume1/orbab@ckup", "-- rd.gz /tmp/bootmnt"],
                         ids=["backing up", "installing"])
def test_rerun_after_a_run_killed_with_the_boot_partition_mounted(sandbox, match):
    sb = world.ordinary(sandbox)
    kill_at_cp(sb, match)
    sb.write("/root/rerun.sh", RERUN_WITH_THE_MOUNT_LEFT)
    run = sb.run(["/bin/sh", "/root/rerun.sh"], timeout=600)
    out = outcome(run)
    assert sb.exists(SPRUNG), run
    assert (out["first"], out["left"]) == ("137", "1"), run
    assert (out["second"], out["after"]) == ("0", "0"), run
    assert left_mounted_lines(run) == \
        ["/dev/orbaboot2 was left mounted at /tmp/bootmnt by an earlier holder of the boot device lock, unmounted"]
    assert world.progress(sb) == "R:0"
    assert sb.boot2.files() == world.expected_boot2()


def left_mounted_lines(run):
    """The boot unit's lines about a dead holder's mount, without their "unit(line): " prefix."""
    return [t.split("): ", 1)[-1] for t in run.log_texts if "left mounted" in t]


def probe_boot(sb, script):
    return sb.run(["/bin/sh", "-c", f"P='{PROBE} boot'; {script}"], timeout=600)


# A boot partition mounted without the lock is a dead holder's. Any other mount at the name is kept
# where only root may write /tmp, so root made it; in a /tmp that every user may write (as on every
# system) it can be anyone's, and is detached like another user's mount.
@pytest.mark.parametrize("tmp_mode, last, detached", [
    (0o755, "mounted keepme", []),
    (0o1777, "mounted none", ["/tmp/bootmnt was a mount not made by this program (keepme), detached"]),
], ids=["root-only-tmp", "shared-tmp"])
def test_only_a_boot_partition_left_at_the_mount_point_is_taken_down(sandbox, tmp_mode, last, detached):
    os.chmod(sandbox.path("/tmp"), tmp_mode)
    sandbox.kernel("orba_install_flag", "0")
    sandbox.boot_partition(1, files={"GRUB_VER": "GRUB_VERSION=3\n"}, size_kb=1024)
    sandbox.boot_partition(2, files={"zImage": b"old kernel"}, size_kb=1024)
    run = probe_boot(sandbox, "mkdir -p /tmp/bootmnt; $P rawmount:/dev/orbaboot1 m2 mounted u2 mounted;"
                              "mount -t tmpfs keepme /tmp/bootmnt; $P m2 mounted u2 mounted")
    lines = [line.split(" ", 1)[1] for line in run.stdout.decode().splitlines()]
    assert lines == ["rawmount:/dev/orbaboot1 0", "m2 0", "mounted /dev/orbaboot2", "u2 0", "mounted none",
                     "m2 0", "mounted /dev/orbaboot2", "u2 0", last], run
    assert left_mounted_lines(run) == \
        ["/dev/orbaboot1 was left mounted at /tmp/bootmnt by an earlier holder of the boot device lock, unmounted"]
    assert [t for t in run.log_texts if "not made by this program (" in t] == detached, run


def test_busy_unmount_detaches_the_partition_and_the_next_mount_runs(sandbox):
    sandbox.kernel("orba_install_flag", "0")
    sandbox.boot_partition(2, files={"zImage": b"old kernel"}, size_kb=1024)
    # A shell sitting in the mounted partition keeps the unmount from happening (EBUSY): the mount is
    # detached, and the next one, made while the shell is still there, shares its filesystem.
    run = probe_boot(sandbox, "$P m2 touch:/run/.mounted waitfile:/run/.inside u2 mounted sem m2 mounted u2 mounted"
                              " touch:/run/.done &"
                              "until [ -e /run/.mounted ]; do sleep 0.05; done;"
                              "(cd /tmp/bootmnt && touch /run/.inside && until [ -e /run/.done ]; do sleep 0.05; done);"
                              " wait")
    lines = [line.split(" ", 1)[1] for line in run.stdout.decode().splitlines()]
    assert lines == ["m2 0", "touch:/run/.mounted 0", "waitfile:/run/.inside 0", "u2 0", "mounted none", "sem 1",
                     "m2 0", "mounted /dev/orbaboot2", "u2 0", "mounted none", "touch:/run/.done 0"], run
    assert [t.split("): ", 1)[-1] for t in run.log_texts] == ["/tmp/bootmnt is busy, detached"], run


# A user's set at the boot lock's key, at 0, made before the run: it would hold the run's wait for
# good, and refused it would fail every upgrade until the next boot.
def test_an_upgrade_takes_the_boot_lock_back_from_another_users_set(sandbox):
    sb = world.ordinary(sandbox)
    run = sb.run(["/bin/sh", "-c", f"{hostile.foreign_semaphore(hostile.BOOT_SEM_KEY)} && exec {UPDATER}"],
                 timeout=600)
    assert not run.timed_out, run
    assert run.exit == 0, run
    assert world.progress(sb) == "R:0"
    assert sb.boot2.files() == world.expected_boot2()
    assert [t.strip() for t in run.log_texts if "was not root's" in t] == \
        ["semaphore set of key 0x9335808 was not root's (made by uid 1000, owned by uid 1000), removed"], run


# Two loops of a user at the boot lock's key, one per free core, started before root's first use of
# the lock: each makes the set again the moment the key is free. Root takes the key back (its create
# comes in the very call after the removal) and the upgrade runs as without them.
def test_an_upgrade_takes_the_boot_lock_back_from_a_users_loops(sandbox):
    sb = world.ordinary(sandbox)
    run = sb.run(["/bin/sh", "-c", f"{hostile.users_semget_loops(hostile.BOOT_SEM_KEY)}; {UPDATER}; rc=$?; "
                  "kill $loops; exit $rc"], timeout=600)
    assert not run.timed_out, run
    assert run.exit == 0, run
    assert world.progress(sb) == "R:0"
    assert sb.boot2.files() == world.expected_boot2()
    lines = hostile.take_back_lines(run)
    assert len(lines) == 1 and lines[0].startswith(
        "semaphore set of key 0x9335808 was not root's (made by uid 1000, owned by uid 1000), removed"), run


# A user fills the IPC namespace's table of semaphore sets before the run (a tenth of a second of
# private sets; the table has no share per user), so root's create of the boot lock's set finds it
# full. The create is tried again for the take-back's time; a table that stays full fails the run
# safe, with the old boot files whole, and the log says why.
def test_a_table_of_semaphore_sets_a_user_filled_fails_the_upgrade_safe_and_names_the_cause(sandbox):
    sb = world.ordinary(sandbox)
    run = sb.run(["/bin/sh", "-c", f"setpriv --reuid=1000 --regid=1000 --clear-groups {PROBE} semfill && "
                  f"exec {UPDATER}"], timeout=600)
    assert not run.timed_out, run
    made = run.stdout.decode().split()
    assert made[0] == "made" and int(made[1]) > 0 and made[2] == "ENOSPC", run
    assert run.exit == 21, run
    assert sb.boot2.files() == sb.boot2.files_before()
    cause = "semaphore set of key 0x9335808 cannot be made: the system's table of semaphore sets is full"
    assert cause in [t.strip() for t in run.log_texts], run


# Two runs of root's take the lock at once while the user's loops hammer its key: both may be taking
# the key back in the same moment, and neither removes the set the other made. Each holds the key's
# one set in its turn (held: its value is 0) and gives it back free.
def test_two_runs_taking_the_boot_lock_back_at_once_hold_it_in_turn(sandbox):
    sandbox.kernel("orba_install_flag", "0")
    run = probe_boot(sandbox, f"{hostile.users_semget_loops(hostile.BOOT_SEM_KEY)}; "
                              "$P lock semget unlock & a=$!; $P lock semget unlock & b=$!; wait $a $b; kill $loops; $P sem")
    assert not run.timed_out, run
    lines = sorted(line.split(" ", 1)[1] for line in run.stdout.decode().splitlines())
    assert lines == ["lock 1", "lock 1", "sem 1", "semget 1 same=1 value=0", "semget 1 same=1 value=0",
                     "unlock 1", "unlock 1"], run
    takebacks = hostile.take_back_lines(run)
    assert 1 <= len(takebacks) <= 2, run
    assert all(t.startswith("semaphore set of key 0x9335808 was not root's (made by uid 1000, owned by uid 1000), "
                            "removed") and not t.endswith("not used") for t in takebacks), run


# A run ended by a signal in the moment between making the lock's set and setting it free: a new set
# starts at 0, which reads as held, and with its maker gone nobody would ever set it free, so every
# later wait for the lock would last until the next boot. The signal is sent as the create returns
# (the first semget without a set; the third when a user's set is taken back: the exclusive create,
# the look, then root's create after the removal); the run dies by it, and the set is left free.
@pytest.mark.parametrize("before, when", [
    ("true", 1),
    (hostile.foreign_semaphore(hostile.BOOT_SEM_KEY), 3),
], ids=["fresh-key", "taken-back"])
@pytest.mark.parametrize("sig", ["TERM", "HUP"])
def test_a_run_killed_as_it_makes_the_boot_lock_leaves_it_free(sandbox, before, when, sig):
    sandbox.kernel("orba_install_flag", "0")
    run = probe_boot(sandbox, f"{before} && strace -f -qq -o /tmp/sem.trace -e trace=semget "
                              f"-e inject=semget:signal=SIG{sig}:when={when} $P lock; echo \"killed $?\"; "
                              "cat /tmp/sem.trace >&2; $P sem")
    assert not run.timed_out, run
    out = run.stdout.decode().splitlines()
    assert f"killed {128 + getattr(signal, 'SIG' + sig)}" in out, run
    assert out[-1].split(" ", 1)[1] == "sem 1", run
    trace = run.stderr.decode()
    assert "IPC_CREAT|IPC_EXCL" in trace and f"SIG{sig}" in trace, run
