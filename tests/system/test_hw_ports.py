"""Port types from the system info file's bit maps and the port-multiplier hosts in /sys, run through
the probe on a sandbox /sys."""

import pytest

import sandbox as sbmod

needs_probe = pytest.mark.skipif(not (sbmod.BUILD_DIR / "tests/system/probe/orba_probe").exists(),
                                 reason="orba_probe is not built")


def port_types(sandbox, *names):
    run = sandbox.probe("porttype", *names)
    assert run.exit == 0, run
    return dict(line.split() for line in run.stdout.decode().splitlines())


def pm_host(sandbox, number, devices, **info):
    pairs = dict({"deviceid": "3726", "EMID": "0", "Unique": "QK735", "vendorid": "1095",
                  "error_handle": "no", "orba_device_list": devices}, **info)
    sandbox.write(f"/sys/class/scsi_host/host{number}/orba_pm_info",
                  "".join(f"{k}={v}\n" for k, v in pairs.items()))


@needs_probe
def test_bits_above_31_name_their_own_disks(sandbox):
    # bit 31 is sdaf, bit 32 sdag: neither may answer for the other or for sda
    sandbox.orbainfo({"usbportcfg": "0x1000", "internalportcfg": "0x100000001", "esataportcfg": "0x0"})
    types = port_types(sandbox, "sda", "sdaf", "sdag", "/dev/sdm1", "sdb")
    assert types == {"sda": "1", "sdaf": "8", "sdag": "1", "/dev/sdm1": "4", "sdb": "8"}


@needs_probe
def test_a_bit_of_the_esata_map_names_an_expansion_unit_once_a_host_lists_the_disk(sandbox):
    sandbox.orbainfo({"usbportcfg": "0x10", "internalportcfg": "0x3", "esataportcfg": "0x5"})
    assert port_types(sandbox, "sdc", "sdaa", "sdca", "sdba") == {"sdc": "2", "sdaa": "3", "sdca": "3",
                                                                   "sdba": "8"}
    pm_host(sandbox, 4, "/dev/sdc,/dev/sdcb")
    assert port_types(sandbox, "sdc")["sdc"] == "3"


@needs_probe
def test_no_usb_map_makes_every_sd_disk_unknown_and_is_read_again(sandbox):
    sandbox.orbainfo({"internalportcfg": "0x1"})
    run = sandbox.probe("porttype", "sda", "sdb")
    assert run.stdout.decode().split() == ["sda", "0", "sdb", "0"]
    assert len([l for l in run.syslog if "Get usbportcfg key from" in l.text]) == 2
    assert port_types(sandbox, "/dev/orbaboot1", "isda", "mmcblk0p1", "sysd1") == {
        "/dev/orbaboot1": "5", "isda": "0", "mmcblk0p1": "9", "sysd1": "11"}


@needs_probe
def test_the_list_of_port_multiplier_disks_keeps_room_for_blank_and_terminator(sandbox):
    pm_host(sandbox, 2, "/dev/sdca,/dev/sdcb")
    sandbox.write("/sys/class/scsi_host/host0/proc_name", "ahci\n")   # a host without the file
    # "sdca sdcb " needs 11 bytes with the terminator: 10 keep only the first name
    short = sandbox.probe("porteunit", 0, 10).stdout.decode().splitlines()
    assert short[0] == "-1 [sdca ]"
    assert short[1].startswith("error 0xBE00")
    assert sandbox.probe("porteunit", 0, 11).stdout.decode().splitlines()[0] == "0 [sdca sdcb ]"
    # hosts in the directory's alphabetical order; the open test leaves out disks that are not there
    pm_host(sandbox, 10, "/dev/sdda")
    assert sandbox.probe("porteunit", 0, 64).stdout.decode().splitlines()[0] == "0 [sdda sdca sdcb ]"
    assert sandbox.probe("porteunit", 1, 64).stdout.decode().splitlines()[0] == "-1 []"


@needs_probe
def test_unit_names_follow_the_unit_sequence_and_skip_empty_entries(sandbox):
    pm_host(sandbox, 3, "/dev/sdca,/dev/sdcb")
    pm_host(sandbox, 5, "/dev/sdda,/dev/sddb", Unique="QK4836", deviceid="3726")
    assert sandbox.probe("eboxname", "/dev/sdcb").stdout.decode().split() == ["1", "QK735-1"]
    # an empty first entry begins every name; it keeps its place but matches nothing
    sandbox.write("/tmp/eunitseq", "eunitseq=,sdd,sdc\n")
    assert sandbox.probe("eboxname", "/dev/sdcb").stdout.decode().split() == ["1", "QK735-3"]
    assert sandbox.probe("eboxname", "/dev/sdda").stdout.decode().split() == ["0", "QK4836-2"]
    sandbox.write("/tmp/eunitseq", "eunitseq=sdx\n")
    assert sandbox.probe("eboxname", "/dev/sdca").stdout.decode().split() == ["0", "QK735-0"]
    assert sandbox.probe("eboxname", "/dev/sdz").stdout.decode().split() == ["-1"]


@needs_probe
def test_a_secondary_port_multiplier_joins_the_unit_of_its_sata_host(sandbox):
    pm_host(sandbox, 3, "/dev/sdca,/dev/sdcb,/dev/sdcc", Unique="QK4836", sata_host="ata5", port_no="1")
    pm_host(sandbox, 4, "/dev/sdcd,/dev/sdce", Unique="QK4836", EMID="1", sata_host="ata5", port_no="1")
    pm_host(sandbox, 6, "/dev/sdda", Unique="QK4836", EMID="1", sata_host="ata9", port_no="7")
    assert sandbox.probe("eboxname", "/dev/sdce").stdout.decode().split() == ["4", "QK4836-1"]
    assert sandbox.probe("eboxname", "/dev/sdda").stdout.decode().split() == ["-1"]
    sandbox.orbainfo({"usbportcfg": "0x1", "esataportcfg": "0x4"})
    assert sandbox.probe("pathparse", "/dev/sdce2").stdout.decode().split() == ["0", "5", "2", "3", "2", "-1", "0"]
