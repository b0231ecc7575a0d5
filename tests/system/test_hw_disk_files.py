"""The disk library's fixed-path files, run through the probe in a sandbox: the per-disk attribute
cache, the secure-erase registry, the disk action rules, the compatibility and drive attribute
databases and the disk status debug overrides."""

import os

import pytest

import plants
import sandbox as sbmod
from hw_world import NvmeController, nvme_tool

needs_probe = pytest.mark.skipif(not (sbmod.BUILD_DIR / "tests/system/probe/orba_probe").exists(),
                                 reason="orba_probe is not built")

CACHE = "/run/orbastorage/disks"
STORAGE_TOOL = "/usr/orba/sbin/orbastorage"


def lines(run):
    assert run.exit == 0, run
    return run.stdout.decode().splitlines()


def disk_world(sandbox, model="WD40EFRX-68N32N0", rotational="1", **info):
    """An internal SATA disk sda of the platform "ORB1821+" on build 42218 (nano 3)."""
    sandbox.orbainfo(dict({"upnpmodelname": "ORB1821+", "usbportcfg": "0x10", "internalportcfg": "0x1"}, **info))
    sandbox.version({"buildnumber": "42218", "base": "42218", "nano": "3"})
    sandbox.sys.ata_disk("sda", model=model)
    sandbox.sys.attr("/sys/block/sda/queue", "rotational", rotational)


# ---- the attribute cache

@needs_probe
def test_cache_entries_are_read_as_they_stand_and_a_missing_one_is_no_error(sandbox):
    disk_world(sandbox)
    assert lines(sandbox.probe("cacheattr", 0, 32, "/dev/sda")) == ["1 []"]
    sandbox.write(f"{CACHE}/sda/model", "WD40EFRX-68N32N0\n")
    sandbox.write(f"{CACHE}/sda/is_bundle_ssd", "1\n")
    assert sandbox.probe("cacheattr", 0, 32, "/dev/sda").stdout == b"0 [WD40EFRX-68N32N0\n]\n"
    assert lines(sandbox.probe("cacheattr", 0, 6, "/dev/sda")) == ["0 [WD40E]"]
    assert sandbox.probe("cacheattr", 2, 32, "/dev/sda").stdout == b"0 [1\n]\n"
    # a type outside 0 to 3, also a negative one, and a name that is no plain component
    for args in ((-1, 32, "/dev/sda"), (4, 32, "/dev/sda"), (0, 32, "/dev/../run/sda"), (0, 32, "sda")):
        run = sandbox.probe("cacheattr", *args)
        assert lines(run) == ["-1 []"], args
    assert run.logged("Failed ot parse device name from sda")


@needs_probe
def test_a_fifo_in_the_cache_is_refused_without_waiting(sandbox):
    disk_world(sandbox)
    sandbox.path(f"{CACHE}/sda").mkdir(parents=True)
    os.mkfifo(sandbox.path(f"{CACHE}/sda/model"))
    os.mkfifo(sandbox.path(f"{CACHE}/sda/temperature"))
    run = sandbox.probe("cacheattr", 0, 32, "/dev/sda", timeout=60)
    assert not run.timed_out and lines(run) == ["-1 []"]
    assert lines(sandbox.probe("cachetemp", "sda", timeout=60)) == ["-1"]


@needs_probe
def test_cache_numbers_and_texts_with_their_error_codes(sandbox):
    disk_world(sandbox)
    out = lines(sandbox.probe("cachenum", "mask_serial", "/dev/sda"))
    assert out[0] == "-1 -77" and out[1].startswith("error 0x0700 disk/disk_get_cache_file:")
    sandbox.write(f"{CACHE}/sda/mask_serial", "12345678901\n")
    out = lines(sandbox.probe("cachenum", "mask_serial", "/dev/sda"))
    assert out[2:] == ["0 12345678901", "0 [1234567]"]
    sandbox.write(f"{CACHE}/sda/mask_serial", "abc\n")
    out = lines(sandbox.probe("cachenum", "mask_serial", "/dev/sda"))
    assert out[0] == "-1 -77" and out[1].startswith("error 0x0A00 disk/disk_get_cache_file:")
    assert lines(sandbox.probe("cachefile", "../../etc/passwd", "/dev/sda"))[0].startswith("error 0x0D00")
    sandbox.write(f"{CACHE}/sda/temperature", "37\n")
    assert lines(sandbox.probe("cachetemp", "sda")) == ["37"]
    assert lines(sandbox.probe("cachetemp", "..")) == ["-1"]


# ---- identity

@needs_probe
def test_a_cached_vendor_wins_over_sysfs_with_its_newline(sandbox):
    disk_world(sandbox)
    out = lines(sandbox.probe("identity", "/dev/sda"))
    assert out == ["/dev/sda model=0[WD40EFRX-68N32N0] vendor=0[Western Digital] 0 0 0 0"]
    sandbox.write(f"{CACHE}/sda/vendor", "Orbalith\n")
    out = sandbox.probe("identity", "/dev/sda").stdout.decode()
    assert out == "/dev/sda model=0[WD40EFRX-68N32N0] vendor=0[Orbalith\n] 1 0 0 0\n"


@needs_probe
def test_a_disk_is_erased_only_while_a_real_process_holds_its_entry(sandbox):
    disk_world(sandbox)
    # a dead pid, and 0 or -1, which would ask about a process group instead
    for value in ("999999", "0", "-1", "12abc", "1"):
        sandbox.write("/tmp/diskerasingpid", f"/dev/sdb=1\n/dev/sda={value}\n")
        assert lines(sandbox.probe("identity", "/dev/sda"))[0].endswith(" 0") == (value != "1"), value
    sandbox.daemon("erase", "/tmp/diskerasingpid", text="/dev/sdb=1\n/dev/sda={pid}\n")
    assert lines(sandbox.probe("identity", "/dev/sda"))[0].endswith(" 1")


@needs_probe
@pytest.mark.parametrize("plant", [plants.fifo, plants.users_file, plants.writable_by_all,
                                   plants.link_to_roots_file],
                         ids=["fifo", "foreign", "writable", "link"])
def test_a_planted_erase_registry_neither_holds_up_the_disk_nor_marks_it_erased(sandbox, plant):
    # Any local user can make the registry's name in /tmp; only root's own file tells an erase.
    disk_world(sandbox)
    sandbox.sys.attr("/sys/block/sda/queue", "logical_block_size", 512)
    plant(sandbox, "/tmp/diskerasingpid", "/dev/sda=1\n")
    run = sandbox.probe("identity", "/dev/sda", timeout=60)
    assert not run.timed_out, run
    assert lines(run)[0].endswith(" 0"), run
    run = sandbox.probe("diskinfo", "/dev/sda", timeout=60)
    assert not run.timed_out, run
    assert " erasing=0 lbs=512" in lines(run)[0], run


@needs_probe
def test_a_missing_mask_entry_of_a_branded_disk_is_rebuilt_once_by_the_storage_tool(sandbox):
    disk_world(sandbox)
    sandbox.write(f"{CACHE}/sda/vendor", "Orbalith\n")
    sandbox.tool(STORAGE_TOOL, files={f"{CACHE}/sda/mask_serial": "1\n"})
    assert sandbox.probe("identity", "/dev/sda").stdout.split()[-2] == b"1"
    assert [c.argv[1:] for c in sandbox.tool_calls(STORAGE_TOOL)] == [["--reset-disk-attr", "serial-mask", "sda"]]
    # now the entry is there: no further call
    sandbox.probe("identity", "/dev/sda")
    assert sandbox.tool_count(STORAGE_TOOL) == 1
    # an SSD, or a disk of another brand, is never masked and never asks the tool
    sandbox.write(f"{CACHE}/sda/mask_serial", "x\n")
    sandbox.sys.attr("/sys/block/sda/queue", "rotational", "0")
    assert sandbox.probe("identity", "/dev/sda").stdout.split()[-2] == b"0"
    assert sandbox.tool_count(STORAGE_TOOL) == 1


# The entry the tool writes counts only when the tool ended by itself with 0: one that failed, or
# was killed, after writing it may have left it in part.
@needs_probe
@pytest.mark.parametrize("answer, masked, logged", [
    ({}, b"1", False),
    ({"exit": 3}, b"0", True),
    ({"sh": 'kill -KILL "$PPID"'}, b"0", True),
], ids=["ends-with-0", "ends-with-3", "killed"])
def test_a_rebuilt_mask_entry_counts_only_when_the_storage_tool_succeeded(sandbox, answer, masked, logged):
    disk_world(sandbox)
    sandbox.write(f"{CACHE}/sda/vendor", "Orbalith\n")
    sandbox.tool(STORAGE_TOOL, files={f"{CACHE}/sda/mask_serial": "1\n"}, **answer)
    run = sandbox.probe("identity", "/dev/sda")
    assert run.stdout.split()[-2] == masked, run
    assert sandbox.tool_count(STORAGE_TOOL) == 1
    assert run.logged("Failed to re-set mask_serial status of /dev/sda") == logged, run


# ---- disk action rules

RULES = """<?xml version="1.0"?>
<disk_control>
  <disk model="ALL" extra_info="every">DUMMY</disk>
  <disk model="WD[0-9]+EFRX" firmware="82.00" extra_info="sct">SCT_OFF</disk>
  <disk model="WD[0-9]+EFRX" version="1-100,200-$">NCQ_OFF</disk>
  <disk model="WD40EFRX" version="200-$,1-100">TRIM_OFF</disk>
  <disk model="WD40EFRX" internal="yes" eunit="RX">EPC_OFF</disk>
  <disk model="WD40EFRX" internal="yes">DSL_OFF</disk>
  <disk model="WD40EFRX" eunit="ALL">DZAT_OFF</disk>
  <disk model="WD40EFRX" vendor="^Seagate">APM_254</disk>
  <disk model="ST.*">APM_255</disk>
  <disk model="ALL">NCQ_OF</disk>
</disk_control>
"""


@needs_probe
def test_the_rules_that_match_a_disk_give_bits_and_a_list_in_rule_order(sandbox):
    disk_world(sandbox)
    sandbox.place("/var/lib/diskaction/diskaction.xml", RULES)
    out = lines(sandbox.probe("action", "fw=82.00A82", "sn=WD-1", "/dev/sda"))
    # DUMMY 20, SCT_OFF 14, NCQ_OFF 2 (build 42218 in the open last range), DSL_OFF 18
    assert out[0] == f"0 {hex(1 << 20 | 1 << 14 | 1 << 2 | 1 << 18)} 20:every 14:sct 2: 18:"
    # another firmware drops the firmware rule
    assert lines(sandbox.probe("action", "fw=80.00A80", "sn=WD-1", "/dev/sda"))[0] == \
        f"0 {hex(1 << 20 | 1 << 2 | 1 << 18)} 20:every 2: 18:"


@needs_probe
def test_the_custom_rules_of_the_platform_are_added_and_an_unsafe_model_name_names_none(sandbox):
    disk_world(sandbox)
    sandbox.place("/var/lib/diskaction/diskaction.xml", "<disk_control><disk model=\"ALL\">DUMMY</disk></disk_control>")
    sandbox.place("/var/lib/diskaction/orb1821+_diskaction_custom.xml",
                  "<disk_control_custom><disk model=\"WD\">TRIM_OFF</disk></disk_control_custom>")
    sandbox.place("/var/lib/diskaction/x_diskaction_custom.xml",
                  "<disk_control_custom><disk model=\"WD\">EPC_OFF</disk></disk_control_custom>")
    assert lines(sandbox.probe("action", "fw=1", "sn=2", "/dev/sda"))[0] == f"0 {hex(1 << 20 | 1 << 16)} 20: 16:"
    for model in ("../diskaction/x", "a/b", ".."):
        sandbox.orbainfo({"upnpmodelname": model, "usbportcfg": "0x10", "internalportcfg": "0x1"})
        assert lines(sandbox.probe("action", "fw=1", "sn=2", "/dev/sda"))[0] == f"0 {hex(1 << 20)} 20:", model
    # a broken custom file is no error either
    sandbox.orbainfo({"upnpmodelname": "ORB1821+", "usbportcfg": "0x10", "internalportcfg": "0x1"})
    sandbox.place("/var/lib/diskaction/orb1821+_diskaction_custom.xml", "<disk_control_custom><disk>")
    assert lines(sandbox.probe("action", "fw=1", "sn=2", "/dev/sda"))[0] == f"0 {hex(1 << 20)} 20:"


@needs_probe
def test_a_missing_rules_file_or_an_unreadable_disk_fails_the_request(sandbox):
    disk_world(sandbox)
    out = lines(sandbox.probe("action", "fw=1", "sn=2", "/dev/sda"))
    assert out[0] == "-1 0x0" and out[1].startswith("error 0x2B00 disk/disk_config_disk_action_get:")
    sandbox.place("/var/lib/diskaction/diskaction.xml", RULES)
    run = sandbox.probe("action", "fw=!", "/dev/sda")
    assert lines(run)[0] == "-1 0x0" and run.logged("SmartFirmAndSerialRead error /dev/sda")
    # the shipped table asks the disk itself, which is not there: it fails instead of answering for it
    run = sandbox.probe("action", "/dev/sda")
    assert lines(run)[0] == "-1 0x0" and run.logged("open device /dev/sda fail")
    sandbox.version({"buildnumber": "x"})
    run = sandbox.probe("action", "fw=1", "sn=2", "/dev/sda")
    assert lines(run)[0] == "-1 0x0" and run.logged("Failed to get JXM Version x")


@needs_probe
def test_an_empty_model_attribute_is_a_model_that_could_not_be_read(sandbox):
    # No line at all is no model "": no rule ("ALL" included) and no database entry is applied to it.
    disk_world(sandbox, model=b"", support_disk_compatibility="yes")
    sandbox.place("/var/lib/diskaction/diskaction.xml", RULES)
    sandbox.place("/var/lib/disk-compatibility/orb1821+_host_v7.db", compat_db(model_key=".*"))
    run = sandbox.probe("identity", "/dev/sda")
    assert lines(run)[0].startswith("/dev/sda model=-1[] ") and run.logged("Failed get disk model"), run
    run = sandbox.probe("action", "fw=82.00A82", "sn=WD-1", "/dev/sda")
    assert lines(run)[0] == "-1 0x0" and run.logged("Get Disk Model Error /dev/sda"), run
    run = sandbox.probe("compat", "fw=82.00A82", "sn=S", "/dev/sda", 42218, 3, 0)
    assert lines(run) == ["0"] and run.logged("Failed to get Disk Model name /dev/sda"), run
    # the disk itself is still described, without its model
    sandbox.sys.attr("/sys/block/sda/queue", "logical_block_size", 512)
    assert " model=[] " in lines(sandbox.probe("diskinfo", "/dev/sda"))[0]


# ---- compatibility

def compat_db(model_key="WD[0-9]+EFRX", firmware="82.00A82"):
    return ('{"disk_compatbility_info": {"%s": {"%s": {"jxm_ver": ["42218.3", "42661.0"], '
            '"compatibility_interval": [{"compatibility": "support"}, {"compatibility": "not_support"}, '
            '{"compatibility": "unverified"}]}, "default": {"jxm_ver": [], "compatibility_interval": '
            '[{"compatibility": "not_support"}]}}}}' % (model_key, firmware))


@needs_probe
def test_compatibility_follows_the_timeline_of_the_disks_firmware(sandbox):
    disk_world(sandbox, support_disk_compatibility="yes")
    sandbox.place("/var/lib/disk-compatibility/orb1821+_host_v7.db", compat_db())
    def compat(*args):
        return int(lines(sandbox.probe("compat", "fw=82.00A82", "sn=S", *args))[0])
    assert [compat("/dev/sda", b, n, 0) for b, n in ((42218, 2), (42218, 3), (42218, 10), (42661, 0))] == \
        [1, 3, 3, 2]
    assert int(lines(sandbox.probe("compat", "fw=80.00", "sn=S", "/dev/sda", 42218, 3, 0))[0]) == 3
    assert int(lines(sandbox.probe("compatcurrent", "fw=82.00A82", "sn=S", "/dev/sda", 0))[0]) == 3
    # a branded disk that is not supported
    sandbox.write(f"{CACHE}/sda/vendor", "Orbalith\n")
    assert compat("/dev/sda", 42218, 3, 0) == 5


@needs_probe
def test_compatibility_off_answers_before_any_disk_access(sandbox):
    disk_world(sandbox)
    run = sandbox.probe("compat", "/dev/sdz", 42218, 3, 0)
    assert lines(run) == ["4"] and not run.logged("sdz")
    run = sandbox.probe("compat", "/dev/sdz", 42218, 3, 1)
    assert lines(run) == ["0"] and run.logged("Failed to get Disk Model name /dev/sdz")


@needs_probe
def test_a_database_that_is_missing_cut_or_unsafe_decides_nothing(sandbox):
    disk_world(sandbox, support_disk_compatibility="yes")
    run = sandbox.probe("compat", "fw=1", "sn=S", "/dev/sda", 42218, 3, 0)
    assert lines(run) == ["0"] and run.logged("Compatibility database /var/lib/disk-compatibility/orb1821+_host_v7.db"
                                              " is not exist")
    sandbox.place("/var/lib/disk-compatibility/orb1821+_host_v7.db", compat_db()[:-10])
    run = sandbox.probe("compat", "fw=82.00A82", "sn=S", "/dev/sda", 42218, 3, 0)
    assert lines(run) == ["0"] and run.logged("Failed to load Compatibility database")
    sandbox.orbainfo({"upnpmodelname": "../../tmp/x", "usbportcfg": "0x10", "internalportcfg": "0x1",
                      "support_disk_compatibility": "yes"})
    assert lines(sandbox.probe("compatpath", "/dev/sda")) == ["-1 "]


@needs_probe
def test_the_database_follows_the_unit_that_holds_the_disk(sandbox):
    disk_world(sandbox)
    assert lines(sandbox.probe("compatpath", "/dev/sda")) == ["0 /var/lib/disk-compatibility/orb1821+_host_v7.db"]
    assert lines(sandbox.probe("compatpath", "unitmodel=RX1217-12", "/dev/sda")) == \
        ["0 /var/lib/disk-compatibility/rx1217_v7.db"]
    assert lines(sandbox.probe("compatpath", "unitmodel=DX517-b2", "/dev/sda")) == \
        ["0 /var/lib/disk-compatibility/dx517-b2_v7.db"]
    assert lines(sandbox.probe("compatpath", "unitmodel=!", "/dev/sda")) == ["-1 "]
    # with the drive-ability capability every disk uses the host's database
    sandbox.orbainfo({"upnpmodelname": "ORB1821+", "usbportcfg": "0x10", "internalportcfg": "0x1",
                      "support_orbadrive_ability": "yes"})
    assert lines(sandbox.probe("compatpath", "unitmodel=RX1217-12", "/dev/sda")) == \
        ["0 /var/lib/disk-compatibility/orb1821+_host_v7.db"]


@needs_probe
def test_an_nvme_disks_padded_firmware_finds_its_key(sandbox):
    disk_world(sandbox, support_disk_compatibility="yes", supportnvme="yes", internalportcfg="0x4000001")
    sandbox.kernel("orba_hw_version", "NB372+")
    root = sandbox.sys.pci_function("pci0000:00/0000:00:13.1", "0x8086", "0x5ad6")
    nvme = sandbox.sys.pci_function(f"{root[len('/sys/devices/'):]}/0000:01:00.0", "0x144d", "0xa808")
    sandbox.sys.nvme_disk(nvme, "nvme0n1")
    nvme_tool(sandbox, {"/dev/nvme0n1": NvmeController(model="SNV3410-400G", firmware="E2B", vid=0x144d, ssvid=0x144d)})
    sandbox.place("/var/lib/disk-compatibility/orb1821+_host_v7.db", compat_db("SNV3410-400G", "E2B"))
    run = sandbox.probe("compat", "/dev/nvme0n1", 42218, 2, 0)
    assert lines(run) == ["1"], run.log_texts
    # the padding is what the drive reports: the shipped reader keeps it, the lookup trims it
    assert int(lines(sandbox.probe("compat", "/dev/nvme0n1", 42218, 3, 0))[0]) == 3


# ---- drive attribute database and bundle SSDs

ATTR_DB = ('{"HAT5300-4T": {"is_bundle": true, "bundle_reserve_1": 7, "bundle_smart_attrs": {'
           '"avg_erase_count": {"id": 173, "mask": "ffff", "shift": 0}, '
           '"power_on_hour": {"id": 9, "mask": "ff00", "shift": 8}, '
           '"later_bad_block_count": {"id": 5, "mask": "ff", "shift": 16}}}, '
           '"WD40EFRX-68N32N0": {"is_bundle": false}}\n')
CONF = "0 7 0 2:5:ff:16 0:9:ff00:8 1:173:ffff:0"


@needs_probe
def test_the_installed_database_becomes_the_working_copy_durably(sandbox):
    disk_world(sandbox, model="HAT5300-4T")
    sandbox.place("/var/lib/drive_attribute/drive_attribute.db", ATTR_DB)
    assert lines(sandbox.probe("bundleconf", "/dev/sda"))[0] == CONF
    assert sandbox.read("/tmp/drive_attribute.db") == ATTR_DB.encode()
    assert [p for p in os.listdir(sandbox.path("/tmp")) if p.startswith("drive_attribute.db.")] == []
    # the working copy is preferred from now on
    sandbox.write("/tmp/drive_attribute.db", ATTR_DB.replace('"bundle_reserve_1": 7', '"bundle_reserve_1": 8'))
    assert lines(sandbox.probe("bundleconf", "/dev/sda"))[0] == CONF.replace("0 7", "0 8", 1)


@needs_probe
def test_a_planted_working_copy_is_not_read_and_is_replaced(sandbox):
    disk_world(sandbox, model="HAT5300-4T")
    sandbox.place("/var/lib/drive_attribute/drive_attribute.db", ATTR_DB)
    forged = ATTR_DB.replace('"bundle_reserve_1": 7', '"bundle_reserve_1": 666')
    planted = sandbox.write("/tmp/drive_attribute.db", forged)
    os.chown(planted, 1000, 1000)
    assert lines(sandbox.probe("bundleconf", "/dev/sda"))[0] == CONF
    st = os.lstat(planted)
    assert st.st_uid == 0 and sandbox.read("/tmp/drive_attribute.db") == ATTR_DB.encode()
    # a link to another file: not followed, replaced by the copy
    sandbox.write("/tmp/target", forged)
    os.unlink(planted)
    os.symlink("/tmp/target", planted)
    assert lines(sandbox.probe("bundleconf", "/dev/sda"))[0] == CONF
    assert not os.path.islink(planted) and sandbox.read("/tmp/target") == forged.encode()
    # a working copy that cannot be written is no failure, and leaves no temporary behind
    os.unlink(planted)
    os.mkdir(planted)
    run = sandbox.probe("bundleconf", "/dev/sda")
    assert lines(run)[0] == CONF and run.logged("Failed to write db to /tmp/drive_attribute.db")
    assert [p for p in os.listdir(sandbox.path("/tmp")) if p.startswith("drive_attribute.db.")] == []


@needs_probe
def test_model_lookups_answer_not_bundle_not_listed_or_no_database(sandbox):
    disk_world(sandbox)
    out = lines(sandbox.probe("bundleconf", "/dev/sda"))
    assert out[0] == "-1" and out[1].startswith("error 0x0700 drive_bundle/drive_bundle_drive_attribute_db:")
    sandbox.place("/var/lib/drive_attribute/drive_attribute.db", ATTR_DB)
    assert lines(sandbox.probe("bundleconf", "/dev/sda"))[0] == "1"
    # the cached model is trimmed and wins over sysfs
    sandbox.write(f"{CACHE}/sda/model", "ST4000VN008\n")
    assert lines(sandbox.probe("bundleconf", "/dev/sda"))[0] == "2"
    sandbox.write("/tmp/drive_attribute.db", ATTR_DB[:-5])
    out = lines(sandbox.probe("bundleconf", "/dev/sda"))
    assert out[0] == "-1" and out[1].startswith("error 0x0900")


@needs_probe
def test_a_cached_bundle_ssd_answer_stands_else_it_is_computed(sandbox):
    disk_world(sandbox, model="HAT5300-4T", rotational="0", support_disk_compatibility="yes")
    for text, want in (("1\n", "1"), ("0\n", "0"), ("2\n", "0"), ("x", "0")):
        sandbox.write(f"{CACHE}/sda/is_bundle_ssd", text)
        assert lines(sandbox.probe("bundlessd", "/dev/sda")) == [want], text
    os.unlink(sandbox.path(f"{CACHE}/sda/is_bundle_ssd"))
    sandbox.place("/var/lib/drive_attribute/drive_attribute.db", ATTR_DB)
    sandbox.place("/var/lib/disk-compatibility/orb1821+_host_v7.db", compat_db("HAT5300-4T", "SV1"))
    # supported on the running version 42218.3? the first boundary is 42218.3: not_support
    assert lines(sandbox.probe("bundlessd", "fw=SV1", "sn=S", "/dev/sda")) == ["0"]
    sandbox.version({"buildnumber": "42218", "base": "42218", "nano": "2"})
    assert lines(sandbox.probe("bundlessd", "fw=SV1", "sn=S", "/dev/sda")) == ["1"]
    # a database that cannot be read makes the test fail, not answer
    sandbox.write("/tmp/drive_attribute.db", "{")
    assert lines(sandbox.probe("bundlessd", "fw=SV1", "sn=S", "/dev/sda")) == ["-1"]


# ---- debug overrides

DEBUG = """[S1]
adv_code=A12
smart_test=interrupted
unc=abc
life=12abc
temp=-5
crit=7
perc_used=99999999999
smart_info=;#1, Raw_Read, 100, 6;;#2, Spin, 98

[S2]
smart_test=pending
"""


@needs_probe
def test_debug_overrides_of_the_disks_serial_and_only_whole_numbers(sandbox):
    disk_world(sandbox, support_disk_status_debug="yes")
    sandbox.write("/tmp/.disk_status_debug", DEBUG)
    out = lines(sandbox.probe("debug", "fw=F", "sn=S1", "/dev/sda"))
    assert out == ["value 1 [A12]", "smart_test 1 3", "unc 0 -777", "life 0 -777", "temp 1 -5", "crit 1 7",
                   "perc_used 0 -777",
                   "smart_info 1 [-|1|Raw_Read|100|-|6] [-|2|Spin|98|-|]"]
    out = lines(sandbox.probe("debug", "fw=F", "sn=S2", "/dev/sda"))
    assert out[1] == "smart_test 0 0" and out[4] == "temp 0 -777"
    # no section, and no serial at all
    assert lines(sandbox.probe("debug", "fw=F", "sn=S9", "/dev/sda"))[4] == "temp 0 -777"
    assert set(l.split()[1] for l in lines(sandbox.probe("debug", "fw=!", "/dev/sda"))) == {"-1"}
    # a FIFO planted at the file's name is no override and never waited on
    os.unlink(sandbox.path("/tmp/.disk_status_debug"))
    os.mkfifo(sandbox.path("/tmp/.disk_status_debug"))
    run = sandbox.probe("debug", "fw=F", "sn=S1", "/dev/sda", timeout=60)
    assert not run.timed_out and set(l.split()[1] for l in lines(run)) == {"0"}


@needs_probe
@pytest.mark.parametrize("plant", [plants.users_file, plants.writable_by_all, plants.link_to_roots_file],
                         ids=["foreign", "writable", "link"])
def test_an_override_file_that_is_not_root_s_alone_overrides_nothing(sandbox, plant):
    # Any local user can make the name in /tmp: only root's own file stands in for the disk's answers.
    disk_world(sandbox, support_disk_status_debug="yes")
    plant(sandbox, "/tmp/.disk_status_debug", DEBUG)
    run = sandbox.probe("debug", "fw=F", "sn=S1", "/dev/sda", timeout=60)
    assert set(l.split()[1] for l in lines(run)) == {"0"}, run
    assert run.logged("/tmp/.disk_status_debug is no regular file of root's alone, no override"), run


@needs_probe
def test_debug_overrides_read_nothing_while_the_capability_is_off(sandbox):
    disk_world(sandbox)
    sandbox.write("/tmp/.disk_status_debug", DEBUG)
    out = lines(sandbox.probe("debug", "fw=!", "/dev/sda"))
    assert set(l.split()[1] for l in out) == {"0"}
