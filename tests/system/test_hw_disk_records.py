"""Disk records and their enumeration through the probe: live over the sandbox's /sys, or from the
hardware daemon's cached detail list /tmp/enumlist_det while a process named vornd runs; and the
drive-bundle enumerations on top of them."""

import os
import struct

import pytest

ENUMLIST = "/tmp/enumlist_det"
SECTORS = 976773168
ATA_MODEL = "ST1000DM010-2EP1"


def records(run):
    """The record lines of a probe run as {name: {field: value}}, with "count" when there is one."""
    out = {}
    for line in run.stdout.decode().splitlines():
        if line.startswith("count "):
            out["count"] = int(line.split()[1])
            continue
        if line.startswith("rc "):
            out.setdefault("rc", []).append(int(line.split()[1]))
            continue
        name, rest = line.split(" ", 1)
        fields = {}
        for part in rest.split(" "):
            if "=" in part:
                key, value = part.split("=", 1)
                fields[key] = value
        out.setdefault("order", []).append(name)
        out[name] = fields
    return out


def internal(sb, names=("sda", "sdb"), vendors=None):
    """A model without SAS support with SATA disks on internal ports 1, 2, ... (sd index bits)."""
    sb.orbainfo({"internalportcfg": "0xff", "usbportcfg": "0xf00", "esataportcfg": "0x0"})
    for i, name in enumerate(names):
        disk = sb.sys.ata_disk(name, port=i + 1, host=i, dev=f"8:{16 * i}")
        sb.sys.attr(f"{disk}/queue", "logical_block_size", 512)
        if vendors and name in vendors:
            sb.sys.attr(disk.rsplit("/block/", 1)[0], "vendor", vendors[name])
    return sb


def raw_record(index, name, container=1, model="CACHED", size=512, temperature=33, block=4096):
    """One detail-list record as the hardware daemon writes it."""
    return (struct.pack("<8i", index, -1, container, 0, 0, 0, 0, 0) + name.encode().ljust(16, b"\0")
            + f"/dev/{name}".encode().ljust(128, b"\0") + model.encode().ljust(128, b"\0")
            + struct.pack("<Q2i", size, temperature, block))


def cached_world(sandbox, content=None):
    internal(sandbox)
    sandbox.daemon("vornd", "/run/vornd.pid")
    if content is not None:
        sandbox.write(ENUMLIST, content)
        os.chmod(sandbox.path(ENUMLIST), 0o644)
    return sandbox


def test_a_partition_by_name_or_path_gives_its_disks_record(sandbox):
    internal(sandbox)
    r = records(sandbox.probe("diskinfo", "sda3", "/dev/sda3", "/dev/sdb"))
    assert r["order"] == ["sda", "sda", "sdb"], r
    sda = dict(path="/dev/sda", idx="1", cont="1", eunit="0", part="3", slot="-1", unit="0",
               model=f"[{ATA_MODEL}]", size=str(SECTORS * 512), temp="0", sasunit="0", sasidx="0",
               erasing="0", lbs="512")
    assert r["sda"] == sda
    assert r["sdb"]["idx"] == "2" and r["sdb"]["part"] == "0"


def test_a_disk_being_erased_has_no_block_size_and_is_still_listed(sandbox):
    internal(sandbox)
    sandbox.daemon("eraser", "/tmp/diskerasingpid", text="/dev/sdb={pid}\n")
    r = records(sandbox.probe("diskenum", "live"))
    assert r["count"] == 2, r
    assert (r["sdb"]["erasing"], r["sdb"]["lbs"]) == ("1", "0")
    assert (r["sda"]["erasing"], r["sda"]["lbs"]) == ("0", "512")


def test_a_disk_without_its_size_is_left_out(sandbox):
    internal(sandbox)
    os.unlink(sandbox.path("/sys/block/sdb/size"))
    run = sandbox.probe("diskenum", "live")
    assert records(run)["order"] == ["sda"], run
    assert run.logged("Failed to get disk information sdb")


def test_a_disk_with_an_empty_block_size_is_not_described(sandbox):
    # No line to read is no block size, not a disk of block size 0.
    internal(sandbox)
    sandbox.sys.attr("/sys/block/sdb/queue", "logical_block_size", b"")
    run = sandbox.probe("diskinfo", "sdb")
    assert records(run)["rc"] == [-1], run
    assert run.log_texts.count("Fail to get disk logical block size") == 2, run
    run = sandbox.probe("diskenum", "live")
    assert records(run)["order"] == ["sda"], run


@pytest.mark.parametrize("mask, names", [("1", ["sda", "sdb"]), ("4", []), ("a3", ["sda", "sdb"])])
def test_the_mask_picks_the_locations(sandbox, mask, names):
    internal(sandbox)
    r = records(sandbox.probe("diskenum", "live", mask))
    assert (r["count"], r.get("order", [])) == (len(names), names), r


def test_expansion_units_on_a_model_without_them_are_no_disks_and_no_error(sandbox):
    internal(sandbox)
    run = sandbox.probe("diskporttype", "3")
    assert run.stdout.decode() == "count 0\n", run


def test_the_cached_list_is_served_while_the_daemon_runs(sandbox):
    two = raw_record(1, "sda") + raw_record(2, "sdb", model="CACHED2")
    cached_world(sandbox, two + b"\x55" * 100)   # a remainder is no record
    r = records(sandbox.probe("diskenum", "cached"))
    assert (r["count"], r["sda"]["model"], r["sdb"]["model"]) == (2, "[CACHED]", "[CACHED2]"), r
    assert (r["sda"]["temp"], r["sda"]["lbs"], r["sda"]["size"]) == ("33", "4096", "512")


def test_without_the_daemon_the_list_is_not_read(sandbox):
    internal(sandbox)
    sandbox.write(ENUMLIST, raw_record(1, "sda"))
    r = records(sandbox.probe("diskenum", "cached"))
    assert r["sda"]["model"] == f"[{ATA_MODEL}]", r


def test_text_fields_of_a_record_end_inside_it(sandbox):
    # Every byte of the three texts set: each ends at its last byte, the neighbour's bytes not read.
    record = bytearray(raw_record(1, "sda"))
    record[32:48] = b"N" * 16
    record[48:176] = b"P" * 128
    record[176:304] = b"M" * 128
    cached_world(sandbox, bytes(record))
    out = sandbox.probe("diskenum", "cached").stdout.decode().splitlines()
    assert out[1] == ("N" * 15 + " path=" + "P" * 127 + " idx=1 cont=1 eunit=0 part=0 slot=-1 unit=0 model=["
                      + "M" * 127 + "] size=512 temp=33 sasunit=0 sasidx=0 erasing=0 lbs=4096"), out


def plant_fifo(sb):
    os.mkfifo(sb.path(ENUMLIST))


def plant_link(sb):
    sb.write("/tmp/good", raw_record(1, "sda"))
    os.chmod(sb.path("/tmp/good"), 0o644)
    os.symlink("/tmp/good", sb.path(ENUMLIST))


def plant_foreign(sb):
    sb.write(ENUMLIST, raw_record(1, "sda"))
    os.chown(sb.path(ENUMLIST), 65534, 65534)


def plant_writable(sb):
    sb.write(ENUMLIST, raw_record(1, "sda"))
    os.chmod(sb.path(ENUMLIST), 0o646)


def plant_second_name(sb):
    sb.write(ENUMLIST, raw_record(1, "sda"))
    os.chmod(sb.path(ENUMLIST), 0o644)
    os.link(sb.path(ENUMLIST), sb.path("/tmp/other"))


def plant_short(sb):
    sb.write(ENUMLIST, raw_record(1, "sda")[:319])
    os.chmod(sb.path(ENUMLIST), 0o644)


def plant_other_locations(sb):
    sb.write(ENUMLIST, raw_record(1, "sda", container=4) + raw_record(2, "sdb", container=8))
    os.chmod(sb.path(ENUMLIST), 0o644)


@pytest.mark.parametrize("plant", [plant_fifo, plant_link, plant_foreign, plant_writable, plant_second_name,
                                   plant_short, plant_other_locations],
                         ids=["fifo", "link", "foreign", "writable", "second_name", "319_bytes", "mask_missed"])
def test_a_list_that_cannot_be_used_gives_the_live_enumeration(sandbox, plant):
    cached_world(sandbox)
    plant(sandbox)
    run = sandbox.probe("diskenum", "cached", "1", timeout=120)
    r = records(run)
    assert (r["count"], r["sda"]["model"], r["sdb"]["model"]) == (2, f"[{ATA_MODEL}]", f"[{ATA_MODEL}]"), run


def test_the_saved_list_is_root_s_own_and_read_back_whole(sandbox):
    cached_world(sandbox)
    run = sandbox.run(["/bin/sh", "-c", "/probe/orba_probe disksave && stat -c '%u %a %s' /tmp/enumlist_det"
                                        " && ls /tmp"], timeout=120)
    lines = run.stdout.decode().splitlines()
    assert lines[:2] == ["rc 0", "0 644 640"], run
    assert not [n for n in lines[2:] if n.startswith("enumlist_det.")], run   # no temporary left
    saved = records(sandbox.probe("diskenum", "live"))
    # The disks change after the save: the daemon's list still tells them as they were.
    sandbox.sys.attr(os.path.realpath(sandbox.path("/sys/block/sda/device")).replace(str(sandbox.path("/sys")), "/sys"),
                     "model", "CHANGED")
    assert records(sandbox.probe("diskenum", "cached")) == saved
    assert records(sandbox.probe("diskenum", "live"))["sda"]["model"] == "[CHANGED]"


def test_the_maker_s_disks_are_the_bundle_drives(sandbox):
    internal(sandbox, names=("sda", "sdb", "sdc"), vendors={"sdb": "Orbalith", "sdc": "Orbalith"})
    r = records(sandbox.probe("diskenum", "drives"))
    assert (r["count"], r["order"]) == (2, ["sdb", "sdc"]), r


def test_no_maker_s_disk_is_no_list_and_no_error(sandbox):
    internal(sandbox)
    run = sandbox.probe("diskenum", "drives")
    assert run.stdout.decode() == "count 0\n", run


def test_the_storage_tool_rebuilds_the_mask_entry_of_the_disk_it_is_asked_about(sandbox):
    import hw_world
    internal(sandbox, names=("sda", "sdb", "sdc"), vendors={"sda": "Orbalith", "sdb": "Orbalith"})
    for name in ("sda", "sdb", "sdc"):
        sandbox.sys.attr(f"/sys/block/{name}/queue", "rotational", "1")
        sandbox.path(f"/run/orbastorage/disks/{name}").mkdir(parents=True)   # the daemon's folders
    hw_world.storage_tool(sandbox, {"sda": 1, "sdb": 0})
    out = sandbox.probe("identity", "/dev/sda", "/dev/sdb", "/dev/sdc").stdout.decode().splitlines()
    assert [line.split()[-2] for line in out] == ["1", "0", "0"], out
    # The branded disks asked once each; the other brand never.
    assert [c.args for c in sandbox.tool_calls(hw_world.STORAGE_TOOL)] == [
        ["--reset-disk-attr", "serial-mask", "sda"], ["--reset-disk-attr", "serial-mask", "sdb"]]
    assert sandbox.read("/run/orbastorage/disks/sdb/mask_serial") == b"0\n"


@pytest.mark.parametrize("info, temps", [({}, ("36", "0")), ({"orbabios": "kvmx64"}, ("0", "0"))],
                         ids=["internal_read_usb_not", "virtual"])
def test_temperatures_are_read_but_not_of_usb_disks_nor_on_a_virtual_platform(sandbox, info, temps):
    import smart_world
    sandbox.orbainfo(dict({"internalportcfg": "0x1", "usbportcfg": "0x2", "esataportcfg": "0x0"}, **info))
    for i, name in enumerate(("sda", "sdb")):
        disk = sandbox.sys.ata_disk(name, port=i + 1, host=i, dev=f"8:{16 * i}")
        sandbox.sys.attr(f"{disk}/queue", "logical_block_size", 512)
        sandbox.sys.attr(f"{disk}/queue", "rotational", "1")
    sandbox.fake_fixture("scsi", [smart_world.sata_disk_fixture(node=f"/dev/{name}", attributes=[[194, 36]])
                                  for name in ("sda", "sdb")])
    run = sandbox.probe("diskenum", "live")
    r = records(run)
    assert (r["sda"]["cont"], r["sdb"]["cont"]) == ("1", "4"), run
    assert (r["sda"]["temp"], r["sdb"]["temp"]) == temps, run
    # The USB disk was never asked; the internal one only where the temperature is read.
    asked = {c["node"] for c in sandbox.fake_record("scsi") if c["call"] not in ("open", "close")}
    assert asked == ({"/dev/sda"} if "36" in temps else set()), sandbox.fake_record("scsi")
