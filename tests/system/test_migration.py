"""The copy of the patch's files to the system partition for a later system migration, the reason reset
of the package services on build 7135, and the PostgreSQL dump of old builds."""

import json
import os

import pytest

import failing_device
import sandbox as sandbox_module
import upgrade_world as world
from test_upgrade_faults import trap

UPDATER = "/patch/updater"
OLD_COPY = {".orba/patch/zImage": b"kernel of an older patch\n", ".orba/patch/gone.bin": b"older file\n",
            ".orba/patch/checksum.orba": b"1 25 zImage 25 400\n", "etc/keep": b"system file\n"}


def patch_list(sb, extra=None):
    """The patch's checksum list covering every file the migration copy takes (and a decoy line)."""
    files = dict(world.NEW_BOOT)
    files["VERSION"] = sb.keyvalue_text(world.PATCH_VERSION).encode()
    files["updater"] = (sandbox_module.BUILD_DIR / "updater" / "updater").read_bytes()
    files.update(extra or {})
    lines = {name: world.checksum_line(name, data) for name, data in files.items()}
    decoy = world.checksum_line("zImage.old", b"decoy")
    return lines, "".join(lines.values()) + decoy


def migration_world(sb, dual_head, extra=None, unlisted=None):
    sb = world.ordinary(sb)
    if dual_head:
        sb.orbainfo({"unique": world.MODEL, "support_dual_head": "yes"})
    lines, text = patch_list(sb, extra)
    world.write_patch(sb, checksums=text, extra=dict(extra or {}, **(unlisted or {})))
    system = sb.system_partition(files=OLD_COPY)
    return sb, system, lines


def copy_of(system):
    return {k[len(".orba/patch/"):]: v for k, v in system.files().items() if k.startswith(".orba/patch/")}


def test_recovery_patch_replaces_the_older_copy_on_the_system_partition(sandbox):
    sb, system, lines = migration_world(sandbox, dual_head=True, extra={"x;id>pwned": b"odd name\n"})
    run = sb.run([UPDATER])
    assert run.exit == 0, run
    copy = copy_of(system)
    assert sorted(copy) == sorted(list(lines) + ["checksum.orba"])
    assert copy["zImage"] == world.NEW_BOOT["zImage"] and copy["x;id>pwned"] == b"odd name\n"
    # Exactly the files' own lines, in the order they were copied.
    assert sorted(copy["checksum.orba"].decode().splitlines(True)) == sorted(lines.values())
    assert system.files()["etc/keep"] == b"system file\n"
    assert not any(k.startswith(".orba/patch.") for k in system.files()), "no sibling folder stays"
    assert run.logged("successfully backup image for System Migration in path (/tmpRoot/.orba/patch).")
    assert not sb.exists("/patch/pwned")


BIG = os.urandom(300 * 1024)  # more than the pages the device's image already holds


def injected(call, path, when="1+"):
    """The run under strace, which gives EIO to the calls of call on path from the when-th on: the
    device failed what it would tell."""
    return ["/bin/sh", "-c", f"ASAN_OPTIONS=detect_leaks=0 exec strace -f -qq -o /tmp/sync.trace "
            f"-P {path} -e trace={call} -e inject={call}:error=EIO:when={when} {UPDATER}"], None


def failing_list_copy(sb):
    sb.bind("/.orba/real/bin/cp", os.path.realpath("/bin/cp"))
    sb.tool("/bin/cp", sh='case "$*" in *checksum.orba.recover*) exit 1;; esac; exec /.orba/real/bin/cp "$@"')
    return [UPDATER], None


def failing_partition(sb):
    """The system partition fails every write from the first copy into the new folder on."""
    disk = failing_device.failing(sb, "/dev/sda1")
    trap(sb, "/bin/cp", None, "/tmpRoot/.orba/patch.new", disk.fill)
    return [UPDATER], disk


# What a failing system partition tells depends on when its blocks are written out. Where nothing writes
# them out before the run asks, the write check hears the failure. Where something does first (anyone's
# sync(2) on the machine, the kernel's own writeback), the new folder's block fails on the device; once
# its page has left memory (memory that runs short drops it), the next look into the folder reads it
# back from the device, finds no folder there and fails, and cp cannot copy the next file (or the
# list). Either way the copy is not made and the older one stays.
WRITTEN_OUT_FIRST = ("fail to backup image files. file(", "failed to update recover patch checksum")


def failing_partition_unheard(sb):
    """The same failing partition, with every syncfs and fsync answering 0 unmade, as a kernel from 2.6.39
    to 5.7 answers a syncfs over a failed writeback (and a filesystem that keeps no metadata in its
    device's buffers its device's fsync): only the copies read back from the device tell."""
    _, disk = failing_partition(sb)
    return ["/bin/sh", "-c", "ASAN_OPTIONS=detect_leaks=0 exec strace -f -qq -o /tmp/sync.trace -e trace=syncfs,fsync "
            f"-e inject=syncfs,fsync:retval=0 {UPDATER}"], disk


# Why the copy cannot be made whole: the patch's extra files, how the run is started (and the failing
# device, if any), and what it logs (a text, or a tuple of texts where timing decides which).
CAUSES = {
    # A patch file the patch's list does not cover.
    "unlisted file": ({}, lambda sb: ([UPDATER], None), "failed to get checksum, file(notes.txt), Error[1]"),
    # Without its list the recovery patch could never be verified.
    "list not copied": ({}, failing_list_copy, "failed to update recover patch checksum"),
    # The partition is asked through the folder that holds the new copy, opened before it is made:
    # after the copies, before the renames and after them (the third ask).
    "copies not on the device": ({}, lambda sb: injected("syncfs", "/tmpRoot/.orba"),
                                 "failed to write out /tmpRoot/.orba/patch.new [Input/output error]"),
    "renames not on the device": ({}, lambda sb: injected("syncfs", "/tmpRoot/.orba", when=3),
                                  "failed to sync the folder of /tmpRoot/.orba/patch [Input/output error]"),
    "a failing system partition": ({"big.bin": BIG}, failing_partition,
                                   ("failed to write out /tmpRoot/.orba/patch.new [",) + WRITTEN_OUT_FIRST),
    # The check hears nothing; the copies read back from the device tell (or cp's look, as above).
    "a failing system partition the check does not hear": ({"big.bin": BIG}, failing_partition_unheard,
                                                           ("/tmpRoot/.orba/patch.new/",) + WRITTEN_OUT_FIRST),
}


@pytest.mark.parametrize("cause", CAUSES)
@pytest.mark.parametrize("dual_head, code", [(True, 61), (False, 0)])
def test_failed_copy_keeps_the_older_recovery_patch(sandbox, dual_head, code, cause):
    extra, start, logged = CAUSES[cause]
    sb, system, _ = migration_world(sandbox, dual_head, extra=extra, unlisted={"notes.txt": b"no checksum line\n"}
                                    if cause == "unlisted file" else None)
    before = system.files_before()
    argv, disk = start(sb)
    run = sb.run(argv)
    assert run.exit == code, run
    assert any(t.startswith(logged) for t in run.log_texts), run
    assert run.logged("fail to back up image to /tmpRoot/.orba/patch")
    assert not run.logged("successfully backup image for System Migration in path (/tmpRoot/.orba/patch).")
    if disk is None:
        assert system.files() == before
    else:
        assert disk.filled(), run
        on_device = disk.files()
        assert {k: v for k, v in on_device.items() if k.startswith(".orba/")} == \
            {k: v for k, v in before.items() if k.startswith(".orba/")}, "the older copy stays whole on the device"
    if code:
        assert world.progress(sb) == "C:-61"
        assert sb.boot2.files() == sb.boot2.files_before()
        assert world.update_log(sb)[-1] == "Failed to accomplish the update! (errno = 61)"
    else:
        assert sb.boot2.files() == world.expected_boot2()


def test_small_update_copies_only_with_i(sandbox):
    sb, system, lines = migration_world(sandbox, dual_head=False)
    run = sb.run([UPDATER, "-r", "/volume1"])
    assert run.exit == 0, run
    assert system.files() == system.files_before()
    run = sb.run([UPDATER, "-r", "/volume1", "-i"])
    assert run.exit == 0, run
    assert sorted(copy_of(system)) == sorted(list(lines) + ["checksum.orba"])


# ------------------------------------------------------------------------------ service reason reset

BASE = "/usr/orba/etc/orbaservice.d"
RUNTIME = "/run/orbaservice/service"


def service(sb, name, package, custom, runtime=None):
    cfg = {"auto_start": "yes", "init_job_map": {"upstart": [name]}, "custom": custom}
    if package:
        cfg["is_package"] = "yes"
    sb.place(f"{BASE}/{name}.cfg", json.dumps(cfg))
    if runtime is not None:
        sb.write(f"{RUNTIME}/{name}.cfg", json.dumps(runtime))


def runtime(sb, name):
    data = sb.read(f"{RUNTIME}/{name}.cfg")
    return None if data is None else json.loads(data)


@pytest.mark.parametrize("build, reset", [("7135", True), ("7136", False)])
def test_failed_run_on_build_7135_removes_the_upgrade_reason_of_package_services(sandbox, build, reset):
    sb = world.ordinary(sandbox)
    sb.version(dict(world.SYSTEM_VERSION, buildnumber=build))
    service(sb, "pkgupgrading", True, ["jxm-upgrade", "user"])
    service(sb, "pkgother", True, ["user"])
    service(sb, "system", False, ["jxm-upgrade"])
    service(sb, "pkgruntime", True, [], runtime={"custom": ["jxm-upgrade"], "state": "kept"})
    run = sb.run([UPDATER])
    assert run.exit == 20, run  # an installed build of 7320 or lower is too old for a direct upgrade
    if reset:
        assert run.logged("Start reset reason for v.7135 ")
        assert runtime(sb, "pkgupgrading")["custom"] == ["user"]
        # A list left empty leaves the run-time file, so the service falls back to its own settings.
        assert runtime(sb, "pkgruntime") == {"state": "kept"}
    else:
        assert run.logged(f"No need to reset reason for v.{build} ")
        assert runtime(sb, "pkgupgrading") is None
        assert runtime(sb, "pkgruntime")["custom"] == ["jxm-upgrade"]
    assert runtime(sb, "pkgother") is None, "a list without the reason is not rewritten"
    assert runtime(sb, "system") is None, "a system service is left alone"
    assert world.update_log(sb)[-1].startswith("Failed to accomplish the update!")


# ---------------------------------------------------------------------------------- PostgreSQL dump

SCRIPT = "/tmp/.@DDPGDUMP.sh"
RC = "/usr/orba/etc.defaults/rc.sysv"


def pg_tools(sb):
    sb.tool(f"{RC}/S20pgsql.sh")
    sb.tool("/usr/bin/pg_dumpall")


@pytest.mark.parametrize("build, runs", [("5873", True), ("5874", False), (None, False)])
def test_dump_runs_for_old_builds_and_never_leaves_the_script(sandbox, build, runs):
    if build is not None:
        sandbox.version({"buildnumber": build})
    pg_tools(sandbox)
    sandbox.write(SCRIPT, "#!/bin/sh\necho stale > /tmp/stale-ran\n")
    run = sandbox.probe("pgdump")
    assert run.exit == 0, run
    assert not sandbox.exists(SCRIPT)
    assert not sandbox.exists("/tmp/stale-ran")
    calls = [c.args for c in sandbox.tool_calls(f"{RC}/S20pgsql.sh")]
    assert calls == ([["start"], ["stop"]] if runs else [])
    dumps = [c.args for c in sandbox.tool_calls("/usr/bin/pg_dumpall")]
    assert dumps == ([["-U", "postgres", "--disable-triggers", "-f", "/pgsql-32bit.sql"]] if runs else [])
    assert run.logged("Failed to get build number") == (build is None)
    assert run.logged("Failed to dump pgsql database.") == (build is None)


def test_dump_script_is_never_written_through_a_planted_link(sandbox):
    sandbox.version({"buildnumber": "5873"})
    pg_tools(sandbox)
    sandbox.write("/tmp/victim", "keep me\n")
    run = sandbox.run(["/bin/sh", "-c", f"ln -s /tmp/victim '{SCRIPT}' && /probe/orba_probe pgdump"])
    assert run.exit == 0, run
    assert sandbox.read("/tmp/victim") == b"keep me\n"
    assert [c.args for c in sandbox.tool_calls(f"{RC}/S20pgsql.sh")] == [["start"], ["stop"]]
    assert not sandbox.exists(SCRIPT)


def test_failing_dump_is_logged_only(sandbox):
    sandbox.version({"buildnumber": "5873"})
    sandbox.tool("/usr/bin/pg_dumpall", exit=1)
    sandbox.tool(f"{RC}/S20pgsql.sh", answers=[{"exit": 0}, {"exit": 3}])
    run = sandbox.probe("pgdump")
    assert run.exit == 0, run
    assert run.logged("failed to dump database[")
    assert run.logged("Failed to dump pgsql database.")
    assert not sandbox.exists(SCRIPT)
