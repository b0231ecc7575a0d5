"""The names the system tests use from the harness (the package harness/ holds the pieces):
`import sandbox as sbmod` and then sbmod.Sandbox, sbmod.BUILD_DIR, sbmod.host_leaks, ..."""

from harness.daemons import Daemon
from harness.partitions import (LIVE_LOOPS, LIVE_MOUNTS, Loop, Partition, detach, host_leaks, loops_backed_by,
                                mount_tmpfs, settled_host_leaks, unmount)
from harness.paths import BUILD_DIR, HERE, HOST_FOLDERS, PROBE, SOURCE_DIR, TOOLS, TOP_LINKS, UPDATER, normalize
from harness.sandbox import Run, Sandbox
from harness.standins import Call, answer, polled
from harness.syslog import SyslogLine, SyslogListener, strip_prefix
from harness.sysfs import SysTree

__all__ = ["Daemon", "LIVE_LOOPS", "LIVE_MOUNTS", "Loop", "Partition", "detach", "host_leaks", "loops_backed_by",
           "mount_tmpfs", "settled_host_leaks", "unmount", "BUILD_DIR", "HERE", "HOST_FOLDERS", "PROBE",
           "SOURCE_DIR", "TOOLS", "TOP_LINKS", "UPDATER", "normalize", "Run", "Sandbox", "Call", "answer", "polled",
           "SyslogLine", "SyslogListener", "strip_prefix", "SysTree"]
