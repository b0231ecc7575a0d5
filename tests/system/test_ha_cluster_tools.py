"""The cluster-tool wrappers and the node procedures against recording stand-ins of the HA package's
tools, and the whole-file ha.conf record."""

import os
import stat

import pytest

import fuse_world

from test_ha_library import BIN, CONF, PKG, HaWorld, texts  # noqa: F401

AGENT = PKG + "/lib/ocf/resource.d/orbalith/IPaddr2"
EVIL = 'x"] | //*[@id="y'


@pytest.fixture
def ha(sandbox, tmp_path):
    w = HaWorld(sandbox, tmp_path)
    for tool in ("cibadmin", "crm", "crm_resource", "crm_node", "corosync-objctl"):
        sandbox.tool(f"{BIN}/{tool}")
    return w


def lines(run):
    return run.stdout.decode().splitlines()


# A poll that runs a tool a thousand times or more: some minutes on a loaded machine, where every
# process start waits for a processor.
LONG_POLL = 1800


def fast_tool(ha, tool, body):
    """A shell stand-in for the polls that call a tool a thousand times: it logs its arguments to
    /tmp/<tool>.log and runs body."""
    ha.sb.place(f"{BIN}/{tool}", f'#!/bin/sh\necho "$*" >> /tmp/{tool}.log\n{body}\n', mode=0o755)


def fast_calls(ha, tool):
    data = ha.sb.read(f"/tmp/{tool}.log")
    return [] if data is None else data.decode().splitlines()


def calls(ha, tool):
    return [c.args for c in ha.sb.tool_calls(f"{BIN}/{tool}")]


# ---- queries

def test_resource_location_parsing_and_exit_codes(ha):
    ha.sb.tool(BIN + "/crm_resource", stdout="resource IP is running on: nas1\nresource IP is running on: nas2 \n")
    assert ha.answer("running", "nas2", "IP") == "1"
    assert ha.answer("running", "nas3", "IP") == "0"
    assert ha.answer("running", "-", "IP") == "1"
    assert calls(ha, "crm_resource")[0] == ["--resource", "IP", "--locate"]

    ha.sb.tool(BIN + "/crm_resource", exit=234)
    run = ha.call("running", "-", "IP")
    assert run.stdout.decode().strip() == "0"
    assert texts(run, "ERROR") == []
    ha.sb.tool(BIN + "/crm_resource", stdout="resource IP is running on: nas1\n", exit=1)
    run = ha.call("running", "nas1", "IP")
    assert run.stdout.decode().strip() == "0"
    assert "Failed to get resource location of IP" in texts(run, "ERROR")

    ha.pacemaker = False
    assert ha.answer("running", "-", "IP") == "0"


HOST_LINE = 'echo "resource IP is running on: nas1"'


@pytest.mark.parametrize("body, answer, error", [
    ('printf "resource IP is running on: nas1"', "1", False),
    (HOST_LINE + '; kill -9 "$PPID"', "0", True),  # the snippet's parent is the tool itself
    ("head -c 1100000 /dev/zero | tr '\\0' x; echo; " + HOST_LINE, "0", True),
], ids=["no final line end", "killed by a signal", "enormous output"])
def test_a_locate_answer_that_cannot_be_believed(ha, body, answer, error):
    ha.sb.tool(BIN + "/crm_resource", sh=body)
    run = ha.call("running", "nas1", "IP")
    assert run.stdout.decode().strip() == answer
    assert ("Failed to get resource location of IP" in texts(run, "ERROR")) == error


def test_queries_build_their_xpath(ha):
    ha.pair(node_status="nas1:ONLINE\nnas2:ONLINE\n")
    ha.sb.tool(BIN + "/cibadmin", exit=0)
    assert ha.answer("managed", "IP") == "0"
    assert ha.answer("constraint", "RULE_TEMP") == "1"
    assert ha.answer("failedops", 2) == "1"
    assert ha.answer("hasrule", 1, 6) == "1"
    assert ha.answer("anyrule", 2) == "1"
    assert calls(ha, "cibadmin") == [
        ["-Ql", "--xpath", '//nvpair[@id="IP-meta_attributes-is-managed" and @name="is-managed" and @value="false"]'],
        ["-Ql", "--xpath", "//rsc_location[@id='RULE_TEMP']"],
        ["--query", "--local", "--xpath", '//node_state[@id="nas2"]//nvpair[contains(@id,"fail-count")]'],
        ["--query", "--xpath", '//rsc_location[@id="RULE_SB_nas1" and @node="nas1"]'],
        ["--query", "--local", "--xpath",
         '//rsc_location[(@id="RULE_SYNC_DONE" or @id="RULE_CONF_SYNC_DONE" or @id="RULE_SPACE_SYNC" or '
         '@id="RULE_SERV_FAIL" or @id="RULE_MEMSIZE" or @id="RULE_PING_SERVER" or @id="RULE_VER_MISMATCH" or '
         '@id="RULE_TEMP" or @id="RULE_SB_nas2") and (@node="nas2")]'],
    ]
    ha.sb.tool(BIN + "/cibadmin", exit=6)
    assert ha.answer("managed", "IP") == "1", "no is-managed=false attribute: managed"


def test_remote_rule_question_without_peer_state_runs_no_tool(ha):
    ha.pair(host1=None, node_status="nas1:ONLINE\n")
    assert ha.answer("cluster") == "5"
    assert ha.answer("hasrule", 2, 0) == "0"
    assert calls(ha, "cibadmin") == []


@pytest.mark.parametrize("call", [("managed", EVIL), ("constraint", "a' or '1'='1"), ("failedops", 2),
                                  ("anyrule", 2), ("hasrule", 2, 6), ("setrule", 1, 2, 0), ("standby", 2),
                                  ("unbind", "bye")])
def test_names_that_would_change_a_query_run_no_tool(ha, call):
    ha.pair(host1=EVIL, node_status="nas1:ONLINE\n")
    run = ha.call("--nosleep", *call)
    answer = run.stdout.decode().split()[0]
    assert answer in ("0", "-1"), run
    assert calls(ha, "cibadmin") == [] or call[0] == "unbind"
    assert calls(ha, "crm") == []
    assert any(t.startswith("Refused ") for t in texts(run, "ERROR")), run
    assert not [p for p in os.listdir(ha.folders["/var/lib/ha"]) if p.startswith("ha_standby_failed")]
    if call[0] == "unbind":
        # The remote node's rule constraints are still removed, by their fixed identifiers only.
        assert all("RULE_SB" not in " ".join(a) for a in calls(ha, "cibadmin"))


# ---- changing operations

def test_rule_constraint_add_and_remove(ha):
    ha.pair(node_status="nas1:ONLINE\nnas2:ONLINE\n")
    ha.sb.tool(BIN + "/cibadmin", sh='case "$1" in -Ql) exit 0;; esac; exit 0')
    assert lines(ha.call("--nosleep", "setrule", 1, 2, 6)) == ["0", "pauses=0 slept=0"]
    assert calls(ha, "cibadmin") == [
        ["--create", "-X", '<configuration ><constraints ><rsc_location id="RULE_SB_nas2" node="nas2" '
         'rsc="DUMMY_START" score="-INFINITY"/></constraints></configuration>'],
        ["-Ql", "--xpath", "//rsc_location[@id='RULE_SB_nas2']"],
    ]
    assert os.path.exists(ha.sb.path("/tmp/ha/.ha.crm_operation.lock"))
    # Removal waits for the constraint to go: it never does, so five passes and four pauses.
    out = ha.answer("--nosleep", "setrule", 0, 2, 3)
    assert out.splitlines() == ["0", "pauses=4 slept=12"]
    assert calls(ha, "cibadmin")[2] == ["--delete", "--xpath", "//rsc_location[@id='RULE_SERV_FAIL']"]
    assert len(calls(ha, "cibadmin")) == 2 + 10


def test_clean_state_and_admin_epoch(ha):
    ha.sb.tool(BIN + "/cibadmin", exit=6)
    assert lines(ha.call("--nosleep", "cleanstate")) == ["0", "pauses=0 slept=0"]
    assert calls(ha, "crm") == [["configure", "delete", "cli-standby-DUMMY_START"],
                                ["configure", "delete", "cli-prefer-DUMMY_START"]]
    assert [a[1] for a in calls(ha, "crm_resource")] == ["INFO_SET", "CONF_SYNC", "CHECKPOINT_LAST", "NETWORK"]
    assert calls(ha, "crm_resource")[0] == ["--resource", "INFO_SET", "--delete-parameter", "target-role", "--meta"]
    ha.sb.tool(BIN + "/cibadmin", exit=3)
    assert ha.answer("epoch") == "3"
    assert calls(ha, "cibadmin")[-1] == ["--modify", "--xml-text", '<cib admin_epoch="admin_epoch++"/>']


def test_restart_ip_outside_the_cluster_manager(ha):
    # IP managed (no is-managed=false attribute) until the unmanage, then unmanaged.
    ha.sb.tool(BIN + "/cibadmin", answers=[{"exit": 0}, {"exit": 1}])
    ha.sb.tool(AGENT, sh='echo "$OCF_ROOT $1" >> /tmp/agent.log')
    assert lines(ha.call("--nosleep", "restartip"))[0] == "0"
    assert ha.sb.read("/tmp/agent.log") == (f"{PKG}/lib/ocf stop\n{PKG}/lib/ocf start\n").encode()
    assert [a[-1] for a in calls(ha, "crm_resource")] == ["false", "true"]
    assert not ha.sb.exists("/tmp/ha/skip_change_ha_hostname")
    assert stat.S_IMODE(os.stat(ha.sb.path("/tmp/ha")).st_mode) == 0o755


def test_restart_ip_whose_stop_fails_leaves_it_unmanaged(ha):
    ha.sb.tool(BIN + "/cibadmin", exit=0)
    ha.sb.tool(AGENT, exit=1)
    run = ha.call("--nosleep", "restartip")
    assert run.stdout.decode().splitlines()[0] == "-1"
    assert [a[-1] for a in calls(ha, "crm_resource")] == ["false"]
    assert "Failed to stop ip" in texts(run, "ERROR")
    assert not ha.sb.exists("/tmp/ha/skip_change_ha_hostname")


# ---- node procedures

def test_member_count_of_distinct_live_names(ha):
    ha.sb.tool(BIN + "/crm_node", stdout="1 nas1 member\n2 nas2 lost\n3 nas1 member\n4  nas4 member\n5 nas5 member\n")
    assert ha.answer("count") == "2 nas1 nas5"
    assert calls(ha, "crm_node") == [["--list"]]
    ha.sb.tool(BIN + "/crm_node", stdout="1 nas1 member\n", exit=1)
    assert ha.answer("count") == "-1"
    ha.sb.tool(BIN + "/crm_node", sh="yes '1 nas1 member' | head -c 1100000")
    assert ha.answer("count") == "-1", "more output than a member list holds"


def test_standby_that_never_frees_the_node(ha):
    ha.pair(node_status="nas1:ONLINE\nnas2:ONLINE\n")
    fast_tool(ha, "crm_resource", 'echo "resource $2 is running on: nas2"')
    fast_tool(ha, "crm", "")
    run = ha.call("--nosleep", "standby", 2, timeout=LONG_POLL)
    assert lines(run) == ["0", "pauses=1201 slept=1201"]
    standby = fast_calls(ha, "crm")
    assert standby.count("node standby nas2") == 1202
    assert standby[-1] == "-F node clearstate nas2"
    assert fast_calls(ha, "crm_resource") == ["--resource DUMMY_START --locate"] * 1202
    assert ha.read("/var/lib/ha/ha_standby_failed-nas2") == ""
    assert "crm standby timeout (host: nas2)" in texts(run, "ERROR")


def test_standby_of_a_free_node(ha):
    ha.pair(node_status="nas1:ONLINE\nnas2:ONLINE\n")
    ha.sb.tool(BIN + "/cibadmin", exit=1)
    assert lines(ha.call("--nosleep", "standby", 2))[0] == "1"
    assert calls(ha, "crm") == [["node", "standby", "nas2"]]
    assert len(calls(ha, "crm_resource")) == 5


def test_online_of_an_online_node_runs_no_tool(ha):
    ha.pair(node_status="nas1:ONLINE\nnas2:ONLINE\n")
    run = ha.call("online", 2)
    assert run.stdout.decode().strip() == "1"
    assert "Remote node is online" in texts(run, "DEBUG")
    assert calls(ha, "crm") == []


def test_online_of_a_node_that_stays_offline(ha):
    ha.pair(node_status="nas1:ONLINE\nnas2:OFFLINE\n")
    run = ha.call("--nosleep", "online", 2)
    assert run.stdout.decode().splitlines() == ["1", "pauses=4 slept=40"]
    assert calls(ha, "crm") == [["-F", "node", "clearstate", "nas2"]] + [["node", "online", "nas2"]] * 5
    assert "node online timeout: 6" in texts(run, "ERROR")


def test_wait_for_local_resources_that_are_up(ha):
    ha.pair(node_status="nas1:ONLINE\nnas2:ONLINE\n")
    ha.sb.tool(BIN + "/crm_resource", sh='echo "resource $2 is running on: nas1"')
    assert lines(ha.call("--nosleep", "waitlocal")) == ["1", "pauses=0 slept=0"]


@pytest.mark.parametrize("drbd_ip, node_id", [("169.254.3.1", "16907945"), ("169.254.3.2", "33685161")])
def test_unbinding_a_peer_that_leaves_at_once(ha, drbd_ip, node_id):
    ha.pair(node_status="nas1:ONLINE\nnas2:OFFLINE\n")
    ha.write(CONF, ha.read(CONF) + f'drbd_ip0="169.254.3.9"\ndrbd_ip1="{drbd_ip}"\n')
    ha.sb.tool(BIN + "/crm_node", sh='case "$1" in --list) echo "1 nas1 member";; esac')
    ha.sb.tool(BIN + "/cibadmin", exit=1)
    run = ha.call("--nosleep", "unbind", "going away")
    assert run.stdout.decode().splitlines() == ["0", "pauses=1 slept=30"]
    assert calls(ha, "crm_node")[0] == ["--node", "nas2", "--mesg", "UNBIND  going away"]
    assert ["-R", node_id, "--force"] in calls(ha, "crm_node")
    assert calls(ha, "crm") == [["-F", "node", "fence", "nas2"], ["-F", "node", "clearstate", "nas2"],
                                ["node", "delete", "nas2"]]
    assert calls(ha, "corosync-objctl") == [["-d", "runtime.totem.pg.mrp.srp.members.nas2"]]
    assert calls(ha, "cibadmin")[:2] == [["--delete", "--obj_type", "nodes", "--crm_xml", '<node uname="nas2"/>'],
                                         ["--delete", "--obj_type", "status", "--crm_xml", '<node_state uname="nas2"/>']]


def test_unbinding_without_a_peer(ha):
    ha.pair(host1="", node_status="nas1:ONLINE\n")
    ha.sb.tool(BIN + "/cibadmin", exit=1)
    run = ha.call("--nosleep", "unbind", "x")
    assert run.stdout.decode().splitlines()[0] == "-1"
    assert "No remote already" in texts(run, "WARN")
    assert calls(ha, "crm_node") == []
    assert "crm remove constraint: 2" in texts(run, "NOTICE")


def test_unbinding_a_peer_that_never_goes(ha):
    ha.pair(node_status="nas1:ONLINE\nnas2:ONLINE\n")
    ha.write(CONF, ha.read(CONF) + 'drbd_ip0="169.254.3.9"\ndrbd_ip1="169.254.3.1"\n')
    fast_tool(ha, "crm_node", 'case "$1" in --list) echo "1 nas1 member"; echo "2 nas2 member";; esac')
    for tool in ("crm", "cibadmin", "corosync-objctl"):
        fast_tool(ha, tool, "exit 1")
    run = ha.call("--nosleep", "unbind", "x", timeout=LONG_POLL)
    # 301 pauses waiting for offline, 301 for lost, 11 of 30 s between the 12 removal passes.
    assert lines(run) == ["0", f"pauses={301 + 301 + 11} slept={301 + 301 + 330}"]
    assert fast_calls(ha, "corosync-objctl") == ["-d runtime.totem.pg.mrp.srp.members.nas2"] * 12
    removal = ["-F node fence nas2", "-F node clearstate nas2", "node delete nas2"]
    assert fast_calls(ha, "crm") == removal * 12
    # A notice before the 1st, 31st ... 301st check of each wait.
    notices = texts(run, "NOTICE")
    assert notices.count("waiting remote offline:nas2:3....") == 11
    assert notices.count("waiting remote lost:nas2...") == 11
    errors = texts(run, "ERROR")
    assert "Timed out on waiting remote offline: nas2" in errors
    assert "Timed out on waiting remote lost: nas2" in errors
    assert "Timed out on waiting remote info deleted: nas2" in errors


# ---- the whole-file record

def test_load_fills_what_is_there_and_keeps_the_rest(ha):
    ha.conf(host0="nas1", ha_if1="eth1", mac1_11="00:11:22:33:44:55", corosync_key="k")
    run = ha.call("load")
    assert run.stdout.decode().strip() == "0 host0=nas1 ha_if1=eth1 mac1_11=00:11:22:33:44:55 model0=kept corosync_key=k"
    assert "There is no key:model0" in texts(run, "DEBUG")
    assert "There is no key:ha_if0" in texts(run, "ERROR")
    os.remove(ha.host(CONF))
    assert ha.answer("load").startswith("-1 host0= ")


def test_save_writes_every_key_but_the_corosync_key_and_drops_the_cache(ha):
    ha.conf(host0="old", corosync_key="k3y")
    assert ha.answer("get", 7, 0) == "0 old"
    assert ha.answer("save", "nas1") == "0"
    text = ha.read(CONF)
    assert 'host0="nas1"\n' in text and 'ha_bond_ip11="10.0.0.11"\n' in text and 'mac1_11=""\n' in text
    assert 'corosync_key="k3y"' in text and "secret" not in text
    assert not ha.sb.exists("/tmp/.ha.conf")
    assert ha.answer("get", 7, 0) == "0 nas1"
    assert ha.answer("save", 'x"y') == "-1"


def test_a_new_ha_conf_from_the_record_is_private(ha):
    assert ha.answer("save", "nas1") == "0"
    assert stat.S_IMODE(ha.host(CONF).stat().st_mode) == 0o600


def test_reset_from_the_package_copy_or_to_empty_values(ha):
    ha.conf(host0="nas1", ha_if0="eth0")
    assert ha.answer("get", 7, 0) == "0 nas1"
    assert ha.answer("reset") == "0"
    assert ha.read(CONF) == 'host0=""\nha_if0=""\n' or sorted(ha.read(CONF).splitlines()) == ['ha_if0=""', 'host0=""']
    assert not ha.sb.exists("/tmp/.ha.conf")
    ha.write(PKG + "/etc/ha.conf", 'host0="pristine"\n')
    assert ha.answer("reset") == "0"
    assert ha.read(CONF) == 'host0="pristine"\n'


# A package copy whose look fails with EIO may be there: the values are not emptied in its place.
@pytest.mark.skipif(not os.path.exists("/dev/fuse"), reason="the kernel offers no FUSE device here")
def test_a_package_copy_that_cannot_be_looked_at_resets_nothing(ha):
    ha.conf(host0="nas1", ha_if0="eth0")
    ha.write(PKG + "/etc/ha.conf", 'host0="pristine"\n')
    run = fuse_world.failing_run(ha.sb, PKG + "/etc/ha.conf", "ASAN_OPTIONS=detect_leaks=0 /probe/orba_probe ha reset")
    assert run.stdout.decode().split() == ["-1"], run
    assert texts(run, "ERROR") == [f"Failed to look at {PKG}/etc/ha.conf, err=Input/output error",
                                   "Failed to copy ha.conf."], run
    assert ha.read(CONF) == 'host0="nas1"\nha_if0="eth0"\n'


def test_set_keys_from_a_hash_drops_the_cache_and_refuses_quotes(ha):
    ha.conf(host0="nas1")
    assert ha.answer("get", 7, 0) == "0 nas1"
    assert ha.answer("setkeys", 7, "nas9", 17, "cluster") == "0"
    assert 'host0="nas9"' in ha.read(CONF) and 'ha_hostname="cluster"' in ha.read(CONF)
    assert not ha.sb.exists("/tmp/.ha.conf")
    run = ha.call("setkeys", 12, 'k"ey')
    assert run.stdout.decode().strip() == "-1"
    assert "k\"ey" not in ha.read(CONF)
    assert ha.answer("confhash", 38, "aa", 12, "ha_mac_12") == "0 aa"
    assert ha.answer("confhash", 38, "aa", -1, "ha_mac_-1") == "-1 (none)"


def test_interface_settings_of_plain_and_bond_slots(ha):
    ha.conf(ha_bond_ip1="10.1.1.1", ha_bond_netmask1="255.0.0.0", ha_bond_if_enabled1="True",
            ha_ip2="10.2.2.2", ha_netmask2="255.255.0.0", ha_if_enabled2="true", ha_if2="eth2",
            ha_bond_if_enabled2="true", ha_bond_if2="bond2")
    assert ha.answer("ipinfo", "bond1") == "-1   -1", "HA must run"
    ha.sb.write("/tmp/.ha.running", "")
    assert ha.answer("ipinfo", "bond1") == "0 10.1.1.1 255.0.0.0 0"
    assert ha.answer("ipinfo", "eth2") == "0 10.2.2.2 255.255.0.0 1"
    assert ha.answer("enumif") == "2 eth2/10.2.2.2/255.255.0.0 bond2//"


def test_thirteenth_enabled_interface_is_left_out(ha):
    lines = "".join(f'ha_if_enabled{i}="true"\nha_bond_if_enabled{i}="true"\nha_if{i}="eth{i}"\n' for i in range(12))
    ha.write(CONF, lines)
    run = ha.call("enumif")
    assert run.stdout.decode().split()[0] == "12"
    assert "eth6/" not in run.stdout.decode()
    assert any(t.startswith("More than 12 enabled interfaces") for t in texts(run, "ERROR"))


def test_set_interface_disabled_writes_only_the_flag_and_restarts_the_ip(ha):
    ha.pair()
    ha.sb.tool(BIN + "/cibadmin", answers=[{"exit": 0}, {"exit": 1}])
    ha.sb.tool(AGENT)
    assert lines(ha.call("--nosleep", "setipinfo", "ovs_bond3", "10.3.3.3", "255.0.0.0", 0))[0] == "0"
    assert 'ha_bond_if_enabled3="false"' in ha.read(CONF)
    assert "10.3.3.3" not in ha.read(CONF)
    assert [c.args for c in ha.sb.tool_calls(AGENT)] == [["stop"], ["start"]]


def test_clear_remote_settings(ha):
    ha.pair(local="nas1")
    ha.write(CONF, ha.read(CONF) + 'ip1="10.0.0.2"\nmac1_3="aa"\nis_hybrid="true"\n')
    assert ha.answer("clearremote") == "0"
    text = ha.read(CONF)
    assert 'is_hybrid="false"' in text and 'host1=""' in text and 'ip1=""' in text and 'mac1_3=""' in text
    assert 'host0="nas1"' in text and 'mac1_11=""' in text


def test_original_mac_from_the_interface_when_ha_is_off(ha):
    ha.before = ["ip link add ovs_eth3 address 02:aa:bb:cc:dd:03 type veth peer name ovs_peer3"]
    assert ha.answer("mac", 3) == "0 02:aa:bb:cc:dd:03"
    ha.before = []
    run = ha.call("mac", 4)
    assert run.stdout.decode().strip() == "-1"
    assert "Failed to get original mac: ovs_eth4. No such device" in texts(run, "ERROR")
    ha.pair()
    ha.write(CONF, ha.read(CONF) + 'ha_mac_4="00:00:00:00:00:04"\n')
    assert ha.answer("mac", 4) == "0 00:00:00:00:00:04"
