"""The harness checked against itself: what a sandbox shows the program inside, and what it hands back."""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

import sandbox as sbmod
from harness import partitions

LOG_ERR, LOG_WARNING, LOG_INFO = 3, 4, 6
LOG_USER, LOG_AUTH = 1, 4


def sh(sb, script, **kw):
    return sb.run(["/bin/sh", "-c", script], **kw)


# ---------------------------------------------------------------------------------------- isolation

def test_program_sees_the_fixture_system_and_not_the_host(sandbox):
    sandbox.version({"majorversion": "7", "buildnumber": "7135"})
    sandbox.orbainfo(text="support_emmc_boot=\"yes\"\n")
    sandbox.kernel("orba_hw_version", "ORBA-X8")
    sandbox.kernel("orba_install_flag", "0")
    Path("/tmp/orbasb-host-only").write_text("host")
    try:
        run = sh(sandbox, "cat /etc.defaults/VERSION /etc.defaults/orbainfo.conf /proc/sys/kernel/orba_hw_version;"
                          " ls /tmp; ls /sys; test -e /tmp/orbasb-host-only && echo LEAK; test -d /initrd && echo initrd;"
                          " hostname; echo 1 > /proc/sys/kernel/orba_install_flag; echo done > /tmp/result")
    finally:
        os.unlink("/tmp/orbasb-host-only")
    assert run.exit == 0, run
    assert run.stdout == (b'majorversion="7"\nbuildnumber="7135"\nsupport_emmc_boot="yes"\nORBA-X8\n'
                          b"initrd\norbanas\n")
    assert sandbox.kernel_read("orba_install_flag") == "1\n"
    assert sandbox.read("/tmp/result") == b"done\n"


def test_installer_mode_has_no_initrd(sandbox):
    sandbox.installer_mode = True
    assert sh(sandbox, "test -e /initrd").exit == 1


def test_pid_network_and_usr_are_the_sandbox_own(sandbox):
    run = sh(sandbox, "echo $$; cat /proc/net/dev | tail -n +3 | cut -d: -f1 | tr -d ' ';"
                      " touch /usr/x 2>/dev/null || echo usr-ro")
    assert run.exit == 0, run
    pid, ifaces, usr = run.stdout.decode().split("\n", 2)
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


LOG_LINE = "/usr/bin/python3 -c 'import sys, syslog; syslog.syslog(sys.argv[1])'"


def test_two_runs_at_once_in_one_sandbox_each_get_their_own_lines(sandbox):
    # The first run logs, lets the second start, and logs again only once the second has logged and
    # ended its part: the two runs overlap whatever the machine's speed.
    first_script = (f"{LOG_LINE} 'first 1' && touch /tmp/first-up && "
                    f"while [ ! -e /tmp/second-done ]; do sleep 0.01; done && {LOG_LINE} 'first 2'")
    second_script = (f"while [ ! -e /tmp/first-up ]; do sleep 0.01; done && {LOG_LINE} second && "
                     "touch /tmp/second-done")
    result = {}
    first = threading.Thread(target=lambda: result.update(first=sh(sandbox, first_script, timeout=120)))
    first.start()
    try:
        second = sh(sandbox, second_script, timeout=120)
    finally:
        sandbox.write("/tmp/second-done", "")  # the first run ends even when the second failed
        first.join()
    assert second.exit == 0, second
    assert result["first"].exit == 0, result["first"]
    assert result["first"].log_texts == ["first 1", "first 2"]
    assert second.log_texts == ["second"]
    # The sandbox goes on after both: a later run still hands back its lines.
    assert sh(sandbox, f"{LOG_LINE} third").log_texts == ["third"]


def test_strip_prefix_takes_off_only_a_unit_and_line():
    assert sbmod.strip_prefix("updater.cpp:1502 Failed to accomplish the update! (errno = 21)") == \
        "Failed to accomplish the update! (errno = 21)"
    assert sbmod.strip_prefix("no prefix: here") == "no prefix: here"
    assert sbmod.strip_prefix("unit:x text") == "unit:x text"


# ---------------------------------------------------------------------------------------- stand-ins

def test_stand_in_records_argv_and_answers_as_set(sandbox):
    host_had = [os.path.lexists(p) for p in ("/usr/sbin/sfdisk", "/usr/orba")]
    sandbox.tool("/sbin/sfdisk", stdout="/dev/sda1 : start= 2048\n", stderr="warn\n", exit=3)
    sandbox.tool("/usr/orba/bin/orbapkg", answers=[dict(exit=1, stdout="busy"), dict(exit=0, stdout="ok")])
    sandbox.tool("/usr/bin/rsync", sh='echo "$3" > /tmp/rsync.dest', exit=0,
                 files={"/tmp/rsync.touched": "x"})
    sandbox.tool("/sbin/insmod", sh='test "$1" = good.ko')
    run = sh(sandbox, "sfdisk -d /dev/sda 2>/tmp/err; echo rc=$?;"
                      " for i in 1 2 3; do /usr/orba/bin/orbapkg list; echo \" $?\"; done;"
                      " cd /tmp && rsync -a 'with space' /volume1/dst; cat /tmp/err;"
                      " insmod good.ko; echo $?; /usr/sbin/insmod bad.ko; echo $?")
    assert run.exit == 0, run
    assert run.stdout == b"/dev/sda1 : start= 2048\nrc=3\nbusy 1\nok 0\nok 0\nwarn\n0\n1\n"
    assert [c.args for c in sandbox.tool_calls("/usr/sbin/sfdisk")] == [["-d", "/dev/sda"]]
    assert [c.args for c in sandbox.tool_calls("/usr/orba/bin/orbapkg")] == [["list"]] * 3
    calls = sandbox.tool_calls("/usr/bin/rsync")
    assert [(c.args, c.cwd) for c in calls] == [(["-a", "with space", "/volume1/dst"], "/tmp")]
    assert sandbox.read("/tmp/rsync.dest") == b"/volume1/dst\n"
    assert sandbox.read("/tmp/rsync.touched") == b"x"
    assert [os.path.lexists(p) for p in ("/usr/sbin/sfdisk", "/usr/orba")] == host_had  # the host's /usr untouched


def test_stand_in_over_an_existing_host_file_and_its_stdin(sandbox):
    sandbox.tool("/usr/bin/tar", stdin=True, exit=0, stdout=b"\x00\xff")
    run = sh(sandbox, "printf 'to the tool' | /bin/tar -xf -; /usr/bin/ls / >/dev/null && echo ls-ok")
    assert run.stdout == b"\x00\xffls-ok\n"
    assert [c.stdin for c in sandbox.tool_calls("/bin/tar")] == [b"to the tool"]


def test_scripted_stand_in_changes_its_answer_after_a_set_number_of_polls(sandbox):
    # Polled three times "busy", then "ready" for good; two runs share the count, since it is a file.
    sandbox.tool("/usr/orba/bin/clusterctl", answers=sbmod.polled((3, dict(stdout="busy\n", exit=1)),
                                                                  dict(stdout="ready\n")))
    first = sh(sandbox, "for i in 1 2; do /usr/orba/bin/clusterctl status; echo $?; done")
    second = sh(sandbox, "for i in 1 2 3; do /usr/orba/bin/clusterctl status; echo $?; done")
    assert first.stdout == b"busy\n1\nbusy\n1\n", first
    assert second.stdout == b"busy\n1\nready\n0\nready\n0\n", second
    assert sandbox.tool_count("/usr/orba/bin/clusterctl") == 5
    with pytest.raises(ValueError):
        sbmod.answer(stdout="x", times=0)


def test_stand_ins_of_one_sequence_share_the_count(sandbox):
    # The status tool answers by how many calls of the sequence came before, the start tool's included.
    script = [dict(stdout="stopped\n"), dict(stdout="starting\n"), dict(stdout="running\n")]
    sandbox.tool("/usr/orba/bin/ha-status", answers=script, sequence="ha")
    sandbox.tool("/usr/orba/bin/ha-start", sequence="ha")
    run = sh(sandbox, "cd /usr/orba/bin && ./ha-status; ./ha-start; ./ha-status; ./ha-status")
    assert run.stdout == b"stopped\nrunning\nrunning\n", run
    assert sandbox.tool_count("/usr/orba/bin/ha-start") == 4
    assert [c.argv[0] for c in sandbox.tool_calls("/usr/orba/bin/ha-status")] == ["./ha-status"] * 3


def test_concurrent_calls_of_a_stand_in_each_get_their_own_answer(sandbox):
    sandbox.tool("/usr/bin/probe-me", answers=[dict(stdout=f"{i}\n") for i in range(8)])
    run = sh(sandbox, "for i in 1 2 3 4 5 6 7 8; do probe-me > /tmp/out.$i & done; wait; cat /tmp/out.* | sort -n")
    assert run.stdout == b"".join(f"{i}\n".encode() for i in range(8)), run
    assert len(sandbox.tool_calls("/usr/bin/probe-me")) == 8


def test_fixture_files_placed_under_usr_and_lib(sandbox):
    sandbox.place("/usr/orba/etc/model.conf", "model=X1\n")
    sandbox.place("/lib/modules/orba/mpt3sas.ko", b"\x7fELF", mode=0o600)
    sandbox.tool("/usr/orba/bin/orbapkg", exit=0)
    run = sh(sandbox, "cat /usr/orba/etc/model.conf; stat -c %a /usr/lib/modules/orba/mpt3sas.ko;"
                      " echo x > /usr/orba/etc/model.conf 2>/dev/null || echo read-only; /usr/orba/bin/orbapkg")
    assert run.exit == 0, run
    assert run.stdout == b"model=X1\n600\nread-only\n"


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


# --------------------------------------------------------------------------------- boot partitions

MOUNT_BOOT2 = "mkdir -p /tmp/bootmnt && mount /dev/orbaboot2 /tmp/bootmnt"


def loops_of(image):
    out = subprocess.run(["losetup", "-j", str(image)], capture_output=True, text=True).stdout
    return out.strip()


def test_boot_partition_written_inside_is_read_back(sandbox):
    sandbox.boot_partition(1, files={"zImage": b"factory"})
    sandbox.boot_partition(2, files={"zImage": b"old kernel", "rd.gz": b"old rd", "grub/grub.cfg": "menu\n"})
    run = sh(sandbox, MOUNT_BOOT2 + " && grep ' /tmp/bootmnt ' /proc/mounts && cd /tmp/bootmnt &&"
                      " printf 'new kernel' > zImage && rm rd.gz && mkdir -p keys && printf v > keys/Sone.9 &&"
                      " cd / && umount /tmp/bootmnt")
    assert run.exit == 0, run
    assert run.stdout.startswith(b"/dev/orbaboot2 /tmp/bootmnt ext2 ")
    assert sandbox.boot2.files() == {"zImage": b"new kernel", "grub/grub.cfg": b"menu\n", "keys/Sone.9": b"v"}
    assert sandbox.boot2.files_before()["rd.gz"] == b"old rd"
    assert sandbox.boot1.files() == sandbox.boot1.files_before() == {"zImage": b"factory"}


def test_partition_left_mounted_by_the_program_is_still_read_back(sandbox):
    sandbox.boot_partition(2, files={"a": b"1"})
    assert sh(sandbox, MOUNT_BOOT2 + " && printf 2 > /tmp/bootmnt/a").exit == 0
    assert sandbox.boot2.read("a") == b"2"
    # ... and the next run finds it as the last one left it.
    assert sh(sandbox, MOUNT_BOOT2 + " && cat /tmp/bootmnt/a").stdout == b"2"


def test_a_partition_a_filesystem_still_holds_is_never_read(sandbox, tmp_path, monkeypatch):
    # A filesystem that holds the device past the bound (here one mounted on the host for good, as a
    # mount namespace that never goes away) may still write pages out under a reading of the image.
    part = sandbox.boot_partition(2, files={"a": b"1"})
    assert sh(sandbox, "true").exit == 0
    monkeypatch.setattr(partitions, "HELD_BOUND", 0.2)
    held = tmp_path / "held"
    held.mkdir()
    subprocess.run(["mount", "-t", "ext2", part.loop, str(held)], check=True)
    try:
        with pytest.raises(RuntimeError, match="still held by a filesystem"):
            part.files()
    finally:
        subprocess.run(["umount", str(held)], check=True)
    # Read once that filesystem is gone (its going may take a while on a loaded machine).
    monkeypatch.undo()
    assert part.read("a") == b"1"


def test_small_partition_fills_up(sandbox):
    part = sandbox.boot_partition(2, files={"zImage": b"k" * 4096}, size_kb=256)
    free = part.free_kb()
    assert 0 < free < 256
    run = sh(sandbox, MOUNT_BOOT2 + f" && dd if=/dev/zero of=/tmp/bootmnt/big bs=1k count={free + 64} 2>&1")
    assert run.exit != 0
    assert b"No space left on device" in run.stdout
    assert part.read("zImage") == b"k" * 4096


def test_system_partition_and_partition_from_a_folder(sandbox, tmp_path):
    src = tmp_path / "fixture"
    (src / "etc.defaults").mkdir(parents=True)
    (src / "etc.defaults" / "VERSION").write_text('buildnumber="7135"\n')
    sandbox.system_partition(folder=src)
    run = sh(sandbox, "mkdir /tmp/sys && mount -o ro /dev/sda1 /tmp/sys && cat /tmp/sys/etc.defaults/VERSION")
    assert run.exit == 0, run
    assert run.stdout == b'buildnumber="7135"\n'


def test_blank_device_has_its_size_and_keeps_what_is_written(sandbox):
    disk = sandbox.blank_device("/dev/sda", size_kb=4096)
    run = sh(sandbox, "blockdev --getsize64 /dev/sda && printf MBR | dd of=/dev/sda bs=1 seek=510 conv=notrunc 2>/dev/null")
    assert run.exit == 0, run
    assert run.stdout == b"4194304\n"
    image = disk.image_bytes()
    assert len(image) == 4194304
    assert image[510:513] == b"MBR" and image[:510] == bytes(510)


def test_host_files_and_folders_bound_at_any_path(sandbox, tmp_path):
    script = tmp_path / "updater"
    script.write_text("#!/bin/sh\necho \"patch dir $(dirname \"$0\")\"\n")
    script.chmod(0o755)
    state = tmp_path / "state"
    state.mkdir()
    sandbox.bind("/volume1/upd@te/updater", script)
    sandbox.bind("/usr/orba/var", state, writable=True)
    run = sh(sandbox, "/volume1/upd@te/updater && echo kept > /usr/orba/var/flag")
    assert run.exit == 0, run
    assert run.stdout == b"patch dir /volume1/upd@te\n"
    assert (state / "flag").read_text() == "kept\n"


def test_killed_program_leaves_no_loop_device(sandbox):
    part = sandbox.boot_partition(2, files={"a": b"1"})
    run = sh(sandbox, MOUNT_BOOT2 + " && printf 2 > /tmp/bootmnt/a && sync && : > /tmp/written && sleep 600",
             kill_when="/tmp/written")
    assert run.timed_out
    assert part.read("a") == b"2"
    assert loops_of(part.image)
    sandbox.close()
    assert not loops_of(part.image)


# ------------------------------------------------------------------------------ cleanup and leaks

INNER_TESTS = '''
import sandbox as sbmod

def test_fails_with_partitions_and_a_volume(sandbox):
    sandbox.boot_partition(1)
    sandbox.boot_partition(2)
    sandbox.volume_size(128)
    run = sandbox.run(["/bin/sh", "-c", "mkdir -p /tmp/bootmnt && mount /dev/orbaboot2 /tmp/bootmnt"])
    assert run.exit == 0
    assert False, "deliberate failure"

def test_program_killed_while_it_holds_a_mount(sandbox):
    sandbox.boot_partition(2)
    run = sandbox.run(["/bin/sh", "-c", "mkdir -p /tmp/bootmnt && mount /dev/orbaboot2 /tmp/bootmnt && "
                       ": > /tmp/mounted && sleep 600"], kill_when="/tmp/mounted")
    assert run.timed_out
    raise RuntimeError("deliberate error after the kill")

def test_passes(sandbox):
    sandbox.boot_partition(2)
    assert sandbox.run(["/bin/true"]).exit == 0

def test_leaks_on_purpose(tmp_path):
    sb = sbmod.Sandbox(tmp_path / "sb")
    sb.boot_partition(1).attach()
    sb.volume_size(64)
'''


def test_failed_and_killed_tests_leave_nothing_and_the_guard_reports_leaks(tmp_path):
    inner = tmp_path / "inner"
    inner.mkdir()
    (inner / "conftest.py").write_text(f"import sys\nsys.path.insert(0, {str(sbmod.HERE)!r})\n"
                                       "from fixtures import leak_guard, sandbox  # noqa\n")
    (inner / "test_inner.py").write_text(INNER_TESTS)
    # Short, so the leaking sandbox's syslog socket lives below it too and goes with it.
    basetemp = Path(tempfile.mkdtemp(prefix="orbasb-", dir="/tmp"))
    try:
        result = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "no:xdist",
                                 f"--basetemp={basetemp}", str(inner)], capture_output=True, text=True, timeout=600)
        # The inner session's devices go when its process ends, and the kernel detaches them after that.
        leaks = sbmod.settled_host_leaks(os.path.realpath(basetemp), grace=120.0)
    finally:
        shutil.rmtree(basetemp, ignore_errors=True)
    out = result.stdout + result.stderr
    assert result.returncode == 1, out
    assert "2 failed, 2 passed, 1 error" in out, out
    [leak_report] = [l for l in out.splitlines() if l.startswith("E ") and "left behind by the system" in l]
    assert "test_leaks_on_purpose0" in leak_report
    assert "volume1" in leak_report and "/dev/loop" in leak_report
    assert "test_fails_with" not in leak_report and "test_program_killed" not in leak_report
    assert leaks == []


KILLED_HARNESS = '''
import sys
sys.path.insert(0, sys.argv[1])
import sandbox as sbmod
sb = sbmod.Sandbox(sys.argv[2])
sb.boot_partition(2)
sb.run(["/bin/sh", "-c", "mkdir -p /tmp/bootmnt && mount /dev/orbaboot2 /tmp/bootmnt && : > /tmp/mounted && sleep 600"])
'''


def test_harness_killed_mid_run_leaves_no_loop_device(tmp_path):
    base = tmp_path / "sb"
    harness = subprocess.Popen([sys.executable, "-c", KILLED_HARNESS, str(sbmod.HERE), str(base)])
    try:
        deadline = time.monotonic() + 300
        while not (base / "tmp" / "mounted").exists():
            assert harness.poll() is None and time.monotonic() < deadline
            time.sleep(0.02)
        assert loops_of(base / "dev_orbaboot2.img")
    finally:
        harness.kill()
        harness.wait()
    deadline = time.monotonic() + 120
    while loops_of(base / "dev_orbaboot2.img") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not loops_of(base / "dev_orbaboot2.img")


def test_sandboxes_run_side_by_side(tmp_path):
    boxes = [sbmod.Sandbox(tmp_path / f"sb{i}") for i in range(6)]
    results = [None] * len(boxes)

    def one(i):
        sb = boxes[i]
        sb.kernel("orba_serial", f"serial{i}")
        sb.boot_partition(1)
        sb.boot_partition(2, files={"id": str(i)})
        results[i] = sb.run(["/bin/sh", "-c", MOUNT_BOOT2 + " && cat /tmp/bootmnt/id /proc/sys/kernel/orba_serial &&"
                             f" printf {i} > /tmp/mine && printf x{i} > /tmp/bootmnt/id && sleep 0.3"])

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(boxes))]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for i, sb in enumerate(boxes):
            assert results[i].exit == 0, results[i]
            assert results[i].stdout == f"{i}serial{i}\n".encode()
            assert sb.read("/tmp/mine") == str(i).encode()
            assert sb.boot2.read("id") == f"x{i}".encode()
        assert len({sb.boot2.loop for sb in boxes} | {sb.boot1.loop for sb in boxes}) == 2 * len(boxes)
    finally:
        for sb in boxes:
            sb.close()
    assert sbmod.host_leaks(os.path.realpath(tmp_path)) == []


# ---------------------------------------------------------------------------------------------- daemons

def test_daemon_runs_in_the_program_pid_namespace_under_its_name(sandbox):
    sandbox.daemon("orbahad", "/run/orbaha.pid")
    sandbox.daemon("vkqd", "/var/run/vkq/vkq.pid", alive=False)
    sandbox.daemon("oldd", "/tmp/old.pid", text="pid={pid}")
    run = sh(sandbox, "p=$(cat /run/orbaha.pid); cat /proc/$p/comm; kill -0 $p && echo alive;"
                      " d=$(cat /run/vkq/vkq.pid); kill -0 $d 2>/dev/null || echo dead; test -e /proc/$d || echo gone;"
                      " grep PPid /proc/$p/status | tr -d '\\t'")
    assert run.exit == 0, run
    # Not the program's child, so the program's waits never reap it.
    assert run.stdout == b"orbahad\nalive\ndead\ngone\nPPid:1\n", run
    pid = int(sandbox.read("/run/orbaha.pid"))
    assert 1 < pid < 100                      # a pid of the sandbox's own namespace
    assert sandbox.read("/tmp/old.pid").startswith(b"pid=") and not sandbox.read("/tmp/old.pid").endswith(b"\n")


def test_daemons_go_with_the_run_and_come_back_for_the_next(sandbox):
    sandbox.daemon("orbahad", "/run/orbaha.pid")
    assert sh(sandbox, "kill -0 $(cat /run/orbaha.pid)").exit == 0
    # A second run starts it anew; a program that outlives nothing keeps its own exit status and argv.
    run = sandbox.run(["/bin/sh", "-c", 'kill -0 $(cat /run/orbaha.pid) && echo "$0 $1"; exit 7', "zero", "one"])
    assert (run.exit, run.stdout) == (7, b"zero one\n"), run
    assert not sbmod.host_leaks("orbahad")
    assert not left_on_host(sandbox, "orbahad")     # nothing of it is left on the host


def left_on_host(sandbox, name):
    """The host's processes named name whose root is this sandbox's (its /run is the sandbox's own):
    other tests' sandboxes, which may run at the same time, have daemons of that name too."""
    ours = os.stat(sandbox.path("/run"))
    left = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/comm") as comm:
                if comm.read().strip() != name:
                    continue
            at = os.stat(f"/proc/{pid}/root/run")
        except OSError:
            continue  # gone meanwhile
        if (at.st_dev, at.st_ino) == (ours.st_dev, ours.st_ino):
            left.append(int(pid))
    return left


# ------------------------------------------------------------------------------------------------ /sys

def test_sys_tree_links_resolve_as_on_a_target(sandbox):
    disk = sandbox.sys.ata_disk("sda", port=1, host=0, pci="0000:00:17.0", size_sectors=2000, dev="8:0",
                                partitions=[(1, 2048, 1000), (3, 4096, 500)])
    scsi = "/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0"
    assert disk == scsi + "/block/sda"
    run = sh(sandbox, "cd /sys/block/sda/device && pwd -P; cd /;"
                      " realpath /sys/block/sda /sys/class/block/sda1 /sys/dev/block/8:3 /sys/block/sda/device/../../..;"
                      " realpath /sys/block/sda/subsystem /sys/block/sda/device/subsystem /sys/class/scsi_host/host0;"
                      " realpath /sys/bus/scsi/devices/0:0:0:0 /sys/bus/pci/devices/0000:00:17.0/driver;"
                      " ls /sys/bus/scsi/drivers/sd; cat /sys/block/sda/dev /sys/block/sda/size /sys/block/sda/sda3/start;"
                      " grep DEVTYPE /sys/class/block/sda1/uevent")
    assert run.exit == 0, run
    assert run.stdout.decode().splitlines() == [
        scsi,
        disk, disk + "/sda1", disk + "/sda3", "/sys/devices/pci0000:00/0000:00:17.0/ata1",
        "/sys/class/block", "/sys/bus/scsi", "/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/scsi_host/host0",
        scsi, "/sys/bus/pci/drivers/ahci",
        "0:0:0:0", "8:0", "2000", "4096",
        "DEVTYPE=partition",
    ]
    # The host sees the same tree, so a test may check what the program would find.
    assert os.path.realpath(sandbox.path("/sys/block/sda/device")) == str(sandbox.path(scsi))


def test_sys_tree_refuses_paths_outside_sys_and_unknown_subsystems(sandbox):
    with pytest.raises(ValueError):
        sandbox.sys.attr("/etc/x", "a", 1)
    with pytest.raises(ValueError):
        sandbox.sys.device("virtual/x", subsystem="block")
