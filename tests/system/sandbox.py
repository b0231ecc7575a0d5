"""The names the system tests use from the harness (the package harness/ holds the pieces):
`import sandbox as sbmod` and then sbmod.Sandbox, sbmod.BUILD_DIR, sbmod.host_leaks, ..."""

from harness.daemons import Daemon  # noqa: F401
from harness.partitions import (LIVE_LOOPS, LIVE_MOUNTS, Loop, Partition, detach, host_leaks,  # noqa: F401
                                loops_backed_by, mount_tmpfs, settled_host_leaks, unmount)
from harness.paths import (BUILD_DIR, HERE, HOST_FOLDERS, PROBE, SOURCE_DIR, TOOLS, TOP_LINKS,  # noqa: F401
                           UPDATER, normalize)
from harness.sandbox import Run, Sandbox  # noqa: F401
from harness.standins import Call, answer, polled  # noqa: F401
from harness.syslog import SyslogLine, SyslogListener, strip_prefix  # noqa: F401
from harness.sysfs import SysTree  # noqa: F401
