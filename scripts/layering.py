#!/usr/bin/python3
"""The include arrows between the repository's layers point one way.

    layering.py [SOURCE_DIR]

core includes nothing above it; dev (the device floor) includes core and itself; hardware and
enclosure include core, dev, their own folder and the one narrow header of the other; ha includes
core and itself; updater/cksum includes core and itself;
the rest of updater includes every library; tests and bench include anything. Testing headers
(*_testing.h) belong to tests, bench and the unit they replace a part of. An include of a repository file is judged whether it
is written with quotes or angle brackets, and by the file it names after "." and ".." are resolved.
Every arrow against the rules is printed as file:line; the exit status is 1 when there is one.
"""

import os
import re
import sys

ENCLOSURE_LOOKUP = "enclosure/enclosure_lookup.h"
DM_LOOKUP = "hardware/disk/dm_lookup.h"

# layer -> (folders it may include, single headers it may include besides)
RULES = {
    "core": (["core"], []),
    "dev": (["core", "dev"], []),
    "ha": (["core", "ha"], []),
    "hardware": (["core", "dev", "hardware"], [ENCLOSURE_LOOKUP]),
    "enclosure": (["core", "dev", "enclosure"], [DM_LOOKUP]),
    "updater/cksum": (["core", "updater/cksum"], []),
    "updater": (["core", "dev", "hardware", "enclosure", "ha", "updater"], []),
}
FREE_LAYERS = ["tests", "bench"]
# Arrows that were there before the check and are on their way out: (layer, target).
KNOWN: set = set()
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def inside(path, folder):
    return path == folder or path.startswith(folder + "/")


def layer_of(path):
    """The most specific layer a repository path belongs to, or None."""
    best = None
    for layer in list(RULES) + FREE_LAYERS:
        if inside(path, layer) and (best is None or len(layer) > len(best)):
            best = layer
    return best


def target_of(root, source, written, quoted):
    """The repository file an include names, relative to root, or None for a file outside."""
    candidates = []
    if quoted:
        candidates.append(os.path.join(os.path.dirname(source), written))
    candidates.append(written)
    for candidate in candidates:
        path = os.path.normpath(candidate)
        if path.startswith("..") or os.path.isabs(path):
            continue
        if os.path.isfile(os.path.join(root, path)):
            return path
    # A file not there (yet) still counts when it is written into a layer's folder.
    path = os.path.normpath(written)
    return path if layer_of(path) is not None else None


def allowed(layer, source, target):
    if (layer, target) in KNOWN:
        return True
    if target.endswith("_testing.h"):
        # Only the unit that a testing header belongs to (core/sleep.cpp for core/sleep_testing.h)
        # may include it outside tests.
        return os.path.splitext(source)[0] + "_testing.h" == target
    folders, headers = RULES[layer]
    return target in headers or any(inside(target, folder) for folder in folders)


def sources(root):
    for top in sorted(RULES):
        base = os.path.join(root, top)
        for folder, dirs, files in os.walk(base):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), root)


def check(root):
    arrows = []
    seen = set()
    for source in sources(root):
        if source in seen:
            continue
        seen.add(source)
        layer = layer_of(source)
        if layer is None or layer in FREE_LAYERS:
            continue
        with open(os.path.join(root, source), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = target_of(root, source, match.group(2), '"' == match.group(1))
                if target is None or target == source:
                    continue
                if not allowed(layer, source, target):
                    arrows.append(f"{source}:{number}: {layer} may not include {target}")
    return arrows


def main(argv):
    root = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    arrows = check(root)
    for arrow in arrows:
        print(arrow)
    if arrows:
        print(f"{len(arrows)} include(s) against the layering", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
