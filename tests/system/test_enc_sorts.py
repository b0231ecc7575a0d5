"""The cabling orders of the heads that are not dual-link heads (the banana split of the QKN4873sas
and QBN39471kb+ heads, the dual chain of the QB39471Nkb+ head), the controller side of the
dual-controller platforms, and the model rules of a daisy chain, through the probe's ordered
enumeration. The probe starts the caller's validity flag at 7, so a walk that ends without judging
the cabling shows 7, one that reached the end 1, one that found a fault 0."""

import pytest

from enc_world import EncWorld, NTB_INFO, internal_head, ntb_info, unit

HOST_ADDR = 0x500605b00d6c8a00
HOST2_ADDR = 0x500605b00d6c9b00
A, B, C, D = (0x500e004aaaaaaa3f + 0x1000 * i for i in range(4))
UP, DOWN = 1, 2
HOSTPORT = 0


class OrderedList(dict):
    """Wide ports by unique; list() gives every node in order, a unique seen twice twice."""

    def __init__(self):
        super().__init__()
        self.order = []

    def add(self, unique, ports):
        self.order.append(unique)
        self.setdefault(unique, ports)

    def __iter__(self):
        return iter(self.order)


def enum(sb, start=7):
    """rc, validity, and the ordered list as an OrderedList: its uniques in order, and for each its
    wide ports as (phy usage, target, target type, local type, valid)."""
    run = sb.probe("enc_enum_valid_from", start, timeout=600)
    lines = run.stdout.decode().splitlines()
    assert lines and lines[0].startswith("rc "), run
    words = lines[0].split()
    encs = OrderedList()
    for line in lines[1:]:
        fields = line.split()
        ports = line.split(" ports ", 1)[1].split(" mp ", 1)[0].split()
        encs.add(int(fields[1], 16), [tuple(int(v, 16) if 1 == i else int(v) for i, v in enumerate(p.split("/")))
                                      for p in ports])
    return run, int(words[1]), int(words[3]), encs


def down_ports(ports):
    return [p for p in ports if DOWN == p[3]]


# ---- banana split

def banana_world(sb, boards=(1, 1, 1)):
    """A QKN4873sas head (model 3) cabled to a controller the library does not know, with two more
    QKN4873sas units daisy-chained below it: A -> B -> C, on the boards given."""
    world = EncWorld(sb, platform="EVB1", info={"sas_enclosure_max": "4"})
    host = world.host(0, "SAS9300-8e_0", HOST_ADDR)
    a = unit(world, host, A, "QKN4873sas", board=boards[0])
    b = unit(world, a, B, "QKN4873sas", board=boards[1])
    unit(world, b, C, "QKN4873sas", board=boards[2])
    return world


@pytest.mark.parametrize("boards, kept, valid", [
    ((1, 1, 1), [A, B, C], 1),
    ((2, 2, 2), [A, B, C], 1),      # the head's own board is the one the others must report
    ((1, 2, 1), [A], 0),            # the first unit on the other board
    ((1, 1, 2), [A, B], 0),         # the last one
], ids=["board1", "board2", "second_differs", "third_differs"])
def test_banana_split_keeps_the_units_on_the_heads_board(sandbox, boards, kept, valid):
    banana_world(sandbox, boards).build()
    run, rc, got, encs = enum(sandbox)
    assert (rc, got) == (0, valid), run
    assert list(encs) == kept, run
    # The head is cabled to the unknown controller; each unit's downlink leads to the next one's
    # uplink, and the one into a unit on the wrong board is marked invalid.
    assert encs[A][0] == (HOSTPORT, HOST_ADDR, DOWN, UP, 1), run
    expected = {A: (1, B, UP, DOWN, int(B in kept)), B: (1, C, UP, DOWN, int(C in kept)), C: (0, 0, 0, DOWN, 1)}
    for unique in kept:
        assert down_ports(encs[unique]) == [expected[unique]], run


def test_banana_split_takes_a_unit_that_answers_with_an_address_taken_before_no_more(sandbox):
    # The third unit claims the second one's SAS address: the walk ends at it as a cabling fault.
    world = EncWorld(sandbox, platform="EVB1", info={"sas_enclosure_max": "4"})
    host = world.host(0, "SAS9300-8e_0", HOST_ADDR)
    a = unit(world, host, A, "QKN4873sas")
    b = unit(world, a, B, "QKN4873sas")
    unit(world, b, B, "QKN4873sas")
    world.build()
    run, rc, valid, encs = enum(sandbox)
    assert (rc, valid, list(encs)) == (0, 0, [A, B]), run


def test_banana_split_ends_at_a_downlink_that_leads_into_a_downlink(sandbox):
    world = EncWorld(sandbox, platform="EVB1", info={"sas_enclosure_max": "4"})
    host = world.host(0, "SAS9300-8e_0", HOST_ADDR)
    a = unit(world, host, A, "QKN4873sas")
    unit(world, a, B, "QKN4873sas", down=0)      # B's downlink faces A's downlink
    world.build()
    run, rc, valid, encs = enum(sandbox)
    # A's only downlink is wrong: marked, and with every downlink marked the cabling is at fault.
    assert (rc, valid, list(encs)) == (0, 0, [A]), run
    assert down_ports(encs[A]) == [(2, B, DOWN, DOWN, 0)], run


def test_banana_split_head_with_two_downlinks_goes_on_along_the_good_one(sandbox):
    """A QBN39471kb+ head (model 7) whose first downlink leads into a unit's downlink and whose
    second leads to another unit's uplink."""
    world = EncWorld(sandbox, platform="QBN39471kb+", info={"sas_enclosure_max": "4"})
    host = world.host(0, "SAS9300-8e_0", HOST_ADDR)
    head = internal_head(world, host, A, "QBN39471kb+")
    unit(world, head, B, "QK4925sas", down=0, parent_phys=(12, 13, 14, 15))
    unit(world, head, C, "QK4925sas", parent_phys=(8, 9, 10, 11))
    world.build()
    run, rc, valid, encs = enum(sandbox)
    assert (rc, valid, list(encs)) == (0, 1, [A, C]), run
    assert encs[A] == [(2, B, DOWN, DOWN, 0), (1, C, UP, DOWN, 1)], run


def test_banana_split_head_that_reports_no_board_takes_units_that_report_none(sandbox):
    world = EncWorld(sandbox, platform="QBN39471kb+", info={"sas_enclosure_max": "4"})
    host = world.host(0, "SAS9300-8e_0", HOST_ADDR)
    head = internal_head(world, host, A, "QBN39471kb+", board=0)
    b = unit(world, head, B, "QK4925sas", board=0)
    unit(world, b, C, "QK4925sas", board=1)
    world.build()
    run, rc, valid, encs = enum(sandbox)
    assert (rc, valid, list(encs)) == (0, 0, [A, B]), run
    assert down_ports(encs[B]) == [(1, C, UP, DOWN, 0)], run


# ---- dual chain

def dual_chain_world(sb):
    """A QB39471Nkb+ head (model 5) with its own chain below its first downlink, and a second chain
    below the 4e port of a second controller the library does not know."""
    world = EncWorld(sb, platform="QB39471Nkb+", info={"sas_enclosure_max": "8"})
    host0 = world.host(0, "SAS9300-8e_0", HOST_ADDR)
    host1 = world.host(1, "SAS9300-8e_0", HOST2_ADDR)
    head = internal_head(world, host0, A, "QB39471Nkb+")
    return world, head, host1


X1, X2, Y1, Y2 = (0x500e004bbbbbbb3f + 0x1000 * i for i in range(4))


@pytest.mark.parametrize("second, kept, valid", [
    ("QK4925sas", [Y1, Y2], 1),
    ("QK4852sas", [Y1], 0),     # the second chain breaks the model rule: the whole walk is at fault
], ids=["joined", "second_chain_at_fault"])
def test_dual_chain_joins_the_second_chain_behind_the_first(sandbox, second, kept, valid):
    world, head, host1 = dual_chain_world(sandbox)
    x1 = unit(world, head, X1, "QK4925sas")
    unit(world, x1, X2, "QK4925sas")
    y1 = unit(world, host1, Y1, "QK4925sas")
    unit(world, y1, Y2, second)
    world.build()
    run, rc, got, encs = enum(sandbox)
    assert (rc, got) == (0, valid), run
    assert list(encs) == [A, X1, X2] + kept, run
    # The second chain's head is the unit the second controller reaches.
    assert encs[Y1][0] == (HOSTPORT, HOST2_ADDR, DOWN, UP, 1), run


def test_dual_chain_stops_joining_at_an_enclosure_the_first_chain_holds(sandbox):
    world, head, host1 = dual_chain_world(sandbox)
    unit(world, head, X1, "QK4925sas")
    y1 = unit(world, host1, Y1, "QK4925sas")
    y2 = unit(world, y1, Y2, "QK4925sas")
    unit(world, y2, X1, "QK4925sas")            # X1 again, reached over the second controller
    world.build()
    run, rc, valid, encs = enum(sandbox)
    assert (rc, valid) == (0, 1), run
    assert list(encs) == [A, X1, Y1, Y2], run
    assert run.logged(f"find same enclosure {X1:x} in first chain, probably unsupported topology")


def test_dual_chain_head_alone_is_a_whole_chain(sandbox):
    world, head, host1 = dual_chain_world(sandbox)
    world.build()
    run, rc, valid, encs = enum(sandbox)
    assert (rc, valid, list(encs)) == (0, 1, [A]), run


# ---- the controller side of a dual-controller head

def dual_controller_world(sb, board=1, product="QKN4938sas", platform="BL8275n"):
    """A BL8275n head (its ORBA3216-12i4e, model 23) with one unit below its 4e port."""
    world = EncWorld(sb, platform=platform, info={"sas_enclosure_max": "4"})
    host = world.host(0, "ORBA3216-12i4e", HOST_ADDR)
    world.qk4925(host, B, first_disk=13, disks=1, board=board, product=product)
    return world.build()


@pytest.mark.parametrize("topology, board, kept", [
    ("NTB_TOPO_B2B_USD", 1, True),     # side 0 takes board 1
    ("NTB_TOPO_B2B_USD", 2, False),
    ("NTB_TOPO_B2B_DSD", 2, True),     # side 1 takes board 2
    ("NTB_TOPO_B2B_DSD", 1, False),
], ids=["side0_board1", "side0_board2", "side1_board2", "side1_board1"])
def test_a_unit_on_a_dual_controller_head_must_sit_on_its_controllers_side(sandbox, topology, board, kept):
    dual_controller_world(sandbox, board=board)
    ntb_info(sandbox, topology)
    run, rc, valid, encs = enum(sandbox)
    assert (rc, valid) == (0, 1 if kept else 0), run
    assert list(encs) == ([HOST_ADDR, B] if kept else [HOST_ADDR]), run
    assert encs[HOST_ADDR] == [(1, B, UP, DOWN, int(kept))], run


@pytest.mark.parametrize("content, logs", [
    ("NTB Device Information:\nConnection Topology -\tNTB_TOPO_PRI\n",
     ["Unknown link status:Connection Topology -\tNTB_TOPO_PRI."]),
    ("NTB Device Information:\nLink Status -\t\tUp\n", ["Fail to find location from ntb info."]),
    (None, [f"Open ntb info ({NTB_INFO}) faild."]),
], ids=["unknown_topology", "no_topology_line", "no_file"])
def test_an_unknown_controller_side_fails_the_enumeration(sandbox, content, logs):
    dual_controller_world(sandbox)
    if content is not None:
        sandbox.write(NTB_INFO, content)
    run, rc, valid, encs = enum(sandbox)
    assert (rc, valid, list(encs)) == (-1, 7, []) and "list null" in run.stdout.decode(), run
    for text in logs + ["Fail to get controller location on NTB", "Fail to check is invalid board location",
                        "Fail to ORBAEnclosureListSort()"]:
        assert run.logged(text), (text, run)


def test_a_dual_controller_head_takes_no_other_expansion_model(sandbox):
    dual_controller_world(sandbox, product="QK4925sas")
    run, rc, valid, encs = enum(sandbox)
    # Blocked before its board is looked at: the NTB information is not even needed.
    assert (rc, valid, list(encs)) == (0, 7, [HOST_ADDR]), run
    assert not run.logged(f"Open ntb info ({NTB_INFO}) faild."), run


def test_a_velmor_head_has_no_cabling_order(sandbox):
    world = EncWorld(sandbox, platform="VELMOR", info={"sas_enclosure_max": "4"})
    host = world.host(0, "ORBA3224-16i4e", HOST_ADDR, nphys=24)
    world.qk4925(host, B, first_disk=13, disks=1, product="QKN4938sas")
    world.build()
    ntb_info(sandbox, "NTB_TOPO_B2B_USD")
    run, rc, valid, encs = enum(sandbox)
    assert (rc, valid, list(encs)) == (-1, 7, []), run
    assert run.logged("Unknown model id as head 17") and run.logged("Fail to ORBAEnclosureListSort()"), run


# ---- the model rule and the downlinks of a daisy chain

def daisy_chain(sb, products):
    """A BL8390 head (board-1 platform) with units of the given models cabled one below the other."""
    world = EncWorld(sb, platform="BL8390", info={"sas_enclosure_max": "8"})
    parent = world.host(0, "ORBA3216-12i4e", HOST_ADDR)
    for unique, product in zip((A, B, C, D), products):
        parent = unit(world, parent, unique, product)
    return world.build()


@pytest.mark.parametrize("products, kept, valid", [
    # The QK4925sas family mixes: the QKN4938sas passes the rule and is then refused as a model
    # this platform may not use, which ends the walk without judging the cabling.
    (("QK4925sas", "WK_75_96", "QKN4938sas"), [A, B], 7),
    (("QK4925sas", "WK_75_96", "QK7583sas"), [A, B, C], 1),
    # Any other model is followed only by its own: the third breaks the chain.
    (("QK4891sas", "QK4891sas", "QK4925sas"), [A, B], 0),
    (("QK4891sas", "QK4891sas", "QK4891sas"), [A, B, C], 1),
], ids=["9_25_11", "9_25_10", "6_6_9", "6_6_6"])
def test_the_chain_model_rule(sandbox, products, kept, valid):
    daisy_chain(sandbox, products)
    run, rc, got, encs = enum(sandbox)
    assert (rc, got) == (0, valid), run
    assert list(encs) == [HOST_ADDR] + kept, run


def test_a_second_downlink_to_a_lower_port_of_the_same_unit_is_marked_and_the_walk_goes_on(sandbox):
    world = EncWorld(sandbox, platform="BL8390", info={"sas_enclosure_max": "4"})
    host = world.host(0, "ORBA3216-12i4e", HOST_ADDR)
    a = unit(world, host, A, "QK4891sas")
    # A's downlinks 3 and 4 lead to B's uplinks 2 and 1: the second port's phy usage is lower.
    b = unit(world, a, B, "QK4891sas", parent_phys=tuple(range(8, 16)), own_phys=(4, 5, 6, 7, 0, 1, 2, 3))
    unit(world, b, C, "QK4891sas")
    world.build()
    run, rc, valid, encs = enum(sandbox)
    assert (rc, valid, list(encs)) == (0, 1, [HOST_ADDR, A, B, C]), run
    assert down_ports(encs[A]) == [(2, B, UP, DOWN, 1), (1, B, UP, DOWN, 0)], run
    assert down_ports(encs[B]) == [(1, C, UP, DOWN, 1), (0, 0, 0, DOWN, 1)], run


def test_downlinks_to_two_different_units_keep_the_first_one(sandbox):
    world = EncWorld(sandbox, platform="BL8390", info={"sas_enclosure_max": "4"})
    host = world.host(0, "ORBA3216-12i4e", HOST_ADDR)
    a = unit(world, host, A, "QK4891sas")
    unit(world, a, B, "QK4891sas", parent_phys=(8, 9, 10, 11))
    unit(world, a, C, "QK4891sas", parent_phys=(12, 13, 14, 15))
    world.build()
    run, rc, valid, encs = enum(sandbox)
    # The port to the other unit is marked; the walk follows the first and never reaches C.
    assert (rc, valid, list(encs)) == (0, 1, [HOST_ADDR, A, B]), run
    assert down_ports(encs[A]) == [(1, B, UP, DOWN, 1), (1, C, UP, DOWN, 0)], run

