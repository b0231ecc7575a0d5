"""The firmware auto-update over an enclosure of several expanders, through the probe: the enclosure
is the probe's stand-in for the enumeration (one record of the expanders a case names, the first its
master, each named expander-0:<n> with its running revision in /sys), the expanders' SES devices are
the scripted ones. Each expander takes the firmware of its own model folder and then its own copy of
that folder's configuration, one expander after the other; the first failure ends the enclosure,
which goes into the fail list with the sum of its expanders' targets."""

import json

import pytest

from enc_world import DEFAULT_ADDR, DEFAULT_SN, patched, stored

FW_DIR = "/patch/orba_sas_exp_fw"
FAIL_LIST = "/var/encFWUpdateFailList"
RECORD = "/usr/orba/etc/encFWUpdateRecord"
SG_VPD = "/usr/orba/sbin/sg_vpd"
MASTER = 0x500e004aaaaaaa3f
SLAVE1 = 0x500e004aaaaaab3f
SLAVE2 = 0x500e004aaaaaac3f
UNIT = "enclosure_firmware_auto_update_all"


def folder_images(seed):
    """A model folder's firmware and configuration, told apart from every other folder's."""
    firmware = bytes((i * 31 + seed) & 0xff for i in range(1500))
    config = bytearray((i * 7 + seed) & 0xff for i in range(2048))
    config[16:24] = stored(DEFAULT_ADDR)
    config[101:114] = DEFAULT_SN
    return firmware, bytes(config)


def sections(text):
    out, name = {}, None
    for line in text.splitlines():
        if line.startswith("["):
            name = line.strip("[]")
            out[name] = {}
        elif "=" in line and name is not None:
            key, value = line.split("=", 1)
            out[name][key] = value
    return out


# An expander of a case: (address, SES node, expander id, model string, running revision).
QK4925 = (MASTER, "sg0", 8, "Orbalith-QK4925sas", "0208")
PN2859_S1 = (SLAVE1, "sg1", 14, "Orbalith-PN2859_S1", "0208")   # takes the image as it is
EDGE_L = (SLAVE2, "sg2", 11, "AIC 12G-4U60: Edge-L", "0208")     # patched like a master
QK7583 = (SLAVE1, "sg1", 9, "Orbalith-QK7583sas", "0208")
THIRD_QK4925 = (SLAVE2, "sg2", 8, "Orbalith-QK4925sas", "0208")

UNPATCHED_IDS = (14, 15, 16, 18, 19, 20)


def both(*nodes):
    return [(n, b) for n in nodes for b in (0, 1)]


# name, mode, expanders, the node whose firmware download is refused, result line, downloads tried
# (node, buffer id) in order, the nodes whose module serial is read, fail list ({unique: {key:
# value}}), update record ({unique: (times, total, target)}), lines logged
CASES = [
    # The slave ids that take the image as it is have no model row, so the step over all enclosures
    # never lists an enclosure that holds one: such an enclosure is updated on its own here.
    ("master and slaves", "one", [QK4925, PN2859_S1, EDGE_L], None, "rc 0 enumerations 0",
     both("sg0", "sg1", "sg2"), ["sg0", "sg2"], {}, {}, ["Orbalith-PN2859_S1 no need to modify binary"]),
    ("each expander takes both", "all", [QK4925, QK7583], None, "rc 0 enumerations 2",
     both("sg0", "sg1"), ["sg0", "sg1"], {}, {f"{MASTER:x}": ("1", "1", "412")}, []),
    ("the second's firmware refused", "all", [QK4925, QK7583, THIRD_QK4925], "sg1", "rc 0 enumerations 2",
     both("sg0") + [("sg1", 0)], ["sg0", "sg1"],
     {f"{MASTER:x}": {"encID": "0", "modelName": "QK4925sas", "fwTarVer": "61b", "recordState": "2"}},
     {f"{MASTER:x}": ("1", "1", "61b")},
     ["Write buffer, aborted command, device:/dev/sg1[0x", f"Failed to update fw of {SLAVE1:x}"]),
    # Counted and failed as an update that failed, though nothing was sent.
    ("gone by the second enumeration", "vanish", [QK4925], None, "rc 0 enumerations 2", [], [],
     {f"{MASTER:x}": {"encID": "0", "modelName": "QK4925sas", "fwTarVer": "209", "recordState": "2"}},
     {f"{MASTER:x}": ("1", "1", "209")}, ["Bad Parameter"]),
]


@pytest.mark.parametrize("name, mode, expanders, refused, result, tried, serials, failed, recorded, logged",
                         CASES, ids=[c[0] for c in CASES])
def test_an_enclosure_of_several_expanders(sandbox, name, mode, expanders, refused, result, tried, serials,
                                           failed, recorded, logged):
    sandbox.orbainfo({"sas_enclosure_max": "4"})
    etc = sandbox.base / "usr-orba-etc"
    etc.mkdir()
    sandbox.bind("/usr/orba/etc", etc, writable=True)
    sandbox.tool(SG_VPD, stdout="VPD INQUIRY: Unit serial number page\n  Unit serial number: Q9X4471200835\n")
    images, folders, script, args = {}, {}, [], []
    for n, (address, node, expander_id, model, rev) in enumerate(expanders):
        folder = model[len("Orbalith-"):]
        if folder not in images:
            images[folder] = folder_images(seed=len(images) + 1)
            sandbox.write(f"{FW_DIR}/{folder}/sas3xfw.fw", images[folder][0])
            sandbox.write(f"{FW_DIR}/{folder}/unit.bin", images[folder][1])
        folders[node] = folder
        sandbox.write(f"/sys/class/sas_expander/expander-0:{n}/product_rev", f"{rev}\n")
        entry = {"sg": node, "bsg": f"expander-0:{n}", "phys": []}
        if node == refused:
            entry["write_buffer_faults"] = [{"chunk": 1, "category": 11}]
        script.append(entry)
        args += [f"{address:x}", node, str(expander_id), model]
    sandbox.write("/etc/fake_expander.json", json.dumps(script))
    quoted = " ".join(f"'{a}'" for a in args)
    run = sandbox.run(["/bin/bash", "-c", f"/probe/orba_probe enc_fw_auto_update {mode} {FW_DIR} {quoted}; "
                                          f"echo ---; cat {FAIL_LIST} 2>/dev/null; echo ---; cat {RECORD} 2>/dev/null; "
                                          "echo ---; ls /run/orbasas"], timeout=300)
    out, fail_list, record, run_files = run.stdout.decode().split("---\n")
    lines = out.splitlines()
    assert lines[0] == result, run
    downloads = [line.split() for line in lines[1:] if line.startswith("write_buffer ")]
    assert [(d[1][len("/dev/"):], int(d[2])) for d in downloads] == tried, run

    # Each expander's firmware is its own folder's as it stands; its configuration its own folder's,
    # patched with its address and module serial unless its id takes the image as it is.
    ids = {node: expander_id for _, node, expander_id, _, _ in expanders}
    addresses = {node: address for address, node, _, _, _ in expanders}
    for _, node, buffer_id, data in downloads:
        node = node[len("/dev/"):]
        firmware, config = images[folders[node]]
        expected = firmware if "0" == buffer_id else config if ids[node] in UNPATCHED_IDS \
            else patched(config, addresses[node])
        assert bytes.fromhex(data) == expected, (node, buffer_id)
    assert [c.args for c in sandbox.tool_calls(SG_VPD)] == [["--page", "sn", f"/dev/{n}"] for n in serials], run
    # The expanders after the one that failed are never opened.
    if refused is not None:
        later = [node for _, node, _, _, _ in expanders][[e[1] for e in expanders].index(refused) + 1:]
        assert not [line for line in lines[1:] if line.split()[1][len("/dev/"):] in later], run

    assert sections(fail_list) == failed, fail_list
    assert {k: (v["update_times"], v["update_times_total"], v["update_target_version"])
            for k, v in sections(record).items()} == recorded, record
    assert not [f for f in run_files.split() if f.endswith("_unit.bin")], "no private copy is left"
    for text in logged:
        assert run.logged(text), (text, run)
    updating = [l for l in run.syslog if l.text.startswith("Updating ")]
    assert len(updating) == len(tried) and {l.unit for l in updating} <= {UNIT}, run
