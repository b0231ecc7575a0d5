"""The enclosure library's single sysfs reads on a broken /sys, through the probe: a BL8390 head with
one QK4925sas below its 4e port, then one link removed, pointed elsewhere or cut, one attribute
emptied or one SES device taken away, or an expander that fails its SMP or SES answers."""

import os
import shutil

import pytest

from enc_world import EncWorld, HBA13_SLOT_PHY

HOST_ADDR = 0x500605b00d6c8a00
EXP_ADDR = 0x500e004aaaaaaa3f
EXP = "expander-0:0"
DISK13 = f"/sys/class/sas_expander/{EXP}/device/port-*/end_device-*/target*/*/block:sas13"


def world(sb):
    w = EncWorld(sb, platform="BL8390", info={"sas_enclosure_max": "4"})
    host = w.host(0, "ORBA3216-12i4e", HOST_ADDR)
    unit = w.qk4925(host, EXP_ADDR, first_disk=13)
    unit.elements.append({"type": 0x03, "status": [[1, 0, 1, 1], [1, 0, 2, 2]]})
    w.disk(host, HBA13_SLOT_PHY[1], "sas1", HOST_ADDR + 0x1001)
    w.unit = unit
    return w


def lines(sb, script, timeout=600):
    run = sb.run(["/bin/bash", "-c", script], timeout=timeout)
    return run, run.stdout.decode().splitlines()


def host_path(sb, sys_path):
    return sb.sys.host(sys_path)


def foreign_port(sb, w, expander_name, address):
    """Points host phy 8's port link at a port elsewhere that holds expander_name with address."""
    port = "/sys/devices/elsewhere/port-9:0"
    sb.sys.attr(f"{port}/{expander_name}/sas_device/{expander_name}", "sas_address", f"0x{address:016x}")
    sb.sys.link(f"{w.hosts[0].phy_paths[8]}/port", port)


# ---- HostPhyRemoteAddrGet ----------------------------------------------------------------------

def test_host_phy_reaches_the_unit_uplink_and_an_empty_phy_reaches_nothing(sandbox):
    world(sandbox).build()
    run, out = lines(sandbox, f"/probe/orba_probe enc_host_phy_remote 0 8 {HOST_ADDR:x};"
                              f" /probe/orba_probe enc_host_phy_remote 0 6 {HOST_ADDR:x}")
    # phy 8 is cabled to the unit's phy 16 (its first wide port); phy 6 holds a disk, no expander.
    assert out == [f"0 {EXP_ADDR:x} 1 {EXP}", "1 0 -9 -"], run


@pytest.mark.parametrize("breakage, logged", [
    ("missing_port_link", None),
    ("empty_address", "Fail to read file: /sys/class/sas_host/host0/device/phy-0:8/port/"),
    ("smp_transport_error", "ORBASMPExpanderPhyEnum() failed."),
    ("port_elsewhere", "ORBASMPExpanderPhyEnum() failed."),
    ("name_too_long", "szPtr is NULL when trying to strstr to get expander in"),
])
def test_host_phy_on_a_broken_tree(sandbox, breakage, logged):
    w = world(sandbox)
    if breakage == "smp_transport_error":
        w.unit.faults["smp_transport_error"] = 4
    w.build()
    phy8 = w.hosts[0].phy_paths[8]
    if breakage == "missing_port_link":
        host_path(sandbox, f"{phy8}/port").unlink()
    elif breakage == "empty_address":
        host_path(sandbox, f"{w.unit.sys_path}/sas_device/{EXP}/sas_address").write_bytes(b"")
    elif breakage == "port_elsewhere":
        foreign_port(sandbox, w, "expander-9:0", 0x500e004ccccccc3f)  # no such expander in sas_device
    elif breakage == "name_too_long":
        foreign_port(sandbox, w, "expander-9:" + "7" * 60, EXP_ADDR)
    run, out = lines(sandbox, f"/probe/orba_probe enc_host_phy_remote 0 8 {HOST_ADDR:x}")
    rc = out[0].split()[0]
    if breakage == "missing_port_link":
        assert rc == "1", run                     # nothing cabled, as the kernel shows an empty phy
        return
    assert rc == "-1", run
    assert run.logged(logged), run
    if "ORBASMPExpanderPhyEnum" in logged:
        assert run.logged("Failed to get host phy remote usage")
    if breakage == "smp_transport_error":
        assert b"smp_send_req transport_error=4\n" in run.stderr


# ---- EnclosureDiskPhyTypeGet --------------------------------------------------------------------

@pytest.mark.parametrize("breakage, expected, logged", [
    (None, "0 7", None),                                   # slot 1 on expander phy 27: the first disk slot
    ("no_address", "-1 -9", "ORBAEnclosureSASAddressGet() failed. DiskAddressPath:"),
    ("no_device_link", "-1 -9", "ORBAEnclosureSASAddressGet() failed. DiskAddressPath:"),
    ("foreign_address", "-1 -9", None),                    # the expander sees no disk with that address
])
def test_disk_slot_type(sandbox, breakage, expected, logged):
    w = world(sandbox).build()
    disk = host_path(sandbox, w.disk_paths["sas13"])
    scsi = os.path.realpath(disk / "device")
    if breakage == "no_address":
        os.unlink(os.path.join(scsi, "sas_address"))
    elif breakage == "no_device_link":
        (disk / "device").unlink()
    elif breakage == "foreign_address":
        with open(os.path.join(scsi, "sas_address"), "w") as f:
            f.write("0x5000000000000001\n")
    run, out = lines(sandbox, f"/probe/orba_probe enc_disk_phy_type $(echo {DISK13}) {EXP_ADDR:x} 8")
    assert out == [expected], run
    if logged:
        assert run.logged(logged), run
    else:
        assert not run.logged("ORBAEnclosureSASAddressGet() failed."), run


# ---- ORBAEnclosureUpperLayerDeviceNameGet -------------------------------------------------------

def test_upper_device_name_fits_or_is_refused(sandbox):
    world(sandbox).build()
    run, out = lines(sandbox, "; ".join(f"/probe/orba_probe enc_upper_device {name} {size}" for name, size in [
        (EXP, 64), (EXP, 6), (EXP, 5), (EXP, 0), ("../../../etc", 64), ("expander-7:7", 64)]))
    assert out == ["0 host0", "0 host0", "-1 -", "-1 -", "-1 -", "-1 -"], run
    assert run.logged("Device name host0 does not fit in 5 bytes")   # never a cut "host"
    assert len([line for line in run.syslog if line.text == "Bad paramter"]) == 2
    assert run.logged("Failed to get real path of /sys/class/sas_expander/expander-7:7/../../../../")


def test_upper_device_of_a_link_that_climbs_to_the_root_is_refused(sandbox):
    world(sandbox).build()
    sandbox.sys.device("/sys/devices/a", uevent={})
    sandbox.sys.link(f"/sys/class/sas_expander/{EXP}", "/sys/devices/a")
    run, out = lines(sandbox, f"/probe/orba_probe enc_upper_device {EXP} 64")
    assert out == ["-1 -"], run
    assert run.logged("Invalid real path format of /")


# ---- the expander record -----------------------------------------------------------------------

@pytest.mark.parametrize("breakage, logged", [
    (None, None),
    ("no_ses_device", "ORBASESExpanderDevNodeGet() failed. expandername:expander-0:0"),
    ("no_address", "ORBAEnclosureSASAddressGet() failed. expandername:expander-0:0"),
    ("no_product", "ORBAEnclosureExpanderModelGet() failed. expandername:expander-0:0"),
])
def test_expander_record(sandbox, breakage, logged):
    w = world(sandbox).build()
    base = host_path(sandbox, w.unit.sys_path)
    if breakage == "no_ses_device":
        for folder in base.rglob("scsi_generic"):
            shutil.rmtree(folder)
    elif breakage == "no_address":
        (base / "sas_device" / EXP / "sas_address").unlink()
    elif breakage == "no_product":
        (base / "sas_expander" / EXP / "product_id").unlink()
    run, out = lines(sandbox, f"/probe/orba_probe enc_expander_info {EXP} 1; /probe/orba_probe enc_list_enum")
    if breakage is None:
        assert out[0] == f"0 {EXP} sg0 {EXP_ADDR:x} Orbalith-QK4925sas 8", run
        assert out[1] == "rc 0 list set", run
        return
    assert out[0].split()[0] == "-1", run
    assert run.logged(logged), run
    if breakage == "no_product":
        # Without its product the expander is no known master: the enumeration leaves it out.
        assert out[1] == "rc 0 list set" and not any(line.startswith(f"enc {EXP_ADDR:x}") for line in out), run
        return
    # A known master expander whose record cannot be read fails the enumeration whole.
    assert out[1:] == ["rc -1 list null"], run
    assert run.logged("Enum master expander enclosure failed.")


def test_a_host_without_its_address_fails_the_enumeration(sandbox):
    # The pseudo enclosure cannot be built while a known controller shows no SAS address yet.
    w = world(sandbox).build()
    host_path(sandbox, f"{w.hosts[0].sys_path}/scsi_host/host0/host_sas_address").unlink()
    run, out = lines(sandbox, "/probe/orba_probe enc_list_enum")
    assert out == ["rc -1 list null"], run
    assert run.logged("ORBAEnclosureSASAddressGet() failed. HostAddrPath:"
                      "/sys/class/sas_host/host0/device/scsi_host/host0/host_sas_address ")
    assert run.logged("ORBAEnclosurePseudoEncInfoGet() failed. please wait it become ready[0x"), run
    assert run.logged("Enum internal pseudo enclosure failed.")


# ---- SES page reads ----------------------------------------------------------------------------

@pytest.mark.parametrize("faults, length, expected, logged", [
    ({}, None, "0 2 1", None),
    ({"failed_reads": 20, "read_category": 2}, None, "0 2 1", "Retry sg_ll_receive_diag().[0x"),
    ({"failed_reads": 21, "read_category": 2}, None, "-1 -1 -1", "populate: couldn't read config page. [0x"),
    ({}, 65535, "0 2 1", "rsp_len > rsp_buff_size. [0x"),
    ({}, 12, "0 0 1", None),  # the page claims the board element alone: the fans after it are not read
], ids=["clean", "twenty_failures", "twenty_one_failures", "length_beyond_buffer", "length_short"])
def test_ses_status_reads(sandbox, faults, length, expected, logged):
    w = world(sandbox)
    w.unit.faults.update(faults)
    w.build()
    extra = "" if length is None else f" {length}"
    run, out = lines(sandbox, f"mknod /dev/sg0 c 21 0 && /probe/orba_probe enc_ses_status /dev/sg0{extra}")
    assert out == [expected], run
    if logged:
        assert run.logged(logged), run
