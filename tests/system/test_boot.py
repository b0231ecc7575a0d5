"""The boot-device lock, the boot-partition mounts and the boot-image update, run by the probe's "boot"
command on real ext2 partitions. Several probe processes started by one shell line share the
sandbox's semaphore; each output line is "<pid> <op> <result>"."""

import pytest

PROBE = "/probe/orba_probe"


def results(run):
    """[(pid, op, result)] of the probe lines, in output order."""
    out = []
    for line in run.stdout.decode().splitlines():
        pid, op, result = (line.split(" ", 2) + ["", ""])[:3]
        out.append((pid, op, result))
    return out


def by_op(run):
    """{op: [result, ...]} over all processes."""
    table = {}
    for _, op, result in results(run):
        table.setdefault(op, []).append(result)
    return table


def boot(sb, *ops):
    return sb.probe("boot", *ops, timeout=60)


def shell(sb, script):
    """Runs a shell line in one sandbox run; $P is the probe's "boot" command."""
    return sb.run(["/bin/sh", "-c", f"P='{PROBE} boot'; {script}"], timeout=60)


def lines_of(run, pid):
    return [(op, result) for p, op, result in results(run) if p == pid]


def pids(run):
    seen = []
    for pid, _, _ in results(run):
        if pid not in seen:
            seen.append(pid)
    return seen


@pytest.fixture
def sb(sandbox):
    sandbox.kernel("orba_install_flag", "0")
    sandbox.boot_partition(1, files={"GRUB_VER": "GRUB_VERSION=3\n"}, size_kb=1024)
    sandbox.boot_partition(2, files={"zImage": b"old kernel"}, size_kb=1024)
    return sandbox


# ------------------------------------------------------------------------------------ lock and flag

def test_mount_takes_lock_and_counts_flag_up_unmount_gives_both_back(sb):
    run = boot(sb, "sem", "m2", "sem", "flag", "mounted", "u2", "sem", "flag", "mounted")
    assert run.exit == 0, run
    assert [(op, r) for _, op, r in results(run)] == [
        ("sem", "none"),                 # the set is made on first use ...
        ("m2", "0"), ("sem", "0"),       # ... at 1, and taken by the mount
        ("flag", "[1]"), ("mounted", "/dev/orbaboot2"),
        ("u2", "0"), ("sem", "1"), ("flag", "[0]"), ("mounted", "none"),
    ]
    assert not run.syslog, run


def test_existing_semaphore_set_is_joined_with_its_value(sb):
    run = boot(sb, "semcreate:5", "semget", "semrm", "semget")
    assert by_op(run)["semget"] == ["1 same=1 value=5", "1 same=1 value=1"]


def test_second_process_waits_until_the_first_unmounts(sb):
    run = shell(sb, "$P m2 sleep:1.5 time u2 & $P waitsem:0 m2 time mounted u2; wait")
    assert run.exit == 0, run
    first, second = pids(run)
    a, b = dict(lines_of(run, first)), dict(lines_of(run, second))
    assert a["m2"] == "0" and b["m2"] == "0"
    assert int(b["time"]) >= int(a["time"])
    assert b["mounted"] == "/dev/orbaboot2"


def test_holder_killed_by_sigkill_gives_the_lock_back(sb):
    run = shell(sb, "$P m2 sleep:60 & p=$!; $P waitsem:0; kill -9 $p; wait $p; $P sem lock sem unlock sem")
    assert run.exit == 0, run
    ops = by_op(run)
    assert ops["waitsem:0"] == ["0"]
    # The kernel undid the dead holder's operation; the next writer gets the lock at once.
    assert ops["sem"] == ["1", "0", "1"]
    assert ops["lock"] == ["1"] and ops["unlock"] == ["1"]


def test_unmount_without_the_lock_releases_nothing(sb):
    # Alone: nothing counted down, no semaphore made or raised.
    run = boot(sb, "u2", "sem", "flag", "unlock", "signal", "sem")
    assert by_op(run) == {"u2": ["0"], "sem": ["none", "none"], "flag": ["[0]"], "unlock": ["0"],
                          "signal": ["0"]}
    # Beside a holder: its mount, its count and its lock stay, and a third writer still waits for it.
    run = shell(sb, "$P m2 sleep:1.5 time u2 & "
                    "$P waitsem:0 u2 sem flag mounted m2 time u2; wait")
    assert run.exit == 0, run
    holder, other = pids(run)
    a, b = dict(lines_of(run, holder)), dict(lines_of(run, other))
    assert (b["u2"], b["sem"], b["flag"], b["mounted"]) == ("0", "0", "[1]", "/dev/orbaboot2")
    assert b["m2"] == "0" and int(b["time"]) >= int(a["time"])


def test_mount_whose_lock_cannot_be_taken_fails(sb):
    # Not re-entrant: a second mount by the holder fails at once instead of waiting for itself.
    run = boot(sb, "m2", "m2", "sem", "mounted", "u2", "sem")
    assert [(op, r) for _, op, r in results(run)] == [
        ("m2", "0"), ("m2", "-1"), ("sem", "0"), ("mounted", "/dev/orbaboot2"), ("u2", "0"), ("sem", "1")]
    assert run.logged("Wait fail")
    # A set removed while a writer waits: that writer's wait fails, and it does not mount unlocked.
    run = shell(sb, "$P m2 sleep:1.5 u2 & $P waitsem:0 mset:/dev/orbaboot1 mounted & "
                    "$P waitsem:0 sleep:0.5 semrm; wait")
    ops = by_op(run)
    assert ops["mset:/dev/orbaboot1"] == ["-1"]
    assert ops["mounted"] == ["/dev/orbaboot2"]
    assert run.logged("semop fail semid")


def test_install_flag_that_cannot_be_opened_fails_the_mount_and_frees_the_lock(sandbox):
    sandbox.boot_partition(2, files={"zImage": b"old"}, size_kb=1024)
    run = boot(sandbox, "m2", "sem", "mounted")
    assert by_op(run) == {"m2": ["-1"], "sem": ["1"], "mounted": ["none"]}
    assert run.logged("failed to open /proc/sys/kernel/orba_install_flag")


# ----------------------------------------------------------------------------------------- mounts

def test_busy_device_fails_without_a_log_line_and_frees_the_lock(sb):
    sb.write("/tmp/bootmnt/.keep", "")
    run = boot(sb, "rawmount:/dev/orbaboot2", "m2", "sem", "flag")
    assert by_op(run) == {"rawmount:/dev/orbaboot2": ["0"], "m2": ["-1"], "sem": ["1"], "flag": ["[0]"]}
    assert not run.syslog, run


def test_device_that_is_neither_ext2_nor_vfat_is_logged(sb):
    with open(sb.boot2.image, "r+b") as image:
        image.write(b"\0" * 65536)
    run = boot(sb, "m2", "sem", "mounted")
    assert by_op(run) == {"m2": ["-1"], "sem": ["1"], "mounted": ["none"]}
    assert [l.message.split("): ", 1)[1] for l in run.syslog] == [
        "failed to mount boot device /dev/orbaboot2 /tmp/bootmnt (errno:19)"], run  # vfat: not in this kernel


@pytest.mark.parametrize("qor, expected", [
    (None, ("/dev/orbaboot1", "/dev/orbaboot2")),
    ("yes", ("/dev/sda1", "/dev/sda2")),
    ("YES", ("/dev/orbaboot1", "/dev/orbaboot2")),   # the capability wants "yes" exactly
])
def test_partitions_follow_the_qor_jxm_capability(sandbox, qor, expected):
    sandbox.kernel("orba_install_flag", "0")
    sandbox.orbainfo({"unique": "orba_x86_test", **({"qor_jxm": qor} if qor else {})})
    for dev in expected:
        sandbox.partition(dev, files={"f": dev}, size_kb=512)
    run = boot(sandbox, "m1", "mounted", "u1", "m2", "mounted", "u2", "mset:null", "mounted", "uset")
    assert run.exit == 0, run
    ops = by_op(run)
    assert ops["m1"] == ["0"] and ops["m2"] == ["0"]
    assert ops["mounted"][:2] == list(expected)
    if "/dev/orbaboot2" in expected:
        assert ops["mset:null"] == ["0"] and ops["mounted"][2] == "/dev/orbaboot2"
    else:
        assert ops["mset:null"] == ["-1"]  # NULL means /dev/orbaboot2, which this system lacks


def test_guard_holds_lock_and_mount_for_its_scope(sb):
    run = boot(sb, "guard:2:0", "guard:1:0", "flag")
    assert by_op(run) == {
        "guard:2:0": ["held mounted=/dev/orbaboot2 sem=0", "released mounted=none sem=1"],
        "guard:1:0": ["held mounted=/dev/orbaboot1 sem=0", "released mounted=none sem=1"],
        "flag": ["[0]"],
    }


# ------------------------------------------------------------------- model, system device, dump

@pytest.mark.parametrize("content, expected", [
    ("QB5382kb+-j\n", "0 [QB5382kb+]"),
    ("DS918+\n", "0 [DS918+\\n]"),       # the newline stays
    ("", "-1"),
    (None, "-1"),
])
def test_model_name(sandbox, content, expected):
    if content is not None:
        sandbox.write("/proc/sys/kernel/orba_hw_version", content)
    assert by_op(boot(sandbox, "model"))["model"] == [expected]


@pytest.mark.parametrize("info, expected", [
    ({}, "0 [/dev/sda1]"),
    ({"qor_jxm": "yes"}, "0 [/dev/sda5]"),
    ({"supportraid": "yes", "supportsas": "yes"}, "0 [/dev/md0]"),
    ({"supportsas": "yes"}, "-1 []"),
])
def test_system_device_path(sandbox, info, expected):
    sandbox.orbainfo({"unique": "orba_x86_test", **info})
    run = boot(sandbox, "sysdev")
    assert by_op(run)["sysdev"] == [expected]
    assert run.logged("SAS model should goes here !") == ("supportsas" in info and "supportraid" not in info)


def test_system_dump_runs_the_tool_and_ignores_its_status(sandbox):
    sandbox.tool("/usr/orba/sbin/orba_system_dump", exit=3)
    run = boot(sandbox, "dump")
    assert by_op(run)["dump"] == ["0"]
    calls = sandbox.tool_calls("/usr/orba/sbin/orba_system_dump")
    assert [c.args for c in calls] == [["DState"]]
    assert calls[0].cwd == "/"
    sandbox.tool("/usr/orba/sbin/orba_system_dump", exec=["/bin/sh", "-c", "kill -9 $$"])
    run = boot(sandbox, "dump")
    assert by_op(run)["dump"] == ["-1"]
    assert run.logged("OLIBCExecl(/usr/orba/sbin/orba_system_dump) failed")
