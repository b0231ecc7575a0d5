"""The harness checked against itself: what a sandbox shows the program inside, and what it hands back."""

import os
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

import sandbox as sbmod

LOG_ERR, LOG_WARNING, LOG_INFO = 3, 4, 6
LOG_USER, LOG_AUTH = 1, 4


def sh(sb, script, **kw):
    return sb.run(["/bin/sh", "-c", script], **kw)


# ---------------------------------------------------------------------------------------- isolation

def test_program_sees_the_fixture_system_and_not_the_host(sandbox):
    sandbox.version({"majorversion": "7", "buildnumber": "7135"})
    sandbox.orbainfo(text="support_emmc_boot=\"yes\"\n")
    sandbox.kernel("orba_hw_version", "DS3622xs+")
    sandbox.kernel("orba_install_flag", "0")
    Path("/tmp/orbasb-host-only").write_text("host")
    try:
        run = sh(sandbox, "cat /etc.defaults/VERSION /etc.defaults/orbainfo.conf /proc/sys/kernel/orba_hw_version;"
                          " ls /tmp; ls /sys; test -e /tmp/orbasb-host-only && echo LEAK; test -d /initrd && echo initrd;"
                          " hostname; echo 1 > /proc/sys/kernel/orba_install_flag; echo done > /tmp/result")
    finally:
        os.unlink("/tmp/orbasb-host-only")
    assert run.exit == 0, run
    assert run.stdout == (b'majorversion="7"\nbuildnumber="7135"\nsupport_emmc_boot="yes"\nDS3622xs+\n'
                          b"initrd\norbanas\n")
    assert sandbox.kernel_read("orba_install_flag") == "1\n"
    assert sandbox.read("/tmp/result") == b"done\n"


def test_installer_mode_has_no_initrd(sandbox):
    sandbox.installer_mode = True
    assert sh(sandbox, "test -e /initrd").exit == 1


def test_pid_network_and_usr_are_the_sandbox_own(sandbox):
    run = sh(sandbox, "echo $$; ls /sys/class/net 2>/dev/null | wc -l; cat /proc/net/dev | tail -n +3 | cut -d: -f1;"
                      " touch /usr/x 2>/dev/null || echo usr-ro")
    assert run.exit == 0, run
    pid, nets, ifaces, usr = run.stdout.decode().split("\n", 3)
    assert int(pid) < 10          # a fresh pid namespace
    assert ifaces.split() == ["lo"]
    assert usr.strip() == "usr-ro"


def test_root_keeps_every_capability_the_host_grants(sandbox):
    run = sh(sandbox, "grep CapEff /proc/self/status")
    host = [l for l in Path("/proc/self/status").read_text().splitlines() if l.startswith("CapBnd")]
    assert run.exit == 0
    assert int(run.stdout.split()[1], 16) == int(host[0].split()[1], 16)


# ------------------------------------------------------------------------------------------- syslog

def test_syslog_lines_are_captured_with_priority_facility_and_text(sandbox):
    run = sh(sandbox, "/usr/bin/python3 -c 'import syslog\n"
                      "syslog.openlog(\"updater\", syslog.LOG_PID)\n"
                      "syslog.syslog(syslog.LOG_ERR, \"boot_mount:120 Failed to mount %s\" % \"/dev/orbaboot2\")\n"
                      "syslog.syslog(syslog.LOG_AUTH | syslog.LOG_INFO, \"crit.c:9 WARNING: setresuid(-1, 0, -1)\")\n"
                      "syslog.syslog(syslog.LOG_WARNING, \"a bare text\\n\")'")
    assert run.exit == 0, run
    got = [(l.facility, l.priority, l.ident, l.unit, l.line, l.text) for l in run.syslog]
    assert got == [
        (LOG_USER, LOG_ERR, "updater", "boot_mount", 120, "Failed to mount /dev/orbaboot2"),
        (LOG_AUTH, LOG_INFO, "updater", "crit.c", 9, "WARNING: setresuid(-1, 0, -1)"),
        (LOG_USER, LOG_WARNING, "updater", None, None, "a bare text"),
    ]
    assert all(l.pid is not None for l in run.syslog)
    assert run.logged("Failed to mount", priority=LOG_ERR)
    assert not run.logged("Failed to mount", priority=LOG_INFO)


def test_each_run_hands_back_only_its_own_lines_and_none_are_lost(sandbox):
    # Far more lines than a datagram queue holds: the logger would block if nobody read meanwhile.
    first = sh(sandbox, "/usr/bin/python3 -c 'import syslog\nfor i in range(500): syslog.syslog(\"n:1 %d\" % i)'")
    second = sh(sandbox, "/usr/bin/python3 -c 'import syslog; syslog.syslog(\"second run\")'")
    assert first.log_texts == [str(i) for i in range(500)]
    assert [l.message for l in second.syslog] == ["second run"]


def test_strip_prefix_takes_off_only_a_unit_and_line():
    assert sbmod.strip_prefix("updater.cpp:1502 Failed to accomplish the update! (errno = 21)") == \
        "Failed to accomplish the update! (errno = 21)"
    assert sbmod.strip_prefix("no prefix: here") == "no prefix: here"
    assert sbmod.strip_prefix("unit:x text") == "unit:x text"


# ---------------------------------------------------------------------------------------- stand-ins

def test_stand_in_records_argv_and_answers_as_set(sandbox):
    sandbox.tool("/sbin/sfdisk", stdout="/dev/sda1 : start= 2048\n", stderr="warn\n", exit=3)
    sandbox.tool("/usr/orba/bin/orbapkg", answers=[dict(exit=1, stdout="busy"), dict(exit=0, stdout="ok")])
    sandbox.tool("/usr/bin/rsync", sh='echo "$3" > /tmp/rsync.dest', exit=0,
                 files={"/tmp/rsync.touched": "x"})
    run = sh(sandbox, "sfdisk -d /dev/sda 2>/tmp/err; echo rc=$?;"
                      " for i in 1 2 3; do /usr/orba/bin/orbapkg list; echo \" $?\"; done;"
                      " cd /tmp && rsync -a 'with space' /volume1/dst; cat /tmp/err")
    assert run.exit == 0, run
    assert run.stdout == b"/dev/sda1 : start= 2048\nrc=3\nbusy 1\nok 0\nok 0\nwarn\n"
    assert [c.args for c in sandbox.tool_calls("/usr/sbin/sfdisk")] == [["-d", "/dev/sda"]]
    assert [c.args for c in sandbox.tool_calls("/usr/orba/bin/orbapkg")] == [["list"]] * 3
    calls = sandbox.tool_calls("/usr/bin/rsync")
    assert [(c.args, c.cwd) for c in calls] == [(["-a", "with space", "/volume1/dst"], "/tmp")]
    assert sandbox.read("/tmp/rsync.dest") == b"/volume1/dst\n"
    assert sandbox.read("/tmp/rsync.touched") == b"x"


def test_stand_in_over_an_existing_host_file_and_its_stdin(sandbox):
    sandbox.tool("/usr/bin/tar", stdin=True, exit=0, stdout=b"\x00\xff")
    run = sh(sandbox, "printf 'to the tool' | /bin/tar -xf -; /usr/bin/ls / >/dev/null && echo ls-ok")
    assert run.stdout == b"\x00\xffls-ok\n"
    assert [c.stdin for c in sandbox.tool_calls("/bin/tar")] == [b"to the tool"]


def test_cksum_accepts_the_crc_option_and_matches_coreutils(sandbox, tmp_path):
    sandbox.write("/tmp/zImage", b"kernel bytes" * 1000)
    run = sh(sandbox, "cd /tmp && cksum -o 3 zImage && /bin/cksum zImage")
    host = subprocess.run(["cksum", "zImage"], cwd=sandbox.path("/tmp"), capture_output=True).stdout
    assert run.exit == 0, run
    assert run.stdout == host * 2
    assert [c.args for c in sandbox.tool_calls("/usr/bin/cksum")] == [["-o", "3", "zImage"], ["zImage"]]


def test_system_dump_is_a_recorder(sandbox):
    assert sh(sandbox, "/usr/orba/sbin/orba_system_dump --all").exit == 0
    assert [c.args for c in sandbox.tool_calls("/usr/orba/sbin/orba_system_dump")] == [["--all"]]


# --------------------------------------------------------------------------------------------- probe

needs_probe = pytest.mark.skipif(not (sbmod.BUILD_DIR / "tests/system/probe/orba_probe").exists(),
                                 reason="orba_probe is not built")


@needs_probe
def test_probe_error_log_appends_lines_and_reports_failures(sandbox):
    assert sandbox.probe("errlog", "/var/log/update.log", "first").exit == 0
    assert sandbox.probe("errlog", "/var/log/update.log", "second line").exit == 0
    assert sandbox.read("/var/log/update.log") == b"first\nsecond line\n"
    missing = sandbox.probe("errlog", "/var/log/no/such/dir/log", "x")
    assert missing.exit == 1
    assert missing.stdout.startswith(b"error 0x0900 error_log_set:")


@needs_probe
def test_probe_error_log_on_a_full_volume_fails_with_a_write_error(sandbox):
    sandbox.volume_size(64)
    sandbox.write("/volume1/fill", b"\0" * 60 * 1024)
    run = sandbox.probe("errlog", "/volume1/update.log", "y" * 16384)
    assert run.exit == 1, run
    assert run.stdout.startswith(b"error 0x0B00 error_log_set:")


@needs_probe
def test_probe_log_carries_the_unit_prefix(sandbox):
    run = sandbox.probe("log", LOG_ERR, "Invaild Argument")
    assert run.exit == 0, run
    [line] = run.syslog
    assert (line.unit, line.priority, line.text) == ("probe_harness", LOG_ERR, "Invaild Argument")
    assert line.ident == "orba_probe"
