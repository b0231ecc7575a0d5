"""Benchmark of the enclosure list: its live enumeration, the cache writer and the cache reader, for
1, 4 and 8 enclosures of the fake SAS topologies of the system tests (enc_world.py: the /sys tree and
the scripted expanders behind the probe's fake transport).

The first enclosure is a PN8390 head whose controller holds three slave expanders with its 60 bays
full; every further one is a QK7583sas daisy-chained below the head's 4e port, full too (24 disks,
the most any expansion model takes). Each operation runs COUNT times (more for a fast one, see
probe_timing.py) inside one sandbox run of the probe, which times its loop itself; the best of
ROUNDS. Printed: the time per enclosure of each operation and size, which should stay flat as the
list grows, the cache writer's time outside its enumeration (the image and its publication, timed
apart inside the same calls), and how many cache reads one live enumeration costs.

    enclosure_bench.py BUILD_DIR
"""

import os
import shutil
import sys
import tempfile
from pathlib import Path

BUILD = Path(sys.argv[1]).resolve()
SOURCE = Path(__file__).resolve().parent.parent
os.environ["ORBA_BUILD_DIR"] = str(BUILD)
os.environ["ORBA_SOURCE_DIR"] = str(SOURCE)
sys.path.insert(0, str(SOURCE / "tests" / "system"))
sys.path.insert(0, str(SOURCE / "bench"))

import sandbox as harness            # noqa: E402  the system tests' sandbox
from enc_world import EncWorld, HBA13_WIDE, QK4925_WIDE1, QK4925_WIDE2  # noqa: E402
from probe_timing import best_per_call, fmt_ratio, fmt_time, probe_loop, ratio  # noqa: E402

HOST_ADDR = 0x500605b00d6c8a00
EDGE_ADDR = 0x500e004aaaaaa000
UNIT_ADDR = 0x500e004bbbbb0000
SIZES = (1, 4, 8)
ROUNDS = 5
# Operation, its repetitions in one run.
OPERATIONS = (("enum", 10), ("order", 10), ("update", 10), ("read", 5000))
# The bays of each slave expander of the 60-bay head by row: bay b of a row starting at r sits on
# the phy 5 * row + b - r.
EDGE_ROWS = {"L": (1, 16, 31, 46), "C": (6, 21, 36, 51), "R": (11, 26, 41, 56)}
# Disk slots of a QK7583sas by expander phy.
QK7583_PHY_SLOT = dict(enumerate((14, 13, 15, 17, 16, 18, 19, 20, 21, 22, 23, 24)))
QK7583_PHY_SLOT.update({24 + i: s for i, s in enumerate((10, 5, 9, 1, 11, 4, 8, 12, 6, 2, 7, 3))})


def head_and_chain(world, units):
    """The 60-bay head with its bays full on host0, and `units` full QK7583sas daisy-chained below its
    4e port: the last unit and the phys its downlink leaves free."""
    host = world.host(0, "ORBA3216-12i4e", HOST_ADDR)
    for i, (side, rows) in enumerate(EDGE_ROWS.items()):
        host_phys = ((0, 1, 2, 3), (4, 5, 6, 7), (12, 13, 14, 15))[i]
        edge = world.expander(host, host_phys, (20, 21, 22, 23), f"4U60: Edge-{side}", EDGE_ADDR + 0x10 * i,
                              vendor="AIC 12G", nphys=28)
        for row_index, row in enumerate(rows):
            for bay in range(row, row + 5):
                world.disk(edge, 5 * row_index + bay - row, f"sas{bay}", HOST_ADDR + 0x2000 + bay)
    parent, parent_phys = host, HBA13_WIDE
    for n in range(units):
        address = UNIT_ADDR + 0x1000 * n
        unit = world.expander(parent, parent_phys, QK4925_WIDE1, "QK7583sas", address)
        unit.elements.append({"type": 0x81, "status": [[0, 0, 0, 1]]})
        for phy, slot in QK7583_PHY_SLOT.items():
            world.disk(unit, phy, f"sas{61 + 24 * n + slot - 1}", address + 0x100 + slot)
        parent, parent_phys = unit, QK4925_WIDE2
    return parent, parent_phys


def topology(sb, enclosures):
    world = EncWorld(sb, platform="PN8390", info={"sas_enclosure_max": "16"})
    head_and_chain(world, enclosures - 1)
    world.build()
    return 60 + 24 * (enclosures - 1)


def cache_read(run):
    if run.logged("not using cache"):
        raise RuntimeError(f"enc_bench: the reader enumerated instead of reading the cache: {run!r}")
    if run.logged("not ready yet"):
        raise RuntimeError(f"enc_bench: the writer waited for the enclosures: {run!r}")


def measure(enclosures):
    base = Path(tempfile.mkdtemp(prefix="orba-encbench-", dir=BUILD))
    sb = harness.Sandbox(base / "sb")
    try:
        disks = topology(sb, enclosures)
        expected = f"rc 0 encs {enclosures} disks {disks}"
        # The reader needs a published cache, and the numbers are recorded once.
        probe_loop(sb, "enc_bench", "update", 1, expected, 600, cache_read)
        results = {}
        for op, count in OPERATIONS:
            figures, _ = best_per_call(sb, "enc_bench", op, count, expected, ROUNDS, 600, cache_read)
            results[op] = figures["ns"]
            if "update" == op:
                results["write"] = figures["write"]
        return disks, results
    finally:
        sb.close()
        shutil.rmtree(base, ignore_errors=True)


def main():
    if os.geteuid() != 0:
        sys.exit("enclosure_bench.py: run as root (a bubblewrap sandbox)")
    if not (BUILD / "tests" / "system" / "probe" / "orba_probe").exists():
        sys.exit(f"enclosure_bench.py: {BUILD}/tests/system/probe/orba_probe is missing")
    print(f"enclosure list on the fake transport, best of {ROUNDS}, time per enclosure:")
    print(f"{'enclosures':>10} {'disks':>6} {'enumerate':>11} {'ordered':>11} {'cache write':>12} "
          f"{'write alone':>12} {'cache read':>11} {'enum/read':>10}")
    first = None
    for enclosures in SIZES:
        disks, r = measure(enclosures)
        per = {op: None if seconds is None else seconds / enclosures for op, seconds in r.items()}
        print(f"{enclosures:>10} {disks:>6} {fmt_time(per['enum'], 'ms', 11)} {fmt_time(per['order'], 'ms', 11)} "
              f"{fmt_time(per['update'], 'ms', 12)} {fmt_time(per['write'], 'ms', 12)} "
              f"{fmt_time(per['read'], 'us', 11)} {fmt_ratio(ratio(r['enum'], r['read']), 10)}", flush=True)
        first = first or per
    print(f"per-enclosure time at {SIZES[-1]} enclosures over that at {SIZES[0]}: "
          + ", ".join(f"{op} {fmt_ratio(ratio(per[op], first[op]))}" for op in ("enum", "write", "read")))


if __name__ == "__main__":
    main()
