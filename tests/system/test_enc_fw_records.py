"""The enclosure firmware-update records and lists through the probe: the update record's counts, the
fail list's sections, the need-update list computed from the attached enclosures and its file, the
private configuration copies under /run/orbasas, and each fixed name under a FIFO, a link and another
user's file."""

import pytest

from enc_world import DEFAULT_ADDR, DEFAULT_SN, MODULE_SN, EncWorld, patched, stored

HOST_ADDR = 0x500605b00d6c8a00
EXP_ADDR = 0x500e004aaaaaaa3f
UNIQUE = f"{EXP_ADDR:x}"
VICTIM = "/tmp/victim"
FAIL_LIST = "/var/encFWUpdateFailList"
RECORD = "/usr/orba/etc/encFWUpdateRecord"
NEED_LIST = "/run/orbasas/encFWNeedUpdateList"
SG_VPD = "/usr/orba/sbin/sg_vpd"


def shell_lines(sb, script, timeout=120):
    run = sb.run(["/bin/bash", "-c", script], timeout=timeout)
    return run, run.stdout.decode().splitlines()


def with_record_folder(sb):
    """/usr/orba/etc as a writable folder of the test, so the update record can be written."""
    folder = sb.base / "usr-orba-etc"
    folder.mkdir(exist_ok=True)
    sb.bind("/usr/orba/etc", folder, writable=True)
    return folder


def head_with_unit(sb, rev="0208", info=None):
    """A BL8390 head with one QK4925sas (target firmware 0209) below its 4e port running rev."""
    world = EncWorld(sb, platform="BL8390", info=info or {"sas_enclosure_max": "4"})
    host = world.host(0, "ORBA3216-12i4e", HOST_ADDR)
    world.qk4925(host, EXP_ADDR, first_disk=13, disks=2).rev = rev
    return world.build()


def section(unique, enc, model, target, state=None):
    text = f"[{unique}]\nencID={enc}\nmodelName={model}\nfwTarVer={target}\n"
    return text + (f"recordState={state}\n" if state is not None else "")


# ---- the update record

def test_record_counts_attempts_per_target_and_in_all(sandbox):
    folder = with_record_folder(sandbox)
    run, lines = shell_lines(sandbox, f"""
        P=/probe/orba_probe
        $P enc_fw_record_get {UNIQUE}
        $P enc_fw_record_set {UNIQUE} 209; $P enc_fw_record_get {UNIQUE}
        $P enc_fw_record_set {UNIQUE} 209; $P enc_fw_record_get {UNIQUE}; $P enc_fw_record_check {UNIQUE} 209
        $P enc_fw_record_set {UNIQUE} 20a; $P enc_fw_record_get {UNIQUE}; $P enc_fw_record_check {UNIQUE} 209
        $P enc_fw_record_set 500e004bbbbbbb3f 209; $P enc_fw_record_get {UNIQUE}
        stat -c '%u %a' {RECORD}""")
    assert lines == ["rc 0 times 0 total 0 target 0",
                     "rc 0", "rc 1 times 1 total 1 target 209",
                     "rc 0", "rc 1 times 2 total 2 target 209", "rc 0 state 1",
                     "rc 0", "rc 1 times 1 total 3 target 20a", "rc 0 state 0",
                     "rc 0", "rc 1 times 1 total 3 target 20a",
                     "0 644"], run
    text = (folder / "encFWUpdateRecord").read_text()
    assert text.count(f"[{UNIQUE}]") == 1 and "[500e004bbbbbbb3f]" in text
    assert sorted(p.name for p in folder.iterdir()) == ["encFWUpdateRecord"]


def test_a_broken_record_starts_the_counts_afresh_and_keeps_the_other_sections(sandbox):
    folder = with_record_folder(sandbox)
    (folder / "encFWUpdateRecord").write_text(
        "# kept\n[500e004bbbbbbb3f]\nupdate_times=4\nupdate_times_total=9\nupdate_target_version=209\n"
        f"[{UNIQUE}]\nupdate_times=many\nupdate_times_total=5\nupdate_target_version=209\n")
    run, lines = shell_lines(sandbox, f"/probe/orba_probe enc_fw_record_get {UNIQUE}; "
                                      f"/probe/orba_probe enc_fw_record_set {UNIQUE} 209; "
                                      f"/probe/orba_probe enc_fw_record_get {UNIQUE}; "
                                      "/probe/orba_probe enc_fw_record_get 500e004bbbbbbb3f")
    assert lines == ["rc 0 times -7 total -7 target 7", "rc 0", "rc 1 times 1 total 1 target 209",
                     "rc 1 times 4 total 9 target 209"], run
    assert run.logged("Failed to covert many to int")
    assert (folder / "encFWUpdateRecord").read_text().startswith("# kept\n[500e004bbbbbbb3f]\n")


def test_a_record_that_cannot_be_written_fails_and_is_logged(sandbox):
    # No writable /usr/orba/etc: the host's read-only /usr.
    run, lines = shell_lines(sandbox, f"/probe/orba_probe enc_fw_record_set {UNIQUE} 209")
    assert lines == ["rc -1"], run
    assert run.logged("Failed to set enclosure firmware record into file")


# ---- the fail list

def test_a_fail_list_of_two_sections_and_one_without_record_state(sandbox):
    text = (section(UNIQUE, 1, "QK4925sas", "209", 2) + section("500e004bbbbbbb3f", 2, "QK7583sas", "209", 0)
            + section("500e004ccccccc3f", 3, "QK4925sas", "209"))
    run, lines = shell_lines(sandbox, f"cat > {FAIL_LIST} <<'EOF'\n{text}EOF\n"
                                      "/probe/orba_probe enc_fw_list fail; /probe/orba_probe enc_fw_list failed; "
                                      "/probe/orba_probe enc_fw_fail_exist")
    assert lines == ["rc 0",
                     f"node {UNIQUE} enc 1 model QK4925sas target 209 state 2",
                     "node 500e004bbbbbbb3f enc 2 model QK7583sas target 209 state 0",
                     "rc 0",
                     f"node {UNIQUE} enc 1 model QK4925sas target 209 state 2",
                     "1"], run
    assert run.logged("Failed to get value of recordState")


def test_no_fail_list_is_an_empty_list(sandbox):
    run, lines = shell_lines(sandbox, "/probe/orba_probe enc_fw_list fail; /probe/orba_probe enc_fw_fail_exist")
    assert lines == ["rc 0", "0"], run


def test_a_fail_list_section_is_added_once_and_then_replaced(sandbox):
    run, lines = shell_lines(sandbox, f"""
        printf '; cleared by the service\\n[500e004bbbbbbb3f]\\nencID=2\\nmodelName=QK7583sas\\nfwTarVer=209\\nrecordState=2\\n' > {FAIL_LIST}
        /probe/orba_probe enc_fw_fail_set {UNIQUE} 1 QK4925sas 209 2
        /probe/orba_probe enc_fw_fail_set {UNIQUE} 1 QK4925sas 20a 2
        /probe/orba_probe enc_fw_list fail
        grep -c '^\\[' {FAIL_LIST}; head -1 {FAIL_LIST}; stat -c '%u %a' {FAIL_LIST}; ls /var""")
    assert lines == ["rc 0", "rc 0", "rc 0",
                     "node 500e004bbbbbbb3f enc 2 model QK7583sas target 209 state 2",
                     f"node {UNIQUE} enc 1 model QK4925sas target 20a state 2",
                     "2", "; cleared by the service", "0 644", "encFWUpdateFailList", "lib", "log", "run"], run


# ---- the need-update list

@pytest.mark.parametrize("rev, expected", [
    ("0208", [f"node {UNIQUE} enc 1 model QK4925sas target 209 state 0"]),
    ("0209", []),
])
def test_the_need_update_list_holds_the_units_off_their_target(sandbox, rev, expected):
    head_with_unit(sandbox, rev=rev)
    run, lines = shell_lines(sandbox, "/probe/orba_probe enc_fw_list need")
    assert lines == ["rc 0"] + expected, run


def test_a_unit_reached_again_down_the_chain_is_listed_once(sandbox):
    # The unit below the second one answers with the first one's address: the walk down the cabling
    # comes back to the first unit, which must be neither listed nor updated a second time.
    second = 0x500e004aaaaaab3f
    world = EncWorld(sandbox, platform="BL8390", info={"sas_enclosure_max": "4"})
    host = world.host(0, "ORBA3216-12i4e", HOST_ADDR)
    first = world.qk4925(host, EXP_ADDR, first_disk=13, disks=2)
    first.rev = "0208"
    below = world.qk4925(first, second, disks=0)
    below.rev = "0208"
    world.qk4925(below, EXP_ADDR, disks=0).rev = "0208"
    world.build()
    run, lines = shell_lines(sandbox, "/probe/orba_probe enc_fw_list need")
    assert lines == ["rc 0", f"node {UNIQUE} enc 1 model QK4925sas target 209 state 0",
                     f"node {second:x} enc 2 model QK4925sas target 209 state 0"], run
    assert run.logged(f"find same enclosure {EXP_ADDR:x} in the chain again, probably unsupported topology"), run


def test_an_attempt_toward_the_target_marks_the_need_update_entry(sandbox):
    head_with_unit(sandbox)
    with_record_folder(sandbox)
    run, lines = shell_lines(sandbox, f"/probe/orba_probe enc_fw_record_set {UNIQUE} 209; "
                                      "/probe/orba_probe enc_fw_list need")
    assert lines == ["rc 0", "rc 0", f"node {UNIQUE} enc 1 model QK4925sas target 209 state 1"], run


def test_no_enclosure_count_gives_no_need_update_list(sandbox):
    head_with_unit(sandbox, info={"sas_enclosure_max": "0"})
    run, lines = shell_lines(sandbox, "/probe/orba_probe enc_fw_list need")
    assert lines == ["rc -1"], run


def test_the_need_update_file_is_written_whole_and_read_back(sandbox):
    head_with_unit(sandbox)
    run, lines = shell_lines(sandbox, "/probe/orba_probe enc_fw_need_cache_update; "
                                      "/probe/orba_probe enc_fw_list need_cache; ls -A /run/orbasas")
    assert lines[:3] == ["rc 0", "rc 0", f"node {UNIQUE} enc 1 model QK4925sas target 209 state 0"], run
    assert "encFWNeedUpdateList" in lines[3:] and not [l for l in lines[3:] if l.startswith("encFWNeedUpdateList.")]
    # The keys come in the order the writer's hash holds them.
    assert sorted(sandbox.read(NEED_LIST).decode().splitlines()) == sorted(
        section(UNIQUE, 1, "QK4925sas", "209", 0).splitlines())


def test_units_on_target_give_an_empty_need_update_file(sandbox):
    head_with_unit(sandbox, rev="0209")
    sandbox.write(NEED_LIST, section(UNIQUE, 1, "QK4925sas", "209", 0))
    run, lines = shell_lines(sandbox, "/probe/orba_probe enc_fw_need_cache_update")
    assert lines == ["rc 0"], run
    assert sandbox.read(NEED_LIST) == b""


def test_a_link_at_the_temporary_need_update_name_is_not_followed(sandbox):
    head_with_unit(sandbox)
    sandbox.write(VICTIM, "keep\n")
    run, lines = shell_lines(sandbox, f"mkdir -p /run/orbasas; ln -s {VICTIM} \"{NEED_LIST}.$(printf '%4d' $$)\"; "
                                      "exec /probe/orba_probe enc_fw_need_cache_update")
    assert lines == ["rc 0"], run
    assert sandbox.read(VICTIM) == b"keep\n"
    assert [p.name for p in sandbox.path("/run/orbasas").iterdir() if p.name.startswith("encFWNeedUpdateList.")] == []


# ---- hostile files at the fixed names

PLANT = {
    "fifo": "mkfifo {name}",
    "link": "ln -s " + VICTIM + " {name}",
    "foreign": "cp " + VICTIM + " {name} && chown 1000:1000 {name}",
}


def plant(kind, name):
    return f"mkdir -p $(dirname {name}) && " + PLANT[kind].format(name=name)


@pytest.mark.parametrize("kind", sorted(PLANT))
def test_a_planted_fail_list_is_neither_read_nor_written_through(sandbox, kind):
    victim = section("500e004bbbbbbb3f", 2, "QK7583sas", "209", 2)
    sandbox.write(VICTIM, victim)
    run, lines = shell_lines(sandbox, f"{plant(kind, FAIL_LIST)}; "
                                      "timeout 30 /probe/orba_probe enc_fw_list fail; "
                                      "/probe/orba_probe enc_fw_fail_exist; "
                                      f"timeout 30 /probe/orba_probe enc_fw_fail_set {UNIQUE} 1 QK4925sas 209 2; "
                                      "/probe/orba_probe enc_fw_list fail; "
                                      f"stat -c '%F %u %a' {FAIL_LIST}", timeout=150)
    assert lines == ["rc 0", "0", "rc 0", "rc 0", f"node {UNIQUE} enc 1 model QK4925sas target 209 state 2",
                     "regular file 0 644"], run
    assert sandbox.read(VICTIM) == victim.encode()


@pytest.mark.parametrize("kind", sorted(PLANT))
def test_a_planted_record_is_neither_read_nor_written_through(sandbox, kind):
    folder = with_record_folder(sandbox)
    victim = f"[{UNIQUE}]\nupdate_times=5\nupdate_times_total=9\nupdate_target_version=209\n"
    sandbox.write(VICTIM, victim)
    run, lines = shell_lines(sandbox, f"{plant(kind, RECORD)}; "
                                      f"timeout 30 /probe/orba_probe enc_fw_record_get {UNIQUE}; "
                                      f"timeout 30 /probe/orba_probe enc_fw_record_set {UNIQUE} 209; "
                                      f"/probe/orba_probe enc_fw_record_get {UNIQUE}; "
                                      f"stat -c '%F %u %a' {RECORD}", timeout=150)
    assert lines == ["rc 0 times 0 total 0 target 0", "rc 0", "rc 1 times 1 total 1 target 209",
                     "regular file 0 644"], run
    assert sandbox.read(VICTIM) == victim.encode()
    assert sorted(p.name for p in folder.iterdir()) == ["encFWUpdateRecord"]


@pytest.mark.parametrize("kind", sorted(PLANT))
def test_a_planted_need_update_file_is_neither_read_nor_written_through(sandbox, kind):
    head_with_unit(sandbox)
    victim = section("500e004bbbbbbb3f", 2, "QK7583sas", "209", 0)
    sandbox.write(VICTIM, victim)
    run, lines = shell_lines(sandbox, f"{plant(kind, NEED_LIST)}; "
                                      "timeout 30 /probe/orba_probe enc_fw_list need_cache; "
                                      "timeout 30 /probe/orba_probe enc_fw_need_cache_update; "
                                      "/probe/orba_probe enc_fw_list need_cache; "
                                      f"stat -c '%F %u %a' {NEED_LIST}", timeout=150)
    assert lines == ["rc 0", "rc 0", "rc 0", f"node {UNIQUE} enc 1 model QK4925sas target 209 state 0",
                     "regular file 0 644"], run
    assert sandbox.read(VICTIM) == victim.encode()


# ---- root's own files whatever their mode and links

# Root's file as a run under umask 002 or a snapshot's second name leaves it: still the system's own.
LOOSE = {
    "0664": "chmod 0664 {name}",
    "second link": "ln {name} {name}.snapshot",
}


def loosen(kind, name):
    return LOOSE[kind].format(name=name)


@pytest.mark.parametrize("kind", sorted(LOOSE))
def test_roots_fail_list_is_read_and_its_sections_kept_whatever_its_mode_and_links(sandbox, kind):
    earlier = section("500e004bbbbbbb3f", 2, "QK7583sas", "209", 2)
    run, lines = shell_lines(sandbox, f"""
        cat > {FAIL_LIST} <<'EOF'\n{earlier}EOF
        cp {FAIL_LIST} /tmp/earlier; {loosen(kind, FAIL_LIST)}
        /probe/orba_probe enc_fw_list fail; /probe/orba_probe enc_fw_fail_exist
        /probe/orba_probe enc_fw_fail_set {UNIQUE} 1 QK4925sas 209 2; /probe/orba_probe enc_fw_list fail
        stat -c '%a %h' {FAIL_LIST}; cmp -s {FAIL_LIST}.snapshot /tmp/earlier && echo snapshot kept""")
    assert lines == ["rc 0", "node 500e004bbbbbbb3f enc 2 model QK7583sas target 209 state 2", "1",
                     "rc 0", "rc 0", "node 500e004bbbbbbb3f enc 2 model QK7583sas target 209 state 2",
                     f"node {UNIQUE} enc 1 model QK4925sas target 209 state 2", "644 1",
                     *(["snapshot kept"] if kind == "second link" else [])], run


@pytest.mark.parametrize("kind", sorted(LOOSE))
def test_roots_record_is_read_and_its_sections_kept_whatever_its_mode_and_links(sandbox, kind):
    folder = with_record_folder(sandbox)
    earlier = (f"[{UNIQUE}]\nupdate_times=5\nupdate_times_total=9\nupdate_target_version=209\n"
               "[500e004bbbbbbb3f]\nupdate_times=1\nupdate_times_total=1\nupdate_target_version=20a\n")
    (folder / "encFWUpdateRecord").write_text(earlier)
    run, lines = shell_lines(sandbox, f"""
        {loosen(kind, RECORD)}
        /probe/orba_probe enc_fw_record_get {UNIQUE}; /probe/orba_probe enc_fw_record_check {UNIQUE} 209
        /probe/orba_probe enc_fw_record_set {UNIQUE} 209; /probe/orba_probe enc_fw_record_get {UNIQUE}
        /probe/orba_probe enc_fw_record_get 500e004bbbbbbb3f; stat -c '%a %h' {RECORD}""")
    assert lines == ["rc 1 times 5 total 9 target 209", "rc 0 state 1", "rc 0", "rc 1 times 6 total 10 target 209",
                     "rc 1 times 1 total 1 target 20a", "644 1"], run
    if kind == "second link":
        assert (folder / "encFWUpdateRecord.snapshot").read_text() == earlier


@pytest.mark.parametrize("kind", sorted(LOOSE))
def test_roots_need_update_file_is_read_whatever_its_mode_and_links(sandbox, kind):
    sandbox.write(NEED_LIST, section(UNIQUE, 1, "QK4925sas", "209", 0))
    run, lines = shell_lines(sandbox, f"{loosen(kind, NEED_LIST)}; /probe/orba_probe enc_fw_list need_cache")
    assert lines == ["rc 0", f"node {UNIQUE} enc 1 model QK4925sas target 209 state 0"], run


# ---- the private configuration copy

def config_image():
    image = bytearray((i * 7 + 1) & 0xff for i in range(2048))
    image[16:24] = stored(DEFAULT_ADDR)
    image[512:520] = stored(DEFAULT_ADDR)
    image[101:114] = DEFAULT_SN
    return bytes(image)


def prepare(sandbox, expander_id=8, before=""):
    run, lines = shell_lines(sandbox, f"{before}/probe/orba_probe enc_fw_config_prepare /patch/unit.bin {UNIQUE} sg0 "
                                      f"{expander_id} Orbalith-QK4925sas; "
                                      "ls -A /run/orbasas | grep -vx '[.]encFWConfigCopy[.]lock'")
    return run, lines


COPY = f"/run/orbasas/{UNIQUE}_unit.bin"


def test_the_private_copy_carries_the_address_and_serial_and_goes_afterwards(sandbox):
    image = config_image()
    sandbox.write("/patch/unit.bin", image)
    sandbox.tool(SG_VPD, stdout="VPD INQUIRY: Unit serial number page\n  Unit serial number: Q9X4471200835\n")
    run, lines = prepare(sandbox)
    assert lines[:2] == [f"rc 0 path {COPY}", "mode 600 uid 0"], run
    assert bytes.fromhex(lines[2][len("bytes "):]) == patched(image, EXP_ADDR, MODULE_SN, at=(16, 512))
    assert lines[3:] == [], run
    assert [c.args for c in sandbox.tool_calls(SG_VPD)] == [["--page", "sn", "/dev/sg0"]]
    assert sandbox.read("/patch/unit.bin") == image


def test_a_slave_expander_takes_the_image_as_it_is(sandbox):
    image = config_image()
    sandbox.write("/patch/unit.bin", image)
    sandbox.tool(SG_VPD, stdout="  Unit serial number: Q9X4471200835\n")
    run, lines = prepare(sandbox, expander_id=14)
    assert lines[0] == f"rc 0 path {COPY}", run
    assert bytes.fromhex(lines[2][len("bytes "):]) == image
    assert run.logged("Orbalith-QK4925sas no need to modify binary")
    assert sandbox.tool_count(SG_VPD) == 0


# The snippet's parent is the tool: killed after a serial line that a signal cut short.
KILLED_SG_VPD = {"sh": "printf '  Unit serial number: Q9X44\\n'; kill -KILL \"$PPID\""}


def test_a_serial_read_from_a_killed_sg_vpd_is_no_serial_and_the_next_read_counts(sandbox):
    image = config_image()
    sandbox.write("/patch/unit.bin", image)
    sandbox.tool(SG_VPD, answers=[KILLED_SG_VPD, {"stdout": "  Unit serial number: Q9X4471200835\n"}])
    run, lines = prepare(sandbox)
    assert lines[0] == f"rc 0 path {COPY}", run
    assert bytes.fromhex(lines[2][len("bytes "):]) == patched(image, EXP_ADDR, MODULE_SN, at=(16, 512)), run
    assert sandbox.tool_count(SG_VPD) == 2


@pytest.mark.parametrize("case", ["no serial", "killed", "address at offset 0", "no image", "leftover link",
                                  "leftover fifo"])
def test_a_failed_preparation_leaves_no_copy(sandbox, case):
    image = bytearray(config_image())
    before = ""
    if case == "address at offset 0":
        image[0:8] = stored(DEFAULT_ADDR)
    sandbox.write(VICTIM, "keep\n")
    if case != "no image":
        sandbox.write("/patch/unit.bin", bytes(image))
    if case == "leftover link":
        before = f"mkdir -p /run/orbasas; ln -s {VICTIM} {COPY}; "
    if case == "leftover fifo":
        before = f"mkdir -p /run/orbasas; mkfifo {COPY}; "
    if case == "killed":
        sandbox.tool(SG_VPD, **KILLED_SG_VPD)
    else:
        sandbox.tool(SG_VPD, exit=1 if case == "no serial" else 0,
                     stdout="" if case == "no serial" else "  Unit serial number: Q9X4471200835\n")
    run, lines = prepare(sandbox, before=before)
    if case.startswith("leftover"):
        # A leftover at the name is replaced by this run's own copy, never written through.
        assert lines[0] == f"rc 0 path {COPY}", run
        assert bytes.fromhex(lines[2][len("bytes "):]) == patched(bytes(image), EXP_ADDR, MODULE_SN, at=(16, 512))
        assert lines[3:] == [], run
    else:
        assert lines == ["rc -1 path "], run
        assert run.logged(f"Failed to prepare individual config binary of {UNIQUE}")
    assert sandbox.read(VICTIM) == b"keep\n"
    if case in ("no serial", "killed"):
        assert sandbox.tool_count(SG_VPD) == 10


# ---- a second writer and a failing disk

def test_writers_at_once_lose_no_attempt(sandbox):
    folder = with_record_folder(sandbox)
    run, lines = shell_lines(sandbox, f"""
        for i in $(seq 1 8); do /probe/orba_probe enc_fw_record_set {UNIQUE} 209 > /dev/null & done
        for i in $(seq 1 8); do /probe/orba_probe enc_fw_fail_set 500e004a0000$(printf %04x $i) $i QK4925sas 209 2 > /dev/null & done
        wait
        /probe/orba_probe enc_fw_record_get {UNIQUE}; /probe/orba_probe enc_fw_list fail | grep -c '^node'""",
                             timeout=300)
    assert lines == ["rc 1 times 8 total 8 target 209", "8"], run
    assert sorted(p.name for p in folder.iterdir()) == ["encFWUpdateRecord"]


@pytest.mark.parametrize("existing", [False, True])
def test_a_fail_list_on_a_read_only_disk_fails_and_stays_as_it_was(sandbox, existing):
    setup = f"echo '{section('500e004bbbbbbb3f', 2, 'QK7583sas', '209', 2)}' > {FAIL_LIST}; " if existing else ""
    run, lines = shell_lines(sandbox, f"mount -t tmpfs tmpfs /var && {setup}mount -o remount,ro /var && "
                                      f"/probe/orba_probe enc_fw_fail_set {UNIQUE} 1 QK4925sas 209 2; "
                                      "/probe/orba_probe enc_fw_list fail")
    assert lines[0] == "rc -1", run
    assert run.logged("Failed to add section")
    assert lines[1:] == ["rc 0"] + (["node 500e004bbbbbbb3f enc 2 model QK7583sas target 209 state 2"]
                                    if existing else []), run


def test_a_huge_fail_list_is_refused_not_read_whole(sandbox):
    run, lines = shell_lines(sandbox, f"head -c 3000000 /dev/zero | tr '\\0' '[' > {FAIL_LIST}; "
                                      "/probe/orba_probe enc_fw_list fail; "
                                      f"/probe/orba_probe enc_fw_fail_set {UNIQUE} 1 QK4925sas 209 2; "
                                      f"stat -c %s {FAIL_LIST}")
    # Unreadable is not empty: the caller cannot tell the earlier failures, and the file is kept.
    assert lines == ["rc -1", "rc -1", "3000000"], run
    assert run.logged(f"Failed to enum sections from {FAIL_LIST}")


def test_a_folder_at_the_fail_list_name_is_no_list_and_is_left_alone(sandbox):
    run, lines = shell_lines(sandbox, f"mkdir {FAIL_LIST} && touch {FAIL_LIST}/keep; "
                                      "/probe/orba_probe enc_fw_list fail; /probe/orba_probe enc_fw_fail_exist; "
                                      f"/probe/orba_probe enc_fw_fail_set {UNIQUE} 1 QK4925sas 209 2; "
                                      f"ls {FAIL_LIST}")
    assert lines == ["rc 0", "0", "rc -1", "keep"], run


def test_a_lock_held_for_good_delays_a_record_but_never_stops_it(sandbox):
    with_record_folder(sandbox)
    lock = "/run/orbasas/.encFWRecords.lock"
    run, lines = shell_lines(sandbox, f"""
        mkdir -p /run/orbasas
        ( flock 9; touch /tmp/held; exec sleep 600 ) 9> {lock} &
        while [ ! -e /tmp/held ]; do sleep 0.1; done
        timeout 250 /probe/orba_probe enc_fw_record_set {UNIQUE} 209; echo exit $?
        /probe/orba_probe enc_fw_record_get {UNIQUE}
        kill %1""", timeout=400)
    assert lines == ["rc 0", "exit 0", "rc 1 times 1 total 1 target 209"], run
