"""Sandbox and Run: one system root for one test, put together from the harness's pieces.

The programs under test read fixed system paths (/etc.defaults, /proc/sys/kernel/orba_*, /dev/orbaboot*,
/tmp, ...). Each test gets its own root built from host folders under its tmp dir, so it sets the world
up with plain file writes before the run and reads the results from the same folders afterwards.
/usr comes read-only from the host, so the sanitizer-built binaries and their libraries run unchanged.
"""

import json
import os
import pty
import select
import shutil
import signal
import subprocess
import termios
import threading
import time
from pathlib import Path

from . import daemons as daemons_module
from . import partitions as partitions_module
from . import standins
from .partitions import Partition
from .paths import BUILD_DIR, FAKES, HOST_FOLDERS, PROBE, TOOLS, TOP_LINKS, UPDATER, normalize
from .syslog import SyslogListener
from .sysfs import SysTree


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
        for folder in HOST_FOLDERS + ("/sys", "/proc-sys-kernel", "/.orba/standins", FAKES):
            (self.base / folder.lstrip("/")).mkdir(parents=True, exist_ok=True)
        # /tmp as every system has it: any user may make names there, and only the owner of a name may
        # take it away. A test about a /tmp that only root may write sets its own mode.
        os.chmod(self.base / "tmp", 0o1777)
        self.installer_mode = False         # True: no /initrd, as under the installer
        self.hostname = "orbanas"
        self.env = {}
        self.with_updater = True            # bind the built updater at /patch/updater when it exists
        self.test_build = False             # ... its test build (with the fakes) in its place
        self._tools = {}                    # normalized path -> stand-in id
        self._placed = {}                   # normalized path -> (host file or folder, writable)
        self._names = 0
        self._names_lock = threading.Lock()  # runs may start from several threads at once
        self._devices = {}                  # sandbox path -> host device
        self._partitions = {}               # sandbox device path -> Partition
        self._mounts = []
        self._volume = None                 # VolumePartition when /volume1 has a device of its own
        self._before_close = []             # callables run first when the sandbox closes
        self._standins = self.base / ".orba" / "standins"
        self._sys = SysTree(self.base / "sys")
        self._daemons = []
        self._closed = False
        self._write_etc()
        self._kernel_defaults()
        self.tool("/usr/orba/sbin/orba_system_dump")
        self._cksum()

    # ---- files
    def path(self, sandbox_path):
        """The host path behind a sandbox path in one of the host folders (/tmp, /etc.defaults, ...)."""
        sandbox_path = os.path.normpath(sandbox_path)
        if sandbox_path == "/var/run" or sandbox_path.startswith("/var/run/"):
            sandbox_path = sandbox_path[len("/var"):]  # a link to /run inside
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

    @property
    def sys(self):
        """The /sys builder (sysfs.SysTree): device folders, class/ and bus/ links, block devices."""
        return self._sys

    # ---- daemons
    def daemon(self, name, pid_file, alive=True, text="{pid}\n"):
        """A sleeping process named name, started inside the pid namespace of every run before the
        program, whose pid is written to pid_file (a sandbox path in a host folder). alive=False
        writes the pid of a process that has ended instead. text is the file's content, {pid} the pid."""
        self.path(pid_file)  # in a host folder, so the test can read it back
        self._daemons = [d for d in self._daemons if d.pid_file != pid_file]
        self._daemons.append(daemons_module.Daemon(name, pid_file, alive, text))
        return self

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
             sleep=None, answers=None, sequence=None):
        """Puts a recording stand-in at an absolute path. It answers every call with the given output,
        exit status and side effects; answers=[{...}, ...] is a script, one answer a call (or `times`
        calls, see standins.polled), the last repeating (keys as the arguments here). Stand-ins given
        the same sequence name count their calls together. Calling it again for the same path replaces
        the script; the count goes on."""
        key = normalize(path)
        tid = self._tools.get(key) or self._new_name("t")
        if answers is None:
            answers = [dict(stdout=stdout, stderr=stderr, exit=exit, files=files, sh=sh, exec=exec,
                            stdin=stdin, sleep=sleep)]
        counter = None
        if sequence is not None:
            if not standins.is_sequence_name(sequence):
                raise ValueError(f"{sequence!r}: a sequence name is letters, digits, '-' and '_'")
            counter = f"/.orba/standins/sequence-{sequence}.count"
        wrapper = standins.write_standin(self._standins, tid, key, answers, counter)
        self._tools[key] = tid
        self._placed[key] = (str(wrapper), False)
        return self

    def tool_count(self, path):
        """How many calls the stand-in at path has answered (its sequence's count when it has one)."""
        tid = self._tools[normalize(path)]
        return standins.read_count(self._standins, tid)

    def _cksum(self):
        key = normalize("/usr/bin/cksum")
        tid = "cksum"
        wrapper = self._standins / tid
        wrapper.write_text("#!/usr/bin/python3 -S\nimport sys\nsys.path.insert(0, '/.orba/tools')\n"
                           f"import recorder\nrecorder.cksum_main('/.orba/standins/{tid}', '/.orba/real/cksum')\n")
        wrapper.chmod(0o755)
        self._tools[key] = tid
        self._placed[key] = (str(wrapper), False)

    def _new_name(self, prefix):
        with self._names_lock:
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

    # ---- the test build's fakes
    def fake_fixture(self, name, description):
        """The fixture of one fake of the test build (name "scsi", "smp" or "platform"): a JSON value,
        or text written as it stands."""
        text = description if isinstance(description, (str, bytes)) else json.dumps(description, indent=1)
        path = self.base / FAKES.lstrip("/") / f"{name}.json"
        path.write_bytes(text.encode() if isinstance(text, str) else text)
        return path

    def fake_record(self, name):
        """The commands one fake of the test build recorded (parsed JSON), or None when it wrote none."""
        path = self.base / FAKES.lstrip("/") / f"{name}.record.json"
        return json.loads(path.read_text()) if path.exists() else None

    def tool_calls(self, path):
        """Every recorded call of the stand-in at path, oldest first."""
        return standins.read_calls(self._standins, self._tools[normalize(path)])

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

    def partition_at(self, dev_path):
        """The partition or blank device at dev_path, or None."""
        return self._partitions.get(dev_path)

    @property
    def partitions(self):
        """{device path: Partition} of every partition and blank device of the sandbox."""
        return dict(self._partitions)

    def remove_partition(self, dev_path):
        """Takes the device away again (detached now; the next run has no node at that path)."""
        part = self._partitions.pop(dev_path, None)
        if part is not None:
            part.detach()

    @property
    def boot1(self):
        return self._partitions.get("/dev/orbaboot1")

    @property
    def boot2(self):
        return self._partitions.get("/dev/orbaboot2")

    def volume_size(self, size_kb):
        """Makes /volume1 a tmpfs of that size on the host (for the volume-full cases)."""
        self.small_folder("volume1", size_kb)

    def volume_partition(self, size_kb, fs="ext2"):
        """Puts /volume1 on a loop device of its own (an ext2 or ext4 filesystem of that size), built at
        the first run from what the folder holds then and mounted on it on the host until the sandbox
        closes; returns the partition (files(), read(), image)."""
        if self._volume is not None:
            raise RuntimeError("the volume already has a device")
        self._volume = partitions_module.VolumePartition(self, size_kb, fs)
        return self._volume

    @property
    def volume(self):
        """The volume's own partition, or None when /volume1 is a folder of the host."""
        return self._volume

    def before_close(self, undo):
        """undo() runs first when the sandbox closes (in the reverse order of the calls)."""
        self._before_close.append(undo)

    def small_folder(self, name, size_kb):
        """A tmpfs of that size on the host at the sandbox's folder `name` (made when missing),
        unmounted when the sandbox closes; bind it where a full filesystem is wanted."""
        target = self.base / name
        target.mkdir(exist_ok=True)
        partitions_module.mount_tmpfs(target, size_kb)
        self._mounts.append(target)
        return target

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

    def bwrap_args(self, log_path):
        """The sandbox's bubblewrap arguments; log_path is the socket bound at /dev/log."""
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
        args += ["--dev", "/dev", "--bind", str(log_path), "/dev/log"]
        for path, part in sorted(self._partitions.items()):
            args += ["--dev-bind", part.attach(), path]
        if self._volume is not None:
            self._volume.attach()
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
        args += daemons_module.bind_args(self._daemons)
        for key, (host, writable) in sorted(self._placed.items()):
            args += ["--bind" if writable else "--ro-bind", host, key]
        probe = BUILD_DIR / "tests" / "system" / "probe" / "orba_probe"
        if probe.exists():
            args += ["--ro-bind", str(probe), PROBE]
        updater = BUILD_DIR / "updater" / ("updater_testbuild" if self.test_build else "updater")
        if self.test_build and not updater.exists():
            raise RuntimeError(f"{updater} is not built")
        if self.with_updater and updater.exists():
            args += ["--ro-bind", str(updater), UPDATER]
        args += ["--bind", str(b / FAKES.lstrip("/")), FAKES]
        for d in farms:  # read-only once every stand-in is in place, as the host's /usr is
            args += ["--remount-ro", d]
        return args

    def run(self, argv, env=None, stdin=None, timeout=300, cwd="/", check=False, kill_when=None, terminal=None):
        """Runs argv (a list, or one word) inside the sandbox; returns a Run. kill_when, a sandbox path:
        the run is killed as at its time-out as soon as the program has made that file. terminal, the
        local-mode bits to set (termios.TOSTOP, or 0): the run's streams are a new pseudo-terminal that
        is its controlling terminal, with the run its foreground group, as when started from a shell;
        .stdout is what the terminal showed (stdin and kill_when are not taken then)."""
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
        # Each run has a listener of its own, so runs started at once from several threads (a holder
        # and a contender in one sandbox) neither share nor stop each other's, and each gets its lines.
        syslog = SyslogListener(self.base / ".orba" / self._new_name("syslog-"))
        try:
            args = self.bwrap_args(syslog.path) + ["--clearenv"]
            for k, v in environment.items():
                args += ["--setenv", k, v]
            args += ["--chdir", cwd, "--"] + daemons_module.prelude(self._daemons) + list(argv)
            syslog.start()
            timed_out = False
            try:
                if terminal is not None:
                    proc, out, err, timed_out = self._on_terminal(args, terminal, timeout)
                else:
                    proc = subprocess.Popen(args, stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
                    try:
                        out, err = self._communicate(proc, stdin, timeout, kill_when)
                    except subprocess.TimeoutExpired:
                        timed_out = True
                        os.killpg(proc.pid, signal.SIGKILL)
                        out, err = proc.communicate()
            finally:
                syslog.stop()
        finally:
            syslog.close()
        lines = syslog.lines
        run = Run(list(argv), proc.returncode, out, err, lines, timed_out)
        if check and run.exit != 0:
            raise AssertionError(f"run failed: {run!r}")
        return run

    @staticmethod
    def _on_terminal(args, lflags, timeout):
        master, slave = pty.openpty()
        try:
            try:
                attrs = termios.tcgetattr(slave)
                attrs[3] |= lflags
                termios.tcsetattr(slave, termios.TCSANOW, attrs)
                # setsid makes the terminal on its standard input the controlling one, in place: the
                # process stays the one started, leading its group, which the time-out kills.
                proc = subprocess.Popen(["setsid", "--ctty", "--wait"] + args, stdin=slave, stdout=slave,
                                        stderr=slave)
            finally:
                os.close(slave)
            out = bytearray()
            deadline = time.monotonic() + timeout
            timed_out = False
            while True:
                if time.monotonic() > deadline:
                    timed_out = True
                    os.killpg(proc.pid, signal.SIGKILL)
                    break
                ready, _, _ = select.select([master], [], [], 0.1)
                if not ready:
                    continue
                try:
                    data = os.read(master, 65536)
                except OSError:  # EIO: the last holder of the terminal has closed it
                    break
                if not data:
                    break
                out += data
            proc.wait()
        finally:
            os.close(master)
        return proc, bytes(out), b"", timed_out

    def _communicate(self, proc, stdin, timeout, kill_when):
        if kill_when is None:
            return proc.communicate(stdin, timeout=timeout)
        deadline = time.monotonic() + timeout
        while True:
            try:
                return proc.communicate(stdin, timeout=0.05)
            except subprocess.TimeoutExpired:
                stdin = None  # handed over by the first call; a retry goes on with what is left
                if self.exists(kill_when) or time.monotonic() > deadline:
                    raise

    def probe(self, *args, **kw):
        """Runs the probe program with a command and its arguments."""
        return self.run([PROBE] + [str(a) for a in args], **kw)

    def close(self):
        """Undoes every loop device and mount this sandbox made; safe to call twice."""
        if self._closed:
            return
        self._closed = True
        errors = []
        for undo in reversed(self._before_close):
            try:
                undo()
            except Exception as e:  # keep undoing the rest
                errors.append(e)
        for part in ([self._volume] if self._volume else []) + list(self._partitions.values()):
            try:
                part.detach()
            except Exception as e:  # keep undoing the rest
                errors.append(e)
        for target in self._mounts:
            partitions_module.unmount(target)
        if errors:
            raise errors[0]


