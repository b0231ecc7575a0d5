"""The file-lock table on the real lock files under /run/orbasdk/lock, and the log lines of the privileged
sections and credential switchers, run through the probe inside the sandbox."""

import fcntl
import os
import re
import threading

import pytest

LOCK_DIR = "/run/orbasdk/lock"
NAMES = ["lock_orbainfo", "lock_pw", "lock_gr", "lock_rc", "lock_host", "lock_smb", "lock_exports", "lock_nw",
         "lock_apple", "lock_snmp", "lock_win", "lock_tapebkp", "lock_connect", "lock_usbidmap", "lock_duseruid",
         "lock_dusergid", "lock_fstab", "lock_hotswap", "lock_space", "lock_ttys1", "lock_srvmgr",
         "lock_orbamount", "lock_lunbkptask", "lock_lunbkp_env", "lock_pkg", "lock_ftp_currlog",
         "lock_sshd_refernce", "lock_sftp_currlog"]
LOG_AUTH, LOG_ERR, LOG_INFO = 4, 3, 6
EPERM = 1

_LOCK_RE = re.compile(r"^lock rc=(-?\d+) err=(0x[0-9A-F]{4}) ms=(\d+)$")


def lock_dir(sb):
    folder = sb.path(LOCK_DIR)
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def script(sb, *steps):
    run = sb.probe("lockscript", *steps, timeout=600)
    assert run.exit == 0, run
    return run.stdout.decode().splitlines()


def lock_result(line):
    """(rc, error code, milliseconds) of a "lock" step's line."""
    m = _LOCK_RE.match(line)
    assert m, line
    return int(m.group(1)), m.group(2), int(m.group(3))


class HostLock:
    """flock on a lock file held by the test itself, a process outside the sandbox."""

    def __init__(self, sb, name, op=fcntl.LOCK_EX):
        self.fd = os.open(lock_dir(sb) / name, os.O_RDONLY | os.O_CREAT, 0o444)
        fcntl.flock(self.fd, op)

    def release(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()


def wait_for(sb, path, thread):
    """Until the probe running in thread has made path: it may take as long as the machine likes, but
    a probe that ended first fails the test."""
    while not sb.exists(path):
        assert thread.is_alive() or sb.exists(path), "the probe ended before it got that far"
        thread.join(0.01)


def blocked_in_flock(sb, name):
    """Whether a process waits in flock on the lock file: /proc/locks shows a waiter as "->"."""
    st = os.stat(lock_dir(sb) / name)
    file_id = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    with open("/proc/locks") as locks:
        for line in locks:
            fields = line.split()
            if "->" in fields:
                waiter = fields[fields.index("->") + 1:]
                if waiter[0] == "FLOCK" and waiter[4] == file_id:
                    return True
    return False


def busy_from_host(sb, name):
    try:
        fd = os.open(lock_dir(sb) / name, os.O_RDONLY)
    except FileNotFoundError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


# ------------------------------------------------------------------------------------------ lock files

def test_missing_lock_files_are_created_read_only_and_existing_ones_kept(sandbox):
    folder = lock_dir(sandbox)
    (folder / "lock_pw").write_text("kept")
    assert script(sandbox, "checkdir") == ["checkdir rc=0 err=0x0000"]
    assert sorted(os.listdir(folder)) == sorted(NAMES)
    for name in NAMES:
        if name != "lock_pw":
            assert (folder / name).stat().st_mode & 0o7777 == 0o444, name
    assert (folder / "lock_pw").read_text() == "kept"


def test_without_the_lock_directory_nothing_is_locked_or_created(sandbox):
    out = script(sandbox, "checkdir", "lock:0x105:0")
    assert out[0] == "checkdir rc=-1 err=0x0900"
    assert lock_result(out[1])[:2] == (-1, "0x0900")
    assert not sandbox.exists(LOCK_DIR)


# ------------------------------------------------------------------------------------ one process

def test_a_lock_taken_twice_is_released_by_the_second_unlock(sandbox):
    lock_dir(sandbox)
    out = script(sandbox, "lock:0x105:5", "lock:0x105:5", "table", "busy:lock_host",
                 "unlock:0x100", "table", "busy:lock_host",
                 "unlock:0x100", "table", "busy:lock_host")
    assert [lock_result(line)[0] for line in out[:2]] == [0, 0]
    assert out[2:] == ["parent table lock_host:2:5", "lock_host busy",
                       "unlock rc=0", "parent table lock_host:1:5", "lock_host busy",
                       "unlock rc=0", "parent table -", "lock_host free"]


@pytest.mark.parametrize("exclusive", ["lock:0x106:5", "lock:0x102:-1"], ids=["nonblocking", "blocking"])
def test_a_shared_lock_is_not_turned_exclusive(sandbox, exclusive):
    lock_dir(sandbox)
    out = script(sandbox, "fakeclock", "lock:0x105:5", exclusive, "table", "pauses")
    rc, err, ms = lock_result(out[1])
    assert (rc, err) == (-1, "0x0400")
    assert out[2] == "parent table lock_host:1:5"
    assert out[3] == "pauses 0"          # refused at once, not after the time-out


# ---------------------------------------------------------------------------------- two processes

@pytest.mark.parametrize("request_word", ["0x806", "0x802", "0x801"],
                         ids=["exclusive-nonblocking", "exclusive-blocking", "shared-blocking"])
def test_a_busy_lock_fails_when_the_time_out_runs_out(sandbox, request_word):
    # The pauses are counted, not waited: a blocking operation that waited for the holder would hang
    # here until the run's time-out.
    with HostLock(sandbox, "lock_orbainfo"):
        out = script(sandbox, "fakeclock", f"lock:{request_word}:1", "table", "pauses")
    rc, err, ms = lock_result(out[0])
    assert (rc, err) == (-1, "0x0400")
    # Attempts 50 ms apart for one second.
    assert (ms, out[2]) == (1000, "pauses 20")
    assert out[1] == "parent table -"


def test_without_a_time_out_the_lock_is_waited_for(sandbox):
    holder = HostLock(sandbox, "lock_orbainfo")
    result = []
    waiter = threading.Thread(target=lambda: result.append(
        script(sandbox, "mark:/tmp/started", "lock:0x802:-1", "table")))
    waiter.start()
    try:
        wait_for(sandbox, "/tmp/started", waiter)
        # The probe waits in flock itself: the kernel lists it as a waiter on the file.
        while not blocked_in_flock(sandbox, "lock_orbainfo"):
            assert waiter.is_alive(), "the probe ended without waiting"
            waiter.join(0.01)
    finally:
        holder.release()
        waiter.join()
    rc, _, _ = lock_result(result[0][0])
    assert rc == 0
    assert result[0][1] == "parent table lock_orbainfo:1:2"


def test_the_first_lock_is_let_go_while_the_second_is_waited_for(sandbox):
    holder = HostLock(sandbox, "lock_host")
    result = []
    # The probe's first pause between two attempts waits until the test has looked.
    waiter = threading.Thread(target=lambda: result.append(
        script(sandbox, "holdpause:/tmp/paused:/tmp/go", "lock:0x906:3", "table", "pauses")))
    waiter.start()
    try:
        wait_for(sandbox, "/tmp/paused", waiter)
        # Between attempts lock_orbainfo (taken first in each attempt) is free: this process gets it.
        free_between = not busy_from_host(sandbox, "lock_orbainfo")
        busy_host = busy_from_host(sandbox, "lock_host")
    finally:
        holder.release()
        sandbox.write("/tmp/go", "")
        waiter.join()
    assert free_between and busy_host
    rc, _, _ = lock_result(result[0][0])
    assert rc == 0
    assert result[0][1:] == ["parent table lock_orbainfo:1:6 lock_host:1:6", "pauses 1"]


def test_two_processes_contend_through_the_table(sandbox):
    lock_dir(sandbox)
    result = []
    # The holder holds until the contender, refused once, lets it go; the contender's second request
    # then waits (with a time-out far beyond any machine's delay) until the holder has unlocked.
    holder = threading.Thread(target=lambda: result.append(
        sandbox.probe("lockscript", "lock:0x806:0", "mark:/tmp/held", "await:/tmp/release", "unlock:0x800",
                      timeout=300)))
    holder.start()
    try:
        wait_for(sandbox, "/tmp/held", holder)
        out = script(sandbox, "lock:0x806:0", "mark:/tmp/release", "lock:0x806:120", "table")
    finally:
        sandbox.write("/tmp/release", "")
        holder.join()
    assert lock_result(out[0])[:2] == (-1, "0x0400")
    assert lock_result(out[1])[0] == 0
    assert out[2] == "parent table lock_orbainfo:1:6"
    assert result and result[0].exit == 0, result
    held = result[0].stdout.decode().splitlines()
    assert held[0].startswith("lock rc=0 ") and held[1:] == ["unlock rc=0"], result


def test_a_forked_child_holds_nothing_and_the_parent_keeps_its_locks(sandbox):
    lock_dir(sandbox)
    out = script(sandbox, "lock:0x106:0", "fork", "busy:lock_host", "exec:0xAA", "exec:0x0", "table")
    assert lock_result(out[0])[0] == 0
    assert out[1:] == [
        "child table -",                 # the fork handler emptied the child's table
        "child lock_host busy",          # closing the child's copy did not unlock the parent's lock
        "lock_host busy",
        "child lock files 0", "exec rc=0",
        "child lock files 0", "exec rc=0",
        "parent table lock_host:1:6",
    ]


# ------------------------------------------------------------------------------ privileged sections

def auth_lines(run):
    return [(line.priority, line.text) for line in run.syslog if line.facility == LOG_AUTH]


def test_a_privileged_section_logs_every_change_to_root(sandbox):
    run = sandbox.probe("critical", "1000", "1000")
    assert run.exit == 0, run
    assert run.stdout.decode().splitlines() == ["enter errno=0 ids=0/0/0 0/0/0",
                                                "leave errno=0 ids=0/1000/0 0/1000/0"]
    assert auth_lines(run) == [(LOG_INFO, "WARNING: setresgid(-1, 0, -1)"),
                               (LOG_INFO, "WARNING: setresuid(-1, 0, -1)"),
                               (LOG_INFO, "WARNING: setresuid(-1, 0, -1)")]
    enter, _, leave = [line for line in run.syslog if line.facility == LOG_AUTH]
    assert enter.unit == leave.unit == "probe_proc"
    assert enter.line != leave.line      # each half logs its own line


@pytest.mark.parametrize("uid,gid,lines", [
    ("0", "0", []),
    ("1000", "0", [(LOG_INFO, "WARNING: setresuid(-1, 0, -1)"), (LOG_INFO, "WARNING: setresuid(-1, 0, -1)")]),
], ids=["root", "uid-only"])
def test_a_privileged_section_changes_only_ids_that_are_not_root(sandbox, uid, gid, lines):
    run = sandbox.probe("critical", uid, gid)
    assert run.exit == 0, run
    assert run.stdout.decode().splitlines()[0] == "enter errno=0 ids=0/0/0 0/0/0"
    assert auth_lines(run) == lines


def test_a_privileged_section_without_a_way_to_root_reports_eperm(sandbox):
    run = sandbox.probe("critical", "1000", "1000", "all")
    assert run.exit == 0, run
    assert run.stdout.decode().splitlines() == [f"enter errno={EPERM} ids=1000/1000/1000 1000/1000/1000",
                                                "leave errno=0 ids=1000/1000/1000 1000/1000/1000"]
    assert auth_lines(run) == [(LOG_ERR, "ERROR: setresgid(-1, 0, -1) [Operation not permitted]"),
                               (LOG_ERR, "ERROR: ENTERCriticalSection")]


@pytest.mark.parametrize("args,rc,message", [
    (["name", "nosuchuser", "0"], 0, "ERROR: getpwnam(nosuchuser) [Name not found]"),
    (["exe", "-", "1"], 0, "ERROR: path shall NOT be NULL"),
    (["exe", "/tmp/missing", "1"], 0, "ERROR: stat(/tmp/missing) [No such file or directory]"),
    (["exe", "/tmp/stranger", "1"], 0, "ERROR: getpwuid(54321) [UID not found]"),
    (["resetname", "nobody"], 0, "ERROR: You shall not pass by ResetCredentialsByName!"),
    (["name", "nobody", "0"], 1, None),
], ids=["unknown-user", "no-path", "missing-file", "unknown-owner", "no-way-back", "switched"])
def test_the_credential_switchers_log_bare_lines(sandbox, args, rc, message):
    stranger = sandbox.write("/tmp/stranger", "#!/bin/sh\n")
    os.chown(stranger, 54321, 54321)
    run = sandbox.probe("switchids", *args)
    assert run.exit == 0, run
    assert run.stdout.decode().startswith(f"rc={rc} ")
    logged = [(line.priority, line.message) for line in run.syslog if line.facility == LOG_AUTH]
    assert logged == ([] if message is None else [(LOG_ERR, message)])
    if rc == 1:
        assert run.stdout.decode() == "rc=1 ids=65534/65534/65534 65534/65534/65534\n"
