"""The syslog side of a sandbox: a datagram socket bound at /dev/log and the lines it received."""

import os
import re
import select
import shutil
import socket
import tempfile
import threading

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
    """A datagram socket in a short host folder, bound at /dev/log inside the sandbox: one for each run,
    started, stopped and closed by the thread that made it."""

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
            try:
                os.rmdir(self.folder)
            except OSError:
                pass


