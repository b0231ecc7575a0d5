"""SAS disks placed in their enclosures through the probe, over the fake SAS /sys and the scripted
expanders of the enclosure tests (enc_world.py): the enclosure library really enumerates the head
and its expansion unit, caches the list, and the disk library finds each disk's slot, unit and kind
in it; the records and the live enumeration built on that."""

import os
import shutil

import pytest

import plants
from enc_world import EncWorld, HBA13_SLOT_PHY
from test_hw_disk_records import records

HOST_ADDR = 0x500605b00d6c8a00
EXP_ADDR = 0x500e004aaaaaaa3f
INFO = {"supportsas": "yes", "sas_enclosure_max": "4", "usbportnum": "2", "upnpmodelname": "BL8390"}


def head_with_unit(sb, host_disks=(1, 2), info=None, **disk):
    """A BL8390 head (one ORBA3216-12i4e at host0) with disks sas<slot> in host_disks and one
    QK4925sas below its 4e port holding sas13..sas24."""
    world = EncWorld(sb, platform="BL8390", info=dict(INFO, **(info or {})))
    host = world.host(0, "ORBA3216-12i4e", HOST_ADDR)
    world.qk4925(host, EXP_ADDR, first_disk=13)
    for slot in host_disks:
        world.disk(host, HBA13_SLOT_PHY[slot], f"sas{slot}", HOST_ADDR + 0x1000 + slot, **disk)
    sb.write("/run/orbasas/sas_enclosure_id_mapping", "/dev/sg0=1\n")
    return world.build()


def shell(sb, script, timeout=600):
    run = sb.run(["/bin/sh", "-c", script], timeout=timeout)
    return run, run.stdout.decode().splitlines()


def test_disks_get_slot_unit_and_kind_from_the_enclosure_list(sandbox):
    head_with_unit(sandbox)
    devices = ["/dev/sas1", "/dev/sas2p3", "sas13", "/dev/sas24p1", "usb3", "usb2", "/dev/iscsi1", "orbaboot2", "hda"]
    run, lines = shell(sandbox, " ; ".join(f"/probe/orba_probe sasparse {d}" for d in devices))
    assert lines == [
        "rc 0 slot 1 unit 0 partition 0 type 1",       # the head: enclosure id 0
        "rc 0 slot 2 unit 0 partition 3 type 1",
        "rc 0 slot 1 unit 1 partition 0 type 3",       # the unit's first slot, enclosure 1
        "rc 0 slot 12 unit 1 partition 1 type 3",
        "rc 0 slot 3 unit -7 partition 0 type 8",      # beyond the two USB ports
        "rc 0 slot 2 unit -7 partition 0 type 4",
        "rc 0 slot -7 unit -7 partition 0 type 6",
        "rc 0 slot -7 unit -7 partition 0 type 5",
        "rc 0 slot -7 unit -7 partition 0 type -7",    # no known prefix: nothing written
    ], run
    # One cache: the list was enumerated and published by the first parse, then read.
    assert sandbox.path("/run/orbasas/.encList").exists()


def test_a_disk_gone_from_the_list_is_found_in_the_snapshot(sandbox):
    world = head_with_unit(sandbox)
    run, _ = shell(sandbox, "/probe/orba_probe enc_cache_update && cp /run/orbasas/.encList /run/orbasas/.encSnapShot")
    assert run.exit == 0, run
    # The disk's end device goes: the cache, enumerated afresh, lacks sas14; the snapshot holds it.
    end_device = world.disk_paths["sas14"].rsplit("/", 4)[0]
    shutil.rmtree(sandbox.sys.host(end_device))
    os.unlink(sandbox.sys.host("/sys/block/sas14"))
    os.unlink(sandbox.path("/run/orbasas/.encList"))
    run, lines = shell(sandbox, "/probe/orba_probe sasparse /dev/sas14 ; /probe/orba_probe sasparse /dev/sas40")
    assert lines == ["rc 0 slot 2 unit 1 partition 0 type 3", "rc -1 slot -7 unit -7 partition 0 type -7"], run
    assert run.logged("failed to get disk info from current enclosure status, try snapshot, sas14")
    assert run.logged("failed to get disk info from snapshot, sas40")


def test_records_and_enumeration_of_sas_disks(sandbox):
    head_with_unit(sandbox, model="HUS726T4TAL")
    r = records(sandbox.probe("diskenum", "live"))
    assert r["order"] == ["sas1", "sas2"] + [f"sas{n}" for n in range(13, 25)], r
    assert r["count"] == 14
    assert {k: r["sas1"][k] for k in ("idx", "cont", "unit", "sasunit", "sasidx", "model", "lbs")} == \
        dict(idx="1", cont="1", unit="0", sasunit="0", sasidx="1", model="[HUS726T4TAL]", lbs="512")
    assert {k: r["sas24"][k] for k in ("idx", "cont", "unit", "sasunit", "sasidx")} == \
        dict(idx="12", cont="2", unit="1", sasunit="1", sasidx="12")
    unit_only = records(sandbox.probe("diskenum", "live", "2"))
    assert unit_only["order"] == [f"sas{n}" for n in range(13, 25)]


def test_the_unit_holding_a_disk_is_named_by_its_enclosure(sandbox):
    head_with_unit(sandbox)
    run, lines = shell(sandbox, "/probe/orba_probe locatehost name 0 /dev/sas14 ; "
                                "/probe/orba_probe locatehost model 0 /dev/sas14 ; "
                                "/probe/orba_probe locatehost name 1 /dev/sas1 ; "
                                "/probe/orba_probe locatehost name 0 /dev/sas1")
    assert lines == ["rc 0 [QK4925sas-1]", "rc 0 [QK4925sas]", "rc 0 [BL8390]", "rc 0 [untouched]"], run


def test_a_unit_whose_name_cannot_be_found_is_enclosure_and_its_number(sandbox):
    head_with_unit(sandbox)
    # The cache places the disk in unit 1; its expander's SES node has no id in the mapping.
    run, lines = shell(sandbox, "/probe/orba_probe enc_cache_update >/dev/null && "
                                ": > /run/orbasas/sas_enclosure_id_mapping && "
                                "/probe/orba_probe --count-pauses locatehost name 0 /dev/sas14")
    assert lines[0] == "rc 0 [Enclosure-1]", run
    assert run.logged("Failed to get enc name of disk: /dev/sas14")


# Any local user can make the marker's name in /tmp: only root's own file counts.
@pytest.mark.parametrize("marker, protocol", [
    (None, 1), (plants.roots_file, 2), (plants.users_file, 1), (plants.writable_by_all, 1),
    (plants.link_to_roots_file, 1),
], ids=["sata", "sata2sas", "users-marker", "writable-marker", "linked-marker"])
def test_a_sata_disk_behind_sas(sandbox, marker, protocol):
    head_with_unit(sandbox, host_disks=(1,), protocol="sata")
    if marker:
        marker(sandbox, "/tmp/.orba.sata2sas")
    run, lines = shell(sandbox, "/probe/orba_probe diskprotocol /dev/sas1 /dev/sas13")
    assert lines == [f"/dev/sas1 {protocol}", "/dev/sas13 2"], run


def test_on_a_dual_head_model_the_phy_places_the_disk(sandbox):
    head_with_unit(sandbox, info={"support_dual_head": "yes"})
    run, lines = shell(sandbox, "for d in /dev/sas1 /dev/sas2p1 /dev/sas13 /dev/sas24; do "
                                "/probe/orba_probe --count-pauses sasparse dual $d; done")
    assert [l for l in lines if not l.startswith("pauses=")] == [
        "rc 0 slot 1 unit -7 partition 0 type 1",      # on the head's controller: no unit written
        "rc 0 slot 2 unit -7 partition 1 type 1",
        "rc 0 slot 1 unit -7 partition 0 type 3",      # behind the unit's expander
        "rc 0 slot 12 unit -7 partition 0 type 3",
    ], run
    assert not sandbox.path("/run/orbasas/.encList").exists()   # the list is not used on this road
    assert set(l for l in lines if l.startswith("pauses=")) == {"pauses=0 slept_ms=0"}


def test_an_expander_not_shown_yet_is_waited_for_six_times(sandbox):
    world = head_with_unit(sandbox, info={"support_dual_head": "yes"})
    # The disk's folder hangs below its port, but no expander folder above it.
    exp = world.expanders["expander-0:0"]
    disk = world.disk_paths["sas13"]
    os.rename(sandbox.sys.host(exp.sys_path), sandbox.sys.host(exp.sys_path.replace("expander-0:0", "hidden-0:0")))
    sandbox.sys.link("/sys/block/sas13", disk.replace("expander-0:0", "hidden-0:0"))
    phy = exp.phy_paths[27].replace("expander-0:0", "hidden-0:0")   # the disk's phy (slot 1)
    sandbox.sys.link("/sys/class/sas_phy/phy-0:0:27", f"{phy}/sas_phy/phy-0:0:27")
    run, lines = shell(sandbox, "/probe/orba_probe --count-pauses sasparse dual /dev/sas13")
    assert lines[0].startswith("rc -1 "), run
    assert lines[-1] == "pauses=5 slept_ms=10000", run
    assert len([l for l in run.log_texts if l == "Try to wait for enclosure ready."]) == 5
    assert run.logged("failed to get disk info from snapshot, sas13")


def test_one_enumeration_reads_the_enclosure_list_once(sandbox):
    head_with_unit(sandbox)
    # A cache of an old format is read, refused and enumerated afresh each time it is read.
    sandbox.write("/run/orbasas/.encList", b"\0" * 600)
    run = sandbox.probe("diskenum", "live")
    assert records(run)["count"] == 14, run
    assert len([t for t in run.log_texts if "not using cache" in t]) == 1, run


def test_a_list_that_cannot_be_had_is_asked_for_once_an_enumeration(sandbox):
    head_with_unit(sandbox)
    # A folder stands at the cache's name and there is no snapshot: no disk can be placed.
    sandbox.path("/run/orbasas/.encList").mkdir(parents=True)
    run = sandbox.probe("diskenum", "live")
    assert records(run)["count"] == 0, run
    assert len([t for t in run.log_texts if t == "failed to get enclosure lists"]) >= 14, run  # each disk asks
    for name in (".encList", ".encSnapShot"):
        assert len([t for t in run.log_texts if t == f"Failed to stat /run/orbasas/{name}"]) == 1, run


def test_on_a_dual_head_model_sata_disks_behind_the_heads_are_left_out(sandbox):
    # Both heads reach these disks through one port each: only the SAS disks are listed.
    world = EncWorld(sandbox, platform="BL8390", info=dict(INFO, support_dual_head="yes"))
    host = world.host(0, "ORBA3216-12i4e", HOST_ADDR)
    for slot, protocol in ((1, "sata"), (2, "ssp"), (3, "sata")):
        world.disk(host, HBA13_SLOT_PHY[slot], f"sas{slot}", HOST_ADDR + 0x1000 + slot, protocol=protocol)
    world.build()
    r = records(sandbox.probe("diskporttype", "1"))
    assert (r["count"], r["order"]) == (1, ["sas2"]), r


def test_a_maker_s_disk_in_an_expansion_unit_is_a_bundle_drive(sandbox):
    world = EncWorld(sandbox, platform="BL8390", info=INFO)
    host = world.host(0, "ORBA3216-12i4e", HOST_ADDR)
    world.qk4925(host, EXP_ADDR, first_disk=13, disks=2)
    world.disk(host, HBA13_SLOT_PHY[1], "sas1", HOST_ADDR + 0x1001, vendor="Orbalith")
    world.disk_attrs["sas14"]["vendor"] = "Orbalith"
    sandbox.write("/run/orbasas/sas_enclosure_id_mapping", "/dev/sg0=1\n")
    world.build()
    r = records(sandbox.probe("diskenum", "drives"))
    assert (r["count"], r["order"]) == (2, ["sas1", "sas14"]), r
    assert (r["sas1"]["cont"], r["sas14"]["cont"]) == ("1", "2"), r
