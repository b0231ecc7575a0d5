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


# ------------------------------------------- a machine out of memory while a key file is read or rewritten

LONG_LINE = "long=\"" + "x" * 4000 + "\"\n"   # longer than the first line buffer: read only by growing it


def sweep(sb, *args):
    run = sb.probe("alloc_sweep", *args)
    assert run.exit == 0, run
    lines = run.stdout.decode().splitlines()
    whole = int(lines[0].split()[1])
    rows = [line.split() for line in lines[1:]]
    assert rows, run
    return whole, [(int(rc), state) for _, rc, state in rows]


def test_a_rewrite_that_runs_out_of_memory_leaves_the_file_whole(sandbox):
    # getline gives up on a line it cannot hold as it does at the end of the file: a rewrite that took
    # that for the end wrote the file back without its rest.
    sandbox.write("/tmp/keys.conf", 'a="1"\n' + LONG_LINE + 'b="2"\n')
    whole, rows = sweep(sandbox, "set", "/tmp/keys.conf", "b", "3")
    assert whole >= 0
    assert all((rc < 0 and state == "old") or (rc >= 0 and state == "new") for rc, state in rows), rows
    assert any(rc < 0 for rc, _ in rows)


def test_a_section_read_that_runs_out_of_memory_fails_rather_than_answers_part(sandbox):
    sandbox.write("/tmp/keys.conf", "[s]\na=1\n" + LONG_LINE + "b=2\n")
    whole, rows = sweep(sandbox, "section", "/tmp/keys.conf", "s")
    assert whole == 3
    assert all(state in ("whole", "failed") for _, state in rows), rows


def test_the_boot_files_lines_are_taken_from_the_whole_list_or_not_at_all(sandbox):
    sandbox.write("/tmp/checksum.orba", "1 6 zImage 7 10\n2 7 " + "n" * 200 + " 8 11\n3 6 zImage 7 10\n")
    whole, rows = sweep(sandbox, "lines", "/tmp/checksum.orba", "zImage")
    assert whole == 2
    assert all((rc == 2 and state == "whole") or (rc < 0 and state == "failed") for rc, state in rows), rows


def test_the_legacy_vault_key_is_made_of_the_whole_cpuinfo_or_not_at_all(sandbox):
    # A key made of part of the file would seal the old system's vault under a key it cannot make.
    sandbox.write("/tmp/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU\nflags\t\t: " + "fpu " * 100 + "\n\n")
    whole, rows = sweep(sandbox, "legacykey", "/tmp/cpuinfo")
    assert whole == 1
    assert all(state in ("whole", "failed") for _, state in rows), rows
