"""The enclosure list's cache beside a changing topology, and the cabling order of daisy chains:
the models a chain may mix, the models a head may not use, and the numbers expansion enclosures
keep across runs and re-cabling."""

import pytest

from enc_world import UNIT_PHYS, EncWorld, unit
from test_enc_topology import EXP_ADDR, HEAD_LINE, HOST_ADDR, UNIT_LINE, head_with_unit, shell_lines

EXP2_ADDR = 0x500e004bbbbbbb3f


def test_a_bad_trailer_on_the_live_cache_enumerates_again(sandbox):
    head_with_unit(sandbox)
    run, lines = shell_lines(sandbox, "/probe/orba_probe enc_cache_update")
    assert lines == ["rc 0"], run
    image = bytearray(sandbox.read("/run/orbasas/.encList"))
    # The unit's firmware changes after the cache was written: a reader of the cache still sees
    # the unit, a fresh enumeration leaves it out.
    sandbox.sys.attr("/sys/class/sas_expander/expander-0:0", "product_rev", "0208")
    run, lines = shell_lines(sandbox, "/probe/orba_probe enc_cache_get")
    assert lines == ["rc 0", HEAD_LINE, UNIT_LINE], run
    assert not run.logged("ORBASAS: Cache header is not the newest version, not using cache.")
    image[-7] ^= 0x01
    sandbox.write("/run/orbasas/.encList", bytes(image))
    run, lines = shell_lines(sandbox, "/probe/orba_probe enc_cache_get")
    assert run.logged("ORBASAS: Cache header is not the newest version, not using cache.")
    assert lines[0] == "rc 0" and 2 == len(lines), run
    assert lines[1].startswith("enc 500605b00d6c8a00 model 12 internal 1 pseudo 1 ")
    # The reader does not rewrite the cache: the bad image stays until the next update.
    assert sandbox.read("/run/orbasas/.encList") == bytes(image)


def test_a_reader_beside_a_writer_sees_one_whole_image(sandbox):
    head_with_unit(sandbox)
    rev = "/sys/class/sas_expander/expander-0:0/product_rev"
    # The writer publishes two different images in turn (with and without the unit); one reader
    # process decodes the cache in a tight loop until the writer is done.
    script = (f"/probe/orba_probe enc_cache_update >/dev/null || exit 1; "
              f"( for i in $(seq 12); do echo 0208 > {rev}; /probe/orba_probe enc_cache_update; "
              f"echo 0209 > {rev}; /probe/orba_probe enc_cache_update; done >/tmp/writer; touch /tmp/done ) & "
              "/probe/orba_probe enc_file_watch /run/orbasas/.encList /tmp/done; wait")
    run = sandbox.run(["/bin/bash", "-c", script], timeout=300)
    assert set(sandbox.read("/tmp/writer").decode().splitlines()) == {"rc 0"}, run
    seen = dict(reversed(line.split(" ", 1)) for line in run.stdout.decode().splitlines())
    # Every read decoded a whole image, old or new; none fell back to enumerating.
    assert set(seen) == {"rc 0 one-block 1 encs 500605b00d6c8a00 500e004aaaaaaa3f",
                         "rc 0 one-block 1 encs 500605b00d6c8a00"}, run
    assert sum(int(n) for n in seen.values()) >= 100, run
    assert not run.logged("ORBASAS: Cache header is not the newest version, not using cache.")


def chain(sb, second, info=None):
    """A BL8390 head with a QK4925sas (A, sas13..) below its 4e port and `second` (B) daisy-chained
    below A's downlink."""
    world = EncWorld(sb, platform="BL8390", info=info or {"sas_enclosure_max": "4"})
    host = world.host(0, "ORBA3216-12i4e", HOST_ADDR)
    first = world.qk4925(host, EXP_ADDR, first_disk=13, disks=2)
    if "QK4852sas" == second:
        world.qk4852(first, EXP2_ADDR)
    else:
        world.qk4925(first, EXP2_ADDR, first_disk=25, disks=2, product=second)
    return world.build()


def uniques(lines):
    return [line.split()[1] for line in lines if line.startswith("enc ")]


@pytest.mark.parametrize("second, valid, kept", [
    ("QK4925sas", 1, True),
    ("QK7583sas", 1, True),    # the QK4925sas family mixes in one chain
    ("QK4852sas", 0, False),   # another model after it breaks the chain: the walk stops invalid
    ("QKN4938sas", 1, False),  # a model this head may not use ends the list, the cabling is fine
], ids=["same", "mixable", "other_model", "blocked"])
def test_the_chain_stops_at_a_model_it_may_not_hold(sandbox, second, valid, kept):
    chain(sandbox, second)
    run, lines = shell_lines(sandbox, "/probe/orba_probe enc_enum_valid")
    assert lines[0] == f"rc 0 valid {valid}", run
    expected = ["500605b00d6c8a00", f"{EXP_ADDR:x}"] + ([f"{EXP2_ADDR:x}"] if kept else [])
    assert uniques(lines) == expected, run


def qk4957(world, parent, address):
    return unit(world, parent, address, "QK4957sas")


def qk4852_below_qk4957(world, parent, address):
    return world.qk4852(parent, address, parent_phys=UNIT_PHYS["QK4957sas"]["down"][0])


@pytest.mark.parametrize("first, second, valid, kept", [
    (lambda w, h, a: w.qk4925(h, a, first_disk=13, disks=2), qk4957, 1, True),  # QK4957sas is of the family
    (qk4957, qk4852_below_qk4957, 0, False),                                    # ... and sets it, too
], ids=["after_qk4925", "before_qk4852"])
def test_qk4957sas_mixes_with_the_qk4925sas_family_only(sandbox, first, second, valid, kept):
    world = EncWorld(sandbox, platform="BL8390", info={"sas_enclosure_max": "4"})
    host = world.host(0, "ORBA3216-12i4e", HOST_ADDR)
    second(world, first(world, host, EXP_ADDR), EXP2_ADDR)
    world.build()
    run, lines = shell_lines(sandbox, "/probe/orba_probe enc_enum_valid")
    assert lines[0] == f"rc 0 valid {valid}", run
    assert uniques(lines) == [f"{HOST_ADDR:x}", f"{EXP_ADDR:x}"] + ([f"{EXP2_ADDR:x}"] if kept else []), run


def test_a_blocked_model_right_below_the_head_leaves_the_head_alone(sandbox):
    world = EncWorld(sandbox, platform="BL8390", info={"sas_enclosure_max": "4"})
    host = world.host(0, "ORBA3216-12i4e", HOST_ADDR)
    world.qk4925(host, EXP_ADDR, first_disk=13, disks=2, product="QKN4938sas")
    world.build()
    run, lines = shell_lines(sandbox, "/probe/orba_probe enc_enum_valid")
    assert lines[0] == "rc 0 valid 1" and uniques(lines) == ["500605b00d6c8a00"], run


MP_INFO = {"sas_enclosure_max": "4", "support_multipath": "yes"}


@pytest.mark.parametrize("earlier, numbers", [
    ([], {EXP_ADDR: 1, EXP2_ADDR: 2}),                          # numbered along the cabling
    ([(EXP2_ADDR, 1), (EXP_ADDR, 2)], {EXP_ADDR: 2, EXP2_ADDR: 1}),  # recorded before a re-cabling
], ids=["fresh", "recorded"])
def test_expansion_units_keep_their_numbers_across_runs(sandbox, earlier, numbers):
    chain(sandbox, "QK4925sas", info=MP_INFO)
    # One sandbox run holds every program run: /var/lib, where the record's copy lies, lives for
    # one sandbox run only.
    calls = [f"/probe/orba_probe enc_index_add {u:x} {n}" for u, n in earlier]
    calls += ["/probe/orba_probe enc_enum_valid"] * 2
    run = sandbox.run(["/bin/bash", "-c", " ; echo --- ; ".join(calls)], timeout=600)
    outputs = [part.strip().splitlines() for part in run.stdout.decode().split("---")]
    assert all(out[0].startswith("0 1 ") for out in outputs[:len(earlier)]), run
    expected = [f"index {u:x} 0 {n}" for u, n in numbers.items()]
    for lines in outputs[len(earlier):]:
        assert lines[0] == "rc 0 valid 1", run
        assert uniques(lines)[1:] == [f"{EXP_ADDR:x}", f"{EXP2_ADDR:x}"], run
        assert [line for line in lines if line.startswith("index ")] == expected, run
    record = sandbox.read("/run/orbasas/Rowquill_cache").decode()
    for unique, number in numbers.items():
        assert record.count(f"[{unique:x}]") == 1
        section = record.split(f"[{unique:x}]\n", 1)[1].split("[", 1)[0]
        assert f"enclosure_index={number}\n" in section
    assert "faulty_map=02200\n" in record


@pytest.mark.parametrize("removed, result, kept", [
    ("expander-0:0", "0 1 01200", {EXP_ADDR: "-1 -1", EXP2_ADDR: "0 2"}),  # a hole below a number in use
    ("expander-0:1", "0 1 02000", {EXP_ADDR: "0 1", EXP2_ADDR: "-1 -1"}),  # the highest number is free again
    ("expander-9:9", "-1 1 02200", {EXP_ADDR: "0 1", EXP2_ADDR: "0 2"}),   # no such expander in the record
], ids=["below", "highest", "unknown"])
def test_removing_an_expander_frees_its_number(sandbox, removed, result, kept):
    chain(sandbox, "QK4925sas", info=MP_INFO)
    calls = ["/probe/orba_probe enc_enum_valid >/dev/null", f"/probe/orba_probe enc_record_remove {removed}"]
    calls += [f"/probe/orba_probe enc_index_by_unique {u:x}" for u in kept]
    calls += ["cmp /run/orbasas/Rowquill_cache /var/lib/orbasas/Rowquill && echo coherent"]
    run = sandbox.run(["/bin/bash", "-c", " ; ".join(calls)], timeout=600)
    assert run.stdout.decode().splitlines() == [result] + list(kept.values()) + ["coherent"], run
    record = sandbox.read("/run/orbasas/Rowquill_cache").decode()
    assert f"={removed}\n" not in record
    if result.startswith("-1"):
        assert run.logged(f"ORBASAS: No such expander name({removed}) in Record")
