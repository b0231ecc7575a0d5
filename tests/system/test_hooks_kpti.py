"""The KPTI setting sync through `updater -k pre` on the active node of an HA pair (installed build up to
25000): the local setting read from the web-API tool and set on the peer through the cluster messaging,
whose stand-in answers by writing the response file named by columns 9-16 of its message."""

import os
import re

import pytest

import fuse_world
import hooks_world as w

ANSWER_ON = '{"data":{"enable_spectre_meltdown_mitigation":true},"success":true}'
ANSWER_OFF = '{"data":{"enable_spectre_meltdown_mitigation":false},"success":true}'
REQUEST = re.compile(r"API_REQ ([ \d]{8})--exec api=ORBA\.Core\.Hardware\.SpectreMeltdown method=set version=1 "
                     r"enable_spectre_meltdown_mitigation=(true|false)$")


def peer_answers(sb, crm, answer='{"success":true}', then=""):
    """The cluster messaging: the peer's answer lands in /tmp/ha/ha.webapi.return.<id>."""
    sh = 'id=$(printf "%s" "$4" | cut -c 9-16 | tr -d " "); r=/tmp/ha/ha.webapi.return.$id; '
    if answer is not None:
        sh += f"printf '%s' '{answer}' > \"$r\"; "
    sb.tool(crm, sh=sh + then)


def pair(sb, tmp_path, layout="package", webapi=ANSWER_ON, status="nas1:ONLINE\nnas2:ONLINE\n", host1="nas2",
         name_sh=None, webapi_sh=None, **peer):
    w.build(sb, 25000)
    w.ha_pair(sb, status=status, host1=host1)
    sb.orbainfo({"support_spectre_meltdown_mitigation": "yes"})
    if layout == "package":
        sb.place(w.PKG + "/INFO", 'version="2.1.0-0600"\n')
        w.ha_tool(sb, w.PKG_TOOL, status="degraded")  # the preparation rows have nothing to do
        name_tool, crm = w.WEBAPI_TOOL, w.PKG_CRM
    else:
        name_tool, crm = w.OLD_TOOL, w.OLD_CRM
    if name_sh is not None:
        sb.tool(name_tool, sh=name_sh)
    else:
        w.ha_tool(sb, name_tool, status="degraded")
    if webapi_sh is not None:
        sb.tool(w.ORBAWEBAPI, sh=webapi_sh)
    elif webapi is not None:
        sb.tool(w.ORBAWEBAPI, stdout=webapi)
    peer_answers(sb, crm, **peer)
    return crm


def sent(sb, crm):
    calls = w.args(sb, crm)
    assert len(calls) == 1 and calls[0][:3] == ["--node", "nas2", "--mesg"] and len(calls[0]) == 4, calls
    m = REQUEST.match(calls[0][3])
    assert m, calls[0][3]
    return int(m.group(1)), m.group(2)


@pytest.mark.parametrize("layout, webapi, answer, name_sh, value", [
    ("package", ANSWER_ON, '{"success":true}', None, "true"),
    ("package", ANSWER_OFF, '{"success":true,"data":{}}', None, "false"),
    ("old", ANSWER_ON, '{"success":true}', None, "true"),
    ("package", ANSWER_ON, '{"success":true}', "printf nas2", "true"),  # a name without a line end keeps its last letter
], ids=["enabled", "disabled-with-more-members", "old-layout", "name-without-newline"])
def test_the_local_setting_is_copied_to_the_peer(sandbox, tmp_path, layout, webapi, answer, name_sh, value):
    crm = pair(sandbox, tmp_path, layout=layout, webapi=webapi, answer=answer, name_sh=name_sh)
    run = w.run_hooks(sandbox)
    assert run.exit == 0, run
    assert w.args(sandbox, w.ORBAWEBAPI) == [["--exec", "api=ORBA.Core.Hardware.SpectreMeltdown", "method=get",
                                              "version=1"]]
    pid, enable = sent(sandbox, crm)
    assert enable == value
    assert run.logged("KPTI setting: " + ("enabled" if value == "true" else "disabled"))
    assert run.logged("Succeeded in synchronizing KPTI setting")
    assert sandbox.exists(f"/tmp/ha/ha.webapi.return.{pid}"), "the answer stays"


def test_a_pair_of_unknown_state_still_copies(sandbox, tmp_path):
    crm = pair(sandbox, tmp_path, status="nas1:ONLINE\nnas2:ONLINE ONFAIL\n")
    run = w.run_hooks(sandbox)
    assert run.exit == 0, run
    sent(sandbox, crm)


@pytest.mark.parametrize("change, logged", [
    ("standalone", None),
    ("passive", None),
    ("one-node", "Cluster without passive server, skip synchronizing KPTI setting"),
    ("no-capability", "Do not support KPTI"),
], ids=lambda v: v if isinstance(v, str) and " " not in v else None)
def test_nothing_is_asked_where_there_is_nothing_to_copy(sandbox, tmp_path, change, logged):
    crm = pair(sandbox, tmp_path, status="nas1:ONLINE\n" if change == "one-node" else "nas1:ONLINE\nnas2:ONLINE\n",
               host1=None if change == "one-node" else "nas2")
    if change == "standalone":
        os.unlink(sandbox.path("/tmp/.ha.running"))
    elif change == "passive":
        os.unlink(sandbox.path("/tmp/ha_role_active"))
    elif change == "no-capability":
        sandbox.orbainfo({"support_spectre_meltdown_mitigation": "no"})
    run = w.run_hooks(sandbox)
    assert run.exit == 0, run
    assert run.logged("Start synchronizing KPTI setting") == (change not in ("standalone", "passive"))
    if logged:
        assert run.logged(logged)
    assert w.args(sandbox, w.ORBAWEBAPI) == [] and w.args(sandbox, crm) == []


@pytest.mark.parametrize("setup, logged", [
    ({"webapi": '{"data":{"enable_spectre_meltdown_mitigation":"true"}}'}, "Failed to check KPTI resposne"),
    ({"webapi": '{"data":true}'}, "Failed to check KPTI resposne"),
    ({"webapi": "enabled\n"}, "Failed to check KPTI resposne"),
    ({"webapi": None}, "Failed to get KPTI setting"),  # no web-API tool: it cannot be started
    ({"webapi": ""}, "Failed to read process output"),
    ({"answer": '{"success":false}'}, "WebAPI failure: {\"success\":false}"),
    ({"answer": '{"success":"true"}'}, "WebAPI failure"),
    ({"answer": "[true]"}, "WebAPI failure"),
    ({"then": 'chown 65534 "$r"'}, "Can't open remote response file"),
    ({"name_sh": "printf '%s\\n' 'nas2 --mesg=x'"}, "Failed to get remote hostname"),
    ({"name_sh": "echo"}, "Failed to get remote hostname"),
    # A tool killed after a whole answer gave none, as one that cannot be started (the snippet's
    # parent is the tool).
    ({"webapi_sh": f"printf '%s' '{ANSWER_ON}'; kill -KILL \"$PPID\""}, "Failed to get KPTI setting"),
    ({"name_sh": "printf '%s\\n' nas2; kill -KILL \"$PPID\""}, "Failed to get remote hostname"),
], ids=["string-value", "data-not-object", "not-json", "no-tool", "no-answer", "refused", "success-as-string",
        "not-an-object", "answer-not-roots", "unsafe-name", "empty-name", "web-api-killed", "name-tool-killed"])
def test_a_setting_that_cannot_be_copied_stops_the_run(sandbox, tmp_path, setup, logged):
    pair(sandbox, tmp_path, **setup)
    run = w.run_hooks(sandbox)
    assert run.exit == 255, run
    assert run.logged(logged), run
    local = any(key.startswith("webapi") for key in setup)
    assert run.logged("Failed to get local KPTI setting") == local
    assert run.logged("Failed to set remote KPTI") == (not local)


def test_a_peer_that_never_answers_fails_after_forty_two_looks_whatever_answers_lie_around(sandbox, tmp_path):
    crm = pair(sandbox, tmp_path, answer=None)
    for pid in range(1, 400):  # an answer left for a reused id is not the peer's
        sandbox.write(f"/tmp/ha/ha.webapi.return.{pid}", '{"success":true}')
    run = w.run_hooks(sandbox)
    assert run.exit == 255, run
    pid, _ = sent(sandbox, crm)
    assert run.logged(f"No response: /tmp/ha/ha.webapi.return.{pid}")
    # The same request with its pauses counted: 42 looks 250 ms apart.
    probe = sandbox.probe("--count-pauses", "kpti_remote_set", "1", timeout=600)
    assert probe.stdout.decode().splitlines() == ["0", "pauses=41 slept_ms=10250"], probe


# An INFO file that cannot be looked at may well be there: neither layout's tools are asked, and the
# request fails. The old layout answers, as a package installed over it leaves it.
@pytest.mark.skipif(not os.path.exists("/dev/fuse"), reason="the kernel offers no FUSE device here")
def test_a_layout_that_cannot_be_looked_at_sends_no_request(sandbox, tmp_path):
    crm = pair(sandbox, tmp_path, layout="old")
    sandbox.place(w.PKG + "/INFO", 'version="2.1.0-0600"\n')
    run = fuse_world.failing_run(sandbox, w.PKG + "/INFO", "ASAN_OPTIONS=detect_leaks=0 /probe/orba_probe "
                                 "kpti_remote_set 1", timeout=600)
    assert run.exit == 0, run
    assert run.stdout.decode().splitlines() == ["0"], run
    assert run.logged(f"Failed to look at {w.PKG}/INFO, err=Input/output error"), run
    assert w.args(sandbox, w.OLD_TOOL) == [] and w.args(sandbox, crm) == []


RUN_INFO = "/etc/orbainfo.conf"
CAPABILITY = "/etc.defaults/orbainfo.conf"


# A setting that cannot be read (EIO) tells neither that there is a setting to copy nor that there is
# none: the sync fails and nothing is asked. An unread HA setting stops the run at the peer's
# preparation already, so the sync runs alone there; the capability is read by the sync only.
@pytest.mark.parametrize("failing, program, exit, result, logged", [
    (RUN_INFO, "ASAN_OPTIONS=detect_leaks=0 /probe/orba_probe ha_hook kpti", 0, "-1", "Failed to get HA status"),
    (CAPABILITY, "/patch/updater -k pre", 255, "", "Failed to get local KPTI setting"),
], ids=["ha-setting", "capability"])
@pytest.mark.skipif(not os.path.exists("/dev/fuse"), reason="the kernel offers no FUSE device here")
def test_a_setting_that_cannot_be_read_sends_no_request(sandbox, tmp_path, failing, program, exit, result, logged):
    crm = pair(sandbox, tmp_path)
    if failing == RUN_INFO:  # HA told by the system info files alone, without the flag in /tmp
        os.unlink(sandbox.path("/tmp/.ha.running"))
        sandbox.orbainfo({"support_ha": "yes", "support_spectre_meltdown_mitigation": "yes"})
        sandbox.write(RUN_INFO, 'runha="yes"\n')
    run = fuse_world.failing_run(sandbox, failing, program, timeout=600)
    assert (run.exit, run.stdout.decode().strip()) == (exit, result), run
    assert run.logged(f"Failed to read {failing}, err=Input/output error"), run
    assert run.logged(logged), run
    assert not run.logged("Do not support KPTI"), run
    assert w.args(sandbox, w.ORBAWEBAPI) == [] and w.args(sandbox, crm) == []
    assert not sandbox.exists("/tmp/.ha.not.running")


# Each pid of the file that is still a running process (a zombie is reaped by the sandbox's init).
def left_running(pid_file):
    return (f'for pid in $(cat {pid_file}); do\n'
            f'    [ -e /proc/$pid/status ] && ! grep -q "^State:.*Z" /proc/$pid/status && echo "left $pid"\n'
            f'done\n')


HELD = "/run/.crm.pids"


def test_a_messaging_tool_that_never_returns_ends_the_request_as_a_peer_that_never_answers(sandbox, tmp_path):
    crm = pair(sandbox, tmp_path)
    sandbox.tool(crm, sh=f'echo "$$ $PPID" > {HELD}; exec sleep 600')
    driver = "/patch/updater -k pre\necho \"exit $?\"\n" + left_running(HELD)
    run = sandbox.run(["/bin/sh", "-c", driver], timeout=120)
    out = run.stdout.decode().split("\n")
    assert "exit 255" in out, run
    assert not [line for line in out if line.startswith("left ")], run
    assert run.logged(f"{crm} did not end within 10500 ms, killed with its process group"), run
    assert run.logged("Command failure") and run.logged("Failed to set remote KPTI"), run
    assert not run.logged("No response"), run
    assert run.logged("upgrade flow is interruptted by hard type pre-hook, err=255"), run


def test_a_hook_run_ended_by_a_signal_ends_the_hook_action_and_its_tool(sandbox, tmp_path):
    crm = pair(sandbox, tmp_path)
    # The stand-in, the process the action waits for, and the action's own process.
    sandbox.tool(crm, sh=f'echo "$$ $PPID $(cut -d" " -f4 /proc/$PPID/stat)" > {HELD}; '
                         f'kill -TERM "$(cat /run/.updater.pid)"; exec sleep 600')
    driver = ("/bin/sh -c 'echo $$ > /run/.updater.pid; exec /patch/updater -k pre'\n"
              "echo \"first $?\"\n" + left_running(HELD))
    run = sandbox.run(["/bin/sh", "-c", driver], timeout=120)
    out = run.stdout.decode().split("\n")
    assert "first 143" in out, run
    assert len(sandbox.read(HELD).split()) == 3, run
    assert not [line for line in out if line.startswith("left ")], run
