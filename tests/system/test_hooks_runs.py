"""The hook runs `updater -k pre` and `-k post`: the build gates, hard and soft failures, a killed action,
and the post-upgrade walk that never fails the run."""

import pytest

import hooks_world as w
from hooks_vault import VaultDevice, legacy_key, nonce, seal

VKQ_CONF = "/usr/orba/etc/vkq/vkqinfo.conf"
CLUSTER_TOOL = "/var/packages/Virtualization/target/bin/orbavkqtool"
PREPARE = "/usr/orba/bin/orbavkqupgradeprepare"
PLAIN = bytes(range(256)) + bytes(range(240))


def legacy_vault(sb):
    """A device whose vault an old system sealed with the legacy key."""
    sb.kernel("orba_install_flag", "0")
    sb.kernel("orba_serial", "2010ABN123456\n")
    sb.kernel("orba_internal_netif_num", "1\n")
    sb.kernel("orba_mac_addresses", "001132aabbcc\n")
    sb.place("/proc/cpuinfo", w.CPUINFO)
    dev = VaultDevice("2010ABN123456", ["001132aabbcc"], w.CPUINFO)
    sealed = seal(PLAIN, legacy_key(dev), nonce(dev))
    sb.boot_partition(2, files={"Sone.9": sealed})
    return sealed


def gated(run):
    return sorted(int(t.rsplit(" ", 1)[1]) for t in w.texts(run) if t.startswith("execute hook action for version: "))


@pytest.mark.parametrize("version, runs, read_error", [
    ({"buildnumber": "23722"}, [23722, 25000], False),
    ({"buildnumber": "23723"}, [25000], False),
    ({"buildnumber": "25000"}, [25000], False),
    ({"buildnumber": "25001"}, [], False),
    ({"buildnumber": "4000000000"}, [], False),
    ({"buildnumber": "4294967296"}, [], False),           # 2^32: 0 when cut to 32 bits
    ({"buildnumber": "4294990018"}, [], False),           # 2^32 + 22722: below the first gate when cut
    ({"buildnumber": "-1"}, [23722, 25000], True),        # no build number at all
    ({"majorversion": "7"}, [23722, 25000], False),      # no build: every gated action runs, unlogged
    (None, [23722, 25000], True),                          # no VERSION at all
    ({"buildnumber": "1" * 16}, [23722, 25000], True),   # longer than its 16-byte buffer
], ids=["23722", "23723", "25000", "25001", "huge", "2^32", "2^32+22722", "negative", "no-key", "no-file", "unreadable"])
def test_the_gates_at_their_edges(sandbox, version, runs, read_error):
    if version is not None:
        sandbox.version(version)
    sealed = legacy_vault(sandbox)
    run = w.run_hooks(sandbox)
    assert run.exit == 0, run
    assert gated(run) == runs
    assert run.logged("Failed to get buildnum from /etc.defaults/VERSION") == read_error
    if 23722 in runs:
        assert sandbox.boot2.read("Sone.9") != sealed, "the vault was re-sealed"
    else:
        # above the vault's gate nothing mounts boot partition 2 and the vault stays as it was
        assert sandbox.boot2.read("Sone.9") == sealed
        assert not sandbox.exists("/tmp/bootmnt")
        assert not run.logged("new vault, skip update") and not run.logged("UpdateOrbaPKIVaultKey fail (open)")


def test_a_hard_failure_ends_the_walk_with_its_code(sandbox, tmp_path):
    w.build(sandbox, 23526)  # older than the virtualization cluster works with
    sandbox.place(VKQ_CONF, 'runvkq="yes"\n')
    sandbox.tool(CLUSTER_TOOL, exit=2)
    sandbox.tool(PREPARE, exit=2)
    w.ha_pair(sandbox)
    w.package_layout(sandbox, tmp_path)
    w.ha_tool(sandbox, w.PKG_TOOL)
    run = w.run_hooks(sandbox)
    assert run.exit == 56, run
    assert run.logged("upgrade flow is interruptted by hard type pre-hook, err=56")
    assert run.logged("failed to execute action: 0")
    assert w.args(sandbox, w.PKG_TOOL) == [] and w.args(sandbox, "/bin/cp") == [], "later rows ran"


def test_a_soft_failure_leaves_the_run_at_0(sandbox):
    w.build(sandbox, 23722)  # the vault's row runs, but there is no boot partition to open
    run = w.run_hooks(sandbox)
    assert run.exit == 0, run
    assert run.logged("UpdateOrbaPKIVaultKey fail (open)")
    assert run.logged("failed to execute action: 23722")
    assert gated(run) == [23722, 25000], "the walk went on after the soft row"


def test_an_action_killed_by_a_signal_fails_the_run(sandbox, tmp_path):
    w.build(sandbox, 42000)
    w.ha_pair(sandbox)
    varlib = w.package_layout(sandbox, tmp_path)
    w.ha_tool(sandbox, w.PKG_TOOL)
    sandbox.write("/tmp/ha/info_hd.remote", "disks\n")
    # rsync's parent is the hook's child: the stand-in kills it mid-push
    sandbox.tool(w.RSYNC, sh='read -r _ _ _ parent _ < "/proc/$PPID/stat"; kill -KILL "$parent"; sleep 5')
    run = w.run_hooks(sandbox)
    assert run.exit == 255, run
    assert run.logged("was killed by signal 9")
    assert run.logged("upgrade flow is interruptted by hard type pre-hook, err=-1")
    assert not (varlib / "info_hd.remote").exists()


def test_post_runs_the_rollback_and_a_failing_one_still_returns_0(sandbox):
    w.build(sandbox, 23526)
    sandbox.place(VKQ_CONF, 'runvkq="yes"\n')
    run = w.run_hooks(sandbox, "post")  # no cluster tool: the rollback fails
    assert run.exit == 0, run
    assert run.logged("Failed to rollback upgrade prepare, ret: -1")
    assert run.logged("post-hook of version 0 failed, err=255")
    sandbox.tool(CLUSTER_TOOL, exit=0)
    run = w.run_hooks(sandbox, "post")
    assert run.exit == 0, run
    assert w.args(sandbox, CLUSTER_TOOL) == [["--jxm-upgrade-prepare-rollback"]]
    assert not run.logged("post-hook of version 0 failed")


def test_every_pre_row_does_its_work_on_an_old_active_node(sandbox, tmp_path):
    """An old system on the active node of a pair, in a compatible virtualization cluster: the whole
    pre-upgrade table runs, row by row, and the run ends with 0."""
    w.build(sandbox, 23722)
    sealed = legacy_vault(sandbox)
    sandbox.place(VKQ_CONF, 'runvkq="yes"\n')  # build 23722 is compatible: the cluster needs nothing
    w.ha_pair(sandbox)
    varlib = w.package_layout(sandbox, tmp_path)
    w.ha_tool(sandbox, w.PKG_TOOL)
    w.ha_tool(sandbox, w.WEBAPI_TOOL)
    sandbox.write("/tmp/ha/info_hd.remote", "disks of nas2\n")
    sandbox.orbainfo({"support_spectre_meltdown_mitigation": "yes"})
    sandbox.tool(w.ORBAWEBAPI, stdout='{"data":{"enable_spectre_meltdown_mitigation":true},"success":true}')
    sandbox.tool(w.PKG_CRM, sh='id=$(printf "%s" "$4" | cut -c 9-16 | tr -d " "); '
                               'printf "%s" "{\\"success\\":true}" > /tmp/ha/ha.webapi.return.$id')
    run = w.run_hooks(sandbox)
    assert run.exit == 0, run
    assert len(w.args(sandbox, w.RSYNC)) == 1
    assert (varlib / "info_hd.remote").read_text() == "disks of nas2\n"
    assert sandbox.boot2.read("Sone.9") != sealed
    assert len(w.args(sandbox, w.PKG_CRM)) == 1
    order = [t for t in w.texts(run) if t in ("execute hook action for version: 23722",
                                               "execute hook action for version: 25000",
                                               "Succeeded in synchronizing KPTI setting")]
    assert order == ["execute hook action for version: 23722", "execute hook action for version: 25000",
                     "Succeeded in synchronizing KPTI setting"]
    assert not any("failed" in t.lower() and "hook" in t for t in w.texts(run)), run


@pytest.mark.parametrize("kpti_answer", ['{"data":{"enable_spectre_meltdown_mitigation":"yes"}}', ""],
                         ids=["wrong-shape", "no-answer"])
def test_a_run_stopped_after_the_re_seal_gives_the_old_system_its_vault_back(sandbox, tmp_path, kpti_answer):
    """The KPTI row fails after the vault was re-sealed: the upgrade does not start, and the old system,
    which opens only the legacy-sealed vault, gets that back."""
    w.build(sandbox, 23722)
    sealed = legacy_vault(sandbox)
    w.ha_pair(sandbox)
    w.package_layout(sandbox, tmp_path)
    w.ha_tool(sandbox, w.PKG_TOOL)
    sandbox.orbainfo({"support_spectre_meltdown_mitigation": "yes"})
    sandbox.tool(w.ORBAWEBAPI, stdout=kpti_answer)
    run = w.run_hooks(sandbox)
    assert run.exit == 255, run
    assert run.logged("Failed to get local KPTI setting")
    assert run.logged("upgrade flow is interruptted by hard type pre-hook, err=255")
    assert sandbox.boot2.read("Sone.9") == sealed
    assert "Sone.9.legacy-key" not in sandbox.boot2.files()
    assert run.logged("the old system stays, the legacy Vault put back"), run
    # A run stopped before the vault's row puts back what an earlier run re-sealed just the same.
    sandbox.tool(w.ORBAWEBAPI, stdout='{"data":{"enable_spectre_meltdown_mitigation":true}}')
    w.ha_tool(sandbox, w.WEBAPI_TOOL)
    sandbox.tool(w.PKG_CRM, sh='id=$(printf "%s" "$4" | cut -c 9-16 | tr -d " "); '
                               'printf "%s" "{\\"success\\":true}" > /tmp/ha/ha.webapi.return.$id')
    assert w.run_hooks(sandbox).exit == 0
    assert sandbox.boot2.read("Sone.9") != sealed
    sandbox.tool(w.RSYNC, exit=5)
    run = w.run_hooks(sandbox)
    assert run.exit == 255, run
    assert not run.logged("new vault, skip update"), "the walk stopped before the vault's row"
    assert sandbox.boot2.read("Sone.9") == sealed
    assert "Sone.9.legacy-key" not in sandbox.boot2.files()
