"""The enclosure list built from fake SAS topologies through the probe: the /sys tree and the scripted
expanders come from one description (enc_world.py), so what the kernel shows and what the expanders
answer agree as on a target."""

import os
import stat

import pytest

from enc_world import EncWorld, HBA13_SLOT_PHY

HOST_ADDR = 0x500605b00d6c8a00
HOST2_ADDR = 0x500605b00d6c9b00
EXP_ADDR = 0x500e004aaaaaaa3f


def probe_lines(sb, *args, timeout=600):
    run = sb.probe(*args, timeout=timeout)
    return run, run.stdout.decode().splitlines()


def shell_lines(sb, script, timeout=600):
    run = sb.run(["/bin/bash", "-c", script], timeout=timeout)
    return run, run.stdout.decode().splitlines()


def head_with_unit(sb, host_disks=(1, 2), info=None, board=1):
    """A BL8390 head (one ORBA3216-12i4e at host0) with disks in host_disks and one QK4925sas below
    its 4e port holding sas13..sas24."""
    world = EncWorld(sb, platform="BL8390", info=info or {"sas_enclosure_max": "4"})
    host = world.host(0, "ORBA3216-12i4e", HOST_ADDR)
    world.qk4925(host, EXP_ADDR, first_disk=13, board=board)
    for slot in host_disks:
        world.disk(host, HBA13_SLOT_PHY[slot], f"sas{slot}", HOST_ADDR + 0x1000 + slot)
    return world.build()


HEAD_LINE = ("enc 500605b00d6c8a00 model 12 internal 1 pseudo 1 status 0 hbas host0 expanders"
             " disks 1 2 0 0 0 0 0 0 0 0 0 0 ports 1/500e004aaaaaaa3f/1/2/1 mp 0/0")
UNIT_LINE = ("enc 500e004aaaaaaa3f model 9 internal 0 pseudo 0 status 0 hbas expanders expander-0:0:sg0:1"
             " disks 13 14 15 16 17 18 19 20 21 22 23 24 ports 1/500605b00d6c8a00/2/1/1 0/0/0/2/1 mp 0/0")


def test_head_with_one_unit_gives_two_nodes_linked_both_ways(sandbox):
    head_with_unit(sandbox)
    run, lines = shell_lines(sandbox, "/probe/orba_probe enc_list_enum; stat -c '%F %a %t:%T' /dev/sg0")
    # The head's port reaches the unit's uplink (wide port 1); the unit's uplink is given the head's
    # identity, its phy usage and port type by the back link; the unit's downlink is empty.
    assert lines == ["rc 0 list set", HEAD_LINE, UNIT_LINE, "character special file 600 15:0"], run


def test_an_existing_sg_node_is_left_as_it_is(sandbox):
    head_with_unit(sandbox)
    run, lines = shell_lines(sandbox, "mknod -m 0640 /dev/sg0 c 21 0 && /probe/orba_probe enc_list_enum"
                                      " && stat -c '%a' /dev/sg0")
    assert lines[-1] == "640" and UNIT_LINE in lines, run


def test_a_phy_vacant_on_the_unit_leaves_its_disk_out_and_the_list_ready(sandbox):
    world = EncWorld(sandbox, platform="BL8390")
    host = world.host(0, "ORBA3216-12i4e", HOST_ADDR)
    exp = world.qk4925(host, EXP_ADDR, first_disk=13, disks=3)
    world.build()
    script = world.script()
    script[0]["phys"][27]["result"] = 0x16      # slot 1's phy reports itself vacant
    import json
    sandbox.write("/etc/fake_expander.json", json.dumps(script))
    run, lines = probe_lines(sandbox, "enc_list_enum")
    assert " disks 0 14 15 0 0 0 0 0 0 0 0 0 " in lines[2] and " status 0 " in lines[2], run
    assert exp.name in lines[2]


def pn8390_with_slaves(sb):
    """A PN8390: its controller cabled to three slave expanders of the 60-bay chassis, each holding
    disks in the bays its map names."""
    world = EncWorld(sb, platform="PN8390", info={"sas_enclosure_max": "4"})
    host = world.host(0, "ORBA3216-12i4e", HOST_ADDR)
    for i, (side, bays) in enumerate((("L", (1, 16)), ("C", (6,)), ("R", (60,)))):
        exp = world.expander(host, (0, 1, 2, 3) if 0 == i else (4 + 8 * (i - 1), 5 + 8 * (i - 1), 6 + 8 * (i - 1),
                                                                 7 + 8 * (i - 1)),
                             (20, 21, 22, 23), f"4U60: Edge-{side}", EXP_ADDR + 0x10 * i, vendor="AIC 12G", nphys=28)
        for bay in bays:
            # Bay b sits on the phy whose map entry is disk b (every fifth bay moves to the next row).
            rows = {"L": (1, 16, 31, 46), "C": (6, 21, 36, 51), "R": (11, 26, 41, 56)}[side]
            row = next(r for r in reversed(rows) if bay >= r)
            world.disk(exp, rows.index(row) * 5 + bay - row, f"sas{bay}", HOST_ADDR + 0x2000 + bay)
    return world.build()


def test_slave_expanders_join_the_head_record(sandbox):
    pn8390_with_slaves(sandbox)
    run, lines = probe_lines(sandbox, "enc_list_enum")
    assert lines[0] == "rc 0 list set" and 2 == len(lines), run
    disks = lines[1].split(" disks ")[1].split(" ports ")[0].split()
    assert len(disks) == 60
    assert {i + 1: d for i, d in enumerate(disks) if "0" != d} == {1: "1", 16: "16", 6: "6", 60: "60"}
    # A head with expanders is no pseudo enclosure; the slaves join it in sysfs order, none a master.
    assert lines[1].startswith("enc 500605b00d6c8a00 model 14 internal 1 pseudo 0 status 0 hbas host0 expanders"
                               " expander-0:0:sg0:0 expander-0:1:sg1:0 expander-0:2:sg2:0 disks"), run


def test_a_slave_whose_host_is_not_known_is_left_out(sandbox):
    world = pn8390_with_slaves(sandbox)
    # The controller's board is one the platform does not list: no head record takes the slaves.
    sandbox.sys.attr(f"{world.hosts[0].sys_path}/scsi_host/host0", "board_name", "SAS9300-8e_0")
    run, lines = probe_lines(sandbox, "enc_list_enum")
    assert lines == ["rc -1 list null"], run
    assert run.logged("failed to get enclosure head, please check enclosure firmware/hardware")


def two_path_unit(sb):
    """One QK4925sas cabled to two controllers (host0 and host1), its disks seen twice as nSas13..15
    and nSas25..27 with the multipath devices sas101..103 above each pair; nSas13's holder is only
    known on the second path."""
    world = EncWorld(sb, platform="BL8390", info={"sas_enclosure_max": "4", "support_multipath": "yes"})
    host0 = world.host(0, "ORBA3216-12i4e", HOST_ADDR)
    host1 = world.host(1, "ORBA3216-12i4e", HOST2_ADDR)
    for host, first in ((host0, 13), (host1, 25)):
        exp = world.qk4925(host, EXP_ADDR, first_disk=first, disks=0)
        for slot in (1, 2, 3):
            holder = None if (13, 1) == (first, slot) else f"sas{100 + slot}"
            world.disk(exp, {1: 27, 2: 33, 3: 35}[slot], f"nSas{first + slot - 1}", EXP_ADDR + 0x100 + slot, holder)
    return world.build()


@pytest.mark.parametrize("daemon, slots", [(True, "101 102 103"), (False, "0 0 0")], ids=["multipathd", "no_daemon"])
def test_a_two_path_unit_is_merged_into_one_record(sandbox, daemon, slots):
    two_path_unit(sandbox)
    # The daemon is there before the probe looks: its argv[0] is set once its exec is done.
    prelude = ("bash -c 'exec -a /sbin/multipathd sleep 600' & p=$!; "
               "until [ \"$(tr '\\0' '\\n' < /proc/$p/cmdline | head -n 1)\" = /sbin/multipathd ]; do sleep 0.01; done; "
               if daemon else "")
    run, lines = shell_lines(sandbox, prelude + "/probe/orba_probe enc_list_enum")
    assert lines[0] == "rc 0 list set" and 3 == len(lines), run
    unit = lines[2]
    assert unit.startswith("enc 500e004aaaaaaa3f model 9 internal 0 pseudo 0 status 0 hbas expanders expander-0:0:sg0:1"
                           f" disks {slots} 0 0 0 0 0 0 0 0 0 ports"), run
    # One record of type single over the host0 path (primary, the base) and the host1 path.
    assert unit.endswith(" mp 3/2 1:0 2:1"), run
    assert lines[1].endswith(" mp 0/0") and " hbas host0 host1 " in lines[1]


def test_names_of_a_disk_from_its_device_and_from_the_snapshot(sandbox):
    head_with_unit(sandbox)
    sandbox.write("/run/orbasas/sas_enclosure_id_mapping", "/dev/sg0=1\n")
    run, lines = shell_lines(sandbox, "/probe/orba_probe enc_cache_update && cp /run/orbasas/.encList /tmp/snap"
                                      " && for d in /dev/sas1 /dev/sas14; do /probe/orba_probe enc_name_by_dev $d; done")
    assert lines == ["rc 0", "model 0 BL8390 name 0 BL8390", "model 0 QK4925sas name 0 QK4925sas-1"], run
    # The disks go away: their names come from the snapshot another program left, and without one
    # there is none.
    for disk in ("sas1", "sas14"):
        os.unlink(sandbox.sys.host(f"/sys/block/{disk}"))
    run, lines = shell_lines(sandbox, "/probe/orba_probe enc_name_by_dev /dev/sas14")
    assert lines == ["model -1  name -1 "], run
    assert run.logged("failed to find enclosure list in snap shot[0x")
    sandbox.write("/run/orbasas/.encSnapShot", sandbox.read("/tmp/snap"))
    run, lines = shell_lines(sandbox, "for d in /dev/sas1 /dev/sas14 /dev/sas40; do /probe/orba_probe enc_name_by_dev $d; done")
    assert lines[:2] == ["model 0 BL8390 name 0 BL8390", "model 0 QK4925sas name 0 QK4925sas-1"], run
    assert lines[2].startswith("model -1 ") and " name -1 " in lines[2]
    assert run.logged("failed to find enclosure by disk id, even in snap shot :40[0x")


@pytest.mark.parametrize("board, no_check, kept", [(1, False, True), (2, False, False), (2, True, True)],
                         ids=["board1", "board2", "board2_unchecked"])
def test_a_unit_on_the_wrong_board_is_cut_off_unless_the_check_is_off(sandbox, board, no_check, kept):
    head_with_unit(sandbox, board=board)
    if no_check:
        sandbox.write("/run/orbasas/enc_no_check_loc", "")
    run, lines = shell_lines(sandbox, "/probe/orba_probe enc_cache_update; /probe/orba_probe enc_file_get /run/orbasas/.encList")
    assert lines[:2] == ["rc 0", "rc 0 one-block 1"], run
    assert lines[2].startswith("enc 500605b00d6c8a00 model 12 ")
    # The head's downlink to a unit it may not use is marked invalid.
    assert lines[2].endswith(" ports 1/500e004aaaaaaa3f/1/2/1 mp 0/0" if kept else " ports 1/500e004aaaaaaa3f/1/2/0 mp 0/0")
    assert lines[3:] == ([UNIT_LINE] if kept else []), run
    assert run.logged("Skip board location check") == no_check


def test_the_cache_round_trips_and_a_failed_write_keeps_the_good_one(sandbox):
    head_with_unit(sandbox)
    run, lines = shell_lines(sandbox, "/probe/orba_probe enc_cache_update; /probe/orba_probe enc_file_get /run/orbasas/.encList")
    assert lines == ["rc 0", "rc 0 one-block 1", HEAD_LINE, UNIT_LINE], run
    good = sandbox.read("/run/orbasas/.encList")
    # The same list gives the same bytes.
    run, lines = shell_lines(sandbox, "/probe/orba_probe enc_cache_update")
    assert lines == ["rc 0"] and sandbox.read("/run/orbasas/.encList") == good, run
    # An old unit firmware leaves the unit out: a new image of 460 bytes, whose writer is cut off
    # after 400 of them and publishes nothing.
    sandbox.sys.attr("/sys/class/sas_expander/expander-0:0", "product_rev", "0208")
    run, lines = shell_lines(sandbox, "trap '' XFSZ; prlimit --fsize=400 /probe/orba_probe enc_cache_update")
    assert lines == ["rc -1"], run
    assert run.logged("Failed to write whole enclosure info information")
    assert sandbox.read("/run/orbasas/.encList") == good
    assert not sandbox.exists("/run/orbasas/encListTmp")
    run, lines = shell_lines(sandbox, "/probe/orba_probe enc_cache_update")
    assert lines == ["rc 0"] and 460 == len(sandbox.read("/run/orbasas/.encList")), run
