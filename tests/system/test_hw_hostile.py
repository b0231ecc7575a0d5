"""The disk and hardware library against a hostile machine: names any local user can plant under /tmp,
and files that are not what they claim to be, run through the probe on a sandbox /sys."""
import os

import pytest

import sandbox as sbmod

needs_probe = pytest.mark.skipif(not (sbmod.BUILD_DIR / "tests/system/probe/orba_probe").exists(),
                                 reason="orba_probe is not built")


def pm_host(sandbox, number, devices, **info):
    pairs = dict({"deviceid": "3726", "EMID": "0", "Unique": "QK735", "vendorid": "1095",
                  "error_handle": "no", "orba_device_list": devices}, **info)
    sandbox.write(f"/sys/class/scsi_host/host{number}/orba_pm_info",
                  "".join(f"{k}={v}\n" for k, v in pairs.items()))


def two_units(sandbox):
    pm_host(sandbox, 3, "/dev/sdca,/dev/sdcb")
    pm_host(sandbox, 5, "/dev/sdda,/dev/sddb", Unique="QK4836")


def unit_name(sandbox, disk):
    run = sandbox.probe("eboxname", disk, timeout=600)
    assert not run.timed_out, run
    assert run.exit == 0, run
    return run.stdout.decode().split()


def fifo(sb, path):
    os.mkfifo(sb.path(path))


def foreign_file(sb, path):
    sb.write(path, "eunitseq=sdd,sdc\n")
    os.chown(sb.path(path), 1000, 1000)


def link_to_root_file(sb, path):
    sb.write("/tmp/root-owned", "eunitseq=sdd,sdc\n")
    sb.path(path).symlink_to("/tmp/root-owned")


PLANTS = [("fifo", fifo), ("foreign file", foreign_file), ("link", link_to_root_file)]


@needs_probe
@pytest.mark.parametrize("what, plant", PLANTS, ids=[p[0] for p in PLANTS])
def test_a_planted_unit_sequence_file_neither_holds_up_nor_renumbers_the_units(sandbox, what, plant):
    # Any local user can make /tmp/eunitseq: what is not root's own regular file counts as absent,
    # so every unit keeps number 1 and nothing waits on a FIFO.
    two_units(sandbox)
    plant(sandbox, "/tmp/eunitseq")
    assert unit_name(sandbox, "/dev/sdcb") == ["1", "QK735-1"]
    assert unit_name(sandbox, "/dev/sdda") == ["0", "QK4836-1"]


@needs_probe
def test_root_s_own_unit_sequence_file_still_numbers_the_units(sandbox):
    two_units(sandbox)
    sandbox.write("/tmp/eunitseq", "# written at boot\n eunitseq = sdd,sdc\n")
    assert unit_name(sandbox, "/dev/sdcb") == ["1", "QK735-2"]
    assert unit_name(sandbox, "/dev/sdda") == ["0", "QK4836-1"]


BOOT_SEM_KEY = 0x9335808
EBOX_SEM_KEY = 0x10953726


def foreign_semaphore(key, value=0):
    """A shell line that makes the semaphore set of key as an ordinary user would, before any program
    of the system: its one semaphore starts at value."""
    return ("setpriv --reuid=1000 --regid=1000 --clear-groups /usr/bin/python3 -c "
            "'import ctypes; libc = ctypes.CDLL(None); semid = libc.semget(%d, 1, 0o1666); "
            "assert semid >= 0 and libc.semctl(semid, 0, 16, %d) == 0'" % (key, value))


def users_probe_loops(loop, arg, count=2):
    """A shell line that starts count of the probe's loops (loop at arg) as an ordinary user, each making
    its object again the moment it is free, and returns once each has found or made it; $loops holds
    their pids."""
    starts = "".join(f"setpriv --reuid=1000 --regid=1000 --clear-groups /probe/orba_probe {loop} {arg} "
                     f"/tmp/.{loop}{i} & loops=\"$loops $!\"; " for i in range(count))
    ready = " && ".join(f"[ -e /tmp/.{loop}{i} ]" for i in range(count))
    return f"loops=; {starts}i=0; until {{ {ready}; }} || [ $i -ge 6000 ]; do sleep 0.01; i=$((i+1)); done"


def users_semget_loops(key, count=2):
    """Loops of an ordinary user at key, each making the set again the moment the key is free. Started
    before root's first use of the lock, they have the key first."""
    return users_probe_loops("semloop", f"{key:#x}", count)


def take_back_lines(run, key=BOOT_SEM_KEY):
    return [line.text.strip() for line in run.syslog if "semaphore set of key %#x" % key in line.message]


# A user's holder of a host lock: makes the set at 0666 as the other programs of the system do, takes
# it, says "held", and releases it once /tmp/.release is there, saying "release RC same=1" when the
# set it released is still the one it made.
HOLDER = ("setpriv --reuid=1000 --regid=1000 --clear-groups /usr/bin/python3 -c '"
          "import ctypes, os, time\n"
          "class Op(ctypes.Structure): _fields_ = [(\"num\", ctypes.c_ushort), (\"op\", ctypes.c_short), "
          "(\"flg\", ctypes.c_short)]\n"
          "libc = ctypes.CDLL(None, use_errno=True)\n"
          "semid = libc.semget(%d, 1, 0o1666)\n"
          "assert semid >= 0 and libc.semctl(semid, 0, 16, 1) == 0\n"
          "assert libc.semop(semid, ctypes.byref(Op(0, -1, 0x1000)), 1) == 0\n"
          "print(\"held\", flush=True)\n"
          "open(\"/tmp/.held\", \"w\").close()\n"
          "while not os.path.exists(\"/tmp/.release\"): time.sleep(0.01)\n"
          "rc = libc.semop(semid, ctypes.byref(Op(0, 1, 0x1000)), 1)\n"
          "print(\"release\", rc, \"same=%%d\" %% (libc.semget(%d, 1, 0) == semid), flush=True)'")


@needs_probe
def test_a_host_lock_another_user_holds_is_left_to_its_holder(sandbox):
    # The host locks are shared with the other programs of the system that drive the same unit: a set
    # another user made is neither removed nor used. The unit is still named (the handle is made
    # without its lock), root's own lock of another host still works, and the holder releases its set.
    pm_host(sandbox, 3, "/dev/sdca,/dev/sdcb")
    key = EBOX_SEM_KEY + 3
    run = sandbox.run(["/bin/sh", "-c", f"{HOLDER % (key, key)} & holder=$!; "
                       "until [ -e /tmp/.held ]; do sleep 0.01; done; /probe/orba_probe eboxname /dev/sdcb && "
                       "/probe/orba_probe eboxlock 3 && /probe/orba_probe eboxlock 4; touch /tmp/.release; "
                       "wait $holder"], timeout=600)
    assert not run.timed_out, run
    assert run.stdout.decode().splitlines() == ["held", "1 QK735-1", "wait 0 signal 0", "wait 1 signal 1",
                                                "release 0 same=1"], run
    refused = [line.text.strip() for line in run.syslog if "Semid fail" in line.message]
    assert refused and set(refused) == {"init public member Semid fail"}, run
    assert take_back_lines(run, key) == [], run


@needs_probe
def test_a_boot_lock_made_by_another_user_is_taken_back_and_used(sandbox):
    sandbox.kernel("orba_install_flag", "0")
    run = sandbox.run(["/bin/sh", "-c", foreign_semaphore(BOOT_SEM_KEY) + " && /probe/orba_probe boot lock flag"],
                      timeout=600)
    assert not run.timed_out, run
    assert [line.split(" ", 1)[1] for line in run.stdout.decode().splitlines()] == ["lock 1", "flag [1]"], run
    assert any("of key 0x%x was not root's (made by uid 1000, owned by uid 1000), removed" % BOOT_SEM_KEY
               in line.message for line in run.syslog), run


@needs_probe
def test_a_set_is_removed_as_the_user_it_belongs_to_so_a_set_of_roots_at_the_id_stays(sandbox):
    # By the time root removes another user's set, the id may name a set a second run of root's made:
    # the removal is made as that user, so the kernel itself refuses it for root's set.
    probe = "/probe/orba_probe boot"
    run = sandbox.run(["/bin/sh", "-c", f"{probe} semcreate:1 semrmas:1000 sem semrm && "
                       f"{foreign_semaphore(BOOT_SEM_KEY, 1)} && {probe} semrmas:1000 sem"], timeout=600)
    assert not run.timed_out, run
    assert [line.split(" ", 1)[1] for line in run.stdout.decode().splitlines()] == [
        "semcreate:1 0", "semrmas:1000 -1 EPERM euid=0 dumpable=1/1", "sem 1", "semrm 0",
        "semrmas:1000 0 0 euid=0 dumpable=1/1", "sem none"], run


@needs_probe
def test_no_signal_handler_runs_as_the_user_while_a_set_is_removed_as_that_user(sandbox):
    # A signal sent as the effective uid becomes the user's: its handler waits until root's is back.
    probe = "/probe/orba_probe boot"
    run = sandbox.run(["/bin/sh", "-c", f"{foreign_semaphore(BOOT_SEM_KEY, 1)} && strace -f -qq -o /tmp/uid.trace "
                       "-e trace=setresuid -e inject=setresuid:signal=SIGUSR1:when=1 "
                       f"{probe} usr1euid semrmas:1000 usr1seen sem; cat /tmp/uid.trace >&2"], timeout=600)
    assert not run.timed_out, run
    assert [line.split(" ", 1)[1] for line in run.stdout.decode().splitlines()] == [
        "usr1euid 0", "semrmas:1000 0 0 euid=0 dumpable=1/1", "usr1seen 0", "sem none"], run
    assert "SIGUSR1" in run.stderr.decode(), run


def users_setval(key, value):
    """A shell line: an ordinary user sets the first semaphore of key's set; prints "setval RC"."""
    return ("setpriv --reuid=1000 --regid=1000 --clear-groups /usr/bin/python3 -c "
            "'import ctypes; libc = ctypes.CDLL(None); semid = libc.semget(%d, 1, 0); "
            "print(\"setval\", libc.semctl(semid, 0, 16, %d))'" % (key, value))


@needs_probe
@pytest.mark.parametrize("lock, make, use", [
    ("boot", "/probe/orba_probe boot semcreate:1", "/probe/orba_probe boot lock unlock"),
    ("ebox", "/usr/bin/python3 -c 'import ctypes; libc = ctypes.CDLL(None); "
             "semid = libc.semget(%d, 1, 0o1666); assert libc.semctl(semid, 0, 16, 1) == 0'" % (EBOX_SEM_KEY + 2),
     "/probe/orba_probe eboxlock 2"),
], ids=["boot", "ebox"])
def test_a_lock_root_left_open_to_all_is_closed_before_use(sandbox, lock, make, use):
    # Root's set made for everyone (by an older program): once the lock was used, no user may set its
    # value (0 would hang every later holder, 2 would let two in at once).
    sandbox.kernel("orba_install_flag", "0")
    key = BOOT_SEM_KEY if lock == "boot" else EBOX_SEM_KEY + 2
    run = sandbox.run(["/bin/sh", "-c", f"{make} && {users_setval(key, 1)} && {use} && {users_setval(key, 0)}"],
                      timeout=600)
    assert not run.timed_out, run
    setvals = [line for line in run.stdout.decode().splitlines() if line.startswith("setval")]
    assert setvals == ["setval 0", "setval -1"], run  # open to all before the lock was used, closed after


@needs_probe
def test_a_multipath_path_whose_name_does_not_fit_names_no_disk(sandbox):
    # Cut to the caller's 16 bytes, the slave's name would be that of another disk of the system.
    sandbox.orbainfo({"support_multipath": "yes", "usbportcfg": "0x10"})
    sandbox.place("/proc/devices", "Block devices:\n  8 sd\n253 device-mapper\n")
    sandbox.sys.ata_disk("sdabcdefghijklmnop", port=1, host=0, dev="8:0")
    sandbox.sys.ata_disk("sdabcdefghijklm", port=2, host=1, dev="8:16")
    sandbox.sys.dm_device("dm-0", ["sdabcdefghijklmnop"])
    run = sandbox.probe("dmname", "/dev/dm-0")
    assert run.exit == 0, run
    assert run.stdout.decode().split() == ["-1"], run
    assert any("does not fit in 16 bytes" in line.text for line in run.syslog), run
