"""Device-mapper slaves, the port enumerations, adapter cards, NVMe slots and drives, M.2 SATA
locations and the front-panel lines, run through the probe on a sandbox /sys."""

import pytest

import sandbox as sbmod
from hw_world import NVME_TOOL, NvmeController, nvme_tool

pytestmark = pytest.mark.skipif(not (sbmod.BUILD_DIR / "tests/system/probe/orba_probe").exists(),
                                reason="orba_probe is not built")

PROC_DEVICES = "Character devices:\n  1 mem\n\nBlock devices:\n  8 sd\n253 device-mapper\n"
SWITCH = "/sys/devices/pci0000:00/0000:00:1c.0/0000:01:00.0"


def out(run):
    assert run.exit == 0, run
    return run.stdout.decode()


# ---- device-mapper slaves and running paths

def multipath_world(sandbox, multipath="yes"):
    sandbox.orbainfo({"support_multipath": multipath, "usbportcfg": "0x10"})
    sandbox.place("/proc/devices", PROC_DEVICES)
    sandbox.sys.ata_disk("sda", port=1, host=0, dev="8:0", state="offline")
    sandbox.sys.ata_disk("sdb", port=2, host=1, dev="8:16")
    sandbox.sys.ata_disk("sdc", port=3, host=2, dev="8:32")
    (sandbox.path("/sys/block/sdc/device") / "state").unlink()
    sandbox.sys.dm_device("dm-0", ["sda", "sdb"])
    sandbox.sys.dm_device("dm-1", ["sdc"], dev="253:1")


def test_a_multipath_disk_is_its_slaves_and_runs_when_one_path_runs(sandbox):
    multipath_world(sandbox)
    rc, *slaves = out(sandbox.probe("dmslaves", "/dev/dm-0")).split()
    assert (rc, sorted(slaves)) == ("0", ["sda", "sdb"])
    assert out(sandbox.probe("dmslaves", "/dev/sdb2")).split() == ["0", "sdb"]   # a plain disk is its own
    assert out(sandbox.probe("dmname", "/dev/dm-1")).split() == ["0", "sdc"]
    assert out(sandbox.probe("running", "/dev/dm-0")) == "1\n"   # sda offline, sdb running
    assert out(sandbox.probe("running", "/dev/dm-1")) == "0\n"   # its only path has no state
    assert out(sandbox.probe("running", "/dev/sda")) == "0\n"


def test_without_multipath_a_device_mapper_device_is_only_itself(sandbox):
    multipath_world(sandbox, multipath="no")
    assert out(sandbox.probe("dmslaves", "/dev/dm-0")).split() == ["0", "dm-0"]
    assert out(sandbox.probe("dmname", "/dev/dm-1p1")).split() == ["0", "dm-1"]


# ---- the port enumerations

def ports_world(sandbox, **info):
    sandbox.orbainfo(dict({"supportnvme": "yes", "usbportcfg": "0x10", "internalportcfg": "0x4000002"}, **info))
    sandbox.kernel("orba_hw_version", "NB372+")
    sandbox.sys.ata_disk("sdb", port=2, host=1, dev="8:16")
    sandbox.sys.ata_disk("sdaa", port=3, host=2, dev="65:160")   # sd index 26: internal by bit 26
    sandbox.sys.ata_disk("sde", port=4, host=3, dev="8:64")      # in no map: other
    board = sandbox.sys.pci_function("pci0000:00/0000:00:17.0", "0x8086", "0xa102")
    sandbox.sys.sata_disk(board, "nvc1", port=5, host=4, dev="8:80")
    root = sandbox.sys.pci_function("pci0000:00/0000:00:13.1", "0x8086", "0x5ad6")
    nvme = sandbox.sys.pci_function(f"{root[len('/sys/devices/'):]}/0000:01:00.0", "0x144d", "0xa808")
    sandbox.sys.nvme_disk(nvme, "nvme0n1")


def test_each_enumeration_lists_its_own_devices(sandbox):
    ports_world(sandbox)
    assert out(sandbox.probe("enumx", "internal")).split() == ["0", "sdaa", "sdb"]
    assert out(sandbox.probe("enumx", "m2cache")).split() == ["0", "nvc1", "nvme0n1"]
    assert out(sandbox.probe("enumx", "u2nvme")).split() == ["0"]        # the board's slots are no U.2 bays
    assert out(sandbox.probe("portenum", 7)).split() == ["0", "nvc1", "nvme0n1"]
    assert out(sandbox.probe("portenum", 8)).split() == ["-1"]
    # the system disks in slot order, not in name order
    assert out(sandbox.probe("enumx", "system")).split() == ["0", "sdb", "sdaa"]


def test_system_disks_of_an_isolated_root_are_the_sysd_devices_in_their_order(sandbox):
    ports_world(sandbox, root_on_isolated_disk="yes")
    for number, dev in ((10, "240:10"), (2, "240:2")):
        sandbox.sys.block(sandbox.sys.device(f"virtual/sysd/sysd{number}"), f"sysd{number}", 1024, dev)
    assert out(sandbox.probe("enumx", "system")).split() == ["0", "sysd2", "sysd10"]


def test_without_nvme_support_no_u2_list_is_made_and_nvme_names_are_not_listed(sandbox):
    ports_world(sandbox, supportnvme="no")
    assert out(sandbox.probe("enumx", "u2nvme")).split() == ["-1"]
    assert out(sandbox.probe("enumx", "m2cache")).split() == ["0", "nvc1"]
    assert out(sandbox.probe("enumx", "internal")).split() == ["0", "sdaa", "sdb"]


def test_a_name_too_long_to_strip_its_partition_has_no_port_type(sandbox):
    sandbox.orbainfo({"usbportcfg": "0x10", "internalportcfg": "0x1"})
    long_name = "/dev/sda" + "a" * 30 + "1"
    run = sandbox.probe("porttype", long_name, "/dev/sda1")
    assert out(run).split() == [long_name, "0", "/dev/sda1", "1"]
    assert run.logged(f"Failed to remove the partition number of {long_name}")


def test_the_open_test_leaves_out_port_multiplier_disks_that_are_not_there(sandbox):
    sandbox.sys.pm_host(2, "/dev/sdca,/dev/sdcb,/dev/sdcc")
    sandbox.blank_device("/dev/sdca", 64)
    sandbox.blank_device("/dev/sdcc", 64)
    assert out(sandbox.probe("porteunit", 1, 64)).splitlines()[0] == "0 [sdca sdcc ]"
    assert out(sandbox.probe("porteunit", 0, 64)).splitlines()[0] == "0 [sdca sdcb sdcc ]"


# ---- adapter cards

def card_world(sandbox, card, kind="nvme", ports="pci1=0000:00:1b.0\npci2=0000:00:1c.0\n"):
    """A card in the slot below root port 0000:00:1c.0 with an M.2 SATA device nvc1 on ATA port 3
    behind downstream port 04.0 and an NVMe drive nvme0n1 behind 08.0."""
    sandbox.orbainfo({"supportnvme": "yes", "usbportcfg": "0x10"})
    sandbox.kernel("orba_hw_version", "NB372+")
    sandbox.write("/etc.defaults/extensionPorts", "[pci]\n" + ports)
    switch = sandbox.sys.adapter_card(card)
    sata = sandbox.sys.slot_port(switch, "0000:02:04.0", "0000:03:00.0")
    sandbox.sys.sata_disk(sata, "nvc1", port=3, host=6, dev="8:96")
    drive = sandbox.sys.slot_port(switch, "0000:02:08.0", "0000:04:00.0")
    sandbox.sys.nvme_disk(drive, "nvme0n1")
    eth = sandbox.sys.slot_port(switch, "0000:02:0c.0", "0000:05:00.0")
    sandbox.sys.net_device(eth, "eth1")


@pytest.mark.parametrize("card, ids", [
    (0, {"nvc1": "0", "nvme0n1": "0", "eth1": "4"}),
    (1, {"nvc1": "1", "nvme0n1": "1", "eth1": "4"}),
    (2, {"nvc1": "2", "nvme0n1": "2", "eth1": "2"}),
    (3, {"nvc1": "4", "nvme0n1": "3", "eth1": "4"}),     # no M.2 SATA slot, no network port
    (None, {"nvc1": "4", "nvme0n1": "4", "eth1": "4"}),  # a plain bridge: on board
])
def test_a_devices_card_is_the_switch_its_path_is_cut_to(sandbox, card, ids):
    card_world(sandbox, card)
    assert {d: out(sandbox.probe("m2card", d)).strip() for d in ids} == ids
    assert out(sandbox.probe("m2card", "/dev/nvme0n1p3")).strip() == ids["nvme0n1"]
    assert out(sandbox.probe("m2card", "sda")).strip() == "5"


def test_card_support_comes_from_the_models_column_extracted_once(sandbox):
    sandbox.kernel("orba_hw_version", "NB372+-j")
    sandbox.place("/usr/orba/etc.defaults/adapter_cards.conf",
                  "[V5P43_sup_nvme]\nNB372+=yes\nQB5382kb+=no\n[V5P43_sup_sata]\nQB5382kb+=yes\n")
    assert out(sandbox.probe("cardconf", "V5P43", "sup_nvme")) == "1\n"
    run = sandbox.probe("cardconf", "V5P43", "sup_sata")
    assert out(run) == "0\n"   # no key for this model: "no"
    extract = dict(line.split("=", 1) for line in sandbox.read("/run/adapter_cards.conf").decode().splitlines())
    assert extract == {"V5P43_sup_nvme": "yes", "V5P43_sup_sata": "no"}
    run = sandbox.probe("cardconf", "V5P46", "sup_nvme")
    assert out(run) == "-1\n"
    assert run.logged("failed to get sup_nvme value of V5P46 in /run/adapter_cards.conf")
    # the extract stands until the next boot, whatever the table says now
    sandbox.place("/usr/orba/etc.defaults/adapter_cards.conf", "[V5P43_sup_nvme]\nNB372+=no\n")
    assert out(sandbox.probe("cardconf", "V5P43", "sup_nvme")) == "1\n"


def test_without_the_support_table_no_card_is_supported(sandbox):
    sandbox.kernel("orba_hw_version", "NB372+")
    run = sandbox.probe("cardconf", "V5P43", "sup_nvme")
    assert out(run) == "-1\n"
    assert run.logged("/usr/orba/etc.defaults/adapter_cards.conf does not exist!")
    assert sandbox.read("/run/adapter_cards.conf") is None


# ---- M.2 SATA and NVMe locations

def test_an_m2_sata_disk_on_a_card_takes_its_pci_slot_from_the_extension_ports(sandbox):
    card_world(sandbox, 2)
    assert out(sandbox.probe("indexslot", "/dev/nvc1p1")).split() == ["0", "3", "2"]


def test_no_extension_port_of_the_devices_path_gives_no_slot(sandbox):
    # The resolved path begins with "/": its empty first component must not match every address.
    card_world(sandbox, 2, ports="pci1=0000:00:1b.0\n")
    run = sandbox.probe("indexslot", "/dev/nvc1")
    assert out(run).split() == ["-1", "-9", "-9"]
    assert run.logged("Fail to get disk PCI slot: nvc1")
    run = sandbox.probe("nvmeslot", "nvme0n1")
    assert out(run).split("|")[2].split() == ["-1", "-9", "-9"]
    assert run.logged("Can't get pci slot of nvme0n1")


@pytest.mark.parametrize("card, downstream, row", [
    (2, "08.0", "08.0 1 3 1"), (2, "04.0", "04.0 2 3 1"), (0, "04.0", "04.0 1 3 1"), (0, "05.0", "05.0 2 3 1"),
])
def test_an_nvme_drive_on_a_card_is_the_row_of_its_downstream_port(sandbox, card, downstream, row):
    card_world(sandbox, card)
    switch = SWITCH[len("/sys/devices/"):]
    drive = sandbox.sys.slot_port("/sys/devices/" + switch, f"0000:02:{downstream}", "0000:06:00.0")
    sandbox.sys.nvme_disk(drive, "nvme1n1", dev="259:1")
    found, check, loc = out(sandbox.probe("nvmeslot", "/dev/nvme1n1p2")).split("|")
    assert found.strip() == row
    assert check.split() == ["3", "0"]
    assert loc.split() == ["0", "2", row.split()[1]]   # slot 2: the card sits below 0000:00:1c.0


@pytest.mark.parametrize("model, root_port, result", [
    ("NB372+", "0000:00:13.1", "0000:00:13.1 1 3 2 | 3 0 | 0 0 1"),
    ("NB372+", "0000:00:13.2", "0000:00:13.2 2 3 2 | 3 0 | 0 0 2"),
    ("NB4728+", "0000:00:14.1", "0000:00:14.1 1 3 2 | 3 0 | 0 0 1"),
    ("NB372+", "0000:00:1d.0", "- | 0 0 | -1 -9 -9"),        # a root port of no row
    ("QX999+", "0000:00:1c.0", ". 1 3 1 | 3 0 | 0 1 1"),      # an unlisted model: the fallback row
])
def test_an_nvme_drive_on_the_board_is_the_row_of_its_root_port(sandbox, model, root_port, result):
    sandbox.orbainfo({"supportnvme": "yes", "usbportcfg": "0x10"})
    sandbox.kernel("orba_hw_version", model)
    sandbox.write("/etc.defaults/extensionPorts", "[pci]\npci1=0000:00:1c.0\n")
    root = sandbox.sys.pci_function(f"pci0000:00/{root_port}", "0x8086", "0x5ad6")
    drive = sandbox.sys.pci_function(f"{root[len('/sys/devices/'):]}/0000:01:00.0", "0x144d", "0xa808")
    sandbox.sys.nvme_disk(drive, "nvme0n1")
    assert " ".join(out(sandbox.probe("nvmeslot", "nvme0n1")).split()) == result


# ---- NVMe drives through the stand-in tool

def test_identify_fields_come_whole_within_their_own_bytes(sandbox):
    nvme_tool(sandbox, {"/dev/nvme0n1": NvmeController(),
                        "/dev/nvme1n1": NvmeController(model="SAMSUNG MZ1LB960HAJQ-00007", serial="S435NA0M",
                                                       firmware="EDA7602Q", vid=0x144d, ssvid=0x144d, kelvin=273)})
    sandbox.place("/usr/orba/etc.defaults/pci_vendor_ids.conf", '0x144d="Samsung"\n')
    lines = out(sandbox.probe("nvmeid", "nvme0n1")).splitlines()
    assert lines == ["model 0 [Orbalith SNV3400-400G                   ]",
                     "serial 0 [S3EVNX0K123456      ]", "firmware 0 [SVO12345]",
                     "vendor 0 [Orbalith]", "temperature 37"]
    lines = out(sandbox.probe("nvmeid", "/dev/nvme1n1")).splitlines()
    assert lines[3:] == ["vendor 0 [Samsung]", "temperature 0"]
    calls = [c.args for c in sandbox.tool_calls(NVME_TOOL)]
    assert ["--id-ctrl", "--raw-binary", "/dev/nvme0n1"] in calls
    assert ["smart-log", "--raw-binary", "/dev/nvme1n1"] in calls


def test_a_tool_that_prints_too_little_or_fails_gives_no_data(sandbox):
    nvme_tool(sandbox, {"/dev/nvme0n1": NvmeController(vid=0x1c5c, ssvid=0x1c5c)}, short={"/dev/nvme0n1"})
    run = sandbox.probe("nvmeraw", "nvme0n1", "smart-log", 512)
    assert out(run).split()[0] == "-1"
    assert run.logged("fread failed")
    half = out(sandbox.probe("nvmeraw", "nvme0n1", "smart-log", 256)).split()
    assert half[0] == "0" and len(half[1]) == 512
    lines = out(sandbox.probe("nvmeid", "nvme9n1")).splitlines()   # the tool knows no such drive
    assert lines == ["model -1 []", "serial -1 []", "firmware -1 []", "vendor -1 []", "temperature -1"]


def test_a_tool_killed_after_its_whole_block_gives_no_data(sandbox):
    sandbox.place("/.orba/nvme/log", NvmeController(kelvin=318).smart_log())
    # The snippet's parent is the tool: its own end with any status is an answer, a signal's is not.
    for sh, result in [('cat /.orba/nvme/log; exit 3', "0"), ('cat /.orba/nvme/log; kill -KILL "$PPID"', "-1")]:
        sandbox.tool(NVME_TOOL, sh=sh)
        run = sandbox.probe("nvmeraw", "nvme0n1", "smart-log", 512)
        assert out(run).split()[0] == result, run
    assert run.logged("Fail to exec: nvme smart-log --raw-binary /dev/nvme0n1"), run


def test_a_vendor_id_missing_from_the_name_table_is_no_vendor(sandbox):
    nvme_tool(sandbox, {"/dev/nvme0n1": NvmeController(vid=0x1c5c, ssvid=0x1c5c)})
    sandbox.place("/usr/orba/etc.defaults/pci_vendor_ids.conf", '0x144d="Samsung"\n')
    run = sandbox.probe("nvmeid", "nvme0n1")
    assert out(run).splitlines()[3] == "vendor -1 []"
    assert run.logged("Fail to get vendor name of 0x1c5c")


# ---- the front panel on the serial line and the CDC-ACM link

@pytest.mark.parametrize("code, serial, acm", [
    ("0x5205", "LA1", "1"), ("0x5207", "LA3", "3"), ("0x5200", "8", "8"), ("0x4002", "4", ""),
    ("0x0915", ";", ""), ("0x1003", "8", ""), ("0x5301", "3", ""),
])
def test_the_serial_line_gets_the_codes_text_and_the_acm_link_its_character(sandbox, code, serial, acm):
    sandbox.orbainfo({"supportuart2": "yes", "support_acm": "yes"})
    lines = out(sandbox.probe("extctl", code, 0, "-", 3)).splitlines()
    assert lines == ["0", f"/dev/ttyS1 [{serial}]", f"/dev/ttyACM0 [{acm}]"]


def test_without_the_serial_line_the_bios_device_takes_the_command_and_the_acm_link_still_its_character(sandbox):
    sandbox.orbainfo({"support_acm": "yes"})
    lines = out(sandbox.probe("extctl", "0x5206", 3, "abc", 101)).splitlines()
    assert lines == ["0", "/dev/ttyS1 []", "/dev/ttyACM0 [2]", "bios 0x5206 3"]


def test_a_line_that_cannot_be_opened_fails_the_command(sandbox):
    sandbox.orbainfo({"supportuart2": "yes", "support_acm": "yes"})
    run = sandbox.probe("extctl", "0x5203", 0, "-", 3, "/dev/ttyACM0-missing")
    assert out(run).splitlines() == ["-1", "/dev/ttyS1 [7]"]
    assert run.logged("open CdcAcm error.")
    run = sandbox.probe("extctl", "0x5203", 0, "-", 3, "/dev/ttyS1-missing")
    assert out(run).splitlines()[0] == "-1"
    assert run.logged("open uart2 error, error=(2)")


@pytest.mark.parametrize("kind", [0, 9, 100, 105])
def test_an_unknown_control_type_opens_nothing(sandbox, kind):
    sandbox.orbainfo({"supportuart2": "yes", "support_acm": "yes"})
    run = sandbox.probe("extctl", "0x5205", 0, "-", kind)
    assert out(run).splitlines() == ["-1", "/dev/ttyS1 []", "/dev/ttyACM0 []"]
    assert run.logged(f"CheckControlType failed, type={kind}")
