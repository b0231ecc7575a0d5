"""The HA pre-upgrade hooks through `updater -k pre` on the active node of a pair: the peer's handler
patched in a working copy and pushed with rsync in both layouts of the HA software, the peer's disk
information copied, the skips and the failures; and the patched handler's patch-check case as the peer
runs it, with requests it must refuse."""

import os
import subprocess
import threading

import pytest

import failing_device
import fuse_world
import hooks_world as w
import plants

PKG_PW = "--password-file=/var/packages/ZiveRavurudedovo/etc/confsync/rsync.pw"
OLD_PW = "--password-file=/usr/orba/orbaha/etc/confsync/rsync.pw"


def pair(sb, tmp_path, layout="package", **tool):
    w.build(sb, 42000)  # above both gates: only the HA rows have work
    w.ha_pair(sb)
    varlib = (w.package_layout if layout == "package" else w.old_layout)(sb, tmp_path)
    w.ha_tool(sb, w.PKG_TOOL if layout == "package" else w.OLD_TOOL, **tool)
    sb.tool("/bin/crm_node")
    sb.write("/tmp/ha/info_hd.remote", "disks of nas2\n")
    return varlib


def fragment_calls(sb):
    calls = w.args(sb, "/bin/sed")
    assert all(c[0] == "-i" and c[2] == w.WORK_COPY and len(c) == 3 for c in calls), calls
    return [c[1] for c in calls]


def test_the_package_layout_patches_and_pushes_the_handler(sandbox, tmp_path):
    varlib = pair(sandbox, tmp_path)
    run = w.run_hooks(sandbox)
    assert run.exit == 0, run
    assert w.args(sandbox, w.PKG_TOOL) == [["--status"], ["--remote-name"], ["--remote-drbdip"],
                                           ["--send-webapi-to-remote", "ORBA.Core.Upgrade", "status", "1"]]
    assert w.args(sandbox, "/bin/cp") == [["-f", w.PKG_HANDLER, w.WORK_COPY]]
    check, start = fragment_calls(sandbox)
    assert check.startswith('/^[[:blank:]]*"\\{0,1\\}P_CHKREQ"\\{0,1\\})/i\\\n') and "[check patch_new]" in check
    assert start.startswith('/^[[:blank:]]*"START   ")/i\\\n') and "[upg start for passive_jxm]" in start
    assert w.args(sandbox, w.RSYNC) == [["--port=874", "-ltsRcp", PKG_PW, w.WORK_COPY, "root@169.254.1.2::orbaha_root"]]
    assert w.args(sandbox, "/bin/crm_node") == []
    patched = sandbox.read(w.WORK_COPY).decode()
    assert w.sh_syntax_ok(sandbox.path(w.WORK_COPY)), patched
    assert patched.index("P_CHKREQ)\n(\n") < patched.index("P_CHKREQ)\n\techo old-check")
    assert patched.index('"START   ")\n(\n') < patched.index('"START   ")\n\techo old-start')
    assert (varlib / "info_hd.remote").read_text() == "disks of nas2\n"


def test_the_old_layout_pushes_its_own_case_and_tells_the_peer(sandbox, tmp_path):
    pair(sandbox, tmp_path, layout="old", drbdip="fd00::2")
    run = w.run_hooks(sandbox)
    assert run.exit == 0, run
    assert w.args(sandbox, w.OLD_TOOL) == [["--status"], ["--remote-name"], ["--remote-drbdip"]]
    assert w.args(sandbox, "/bin/cp")[0] == ["-f", w.OLD_HANDLER, w.WORK_COPY]
    (pre,) = fragment_calls(sandbox)
    assert pre.startswith('/^[[:blank:]]*"STRUCT  ")/i\\\nUPDT_PRE)\\\n') and "[UPDT_PRE]" in pre
    # rsync reads an IPv6 literal only in brackets
    assert w.args(sandbox, w.RSYNC) == [["--port=874", "-ltsRcp", OLD_PW, w.WORK_COPY, "root@[fd00::2]::orbaha_root"]]
    assert w.args(sandbox, "/bin/crm_node") == [["--node=nas2", "--mesg=UPDT_PRE"]]
    patched = sandbox.read(w.WORK_COPY).decode()
    assert w.sh_syntax_ok(sandbox.path(w.WORK_COPY)), patched
    assert patched.index("UPDT_PRE)\n(\n") < patched.index('"STRUCT  ")')


# The peer's disk information copied over the file there keeps that file's mode and owner, as cp over
# it did; a new file takes the source's mode.
@pytest.mark.parametrize("there, expected", [
    ((0o644, 1000), (0o644, 1000)),
    (None, (0o640, 0)),
], ids=["replaced", "new"])
def test_the_peers_disk_information_keeps_the_mode_and_owner_of_the_file_it_replaces(sandbox, tmp_path, there,
                                                                                     expected):
    varlib = pair(sandbox, tmp_path)
    sandbox.write("/tmp/ha/info_hd.remote", "disks of nas2\n", mode=0o640)
    if there is not None:
        old = varlib / "info_hd.remote"
        old.write_text("disks of an earlier nas2\n")
        old.chmod(there[0])
        os.chown(old, 0, there[1])
    run = w.run_hooks(sandbox)
    assert run.exit == 0, run
    st = (varlib / "info_hd.remote").stat()
    assert (varlib / "info_hd.remote").read_text() == "disks of nas2\n"
    assert (st.st_mode & 0o7777, st.st_uid, st.st_gid) == (expected[0], 0, expected[1])


def test_an_old_layout_peer_that_is_not_told_fails_the_run(sandbox, tmp_path):
    pair(sandbox, tmp_path, layout="old")
    sandbox.tool("/bin/crm_node", sh='kill -KILL "$PPID"')  # the messaging tool dies mid-call
    run = w.run_hooks(sandbox)
    assert run.exit == 255, run
    assert run.logged("Failed to send ais to remote"), run
    assert len(w.args(sandbox, w.RSYNC)) == 1 and w.args(sandbox, "/bin/crm_node") == [["--node=nas2", "--mesg=UPDT_PRE"]]


# The tool's own statuses, 255 among them, are answers: the peer was told. One that cannot start (strace
# answers the execve of its path with ENOMEM) told nobody.
@pytest.mark.parametrize("status, code", [(255, 0), (1, 0), (None, 255)], ids=["answers-255", "answers-1", "cannot-start"])
def test_an_old_layout_messaging_tool_that_cannot_be_started_fails_the_run(sandbox, tmp_path, status, code):
    pair(sandbox, tmp_path, layout="old")
    sandbox.tool("/bin/crm_node", exit=0 if status is None else status)
    if status is None:
        run = sandbox.run(["/bin/sh", "-c", "ASAN_OPTIONS=detect_leaks=0 exec strace -f -qq -o /tmp/hook.trace "
                           "-P /bin/crm_node -e trace=execve -e inject=execve:error=ENOMEM /patch/updater -k pre"],
                          timeout=600)
    else:
        run = w.run_hooks(sandbox)
    assert run.exit == code, run
    assert run.logged("Failed to send ais to remote") == bool(code), run
    assert w.args(sandbox, "/bin/crm_node") == ([] if status is None else [["--node=nas2", "--mesg=UPDT_PRE"]])


@pytest.mark.parametrize("layout", ["package", "old"])
def test_the_passive_node_or_an_unhealthy_pair_touches_nothing(sandbox, tmp_path, layout):
    pair(sandbox, tmp_path, layout=layout, status="healthyish")
    tool = w.PKG_TOOL if layout == "package" else w.OLD_TOOL
    run = w.run_hooks(sandbox)
    assert run.exit == 0, run
    assert run.logged("HA is not healthy(healthyish), skip run pre hook")
    assert w.args(sandbox, tool) == [["--status"]]
    assert w.args(sandbox, w.RSYNC) == [] and w.args(sandbox, "/bin/sed") == []

    os.unlink(sandbox.path("/tmp/ha_role_active"))  # now the passive node
    run = w.run_hooks(sandbox)
    assert run.exit == 0, run
    assert w.args(sandbox, tool) == [["--status"]], "the passive node asked the HA tool"
    assert w.args(sandbox, w.RSYNC) == []


# An INFO file that cannot be looked at (EIO from a failing medium) may well be there: neither layout's
# handler is patched or pushed, and the hard hook stops the run. The old layout's files are there too, as
# a package installed over it leaves them, so that taking the failed look for "not there" would push
# the old layout's handler to a peer that runs the package's.
@pytest.mark.skipif(not os.path.exists("/dev/fuse"), reason="the kernel offers no FUSE device here")
def test_a_package_layout_that_cannot_be_looked_at_prepares_no_peer(sandbox, tmp_path):
    varlib = pair(sandbox, tmp_path)
    w.old_layout(sandbox, tmp_path)
    w.ha_tool(sandbox, w.OLD_TOOL)
    run = fuse_world.failing_run(sandbox, w.PKG + "/INFO", "/patch/updater -k pre", timeout=600)
    assert run.exit == 255, run
    assert run.logged(f"Failed to look at {w.PKG}/INFO, err=Input/output error"), run
    assert run.logged("upgrade flow is interruptted by hard type pre-hook, err=255"), run
    assert w.args(sandbox, w.PKG_TOOL) == [] and w.args(sandbox, w.OLD_TOOL) == []
    assert w.args(sandbox, "/bin/cp") == [] and w.args(sandbox, w.RSYNC) == []
    assert w.args(sandbox, "/bin/crm_node") == []
    assert not (varlib / "info_hd.remote").exists()


RUN_INFO = "/etc/orbainfo.conf"
HOOK = "ASAN_OPTIONS=detect_leaks=0 /probe/orba_probe ha_hook "


def ha_by_setting(sb):
    """HA told by the system info files alone, without the flag in /tmp."""
    os.unlink(sb.path("/tmp/.ha.running"))
    sb.orbainfo({"support_ha": "yes"})
    sb.write(RUN_INFO, 'runha="yes"\n')


# An HA setting that cannot be read (EIO) may well be a running pair's: every hook that decides by it
# fails as when the HA tool tells no status, none prepares the peer or copies its disk information, and
# "not running" is not kept for later processes. In the run the first of them stops it; each action is
# also run alone, as it decides on its own.
@pytest.mark.parametrize("layout, program, exit, result, logged", [
    ("package", "/patch/updater -k pre", 255, "", "upgrade flow is interruptted by hard type pre-hook, err=255"),
    ("old", HOOK + "legacy", 0, "-1", "Failed to get HA status"),
    ("package", HOOK + "peer", 0, "-1", "Failed to get HA status"),
    ("package", HOOK + "diskinfo", 0, "0", "Failed to copy /tmp/ha/info_hd.remote"),
], ids=["run", "old-layout", "package-layout", "disk-information"])
@pytest.mark.skipif(not os.path.exists("/dev/fuse"), reason="the kernel offers no FUSE device here")
def test_an_ha_setting_that_cannot_be_read_prepares_no_peer(sandbox, tmp_path, layout, program, exit, result,
                                                             logged):
    varlib = pair(sandbox, tmp_path, layout=layout)
    ha_by_setting(sandbox)
    run = fuse_world.failing_run(sandbox, RUN_INFO, program, timeout=600)
    assert (run.exit, run.stdout.decode().strip()) == (exit, result), run
    assert run.logged(f"Failed to read {RUN_INFO}, err=Input/output error"), run
    assert run.logged(logged), run
    assert run.logged("Failed to get HA status") == (result != "0"), run
    assert w.args(sandbox, w.PKG_TOOL if layout == "package" else w.OLD_TOOL) == []
    assert w.args(sandbox, "/bin/cp") == [] and w.args(sandbox, w.RSYNC) == []
    assert w.args(sandbox, "/bin/crm_node") == []
    assert not (varlib / "info_hd.remote").exists()
    assert not sandbox.exists("/tmp/.ha.not.running")


def _planted(sb):
    os.chmod(sb.path("/tmp/ha"), 0o777)


@pytest.mark.parametrize("tool, setup, logged", [
    ({"status": None}, None, "Failed to get HA status"),
    ({"name": None}, None, "Failed to get remote host name"),
    ({"name": "nas2;reboot"}, None, "Failed to get remote host name"),
    ({"name": "-oProxyCommand=x"}, None, "Failed to get remote host name"),
    ({"drbdip": None}, None, "Failed to get remote drbd ip"),
    ({"drbdip": "169.254.1.2 --rsh=sh"}, None, "Failed to get remote drbd ip"),
    ({"drbdip": "nas2.example"}, None, "Failed to get remote drbd ip"),
    ({}, lambda sb: sb.tool("/bin/sed", exit=4), "Failed to sed file: /tmp/ha/handle_ais.sh"),
    ({}, lambda sb: sb.tool(w.RSYNC, exit=10), "Failed to sync the updated handle ais file to remote"),
    ({}, _planted, "Failed to recover file: " + w.PKG_HANDLER),
    # A tool killed after a plausible answer gave none, as one that could not run.
    ({"killed": "--status"}, None, "Failed to get HA status"),
    ({"status": "degraded", "killed": "--status"}, None, "Failed to get HA status"),
    ({"killed": "--remote-name"}, None, "Failed to get remote host name"),
    ({"killed": "--remote-drbdip"}, None, "Failed to get remote drbd ip"),
], ids=["no-status", "no-name", "name-with-semicolon", "name-like-option", "no-ip", "ip-with-option",
        "ip-a-name", "sed-fails", "rsync-fails", "tmp-ha-writable", "status-killed", "unhealthy-status-killed",
        "name-killed", "ip-killed"])
def test_a_failed_preparation_stops_the_run_before_the_push(sandbox, tmp_path, tool, setup, logged):
    varlib = pair(sandbox, tmp_path, **tool)
    if setup is not None:
        setup(sandbox)
    run = w.run_hooks(sandbox)
    assert run.exit == 255, run
    assert run.logged(logged), run
    assert run.logged("upgrade flow is interruptted by hard type pre-hook, err=255")  # -1 as a status byte
    if "sync" not in logged:
        assert w.args(sandbox, w.RSYNC) == []
    assert not (varlib / "info_hd.remote").exists()


@pytest.mark.parametrize("layout, label", [
    ("package", "P_CHKREQ)"),
    ("package", '"START   ")'),
    ("old", '"STRUCT  ")'),
], ids=["no-check-label", "no-start-label", "no-struct-label"])
def test_a_handler_the_patch_finds_no_place_in_is_not_pushed(sandbox, tmp_path, layout, label):
    # sed inserts nothing where its address matches no line, and still ends with 0.
    pair(sandbox, tmp_path, layout=layout)
    handler = w.HANDLER.replace(label, "OTHER)")
    sandbox.place(w.PKG_HANDLER if layout == "package" else w.OLD_HANDLER, handler, mode=0o755)
    run = w.run_hooks(sandbox)
    assert run.exit == 255, run
    assert run.logged("Failed to sed file: /tmp/ha/handle_ais.sh"), run
    assert w.args(sandbox, w.RSYNC) == [] and w.args(sandbox, "/bin/crm_node") == []


def test_a_failed_copy_leaves_no_stale_working_copy_to_push(sandbox, tmp_path):
    pair(sandbox, tmp_path)
    os.unlink(sandbox.path("/tmp/ha/info_hd.remote"))
    sandbox.place(w.PKG_HANDLER, "#!/bin/sh\n", mode=0o755)
    sandbox.tool("/bin/cp", exit=1)  # a positive status is a failure too
    sandbox.write(w.WORK_COPY, "echo a copy from an earlier run\n")
    run = w.run_hooks(sandbox)
    assert run.exit == 255, run
    assert run.logged("Failed to recover file: " + w.PKG_HANDLER)
    assert not sandbox.exists(w.WORK_COPY)
    assert w.args(sandbox, "/bin/sed") == [] and w.args(sandbox, w.RSYNC) == []


def test_the_disk_information_copy_never_fails_the_run(sandbox, tmp_path):
    pair(sandbox, tmp_path, status="degraded")
    os.unlink(sandbox.path("/tmp/ha/info_hd.remote"))
    run = w.run_hooks(sandbox)
    assert run.exit == 0, run
    assert run.logged("Failed to copy /tmp/ha/info_hd.remote")


LAST_WEEK = b"disks of nas2 last week\n"
NEW = b"disks of nas2\n"
LOCAL = "/var/lib/ha/info_hd.remote"


def full_before_the_copy(sb, varlib):
    disk = failing_device.failing_folder(sb, "/var/lib/ha", varlib, size_kb=256)
    disk.fill_now()
    return w.run_hooks(sb), disk


def gone_after_the_rename(sb, varlib):
    # Held at the close of the copy's descriptor, the first call that names the file at its own name:
    # after the rename, before the folder's sync.
    disk = failing_device.failing_folder(sb, "/var/lib/ha", varlib, size_kb=256, gone=True)
    run = sb.run(["/bin/sh", "-c", failing_device.held_at(["/patch/updater", "-k", "pre"], "close", [disk],
                                                          path=LOCAL)], timeout=600)
    assert disk.filled() and "close(" in (failing_device.held_call(sb) or ""), run
    return run, disk


def folder_sync_fails(sb, varlib):
    # The folder's own sync, the one call on /var/lib/ha itself (the copy's sync is on its temporary).
    run = sb.run(["/bin/sh", "-c", "export ASAN_OPTIONS=detect_leaks=0\n"
                  f"strace -f -qq -o /root/fsync.trace -P /var/lib/ha -e trace=fsync -e inject=fsync:error=EIO "
                  "/patch/updater -k pre"], timeout=600)
    assert b"= -1 EIO" in sb.read("/root/fsync.trace"), run
    return run, None


# The peer's disk information copied over last week's onto /var/lib/ha, its confirmation failing: a
# failed copy, logged, the hook's answer 0 all the same. Each row gives what the device holds after the
# run (None: a device that works, so not asked) and what the file at the name is: a failure after the
# rename leaves the copy at its name, and the device without it when it never took the rename.
DISK_INFO_FAILURES = {
    "the device full before the copy": (full_before_the_copy, LAST_WEEK, LAST_WEEK),
    "the device gone after the rename": (gone_after_the_rename, LAST_WEEK, NEW),
    "the folder's sync failing after the rename": (folder_sync_fails, None, NEW),
}


@pytest.mark.parametrize("failure", DISK_INFO_FAILURES)
def test_disk_information_the_device_does_not_confirm_is_a_failed_copy(sandbox, tmp_path, failure):
    road, on_device, at_the_name = DISK_INFO_FAILURES[failure]
    varlib = pair(sandbox, tmp_path, status="degraded")
    (varlib / "info_hd.remote").write_bytes(LAST_WEEK)
    run, disk = road(sandbox, varlib)
    assert run.exit == 0, run
    if road is gone_after_the_rename and not run.logged("Failed to copy /tmp/ha/info_hd.remote"):
        # The kernel wrote the folder out before the device went away: the copy landed whole.
        assert disk.on_device("info_hd.remote") == NEW, run
        return
    assert run.logged("Failed to copy /tmp/ha/info_hd.remote"), run
    assert [n for n in os.listdir(varlib) if n.startswith("info_hd")] == ["info_hd.remote"], "a temporary stays"
    assert (varlib / "info_hd.remote").read_bytes() == at_the_name
    if disk is not None:
        assert disk.on_device("info_hd.remote") == on_device


# ---- the patch-check case as the peer runs it

UPGRADE_TOOL = "/usr/orba/sbin/orbaupgrade"
# The peer's mount points as its processes see them (taken before the handler runs and as it answers).
MOUNTS = "cut -d ' ' -f 5 /proc/self/mountinfo"


def peer_check(sb, message, webapi='{"success":true}', check_exit=0, check_sh=None):
    """Runs the patched handler on one message inside the sandbox and waits for its background case;
    the response file as crm_node was handed it."""
    sb.write("/tmp/msg", message)
    sb.tool(w.ORBAWEBAPI, stdout=webapi)
    sb.tool(UPGRADE_TOOL, exit=check_exit, sh=check_sh)
    sb.tool(w.PKG_CRM, sh=f'cp "${{1#--mesg=-fIlE-:}}" /tmp/response.copy; {MOUNTS} > /tmp/mounts.answer')
    script = (f"{MOUNTS} > /tmp/mounts.before; sh {w.WORK_COPY} /tmp/msg; n=0; "
              "while [ -e /tmp/msg ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n + 1)); done")
    run = sb.run(["/bin/sh", "-c", script])
    assert run.exit == 0, run
    assert not sb.exists("/tmp/msg"), "the case did not finish"
    return run, sb.read("/tmp/response.copy").decode()


@pytest.fixture
def peer(sandbox, tmp_path):
    """A peer whose handler the active node has patched."""
    pair(sandbox, tmp_path)
    run = w.run_hooks(sandbox)
    assert run.exit == 0, run
    sandbox.version({"productversion": "7.1.1", "buildnumber": "42000"})
    return sandbox


def request(req_id, path):
    return f"P_CHKREQ{req_id:<8}{path}\n"


def test_the_peer_checks_a_patch_and_answers(peer):
    peer.write("/volume1/upd.pat", b"x" * 1000)
    run, response = peer_check(peer, request("  4242", "/volume1/upd.pat"))
    assert response.split("\n")[:3] == ["P_CHKRES", "  4242  ", "0"]
    assert [c.args for c in peer.tool_calls(UPGRADE_TOOL)] == [["--check-pat", "/volume1/upd.pat"]]
    assert peer.read("/volume1/upd.pat") == b"x" * 1000
    assert not peer.exists("/tmp/server.pat.size")
    assert any("[check patch_new]" in l.message for l in run.syslog)


def test_a_refused_upgrade_moves_the_patch_under_run_and_removes_it(peer):
    peer.write("/volume1/upd.pat", b"x" * 1000)
    _, response = peer_check(peer, request("7", "/volume1/upd.pat"), webapi='{"error":"no enough volume space"}')
    assert response.split("\n")[2] == "2"
    assert not peer.exists("/volume1/upd.pat") and not peer.exists("/run/upd.pat")


SIZE_RECORD = "/tmp/server.pat.size"
VICTIM = "/volume1/victim"


def _size_link(sb):
    sb.write(VICTIM, "precious\n")
    os.symlink(VICTIM, sb.path(SIZE_RECORD))
    os.lchown(sb.path(SIZE_RECORD), 1000, 1000)


def _size_link_to_fifo(sb):
    os.mkfifo(sb.path("/volume1/fifo"), 0o666)
    os.symlink("/volume1/fifo", sb.path(SIZE_RECORD))
    os.lchown(sb.path(SIZE_RECORD), 1000, 1000)


def _size_users_file(sb):
    sb.write(SIZE_RECORD, "1\n")
    os.chown(sb.path(SIZE_RECORD), 1000, 1000)


def _size_folder(sb):
    sb.write(SIZE_RECORD + "/mine", "mine\n")
    os.chown(sb.path(SIZE_RECORD + "/mine"), 1000, 1000)
    os.chown(sb.path(SIZE_RECORD), 1000, 1000)


def _size_link_to_a_mount(sb):
    """A link to a folder something is mounted on: the link is replaced, the mount stays."""
    os.symlink("/volume1", sb.path(SIZE_RECORD))
    os.lchown(sb.path(SIZE_RECORD), 1000, 1000)


def _size_mounts(sb, count=2):
    """Files of root's that tell another size, mounted one over the other over a user's file at the name,
    as a user's FUSE filesystem there could claim to be."""
    _size_users_file(sb)
    for n in range(1, count + 1):
        sb.write(f"/volume1/size.{n}", f"{n}\n")
        subprocess.run(["mount", "--bind", str(sb.path(f"/volume1/size.{n}")), str(sb.path(SIZE_RECORD))], check=True)
        sb._mounts.insert(0, sb.path(SIZE_RECORD))


def _size_mount_swapped_for_a_link_to_a_mount(sb):
    """The user's mount at the name, which they take down and swap for a link to a mounted folder right
    after the mount table listed it and before the detach by the name."""
    _size_mounts(sb, count=1)
    swap = f"{w.REAL}umount {SIZE_RECORD} && rm {SIZE_RECORD} && ln -s /volume1 {SIZE_RECORD}"
    sb.tool("/usr/bin/umount", sh=f'[ -L {SIZE_RECORD} ] || {{ {swap}; }}; exec {w.REAL}umount "$@"')


# What the upgrade tool sees at the record's name while it checks the patch.
SEEN = ('if [ -f /tmp/server.pat.size ] && [ ! -L /tmp/server.pat.size ]; then '
        'ls -ln /tmp/server.pat.size | cut -c 1-10 > /tmp/size.mode; cat /tmp/server.pat.size > /tmp/size.seen; fi')


@pytest.mark.parametrize("version, plant, seen", [
    ("7.1.1", None, "500\n"),
    ("6.2.2", None, "1000\n"),
    ("7.1.1", _size_link, "500\n"),
    ("7.1.1", lambda sb: os.mkfifo(sb.path(SIZE_RECORD), 0o666), "500\n"),
    ("7.1.1", _size_link_to_fifo, "500\n"),
    ("7.1.1", _size_users_file, "500\n"),
    ("7.1.1", _size_folder, "500\n"),
    ("7.1.1", _size_link_to_a_mount, "500\n"),
    ("7.1.1", _size_mounts, "500\n"),
    ("7.1.1", _size_mount_swapped_for_a_link_to_a_mount, "500\n"),
], ids=["nothing", "whole-size-on-6.2.2", "users-link", "fifo", "link-to-fifo", "users-file", "users-folder",
        "link-to-a-mount", "mounts-over-a-users-file", "mount-swapped-for-a-link-to-a-mount"])
def test_the_size_record_replaces_what_stands_at_its_name_and_follows_nothing(peer, version, plant, seen):
    peer.version({"productversion": version, "buildnumber": "42000"})
    peer.write("/volume1/upd.pat", b"x" * 1000)
    if plant is not None:
        plant(peer)
    _, response = peer_check(peer, request("42", "/volume1/upd.pat"), check_sh=SEEN)
    assert response.split("\n")[2] == "0", response  # the active node gets its answer
    assert peer.read("/tmp/size.seen") == seen.encode()
    assert peer.read("/tmp/size.mode") == b"-rw-r--r--\n"
    if plant is _size_link:
        assert peer.read(VICTIM) == b"precious\n"
    # The mounts at the name are gone, every other mount is where it was.
    before = peer.read("/tmp/mounts.before").decode().splitlines()
    assert peer.read("/tmp/mounts.answer").decode().splitlines() == [m for m in before if m != SIZE_RECORD]
    assert not peer.exists(SIZE_RECORD)
    left = [n for n in os.listdir(peer.path("/tmp")) if n.startswith("server.pat.size.")]
    if plant is _size_folder:  # the user's folder went aside whole
        (aside,) = left
        assert aside.startswith("server.pat.size.aside.")
        folder = peer.path("/tmp/" + aside)
        assert os.stat(folder).st_uid == 1000 and os.listdir(folder) == ["mine"]
        assert (folder / "mine").read_text() == "mine\n"
    else:
        assert left == []


# Stand-ins for a tool the peer lacks, and for an unshare its kernel refuses.
NOT_FOUND = 'echo "$0: not found" >&2; exit 127'
REFUSED = 'echo "unshare: unshare failed: Operation not permitted" >&2; exit 1'


@pytest.mark.parametrize("unshare", [None, NOT_FOUND], ids=["in-a-mount-namespace", "without-unshare"])
def test_a_step_at_the_size_records_name_that_never_ends_is_killed_and_the_check_answers(peer, unshare):
    peer.write("/volume1/upd.pat", b"x" * 1000)
    if unshare is not None:
        peer.tool("/usr/bin/unshare", sh=unshare)
    peer.tool("/usr/bin/mv", sh=f'[ "$3" != {SIZE_RECORD} ] || exec sleep 3600; exec {w.REAL}mv "$@"')
    _, response = peer_check(peer, request("42", "/volume1/upd.pat"), check_sh=SEEN)
    assert response.split("\n")[2] == "0", response
    assert [c.args[2] for c in peer.tool_calls("/usr/bin/mv")] == [SIZE_RECORD]
    assert peer.read("/tmp/size.seen") is None  # the check went on without the record
    assert [n for n in os.listdir(peer.path("/tmp")) if n.startswith("server.pat.size")] == []


@pytest.mark.parametrize("timeout, unshare, road", [
    (None, None, "namespace"),
    (NOT_FOUND, None, "plain"),
    (None, NOT_FOUND, "timeout"),
    (None, REFUSED, "timeout"),
], ids=["both", "timeout-missing", "unshare-missing", "unshare-refused"])
@pytest.mark.parametrize("plant", [None, _size_folder], ids=["nothing-there", "users-folder"])
def test_the_size_record_is_written_on_a_peer_without_timeout_or_a_mount_namespace(peer, timeout, unshare, road,
                                                                                   plant):
    peer.write("/volume1/upd.pat", b"x" * 1000)
    for tool, sh in (("/usr/bin/timeout", timeout), ("/usr/bin/unshare", unshare)):
        if sh is not None:
            peer.tool(tool, sh=sh)
    if plant is not None:
        plant(peer)
    run, response = peer_check(peer, request("42", "/volume1/upd.pat"), check_sh=SEEN)
    assert response.split("\n")[2] == "0", response
    assert peer.read("/tmp/size.seen") == b"500\n", run  # the upgrade tool found the size
    assert not peer.exists(SIZE_RECORD)
    left = [n for n in os.listdir(peer.path("/tmp")) if n.startswith("server.pat.size")]
    if plant is None:
        assert left == []
    else:  # a user's folder at the name goes aside on every road
        (aside,) = left
        assert aside.startswith("server.pat.size.aside.") and os.listdir(peer.path("/tmp/" + aside)) == ["mine"]
    assert [l.message for l in run.syslog if "[size record: " in l.message] == [f"[size record: {road}]"], run
    # Tried once, at the first step: the removal takes the same road.
    tried = "/usr/bin/timeout" if timeout is not None else "/usr/bin/unshare" if unshare is not None else None
    if tried is not None:
        assert len(peer.tool_calls(tried)) == 1


def test_a_link_put_back_at_the_size_records_name_after_every_removal_is_still_replaced(peer):
    # Another user's loop puts a link to a FIFO at the name whenever it is free, as the check runs.
    peer.write("/volume1/upd.pat", b"x" * 1000)
    os.mkfifo(peer.path("/volume1/fifo"), 0o666)
    stop = threading.Event()

    def replant():
        while not stop.is_set():
            try:
                os.symlink("/volume1/fifo", peer.path(SIZE_RECORD))
            except FileExistsError:
                pass

    loop = threading.Thread(target=replant)
    loop.start()
    try:
        _, response = peer_check(peer, request("42", "/volume1/upd.pat"), check_sh=SEEN)
    finally:
        stop.set()
        loop.join()
    assert response.split("\n")[2] == "0", response
    assert peer.read("/tmp/size.seen") == b"500\n"


@pytest.mark.parametrize("req_id, path", [
    ("12;reboot", "/volume1/upd.pat"),
    ("$(id)", "/volume1/upd.pat"),
    ("42", "volume1/upd.pat"),
    ("42", "/volume1/../volume1/upd.pat"),
    ("42", "/volume1"),
    ("42", "/volume1/link.pat"),
    ("42", "/volume1/missing.pat"),
], ids=["id-with-semicolon", "id-with-expansion", "relative", "dot-dot", "folder", "link", "missing"])
def test_a_request_that_fails_the_checks_is_a_failed_check_that_touches_nothing(peer, req_id, path):
    peer.write("/volume1/upd.pat", b"x" * 1000)
    os.symlink("/volume1/upd.pat", peer.path("/volume1/link.pat"))
    _, response = peer_check(peer, f"P_CHKREQ{req_id[:8]:<8}{path}\n")
    assert response.split("\n")[2] == "3"
    assert peer.read("/volume1/upd.pat") == b"x" * 1000
    assert os.path.islink(peer.path("/volume1/link.pat"))
    assert peer.tool_calls(UPGRADE_TOOL) == [] and peer.tool_calls(w.ORBAWEBAPI) == []
    assert [n for n in os.listdir(peer.path("/run")) if "pat" in n] == [], "a patch was moved under /run"


# ---- the passive-start case as the peer runs it

def peer_start(sb, tmp_path, info_version, upgrade_exit=0, patch=None, nounset=False, varlib=None, logged=None):
    """Runs the patched handler on a START message (with nounset, as a handler that runs with set -u)
    and waits for its background case to make its last call; the calls of the HA tool and of the
    upgrade tool, and the upgrade record afterwards. varlib(sb, folder) may put /var/lib/ha, the record
    written, elsewhere; a list given as logged receives the messages logged."""
    sb.place(w.PKG + "/INFO", f'package="ZiveRavurudedovo"\nversion="{info_version}"\n')
    record = tmp_path / "var-lib-ha" / "ha.upg"  # /var/lib/ha of the world
    record.write_text('role="active"\nother="kept"\n')
    if varlib is not None:
        varlib(sb, record.parent)
    if patch is not None:
        (tmp_path / "patch").write_bytes(b"patch")
        sb.bind(patch, tmp_path / "patch")
    sb.write("/tmp/msg", "START   \n")
    asked = len(w.args(sb, w.PKG_TOOL))  # by the preparation that patched the handler
    sb.tool("/sbin/initctl")
    sb.tool(w.PKG_TOOL, sh="touch /tmp/start.done")
    sb.tool(UPGRADE_TOOL, exit=upgrade_exit, sh="" if upgrade_exit else "touch /tmp/start.done")
    script = (f"sh {'-u ' if nounset else ''}{w.WORK_COPY} /tmp/msg; n=0; "
              "while [ ! -e /tmp/start.done ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n + 1)); done")
    run = sb.run(["/bin/sh", "-c", script])
    assert run.exit == 0 and sb.exists("/tmp/start.done"), run
    if logged is not None:
        logged.extend(l.message for l in run.syslog)
    assert w.args(sb, "/sbin/initctl") == [["stop", "pkg-orbaha-upgrade-passive-prestart"]]
    return w.args(sb, w.PKG_TOOL)[asked:], w.args(sb, UPGRADE_TOOL), record.read_text()


def test_a_new_ha_package_starts_the_passive_upgrade_itself(peer, tmp_path):
    ha, upgrade, record = peer_start(peer, tmp_path, "2.1.0-0557")
    assert ha == [["--upg-start-passive"]] and upgrade == []
    assert record == 'role="active"\nother="kept"\n'


@pytest.mark.parametrize("upgrade_exit, patch, ha_calls, upgrade_calls", [
    (0, None, [], [["--patch", "/run/user@example.com"]]),
    (1, None, [["--unbind-local"]], [["--patch", "/run/user@example.com"]]),
    (0, "/user@example.com", [["--upg-start-passive"]], []),
], ids=["upgrades-itself", "unbinds-when-that-fails", "patch-in-place"])
def test_an_old_ha_package_upgrades_the_passive_node_as_passive(peer, tmp_path, upgrade_exit, patch, ha_calls,
                                                                  upgrade_calls):
    ha, upgrade, record = peer_start(peer, tmp_path, "2.1.0-0556", upgrade_exit, patch)
    assert ha == ha_calls and upgrade == upgrade_calls
    assert record == 'other="kept"\nrole="passive"\n'


def test_a_role_record_the_device_does_not_take_starts_no_upgrade(peer, tmp_path):
    disks = []

    def full_device(sb, folder):
        disks.append(failing_device.failing_folder(sb, "/var/lib/ha", folder, size_kb=256))
        disks[0].fill_now()

    ha, upgrade, _ = peer_start(peer, tmp_path, "2.1.0-0556", varlib=full_device)
    assert ha == [["--unbind-local"]] and upgrade == []
    assert disks[0].on_device("ha.upg") == b'role="active"\nother="kept"\n'
    assert [n for n in os.listdir(tmp_path / "var-lib-ha") if n.startswith("ha.upg.")] == []


# Peers whose dd or sync is not the one the role record's road is built for, and one whose sync runs
# and fails: the record is written as well as the peer can, and only a step that ran and failed keeps
# the node from upgrading.
PEER_TOOLS = {
    "no-dd": ({"/bin/dd": NOT_FOUND}, "cat", "name"),
    "dd-without-fsync": ({"/bin/dd": 'case "$*" in *conv=fsync*) echo "dd: invalid conversion" >&2; exit 1 ;; esac; '
                                     f'exec {w.REAL}dd "$@"'}, "cat", "name"),
    "no-sync": ({"/bin/sync": NOT_FOUND}, "dd", "none"),
    "sync-without-names": ({"/bin/sync": f'[ $# = 0 ] || {{ echo "sync: extra operand" >&2; exit 1; }}; '
                                         f'exec {w.REAL}sync'}, "dd", "all"),
    "neither": ({"/bin/dd": NOT_FOUND, "/bin/sync": NOT_FOUND}, "cat", "none"),
    "folder-sync-fails": ({"/bin/sync": '[ "$1" != /var/lib/ha ] || { echo "sync: Input/output error" >&2; exit 1; }; '
                                        f'exec {w.REAL}sync "$@"'}, "dd", "name"),
}


@pytest.mark.parametrize("case", sorted(PEER_TOOLS))
def test_the_role_record_is_written_as_well_as_the_peers_tools_allow(peer, tmp_path, case):
    tools, write, sync = PEER_TOOLS[case]
    for tool, sh in tools.items():
        peer.tool(tool, sh=sh)
    logged = []
    ha, upgrade, record = peer_start(peer, tmp_path, "2.1.0-0556", logged=logged)
    if case == "folder-sync-fails":
        assert ha == [["--unbind-local"]] and upgrade == [], (ha, upgrade)
        assert "[ha.upg not written]" in logged
    else:
        assert ha == [] and upgrade == [["--patch", "/run/user@example.com"]], (ha, upgrade, logged)
        assert record == 'other="kept"\nrole="passive"\n'
    assert [n for n in os.listdir(tmp_path / "var-lib-ha") if n.startswith("ha.upg.")] == []
    assert [m for m in logged if m.startswith("[ha.upg written")] == [f"[ha.upg written by {write}, synced by {sync}]"]


def _group_writable(sb, path, text):
    sb.write(path, text, mode=0o664)


def _roots_file_mounted_over_a_users_file(sb, path, text):
    """What a user's FUSE daemon with allow_other could show: root's own 0644 file, mounted (here a
    bind mount from another filesystem) over a file of the user's at the name."""
    plants.users_file(sb, path, 'is_hybrid="false"\n')
    folder = sb.small_folder("mounted-cache", 64)
    (folder / "conf").write_text(text)
    os.chmod(folder / "conf", 0o644)
    subprocess.run(["mount", "--bind", str(folder / "conf"), str(sb.path(path))], check=True)
    sb._mounts.insert(0, sb.path(path))  # taken down before the folder it comes from


def _roots_file_of_tmp_mounted_over_a_users_file(sb, path, text):
    """The same from /tmp's own filesystem: the same device, owner and mode as root's own file there."""
    plants.users_file(sb, path, 'is_hybrid="false"\n')
    sb.write("/tmp/.roots-conf", text)
    subprocess.run(["mount", "--bind", str(sb.path("/tmp/.roots-conf")), str(sb.path(path))], check=True)
    sb._mounts.insert(0, sb.path(path))


# Whatever stands at the name of the HA library's cache in /tmp, root's own file included, the patch
# follows ha.conf: a name there may be anyone's, and a mount there answers as its owner likes.
@pytest.mark.parametrize("ha_conf, plant, cache, nounset", [
    ("false", None, None, False),
    ("true", None, None, False),
    ("true", None, None, True),
    ("false", plants.users_file, 'is_hybrid="true"\n', False),
    ("false", plants.writable_by_all, 'is_hybrid="true"\n', False),
    ("false", _group_writable, 'is_hybrid="true"\n', False),
    ("false", plants.link_to_roots_file, 'is_hybrid="true"\n', False),
    ("false", plants.fifo, None, False),
    ("true", plants.users_file, "is_hybrid=false\n", False),
    ("false", plants.roots_file, "is_hybrid=true\n", False),
    ("true", plants.roots_file, "is_hybrid=false\n", False),
    ("true", plants.roots_file, "host0=nas1\n", False),
    ("false", _roots_file_mounted_over_a_users_file, 'is_hybrid="true"\n', False),
    ("false", _roots_file_of_tmp_mounted_over_a_users_file, 'is_hybrid="true"\n', False),
], ids=["conf-says-no", "conf-says-hybrid", "no-cache-in-a-handler-under-set-u", "users-cache",
        "cache-writable-by-all", "cache-group-writable", "link-to-roots-file", "fifo", "users-cache-says-no",
        "roots-cache", "roots-cache-says-no", "roots-cache-without-the-key",
        "roots-file-mounted-over-a-users-cache", "roots-file-of-tmp-mounted-over-a-users-cache"])
def test_the_passive_patch_follows_ha_conf_whatever_stands_at_the_cache(peer, tmp_path, ha_conf, plant, cache,
                                                                        nounset):
    peer.place(w.HA_CONF, f'host0="nas1"\nhost1="nas2"\nis_hybrid="{ha_conf}"\n')
    if plant is not None:
        plant(peer, "/tmp/.ha.conf", cache)
    ha, upgrade, _ = peer_start(peer, tmp_path, "2.1.0-0556", nounset=nounset)
    patch = "/run/upd@te_passv.pat" if ha_conf == "true" else "/run/user@example.com"
    assert upgrade == [["--patch", patch]] and ha == []


# What sed does at the role record: fails its read (a read error, exit 4), or is killed before it writes
# anything (the memory limit, a signal). Every other sed call is the real one.
SED_FAILS = {
    "read-error": 'echo "sed: read error on $a: Input/output error" >&2; exit 4',
    "killed": 'kill -KILL "$PPID"',
}


@pytest.mark.parametrize("how", sorted(SED_FAILS))
def test_a_role_record_whose_other_lines_sed_could_not_read_starts_no_upgrade(peer, tmp_path, how):
    def failing_sed(sb, folder):
        sb.bind("/.orba/realsed", "/usr/bin/sed")
        sb.tool("/usr/bin/sed", sh=f'for a in "$@"; do case "$a" in */ha.upg) {SED_FAILS[how]};; esac; done; '
                'exec /.orba/realsed "$@"')

    ha, upgrade, record = peer_start(peer, tmp_path, "2.1.0-0556", varlib=failing_sed)
    assert record == 'role="active"\nother="kept"\n', (record, ha, upgrade)
    assert ha == [["--unbind-local"]] and upgrade == [], (ha, upgrade)
