"""The HA state answers on the system's own files, the HA logger, and what they change in the flow."""

import pytest

import upgrade_world as world

LOG_WARNING = 4
LOG_USER = 1


def hastate(sb):
    run = sb.probe("hastate")
    assert run.exit == 0, run
    return run.stdout.decode().strip()


@pytest.mark.parametrize("files, answer", [
    ({}, "running=0 active=0"),
    ({"/tmp/ha_role_active": ""}, "running=0 active=0"),
    ({"/tmp/.ha.running": ""}, "running=1 active=0"),
    ({"/tmp/.ha.running": "", "/tmp/ha_role_active": ""}, "running=1 active=1"),
    ({"/etc.defaults/orbainfo.conf": 'support_ha="yes"\n', "/etc/orbainfo.conf": "runha=yes\n",
      "/tmp/ha_role_active": ""}, "running=1 active=1"),
], ids=["nothing", "role only", "running marker", "active node", "configured"])
def test_ha_state_from_the_system_files(sandbox, files, answer):
    for path, content in files.items():
        sandbox.write(path, content)
    assert hastate(sandbox) == answer
    assert sandbox.exists("/tmp/.ha.not.running") == answer.startswith("running=0")


def test_ha_logger_opens_the_log_for_the_rest_of_the_process(sandbox):
    run = sandbox.probe("halog", "peer gone")
    assert run.exit == 0, run
    before, ha, after = run.syslog
    assert (before.text, before.pid) == ("before peer gone", None)
    assert ha.message.startswith("[HA-WARN] probe_entry:")
    assert ha.message.endswith(": peer gone")
    assert (ha.priority, ha.facility) == (LOG_WARNING, LOG_USER)
    assert ha.pid is not None
    assert (after.text, after.pid) == ("after peer gone", ha.pid)


def cluster_running(sb):
    sb.place("/usr/orba/etc/vkq/vkqinfo.conf", 'runvkq="yes"\n')


def test_running_virtualization_cluster_without_its_prepare_program_refuses(sandbox):
    sb = world.ordinary(sandbox)
    cluster_running(sb)
    sb.write("/tmp/.vkq.force.incompatible.upgrade", "")
    run = sb.run(["/patch/updater"])
    assert run.exit == 57, run
    assert world.progress(sb) == "A:-57"
    assert run.logged("Failed to find upgrade prepare binary")
    assert run.logged("fail to analyze vkq, error = 57")
    assert sb.boot2.files() == sb.boot2.files_before()


def test_virtualization_cluster_under_ha_is_left_to_the_hooks(sandbox):
    sb = world.ordinary(sandbox)
    cluster_running(sb)
    sb.write("/tmp/.ha.running", "")
    run = sb.run(["/patch/updater"])
    assert run.exit == 0, run
    assert not run.logged("fail to analyze vkq")
