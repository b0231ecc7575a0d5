"""The upgrade's expansion-enclosure step end to end: the test build of updater at /patch/updater on
the ordinary upgrade world of a SAS model (a BL8390 head with one QK4925sas below its 4e port, the
patch's orba_sas_exp_fw/QK4925sas images, an sg_vpd stand-in), the expander's SES device the
scripted one of the test build. The device keeps what each WRITE BUFFER brought
(write_buffer.record.json) and, when the case asks, reports a new revision once it took the firmware.
The shipped program on the same world reads no fixture."""

import os

import pytest

import failing_device
import fuse_world
import upgrade_world as world
from enc_world import DEFAULT_ADDR, DEFAULT_SN, MODULE_SN, EncWorld, patched, stored

UPDATER = "/patch/updater"
HOST_ADDR = 0x500605b00d6c8a00
EXP_ADDR = 0x500e004aaaaaaa3f
UNIQUE = f"{EXP_ADDR:x}"
SECOND_ADDR = 0x500e004bbbbbbb3f
SG_VPD = "/usr/orba/sbin/sg_vpd"
FAIL_LIST = "/var/encFWUpdateFailList"
MARKER = "/volume1/orba_exp_fw_updated"
FW_DIR = "/patch/orba_sas_exp_fw"
FIRMWARE = bytes((i * 31 + 5) & 0xff for i in range(3000))
SERIAL_LINE = "VPD INQUIRY: Unit serial number page\n  Unit serial number: Q9X4471200835\n"


def config_image():
    image = bytearray((i * 7 + 1) & 0xff for i in range(2048))
    image[16:24] = stored(DEFAULT_ADDR)
    image[101:114] = DEFAULT_SN
    return bytes(image)


class Enclosures:
    """The sandbox as a SAS model's upgrade: the world, its expanders and the folders that persist."""

    def __init__(self, sb, rev="0208", second=None, product="QK4925sas", sg_vpd=True):
        self.sb = sb
        world.ordinary(sb)
        sb.orbainfo({"unique": world.MODEL, "supportsas": "yes", "sas_enclosure_max": "4"})
        self.enc = EncWorld(sb, platform="BL8390")
        host = self.enc.host(0, "ORBA3216-12i4e", HOST_ADDR)
        self.first = self.enc.qk4925(host, EXP_ADDR, first_disk=13, disks=2, product=product)
        self.first.rev = rev
        self.second = None
        if second is not None:
            self.second = self.enc.qk4925(self.first, SECOND_ADDR, first_disk=25, disks=2)
            self.second.rev = second
        if sg_vpd:
            sb.tool(SG_VPD, stdout=SERIAL_LINE)
        self.images()
        # The update record and the fail list outlive a run, as on the target.
        etc = sb.base / "usr-orba-etc"
        etc.mkdir(exist_ok=True)
        sb.bind("/usr/orba/etc", etc, writable=True)
        self.var = sb.base / "var-kept"
        (self.var / "lib").mkdir(parents=True, exist_ok=True)
        if not (self.var / "run").is_symlink():
            (self.var / "run").symlink_to("../run")
        sb.bind("/var", self.var, writable=True)
        sb.bind("/var/log", sb.base / "var" / "log", writable=True)
        self.etc = etc
        sb.test_build = True

    def images(self, folder="QK4925sas", firmware=FIRMWARE, config=None):
        self.sb.write(f"{FW_DIR}/{folder}/sas3xfw.fw", firmware)
        self.sb.write(f"{FW_DIR}/{folder}/unit.bin", config_image() if config is None else config)

    def build(self):
        self.enc.build()
        self.sb.fake_fixture("smp", self.enc.script())
        return self

    def run(self, *args):
        return self.sb.run([UPDATER, *args], timeout=600)

    def chunks(self):
        return [dict(c, bytes=bytes.fromhex(c["bytes"])) for c in self.sb.fake_record("write_buffer") or []]

    def fail_list(self):
        path = self.var / "encFWUpdateFailList"
        return path.read_text() if path.exists() else None

    def record(self):
        path = self.etc / "encFWUpdateRecord"
        return path.read_text() if path.exists() else None

    def private_copies(self):
        folder = self.sb.path("/run/orbasas")
        return sorted(p.name for p in folder.iterdir() if p.name.endswith("_unit.bin")) if folder.exists() else []


def final_line(letter, code):
    return f"{letter}:{-code}"



def fault(exp, chunk, category=0, timeout=False):
    exp.faults.setdefault("write_buffer_faults", []).append(
        {"chunk": chunk, "category": category, "timeout": timeout})


def section(unique, enc=1, model="QK4925sas", target="209", state=2):
    return f"[{unique}]\nencID={enc}\nmodelName={model}\nfwTarVer={target}\nrecordState={state}\n"


def failed_sections(e):
    """The fail list's sections as {unique: recordState} (None: no file, "folder": a folder there)."""
    if (e.var / "encFWUpdateFailList").is_dir():
        return "folder"
    text = e.fail_list()
    if text is None:
        return None
    out, name = {}, None
    for line in text.splitlines():
        if line.startswith("["):
            name = line.strip("[]")
        elif line.startswith("recordState="):
            out[name] = int(line.split("=", 1)[1])
    return out


# ---- the arrangements of the table

def up_to_date(e):
    e.first.rev = "0209"


def patch_sg_vpd(e):
    """No sg_vpd on the system: the patch's copy is installed and reads the serials."""
    e.sb.write(f"{FW_DIR}/sg_vpd", f"#!/bin/sh\nprintf '%s' '{SERIAL_LINE}'\n")
    e.sb.path(f"{FW_DIR}/sg_vpd").chmod(0o755)
    sbin = e.sb.base / "usr-orba-sbin"
    sbin.mkdir(exist_ok=True)
    e.sb.bind("/usr/orba/sbin", sbin, writable=True)


def installed_sg_vpd_is_the_patchs(e, run):
    assert run.logged(f"Updating config of {UNIQUE}, using /run/orbasas/{UNIQUE}_unit.bin")
    assert e.chunks()[1]["bytes"] == patched(config_image(), EXP_ADDR, MODULE_SN), "its serial was read"
    assert (e.sb.base / "usr-orba-sbin" / "sg_vpd").read_bytes() == e.sb.read(f"{FW_DIR}/sg_vpd")


def no_unit_bin(e):
    e.sb.path(f"{FW_DIR}/QK4925sas/unit.bin").unlink()


def nothing_copied(e, run):
    assert not run.logged("Failed to copy config binary to /run/orbasas/")
    assert e.sb.tool_count(SG_VPD) == 0, "no serial read for a copy never made"


def no_flash(e):
    e.sb.write("/patch/noflashupdate", b"")
    fault(e.first, 1, category=2)


def never_rolled_back(e, run):
    assert not run.logged("Restoring [")


def earlier_section(e):
    up_to_date(e)
    e.earlier = section(UNIQUE, state=2) + section("500e004ccccccc3f", enc=2, state=0)
    (e.var / "encFWUpdateFailList").write_text(e.earlier)


def earlier_section_unchanged(e, run):
    assert e.fail_list() == e.earlier


def earlier_section_group_writable(e):
    """The list as a run under umask 002 left it."""
    earlier_section(e)
    (e.var / "encFWUpdateFailList").chmod(0o664)


def earlier_section_linked_and_unit_fails(e):
    """Another enclosure's section of an earlier run, the list with a second name (a snapshot's), and
    this run's update failing: the section is added beside the earlier one."""
    fault(e.first, 1, category=2)
    e.earlier = section("500e004ccccccc3f", enc=2, state=0)
    (e.var / "encFWUpdateFailList").write_text(e.earlier)
    os.link(e.var / "encFWUpdateFailList", e.var / "lib" / "encFWUpdateFailList.snapshot")


def snapshot_kept(e, run):
    assert (e.var / "lib" / "encFWUpdateFailList.snapshot").read_text() == e.earlier, "no name written through"
    st = (e.var / "encFWUpdateFailList").stat()
    assert (st.st_mode & 0o7777, st.st_nlink) == (0o644, 1)


def fail_list_unwritable(e):
    fault(e.first, 1, category=2)
    (e.var / "encFWUpdateFailList").mkdir()
    (e.var / "encFWUpdateFailList" / "keep").write_text("")


def fail_list_left_alone(e, run):
    assert sorted(p.name for p in (e.var / "encFWUpdateFailList").iterdir()) == ["keep"]


def empty_firmware(e):
    e.images(firmware=b"")


def climbing_model(e):
    """An expander whose product id still starts as its model's but would lead out of the firmware
    folder, with images waiting there."""
    e.first.product = "QK4925sas/../../x"
    e.sb.write("/patch/x/sas3xfw.fw", FIRMWARE)
    e.sb.write("/patch/x/unit.bin", config_image())


def second_fails(e):
    e.second = e.enc.qk4925(e.first, SECOND_ADDR, first_disk=25, disks=2)
    e.second.rev = "0208"
    fault(e.second, 1, category=11)


def room_for_one_unit(e):
    """Room for one expansion unit: of two chained units off their target, the walk from the head
    reaches the first alone."""
    e.sb.orbainfo({"unique": world.MODEL, "supportsas": "yes", "sas_enclosure_max": "1"})
    e.second = e.enc.qk4925(e.first, SECOND_ADDR, first_disk=25, disks=2)
    e.second.rev = "0208"


def record_sections(e):
    """The update record as {unique: (update_times, update_times_total, update_target_version)}."""
    out, name = {}, None
    for line in (e.record() or "").splitlines():
        if line.startswith("["):
            name, out[line.strip("[]")] = line.strip("[]"), {}
        elif "=" in line:
            key, value = line.split("=", 1)
            out[name][key] = value
    return {k: (int(v["update_times"]), int(v["update_times_total"]), v["update_target_version"])
            for k, v in out.items()}


def first_updated_and_both_recorded(e, run):
    assert record_sections(e) == {UNIQUE: (1, 1, "209"), f"{SECOND_ADDR:x}": (1, 1, "209")}


def downloaded_bytes(e, run):
    chunks = e.chunks()
    assert chunks[0]["bytes"] == FIRMWARE
    assert chunks[1]["bytes"] == patched(config_image(), EXP_ADDR, MODULE_SN)
    assert record_sections(e) == {UNIQUE: (1, 1, "209")}
    assert run.logged(f"Updating FW of {UNIQUE}, using {FW_DIR}/QK4925sas/sas3xfw.fw")
    assert run.logged(f"Updating config of {UNIQUE}, using /run/orbasas/{UNIQUE}_unit.bin")
    assert [c.args for c in e.sb.tool_calls(SG_VPD)] == [["--page", "sn", "/dev/sg0"]]


def only_first_recorded(e, run):
    assert record_sections(e) == {UNIQUE: (1, 1, "209")}


def nothing_recorded(e, run):
    assert e.record() is None


SG0_BOTH = [("/dev/sg0", 0), ("/dev/sg0", 1)]
FAULT_LINES = {
    (1, 2): "Write buffer failed, device not ready, device:/dev/sg0[0x",
    (2, 5): "bad field in Write buffer cdb, device:/dev/sg0[0x",
    (1, 6): "Write buffer not done, unit attention, device:/dev/sg0[0x",
    (2, 9): "Write buffer command not supported, device:/dev/sg0[0x",
    (1, 11): "Write buffer, aborted command, device:/dev/sg0[0x",
    (2, 33): "Write buffer failed res=33, device:/dev/sg0[0x",
}


def fault_row(chunk, category):
    def arrange(e):
        fault(e.first, chunk, category=0 if 33 == category else category, timeout=33 == category)
    step = "fw" if 1 == chunk else "config"
    return (f"chunk {chunk} category {category}", arrange, [], 66, "P", SG0_BOTH[:chunk - 1], False, {UNIQUE: 2},
            [FAULT_LINES[(chunk, category)], f"Failed to update {step} of {UNIQUE}",
             "List of update failed expansions is found"], None)


# name, arrangement, arguments, code, final letter, chunks taken (node, buffer id), marker, fail list
# ({unique: recordState}, None: no file), lines logged, a further check
CASES = [
    ("0208 downloaded", None, [], 0, "R", SG0_BOTH, True, None, [f"Create a file tag: {MARKER}"], downloaded_bytes),
    ("0209 nothing sent", up_to_date, [], 0, "R", [], True, None, [], nothing_recorded),
    *[fault_row(chunk, category) for chunk, category in FAULT_LINES],
    ("no unit.bin", no_unit_bin, [], 66, "P", [], False, {UNIQUE: 2},
     ["Configuration binary of QK4925sas doesn't exist", "Failed to find required binary"], nothing_copied),
    ("sg_vpd from the patch", patch_sg_vpd, [], 0, "R", SG0_BOTH, True, None, [], installed_sg_vpd_is_the_patchs),
    ("no sg_vpd anywhere", lambda e: None, [], 66, "P", [], False, None,
     [f"Failed to copy {FW_DIR}/sg_vpd to {SG_VPD}"], nothing_recorded),
    ("noflashupdate", no_flash, [], 66, "A", [], False, {UNIQUE: 2}, ["==== Skip flash update ===="],
     never_rolled_back),
    ("small update", None, ["-r", "/volume1"], 0, "R", [], False, None, [], nothing_recorded),
    ("earlier run's section", earlier_section, [], 66, "P", [], False, {UNIQUE: 2, "500e004ccccccc3f": 0},
     ["List of update failed expansions is found"], earlier_section_unchanged),
    ("earlier run's section at 0664", earlier_section_group_writable, [], 66, "P", [], False,
     {UNIQUE: 2, "500e004ccccccc3f": 0}, ["List of update failed expansions is found"], earlier_section_unchanged),
    ("earlier run's section with a second link", earlier_section_linked_and_unit_fails, [], 66, "P", [], False,
     {"500e004ccccccc3f": 0, UNIQUE: 2}, [f"Failed to update fw of {UNIQUE}"], snapshot_kept),
    ("fail list unwritable", fail_list_unwritable, [], 66, "P", [], False, "folder",
     [f"Failed to add update fail enclosure of {UNIQUE} into file",
      "Internal function error when updating enclosure's firmware"], fail_list_left_alone),
    ("empty firmware image", empty_firmware, [], 66, "P", [], False, {UNIQUE: 2},
     [f"failed to read from firmware file:{FW_DIR}/QK4925sas/sas3xfw.fw[0x", f"Failed to update fw of {UNIQUE}"],
     None),
    ("product id climbing out", climbing_model, [], 66, "P", [], False, {UNIQUE: 2}, ["Failed to find required binary"],
     nothing_copied),
    ("enclosure max 1", room_for_one_unit, [], 0, "R", SG0_BOTH, True, None, [], only_first_recorded),
    ("second of two fails", second_fails, [], 66, "P", SG0_BOTH, False, {f"{SECOND_ADDR:x}": 2},
     ["Write buffer, aborted command, device:/dev/sg1[0x", f"Failed to update fw of {SECOND_ADDR:x}"],
     first_updated_and_both_recorded),
]


@pytest.mark.parametrize("name, arrange, args, code, letter, sent, marker, failed, lines, check", CASES,
                         ids=[c[0] for c in CASES])
def test_the_enclosure_step(sandbox, name, arrange, args, code, letter, sent, marker, failed, lines, check):
    e = Enclosures(sandbox, sg_vpd=name not in ("no sg_vpd anywhere", "sg_vpd from the patch"))
    if arrange is not None:
        arrange(e)
    e.build()
    run = e.run(*args)
    assert run.exit == code, run
    assert world.progress(sandbox) == ("R:0" if 0 == code else final_line(letter, code))
    assert [(c["node"], c["buffer_id"]) for c in e.chunks()] == sent, run
    assert all(0x0E == c["mode"] and 0 == c["offset"] for c in e.chunks())
    assert sandbox.exists(MARKER) == marker
    assert failed_sections(e) == failed, e.fail_list()
    for line in lines:
        assert run.logged(line), (line, run)
    assert e.private_copies() == [], "no private copy is left on any path"
    if 0 != code:
        assert sandbox.boot2.files() == sandbox.boot2.files_before(), "the boot partition is restored"
        assert world.update_log(sandbox)[-1] == f"Failed to accomplish the update! (errno = {code})"
    if check is not None:
        check(e, run)


@pytest.mark.parametrize("after, sent, times", [("0209", [], 1), ("0207", SG0_BOTH, 2)], ids=["target", "wrong"])
def test_the_revision_after_the_download_decides_the_next_run(sandbox, after, sent, times):
    e = Enclosures(sandbox)
    e.first.faults["rev_after_download"] = after
    e.build()
    first = e.run()
    assert first.exit == 0, first
    assert len(e.chunks()) == 2
    second = e.run()
    assert second.exit == 0, second
    assert [(c["node"], c["buffer_id"]) for c in e.chunks()] == sent, second
    assert record_sections(e) == {UNIQUE: (times, times, "209")}


# ---- the patch's sg_vpd

def big_sg_vpd():
    """A patch's sg_vpd of many pages whose serial line comes last: a copy cut anywhere short of its
    end reads no serial."""
    return ("#!/bin/sh\n# " + "x" * 65536 + f"\nprintf '%s' '{SERIAL_LINE}'\n").encode()


def with_patch_sg_vpd(sandbox, tool):
    e = Enclosures(sandbox, sg_vpd=False)
    patch_sg_vpd(e)
    sandbox.write(f"{FW_DIR}/sg_vpd", tool)
    sandbox.path(f"{FW_DIR}/sg_vpd").chmod(0o755)
    return e.build()


def test_a_copy_of_sg_vpd_that_a_full_disk_cuts_short_never_stands_at_its_name(sandbox):
    e = with_patch_sg_vpd(sandbox, big_sg_vpd())
    run = sandbox.run(["/bin/bash", "-c", f"""
        mount -t tmpfs -o size=16k,mode=0755 tmpfs /usr/orba/sbin || exit 1
        {UPDATER} > /dev/null 2>&1; echo "full $?"; ls -A /usr/orba/sbin
        mount -o remount,size=1m /usr/orba/sbin
        {UPDATER} > /dev/null 2>&1; echo "room $?"; ls -A /usr/orba/sbin
        cmp -s {SG_VPD} {FW_DIR}/sg_vpd && echo whole; stat -c '%a %u' {SG_VPD}"""], timeout=600)
    assert run.stdout.decode().splitlines() == ["full 66", "room 0", "sg_vpd", "whole", "755 0"], run
    assert run.logged(f"Failed to copy {FW_DIR}/sg_vpd to {SG_VPD}")
    assert e.chunks()[1]["bytes"] == patched(config_image(), EXP_ADDR, MODULE_SN), "the serial was read"
    assert failed_sections(e) is None


@pytest.mark.parametrize("fails", [True, False], ids=["device failing", "sound device"])
def test_a_copy_of_sg_vpd_whose_syncs_hear_nothing_stands_only_as_the_device_holds_it(sandbox, tmp_path, fails):
    """Every syncfs and fsync answering 0 unmade, as a kernel that hears no failed writeback of a tool's
    data: a copy the device lost would read back as nobody's file and never be replaced."""
    e = Enclosures(sandbox, sg_vpd=False)
    sandbox.write(f"{FW_DIR}/sg_vpd", big_sg_vpd())
    sandbox.path(f"{FW_DIR}/sg_vpd").chmod(0o755)
    sbin = tmp_path / "usr-orba-sbin"
    sbin.mkdir()
    disk = failing_device.failing_folder(sandbox, "/usr/orba/sbin", sbin, size_kb=1024)
    e.build()
    if fails:
        disk.fill_now()
    run = sandbox.run(["/bin/sh", "-c", "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /root/.unheard.trace "
                       f"-e trace=syncfs,fsync -e inject=syncfs,fsync:retval=0 {UPDATER}; echo \"run $?\"; sync"],
                      timeout=600)
    assert "(INJECTED)" in sandbox.read("/root/.unheard.trace").decode()
    if fails:
        assert run.stdout.decode().splitlines()[-1:] == ["run 66"], run
        assert any(t.startswith(f"{SG_VPD}.") and "is not on the device as copied [" in t for t in run.log_texts), run
        assert run.logged(f"Failed to copy {FW_DIR}/sg_vpd to {SG_VPD}"), run
        assert disk.on_device("sg_vpd") is None
    else:
        assert run.stdout.decode().splitlines()[-1:] == ["run 0"], run
        assert disk.on_device("sg_vpd") == big_sg_vpd()
    disk.healed()


# The system's own sg_vpd, whose look fails with EIO, may be there: the patch's never replaces it, and
# no serial is read through a tool that cannot be run.
@pytest.mark.skipif(not os.path.exists("/dev/fuse"), reason="the kernel offers no FUSE device here")
def test_an_sg_vpd_that_cannot_be_looked_at_is_never_replaced_and_fails_the_step(sandbox):
    e = Enclosures(sandbox, sg_vpd=False)
    patch_sg_vpd(e)
    (sandbox.base / "usr-orba-sbin" / "sg_vpd").write_bytes(OWN_SG_VPD)
    sandbox.bind("/opt/real-cp", "/usr/bin/cp")
    sandbox.tool("/bin/cp", exec=["/opt/real-cp"])
    e.build()
    run = fuse_world.failing_run(sandbox, SG_VPD, "ASAN_OPTIONS=detect_leaks=0 " + UPDATER, timeout=600)
    assert run.exit == 66, run
    looked = [t.startswith(f"Failed to look at {SG_VPD}, err=Input/output error") for t in run.log_texts]
    assert True in looked and looked.index(True) < run.log_texts.index(f"Failed to copy {FW_DIR}/sg_vpd to {SG_VPD}")
    assert not [c.args for c in sandbox.tool_calls("/bin/cp") if f"{FW_DIR}/sg_vpd" in c.args], "never copied"
    assert e.chunks() == [] and failed_sections(e) is None
    assert world.progress(sandbox) == final_line("P", 66)
    assert sandbox.boot2.files() == sandbox.boot2.files_before(), "the boot partition is restored"


OWN_SG_VPD = f"#!/bin/sh\necho \"$@\" >> /tmp/own-sg-vpd\nprintf '%s' '{SERIAL_LINE}'\n".encode()


@pytest.mark.parametrize("installed, replaced", [
    (b"", True),                        # the old copy's first write never got a block
    (big_sg_vpd()[:20480], True),       # cut short after some pages
    (OWN_SG_VPD, False),                # the system's own, shorter than the patch's
    (big_sg_vpd(), False),              # an earlier run's whole copy
    (big_sg_vpd()[:20480] + b"\n", False),  # not the patch's start: someone else's file
], ids=["empty", "cut short", "system's own", "whole copy", "other text"])
def test_only_a_cut_short_copy_of_the_patchs_sg_vpd_is_replaced(sandbox, installed, replaced):
    e = with_patch_sg_vpd(sandbox, big_sg_vpd())
    tool = sandbox.base / "usr-orba-sbin" / "sg_vpd"
    tool.write_bytes(installed)
    tool.chmod(0o755)
    # The temporary of a run killed before its rename: the next copy takes its room back.
    leftover = tool.parent / "sg_vpd.Q7xk2P"
    leftover.write_bytes(big_sg_vpd()[:8192])
    leftover.chmod(0o600)
    run = e.run()
    assert run.logged(f"{SG_VPD} is a cut-short copy of {FW_DIR}/sg_vpd, replacing it") == replaced, run
    assert tool.read_bytes() == (big_sg_vpd() if replaced else installed)
    assert tool.stat().st_mode & 0o7777 == 0o755
    assert sorted(p.name for p in tool.parent.iterdir() if p.name.startswith("sg_vpd")) == (
        ["sg_vpd"] if replaced else ["sg_vpd", "sg_vpd.Q7xk2P"])
    if installed in (OWN_SG_VPD, big_sg_vpd()) or replaced:
        assert run.exit == 0, run
        assert e.chunks()[1]["bytes"] == patched(config_image(), EXP_ADDR, MODULE_SN), "the serial was read"
        assert sandbox.exists("/tmp/own-sg-vpd") == (installed == OWN_SG_VPD)
    else:
        assert run.exit == 66, run


# ---- the shipped program

def test_the_shipped_program_reads_no_fixture_of_the_test_build(sandbox):
    e = Enclosures(sandbox)
    # A node no machine running the suite has: the shipped program talks to real devices.
    e.first.sg, e.first.sg_minor = "sg200", 200
    e.build()
    sandbox.test_build = False
    run = e.run()
    # Its SMP transport cannot talk to the /sys tree's expander, so it finds no enclosure to update;
    # the test build on the same world downloads (the table above).
    assert run.exit == 0, run
    for name in ("scsi", "smp", "write_buffer"):
        assert sandbox.fake_record(name) is None, name
    assert not run.logged(f"Updating FW of {UNIQUE}")
    assert sandbox.exists(MARKER)


def test_a_sas_model_without_enclosures_fails_without_a_head_and_passes_on_a_dual_head_model(sandbox):
    world.ordinary(sandbox)
    sandbox.kernel("orba_hw_version", "BL8390")
    sandbox.tool(SG_VPD, stdout=SERIAL_LINE)
    info = {"unique": world.MODEL, "supportsas": "yes", "sas_enclosure_max": "4"}

    sandbox.orbainfo(info)
    run = sandbox.run([UPDATER], timeout=600)
    assert run.exit == 66, run
    assert world.progress(sandbox) == final_line("P", 66)
    assert run.logged("Failed to get list of enclosure needed to be update")
    assert run.logged("Internal function error when updating enclosure's firmware")
    assert sandbox.boot2.files() == sandbox.boot2.files_before()
    assert not sandbox.exists(MARKER)

    # A dual-head model without an expander has nothing to update: the tag is made. (Its migration
    # copy, the next step, has no system partition to go to in this world.)
    sandbox.orbainfo(dict(info, support_dual_head="yes"))
    sandbox.path("/tmp/.not.dualhead").unlink()  # the first run's cached answer
    run = sandbox.run([UPDATER], timeout=600)
    assert run.logged(f"Create a file tag: {MARKER}"), run
    assert sandbox.exists(MARKER)
    assert not run.logged("Internal function error when updating enclosure's firmware")
    assert run.exit == 61 and run.logged("Failed to backup image"), run


# ---- two runs at once

def test_a_second_run_at_the_same_time_never_swaps_the_private_copy_under_the_first(sandbox):
    """While the first run's firmware download to the expander is under way, a second run prepares
    the copy of the same expander and stops in its serial read (sg_vpd), its copy half made. The first
    run's configuration download must still carry its own copy, and the second run's copy stays its own."""
    e = Enclosures(sandbox, sg_vpd=False)
    e.first.faults["write_buffer_faults"] = [{"chunk": 1, "hold_signal": "/tmp/a-held", "hold_until": "/tmp/a-go"}]
    sbin = sandbox.base / "usr-orba-sbin"
    sbin.mkdir(exist_ok=True)
    (sbin / "sg_vpd").write_text(
        "#!/bin/sh\n"
        "if [ -e /tmp/a-held ]; then\n"
        "  touch /tmp/b-window; i=0\n"
        "  while [ ! -e /tmp/b-go ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
        "fi\n"
        f"printf '%s' '{SERIAL_LINE}'\n")
    (sbin / "sg_vpd").chmod(0o755)
    sandbox.bind("/usr/orba/sbin", sbin, writable=True)
    e.build()
    run = sandbox.run(["/bin/bash", "-c", f"""
        {UPDATER} > /dev/null 2>&1 & a=$!
        i=0; while [ ! -e /tmp/a-held ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done
        /probe/orba_probe enc_fw_config_prepare {FW_DIR}/QK4925sas/unit.bin {UNIQUE} sg0 8 Orbalith-QK4925sas \\
            > /tmp/b.out & b=$!
        # The second run either reaches its serial read or waits for the copies' lock, holding it open.
        i=0; while [ ! -e /tmp/b-window ] && ! ls -l /proc/$b/fd 2>/dev/null | grep -q encFWConfigCopy.lock \
            && [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done
        touch /tmp/a-go; wait $a; echo "a $?"
        touch /tmp/b-go; wait $b; echo "b $?"
        cat /tmp/b.out"""], timeout=600)
    lines = run.stdout.decode().splitlines()
    expected = patched(config_image(), EXP_ADDR, MODULE_SN)
    assert [(c["node"], c["buffer_id"]) for c in e.chunks()] == SG0_BOTH, run
    assert e.chunks()[1]["bytes"] == expected, "the first run downloads its own copy"
    assert lines[:3] == ["a 0", "b 0", f"rc 0 path /run/orbasas/{UNIQUE}_unit.bin"], run
    assert bytes.fromhex(lines[4][len("bytes "):]) == expected, "the second run's copy is whole and its own"
    assert e.private_copies() == []
