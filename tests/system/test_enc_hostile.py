"""The enclosure library against a hostile system and a failing machine: links, FIFOs and folders
planted at its fixed names under /run/orbasas and /var/lib/orbasas, record files that are cut or
huge, runs killed between a temporary write and its rename, and expanders that lie in their answers."""

import os

import pytest

from enc_world import EncWorld
from test_enc_library import made_up_slots

HOST_ADDR = 0x500605b00d6c8a00
EXP_ADDR = 0x500e004aaaaaaa3f
VICTIM = "/tmp/victim"
USER = "setpriv --reuid=1000 --regid=1000 --clear-groups"


def shell_lines(sb, script, timeout=600):
    run = sb.run(["/bin/bash", "-c", script], timeout=timeout)
    return run, run.stdout.decode().splitlines()


def head_with_unit(sb, info=None):
    """A BL8390 head (one ORBA3216-12i4e at host0) with one QK4925sas below its 4e port."""
    world = EncWorld(sb, platform="BL8390", info=info or {"sas_enclosure_max": "4"})
    host = world.host(0, "ORBA3216-12i4e", HOST_ADDR)
    world.qk4925(host, EXP_ADDR, first_disk=13, disks=2)
    return world.build()


@pytest.mark.parametrize("name", ["/run/orbasas/encListTmp", "/run/orbasas/.encList"])
def test_a_link_at_a_cache_name_is_never_written_through(sandbox, name):
    head_with_unit(sandbox)
    sandbox.write(VICTIM, "keep\n")
    run, lines = shell_lines(sandbox, f"mkdir -p /run/orbasas && ln -s {VICTIM} {name}; "
                                      "/probe/orba_probe enc_cache_update; "
                                      "/probe/orba_probe enc_file_get /run/orbasas/.encList | head -1")
    assert sandbox.read(VICTIM) == b"keep\n", run
    assert lines[-1].startswith("rc 0 one-block 1"), run


def test_a_link_at_the_multipath_copy_is_replaced_not_followed(sandbox):
    head_with_unit(sandbox, info={"sas_enclosure_max": "4", "support_multipath": "yes"})
    sandbox.write(VICTIM, "keep\n")
    run, lines = shell_lines(sandbox, f"mkdir -p /var/lib/orbasas && ln -s {VICTIM} /var/lib/orbasas/.encList; "
                                      "/probe/orba_probe enc_cache_update; "
                                      "stat -c %F /var/lib/orbasas/.encList; "
                                      "cmp /var/lib/orbasas/.encList /run/orbasas/.encList && echo same")
    assert sandbox.read(VICTIM) == b"keep\n", run
    assert lines[-2:] == ["regular file", "same"], run


@pytest.mark.parametrize("name", ["/run/orbasas/sas_enclosure_id_mapping", "/run/orbasas/.encList",
                                  "/run/orbasas/encListTmp", "/run/orbasas/enc_no_check_loc"])
def test_a_fifo_at_a_fixed_name_never_hangs_the_cache_writer(sandbox, name):
    head_with_unit(sandbox)
    run, lines = shell_lines(sandbox, f"mkdir -p /run/orbasas && mkfifo {name}; "
                                      "timeout 240 /probe/orba_probe enc_cache_update; echo exit $?", timeout=600)
    assert lines[-1] != "exit 124", run


@pytest.mark.parametrize("name", ["/run/orbasas/Rowquill_cache", "/run/orbasas/mp_index_read_write_lock"])
def test_a_fifo_in_the_index_record_never_hangs_the_numbering(sandbox, name):
    sandbox.orbainfo({"sas_enclosure_max": "4"})
    run, lines = shell_lines(sandbox, f"mkdir -p /run/orbasas && mkfifo {name}; "
                                      "timeout 240 /probe/orba_probe enc_index_add 500e004aaaaaaa3f 1; echo exit $?",
                             timeout=600)
    assert lines[-1] != "exit 124", run


@pytest.mark.parametrize("name", ["/run/orbasas/Rowquill_cache", "/var/lib/orbasas/Rowquill"])
def test_a_link_at_the_index_record_is_never_written_through(sandbox, name):
    sandbox.orbainfo({"sas_enclosure_max": "4"})
    sandbox.write(VICTIM, "[Faulty_Section]\nfaulty_map=00000\n")
    run, lines = shell_lines(sandbox, f"mkdir -p /run/orbasas /var/lib/orbasas && ln -s {VICTIM} {name}; "
                                      "/probe/orba_probe enc_index_add 500e004aaaaaaa3f 1")
    assert sandbox.read(VICTIM) == b"[Faulty_Section]\nfaulty_map=00000\n", run


def test_a_record_cut_without_its_last_newline_still_reads(sandbox):
    sandbox.orbainfo({"sas_enclosure_max": "4"})
    sandbox.write("/run/orbasas/Rowquill_cache", "[Faulty_Section]\nfaulty_map=02000\n[500e004aaaaaaa3f]\n"
                                                 "enclosure_index=1")
    run, lines = shell_lines(sandbox, "/probe/orba_probe enc_index_by_unique 500e004aaaaaaa3f; "
                                      "/probe/orba_probe enc_next_check 1; /probe/orba_probe enc_next_check 2")
    assert lines == ["0 1", "2", "1"], run


def test_a_huge_record_is_refused_in_bounded_time(sandbox):
    sandbox.orbainfo({"sas_enclosure_max": "4"})
    run, lines = shell_lines(sandbox, "mkdir -p /run/orbasas && "
                                      "{ printf '[Faulty_Section]\\nfaulty_map='; head -c 64M /dev/zero | tr '\\0' 0; }"
                                      " > /run/orbasas/Rowquill_cache; "
                                      "timeout 240 /probe/orba_probe enc_next_check 1; echo exit $?", timeout=600)
    assert lines == ["-1", "exit 0"], run


@pytest.mark.parametrize("size", [0, 31, 10241, 1 << 20])
def test_a_cache_file_empty_or_huge_enumerates_again(sandbox, size):
    head_with_unit(sandbox)
    sandbox.write("/run/orbasas/.encList", b"\x01" * size)
    run, lines = shell_lines(sandbox, "/probe/orba_probe enc_file_get /run/orbasas/.encList")
    assert lines[0] == "rc 0 one-block 0" and len(lines) == 3, run
    assert run.logged("ORBASAS: Cache header is not the newest version, not using cache.")


def test_a_users_lock_on_the_cache_never_hangs_its_readers(sandbox):
    # The cache stays 0644 for its readers, so any user can flock it; the reader waits a little and then
    # reads the whole image a writer renamed into place. The user lets go only after both reads.
    head_with_unit(sandbox)
    os.chmod(sandbox.path("/tmp"), 0o1777)
    holder = ("while [ ! -e /tmp/release ]; do sleep 0.05; done")
    run, lines = shell_lines(sandbox, f"""/probe/orba_probe enc_cache_update > /dev/null
/probe/orba_probe enc_file_get /run/orbasas/.encList > /tmp/unlocked
{USER} flock -x /run/orbasas/.encList sh -c 'touch /tmp/held; {holder}; echo holder-released' & holder=$!
until [ -e /tmp/held ]; do sleep 0.05; done
timeout 240 /probe/orba_probe --count-pauses enc_file_get /run/orbasas/.encList > /tmp/locked; echo file-get $?
tail -1 /tmp/locked
timeout 240 /probe/orba_probe enc_cache_get | head -1
grep -q " FLOCK .* WRITE .*" /proc/locks && kill -0 $holder && echo still-held
touch /tmp/release
wait $holder; echo holder $?
head -n -1 /tmp/locked | cmp - /tmp/unlocked && echo same-list""")
    # Twenty tries 50 ms apart, then the read.
    assert lines == ["file-get 0", "pauses=19 slept_ms=950", "rc 0", "still-held", "holder-released", "holder 0",
                     "same-list"], run
    assert sandbox.read("/tmp/locked").decode().startswith("rc 0 one-block 1\n"), run


def test_a_users_lock_on_a_left_temporary_never_hangs_the_cache_writer(sandbox):
    # A writer killed before its rename left the temporary behind, readable by all; a user opened it
    # then and holds its lock for good. The next writer still publishes a whole list that everyone
    # may read.
    head_with_unit(sandbox)
    os.chmod(sandbox.path("/tmp"), 0o1777)
    run, lines = shell_lines(sandbox, f"""/probe/orba_probe enc_cache_update > /dev/null
/probe/orba_probe enc_file_get /run/orbasas/.encList > /tmp/before
cp /run/orbasas/.encList /run/orbasas/encListTmp && chmod 0644 /run/orbasas/encListTmp
{USER} flock -x /run/orbasas/encListTmp sh -c 'touch /tmp/held; while [ ! -e /tmp/release ]; do sleep 0.05; done' &
holder=$!
until [ -e /tmp/held ]; do sleep 0.05; done
timeout 60 /probe/orba_probe enc_cache_update; echo exit $?
kill -0 $holder && echo still-held
touch /tmp/release; wait $holder
stat -c %a /run/orbasas/.encList
[ -e /run/orbasas/encListTmp ] || echo no-temporary
/probe/orba_probe enc_file_get /run/orbasas/.encList | cmp - /tmp/before && echo same-list""", timeout=600)
    assert lines == ["rc 0", "exit 0", "still-held", "644", "no-temporary", "same-list"], run


@pytest.mark.parametrize("slots", [[], made_up_slots(10244)], ids=["no enclosure", "a list too large to cache"])
def test_a_temporary_a_killed_writer_left_never_replaces_the_cache(sandbox, slots):
    # A writer killed in the middle of its write left part of an image at the temporary's name; the
    # next update cannot make a list of its own. The cache keeps the last whole image.
    run, lines = shell_lines(sandbox, "/probe/orba_probe enc_cache_update_made_up 12 3")
    assert lines == ["rc 0"], run
    good = sandbox.read("/run/orbasas/.encList")
    sandbox.write("/run/orbasas/encListTmp", good[:len(good) // 2])
    run, lines = shell_lines(sandbox, "/probe/orba_probe enc_cache_update_made_up " + " ".join(map(str, slots)) +
                             "; /probe/orba_probe enc_file_get /run/orbasas/.encList | head -1")
    assert lines == ["rc -1", "rc 0 one-block 1"], run
    assert sandbox.read("/run/orbasas/.encList") == good, run
    assert not run.logged("ORBASAS: Cache header is not the newest version, not using cache."), run


def lying_downlink(world, unit, address):
    """The unit's downlink phys report an expander of that address on its uplink phys."""
    for mine, theirs in zip((20, 21, 22, 23), (16, 17, 18, 19)):
        unit.attached[mine] = (2, address, theirs)


@pytest.mark.parametrize("lie", ["itself", "zero", "twin"])
def test_an_expander_that_lies_about_its_neighbours_ends_the_walk(sandbox, lie):
    world = EncWorld(sandbox, platform="BL8390", info={"sas_enclosure_max": "4", "support_multipath": "yes"})
    host = world.host(0, "ORBA3216-12i4e", HOST_ADDR)
    unit = world.qk4925(host, EXP_ADDR, first_disk=13, disks=2)
    if "itself" == lie:
        lying_downlink(world, unit, EXP_ADDR)
    elif "zero" == lie:
        lying_downlink(world, unit, 0)
    else:
        # A second unit below the first answers with the first one's address: a loop through one name.
        world.qk4925(unit, EXP_ADDR, first_disk=25, disks=2)
    world.build()
    run, lines = shell_lines(sandbox, "timeout 240 /probe/orba_probe enc_enum_valid; echo exit $?; "
                                      "timeout 240 /probe/orba_probe enc_list_enum; echo exit $?", timeout=600)
    assert lines.count("exit 0") == 2, run
    # Each call lists the head and the unit once, whatever the unit says about its downlink.
    encs = [line.split()[1] for line in lines if line.startswith("enc ")]
    assert encs == [f"{HOST_ADDR:x}", f"{EXP_ADDR:x}"] * 2, run


def test_two_processes_numbering_at_once_never_share_a_number(sandbox):
    sandbox.orbainfo({"sas_enclosure_max": "4"})
    uniques = [f"500e004a0000{n:02x}3f" for n in range(6)]
    calls = " & ".join(f"/probe/orba_probe enc_index_check_add {u} 1 > /tmp/out{n}" for n, u in enumerate(uniques))
    run, lines = shell_lines(sandbox, f"{calls} & wait; cat /tmp/out*; /probe/orba_probe enc_faulty_set 4 0")
    assert sorted(lines[:-1]).count("1") == 1, run
    text = sandbox.read("/run/orbasas/Rowquill_cache").decode()
    assert text.count("enclosure_index=1\n") == 1, text
    assert lines[-1] == "0 1 02000", run


def test_a_record_without_its_copy_gets_the_copy_made_again_and_numbering_goes_on(sandbox):
    # /run kept, /var/lib lost: the copy is made from the record before the first write, so the
    # section and the faulty map land in both and agree.
    sandbox.orbainfo({"sas_enclosure_max": "4"})
    sandbox.write("/run/orbasas/Rowquill_cache", "[Faulty_Section]\nfaulty_map=02000\n"
                                                 "[500e004aaaaaaa3f]\nenclosure_index=1\n")
    run, lines = shell_lines(sandbox, "/probe/orba_probe enc_index_add 500e004bbbbbbb3f 2; "
                                      "/probe/orba_probe enc_index_add 500e004bbbbbbb3f 2; "
                                      "cmp /run/orbasas/Rowquill_cache /var/lib/orbasas/Rowquill && echo coherent")
    assert lines == ["0 1 2", "0 1 2", "coherent"], run
    assert not run.logged("ORBASAS: Failed to update faulty section, encIdx = 2")
    assert "faulty_map=02200" in sandbox.read("/run/orbasas/Rowquill_cache").decode()


@pytest.mark.parametrize("index, enc_max, faulty", [("-5", "0", "0"), ("0", "4", "00000"), ("5", "4", "00000"),
                                                    ("x", "4", "00000")],
                         ids=["negative", "zero", "beyond-max", "not-a-number"])
def test_a_record_whose_number_lies_outside_the_map_is_left_whole(sandbox, index, enc_max, faulty):
    sandbox.orbainfo({"sas_enclosure_max": enc_max})
    record = (f"[Faulty_Section]\nfaulty_map={faulty}\n[500e004aaaaaaa3f]\n"
              f"primary_enclosure_name=expander-0:0\nenclosure_index={index}\n")
    sandbox.write("/run/orbasas/Rowquill_cache", record)
    run, lines = shell_lines(sandbox, "mkdir -p /var/lib/orbasas && "
                                      "cp /run/orbasas/Rowquill_cache /var/lib/orbasas/Rowquill && "
                                      "cp /run/orbasas/Rowquill_cache /tmp/before; "
                                      "/probe/orba_probe enc_record_remove expander-0:0; "
                                      "cmp /tmp/before /run/orbasas/Rowquill_cache && "
                                      "cmp /tmp/before /var/lib/orbasas/Rowquill && echo whole")
    assert lines[0].startswith("-1 ") and lines[-1] == "whole", run
    assert run.logged(f"ORBASAS: encIdx({index if index.lstrip('-').isdigit() else 0}) should > 0 and <= "
                      f"encMax({enc_max})")


@pytest.mark.parametrize("info, twins", [({"sas_enclosure_max": "4"}, 1),
                                         ({"sas_enclosure_max": "4", "support_multipath": "yes"}, 2)],
                         ids=["one-path", "multipath"])
def test_units_below_a_unit_that_answer_with_its_address_are_never_listed_again(sandbox, info, twins):
    # Expanders chained below the first unit all claim its SAS address. The two-path merge joins one
    # pair of them; whatever record is left must not be taken a second time, nor get the first
    # unit's number.
    world = EncWorld(sandbox, platform="BL8390", info=info)
    host = world.host(0, "ORBA3216-12i4e", HOST_ADDR)
    unit = world.qk4925(host, EXP_ADDR, first_disk=13, disks=2)
    for _ in range(twins):
        unit = world.qk4925(unit, EXP_ADDR, disks=0)
    world.build()
    run, lines = shell_lines(sandbox, "timeout 240 /probe/orba_probe enc_enum_valid; echo exit $?", timeout=600)
    assert lines[-1] == "exit 0" and lines[0].startswith("rc 0 "), run
    encs = [line.split()[1] for line in lines if line.startswith("enc ")]
    assert encs == [f"{HOST_ADDR:x}", f"{EXP_ADDR:x}"], run
    assert [line for line in lines if line.startswith("index ")] == (
        [f"index {EXP_ADDR:x} 0 1"] if "support_multipath" in info else [f"index {EXP_ADDR:x} -1 -1"]), run
