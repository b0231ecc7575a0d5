"""Benchmark of the disk enumeration: DiskInfoEnum (live, over the fake SAS /sys) and
DiskInfoEnumCached (the hardware daemon's detail list) for 60, 240 and 480 disks: a PN8390 head with
its 60 bays full (internal disks), and below its 4e port a daisy chain of full QK7583sas units (24
disks each) ended by a full QK4925sas (12): the expansion units. A single-head system places its
disks through the enclosure list's cache, whose image holds at most 10240 bytes, too few for the 19
enclosures of 480 disks; a dual-head system places them by the phy each is cabled to.

Each enumeration runs COUNT times (more for a fast one, see probe_timing.py) inside one sandbox run
of the probe, which times its loop itself; the best of ROUNDS. Printed: the time per disk of each
enumeration and size, which should stay flat as the list grows (no step may walk the tree or read a
cache file again for each disk), and the ratio of the live enumeration to the cached one.

    disk_enum_bench.py BUILD_DIR [ROAD:DISKS ...]     (default: every row of SIZES)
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
from enc_world import EncWorld  # noqa: E402
from enclosure_bench import UNIT_ADDR, head_and_chain  # noqa: E402
from probe_timing import best_per_call, fmt_ratio, fmt_time, ratio  # noqa: E402

# (road, disks): the enclosure list's road on a single-head model, the phys' on a dual-head model.
SIZES = (("single", 60), ("single", 240), ("dual", 60), ("dual", 240), ("dual", 480))
ROUNDS = 3
OPERATIONS = (("live", 3), ("cached", 30))


def topology(sb, disks, dual):
    """The head's 60 disks, then 24-disk units and one 12-disk unit up to `disks`."""
    units, rest = divmod(disks - 60, 24)
    if rest not in (0, 12):
        raise ValueError(f"{disks} disks: 60, then 24 a unit, and at most one unit of 12")
    info = {"supportsas": "yes", "sas_enclosure_max": "32", "usbportnum": "2"}
    if dual:
        info["support_dual_head"] = "yes"
    world = EncWorld(sb, platform="PN8390", info=info)
    parent, parent_phys = head_and_chain(world, units)
    if rest:
        world.qk4925(parent, UNIT_ADDR + 0x1000 * units, first_disk=61 + 24 * units, host_phys=parent_phys)
    sb.daemon("vornd", "/run/vornd.pid")
    world.build()


def measure(road, disks):
    base = Path(tempfile.mkdtemp(prefix="orba-diskbench-", dir=BUILD))
    sb = harness.Sandbox(base / "sb")
    try:
        topology(sb, disks, "dual" == road)
        # The enclosure list is published and the daemon's detail list written once, untimed.
        setup = "/probe/orba_probe disksave" if "dual" == road else \
            "/probe/orba_probe enc_cache_update && /probe/orba_probe disksave"
        run = sb.run(["/bin/sh", "-c", setup], timeout=900)
        if "rc 0" not in run.stdout.decode():
            raise RuntimeError(f"set-up: {run!r}")
        expected = f"rc 0 disks {disks}"
        results = {}
        for op, count in OPERATIONS:
            figures, _ = best_per_call(sb, "disk_bench", op, count, expected, ROUNDS, 900)
            results[op] = figures["ns"]
        return results
    finally:
        sb.close()
        shutil.rmtree(base, ignore_errors=True)


def main():
    if os.geteuid() != 0:
        sys.exit("disk_enum_bench.py: run as root (a bubblewrap sandbox)")
    if not (BUILD / "tests" / "system" / "probe" / "orba_probe").exists():
        sys.exit(f"disk_enum_bench.py: {BUILD}/tests/system/probe/orba_probe is missing")
    print(f"disk enumeration over the fake SAS topology, best of {ROUNDS}, time per disk:")
    print(f"{'road':>6} {'disks':>6} {'live':>11} {'cached':>11} {'live/cached':>12}")
    first = {}
    rows = [(a.split(":")[0], int(a.split(":")[1])) for a in sys.argv[2:]] or SIZES
    for road, disks in rows:
        r = measure(road, disks)
        per = {op: None if seconds is None else seconds / disks for op, seconds in r.items()}
        print(f"{road:>6} {disks:>6} {fmt_time(per['live'], 'us', 11)} {fmt_time(per['cached'], 'us', 11)} "
              f"{fmt_ratio(ratio(r['live'], r['cached']), 12)}", flush=True)
        base = first.setdefault(road, (disks, per))
        if disks != base[0]:
            print(f"{'':>6} per-disk time at {disks} over that at {base[0]}: "
                  + ", ".join(f"{op} {fmt_ratio(ratio(per[op], base[1][op]))}" for op in ("live", "cached")))


if __name__ == "__main__":
    main()
