"""The virtualization cluster: version compatibility, the checks before an upgrade, the cluster's upgrade
preparation with its hooks, and what the preparation's answer does to an upgrade run."""

import os
import shlex

import pytest

import fuse_world
import hooks_world as hooks
import upgrade_world as world

CLUSTER_TOOL = "/var/packages/Virtualization/target/bin/orbavkqtool"
GUEST_TOOL = "/var/packages/Virtualization/target/bin/orbavkqguest"
PREPARE = "/usr/orba/bin/orbavkqupgradeprepare"
PACKAGE_PREPARE = "/var/packages/Virtualization/target/bin/orbavkqupgradeprepare"
FORCE = "/tmp/.vkq.force.incompatible.upgrade"
VKQ_INFO = "/usr/orba/etc/vkq/vkqinfo.conf"
UPGRADING = "/usr/orba/etc/vkq/incompatible.upgrading"
OVERRIDE = "/tmp/vkq.compatibility.record.overwrite.qc"
RUN_INFO = "/etc/orbainfo.conf"  # "runha", with "support_ha" in /etc.defaults/orbainfo.conf
COMPATIBLE = {"buildnumber": "42218"}
INCOMPATIBLE = {"buildnumber": "23526"}


def cluster_running(sb):
    sb.place("/usr/orba/etc/vkq/vkqinfo.conf", 'runvkq="yes"\n')


def cluster_tool(sb, size=3, vmstop=0, prepare=0, rollback=0):
    """The cluster tool answering each of its options with an exit status."""
    sb.tool(CLUSTER_TOOL, sh=f"""case "$1" in
        --cluster-size) exit {size};;
        --is-all-vm-stop-in-cluster) exit {vmstop};;
        --jxm-upgrade-prepare) exit {prepare};;
        --jxm-upgrade-prepare-rollback) exit {rollback};;
        esac; exit 99""")


def asked(sb, tool=CLUSTER_TOOL):
    return [c.args for c in sb.tool_calls(tool)]


def vkq(sb, op):
    run = sb.probe("vkq", op)
    assert run.exit == 0, run
    return int(run.stdout.decode().split()[0]), run


@pytest.mark.parametrize("version, override, compat", [
    ({"buildnumber": "23526"}, None, 2),
    ({"buildnumber": "23527", "smallfixnumber": "0"}, None, 0),
    ({"buildnumber": "23527"}, None, 0),
    ({"buildnumber": "30000"}, None, 0),
    ({"buildnumber": "4294990018"}, None, 0),  # 2^32 + 22722: below the threshold when cut to 32 bits
    ({"buildnumber": "99999999999999999999"}, None, 0),
    ({"buildnumber": "25000", "smallfixnumber": "2"}, {"vernum_compatible": "25000", "critnum_compatible": "3"}, 2),
    ({"buildnumber": "25000", "smallfixnumber": "3"}, {"vernum_compatible": "25000", "critnum_compatible": "3"}, 0),
    ({"buildnumber": "24000"}, {"vernum_compatible": "25000", "critnum_compatible": "0"}, 2),
    ({"buildnumber": "23527"}, {"vernum_compatible": "30000"}, 0),  # half an override is ignored
    ({"buildnumber": "23527"}, {"vernum_compatible": "30000", "critnum_compatible": ""}, 0),
], ids=["below", "equal", "equal-no-smallfix", "above", "2^32+22722", "huge", "override-smallfix-below", "override-smallfix-equal",
        "override-build-below", "override-half", "override-empty-crit"])
def test_compatibility_with_the_cluster(sandbox, version, override, compat):
    sandbox.version(version)
    if override is not None:
        sandbox.write(OVERRIDE, sandbox.keyvalue_text(override))
    result, run = vkq(sandbox, "compat")
    assert result == compat
    used = override is not None and all(override.get(k) for k in ("vernum_compatible", "critnum_compatible"))
    assert run.logged("use compatibility.record.overwrite.qc") == used
    threshold = sandbox.probe("vkq", "threshold").stdout.decode().strip()
    assert threshold == (f"0 {override['vernum_compatible']}:{override['critnum_compatible']}" if used
                         else "0 23527:0")


USER = "setpriv --reuid=1000 --regid=1000 --clear-groups"
LOWER_THRESHOLD = 'vernum_compatible="20000"\ncritnum_compatible="0"\n'


def as_user(sb, line):
    os.chmod(sb.path("/tmp"), 0o1777)
    run = sb.run(["/bin/sh", "-c", f"{USER} /bin/sh -c {shlex.quote(line)}"], timeout=60)
    assert run.exit == 0, run


def users_file(sb, path, content):
    as_user(sb, f"printf '%s' {shlex.quote(content)} > {path}")


def users_link(sb, path, content):
    sb.write("/etc/vkq.good", content)  # root's own file elsewhere, as a link's target
    as_user(sb, f"ln -s /etc/vkq.good {path}")


def writable_by_all(sb, path, content):
    sb.write(path, content, mode=0o666)


def hard_linked(sb, path, content):
    sb.write(path, content, mode=0o644)
    os.link(sb.path(path), sb.path(path + ".another"))


def users_fifo(sb, path, content):
    as_user(sb, f"mkfifo -m 666 {path}")


NOT_ROOTS_OWN = [users_file, users_link, writable_by_all, hard_linked, users_fifo]


@pytest.mark.parametrize("plant", NOT_ROOTS_OWN, ids=lambda p: p.__name__)
def test_only_roots_own_file_steers_the_cluster_gate(sandbox, plant):
    # Another user's override would make an incompatible build compatible (and skip the preparation);
    # their force file would start the incompatible checks on a compatible system.
    sandbox.version(INCOMPATIBLE)
    plant(sandbox, OVERRIDE, LOWER_THRESHOLD)
    run = sandbox.probe("vkq", "compat", timeout=60)
    assert not run.timed_out and run.exit == 0, run
    assert int(run.stdout.decode().split()[0]) == 2, run
    assert not run.logged("use compatibility.record.overwrite.qc")
    assert sandbox.probe("vkq", "threshold").stdout.decode().strip() == "0 23527:0"

    sandbox.version(COMPATIBLE)
    cluster_tool(sandbox, size=3, vmstop=2)
    plant(sandbox, FORCE, "")
    run = sandbox.probe("vkq", "hardcheck", timeout=60)
    assert not run.timed_out and run.exit == 0, run
    assert int(run.stdout.decode().split()[0]) == 0 and run.logged("nothing to do"), run
    assert asked(sandbox) == []


def test_roots_own_override_and_force_file_still_steer_it(sandbox):
    sandbox.version(INCOMPATIBLE)
    sandbox.write(OVERRIDE, LOWER_THRESHOLD, mode=0o644)
    result, run = vkq(sandbox, "compat")
    assert result == 0 and run.logged("use compatibility.record.overwrite.qc 20000:0")
    sandbox.version(COMPATIBLE)
    cluster_tool(sandbox, size=3, vmstop=2)
    sandbox.write(FORCE, "", mode=0o600)
    assert vkq(sandbox, "hardcheck")[0] == 2
    assert asked(sandbox) == [["--cluster-size"], ["--is-all-vm-stop-in-cluster"]]


def test_unreadable_installed_version_is_an_error(sandbox):
    assert vkq(sandbox, "compat")[0] == 1
    assert vkq(sandbox, "build")[0] == -1


def test_running_answer_and_incompatible_upgrading_marker(sandbox):
    assert vkq(sandbox, "running")[0] == 0
    assert vkq(sandbox, "upgrading")[0] == 0
    cluster_running(sandbox)
    sandbox.place("/usr/orba/etc/vkq/incompatible.upgrading", "")
    assert vkq(sandbox, "running")[0] == 1
    assert vkq(sandbox, "upgrading")[0] == 1


@pytest.mark.parametrize("size, vmstop, result, vm_asked", [
    (1, 0, 0, False),
    (255, 0, 0, False),
    (0, 0, -1, False),
    (3, 0, 0, True),
    (3, 1, 1, True),
    (3, 2, 2, True),
    (3, 255, 0, True),
    (3, 9, -1, True),
], ids=["single", "old-size", "size-fails", "stopped", "unhealthy", "vm-runs", "old-vmstop", "unknown"])
def test_hard_check_asks_the_cluster_when_forced_incompatible(sandbox, size, vmstop, result, vm_asked):
    sandbox.version(COMPATIBLE)
    sandbox.write(FORCE, "")
    cluster_tool(sandbox, size=size, vmstop=vmstop)
    assert vkq(sandbox, "hardcheck")[0] == result
    expected = [["--cluster-size"]] + ([["--is-all-vm-stop-in-cluster"]] if vm_asked else [])
    assert asked(sandbox) == expected


def test_checks_without_cluster_tool_fail_on_an_incompatible_version(sandbox):
    sandbox.version(INCOMPATIBLE)
    for op in ("hardcheck", "softcheck", "rollback"):
        assert vkq(sandbox, op)[0] == -1, op


def test_checks_pass_without_asking_on_a_compatible_version_or_an_upgrade_under_way(sandbox):
    sandbox.version(COMPATIBLE)
    cluster_tool(sandbox, vmstop=2)
    assert vkq(sandbox, "hardcheck")[0] == 0
    assert vkq(sandbox, "softcheck")[0] == 0
    sandbox.version(INCOMPATIBLE)
    sandbox.place("/usr/orba/etc/vkq/incompatible.upgrading", "")
    result, run = vkq(sandbox, "hardcheck")
    assert result == 0
    assert run.logged("Cluster is already under incompatible upgrading during pre-hardcheck")
    result, run = vkq(sandbox, "softcheck")
    assert result == 0
    assert run.logged("Cluster is already under incompatible upgrading during pre-softcheck")
    assert asked(sandbox) == []


@pytest.mark.parametrize("size, result", [(1, 0), (255, -1), (0, 1), (4, 1)],
                         ids=["single", "old-package", "size-fails", "members"])
def test_soft_check(sandbox, size, result):
    sandbox.version(INCOMPATIBLE)
    cluster_tool(sandbox, size=size)
    assert vkq(sandbox, "softcheck")[0] == result
    assert asked(sandbox) == [["--cluster-size"]]


# The cluster tool cannot start (strace answers every execve of its path with ENOMEM): no status came
# from it. The hard check is undecided (3, which the precheck turns into 62 without keys), the soft
# check gives its notice as for a size the tool failed to give, the rollback fails, and the preparation
# prepares as for a cluster of several hosts (here through the system's prepare program, which runs).
@pytest.mark.parametrize("op, result, logged", [
    ("hardcheck", 3, "Failed to run " + CLUSTER_TOOL + " --cluster-size"),
    ("softcheck", 1, "Failed to softcheck cluster size"),
    ("rollback", -1, "VKQ upgrade prepare rollback failed"),
    ("prepare", 0, "VKQ upgrade prepare success"),
])
def test_a_cluster_tool_that_cannot_start_gives_no_answer(sandbox, op, result, logged):
    sandbox.version(INCOMPATIBLE)
    cluster_tool(sandbox, size=255, vmstop=255, rollback=0)
    sandbox.tool(PREPARE)
    run = sandbox.run(["/bin/sh", "-c", "ASAN_OPTIONS=detect_leaks=0 exec strace -f -qq -o /tmp/vkq.trace "
                       f"-P {CLUSTER_TOOL} -e trace=execve -e inject=execve:error=ENOMEM /probe/orba_probe vkq {op}"],
                      timeout=120)
    assert run.exit == 0, run
    assert int(run.stdout.decode().split()[0]) == result, run
    assert run.logged(logged), run
    assert asked(sandbox) == []
    assert asked(sandbox, PREPARE) == ([[]] if op == "prepare" else [])


def ha_by_setting(sb):
    """HA told by the system info files alone, on the passive node (no role file)."""
    sb.orbainfo({"unique": world.MODEL, "support_ha": "yes"})
    sb.write(RUN_INFO, 'runha="yes"\n')


# A look that fails with EIO (a failing volume) tells nothing: whether the cluster runs, whether it is
# already in an incompatible upgrade, or whether a tool is there; nor an HA setting, whether this is the
# passive node that leaves the cluster alone. The hard check gives no answer (3), the soft check its
# notice, the preparation and the hooks fail; the package's own prepare program is not run in place of
# a system one that may be there.
NO_LOOK = pytest.mark.skipif(not os.path.exists("/dev/fuse"), reason="the kernel offers no FUSE device here")


@pytest.mark.parametrize("version, failing, op, result", [
    (INCOMPATIBLE, VKQ_INFO, "running", -1),
    (INCOMPATIBLE, UPGRADING, "upgrading", -1),
    (COMPATIBLE, UPGRADING, "hardcheck", 3),
    (COMPATIBLE, UPGRADING, "softcheck", 1),
    (COMPATIBLE, UPGRADING, "prepare", -1),
    (INCOMPATIBLE, CLUSTER_TOOL, "hardcheck", 3),
    (INCOMPATIBLE, CLUSTER_TOOL, "softcheck", 1),
    (INCOMPATIBLE, PREPARE, "prepare", 4),
    (INCOMPATIBLE, VKQ_INFO, "hookcheck", 57),
    (INCOMPATIBLE, RUN_INFO, "hookcheck", 57),
    (INCOMPATIBLE, VKQ_INFO, "hookrollback", -1),
], ids=["running", "upgrading", "hard-marker", "soft-marker", "prepare-marker", "hard-tool", "soft-tool",
        "prepare-program", "hook", "hook-ha-setting", "rollback-hook"])
@NO_LOOK
def test_a_look_that_fails_is_no_answer(sandbox, version, failing, op, result):
    sandbox.version(version)
    cluster_running(sandbox)
    cluster_tool(sandbox, size=3, vmstop=0)
    sandbox.tool(PACKAGE_PREPARE)
    if failing == UPGRADING:
        sandbox.place(UPGRADING, "")
    elif failing == PREPARE:
        sandbox.tool(PREPARE)
    elif failing == RUN_INFO:
        ha_by_setting(sandbox)
    run = fuse_world.failing_run(sandbox, failing, f"/probe/orba_probe vkq {op}", timeout=120)
    assert int(run.stdout.decode().split()[0]) == result, run
    assert run.logged(f"{failing}, err=Input/output error"), run
    assert not run.logged("Passvie node for QHA, skip virtualization analyze"), run
    assert asked(sandbox, PACKAGE_PREPARE) == []


# The upgrade run cannot tell whether the cluster runs, or whether HA runs and its hooks prepare the
# cluster: it stops as for a preparation that failed.
@pytest.mark.parametrize("failing", [VKQ_INFO, RUN_INFO], ids=["cluster-state", "ha-setting"])
@NO_LOOK
def test_upgrade_run_stops_when_the_cluster_state_cannot_be_read(sandbox, failing):
    sb = world.ordinary(sandbox)
    cluster_running(sb)
    cluster_tool(sb, size=2)
    sb.tool(PREPARE)
    if failing == RUN_INFO:
        ha_by_setting(sb)
    run = fuse_world.failing_run(sb, failing, "/patch/updater")
    assert run.exit == 57, run
    assert world.progress(sb) == "A:-57"
    assert run.logged("fail to analyze vkq, error = 57")
    assert sb.boot2.files() == sb.boot2.files_before()
    assert asked(sb, PREPARE) == []


# The pre-upgrade hooks' run on a node of an HA pair whose cluster state cannot be read (EIO), on a
# patch the cluster would have to be prepared for: the state is asked first. The passive node then
# skips the analysis, as it does whatever the state is, and the run ends 0; the active node cannot
# tell whether its cluster runs, and the hard hook stops the run with 57 before the cluster is
# prepared, its guests shut down or a later row run.
@pytest.mark.parametrize("active, code", [(False, 0), (True, 57)], ids=["passive", "active"])
@NO_LOOK
def test_pre_upgrade_hooks_on_an_ha_node_whose_cluster_state_cannot_be_read(sandbox, tmp_path, active, code):
    hooks.build(sandbox, 42000)  # above the gated rows
    hooks.ha_pair(sandbox, active=active)
    hooks.package_layout(sandbox, tmp_path)
    hooks.ha_tool(sandbox, hooks.PKG_TOOL)
    sandbox.tool("/bin/crm_node")
    sandbox.write("/tmp/ha/info_hd.remote", "disks of nas2\n")
    cluster_running(sandbox)
    sandbox.write(FORCE, "")
    cluster_tool(sandbox, size=2)
    sandbox.tool(PREPARE, exit=3)
    sandbox.tool(GUEST_TOOL)
    run = fuse_world.failing_run(sandbox, VKQ_INFO, "/patch/updater -k pre", timeout=600)
    assert run.exit == code, run
    texts = run.log_texts
    state = f"Failed to read {VKQ_INFO}, err=Input/output error"
    assert state in texts, run
    if active:
        assert run.logged("upgrade flow is interruptted by hard type pre-hook, err=57"), run
        assert not run.logged("Passvie node for QHA")
        assert hooks.args(sandbox, hooks.PKG_TOOL) == [], "a later row ran"
    else:
        assert texts.index("Passvie node for QHA, skip virtualization analyze") > texts.index(state), run
        assert not run.logged("failed to execute action"), run
    assert asked(sandbox) == [] and asked(sandbox, PREPARE) == [] and asked(sandbox, GUEST_TOOL) == []


def test_preparation_on_a_compatible_version_shuts_the_guests_down(sandbox):
    sandbox.version(COMPATIBLE)
    cluster_tool(sandbox)
    sandbox.tool(GUEST_TOOL)
    sandbox.tool(PREPARE, exit=3)
    result, run = vkq(sandbox, "prepare")
    assert result == 0
    assert run.logged("New version JXM is compatible with current cluster")
    assert asked(sandbox, GUEST_TOOL) == [["-S"]]
    assert asked(sandbox, PREPARE) == [] and asked(sandbox) == []


def test_preparation_of_a_single_host_shuts_the_guests_down(sandbox):
    sandbox.version(INCOMPATIBLE)
    cluster_tool(sandbox, size=1)
    sandbox.tool(GUEST_TOOL)
    sandbox.tool(PREPARE)
    assert vkq(sandbox, "prepare")[0] == 0
    assert asked(sandbox, GUEST_TOOL) == [["-S"]]
    assert asked(sandbox, PREPARE) == []


def test_preparation_under_way_is_not_repeated(sandbox):
    sandbox.version(INCOMPATIBLE)
    sandbox.place("/usr/orba/etc/vkq/incompatible.upgrading", "")
    cluster_tool(sandbox)
    sandbox.tool(PREPARE)
    assert vkq(sandbox, "prepare")[0] == 1
    assert asked(sandbox) == [] and asked(sandbox, PREPARE) == []


@pytest.mark.parametrize("programs, result, runs", [
    ({PREPARE: 0, PACKAGE_PREPARE: 5}, 0, PREPARE),
    ({PACKAGE_PREPARE: 5}, 5, PACKAGE_PREPARE),
    ({}, 7, CLUSTER_TOOL),
], ids=["system", "package", "cluster-tool"])
def test_preparation_runs_the_first_prepare_program_there_is(sandbox, programs, result, runs):
    sandbox.version(INCOMPATIBLE)
    cluster_tool(sandbox, size=255, prepare=7)
    for path, status in programs.items():
        sandbox.tool(path, exit=status)
    assert vkq(sandbox, "prepare")[0] == result
    if runs == CLUSTER_TOOL:
        assert asked(sandbox) == [["--cluster-size"], ["--jxm-upgrade-prepare"]]
    else:
        assert asked(sandbox, runs) == [[]]
        assert asked(sandbox) == [["--cluster-size"]]


def test_preparation_without_any_prepare_program_fails_with_4(sandbox):
    sandbox.version(INCOMPATIBLE)
    result, run = vkq(sandbox, "prepare")
    assert result == 4
    assert run.logged("Failed to find upgrade prepare binary")


@pytest.mark.parametrize("status, hook", [(0, 0), (1, 0), (2, 56), (3, 58), (7, 57)])
def test_pre_upgrade_hook_maps_the_prepare_result(sandbox, status, hook):
    sandbox.version(INCOMPATIBLE)
    cluster_running(sandbox)
    cluster_tool(sandbox, size=2)
    sandbox.tool(PREPARE, exit=status)
    assert vkq(sandbox, "hookcheck")[0] == hook


def test_pre_upgrade_hook_does_nothing_on_the_passive_ha_node_or_without_cluster(sandbox):
    sandbox.version(INCOMPATIBLE)
    cluster_tool(sandbox, size=2)
    sandbox.tool(PREPARE, exit=3)
    assert vkq(sandbox, "hookcheck")[0] == 0  # the cluster does not run
    cluster_running(sandbox)
    sandbox.write("/tmp/.ha.running", "")
    result, run = vkq(sandbox, "hookcheck")
    assert result == 0
    assert run.logged("Passvie node for QHA, skip virtualization analyze")
    assert asked(sandbox) == [] and asked(sandbox, PREPARE) == []
    sandbox.write("/tmp/ha_role_active", "")
    assert vkq(sandbox, "hookcheck")[0] == 58, "the active node prepares the cluster"


def test_post_upgrade_hook_rolls_the_preparation_back(sandbox):
    sandbox.version(INCOMPATIBLE)
    assert vkq(sandbox, "hookrollback")[0] == 0  # the cluster does not run
    cluster_running(sandbox)
    result, run = vkq(sandbox, "hookrollback")
    assert result == -1
    assert run.logged("Failed to rollback upgrade prepare, ret: -1")
    cluster_tool(sandbox, rollback=5)
    result, run = vkq(sandbox, "hookrollback")
    assert result == 0
    assert run.logged("VKQ upgrade prepare rollback result[5]")
    assert asked(sandbox) == [["--jxm-upgrade-prepare-rollback"]]


@pytest.mark.parametrize("size, status, code", [
    (2, 0, 0),
    (2, 1, 0),
    (2, 2, 56),
    (2, 3, 58),
    (0, 0, 57),   # the preparation fails (-1): the cluster size cannot be told
], ids=["prepared", "already", "refused", "58", "error"])
def test_upgrade_run_stops_on_what_the_preparation_answers(sandbox, size, status, code):
    sb = world.ordinary(sandbox)
    cluster_running(sb)
    sb.write(FORCE, "")
    cluster_tool(sb, size=size)
    sb.tool(PREPARE, exit=status)
    run = sb.run(["/patch/updater"])
    assert run.exit == code, run
    if code:
        assert world.progress(sb) == f"A:-{code}"
        assert run.logged(f"fail to analyze vkq, error = {code}")
        assert sb.boot2.files() == sb.boot2.files_before()
    else:
        assert world.progress(sb) == "R:0"
        assert sb.boot2.files() == world.expected_boot2()
    assert asked(sb, PREPARE) == ([[]] if size else [])
