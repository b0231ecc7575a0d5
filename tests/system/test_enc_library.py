"""The enclosure library's files under /run/orbasas, through the probe: the index record's faulty map
and numbers with their lock, and the enumeration and cache on systems without expanders."""

import os

import pytest

import fuse_world


def probe_lines(sb, *args, timeout=600):
    run = sb.probe(*args, timeout=timeout)
    return run, run.stdout.decode().splitlines()


def probe_calls(sb, calls, after=""):
    """Several probe calls in one run (the sandbox's /var/lib lives for one run only); the output of
    each call is one list of lines."""
    script = " ; echo --- ; ".join("/probe/orba_probe " + " ".join(str(a) for a in call) for call in calls)
    run = sb.run(["/bin/sh", "-c", script + (" ; echo --- ; " + after if after else "")], timeout=600)
    return run, [part.strip().splitlines() for part in run.stdout.decode().split("---")]


@pytest.fixture
def record(sandbox):
    sandbox.orbainfo({"sas_enclosure_max": "4"})
    return sandbox


@pytest.mark.parametrize("steps, expected", [
    ([(2, 2)], "0 1 00200"),
    ([(1, 2), (2, 1), (3, 2), (3, 0)], "0 1 02000"),  # the hole right below a freed number is cleared
    ([(1, 1), (2, 1), (3, 2), (3, 0)], "0 1 00000"),  # ... unless every number below is a hole
    ([(1, 2), (2, 1), (3, 2), (2, 2)], "0 1 02220"),  # a hole taken again
    ([(0, 2)], "-1 0"),
    ([(5, 2)], "-1 0"),
    ([(2, 3)], "-1 0"),
], ids=["first_digit", "hole_cleared", "holes_cleared", "hole_filled", "zero", "above_max", "value_3"])
def test_faulty_map_digits(record, steps, expected):
    run, outputs = probe_calls(record, [("enc_faulty_set", idx, value) for idx, value in steps])
    assert outputs[-1] == [expected], run


def test_a_faulty_map_of_the_wrong_length_is_neither_read_nor_changed(record):
    # Recorded when the system allowed two enclosures; it now allows four.
    stale = "[Faulty_Section]\nfaulty_map=012\n"
    plant = ("mkdir -p /run/orbasas /var/lib/orbasas && "
             f"printf '{stale}' > /run/orbasas/Rowquill_cache && printf '{stale}' > /var/lib/orbasas/Rowquill")
    run = record.run(["/bin/sh", "-c", plant + " && /probe/orba_probe enc_faulty_set 2 2"], timeout=600)
    assert run.stdout.decode().split()[0] == "-1", run
    assert run.logged("ORBASAS: faulty_map value length mismatch(3 != 5)")
    assert record.read("/run/orbasas/Rowquill_cache").decode() == stale


def test_a_hole_below_blocks_the_next_number(record):
    run, outputs = probe_calls(record, [("enc_faulty_set", 1, 1), ("enc_faulty_set", 3, 2), ("enc_next_check", 3),
                                        ("enc_next_check", 1), ("enc_next_check", 0)])
    assert outputs[2:] == [["2"], ["1"], ["-1"]], run


def test_numbers_are_recorded_once_and_never_given_twice(record):
    run, outputs = probe_calls(record, [
        ("enc_index_add", "500e004aaaaaaa3f", 1),
        ("enc_index_add", "500e004aaaaaaa3f", 1),        # the same number again writes nothing
        ("enc_index_add", "500e004bbbbbbb3f", 1),        # another enclosure cannot take it ...
        ("enc_index_check_add", "500e004bbbbbbb3f", 1),  # ... by either path
        ("enc_index_check_add", "500e004bbbbbbb3f", 2),
        ("enc_faulty_set", 4, 0),
    ], after="cmp /run/orbasas/Rowquill_cache /var/lib/orbasas/Rowquill && echo coherent")
    assert outputs == [["0 1 1"], ["0 1 1"], ["-1 0 -1"], ["2"], ["1"], ["0 1 02200"], ["coherent"]], run
    text = record.read("/run/orbasas/Rowquill_cache").decode()
    assert text.count("[500e004aaaaaaa3f]") == 1 and "enclosure_index=1" in text
    assert "[500e004bbbbbbb3f]\nenclosure_index=2\n" in text
    assert run.logged("ORBASAS: index 1 is held by another enclosure, not given to 500e004bbbbbbb3f")


def calls_by_failing_allocation(run):
    """The log texts of each call of an allocation (or lookup) sweep, by the number of the allocation
    (or lookup) that failed."""
    calls, current = {}, None
    for line in run.syslog:
        if line.text.startswith(("probe: allocation ", "probe: lookup ")):
            current = int(line.text.split()[2])
            calls[current] = []
        elif current is not None:
            calls[current].append(line.text)
    return calls


def test_a_number_is_recorded_whole_or_not_at_all_whichever_allocation_fails(record):
    run, lines = probe_lines(record, "enc_index_add_alloc_sweep", "500e004aaaaaaa3f", 1)
    # "n rc reached map GOT MAP index FOUND IDX", one line a call
    rows = {int(f[0]): (f[1], f[2], f"map {f[4]} {f[5]}", f"{f[7]} {f[8]}") for f in (line.split() for line in lines)}
    calls = calls_by_failing_allocation(run)
    last = max(rows)
    assert rows[last] == ("0", "0", "map 1 02000", "1 1"), run   # no allocation left to fail: recorded
    for n, (rc, reached, map_, index) in rows.items():
        assert rc in ("0", "-1"), (n, run)
        if rc == "0":   # success is never claimed for a number the record does not hold whole
            assert (map_, index) == ("map 1 02000", "1 1"), (n, calls[n])
    # The section's own hash: nothing is written and the state follows the text at once.
    no_hash = [n for n, texts in calls.items() if any(t.startswith("ORBASAS: Failed to allocate hash[0x0200 ")
                                                      for t in texts)]
    assert no_hash and all(rows[n][0] == "-1" and rows[n][3] == "0 -1" for n in no_hash), run
    # The section written but not readable back: its keys are not logged and its number is not taken.
    unread = [n for n, texts in calls.items() if "ORBASAS: fail to get key" in texts]
    assert unread, run
    for n in unread:
        texts = calls[n]
        assert texts.index("ORBASAS: Add 500e004aaaaaaa3f at index=1") < texts.index("ORBASAS: fail to get key")
        assert "ORBASAS: enclosure_index=1" not in texts, texts
        assert rows[n][0] == "-1" and rows[n][2] == "map 0 -", (n, texts)
    # Read back, every key is logged before the number is taken.
    texts = calls[last]
    assert texts.index("ORBASAS: Add 500e004aaaaaaa3f at index=1") + 1 == texts.index("ORBASAS: enclosure_index=1")
    assert texts.index("ORBASAS: enclosure_index=1") < texts.index("ORBASAS: Set faulty_map to 02000, encIdx=1, value=2")


# Number 2 with both names, so that a scan has keys besides the number's to lose.
# A record whose look fails with EIO may hold numbers: no map or number is read from it and no number
# is judged free, where a record that is not there gives an empty map, a free number and none found.
@pytest.mark.skipif(not os.path.exists("/dev/fuse"), reason="the kernel offers no FUSE device here")
def test_a_record_that_cannot_be_looked_at_gives_no_answer(record):
    record.write("/run/orbasas/Rowquill_cache", "[Faulty_Section]\nfaulty_map=00200\n")
    calls = [("enc_faulty_set", 2, 2, "-1 -1 "),         # absent: "0 1 00200"
             ("enc_next_check", 3, "-1"),                # absent: 0, the number free
             ("enc_index_add", "500e004aaaaaaa3f", 1, "-1 -1 -1")]  # absent: "0 1 1"
    script = " ; echo --- ; ".join("/probe/orba_probe " + " ".join(str(a) for a in c[:-1]) for c in calls)
    run = fuse_world.failing_run(record, "/run/orbasas/Rowquill_cache", "ASAN_OPTIONS=detect_leaks=0 " + script)
    outputs = [part.strip() for part in run.stdout.decode().split("---")]
    assert outputs == [c[-1].strip() for c in calls], run
    assert run.logged("Failed to look at /run/orbasas/Rowquill_cache, err=Input/output error"), run


TWO_NAMES = ("[Faulty_Section]\nfaulty_map=00200\n[500e004aaaaaaa3f]\nenclosure_index=2\n"
             "primary_enclosure_name=expander-0:0\nsecondary_enclosure_name=expander-1:0\n")


@pytest.mark.parametrize("fault, call, failures", [
    ("alloc", "get", {"ORBASAS: fail to enum multipath index section": {"-1 -1"}}),
    ("alloc", "unique", {"ORBASAS: fail to allocate pKeyList": {"-1 -1"}}),
    # A key that cannot be had is passed over: the number is still found behind the other names,
    # and only when its own key is lost is it not found.
    ("lookup", "get", {"ORBASAS: fail to get key": {"1 2", "1 -1"}, "ORBASAS: fail to get value": {"-1 -1"}}),
    ("lookup", "unique", {"ORBASAS: fail to get key": {"0 2", "-1 -1"}, "ORBASAS: fail to get value": {"-1 -1"}}),
], ids=["alloc-get", "alloc-unique", "lookup-get", "lookup-unique"])
def test_a_number_is_read_through_its_keys_whichever_of_them_cannot_be_had(record, fault, call, failures):
    record.write("/run/orbasas/Rowquill_cache", TWO_NAMES)
    run, lines = probe_lines(record, "enc_index_read_sweep", fault, call, "500e004aaaaaaa3f")
    # "n failed rc idx", one line a call
    rows = {int(f[0]): (f[1], f"{f[2]} {f[3]}") for f in (line.split() for line in lines)}
    calls = calls_by_failing_allocation(run)
    found = "1 2" if "get" == call else "0 2"
    last = max(rows)
    assert rows[last] == ("none", found), run
    assert {got.split()[1] for _, got in rows.values()} <= {"2", "-1"}, run   # never another number
    for text, outcomes in failures.items():
        seen = {rows[n][1] for n, texts in calls.items() if text in texts}
        assert seen == outcomes, (text, run)
    assert record.read("/run/orbasas/Rowquill_cache").decode() == TWO_NAMES


@pytest.mark.parametrize("planted, removed", [
    (TWO_NAMES, "[Faulty_Section]\nfaulty_map=00200\n"
                "[500e004aaaaaaa3f]\nsecondary_enclosure_name=expander-1:0\nenclosure_index=2\n"),
    (TWO_NAMES.replace("secondary_enclosure_name=expander-1:0\n", ""), "[Faulty_Section]\nfaulty_map=00000\n"),
], ids=["other-name-kept", "section-removed"])
def test_a_removal_that_cannot_have_a_left_key_or_value_changes_neither_file(record, planted, removed):
    record.write("/run/orbasas/Rowquill_cache", planted)
    run = record.run(["/bin/sh", "-c", "mkdir -p /var/lib/orbasas && "
                      "cp /run/orbasas/Rowquill_cache /var/lib/orbasas/Rowquill && "
                      "/probe/orba_probe enc_record_remove_sweep lookup expander-0:0"], timeout=600)
    # "n failed rc record copy", one line a call
    rows = {int(f[0]): f[1:] for f in (line.split() for line in run.stdout.decode().splitlines())}
    calls = calls_by_failing_allocation(run)
    assert rows[max(rows)] == ["none", "0", "changed", "changed"], run
    assert record.read("/run/orbasas/Rowquill_cache").decode() == removed, run
    for text in ("ORBASAS: fail to get key", "ORBASAS: fail to get value"):
        failed = [n for n, texts in calls.items() if text in texts]
        assert failed, (text, run)
        for n in failed:
            assert rows[n][1:] == ["-1", "same", "same"], (n, run)
            assert not any(t.startswith("ORBASAS: Remove ") for t in calls[n]), (n, calls[n])


@pytest.mark.parametrize("loss", ["rm /var/lib/orbasas/Rowquill", "rm -r /var/lib/orbasas"], ids=["file", "folder"])
def test_a_lost_copy_is_made_again_from_the_record(record, loss):
    # /var/lib is not a host folder: the whole story runs in one shell inside the sandbox.
    run = record.run(["/bin/sh", "-c", "/probe/orba_probe enc_index_add 500e004aaaaaaa3f 1 && "
                      f"{loss} && /probe/orba_probe enc_index_add 500e004bbbbbbb3f 2 && "
                      "cmp /run/orbasas/Rowquill_cache /var/lib/orbasas/Rowquill && echo coherent"], timeout=600)
    assert run.stdout.decode().splitlines() == ["0 1 1", "0 1 2", "coherent"], run
    text = record.read("/run/orbasas/Rowquill_cache").decode()
    assert "[500e004aaaaaaa3f]\nenclosure_index=1\n" in text and "faulty_map=02200" in text, text
    assert run.logged("ORBASAS: /var/lib/orbasas/Rowquill was missing, copied from /run/orbasas/Rowquill_cache")


def test_a_lock_held_elsewhere_times_out(record):
    # The holder holds until the probe has given up; the probe's pauses are counted, not slept.
    run = record.run(["/bin/sh", "-c",
                      "mkdir -p /run/orbasas && (flock -x /run/orbasas/mp_index_read_write_lock "
                      "sh -c ': > /tmp/held; while [ ! -e /tmp/release ]; do sleep 0.05; done' &) "
                      "&& while [ ! -e /tmp/held ]; do sleep 0.01; done "
                      "&& /probe/orba_probe --count-pauses enc_faulty_set 2 2; : > /tmp/release"], timeout=600)
    lines = run.stdout.decode().splitlines()
    assert lines[0].startswith("-1"), run
    assert run.logged("Get read/write lock(/run/orbasas/mp_index_read_write_lock) timeout")
    # Eleven attempts a second apart.
    assert lines[-1] == "pauses=10 slept_ms=10000", lines


def test_dual_head_without_expanders_gives_an_empty_list(sandbox):
    sandbox.orbainfo({"support_dual_head": "yes"})
    run, lines = probe_lines(sandbox, "enc_list_enum")
    assert lines == ["rc 0 list null"], run


def test_no_expanders_and_no_known_host_fails_the_enumeration(sandbox):
    sandbox.kernel("orba_hw_version", "BL8390")
    run, lines = probe_lines(sandbox, "enc_list_enum")
    assert lines == ["rc -1 list null"], run
    assert run.logged("failed to get enclosure head, please check enclosure firmware/hardware")


def test_cache_get_without_enclosures_leaves_no_file(sandbox):
    sandbox.kernel("orba_hw_version", "BL8390")
    sandbox.orbainfo({"sas_enclosure_max": "4"})
    run, lines = probe_lines(sandbox, "enc_cache_get")
    assert lines == ["rc -1"], run
    assert run.logged("Failed to stat shared status file.")
    assert not sandbox.path("/run/orbasas/.encList").exists()


@pytest.mark.parametrize("content", [b"", b"x" * 31, b"\0" * 600], ids=["empty", "short", "no_trailer"])
def test_a_file_that_is_not_current_is_not_used(sandbox, content):
    sandbox.kernel("orba_hw_version", "BL8390")
    sandbox.write("/run/orbasas/.encSnapShot", content)
    run, lines = probe_lines(sandbox, "enc_file_get", "/run/orbasas/.encSnapShot")
    assert run.logged("ORBASAS: Cache header is not the newest version, not using cache.")
    assert lines[0] == "rc -1 one-block -1", run  # the fresh enumeration finds no head either


def made_up_slots(image_bytes, enclosures=16):
    """Slot counts for enclosures whose cache image is exactly image_bytes long: each enclosure is a
    24-byte node, a 224-byte record, 4 bytes a slot and its 4-byte id; the image ends in a 32-byte
    trailer."""
    slots, rest = divmod((image_bytes - 32) // 4 - 63 * enclosures, enclosures)
    assert 0 == image_bytes % 4 and 0 <= slots
    return [slots + 1] * rest + [slots] * (enclosures - rest)


def test_the_cache_holds_images_up_to_its_limit_and_keeps_the_old_one_past_it(sandbox):
    # 9216 fits the 9th buffer exactly, 9220 only the 10th and last, 10240 fills it; 10244 (images
    # are whole words) fits none: the update fails and the cache holds the last image it took.
    cache = sandbox.path("/run/orbasas/.encList")
    kept = None
    for size, taken in [(9216, True), (10244, False), (9220, True), (10240, True), (10244, False)]:
        run, lines = probe_lines(sandbox, "enc_cache_update_made_up", *made_up_slots(size))
        assert lines == ["rc 0" if taken else "rc -1"], (size, run)
        assert taken != run.logged("serialize too many times, exceed our default limit 10,"), (size, run)
        if taken:
            kept = cache.read_bytes()
            assert len(kept) == size
            run, lines = probe_lines(sandbox, "enc_file_get", "/run/orbasas/.encList")
            assert lines[0] == "rc 0 one-block 1", run
            encs = [line for line in lines[1:] if line.startswith("enc ")]
            assert len(encs) == 16 and encs[-1].startswith("enc 500e004aaaaaa00f "), lines
            last = made_up_slots(size)[-1]
            assert " disks " + " ".join(str(n) for n in range(1, last + 1)) + " ports" in encs[-1]
        assert cache.read_bytes() == kept, size
