"""Where the harness finds the build and its own tools, and how sandbox paths are named."""

import os
from pathlib import Path

HERE = Path(__file__).resolve().parent.parent          # tests/system
TOOLS = HERE / "tools"
SOURCE_DIR = Path(os.environ.get("ORBA_SOURCE_DIR", HERE.parent.parent))
BUILD_DIR = Path(os.environ.get("ORBA_BUILD_DIR", SOURCE_DIR / "build-test"))

PROBE = "/probe/orba_probe"
UPDATER = "/patch/updater"
# The test build of updater reads its fakes' fixtures here and writes their records beside them.
FAKES = "/.orba/fakes"

# Host folders the sandbox sees read-write at these places; the test reads results from them.
HOST_FOLDERS = ("/etc", "/etc.defaults", "/run", "/tmp", "/var/log", "/volume1", "/patch", "/root")


def _top_level_links():
    """/bin -> usr/bin and its sisters, as the host has them."""
    links = {}
    for name in ("bin", "sbin", "lib", "lib32", "lib64", "libx32"):
        path = Path("/") / name
        if path.is_symlink():
            links["/" + name] = os.readlink(path)
    return links


TOP_LINKS = _top_level_links()


def normalize(path):
    """The path with a leading /bin, /sbin or /lib link resolved, so /sbin/x and /usr/sbin/x are one tool."""
    if not str(path).startswith("/"):
        raise ValueError(f"{path}: a sandbox path is absolute")
    path = os.path.normpath(path)
    for link, target in TOP_LINKS.items():
        if path == link or path.startswith(link + "/"):
            return os.path.normpath("/" + target + path[len(link):])
    return path
