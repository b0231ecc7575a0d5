"""The durable-writes guard's reading of a strace trace (strace -f -y over the program and its tools):
which files that outlive the run were written, renamed or removed, and which of those writes and
name changes no check through a descriptor opened before them asked of the device."""

import os
import re

from sandbox import normalize
from test_shared_names import CALL, FORKS, STRING, unquoted

PROGRESS = "/tmp/update.progress"

# The message the cluster messaging hands the HA peer's handler (which removes it once answered).
MESSAGE = "/root/msg"
# Where a write does not outlive the run, or is not the program's: memory, the harness's own folders, and
# the patch folder and the message the run was handed (it moves the patch's files away; a move that a power loss undoes
# leaves them where they came from).
PASSING = ("/tmp", "/run", "/var/run", "/dev", "/proc", "/sys", "/.orba", "/probe", "/patch", MESSAGE)
# Mount points of filesystems that outlive the run, while something is mounted there.
MOUNT_POINTS = ("/tmp/bootmnt", "/tmpRoot")
# A folder of its own filesystem in every sandbox.
VOLUMES = ("/volume1",)

CALLS = ("open,openat,openat2,creat,write,pwrite64,writev,pwritev,pwritev2,copy_file_range,sendfile,splice,"
         "ftruncate,truncate,fallocate,rename,renameat,renameat2,link,linkat,symlink,symlinkat,unlink,unlinkat,"
         "mkdir,mkdirat,rmdir,fsync,fdatasync,syncfs,mount,umount2,chdir,fchdir,execve,execveat,close,dup,dup2,dup3,"
         "fcntl,%process")
WRITES = ("write", "pwrite64", "writev", "pwritev", "pwritev2", "ftruncate", "fallocate")
RENAMES = ("rename", "renameat", "renameat2")
REMOVES = ("unlink", "unlinkat", "rmdir")
NAMINGS = ("link", "linkat", "symlink", "symlinkat", "mkdir", "mkdirat")
FD = re.compile(r"(-?\d+)<((?:[^>\\]|\\.)*)>")
RESULT = re.compile(r"\) += (-?\d+)(?:<((?:[^>\\]|\\.)*)>)?")
DUPS = ("dup", "dup2", "dup3")
DELETED = " (deleted)"

# The temporary a durable replacement writes beside its target before the rename, by the target's own
# name; XXXXXX is the random part. The lists name it through temporary(), and a name a run wrote is
# folded into it: a new form of the temporaries' name is this one line.
TEMPORARY_FORM = "{name}.XXXXXX"
_TEMPORARY = re.compile("^" + re.escape(TEMPORARY_FORM).replace(re.escape("{name}"), "(?P<name>[^/:]+)")
                        .replace("XXXXXX", "[A-Za-z0-9]{6}") + "$")


def temporary(target):
    """The guard's name of the temporaries beside target ("/dev/orbaboot2:zImage", "/volume1/x")."""
    cut = max(target.rfind("/"), target.rfind(":")) + 1
    return target[:cut] + TEMPORARY_FORM.format(name=target[cut:])


def joined(trace):
    """The trace's lines with each call's unfinished and resumed halves put together."""
    pending, out = {}, []
    for line in trace.splitlines():
        pid, _, rest = line.partition(" ")
        rest = rest.lstrip()
        if rest.endswith("<unfinished ...>"):
            pending[pid] = rest[:-len("<unfinished ...>")].rstrip()
            continue
        m = re.match(r"<\.\.\. [a-z0-9_]+ resumed>\s?(.*)$", rest)
        if m and pid in pending:
            rest = pending.pop(pid) + m.group(1)
        out.append(f"{pid} {rest}")
    return out


def lasting_form(path):
    """/sbin/x and /usr/sbin/x as one name; a pipe's or socket's name as it stands."""
    return normalize(path) if path.startswith("/") else path


def fd_path(text):
    """The descriptor at the start of text and the name it has now, or None for a file removed since
    it was opened (strace's " (deleted)", inside the brackets or, as newer ones print it, right after
    them): that file is no longer the one at its old name."""
    text = text.strip()
    m = FD.match(text)
    if not m:
        return None, None
    path = unquoted(m.group(2))
    if path.endswith(DELETED) or text[m.end():].startswith(DELETED.lstrip()):
        return int(m.group(1)), None
    return int(m.group(1)), lasting_form(path)


class Runs:
    """What the traced processes did to files that outlive the run: the entries (name -> how: "written",
    "renamed", "removed") and the obligations still open when the trace ends. A name on a mounted
    partition is named by its device: "/dev/orbaboot2:zImage"."""

    def __init__(self, sb):
        self.standins = set(sb._tools)
        self.entries = {}
        self.moves = []     # (old name, new name, run): every rename, in its order
        self.data = {}      # name -> (event index, instance, step): written, not yet asked of the device
        self.names = {}     # folder -> [(event index, instance, name, what, step)]: a name changed there, not yet asked
        self.mounted = {}   # mount point -> (instance, device) mounted there now
        self.generation = 0
        self.run = 0        # the program's runs so far (a trace may hold several, one after another)
        self.step = (0, None)   # the run and the progress step it reports now
        # What is there before the run: a create of one of these makes no new name.
        self.present = {f"{dev}:{rel}" for dev, part in sb.partitions.items() for rel in part.files_before()}
        for folder in ("/volume1", "/etc", "/etc.defaults", "/var/log", "/patch", "/root"):
            top = sb.path(folder)
            for dirpath, dirnames, filenames in os.walk(top):
                for n in dirnames + filenames:
                    self.present.add(os.path.join(folder, os.path.relpath(os.path.join(dirpath, n), top)))

    # -- where a name lives
    def mount_of(self, path):
        for point in MOUNT_POINTS:
            if (path == point or path.startswith(point + "/")) and point in self.mounted:
                return point
        return None

    def instance(self, path):
        if not path.startswith("/"):
            return None     # a pipe, a socket
        point = self.mount_of(path)
        if point is not None:
            return self.mounted[point][0]
        for volume in VOLUMES:
            if path == volume or path.startswith(volume + "/"):
                return volume
        if any(path == p or path.startswith(p + "/") for p in PASSING + MOUNT_POINTS):
            return None
        return "/"

    def name(self, path):
        point = self.mount_of(path)
        if point is None:
            return path
        return f"{self.mounted[point][1]}:{os.path.relpath(path, point)}"

    # -- what happens to a name
    def written(self, i, path):
        if path is None:
            return      # a file removed since it was opened
        inst = self.instance(path)
        if inst is not None:
            self.data[self.name(path)] = (i, inst, self.step)
            self.entries.setdefault(self.name(path), "written")

    def named(self, i, path, created=False, what="its folder"):
        inst = self.instance(path)
        if inst is None:
            return
        name = self.name(path)
        if created and name in self.present:
            return False
        self.present.add(name)
        self.names.setdefault(self.name(os.path.dirname(path)), []).append((i, inst, name, what, self.step))
        return True

    def renamed(self, i, old, new):
        self.moves.append((self.name(old), self.name(new), self.run))
        moved = self.data.pop(self.name(old), None)
        for path in (old, new):
            self.named(i, path)
        self.present.discard(self.name(old))
        if moved is not None and self.instance(new) is not None:
            self.data[self.name(new)] = (moved[0], self.instance(new), moved[2])
        if self.instance(new) is not None:
            self.entries[self.name(new)] = "renamed"
        if self.instance(old) is not None:
            self.entries.setdefault(self.name(old), "renamed away")

    def removed(self, i, path):
        name, folder = self.name(path), self.name(os.path.dirname(path))
        # A file made and removed within one step was a temporary: neither its name nor its data was
        # counted on. One that outlived its step was, by the steps after it, and must have reached the
        # device; its removal must too.
        made = [n for n in self.names.get(folder, []) if n[2] == name and n[3] == "its folder"]
        if made and made[-1][4] == self.step:
            self.names[folder] = [n for n in self.names[folder] if n[2] != name]
        else:
            self.named(i, path, what="its removal")
        self.present.discard(name)
        if self.data.get(name, (0, 0, self.step))[2] == self.step:
            self.data.pop(name, None)
        if self.instance(path) is not None:
            self.entries.setdefault(self.name(path), "removed")

    # -- what is asked of the device. Only a descriptor opened before a write hears of its failure
    # (any process may take the error first through one opened later), so a check covers what was
    # written or named after its descriptor was opened and before the check.
    def fsynced(self, i, path, opened):
        name = self.name(path)
        if name in self.data and opened <= self.data[name][0] < i:
            del self.data[name]
        if name in self.names:
            self.names[name] = [n for n in self.names[name] if not opened < n[0] < i]

    def syncfs(self, i, opened, inst):
        self.data = {p: d for p, d in self.data.items() if not (d[1] == inst and opened <= d[0] < i)}
        for folder in self.names:
            self.names[folder] = [n for n in self.names[folder] if not (n[1] == inst and opened < n[0] < i)]

    def uncovered(self):
        """Each name whose write or name change no check covered, with what is missing."""
        out = {}
        for name in self.data:
            out.setdefault(name, []).append("its data")
        for changes in self.names.values():
            for _, _, name, what, _ in changes:
                if what not in out.get(name, []):
                    out.setdefault(name, []).append(what)
        return out

    # -- reading the trace
    def read(self, trace):
        lines = joined(trace)
        # A child's first calls may come before its parent's fork returns: who made whom comes first.
        parents = {}
        for line in lines:
            m = CALL.match(line)
            if m and m.group(2) in FORKS:
                for child in RESULT.findall(m.group(3))[-1:]:
                    parents[child[0]] = m.group(1)
        # A process running a stand-in, or started by one: the harness's, not the program's. A stand-in
        # that hands the call on to the tool it stands for runs that tool as the program's again; one
        # that stands for something else (the cluster messaging) stays the harness's in all it runs.
        cwds, fds, standin = {}, {}, {}
        for i, line in enumerate(lines):
            m = CALL.match(line)
            if not m:
                continue
            pid, call, rest = m.groups()
            if pid not in cwds:  # a new process starts as its parent stands
                parent = parents.get(pid)
                cwds[pid], fds[pid] = cwds.get(parent, "/"), dict(fds.get(parent, {}))
                if parent in standin:
                    standin[pid] = standin[parent]
            here, table = cwds[pid], fds[pid]
            result = RESULT.search(rest)
            ok = result is not None and int(result.group(1)) >= 0
            if call in FORKS:
                continue
            strings = [lasting_form(os.path.join(unquoted(b) if b else here, unquoted(t)))
                       for b, t in STRING.findall(rest)]
            if call in ("execve", "execveat") and ok:
                fds[pid] = table = {fd: d for fd, d in table.items() if not d[3]}  # close-on-exec
            if call in ("execve", "execveat") and ok and strings and os.path.basename(strings[0]) == "updater" \
                    and pid not in standin:
                self.run += 1
                self.step = (self.run, None)
            if call in ("execve", "execveat") and ok and strings:
                if normalize(strings[0]) in self.standins:
                    standin.setdefault(pid, normalize(strings[0]))
                elif strings[0].startswith("/.orba/") and pid in standin and \
                        os.path.basename(strings[0]) == os.path.basename(standin[pid]):
                    del standin[pid]  # a stand-in handing the call on to the tool itself
                continue
            if call in ("mount", "umount2") and ok:
                point = strings[1] if call == "mount" else strings[0]
                by_fd = re.fullmatch(r"/proc/(?:self|\d+)/fd/(\d+)", point)
                if by_fd:
                    point = table.get(int(by_fd.group(1)), (point, 0))[0]
                if call == "mount":
                    self.generation += 1
                    self.mounted[point] = (f"{point}#{self.generation}", strings[0])
                else:
                    self.mounted.pop(point, None)
                continue
            if call == "chdir" and ok and strings:
                cwds[pid] = strings[0]
                continue
            if call == "fchdir" and ok:
                cwds[pid] = fd_path(rest)[1] or here
                continue
            if not ok:
                continue
            # A descriptor: (the name it was opened at, when, the filesystem it was opened on,
            # close-on-exec), followed through dup and close.
            if call == "close":
                table.pop(fd_path(rest)[0], None)
                continue
            if call in DUPS or (call == "fcntl" and "F_DUPFD" in rest):
                old = table.get(fd_path(rest)[0])
                new = int(result.group(1))
                table.pop(new, None)
                if old is not None:
                    table[new] = old[:3] + ("O_CLOEXEC" in rest or "F_DUPFD_CLOEXEC" in rest,)
                continue
            if call == "fcntl":
                continue
            if call in ("open", "openat", "openat2", "creat"):
                if result.group(2) is None:
                    continue
                path = unquoted(result.group(2))
                path = lasting_form(path)
                table[int(result.group(1))] = (path, i, self.instance(path), "O_CLOEXEC" in rest)
                if pid in standin:
                    continue
                if call == "creat" or "O_CREAT" in rest:
                    if self.named(i, path, created=True):
                        self.entries.setdefault(self.name(path), "made")
                if call == "creat" or "O_TRUNC" in rest:
                    self.written(i, path)
                continue
            if pid in standin:
                continue
            if call == "write" and fd_path(rest)[1] == PROGRESS:
                if '"' in rest:
                    self.step = (self.run, re.search(r'"([A-Z]:-?\d+)', rest).group(1))
                continue
            if call in WRITES or call in ("copy_file_range", "sendfile", "splice"):
                args = list(FD.finditer(rest))
                target = 1 if call in ("copy_file_range", "splice") else 0
                wrote = call in ("ftruncate", "fallocate") or result.group(1) != "0"
                if len(args) > target and wrote:
                    self.written(i, fd_path(rest[args[target].start():])[1])
                continue
            if call == "truncate" and strings:
                self.written(i, strings[0])
            elif call in RENAMES and len(strings) >= 2:
                self.renamed(i, strings[0], strings[1])
            elif call in REMOVES and strings:
                self.removed(i, strings[0])
            elif call in NAMINGS and strings:
                self.named(i, strings[-1])
            elif call in ("fsync", "fdatasync"):
                # Through a descriptor of unknown age, or of a file removed since, or one whose name
                # is on another filesystem than it was opened on (a mount point opened before the
                # mount): nothing.
                fd, path = fd_path(rest)
                opened = table.get(fd)
                if path is not None and opened is not None and opened[2] == self.instance(path):
                    self.fsynced(i, path, opened[1])
            elif call == "syncfs":
                # The filesystem the descriptor was opened on, whatever is mounted at its name now.
                opened = table.get(fd_path(rest)[0])
                if opened is not None and opened[2] is not None:
                    self.syncfs(i, opened[1], opened[2])
        return self


def folded(names):
    """Temporary names folded into one: beside a target (temporary(target)), and sed's own beside the
    file it edits ("sedXXXXXX"). A name is a temporary when its target is among the names too, or
    when its random part is no plain lower-case word ("info_hd.remote" is a name of its own)."""
    out = {}
    for name, how in names.items():
        # The program's own temporaries ("<target>.orbatmp.XXXXXX") fold as any beside their target.
        name = re.sub(r"\.orbatmp(\.[A-Za-z0-9]{6})$", r"\1", name)
        cut = max(name.rfind("/"), name.rfind(":")) + 1
        m = _TEMPORARY.match(name[cut:])
        target = m and name[:cut] + m.group("name")
        if m and (target in names or not name[len(target):].lstrip(".").islower()):
            name = temporary(target)
        name = re.sub(r"/sed[A-Za-z0-9]{6}$", "/sedXXXXXX", name)
        out.setdefault(name, how)
    return out
