"""Names under /tmp that any local user can plant before a run: the message file of a refusal and
the capability markers. The run must neither wait on them nor write through them, and end with its
own code."""
import os
import stat

import pytest

import upgrade_world as world

UPDATER = "/patch/updater"
OPEN_FAILED = "Failed to OLIBCFileSetKeyValue[0x0900 "


def too_small_system_partition(sb):
    world.sfdisk(sb, system_line="/dev/sda1  2048  200000  197952 fd\n")


def too_old_installed_system(sb):
    sb.version(dict(world.SYSTEM_VERSION, majorversion="6", minorversion="0", buildnumber="7300"))


REFUSALS = [("system partition too small", too_small_system_partition, 16),
            ("installed system too old", too_old_installed_system, 20)]


@pytest.mark.parametrize("what, breakage, code", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_a_fifo_at_the_message_file_does_not_hold_up_a_refusal(sandbox, what, breakage, code):
    sb = world.ordinary(sandbox)
    breakage(sb)
    os.mkfifo(sb.path("/tmp/update.message"))
    run = sb.run([UPDATER], timeout=600)
    assert not run.timed_out, run
    assert run.exit == code, run
    assert world.progress(sb) == f"A:-{code}"
    assert world.update_log(sb)[-1] == f"Failed to accomplish the update! (errno = {code})"
    # The FIFO made way for root's own file, which got the refusal's sentence.
    assert stat.S_ISREG(os.lstat(sb.path("/tmp/update.message")).st_mode)
    assert world.message(sb).startswith('extramsg="'), run
    assert not run.logged(OPEN_FAILED), run
    assert sb.boot2.files() == sb.boot2.files_before()


@pytest.mark.parametrize("what, breakage, code", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_a_link_at_the_message_file_is_replaced_not_written_through(sandbox, what, breakage, code):
    sb = world.ordinary(sandbox)
    breakage(sb)
    sb.write("/etc/victim", b"precious\n")
    sb.path("/tmp/update.message").symlink_to("/etc/victim")
    run = sb.run([UPDATER])
    assert run.exit == code, run
    assert not sb.path("/tmp/update.message").is_symlink()
    assert world.message(sb).startswith('extramsg="'), run
    assert sb.read("/etc/victim") == b"precious\n"


def answers(run):
    assert run.exit == 0, run
    return dict(line.split("=", 1) for line in run.stdout.decode().split())


def foreign_file(sb, path):
    sb.write(path, "")
    os.chown(sb.path(path), 1000, 1000)


def link_to_root_file(sb, path):
    sb.write("/tmp/root-owned", "")
    sb.path(path).symlink_to("/tmp/root-owned")


PLANTS = [("foreign file", foreign_file), ("link", link_to_root_file)]


@pytest.mark.parametrize("what, plant", PLANTS, ids=[p[0] for p in PLANTS])
def test_a_planted_dual_head_marker_is_no_answer(sandbox, what, plant):
    # Neither name can stop the model's own answer: a false yes on a single-head model, a false no
    # on a dual-head one.
    sb = sandbox
    sb.orbainfo({"support_dual_head": "no"})
    plant(sb, "/tmp/.dualhead")
    assert answers(sb.probe("cap", "dualhead")) == {"dualhead": "0"}
    for marker in ("/tmp/.dualhead", "/tmp/.not.dualhead"):
        os.unlink(sb.path(marker))

    sb.orbainfo({"support_dual_head": "yes"})
    plant(sb, "/tmp/.not.dualhead")
    assert answers(sb.probe("cap", "dualhead")) == {"dualhead": "1"}
    # The answer is recorded in a marker of root's own beside the planted one.
    assert stat.S_ISREG(os.lstat(sb.path("/tmp/.dualhead")).st_mode)


def test_a_trusted_marker_still_wins_over_the_file(sandbox):
    sandbox.orbainfo({"support_dual_head": "yes"})
    sandbox.write("/tmp/.not.dualhead", "")
    assert answers(sandbox.probe("cap", "dualhead")) == {"dualhead": "0"}
