#!/usr/bin/python3
"""Every call of a two-answer look outside core is one this list holds, with its reason.

    two_answer_looks.py [SOURCE_DIR]

The two-answer looks (OrbaPathExists, OrbaPathPresent, OLIBCFileExist, OLIBCFileCheckDir, and the marker
test OrbaMarkerIsTrusted and the line test OrbaFileHasLine) read a look that failed (EIO from a failing
volume, EACCES, ELOOP) as "not there" or "no". They serve only where a name that
is absent and one that cannot be looked at lead to the same outcome; a look that decides a step uses
the three-answer look of core/file.h (OrbaPathLook, OrbaFileLook), or one of its own. The type tests of
a name (OrbaIsLink, OrbaIsRealDir) guard what is done to a name that is there, and are not looks. A
marker that decides a step has the three-answer OrbaMarkerAnswer (core/marker.h).

The folders above core are scanned (dev, hardware, enclosure, ha, updater; not tests or bench). A call
is the helper's name with its argument text as written, so a moved line changes nothing; a call the
list does not hold, and an entry no call matches any more, are printed as file:line or file: call, and
the exit status is 1. A new entry says in a few words why a failed look may read as "not there" there.
Entries whose reason begins with "to mend:" are deciding looks still waiting for the three answers.
"""

import collections
import os
import re
import sys

HELPERS = ("OrbaPathExists", "OrbaPathPresent", "OLIBCFileExist", "OLIBCFileCheckDir", "OrbaMarkerIsTrusted",
           "OrbaFileHasLine")
FOLDERS = ("dev", "hardware", "enclosure", "ha", "updater")

# (file, call as written, reason). A call found twice in a file is listed twice.
CALLS = [
    # updater: the driver
    ("updater/precheck.cpp", "OLIBCFileExist(check.szStrings)", "missing or unreadable: 62 with the same line"),
    ("updater/precheck_soft.cpp", "OLIBCFileExist(kCloudInfo)", "either text is the same notice"),
    ("updater/virt_cluster.cpp", "OLIBCFileExist(szTool)", "a tool that cannot be run: -1 either way"),
    ("updater/virt_cluster.cpp", "OLIBCFileExist(kGuestTool)", "log line only; the run after it fails alike"),
    ("updater/virt_cluster.cpp", "OLIBCFileExist(kClusterTool)", "the rollback fails (-1) either way"),
    ("updater/factory_bios.cpp", "OrbaPathExists(kGrubVerFile)", "no seed: version 9999 either way"),
    ("updater/factory_bios.cpp", "OrbaPathExists(kGrubVerFile)", "invalid patch version (-1) either way"),
    ("updater/factory_bios.cpp", "OrbaPathExists(UPDT_BIOS_SETTINGS)", "the BIOS step fails (-1) either way"),
    ("updater/factory_bios.cpp", "OrbaPathExists(UPDT_BIOS_TOOL)", "the BIOS step fails (-1) either way"),
    ("updater/factory_bios.cpp", "OrbaPathExists(kBiosModulePath)", "the BIOS step fails (-1) either way"),
    ("updater/updater_flow.cpp", "OrbaPathExists(tool.sz)", "the patch tool never changes the outcome"),
    ("updater/updater_flow.cpp", "OrbaPathExists(source.sz)", "the service-tool copy never changes the outcome"),
    ("updater/staging.cpp", "OLIBCFileExist(szName)", "the measure fails either way"),
    ("updater/staging.cpp", "OrbaPathPresent(szAside)", "the volume's next write fails on it"),
    ("updater/staging.cpp", "OrbaPathPresent(szTemp)", "the mkdir after it answers"),
    ("updater/staging.cpp", "OrbaPathPresent(szSrc)", "log line only"),
    ("updater/staging.cpp", "OrbaPathPresent(szOther)", "the volume's next write fails on it"),
    ("updater/staging.cpp", "OrbaPathPresent(szAside)", "the volume's next write fails on it"),
    ("updater/staging.cpp", "OrbaPathPresent(szPath)", "the rename after it fails on it"),
    ("updater/staging.cpp", "OrbaPathPresent(szAside)", "a removal only"),
    ("updater/boot_image.cpp", "OrbaPathPresent(szOtherSaved)", "after its own three-answer look"),
    ("updater/boot_image.cpp", "OrbaPathPresent(szSaved)", "the backup's record decides after it"),
    ("updater/boot_image.cpp", "OrbaPathPresent(szPath)", "the partition's next write fails on it"),
    ("updater/migration.cpp", "OrbaPathPresent(szTarget)", "the rename after it fails on it"),
    ("updater/migration.cpp", "OrbaPathPresent(szTarget)", "leftovers only; the copy follows"),
    ("updater/migration.cpp", "OrbaPathPresent(szOld)", "leftovers only; the copy follows"),
    ("updater/precheck.cpp", "OrbaMarkerIsTrusted(kDrSkipMarker)", "no skip: the replication's state decides"),
    ("updater/virt_cluster.cpp", "OrbaMarkerIsTrusted(kForceIncompat)", "not forced: the cluster's answer decides"),
    ("updater/expansion_fw.cpp", "OrbaMarkerIsTrusted(szTag)", "the tag is made anew; its write answers"),
    ("updater/pki_vault.cpp", "OrbaMarkerIsTrusted(gpSources->szSavedMarker)", "a removal only"),
    ("updater/pki_vault.cpp", "OrbaMarkerIsTrusted(gpSources->szSavedMarker)", "the marker is made anew; its write answers"),
    ("updater/pki_vault.cpp", "OrbaMarkerIsTrusted(gpSources->szSavedMarker)",
     "to mend: a marker in /run that cannot be looked at skips the legacy vault's settle"),
    # hardware
    ("hardware/system/platform.cpp", "OLIBCFileExist(ORBA_EXTERNAL_CONTROL_DEBUG)", "debug log line only"),
    ("hardware/external/adapter_card.cpp", "OLIBCFileExist(ORBA_ADAPTER_CARD_TABLE)",
     "no table or no extraction: the caller fails alike"),
    ("hardware/external/adapter_card.cpp", "OLIBCFileExist(ORBA_ADAPTER_CARD_RUN_CONF)", "made afresh from the table"),
    ("hardware/disk/disk_protocol.cpp", "OrbaMarkerIsTrusted(SZF_ORBA_SATA2SAS)", "SATA, as without the marker"),
    # enclosure
    ("enclosure/fw_autoupdate.cpp", "OLIBCFileExist(szFirmware)", "the update fails either way"),
    ("enclosure/fw_autoupdate.cpp", "OLIBCFileExist(szConfig)", "the update fails either way"),
    ("enclosure/folders.cpp", "OLIBCFileCheckDir(szDir)", "the mkdir after it answers"),
    ("enclosure/topology.cpp", "OLIBCFileExist(ORBA_ENC_NO_CHECK_LOC)", "the location check is made, the default"),
    # ha: the library's answers as its API gives them (an unreadable file is 0); the run's steps ask the
    # three-answer HARunningAnswer
    ("ha/ha.cpp", "OrbaMarkerIsTrusted(pFiles->szRunning)", "the HA keys decide after it"),
    ("ha/ha.cpp", "OrbaMarkerIsTrusted(pFiles->szNotRunning)", "the HA keys decide after it"),
    ("ha/ha_node.cpp", "OrbaMarkerIsTrusted(kBindingFlag)", "the status file's progress decides after it"),
    ("ha/ha_if.cpp", "OrbaFileHasLine(kIpLocal, szIp)", "0 for a file that cannot be read, as the API says"),
    ("ha/ha_if.cpp", "OrbaFileHasLine(kIpRemote, szIp)", "0 for a file that cannot be read, as the API says"),
    ("ha/ha_util.cpp", "OrbaFileHasLine(szFile, szText)", "HAFileHasLine itself: 0 for a file that cannot be read"),
]

CALL = re.compile(r"\b(" + "|".join(HELPERS) + r")\s*\(")


def without_comment(line):
    """The line up to a // that stands outside a string."""
    quoted = False
    i = 0
    while i < len(line):
        c = line[i]
        if c == "\\":
            i += 2
            continue
        if c == '"':
            quoted = not quoted
        elif not quoted and line.startswith("//", i):
            return line[:i]
        i += 1
    return line


def calls_in(text):
    """(line number, call text) of every helper call, its argument written as in the source."""
    lines = [without_comment(l) for l in text.splitlines()]
    code = "\n".join(lines)
    found = []
    for m in CALL.finditer(code):
        depth, i = 1, m.end()
        while i < len(code) and depth:
            depth += {"(": 1, ")": -1}.get(code[i], 0)
            i += 1
        args = " ".join(code[m.end():i - 1].split())
        found.append((code.count("\n", 0, m.start()) + 1, f"{m.group(1)}({args})"))
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    held = collections.Counter((f, c) for f, c, _ in CALLS)
    seen = collections.Counter()
    where = collections.defaultdict(list)
    for folder in FOLDERS:
        for base, _, names in os.walk(os.path.join(root, folder)):
            for name in sorted(names):
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(base, name)
                rel = os.path.relpath(path, root)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, call in calls_in(f.read()):
                        seen[(rel, call)] += 1
                        where[(rel, call)].append(number)
    bad = False
    for key in sorted(seen):
        extra = seen[key] - held[key]
        if extra > 0:
            bad = True
            lines = ",".join(str(n) for n in where[key])
            print(f"{key[0]}:{lines}: {key[1]} is a two-answer look the list does not hold "
                  f"(use OrbaPathLook/OrbaFileLook, or list it with its reason)")
    for key in sorted(held):
        gone = held[key] - seen[key]
        if gone > 0:
            bad = True
            print(f"{key[0]}: {key[1]} is listed {held[key]} times, found {seen[key]}: drop the entry")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
