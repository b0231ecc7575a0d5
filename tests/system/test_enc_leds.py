"""Disk LEDs of enumerated enclosures, through the probe: the head unit's slots through its
controllers' /dev/sas<n> nodes, an expansion unit's slots through its SES device, and the handlers
the enumeration and the cache give each record."""

from enc_world import EncWorld, HBA13_SLOT_PHY

HOST_ADDR = 0x500605b00d6c8a00
EXP_ADDR = 0x500e004aaaaaaa3f


def head_with_unit(sb, host_disks=(1, 2, 4)):
    """A BL8390 head (one ORBA3216-12i4e at host0) with sas<slot> in host_disks and one QK4925sas
    below its 4e port holding sas13..sas24."""
    world = EncWorld(sb, platform="BL8390", info={"sas_enclosure_max": "4"})
    host = world.host(0, "ORBA3216-12i4e", HOST_ADDR)
    world.qk4925(host, EXP_ADDR, first_disk=13)
    # The unit's SES device has its twelve array-device slots (element 0 of the page is the board
    # location's overall element, 1 its element, 2 the slots' overall element).
    world.expanders["expander-0:0"].elements.append({"type": 0x17, "status": [[1, 0, 0, 0]] * 12})
    for slot in host_disks:
        world.disk(host, HBA13_SLOT_PHY[slot], f"sas{slot}", HOST_ADDR + 0x1000 + slot)
    return world.build()


def probe(sb, *args):
    run = sb.probe(*args, timeout=600)
    return run, run.stdout.decode().splitlines()


def test_each_record_gets_the_handlers_of_its_kind_from_the_enumeration_and_the_cache(sandbox):
    head_with_unit(sandbox)
    run, lines = probe(sandbox, "enc_led_handlers")
    assert lines == ["enum rc 0", f"enum {HOST_ADDR:x} host", f"enum {EXP_ADDR:x} ses",
                     "cache rc 0", f"cache {HOST_ADDR:x} host", f"cache {EXP_ADDR:x} ses"], run


def test_the_head_units_leds_are_its_disks_nodes_and_a_failing_one_is_passed_over(sandbox):
    head_with_unit(sandbox)
    run, lines = probe(sandbox, "enc_led_host_all", 3, "/dev/sas2")
    # Blinking orange goes to the controller as it is; the expansion unit's slots are not touched.
    assert lines == ["rc 0", "led /dev/sas1 3", "led /dev/sas2 3", "led /dev/sas4 3"], run
    assert run.logged("/dev/sas2 order:2 led:3")
    run, lines = probe(sandbox, "enc_led_host_single", 4, 1)
    assert lines == ["", "rc 0", "led /dev/sas4 1"], run
    run, lines = probe(sandbox, "enc_led_host_single", 3, 1)
    assert lines == ["", "rc 0"], run  # an empty slot
    run, lines = probe(sandbox, "enc_led_host_single", 2, 2, "/dev/sas2")
    assert lines == ["ORBAEnclosureDiskLedSetHostSingle() failed.", "rc -1", "led /dev/sas2 2"], run
    assert run.logged("ioctl fail on /dev/sas2 status:-1")
    run, lines = probe(sandbox, "enc_led_host_single", 13, 1)
    assert lines == ["ORBAEnclosureDiskLedSetHostSingle() failed.", "rc -1"], run  # no such slot


def test_an_expansion_units_led_is_the_slots_ses_element(sandbox):
    head_with_unit(sandbox)
    # Slot 5 is array-device element 5 of the QK4925sas: page element 3 + 4.
    run, lines = probe(sandbox, "enc_led_set", f"{EXP_ADDR:x}", 5, 1)
    assert lines == ["rc 0 commands 5", "ses /dev/sg0 element 7 80 00 02 00"], run
    run, lines = probe(sandbox, "enc_led_set", f"{EXP_ADDR:x}", 5, 1, "formodel")
    assert lines == ["rc 0 commands 5", "ses /dev/sg0 element 7 80 00 40 00"], run  # its green is 3
    run, lines = probe(sandbox, "enc_led_set", f"{EXP_ADDR:x}", 5, 3)
    assert lines == ["rc -1 commands 0"], run
    assert run.logged("Invalid arg:3[0x")
