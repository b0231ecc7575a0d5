"""A disk's temperature, SCT and identity through the probe in a sandbox: the scripted disks of the
SCSI fixture stand behind the device table, sg_raw and sg_sat_identify are stand-ins printing their
dumps, the attribute cache and the debug overrides are files at their fixed names."""

import pytest

import sandbox as sbmod
import smart_world as world
from hw_world import NvmeController, nvme_tool

needs_probe = pytest.mark.skipif(not (sbmod.BUILD_DIR / "tests/system/probe/orba_probe").exists(),
                                 reason="orba_probe is not built")

CACHE = "/run/orbastorage/disks"


def out(run):
    assert run.exit == 0, run
    return run.stdout.decode().splitlines()


def temperature(sandbox, dev="/dev/sda"):
    line = out(sandbox.probe("disktemp", dev))[0]
    assert line.startswith(dev + " ")
    return int(line.split()[1])


def sata_world(sandbox, disk=None, state="running", **info):
    """An internal SATA disk sda on a model without SAS, scripted by disk (fixture fields)."""
    sandbox.orbainfo(dict({"upnpmodelname": "ORB1821+", "usbportcfg": "0x10", "internalportcfg": "0x1"}, **info))
    sandbox.sys.ata_disk("sda", state=state)
    sandbox.sys.attr("/sys/block/sda/queue", "rotational", "1")
    sandbox.fake_fixture("scsi", [world.sata_disk_fixture(**(disk or {}))])


def sas_world(sandbox, disk=None, **info):
    sandbox.orbainfo(dict({"upnpmodelname": "ORB1821+", "usbportcfg": "0x10", "internalportcfg": "0x1"}, **info))
    world.sas_disk(sandbox)
    sandbox.fake_fixture("scsi", [world.sas_disk_fixture(**(disk or {}))])


def sct_enabled(sandbox, name="sda"):
    sandbox.write(f"{CACHE}/{name}/sct_cmd_support", "1\n")


def commands(sandbox):
    return [(c["call"], c["cdb"][:2]) for c in sandbox.fake_record("scsi") if c["call"] not in ("open", "close")]


# ---- the order of the sources

@needs_probe
@pytest.mark.parametrize("attributes, celsius", [
    ([[194, 36], [190, 30]], 36),
    ([[190, 30]], 30),                      # no 194: the airflow temperature
    ([[194, 0x3C0024]], 36),                # only the first raw byte counts
    ([[194, 200]], 200),
    ([[194, 201]], 0),                      # a reading of 201 or more is no reading
    ([[9, 1000]], -1),                      # neither attribute
], ids=["194", "190", "first_raw_byte", "200", "201", "none"])
def test_a_sata_disk_without_sct_reads_its_smart_attributes(sandbox, attributes, celsius):
    sata_world(sandbox, {"attributes": attributes})
    world.sg_raw(sandbox, {"/dev/sda": 42})
    assert temperature(sandbox) == celsius
    assert ("drive_cmd", "b0") in commands(sandbox)
    assert sandbox.tool_count(world.SG_RAW) == 0, "no SCT without the cached flag"


@needs_probe
def test_the_sct_reading_comes_before_smart_and_a_failed_one_falls_back(sandbox):
    sata_world(sandbox, {"attributes": [[194, 36]]})
    sct_enabled(sandbox)
    world.sg_raw(sandbox, {"/dev/sda": 42})
    assert temperature(sandbox) == 42
    assert [c.args for c in sandbox.tool_calls(world.SG_RAW)] == [
        [a.format(dev="/dev/sda") for a in world.SCT_STATUS_ARGS]]
    assert commands(sandbox) == [], "the disk itself is not asked"
    # a tool that fails, an implausible reading, a dump without the line: SMART answers
    for tool in ({"temperatures": {"/dev/sda": 42}, "exits": {"/dev/sda": 1}},
                 {"temperatures": {"/dev/sda": 101}},
                 {"temperatures": {}, "dumps": {"/dev/sda": "Received 0 bytes of data:\n"}}):
        world.sg_raw(sandbox, **tool)
        assert temperature(sandbox) == 36, tool
    sandbox.write(f"{CACHE}/sda/sct_cmd_support", "0\n")
    calls = sandbox.tool_count(world.SG_RAW)
    assert temperature(sandbox) == 36
    assert sandbox.tool_count(world.SG_RAW) == calls


@needs_probe
def test_a_debug_override_for_the_disks_serial_comes_first(sandbox):
    sata_world(sandbox, {"serial": "  ORB 77  ", "attributes": [[194, 36]]}, support_disk_status_debug="yes")
    sct_enabled(sandbox)
    world.sg_raw(sandbox, {"/dev/sda": 42})
    sandbox.write("/tmp/.disk_status_debug", "[ORB_77]\ntemp=55\n")
    assert temperature(sandbox) == 55
    assert sandbox.tool_count(world.SG_RAW) == 0
    sandbox.write("/tmp/.disk_status_debug", "[ORB_77]\ntemp=250\n")
    assert temperature(sandbox) == 0, "an override of 201 or more is no reading either"
    sandbox.write("/tmp/.disk_status_debug", "[ORB_77]\ntemp=hot\n")
    assert temperature(sandbox) == 42


@needs_probe
def test_an_nvme_disks_serial_with_an_inner_blank_names_its_override_as_the_serial_reader_does(sandbox):
    sandbox.orbainfo({"supportnvme": "yes", "usbportcfg": "0x10", "support_disk_status_debug": "yes"})
    nvme_tool(sandbox, {"/dev/nvme0n1": NvmeController(serial="S3EV NX0K", kelvin=318)})
    assert out(sandbox.probe("firmserial", 1, "/dev/nvme0n1")) == ["0 [SVO12345] [S3EV_NX0K]"]
    sandbox.write("/tmp/.disk_status_debug", "[S3EV_NX0K]\ntemp=55\n")
    assert temperature(sandbox, "/dev/nvme0n1") == 55
    sandbox.write("/tmp/.disk_status_debug", "[S3EV NX0K]\ntemp=55\n")
    assert temperature(sandbox, "/dev/nvme0n1") == 45, "the drive's own spelling names no section"


@needs_probe
@pytest.mark.parametrize("disk, celsius", [
    ({"temperature": 38}, 38),
    ({"temperature": 0}, 0),                                  # 0 degrees on the temperature page
    ({"temperature": 0, "log_page_code": 0x2F}, -1),          # 0 on a page that is not the temperature page
    ({"log_page": "0d000004000003020000"}, -1),               # the page ends before byte 9
    ({"faults": [{"command": "log_sense", "sense": "fixed"}]}, -1),
    ({"faults": [{"command": "log_sense", "host": 7}]}, -1),
], ids=["page", "zero", "zero_other_page", "short_page", "check_condition", "host_error"])
def test_a_sas_disk_reads_its_temperature_log_page(sandbox, disk, celsius):
    sas_world(sandbox, disk)
    assert temperature(sandbox) == celsius
    log_sense = [c for c in sandbox.fake_record("scsi") if c["call"] == "sg_io"]
    assert [c["cdb"] for c in log_sense] == ["4d004d00000000001000"]


@needs_probe
def test_an_nvme_disk_reads_its_health_log(sandbox):
    sandbox.orbainfo({"supportnvme": "yes", "usbportcfg": "0x10"})
    nvme_tool(sandbox, {"/dev/nvme0n1": NvmeController(kelvin=318)})
    assert temperature(sandbox, "/dev/nvme0n1") == 45


@needs_probe
def test_a_disk_that_is_not_running_or_being_erased_has_no_temperature(sandbox):
    sata_world(sandbox, state="offline")
    assert temperature(sandbox) == -1
    assert sandbox.fake_record("scsi") == []
    sandbox.sys.attr("/sys/block/sda/device", "state", "running")
    sandbox.write("/tmp/diskerasingpid", "/dev/sda=1\n")  # pid 1 lives in every run
    assert temperature(sandbox) == -1
    assert sandbox.fake_record("scsi") == []
    sandbox.write("/tmp/diskerasingpid", "/dev/sdb=1\n")
    assert temperature(sandbox) == 36


# ---- SCT support

@needs_probe
def test_sct_support_needs_the_model_a_sata_disk_and_word_206(sandbox):
    sata_world(sandbox, support_sct_cmd="yes")
    world.sg_sat_identify(sandbox, {"/dev/sda": True})
    assert out(sandbox.probe("sctsupport", "/dev/sda")) == ["1"]
    assert [c.args for c in sandbox.tool_calls(world.SG_SAT_IDENTIFY)] == [["/dev/sda"]]
    world.sg_sat_identify(sandbox, {"/dev/sda": False})
    assert out(sandbox.probe("sctsupport", "/dev/sda")) == ["0"]
    world.sg_sat_identify(sandbox, {"/dev/sda": True}, exits={"/dev/sda": 1})
    assert out(sandbox.probe("sctsupport", "/dev/sda")) == ["0"], "a failed tool printed nothing to go by"
    # a path that could pass for an option never reaches the tool
    calls = sandbox.tool_count(world.SG_SAT_IDENTIFY)
    assert out(sandbox.probe("sctsupport", "--help")) == ["0"]
    assert sandbox.tool_count(world.SG_SAT_IDENTIFY) == calls


@needs_probe
def test_sct_support_is_not_asked_of_the_disk_without_the_model_key(sandbox):
    sata_world(sandbox, support_sct_cmd="no")
    world.sg_sat_identify(sandbox, {"/dev/sda": True})
    assert out(sandbox.probe("sctsupport", "/dev/sda")) == ["0"]
    assert sandbox.tool_count(world.SG_SAT_IDENTIFY) == 0


# ---- identity read from the disk

@needs_probe
@pytest.mark.parametrize("disk, expected", [
    ({"serial": "  SAS 01 ", "firmware": "A3C0"}, "0 [A3C0] [SAS_01]"),
    ({"vpd80": "008000c8534e31"}, "0 [A3C0] [SN1]"),          # a page length past the page
    ({"vpd80": "00800020" + "41" * 40}, "0 [A3C0] [" + "A" * 20 + "]"),  # longer than the buffer
    ({"inquiry": "20" * 32 + "4142"}, "0 [AB] [ORBA0123456789]"),  # the revision cut short
    ({"faults": [{"command": "vpd80", "sense": "descriptor"}]}, "-1 [] []"),
    ({"faults": [{"command": "inquiry", "driver": 4}]}, "-1"),
], ids=["trimmed", "vpd_length_lies", "vpd_longer_than_buffer", "short_inquiry", "vpd_refused", "driver_error"])
def test_a_sas_disk_names_its_serial_and_revision_within_what_it_sent(sandbox, disk, expected):
    sas_world(sandbox, dict({"firmware": "A3C0"}, **disk))
    line = out(sandbox.probe("firmserial", 1, "/dev/sda"))[0]
    assert line.startswith(expected), line


@needs_probe
def test_a_busy_disk_behind_a_translator_has_no_identity(sandbox):
    sandbox.orbainfo({"upnpmodelname": "ORB1821+", "usbportcfg": "0x10", "internalportcfg": "0x1"})
    world.sas_disk(sandbox, protocols="sata")
    sandbox.fake_fixture("scsi", [world.sata_disk_fixture()])
    assert out(sandbox.probe("smartif", "/dev/sda")) == ["/dev/sda sat"]
    assert out(sandbox.probe("firmserial", 1, "/dev/sda")) == ["0 [1.0.2] [ORBA0123456789]"]
    # aborted with BSY and DRDY in the returned status, ERR clear: the zeroed sector is no answer
    sandbox.fake_fixture("scsi", [world.sata_disk_fixture(faults=[
        {"command": "identify", "sense": "descriptor", "ata_status": 0xD0}])])
    run = sandbox.probe("firmserial", 1, "/dev/sda")
    assert out(run) == ["-1 [] []"] and run.logged("AtaSmartFirmAndSerialRead fail")


@needs_probe
def test_rules_that_switch_sct_off_for_the_disks_firmware_keep_the_tool_unasked(sandbox):
    sandbox.orbainfo({"upnpmodelname": "ORB1821+", "usbportcfg": "0x10", "internalportcfg": "0x1",
                      "support_sct_cmd": "yes"})
    sandbox.version({"buildnumber": "42218", "base": "42218", "nano": "3"})
    sandbox.sys.ata_disk("sda", model="WD40EFRX-68N32N0")
    sandbox.fake_fixture("scsi", [world.sata_disk_fixture(firmware="82.00A82")])
    world.sg_sat_identify(sandbox, {"/dev/sda": True})
    sandbox.place("/var/lib/diskaction/diskaction.xml", """<?xml version="1.0"?>
<disk_control>
  <disk model="WD[0-9]+EFRX" firmware="82.00" extra_info="sct">SCT_OFF</disk>
</disk_control>
""")
    assert out(sandbox.probe("sctsupport", "/dev/sda")) == ["0"]
    assert sandbox.tool_count(world.SG_SAT_IDENTIFY) == 0
    # the rule's firmware is read from the disk itself
    sandbox.fake_fixture("scsi", [world.sata_disk_fixture(firmware="80.00A80")])
    assert out(sandbox.probe("sctsupport", "/dev/sda")) == ["1"]


# ---- which interface

@needs_probe
def test_the_interface_follows_the_protocol_the_container_and_the_sata_driver(sandbox):
    sandbox.orbainfo({"upnpmodelname": "ORB1821+", "usbportcfg": "0x2", "internalportcfg": "0x5",
                      "supportnvme": "yes"})
    host = "/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/scsi_host/host0"
    sandbox.sys.ata_disk("sda")
    sandbox.sys.ata_disk("sdb", port=2, host=1, pci="0000:00:14.0", dev="8:16")   # a USB port by its bit
    world.sas_disk(sandbox, "sdc", host=2, dev="8:32", protocols="sata")
    interfaces = dict(line.split() for line in out(sandbox.probe("smartif", "/dev/sda", "/dev/sdb", "/dev/sdc",
                                                                 "/dev/nvme0n1", "/dev/md0")))
    assert interfaces == {"/dev/sda": "ata", "/dev/sdb": "sat", "/dev/sdc": "sat", "/dev/nvme0n1": "ata",
                          "/dev/md0": "ata"}
    sandbox.write("/tmp/.orba.sata2sas", "")
    sandbox.sys.attr(host, "proc_name", "mvSata")
    assert out(sandbox.probe("smartif", "/dev/sdc", "/dev/sda")) == ["/dev/sdc sas", "/dev/sda marvell"]
    sandbox.sys.attr(host, "proc_name", "mv14xx")
    assert out(sandbox.probe("smartif", "/dev/sda")) == ["/dev/sda sat"]
