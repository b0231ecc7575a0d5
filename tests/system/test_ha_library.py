"""The HA library on the system's own files: ha.conf and its cache, host names and the serial number,
node and cluster status over the node-status file and the cluster daemons, the lock files."""

import os
import shlex
import stat

import pytest

import fuse_world

CONF = "/usr/orba/etc/packages/ZiveRavurudedovo/ha.conf"
PKG = "/var/packages/ZiveRavurudedovo/target"
BIN = PKG + "/usr/bin"
NOBODY = 65534
HELD = "while [ ! -e /tmp/held ]; do sleep 0.01; done"  # until the holder started in the background has the lock


class HaWorld:
    """One node of an HA pair inside a sandbox: ha.conf, /var/lib/ha and the package's etc folder are
    host folders; the cluster daemons are real sleeping processes named by their pid files."""

    def __init__(self, sb, tmp_path):
        self.sb = sb
        self.folders = {}
        for name, path in (("conf", os.path.dirname(CONF)), ("varlib", "/var/lib/ha"), ("pkgetc", PKG + "/etc")):
            host = tmp_path / ("ha-" + name)
            host.mkdir()
            sb.bind(path, host, writable=True)
            self.folders[path] = host
        sb.write("/run/orbasdk/lock/lock_host", "")  # the core library's host-name lock
        self.corosync = True
        self.pacemaker = True
        self.argv0 = None
        self.before = []  # shell lines run before the probe, inside the sandbox

    def host(self, path):
        for folder, host in self.folders.items():
            if path.startswith(folder + "/"):
                return host / path[len(folder) + 1:]
        return self.sb.path(path)

    def write(self, path, text):
        p = self.host(path)
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
        return p

    def read(self, path):
        p = self.host(path)
        return p.read_text() if p.exists() else None

    def conf(self, **values):
        self.write(CONF, "".join(f'{k}="{v}"\n' for k, v in values.items()))

    def pair(self, local="nas1", host0="nas1", host1="nas2", running=True, node_status=None):
        """HA running on the node whose original host name is local; node_status lines when given."""
        values = {"host0": host0} if host0 is not None else {}
        if host1 is not None:
            values["host1"] = host1
        self.conf(**values)
        self.sb.write("/tmp/.ha.hostname.original", local + "\n")
        if running:
            self.sb.write("/tmp/.ha.running", "")
        if node_status is not None:
            self.sb.write("/tmp/ha/ha_node_status", node_status)

    def script(self, *probe_args):
        # The daemons' pid files name the harness's sleeping processes (or the pid of one that ended).
        for name, alive in (("corosync", self.corosync), ("pacemaker", self.pacemaker)):
            self.sb.daemon(name, f"/var/run/{name}.pid", alive=alive)
        lines = ["set -e"]
        lines += self.before
        argv0 = f"-a {shlex.quote(self.argv0)} " if self.argv0 else ""
        lines.append(f"exec {argv0}/probe/orba_probe ha " + " ".join(shlex.quote(str(a)) for a in probe_args))
        return "\n".join(lines)

    def call(self, *probe_args, timeout=300):
        run = self.sb.run(["/bin/bash", "-c", self.script(*probe_args)], timeout=timeout)
        assert run.exit == 0, run
        return run

    def answer(self, *probe_args):
        return self.call(*probe_args).stdout.decode().strip()


@pytest.fixture
def ha(sandbox, tmp_path):
    return HaWorld(sandbox, tmp_path)


def texts(run, level):
    """The texts of the run's HA lines of one level, without the "[HA-x] unit:line: " prefix."""
    prefix = f"[HA-{level}] "
    return [l.message.split(": ", 1)[1] for l in run.syslog if l.message.startswith(prefix)]


def units(run):
    return {l.message.split(" ")[1].split(":")[0] for l in run.syslog if l.message.startswith("[HA-")}


# ---- node and cluster status, and the passive-server answer the upgrade asks

@pytest.mark.parametrize("setup, cluster, passive", [
    (dict(running=False), 4, -1),
    (dict(pacemaker=False), 4, -1),
    (dict(corosync=False, pacemaker=False), 4, -1),
    (dict(status="nas1:ONLINE\nnas2:ONLINE\n"), 1, 1),
    (dict(status="nas1:ONLINE\nnas2:ONLINE STANDBY\n"), 2, 1),
    (dict(status="nas1:OFFLINE\nnas2:OFFLINE UNCLEAN\n"), 2, 1),
    (dict(status="nas1:ONLINE\nnas2:ONLINE ONFAIL\n"), 3, -1),
    (dict(status="nas1:ONLINE\n", host1=None), 5, 0),
    (dict(status="nas1:ONLINE\nnas2:OFFLINE\nnas2:ONLINE\n"), 1, 1),
    (dict(status="nas1 :ONLINE\nnas2:ONLINE\n"), 2, 1),
    (dict(status=None), 2, 1),
    (dict(status="nas1:ONLINE\nnas2:ONLINE\n", foreign_dir=True), 2, 1),
], ids=["ha off", "pacemaker down", "both pids dead", "both online", "peer on standby", "both offline",
        "peer failed", "no peer configured", "last line wins", "blank before colon", "no status file",
        "foreign /tmp/ha"])
def test_cluster_status_and_passive_server(ha, setup, cluster, passive):
    ha.pair(running=setup.get("running", True), host1=setup.get("host1", "nas2"), node_status=setup.get("status"))
    ha.corosync = setup.get("corosync", True)
    ha.pacemaker = setup.get("pacemaker", True)
    if setup.get("foreign_dir"):
        os.chmod(ha.sb.path("/tmp/ha"), 0o777)
    run = ha.call("cluster")
    assert run.stdout.decode().split() == [str(cluster)], run
    assert ha.answer("passive") == str(passive)
    if setup.get("pacemaker") is False and setup.get("corosync", True):
        assert "ERROR. corosync:1. pcmk:0." in texts(run, "ERROR")
    if setup.get("foreign_dir"):
        assert any("/tmp/ha is not a folder of root's" in t for t in texts(run, "ERROR")), run


def test_local_and_remote_follow_the_original_host_name(ha):
    ha.pair(local="nas2", node_status="nas1:ONLINE STANDBY\nnas2:OFFLINE\n")
    assert ha.answer("node", 1) == "6 offline"
    assert ha.answer("node", 2) == "4 warning_online"
    assert ha.answer("direction") == "1"
    ha.pair(local="nas3", node_status="nas1:ONLINE\n")
    run = ha.call("node", 1)
    assert run.stdout.decode().strip() == "0 unknown"
    assert "Failed to check node 1" in texts(run, "INFO")


@pytest.mark.parametrize("lost", ["empty machine name", "host-name lock held"])
def test_a_node_whose_original_name_is_unknown_is_neither_host(ha, lost):
    # The peer was cleared away (host1 empty) and neither copy of the original host name is there.
    ha.pair(host1="", node_status="nas1:ONLINE\n")
    os.remove(ha.sb.path("/tmp/.ha.hostname.original"))
    if lost == "empty machine name":
        ha.sb.hostname = ""
    else:
        ha.before = ["rm -f /tmp/held", "flock -x /run/orbasdk/lock/lock_host sh -c ': > /tmp/held; sleep 600' &",
                     HELD]
    for node in (1, 2):
        run = ha.call("node", node)
        assert run.stdout.decode().strip() == "0 unknown", "this node's own state is not the peer's"
        assert f"Failed to check node {node}" in texts(run, "INFO")

@pytest.mark.parametrize("node, kind, answer", [
    (1, 1, "0 /var/lib/ha/sync/orbalogset_right.log"),
    (2, 0, "0 /var/lib/ha/sync/orbaha_left.log"),
    (3, 1, "0 /var/lib/ha/sync/orbalogset_left.log"),
    (4, 2, "-1"),
    (0, 0, "-1"),
    (5, 0, "-1"),
    (-1, 0, "-1"),
])
def test_sync_log_path(ha, node, kind, answer):
    ha.pair(local="nas2", node_status="nas1:ONLINE\nnas2:ONLINE\n")
    run = ha.call("synclog", node, kind)
    assert run.stdout.decode().strip() == answer
    if node not in range(1, 5):
        assert texts(run, "WARN") == ["Unknown node type"]


def test_resource_state_of_an_online_node(ha):
    ha.pair(node_status="nas1:ONLINE\nnas2:ONLINE\n")
    ha.sb.tool(BIN + "/crm_resource", sh='case "$2" in DUMMY_START|NETWORK) echo "resource $2 is running on: nas1";; esac')
    assert ha.answer("resstate", 1) == "4"
    ha.write("/var/lib/ha/ha.safemode.info", "")
    assert ha.answer("resstate", 1) == "5"
    assert ha.answer("resstate", 3) == "0"


# A safe-mode marker whose look fails with EIO may be there: neither answer is given, and no resource
# state is told past it.
@pytest.mark.skipif(not os.path.exists("/dev/fuse"), reason="the kernel offers no FUSE device here")
def test_a_safe_mode_marker_that_cannot_be_looked_at_tells_no_state(ha):
    ha.pair(node_status="nas1:ONLINE\nnas2:ONLINE\n")
    ha.sb.tool(BIN + "/crm_resource", sh='case "$2" in DUMMY_START|NETWORK) echo "resource $2 is running on: nas1";; esac')
    ha.write("/var/lib/ha/ha.safemode.info", "")
    ha.script()  # the daemons' pid files
    probe = "ASAN_OPTIONS=detect_leaks=0 /probe/orba_probe ha"
    run = fuse_world.failing_run(ha.sb, "/var/lib/ha/ha.safemode.info",
                                 f"{probe} safemode; {probe} resstate 1")
    assert run.stdout.decode().split() == ["-1", "0"], run   # absent: 0 and 4, present: 1 and 5
    assert texts(run, "ERROR") == ["Failed to look at /var/lib/ha/ha.safemode.info, err=Input/output error"] * 2


# ---- ha.conf and its cache

def test_cache_is_filled_on_read_and_served_afterwards(ha):
    ha.conf(host0="nas1", corosync_key="k3y")
    assert ha.answer("get", 7, 0) == "0 nas1"
    assert ha.sb.read("/tmp/.ha.conf") == b"host0=nas1\n"
    ha.conf(host0="changed")
    assert ha.answer("get", 7, 0) == "0 nas1", "served from the cache"
    ha.conf(corosync_key="k3y")
    assert ha.answer("get", 12, 0) == "0 k3y"
    assert b"k3y" not in ha.sb.read("/tmp/.ha.conf")


def test_corosync_key_never_creates_the_cache(ha):
    ha.conf(corosync_key="k3y")
    assert ha.answer("get", 12, 0) == "0 k3y"
    assert ha.answer("set", 12, 0, "n3w") == "0"
    assert not ha.sb.exists("/tmp/.ha.conf")
    assert 'corosync_key="n3w"' in ha.read(CONF)


def test_write_goes_to_both_files_quoted_and_refuses_a_quote(ha):
    ha.conf(host0="nas1")
    assert ha.answer("set", 17, 0, "cluster a") == "0"
    assert 'ha_hostname="cluster a"' in ha.read(CONF)
    assert ha.sb.read("/tmp/.ha.conf") == b'ha_hostname="cluster a"\n'
    run = ha.call("set", 17, 0, 'x"\nhost0="evil')
    assert run.stdout.decode().strip() == "-1"
    assert "evil" not in ha.read(CONF)
    assert ha.answer("get", 7, 0) == "0 nas1"


def test_a_new_ha_conf_is_private(ha):
    assert ha.answer("set", 12, 0, "k3y") == "0"
    assert stat.S_IMODE(ha.host(CONF).stat().st_mode) == 0o600
    assert ha.read(CONF) == 'corosync_key="k3y"\n'


@pytest.mark.parametrize("plant", ["foreign", "world writable", "link"])
def test_a_cache_someone_else_left_is_neither_read_nor_added_to(ha, plant):
    ha.conf(host0="nas1", host1="nas2")
    if plant == "foreign":
        p = ha.sb.write("/tmp/.ha.conf", "host0=evil\n")
        os.chown(p, NOBODY, NOBODY)
    elif plant == "world writable":  # root's own, but anyone may write into it
        ha.sb.write("/tmp/.ha.conf", "host0=evil\n", mode=0o666)
    else:
        ha.sb.write("/tmp/elsewhere", "host0=evil\n")
        os.symlink("/tmp/elsewhere", ha.sb.path("/tmp/.ha.conf"))
    assert ha.answer("get", 7, 0) == "0 nas1"
    assert ha.answer("set", 8, 0, "nas3") == "0"
    assert (ha.sb.read("/tmp/elsewhere") or ha.sb.read("/tmp/.ha.conf")) == b"host0=evil\n"
    assert 'host1="nas3"' in ha.read(CONF)


def test_new_cache_and_status_files_are_writable_by_root_alone_whatever_the_umask(ha):
    ha.before = ["umask 0"]
    assert ha.answer("set", 12, 0, "k3y") == "0"
    assert stat.S_IMODE(ha.host(CONF).stat().st_mode) == 0o600
    assert ha.answer("set", 7, 0, "nas1") == "0"
    assert stat.S_IMODE(os.stat(ha.sb.path("/tmp/.ha.conf")).st_mode) == 0o644
    os.unlink(ha.sb.path("/tmp/.ha.conf"))
    assert ha.answer("get", 7, 0) == "0 nas1"
    assert stat.S_IMODE(os.stat(ha.sb.path("/tmp/.ha.conf")).st_mode) == 0o644
    assert ha.answer("binding", 3) == "set=0 get=0 progress=3 binding=1"
    assert stat.S_IMODE(os.stat(ha.sb.path("/tmp/.ha.status")).st_mode) == 0o644


def test_slot_index_and_virtual_types(ha):
    ha.pair(local="nas2")
    ha.write(CONF, ha.read(CONF) + 'drbd_bond_mode_origin="4"\nha_if11="eth1"\n')
    assert ha.answer("get", 43, 0) == "0 nas2"
    assert ha.answer("get", 44, 0) == "0 nas1"
    assert ha.answer("get", 5, 12) == "0 4"
    run = ha.call("get", 30, 12)
    assert run.stdout.decode().strip() == "-1"
    assert "Failed to get the key of conf type 30, idx 12" in texts(run, "ERROR")
    assert ha.answer("get", 30, 11) == "0 eth1"


def test_custom_serial_as_a_31_byte_field(ha):
    ha.conf(ha_sn_custom="C" * 40, host0="h" * 70)
    assert ha.answer("get", 14, 0, 31) == "0 " + "C" * 31
    assert ha.answer("get", 7, 0, 64) == "0 " + "h" * 63


# ---- host names and the serial number

@pytest.mark.parametrize("tmp_file, var_file, answer", [
    ("nas1\n", "nas9\n", "1 [nas1]"),
    ("nas1\r\n", None, "1 [nas1]"),
    (None, "nas9\n", "1 [nas9]"),
    ("", "nas9\n", "1 [orbanas]"),
    ("foreign", "nas9\n", "1 [nas9]"),
    ("writable", "nas9\n", "1 [nas9]"),
    (None, None, "1 [orbanas]"),
], ids=["tmp copy", "line end stripped", "persistent copy", "empty tmp copy", "foreign tmp copy",
        "world-writable tmp copy", "machine name"])
def test_original_host_name_sources_in_order(ha, tmp_file, var_file, answer):
    if tmp_file == "foreign":
        p = ha.sb.write("/tmp/.ha.hostname.original", "evil\n")
        os.chown(p, NOBODY, NOBODY)
    elif tmp_file == "writable":
        ha.sb.write("/tmp/.ha.hostname.original", "evil\n", mode=0o666)
    elif tmp_file is not None:
        ha.sb.write("/tmp/.ha.hostname.original", tmp_file)
    if var_file is not None:
        ha.write("/var/lib/ha/ha.hostname.original", var_file)
    assert ha.answer("original") == answer


def test_machine_host_name_is_cut_at_the_first_dot(ha):
    ha.sb.hostname = "nas1.example.com"
    assert ha.answer("original") == "1 [nas1]"
    assert ha.answer("hostname", 1) == "0 [nas1]"
    run = ha.call("hostname", 1, 63)
    assert run.stdout.decode().strip() == "-1 []"


def test_machine_host_name_waits_for_a_writer_of_it(ha):
    ha.before = ["rm -f /tmp/held", "flock -x /run/orbasdk/lock/lock_host sh -c ': > /tmp/held; sleep 600' &", HELD]
    run = ha.call("original")
    assert run.stdout.decode().strip() == "-1 []"
    assert any(t.startswith("Failed to get hostname.[0x0400 ") for t in texts(run, "ERROR")), run


def test_host_names_of_the_pair_when_ha_runs(ha):
    ha.pair(local="nas2")
    assert ha.answer("hostname", 1) == "0 [nas2]"
    assert ha.answer("hostname", 0) == "0 [nas1]"


@pytest.mark.parametrize("conf, chassis, answer", [
    ({"ha_sn": "HA0001"}, "CHASSIS\n", "0 HA0001"),
    ({}, '  "ABC123"\t \nsecond\n', "0 ABC123"),
    ({}, "S" * 40 + "\n", "0 " + "S" * 35),
    ({}, None, "-1"),
    ({}, "fifo", "-1"),
    ({}, "foreign", "-1"),
    ({}, "link", "-1"),
], ids=["ha_sn", "trimmed", "cut", "no file", "fifo", "foreign", "link"])
def test_serial_falls_back_to_the_chassis_file(ha, conf, chassis, answer):
    ha.conf(**conf)
    path = "/tmp/orba-chassis-serial-number"
    if chassis == "fifo":  # nobody ever writes into it: opening it for reading would wait for ever
        os.mkfifo(ha.sb.path(path))
    elif chassis == "foreign":
        os.chown(ha.sb.write(path, "EVIL\n"), NOBODY, NOBODY)
    elif chassis == "link":
        ha.sb.write("/tmp/elsewhere", "EVIL\n")
        os.symlink("/tmp/elsewhere", ha.sb.path(path))
    elif chassis is not None:
        ha.sb.write(path, chassis)
    run = ha.sb.run(["/bin/bash", "-c", ha.script("sn", 0)], timeout=600)
    assert run.exit == 0, run
    assert run.stdout.decode().strip() == answer
    assert units(run) <= {"ha_get_sn", "conf"}
    if not conf:
        assert "Failed to get HA serial number from conf." in texts(run, "ERROR")


# ---- lock files and safe mode

def test_lock_creates_a_private_folder_and_is_exclusive(ha):
    ha.before = ["umask 077"]
    assert ha.answer("lock", 10, 0) == "0 held"
    folder = os.stat(ha.sb.path("/tmp/ha"))
    assert stat.S_IMODE(folder.st_mode) == 0o755
    ha.before = ["rm -f /tmp/held", "flock -n /tmp/ha/.ha.crm_operation.lock sh -c ': > /tmp/held; sleep 600' &", HELD]
    run = ha.call("--nosleep", "lock", 10, 2)
    assert run.stdout.decode().split("\n")[:2] == ["-1 none", "pauses=2 slept=2"]
    run = ha.call("--nosleep", "lock", 9, 2)
    assert run.stdout.decode().split("\n")[0] == "0 held", "another type is another lock"


def test_lock_file_is_not_truncated_and_a_link_is_not_followed(ha):
    ha.sb.write("/tmp/ha/.ha.upgrade.lock", "content")
    os.chmod(ha.sb.path("/tmp/ha"), 0o755)
    assert ha.answer("lock", 5, 0) == "0 held"
    assert ha.sb.read("/tmp/ha/.ha.upgrade.lock") == b"content"
    ha.sb.write("/tmp/victim", "precious")
    os.symlink("/tmp/victim", ha.sb.path("/tmp/ha/.ha.space.lock"))
    run = ha.call("lock", 0, 0)
    assert run.stdout.decode().strip() == "-1 none"
    assert ha.sb.read("/tmp/victim") == b"precious"


USER = "setpriv --reuid=1000 --regid=1000 --clear-groups"


@pytest.mark.parametrize("left_by", ["this library", "an older run"])
def test_an_ordinary_user_cannot_hold_a_lock_for_ever(ha, left_by):
    lock = "/tmp/ha/.ha.crm_operation.lock"
    if left_by == "an older run":
        ha.sb.write(lock, "")
        os.chmod(ha.sb.path("/tmp/ha"), 0o755)
        os.chmod(ha.sb.path(lock), 0o644)
    assert ha.answer("lock", 10, 0) == "0 held"
    # flock takes a descriptor open for reading: the user tries to hold the lock and ends only on failure.
    ha.before = ["chmod 1777 /tmp", "rm -f /tmp/held /tmp/refused",
                 f"{USER} flock -n {lock} sh -c ': > /tmp/held; sleep 600' || : > /tmp/refused &",
                 "while [ ! -e /tmp/held ] && [ ! -e /tmp/refused ]; do sleep 0.01; done"]
    assert ha.answer("lock", 10, 0) == "0 held"
    assert ha.sb.exists("/tmp/refused") and not ha.sb.exists("/tmp/held")
    assert stat.S_IMODE(os.stat(ha.sb.path(lock)).st_mode) == 0o600


@pytest.mark.parametrize("plant", ["world writable", "foreign owner", "link"])
def test_foreign_tmp_ha_is_refused(ha, plant):
    if plant == "link":
        os.makedirs(ha.sb.path("/tmp/other"))
        os.symlink("/tmp/other", ha.sb.path("/tmp/ha"))
    else:
        os.makedirs(ha.sb.path("/tmp/ha"))
        if plant == "world writable":
            os.chmod(ha.sb.path("/tmp/ha"), 0o1777)
        else:
            os.chown(ha.sb.path("/tmp/ha"), NOBODY, NOBODY)
    run = ha.call("lock", 10, 0)
    assert run.stdout.decode().strip() == "-1 none"
    assert any("/tmp/ha is not a folder of root's" in t for t in texts(run, "ERROR")), run
    assert not os.listdir(ha.sb.path("/tmp/other" if plant == "link" else "/tmp/ha"))


@pytest.mark.parametrize("lock_type", [18, -1])
def test_unknown_lock_type(ha, lock_type):
    run = ha.call("lock", lock_type, 3)
    assert run.stdout.decode().strip() == "-1 none"
    assert texts(run, "ERROR") == [f"Error file lock type : {lock_type}"]
    assert not ha.sb.exists("/tmp/ha")


def test_safe_mode_needs_running_ha(ha):
    ha.write("/var/lib/ha/ha.safemode.info", "")
    assert ha.answer("safemode") == "0"
    ha.sb.write("/tmp/.ha.running", "")
    assert ha.answer("safemode") == "1"


# ---- the priority raise of the storage workers

@pytest.mark.parametrize("argv0, running, raised", [
    ("orbascgi_ORBA.Core.Storage.volume", True, True),
    ("orbascgi_ORBA.Storage.CGI.disk", True, True),
    ("orbascgi_ORBA.Core.Storage.volume", False, False),
    ("orbascgi_ORBA.Core", True, False),
])
def test_priority_is_raised_for_one_call_of_a_storage_worker(ha, argv0, running, raised):
    if running:
        ha.sb.write("/tmp/.ha.running", "")
    ha.argv0 = argv0
    out = ha.answer("priority")
    before = out.split(" during ")[0].replace("before ", "")
    during = out.split(" during ")[1].split(" after ")[0]
    after = out.split(" after ")[1]
    assert before.startswith("nice=0 io=0x0 ")
    # A saved I/O priority without class comes back as best effort of the same level.
    assert after == before.replace("io=0x0 ", "io=0x4000 ") if raised else after == before, out
    if raised:
        # The sandbox lacks CAP_SYS_RESOURCE, so the kernel keeps the out-of-memory value as it was.
        assert during.startswith("nice=-15 io=0x2000 "), out
    else:
        assert during == before, out


# ---- binding state and cluster addresses

def test_binding_progress_and_state(ha):
    assert ha.answer("binding") == "get=-1 progress=0 binding=0"
    assert ha.answer("binding", 3) == "set=0 get=0 progress=3 binding=1"
    assert ha.sb.read("/tmp/.ha.status") == b'BINDING="3"\n'
    assert ha.answer("binding", 7) == "set=0 get=0 progress=7 binding=0"
    os.chown(ha.sb.path("/tmp/.ha.status"), NOBODY, NOBODY)
    assert ha.answer("binding", 3) == "set=-1 get=-1 progress=0 binding=0"
    assert ha.sb.read("/tmp/.ha.status") == b'BINDING="7"\n'
    os.chown(ha.sb.write("/tmp/.ha_passive_is_binding", ""), NOBODY, NOBODY)
    assert ha.answer("binding") == "get=-1 progress=0 binding=0", "a flag anyone could leave"
    os.chown(ha.sb.path("/tmp/.ha_passive_is_binding"), 0, 0)
    assert ha.answer("binding") == "get=-1 progress=0 binding=1"


def test_cluster_address_only_while_ha_runs(ha):
    ha.write("/var/lib/ha/ip.remote", "10.0.0.2\n")
    assert ha.answer("clusterip", "10.0.0.2") == "0"
    ha.sb.write("/tmp/.ha.running", "")
    assert ha.answer("clusterip", "10.0.0.2") == "1"
    assert ha.answer("clusterip", "10.0.0.3") == "0"


# ---- a user's FUSE daemon at the library's own names in /tmp

FUSE_DAEMON = ("python3 /.orba/tools/fuse_daemon.py {behaviour} file {name} orbasb-users-fuse /root/fuse.ready "
               "/root/fuse.text &\nwhile [ ! -e /root/fuse.ready ]; do sleep 0.05; done")


# name, the user's text (root's own 0644 file as the daemon claims it), what the library is asked
@pytest.mark.skipif(not os.path.exists("/dev/fuse"), reason="the kernel offers no FUSE device here")
@pytest.mark.parametrize("behaviour", ["silent", "claim"])
@pytest.mark.parametrize("name, text, question", [
    ("/tmp/.ha.conf", "host0=nas2\n", ("get", 7, 0)),
    ("/tmp/.ha.hostname.original", "nas2\n", ("original",)),
    ("/tmp/.ha.status", 'BINDING="3"\n', ("binding",)),
], ids=["cache", "original-host-name", "binding-status"])
def test_a_users_daemon_at_a_library_file_is_never_asked(ha, name, text, question, behaviour):
    ha.conf(host0="nas1", host1="nas2")
    ha.sb.device("/dev/fuse", "/dev/fuse")
    p = ha.sb.write(name, "theirs\n")
    os.chown(p, 1000, 1000)
    ha.sb.write("/root/fuse.text", text)
    ha.before = [FUSE_DAEMON.format(behaviour=behaviour, name=name)]
    run = ha.sb.run(["/bin/bash", "-c", ha.script(*question)], timeout=120)
    assert not run.timed_out and run.exit == 0, run
    held = run.stdout.decode().strip()
    # The same question with the name free.
    os.unlink(p)
    ha.before = []
    assert held == ha.answer(*question)


# The probe is held by strace right after its look at the free cache name (its first openat2: the look
# through the mount rule), and is let go once the user has taken the name: their own file, and their
# daemon mounted on it when one is given. A write by name into the claiming daemon's mount ends at the
# rename over it, so only the daemon's record of what it was asked tells that it was gone into.
RACE = """\
export ASAN_OPTIONS=detect_leaks=0
strace -f -qq -o /root/hold.trace -e trace=openat2 -e inject=openat2:signal=SIGSTOP:when=1 \\
    /probe/orba_probe ha get 7 0 > /root/answer &
tracer=$!
until grep -q 'stopped by SIGSTOP' /root/hold.trace 2>/dev/null; do sleep 0.05; done
setpriv --reuid=1000 --regid=1000 --clear-groups sh -c 'printf "theirs\\n" > /tmp/.ha.conf'
{daemon}
kill -CONT $(cat /proc/"$tracer"/task/"$tracer"/children)
wait "$tracer"
cat /root/answer
"""
RACE_DAEMON = ("python3 /.orba/tools/fuse_daemon.py {behaviour} file /tmp/.ha.conf orbasb-users-fuse "
               "/root/fuse.ready /root/fuse.text /root/fuse.asked &\n"
               "while [ ! -e /root/fuse.ready ]; do sleep 0.05; done")
FUSE = pytest.mark.skipif(not os.path.exists("/dev/fuse"), reason="the kernel offers no FUSE device here")


@pytest.mark.parametrize("behaviour", [None, pytest.param("silent", marks=FUSE), pytest.param("claim", marks=FUSE)],
                         ids=["users-file", "silent-daemon", "claiming-daemon"])
def test_a_cache_name_taken_between_the_look_and_the_make_is_never_written(ha, behaviour):
    ha.conf(host0="nas1", host1="nas2")
    daemon = ""
    if behaviour is not None:
        ha.sb.device("/dev/fuse", "/dev/fuse")
        ha.sb.write("/root/fuse.text", "host0=nas2\n")
        ha.sb.write("/root/fuse.asked", "")
        daemon = RACE_DAEMON.format(behaviour=behaviour)
    run = ha.sb.run(["/bin/bash", "-ec", RACE.format(daemon=daemon)], timeout=120)
    assert not run.timed_out and run.exit == 0, run
    trace = ha.sb.read("/root/hold.trace").decode()
    assert '".ha.conf"' in trace.split("openat2(", 2)[1].split("\n")[0], "held elsewhere than at the look"
    held = run.stdout.decode().strip()
    cache = ha.sb.path("/tmp/.ha.conf")
    assert (os.lstat(cache).st_uid, cache.read_bytes()) == (1000, b"theirs\n"), "the user's file was written"
    assert sorted(n for n in os.listdir(ha.sb.path("/tmp")) if n.startswith(".ha.conf")) == [".ha.conf"]
    if behaviour == "claim":
        assert ha.sb.read("/root/fuse.asked") == b"", "the user's daemon was asked"
    # The same question with the name free: the answer of ha.conf.
    os.unlink(cache)
    assert held == ha.answer("get", 7, 0) == "0 nas1"
