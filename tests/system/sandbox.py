"""A per-test system root run under bubblewrap.

The programs under test read fixed system paths (/etc.defaults, /proc/sys/kernel/orba_*, /dev/orbaboot*,
/tmp, ...). Each test gets its own root built from host folders under its tmp dir, so it sets the world
up with plain file writes before the run and reads the results from the same folders afterwards.
/usr comes read-only from the host, so the sanitizer-built binaries and their libraries run unchanged.
"""

import base64
import errno
import fcntl
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
TOOLS = HERE / "tools"
SOURCE_DIR = Path(os.environ.get("ORBA_SOURCE_DIR", HERE.parent.parent))
BUILD_DIR = Path(os.environ.get("ORBA_BUILD_DIR", SOURCE_DIR / "build-test"))

PROBE = "/probe/orba_probe"
UPDATER = "/patch/updater"

# Host folders the sandbox sees read-write at these places; the test reads results from them.
HOST_FOLDERS = ("/etc", "/etc.defaults", "/run", "/tmp", "/var/log", "/volume1", "/patch", "/root")

# Every loop device and host mount this process made and has not undone yet (the session guard's list).
LIVE_LOOPS = {}
LIVE_MOUNTS = set()
_live_lock = threading.Lock()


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


# ---------------------------------------------------------------------------------------------- syslog

_SYSLOG_RE = re.compile(rb"^<(\d{1,3})>(?:([A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d) )?(.*)$", re.S)
_TAG_RE = re.compile(r"^([^\s:\[]*)(?:\[(\d+)\])?: (.*)$", re.S)
_PREFIX_RE = re.compile(r"^([A-Za-z0-9_.\-/]+):(\d+) (.*)$", re.S)


def strip_prefix(message):
    """The text after the "unit:line " prefix (the message itself when it has none)."""
    m = _PREFIX_RE.match(message)
    return m.group(3) if m else message


class SyslogLine:
    """One datagram as glibc's syslog() sends it: "<PRI>Mmm dd hh:mm:ss ident[pid]: message"."""

    def __init__(self, raw):
        self.raw = raw
        m = _SYSLOG_RE.match(raw)
        if m:
            pri = int(m.group(1))
            rest = m.group(3).decode("utf-8", "replace")
        else:
            pri = -1
            rest = raw.decode("utf-8", "replace")
        self.facility = pri >> 3 if pri >= 0 else -1          # LOG_AUTH is 4, LOG_USER 1, ...
        self.priority = pri & 7 if pri >= 0 else -1           # LOG_ERR is 3, LOG_INFO 6, ...
        t = _TAG_RE.match(rest)
        self.ident = t.group(1) if t else ""
        self.pid = int(t.group(2)) if t and t.group(2) else None
        self.message = (t.group(3) if t else rest).rstrip("\n")
        p = _PREFIX_RE.match(self.message)
        self.unit = p.group(1) if p else None
        self.line = int(p.group(2)) if p else None
        self.text = p.group(3) if p else self.message

    def __repr__(self):
        return f"<syslog {self.facility}.{self.priority} {self.message!r}>"


class SyslogListener:
    """A datagram socket in a short host folder, bound at /dev/log inside the sandbox."""

    def __init__(self, folder):
        # sun_path holds 108 bytes: a deep pytest tmp path gets a short folder of its own in /tmp.
        if len(os.path.join(str(folder), "log")) < 100:
            folder.mkdir(parents=True, exist_ok=True)
            self.folder, self._own_folder = str(folder), False
        else:
            self.folder, self._own_folder = tempfile.mkdtemp(prefix="orbasb-log-", dir="/tmp"), True
        self.path = os.path.join(self.folder, "log")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        os.chmod(self.path, 0o666)
        self.sock.setblocking(False)
        self.lines = []
        self._thread = None

    def _drain(self):
        while True:
            try:
                self.lines.append(SyslogLine(self.sock.recv(65536)))
            except BlockingIOError:
                return

    def _loop(self, wake):
        # The queue of a datagram socket is short (net.unix.max_dgram_qlen): a logger blocks once it
        # is full, so the lines are read while the program runs, not only after it.
        while True:
            ready, _, _ = select.select([self.sock, wake], [], [])
            self._drain()
            if wake in ready:
                return

    def start(self):
        self._wake_r, self._wake_w = os.pipe()
        self._thread = threading.Thread(target=self._loop, args=(self._wake_r,), daemon=True)
        self._thread.start()

    def stop(self):
        """Called once every sender is gone: a datagram is queued whole when send() returns, so one
        last drain after the wake-up finds every line."""
        if self._thread:
            os.write(self._wake_w, b"x")
            self._thread.join()
            self._thread = None
            os.close(self._wake_r)
            os.close(self._wake_w)
        self._drain()

    def close(self):
        self.stop()
        self.sock.close()
        if self._own_folder:
            shutil.rmtree(self.folder, ignore_errors=True)
        else:
            os.unlink(self.path)


# ------------------------------------------------------------------------------------------- stand-ins

class Call:
    """One recorded run of a stand-in."""

    def __init__(self, entry):
        self.argv = entry["argv"]
        self.args = self.argv[1:]
        self.cwd = entry.get("cwd")
        self.stdin = base64.b64decode(entry["stdin"]) if "stdin" in entry else None

    def __repr__(self):
        return f"<call {self.argv!r}>"


def _encode(value):
    if value is None or isinstance(value, str):
        return value
    return {"b64": base64.b64encode(bytes(value)).decode()}


def _answer(stdout=None, stderr=None, exit=None, files=None, sh=None, exec=None, stdin=False, sleep=None):
    a = {}
    if stdout is not None:
        a["stdout"] = _encode(stdout)
    if stderr is not None:
        a["stderr"] = _encode(stderr)
    if exit is not None:
        a["exit"] = int(exit)
    if files:
        a["files"] = {k: _encode(v) for k, v in files.items()}
    if sh is not None:
        a["sh"] = sh
    if exec is not None:
        a["exec"] = list(exec)
    if stdin:
        a["stdin"] = True
    if sleep:
        a["sleep"] = sleep
    return a


# ------------------------------------------------------------------------------------ block devices

def _run_host(argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, **kw)


LOOP_CLR_FD = 0x4C01
LOOP_SET_STATUS64 = 0x4C04
LOOP_GET_STATUS64 = 0x4C05
LO_FLAGS_AUTOCLEAR = 4
_LO_FLAGS_OFFSET = 52          # struct loop_info64: five __u64, then lo_number, encrypt type and key size
_LOOP_INFO64_SIZE = 232


def _backing_file(dev):
    try:
        with open(f"/sys/block/{os.path.basename(dev)}/loop/backing_file") as f:
            return f.read().strip()
    except OSError:
        return None


def loops_backed_by(image):
    """Every loop device whose backing file is image."""
    image = os.path.realpath(image)
    r = subprocess.run(["losetup", "--list", "-n", "-O", "NAME,BACK-FILE"], capture_output=True, text=True)
    return [p[0] for p in (l.split(None, 1) for l in r.stdout.splitlines())
            if len(p) == 2 and p[1].strip() == image]


class Loop:
    """A loop device on an image, held open by the harness with autoclear set: the kernel detaches it
    at the last close, so closing our descriptor (or the death of this process, however it ends)
    gives it back, and no device is ever detached by its name, which another test may own by then."""

    def __init__(self, image):
        self.image = os.path.realpath(image)
        last = None
        for _ in range(20):
            r = subprocess.run(["losetup", "-f", "--show", self.image], capture_output=True, text=True)
            if r.returncode != 0:  # concurrent attaches race for the same free device
                last = r.stderr
                time.sleep(0.05)
                continue
            dev = r.stdout.strip()
            fd = os.open(dev, os.O_RDWR | os.O_CLOEXEC)
            if _backing_file(dev) != self.image:
                os.close(fd)       # lost to a concurrent detach and reattach in between
                continue
            info = bytearray(_LOOP_INFO64_SIZE)
            fcntl.ioctl(fd, LOOP_GET_STATUS64, info)
            flags = int.from_bytes(info[_LO_FLAGS_OFFSET:_LO_FLAGS_OFFSET + 4], "little")
            info[_LO_FLAGS_OFFSET:_LO_FLAGS_OFFSET + 4] = (flags | LO_FLAGS_AUTOCLEAR).to_bytes(4, "little")
            fcntl.ioctl(fd, LOOP_SET_STATUS64, bytes(info))
            self.dev, self.fd = dev, fd
            with _live_lock:
                LIVE_LOOPS[dev] = self.image
            return
        raise RuntimeError(f"losetup -f --show {self.image}: {last}")

    def settle(self):
        """Waits until no filesystem holds the device and writes its cached blocks through to the image
        (a program that wrote the raw device leaves them in the device's cache)."""
        _wait_unused(self.dev)
        os.fsync(self.fd)

    def close(self, timeout=10.0):
        if self.fd is None:
            return
        self.settle()
        os.close(self.fd)
        self.fd = None
        deadline = time.monotonic() + timeout
        while _backing_file(self.dev) == self.image:
            if time.monotonic() > deadline:
                raise RuntimeError(f"{self.dev} stays attached to {self.image}")
            time.sleep(0.02)
        with _live_lock:
            LIVE_LOOPS.pop(self.dev, None)


def _wait_unused(dev, timeout=5.0):
    """Waits until no filesystem holds the device (a sandbox's mount namespace may still be going away)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            fd = os.open(dev, os.O_RDONLY | os.O_EXCL)
            os.close(fd)
            return True
        except OSError as e:
            if e.errno != errno.EBUSY or time.monotonic() > deadline:
                return False
            time.sleep(0.02)


def detach(dev, marker):
    """Detaches a leftover device, but only while it is still backed by a file under marker: the check
    and the detach are made on one open descriptor, so the device cannot change hands in between."""
    try:
        fd = os.open(dev, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        backing = _backing_file(dev)
        if backing is not None and backing.startswith(marker):
            try:
                fcntl.ioctl(fd, LOOP_CLR_FD)  # others still holding it: detached at their last close
            except OSError:
                pass
    finally:
        os.close(fd)
    with _live_lock:
        LIVE_LOOPS.pop(dev, None)


def unmount(path):
    r = subprocess.run(["umount", str(path)], capture_output=True)
    if r.returncode != 0:
        subprocess.run(["umount", "-l", str(path)], capture_output=True)
    with _live_lock:
        LIVE_MOUNTS.discard(str(path))


class Partition:
    """An ext2 image built from a folder or a dict of files, attached to a loop device for the run."""

    def __init__(self, sandbox, name, dev_path, files=None, folder=None, size_mb=16, size_kb=None, mkfs=True):
        self.sandbox = sandbox
        self.dev_path = dev_path
        self.image = sandbox.base / f"{name}.img"
        self._loop = None
        self.size_kb = int(size_kb if size_kb is not None else size_mb * 1024)
        if not mkfs:
            with open(self.image, "wb") as image:
                image.truncate(self.size_kb * 1024)
            self._before = {}
            return
        src = sandbox.base / f"{name}.src"
        if folder is not None:
            shutil.copytree(folder, src, symlinks=True)
        else:
            src.mkdir()
            for rel, content in (files or {}).items():
                p = src / rel.lstrip("/")
                p.parent.mkdir(parents=True, exist_ok=True)
                p.write_bytes(content.encode() if isinstance(content, str) else content)
        _run_host(["mkfs.ext2", "-q", "-F", "-m", "0", "-d", str(src), str(self.image), f"{self.size_kb}k"])
        self._before = self._read_tree(src)
        shutil.rmtree(src)

    @staticmethod
    def _read_tree(root):
        files = {}
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames[:] = [d for d in dirnames if not (dirpath == str(root) and d == "lost+found")]
            for f in filenames:
                p = Path(dirpath) / f
                rel = str(p.relative_to(root))
                files[rel] = os.readlink(p).encode() if p.is_symlink() else p.read_bytes()
        return files

    @property
    def loop(self):
        """The loop device while attached, else None."""
        return self._loop.dev if self._loop else None

    def attach(self):
        if self._loop is None:
            self._loop = Loop(self.image)
        return self._loop.dev

    def detach(self):
        if self._loop is not None:
            loop, self._loop = self._loop, None
            loop.close()

    def _settle(self):
        if self._loop is not None:
            self._loop.settle()

    def files(self):
        """{relative path: content} of every file on the partition now (lost+found left out)."""
        self._settle()
        out = Path(tempfile.mkdtemp(prefix="rdump-", dir=self.sandbox.base))
        try:
            _run_host(["debugfs", "-R", f"rdump / {out}", str(self.image)])
            return self._read_tree(out)
        finally:
            shutil.rmtree(out, ignore_errors=True)

    def files_before(self):
        """The files the partition was built with."""
        return dict(self._before)

    def read(self, rel):
        return self.files().get(rel.lstrip("/"))

    def image_bytes(self):
        """The whole device as the program left it."""
        self._settle()
        return self.image.read_bytes()

    def free_kb(self):
        self._settle()
        r = _run_host(["dumpe2fs", "-h", str(self.image)], text=True)
        fields = dict(l.split(":", 1) for l in r.stdout.splitlines() if ":" in l)
        return int(fields["Free blocks"]) * int(fields["Block size"]) // 1024


# ------------------------------------------------------------------------------------------- the run

class Run:
    """What one run left: exit status, standard streams and the syslog lines it sent."""

    def __init__(self, argv, exit, stdout, stderr, syslog, timed_out=False):
        self.argv = argv
        self.exit = exit
        self.stdout = stdout
        self.stderr = stderr
        self.syslog = syslog
        self.timed_out = timed_out

    @property
    def log_texts(self):
        """The syslog messages with their "unit:line " prefix stripped."""
        return [line.text for line in self.syslog]

    def logged(self, text, priority=None):
        """True when a syslog text (prefix stripped) contains text, at the priority when given."""
        return any(text in line.text and (priority is None or line.priority == priority)
                   for line in self.syslog)

    def __repr__(self):
        return (f"<run {self.argv!r} exit={self.exit} stdout={self.stdout[-300:]!r} "
                f"stderr={self.stderr[-2000:]!r} syslog={[l.message for l in self.syslog]!r}>")


class Sandbox:
    """A system root for one test. Set it up, call run(), read the results; close() undoes everything."""

    def __init__(self, base):
        self.base = Path(base)
        self.base.mkdir(parents=True, exist_ok=True)
        for folder in HOST_FOLDERS + ("/sys", "/proc-sys-kernel", "/.orba/standins"):
            (self.base / folder.lstrip("/")).mkdir(parents=True, exist_ok=True)
        self.installer_mode = False         # True: no /initrd, as under the installer
        self.hostname = "orbanas"
        self.env = {}
        self.with_updater = True            # bind the built updater at /patch/updater when it exists
        self._tools = {}                    # normalized path -> stand-in id
        self._placed = {}                   # normalized path -> (host file or folder, writable)
        self._names = 0
        self._devices = {}                  # sandbox path -> host device
        self._partitions = {}               # sandbox device path -> Partition
        self._mounts = []
        self._syslog = SyslogListener(self.base / ".orba" / "syslog")
        self._closed = False
        self._write_etc()
        self._kernel_defaults()
        self.tool("/usr/orba/sbin/orba_system_dump")
        self._cksum()

    # ---- files
    def path(self, sandbox_path):
        """The host path behind a sandbox path in one of the host folders (/tmp, /etc.defaults, ...)."""
        sandbox_path = os.path.normpath(sandbox_path)
        if sandbox_path.startswith("/proc/sys/kernel/") or sandbox_path == "/proc/sys/kernel":
            return self.base / "proc-sys-kernel" / sandbox_path[len("/proc/sys/kernel"):].lstrip("/")
        for folder in sorted(HOST_FOLDERS + ("/sys",), key=len, reverse=True):
            if sandbox_path == folder or sandbox_path.startswith(folder + "/"):
                return self.base / sandbox_path.lstrip("/")
        raise ValueError(f"{sandbox_path} is not in a host folder of the sandbox")

    def write(self, sandbox_path, content, mode=None):
        p = self.path(sandbox_path)
        p.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, str):
            content = content.encode()
        p.write_bytes(content)
        if mode is not None:
            p.chmod(mode)
        return p

    def read(self, sandbox_path):
        """The file's bytes, or None when it does not exist."""
        p = self.path(sandbox_path)
        return p.read_bytes() if p.exists() else None

    def exists(self, sandbox_path):
        return os.path.lexists(self.path(sandbox_path))

    @staticmethod
    def keyvalue_text(values):
        return "".join(f'{k}="{v}"\n' for k, v in values.items())

    def version(self, values=None, text=None):
        """/etc.defaults/VERSION from key/value pairs (written as key="value") or verbatim text."""
        self.write("/etc.defaults/VERSION", text if text is not None else self.keyvalue_text(values))

    def orbainfo(self, values=None, text=None):
        """/etc.defaults/orbainfo.conf from key/value pairs or verbatim text."""
        self.write("/etc.defaults/orbainfo.conf", text if text is not None else self.keyvalue_text(values))

    def kernel(self, name, value):
        """A /proc/sys/kernel entry (orba_hw_version, orba_serial, ...) as a plain writable file."""
        if isinstance(value, int):
            value = str(value)
        if isinstance(value, str) and value and not value.endswith("\n"):
            value += "\n"  # the kernel's own entries end with a line break
        self.write("/proc/sys/kernel/" + name, value)

    def kernel_read(self, name):
        data = self.read("/proc/sys/kernel/" + name)
        return None if data is None else data.decode()

    def sys_file(self, sandbox_path, content):
        """A file under /sys (empty unless a test writes one)."""
        return self.write(sandbox_path, content)

    def _kernel_defaults(self):
        # The few standard entries that host tools read (libcap wants cap_last_cap); the rest of the
        # folder is the test's.
        for name in ("ostype", "osrelease", "version", "cap_last_cap", "pid_max"):
            try:
                self.write("/proc/sys/kernel/" + name, Path("/proc/sys/kernel", name).read_bytes())
            except OSError:
                pass

    def _write_etc(self):
        etc = self.base / "etc"
        (etc / "passwd").write_text("root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/false\n")
        (etc / "group").write_text("root:x:0:\nnogroup:x:65534:\n")
        (etc / "hosts").write_text("127.0.0.1\tlocalhost\n")
        (etc / "nsswitch.conf").write_text("passwd: files\ngroup: files\nhosts: files\n")
        if os.path.exists("/etc/ld.so.cache"):
            shutil.copyfile("/etc/ld.so.cache", etc / "ld.so.cache")
        os.symlink("../proc/self/mounts", etc / "mtab")

    # ---- stand-ins
    def tool(self, path, stdout=None, stderr=None, exit=None, files=None, sh=None, exec=None, stdin=False,
             sleep=None, answers=None):
        """Puts a recording stand-in at an absolute path. It answers every call with the given output,
        exit status and side effects; answers=[{...}, ...] gives one answer a call, the last repeating
        (keys as the arguments here). Calling it again for the same path replaces the answer."""
        key = normalize(path)
        tid = self._tools.get(key) or self._new_name("t")
        if answers is None:
            answers = [dict(stdout=stdout, stderr=stderr, exit=exit, files=files, sh=sh, exec=exec,
                            stdin=stdin, sleep=sleep)]
        cfg = {"path": key, "answers": [_answer(**a) for a in answers]}
        folder = self.base / ".orba" / "standins"
        (folder / f"{tid}.json").write_text(json.dumps(cfg))
        wrapper = folder / tid
        wrapper.write_text("#!/usr/bin/python3 -S\nimport sys\nsys.path.insert(0, '/.orba/tools')\n"
                           f"import recorder\nrecorder.main('/.orba/standins/{tid}')\n")
        wrapper.chmod(0o755)
        self._tools[key] = tid
        self._placed[key] = (str(wrapper), False)
        return self

    def _cksum(self):
        key = normalize("/usr/bin/cksum")
        tid = "cksum"
        wrapper = self.base / ".orba" / "standins" / tid
        wrapper.write_text("#!/usr/bin/python3 -S\nimport sys\nsys.path.insert(0, '/.orba/tools')\n"
                           f"import recorder\nrecorder.cksum_main('/.orba/standins/{tid}', '/.orba/real/cksum')\n")
        wrapper.chmod(0o755)
        self._tools[key] = tid
        self._placed[key] = (str(wrapper), False)

    def _new_name(self, prefix):
        self._names += 1
        return f"{prefix}{self._names}"

    def place(self, path, content, mode=0o644):
        """A fixture file at any absolute path outside the host folders (under /usr as well), read-only
        to the program, e.g. a data file of /usr/orba or a module under /lib/modules."""
        key = normalize(path)
        folder = self.base / ".orba" / "placed"
        folder.mkdir(exist_ok=True)
        host = folder / self._new_name("p")
        host.write_bytes(content.encode() if isinstance(content, str) else content)
        host.chmod(mode)
        self._tools.pop(key, None)
        self._placed[key] = (str(host), False)
        return host

    def bind(self, sandbox_path, host_path, writable=False):
        """A host file or folder at a sandbox path (e.g. the built updater at /volume1/upd@te/updater)."""
        key = normalize(sandbox_path)
        self._tools.pop(key, None)
        self._placed[key] = (str(host_path), writable)

    def tool_calls(self, path):
        """Every recorded call of the stand-in at path, oldest first."""
        tid = self._tools[normalize(path)]
        log = self.base / ".orba" / "standins" / f"{tid}.calls"
        if not log.exists():
            return []
        return [Call(json.loads(line)) for line in log.read_text().splitlines() if line]

    # ---- devices and volumes
    def device(self, sandbox_path, host_path):
        """Binds a host device node at a path under /dev."""
        self._devices[sandbox_path] = str(host_path)

    def partition(self, dev_path, files=None, folder=None, size_mb=16, size_kb=None):
        """An ext2 partition at dev_path (/dev/orbaboot1, /dev/sda1, ...) built from files or folder."""
        name = dev_path.strip("/").replace("/", "_")
        part = Partition(self, name, dev_path, files=files, folder=folder, size_mb=size_mb, size_kb=size_kb)
        old = self._partitions.get(dev_path)
        if old is not None:
            old.detach()
        self._partitions[dev_path] = part
        return part

    def blank_device(self, dev_path, size_kb):
        """A block device of that size with no filesystem (zeros), e.g. a whole disk at /dev/sda."""
        name = dev_path.strip("/").replace("/", "_")
        part = Partition(self, name, dev_path, size_kb=size_kb, mkfs=False)
        old = self._partitions.get(dev_path)
        if old is not None:
            old.detach()
        self._partitions[dev_path] = part
        return part

    def boot_partition(self, number, files=None, folder=None, size_mb=16, size_kb=None):
        return self.partition(f"/dev/orbaboot{number}", files, folder, size_mb, size_kb)

    def system_partition(self, files=None, folder=None, size_mb=64, size_kb=None):
        return self.partition("/dev/sda1", files, folder, size_mb, size_kb)

    @property
    def boot1(self):
        return self._partitions.get("/dev/orbaboot1")

    @property
    def boot2(self):
        return self._partitions.get("/dev/orbaboot2")

    def volume_size(self, size_kb):
        """Makes /volume1 a tmpfs of that size on the host (for the volume-full cases)."""
        target = self.base / "volume1"
        if str(target) in LIVE_MOUNTS:
            unmount(target)
        _run_host(["mount", "-t", "tmpfs", "-o", f"size={int(size_kb)}k,mode=0755", "orbasb-volume", str(target)])
        with _live_lock:
            LIVE_MOUNTS.add(str(target))
        self._mounts.append(target)

    # ---- running
    def _usr_args(self):
        """Arguments that make /usr: the host's, read-only, with stand-ins bound in. A stand-in for a
        file the host lacks needs a writable parent, so that folder (and each above it up to /usr)
        becomes a sandbox folder holding links to the host's entries."""
        farms = set()
        for key in self._placed:
            if not key.startswith("/usr/") or os.path.lexists(key):
                continue
            d = os.path.dirname(key)
            while not os.path.isdir(d):
                d = os.path.dirname(d)
            while d != "/":
                farms.add(d)
                d = os.path.dirname(d)
        if not farms:
            return ["--ro-bind", "/usr", "/usr"], []
        args = ["--ro-bind", "/usr", "/.orba/usr"]
        for d in sorted(farms):
            args += ["--tmpfs", d]
            for entry in sorted(os.listdir(d)):
                host = os.path.join(d, entry)
                if host in farms or host in self._placed:
                    continue
                if os.path.islink(host):
                    args += ["--symlink", os.readlink(host), host]
                elif os.path.isdir(host):
                    args += ["--ro-bind", host, host]
                else:
                    args += ["--symlink", "/.orba" + host, host]
        return args, sorted(farms, reverse=True)

    def bwrap_args(self):
        b = self.base
        args = ["bwrap", "--unshare-pid", "--unshare-ipc", "--unshare-net", "--unshare-uts",
                "--hostname", self.hostname, "--cap-add", "ALL", "--die-with-parent"]
        usr, farms = self._usr_args()
        args += usr
        for link, target in TOP_LINKS.items():
            args += ["--symlink", target, link]
        # The kernel's settings stay out of reach; only the orba_* folder of the test is writable.
        args += ["--proc", "/proc", "--ro-bind", "/proc/sys", "/proc/sys",
                 "--bind", str(b / "proc-sys-kernel"), "/proc/sys/kernel"]
        if os.path.exists("/proc/sysrq-trigger"):
            args += ["--ro-bind", "/proc/sysrq-trigger", "/proc/sysrq-trigger"]
        args += ["--dev", "/dev", "--bind", self._syslog.path, "/dev/log"]
        for path, part in sorted(self._partitions.items()):
            args += ["--dev-bind", part.attach(), path]
        for path, host in sorted(self._devices.items()):
            args += ["--dev-bind", host, path]
        args += ["--bind", str(b / "sys"), "/sys"]
        for folder in HOST_FOLDERS:
            args += ["--bind", str(b / folder.lstrip("/")), folder]
        args += ["--symlink", "../run", "/var/run", "--dir", "/var/lib", "--dir", "/mnt"]
        if not self.installer_mode:
            args += ["--dir", "/initrd"]
        args += ["--ro-bind", str(TOOLS), "/.orba/tools",
                 "--bind", str(b / ".orba" / "standins"), "/.orba/standins",
                 "--ro-bind", "/usr/bin/cksum", "/.orba/real/cksum"]
        for key, (host, writable) in sorted(self._placed.items()):
            args += ["--bind" if writable else "--ro-bind", host, key]
        probe = BUILD_DIR / "tests" / "system" / "probe" / "orba_probe"
        if probe.exists():
            args += ["--ro-bind", str(probe), PROBE]
        updater = BUILD_DIR / "updater" / "updater"
        if self.with_updater and updater.exists():
            args += ["--ro-bind", str(updater), UPDATER]
        for d in farms:  # read-only once every stand-in is in place, as the host's /usr is
            args += ["--remount-ro", d]
        return args

    def run(self, argv, env=None, stdin=None, timeout=300, cwd="/", check=False):
        """Runs argv (a list, or one word) inside the sandbox; returns a Run."""
        if self._closed:
            raise RuntimeError("sandbox is closed")
        if isinstance(argv, str):
            argv = [argv]
        if isinstance(stdin, str):
            stdin = stdin.encode()
        environment = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C",
                       "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=1"),
                       "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", "print_stacktrace=1")}
        environment.update(self.env)
        environment.update(env or {})
        args = self.bwrap_args() + ["--clearenv"]
        for k, v in environment.items():
            args += ["--setenv", k, v]
        args += ["--chdir", cwd, "--"] + list(argv)
        before = len(self._syslog.lines)
        self._syslog.start()
        timed_out = False
        try:
            proc = subprocess.Popen(args, stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
            try:
                out, err = proc.communicate(stdin, timeout=timeout)
            except subprocess.TimeoutExpired:
                timed_out = True
                os.killpg(proc.pid, signal.SIGKILL)
                out, err = proc.communicate()
        finally:
            self._syslog.stop()
        run = Run(list(argv), proc.returncode, out, err, self._syslog.lines[before:], timed_out)
        if check and run.exit != 0:
            raise AssertionError(f"run failed: {run!r}")
        return run

    def probe(self, *args, **kw):
        """Runs the probe program with a command and its arguments."""
        return self.run([PROBE] + [str(a) for a in args], **kw)

    def close(self):
        """Undoes every loop device and mount this sandbox made; safe to call twice."""
        if self._closed:
            return
        self._closed = True
        errors = []
        for part in self._partitions.values():
            try:
                part.detach()
            except Exception as e:  # keep undoing the rest
                errors.append(e)
        for target in self._mounts:
            unmount(target)
        self._syslog.close()
        if errors:
            raise errors[0]


def settled_host_leaks(marker, grace=5.0):
    """host_leaks once every loop device this process no longer holds has had grace seconds to go.
    The kernel detaches an autoclear device after its last close in the background, so one that a
    test gave back a moment ago may still be listed; a device the harness still holds open, a mount,
    or a device still there after the grace is a leak."""
    deadline = time.monotonic() + grace
    while True:
        leaks = host_leaks(marker)
        with _live_lock:
            held = set(LIVE_LOOPS)
        settling = [l for l in leaks if l[0] == "loop" and l[1] not in held]
        if not settling or time.monotonic() > deadline:
            return leaks
        time.sleep(0.05)


def host_leaks(marker):
    """Loop devices backed by, and mounts on, paths containing marker: what a session left behind."""
    leaks = []
    r = subprocess.run(["losetup", "--list", "-n", "-O", "NAME,BACK-FILE"], capture_output=True, text=True)
    for line in r.stdout.splitlines():
        parts = line.split(None, 1)
        if len(parts) == 2 and marker in parts[1]:
            leaks.append(("loop", parts[0], parts[1].strip()))
    with open("/proc/self/mounts") as mounts:
        for line in mounts:
            fields = line.split()
            if len(fields) > 1 and marker in fields[1]:
                leaks.append(("mount", fields[0], fields[1]))
    return leaks
