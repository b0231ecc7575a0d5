"""The loop timings of the probe's benchmark commands, and the way the benchmarks print them.

A benchmark command runs a call COUNT times in one sandbox run and prints, after the lines that show
the calls did their work, a line of its own with the nanoseconds the loop took on the probe's
monotonic clock ("ns N", and further "NAME N" pairs for parts of the loop the probe times apart).
The sandbox and the probe's start are outside that clock, so a fast call is measured rather than
guessed from the difference of two whole runs.

A run whose smallest figure is below FLOOR_NS is run again with more calls, as long as the loop
stays within BUDGET_NS; a figure still at zero is reported as too fast to time, never as 0.
"""

import math

FLOOR_NS = 250_000_000
BUDGET_NS = 5_000_000_000


def probe_loop(sb, command, op, count, expected, timeout, check=None):
    """One run of `command op count`: the figures of its timing line, in nanoseconds."""
    run = sb.probe(command, op, count, timeout=timeout)
    lines = run.stdout.decode().strip().splitlines()
    if run.exit != 0 or len(lines) != 2 or lines[0] != expected:
        raise RuntimeError(f"{command} {op} {count}: wanted {expected!r} and a timing line: {run!r}")
    words = lines[1].split()
    if len(words) % 2 or words[0] != "ns" or not all(w.lstrip("-").isdigit() for w in words[1::2]):
        raise RuntimeError(f"{command} {op} {count}: a timing line of 'ns N [NAME N ...]': {run!r}")
    if check:
        check(run)
    return {name: int(value) for name, value in zip(words[0::2], words[1::2])}


def best_per_call(sb, command, op, count, expected, rounds, timeout, check=None):
    """The best of `rounds` runs of each figure, per call, in seconds (None: too fast to time), and the
    count of calls a run made. The count is raised first until the smallest figure of a run reaches
    FLOOR_NS or a run would pass BUDGET_NS."""
    figures = probe_loop(sb, command, op, count, expected, timeout, check)
    while True:
        low, total = min(figures.values()), figures["ns"]
        if low >= FLOOR_NS:
            break
        factor = math.ceil(1.5 * FLOOR_NS / low) if low > 0 else 10
        factor = min(factor, BUDGET_NS // max(total, 1))
        if factor < 2:
            break
        count *= factor
        figures = probe_loop(sb, command, op, count, expected, timeout, check)
    runs = [figures] + [probe_loop(sb, command, op, count, expected, timeout, check) for _ in range(rounds - 1)]
    best = {name: min(r[name] for r in runs) for name in figures}
    return {name: (ns / count / 1e9 if ns > 0 else None) for name, ns in best.items()}, count


def fmt_time(seconds, unit, width):
    """A time in `unit` ("ms" or "us") with at least three significant digits, or a plain word."""
    if seconds is None or seconds <= 0:
        return f"{'too fast':>{width}}"
    value = seconds * {"ms": 1e3, "us": 1e6}[unit]
    digits = max(1, 3 - math.floor(math.log10(value)) - 1) if value < 100 else 1
    return f"{value:>{width - 2}.{digits}f}{unit}"


def ratio(numerator, denominator):
    """numerator / denominator, or None when either side was not measured."""
    if numerator is None or denominator is None or denominator <= 0:
        return None
    return numerator / denominator


def fmt_ratio(value, width=0):
    """A ratio with at least three significant digits, or "n/a" when one side was not measured."""
    if value is None or value <= 0 or math.isinf(value) or math.isnan(value):
        return f"{'n/a':>{width}}"
    if value >= 100:
        text = f"{value:.0f}"
    elif value >= 10:
        text = f"{value:.1f}"
    elif value >= 0.1:
        text = f"{value:.2f}"
    else:
        text = f"{value:.3g}"
    return f"{text:>{width}}"
