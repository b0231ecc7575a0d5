"""Every write a run makes on a filesystem that outlives it (the volume, the boot partitions, the system
partition and the root filesystem it holds; not /tmp, /run or /dev/shm) is asked of the device before
the run ends: found from the runs themselves. Each mode's road runs under strace over the program and
its tools, and every file written, renamed or removed there is the list below; each must be covered by
an fsync of the file after its last write and an fsync of its folder after its name changed, or by a
syncfs that succeeded through a descriptor opened on that filesystem before the write (which hears
every failed write since it was opened). A file that outlived the step of the run that wrote it (the
progress step) was counted on by the steps after it: removed later, it must have been covered before.
A new name, an uncovered one, or a listed name the run no longer writes fails the guard.

Beside it, one table of the failing device (failing_device.py): on each road that writes what must last,
the device fails the writes from a moment on, and the run ends 0 only with the bytes on the device, and
otherwise leaves the old file whole."""

import lzma
import os
import re

import pytest

import failing_device
import hooks_world as hw
import sandbox as sandbox_module
import test_factory_bios as factory_bios
import test_hooks_runs as hook_runs
import test_shared_names as shared
import test_upgrade_faults as faults
import upgrade_world as world
from hooks_vault import VaultDevice, cpu_identity, current_key, nonce, seal
from sandbox import normalize
from test_shared_names import CALL, FORKS, STRING, unquoted
from test_upgrade_faults import ARCHIVE, patch_list, with_system_partition

UPDATER = "/patch/updater"
TRACE = "/root/durable.trace"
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
         "mkdir,mkdirat,rmdir,fsync,fdatasync,syncfs,mount,umount2,chdir,fchdir,execve,execveat,%process")
WRITES = ("write", "pwrite64", "writev", "pwritev", "pwritev2", "ftruncate", "fallocate")
RENAMES = ("rename", "renameat", "renameat2")
REMOVES = ("unlink", "unlinkat", "rmdir")
NAMINGS = ("link", "linkat", "symlink", "symlinkat", "mkdir", "mkdirat")
FD = re.compile(r"(-?\d+)<((?:[^>\\]|\\.)*)>")
RESULT = re.compile(r"\) += (-?\d+)(?:<((?:[^>\\]|\\.)*)>)?")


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
    m = FD.match(text.strip())
    if not m:
        return None, None
    path = unquoted(m.group(2))
    path = path[:-len(" (deleted)")] if path.endswith(" (deleted)") else path
    return int(m.group(1)), lasting_form(path)


class Runs:
    """What the traced processes did to files that outlive the run: the entries (name -> how: "written",
    "renamed", "removed") and the obligations still open when the trace ends. A name on a mounted
    partition is named by its device: "/dev/orbaboot2:zImage"."""

    def __init__(self, sb):
        self.standins = set(sb._tools)
        self.entries = {}
        self.data = {}      # name -> (event index, instance): written, not yet asked of the device
        self.names = {}     # folder -> [(event index, instance, name, what, step)]: a name changed there, not yet asked
        self.mounted = {}   # mount point -> (instance, device) mounted there now
        self.generation = 0
        self.step = None    # the progress step the run reports now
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
        moved = self.data.pop(self.name(old), None)
        for path in (old, new):
            self.named(i, path)
        self.present.discard(self.name(old))
        if moved is not None and self.instance(new) is not None:
            self.data[self.name(new)] = (i, self.instance(new), moved[2])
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

    def fsynced(self, i, path):
        name = self.name(path)
        if name in self.data and self.data[name][0] < i:
            del self.data[name]
        if name in self.names:
            self.names[name] = [n for n in self.names[name] if n[0] > i]

    def syncfs(self, i, opened, inst):
        self.data = {p: d for p, d in self.data.items() if not (d[1] == inst and opened < d[0] < i)}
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
            if call in ("open", "openat", "openat2", "creat"):
                if result.group(2) is None:
                    continue
                path = unquoted(result.group(2))
                path = lasting_form(path)
                table[int(result.group(1))] = (path, i)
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
                self.step = re.search(r'"([A-Z]:-?\d+)', rest).group(1) if '"' in rest else self.step
                continue
            if call in WRITES or call in ("copy_file_range", "sendfile", "splice"):
                args = list(FD.finditer(rest))
                target = 1 if call in ("copy_file_range", "splice") else 0
                wrote = call in ("ftruncate", "fallocate") or result.group(1) != "0"
                if len(args) > target and wrote:
                    self.written(i, fd_path(args[target].group(0))[1])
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
                self.fsynced(i, fd_path(rest)[1])
            elif call == "syncfs":
                fd, path = fd_path(rest)
                opened = table.get(fd, (path, i))[1]  # a descriptor of unknown age hears nothing
                self.syncfs(i, opened, self.instance(path))
        return self


def folded(names):
    """Temporary names folded into one: beside a target ("<target>.XXXXXX", a random part of six, also for
    the program's own "<target>.orbatmp.XXXXXX"), and sed's own beside the file it edits ("sedXXXXXX")."""
    out = {}
    for name, how in names.items():
        name = re.sub(r"\.orbatmp(\.[A-Za-z0-9]{6})$", r"\1", name)
        base, dot, tail = name.rpartition(".")
        if dot and re.fullmatch(r"[A-Za-z0-9]{6}", tail):
            name = base + ".XXXXXX"
        name = re.sub(r"/sed[A-Za-z0-9]{6}$", "/sedXXXXXX", name)
        out.setdefault(name, how)
    return out


# ------------------------------------------------------------------ the roads' worlds beyond the shared names'

def staged_upgrade(sb, aux):
    """A system partition for the migration copy, a system archive to unpack and a package image."""
    with_system_partition(sb)


def moved_archive(sb, aux):
    """A volume without room to unpack: the archive is moved beside it."""
    sb.volume_size(20000)
    with_system_partition(sb)


def group_with_boot1(sb, aux):
    """-g asked to copy the boot files to boot partition 1 as well."""
    world.ordinary(sb)
    sb.write("/patch/.update_orbaboot1", b"")
    sb.write("/patch/grub.conf", b"new grub conf\n")


def reboot_commands(sb, aux):
    """The reboot, poweroff and halt commands of the system partition, replaced by the updater copy."""
    sbin = aux / "sbin"
    sbin.mkdir()
    for name in ("reboot", "poweroff", "halt"):
        (sbin / name).write_bytes(b"#!/bin/sh\necho original %s\n" % name.encode())
        (sbin / name).chmod(0o755)
    sb.bind("/sbin", sbin, writable=True)


MODES = dict(shared.MODES, **{
    "staged-upgrade": (staged_upgrade, [UPDATER], 0),
    "moved-archive": (moved_archive, [UPDATER], 0),
    "group-boot1": (group_with_boot1, [UPDATER, "-g"], 0),
    "reboot-commands": (reboot_commands, ["/bin/sh", "-c", "cd /patch && exec /probe/orba_probe reboot_replace"], 0),
})


def traced(sb, argv):
    strace = f"strace -f -qq -y -s 32 -o {TRACE} -e signal=none -e trace={CALLS} "
    return sb.run(["/bin/sh", "-c", strace + shared.command_line(argv)], env=shared.NO_LEAK_CHECK, timeout=600)


def tolerated(name, what):
    """A loss the program is built to bear: the rest of the backup folder once its mark's removal is on
    the device (a folder without its mark is never restored from), and the peer's own handler editing
    its upgrade record (the text of the message cases the HA package runs is fixed)."""
    if what == "its removal" and (name == BACKUP or name.startswith(BACKUP + "/")):
        return True
    return name in PEERS_OWN


BACKUP = "/volume1/orbab@ckup"
PEERS_OWN = ("/var/lib/ha/ha.upg", "/var/lib/ha/sedXXXXXX")


@pytest.mark.parametrize("mode", sorted(MODES))
def test_every_lasting_write_of_a_run_is_asked_of_the_device(tmp_path, mode):
    make_world, argv, code = MODES[mode]
    sb, aux = shared.new_sandbox(tmp_path, "sb")
    try:
        make_world(sb, aux)
        runs = Runs(sb)
        run = traced(sb, argv)
        assert run.exit == code, run
        runs.read(sb.read(TRACE).decode("latin-1"))
    finally:
        sb.close()
    lacking = sorted(set(folded(runs.entries)) - set(WRITTEN[mode]))
    assert lacking == [], f"{mode} wrote names the list lacks: {lacking}"
    # The list is the road's whole list: a name it no longer writes (or that the reading of the trace
    # lost track of) leaves a stale entry that would hide a later write at that name.
    stale = sorted(set(WRITTEN[mode]) - set(folded(runs.entries)))
    assert stale == [], f"{mode} no longer wrote names the list holds: {stale}"
    uncovered = {name: [w for w in what if not tolerated(name, w)] for name, what in folded(runs.uncovered()).items()}
    assert {n: w for n, w in uncovered.items() if w} == {}, f"{mode} left writes that no check covered"



# ------------------------------------------------------------------ the failing device's table

# Each road writes what must last onto a device that fails from a moment on: the run ends 0 only with the
# bytes on the device, and otherwise leaves the old files whole (and fails as its road fails). A row
# gives the run's exit, the road's code of failure (None: any; a tuple: one of them), what stands now and
# what stood before and what the run was to leave ({what: bytes}).

def kernel(kb):
    return os.urandom(kb * 1024)


def small_update(sb, tmp_path):
    world.ordinary(sb)
    new = kernel(300)
    world.write_patch(sb, boot=dict(world.NEW_BOOT, zImage=new))
    disk = failing_device.failing(sb, "/dev/orbaboot2")
    # The device fails the install's writes, and works again by the time saved files are put back.
    failing_device.moments(sb, "/bin/cp", [("P:40", "zImage /tmp/bootmnt", disk.fill),
                                           (None, "orbab@ckup/zImage /tmp/bootmnt/zImage", disk.heal)])
    run = sb.run([UPDATER, "-r", "/volume1"])
    return run, disk, 16, {"zImage": disk.on_device("zImage")}, {"zImage": world.OLD_BOOT["zImage"]}, {"zImage": new}


def system_world(sb, archive, boot=world.NEW_BOOT, system_files=None):
    """The ordinary world with a system partition and a system archive (as with_system_partition)."""
    world.ordinary(sb)
    sb.system_partition(files=dict({"etc.defaults/VERSION": sb.keyvalue_text(world.SYSTEM_VERSION)},
                                   **(system_files or {})))
    world.write_patch(sb, boot=boot, extra={"hda1.tgz": archive})
    sb.write("/patch/checksum.orba", patch_list(sb, boot))
    sb.write("/patch/packages/pkg.spk", b"package")


def moved_archive(sb, tmp_path):
    """The volume has no room to unpack; the moved archive fails on the device, its list beside it does
    not (there is room for that much)."""
    archive = lzma.compress(kernel(256), format=lzma.FORMAT_XZ)
    disk = failing_device.failing(sb, "/volume1")
    system_world(sb, archive)
    failing_device.moments(sb, "/usr/bin/cksum", [(None, "hda1.tgz", disk.fill_leaving(64))])
    run = sb.run([UPDATER])
    now = {"staged": disk.on_device("OrbaUpgrade.tar.gz"), "patch's": sb.read("/patch/hda1.tgz"),
           "boot2": sb.boot2.files()}
    return run, disk, 26, now, {"patch's": archive, "boot2": sb.boot2.files_before()}, \
        {"staged": archive, "boot2": world.expected_boot2()}


def backup_killed_and_rerun(sb, tmp_path):
    """The volume fails the backup's writes; the run either fails its backup (15, nothing installed)
    or is killed in the install, the machine restarts (the volume reads back what it holds, and works
    again), and the rerun fails at the BIOS and rolls back from whatever backup it keeps or makes."""
    old = dict(world.OLD_BOOT, zImage=kernel(200), **{"rd.gz": kernel(200)})
    world.ordinary(sb, old_boot=old)
    disk = failing_device.failing(sb, "/volume1")
    failing_device.moments(sb, "/bin/cp", [("P:30", "zImage /volume1/orbab@ckup", disk.fill),
                                           ("P:40", "-- rd.gz /tmp/bootmnt", faults.KILL_UPDATER)])
    first = sb.run(["/bin/sh", "-c", f"echo $$ > {faults.VICTIM}; exec {UPDATER}"])
    assert first.exit in (137, 15), first
    if first.exit == 15:
        assert first.logged("fail to backup images. write out") and sb.boot2.files() == sb.boot2.files_before(), first
    # The kill was the first run's moment: the rerun's own install is not cut short.
    assert failing_device.moments_met(sb, 2)[0], first
    sb.write("/run/.moment.1", b"")
    disk.power_cut()
    sb.write("/patch/bios.ROM", b"rom")
    run = sb.run([UPDATER])
    names = ("zImage", "rd.gz")
    now = {n: sb.boot2.read(n) for n in names}
    # The volume lost blocks it never took: where a saved file's inode was among them, the rerun cannot
    # save into the folder ("Structure needs cleaning") and fails its backup before installing.
    return run, disk, (21, 15), now, {n: old[n] for n in names}, {n: world.NEW_BOOT[n] for n in names}


def group_copy_to_boot1(sb, tmp_path):
    world.ordinary(sb)
    old = {"EFI/boot/grub.conf": b"grub\n", "zImage": world.OLD_BOOT["zImage"], "rd.gz": world.OLD_BOOT["rd.gz"]}
    sb.boot_partition(1, files=old, size_kb=2048)
    new = dict(world.NEW_BOOT, **{"rd.gz": kernel(200)})
    world.write_patch(sb, boot=new)
    sb.write("/patch/.update_orbaboot1", b"")
    sb.write("/patch/grub.conf", b"new grub conf\n")
    disk = failing_device.failing(sb, "/dev/orbaboot1")
    run = sb.run(["/bin/sh", "-c", failing_device.held_at([UPDATER, "-g"], "mount", [disk], path="/dev/orbaboot1")])
    now = {n: disk.on_device(n) for n in old}
    return run, disk, 21, now, old, {"EFI/boot/grub.conf": b"new grub conf\n", "zImage": new["zImage"],
                                     "rd.gz": new["rd.gz"]}


def migration_copy(sb, tmp_path):
    """A dual-head model: the recovery patch on the system partition is replaced by the new boot files."""
    older = b"older recovery kernel\n" * 64
    boot = dict(world.NEW_BOOT, zImage=kernel(200))
    system_world(sb, ARCHIVE, boot=boot, system_files={".orba/patch/zImage": older})
    sb.orbainfo({"unique": world.MODEL, "support_dual_head": "yes"})
    disk = failing_device.failing(sb, "/dev/sda1")
    run = sb.run(["/bin/sh", "-c", failing_device.held_at([UPDATER], "mount", [disk], path="/dev/sda1")])
    now = {"zImage": disk.on_device(".orba/patch/zImage")}
    return run, disk, 61, now, {"zImage": older}, {"zImage": boot["zImage"]}


COMMANDS = ("reboot", "poweroff", "halt")


def reboot_commands(sb, tmp_path):
    """The reboot, poweroff and halt commands replaced on a full system device (the probe runs the
    replacement as the upgrade does; it prints its status)."""
    sbin = tmp_path / "sbin"
    sbin.mkdir()
    old = {n: b"#!/bin/sh\necho old %s\n" % n.encode() for n in COMMANDS}
    for name, data in old.items():
        (sbin / name).write_bytes(data)
        (sbin / name).chmod(0o755)
    updater = (sandbox_module.BUILD_DIR / "updater" / "updater").read_bytes()
    disk = failing_device.failing_folder(sb, "/sbin", sbin, size_kb=len(updater) // 1024 + 4096)
    disk.fill_now()
    run = sb.run(["/bin/sh", "-c", "cd /patch && /probe/orba_probe reboot_replace"])
    run.exit = int(run.stdout.decode().split()[-1]) if run.stdout.split() else run.exit
    now = {n: disk.on_device(n) for n in COMMANDS}
    return run, disk, None, now, old, {"reboot": updater, "poweroff": old["reboot"], "halt": old["reboot"]}


def bootloader_configuration(sb, tmp_path):
    """-f: a newer boot-loader configuration for boot partition 1, which is full from the start."""
    old_conf = b"menuentry 'JXM' { linux /zImage.old }\n"
    conf = factory_bios.CONF + b"# " + b"x" * 65536 + b"\n"
    factory_bios.factory(sb, conf=conf, partition=False)
    sb.boot_partition(1, files={"EFI/boot/grub.conf": factory_bios.GRUB, "GRUB_VER": factory_bios.grub_ver(3),
                                "EFI/boot/OrbaBootLoader.conf": old_conf}, size_kb=1024)
    disk = failing_device.failing(sb, "/dev/orbaboot1")
    disk.fill_now()
    run = sb.run([UPDATER, "-f", "/patch"])
    name = "EFI/boot/OrbaBootLoader.conf"
    return run, disk, None, {name: disk.on_device(name)}, {name: old_conf}, {name: conf}


def vault(sb, held, path):
    """The pre hooks re-seal a vault that an old system sealed with the legacy key."""
    hw.build(sb, 23722)
    old = hook_runs.legacy_vault(sb)
    disk = failing_device.failing(sb, "/dev/orbaboot2")
    dev = VaultDevice("2010ABN123456", ["001132aabbcc"], hw.CPUINFO, cpu_identity(sb))
    new = seal(hook_runs.PLAIN, current_key(dev), nonce(dev))
    run = sb.run(["/bin/sh", "-c", failing_device.held_at([UPDATER, "-k", "pre"], held, [disk], path=path)])
    # The hook's own failure is logged, and the run goes on to the next hook: then the vault was not
    # re-sealed, and stays as it was.
    run.exit = 1 if run.exit == 0 and run.logged("failed to execute action: 23722") else run.exit
    now = {"vault": disk.on_device("Sone.9"), "legacy copy": disk.on_device("Sone.9.legacy-key")}
    return run, disk, None, now, {"vault": old}, {"vault": new, "legacy copy": old}


def vault_reseal(sb, tmp_path):
    """The legacy copy saved; the device fails from then on, as the vault is sealed anew."""
    road = vault(sb, "rename", None)
    assert "Sone.9.legacy-key" in (failing_device.held_call(sb) or ""), road[0]
    return road


def vault_legacy_marker(sb, tmp_path):
    """The device fails from the moment the legacy copy's marker is made, before the copy is saved."""
    return vault(sb, "openat", "/run/updater.legacy-vault")


def unpacked_archive(sb, tmp_path):
    """-x unpacks the archive onto a volume that fails the unpacked tree."""
    disk = failing_device.failing(sb, "/volume1")
    system_world(sb, ARCHIVE)
    failing_device.moments(sb, "/usr/bin/xz", [(None, "hda1.tgz", disk.fill_leaving(64))])
    run = sb.run([UPDATER, "-x"])
    now = {"staged": disk.on_device("OrbaUpgrade.tar"), "boot2": sb.boot2.files()}
    return run, disk, 26, now, {"boot2": sb.boot2.files_before()}, {"staged": faults.SYSTEM_TREE,
                                                                    "boot2": world.expected_boot2()}


FAILING_ROADS = {
    "small update (-r)": small_update,
    "archive moved to the volume": moved_archive,
    "boot-file backup and its mark, killed and rerun": backup_killed_and_rerun,
    "-g copy to boot partition 1": group_copy_to_boot1,
    "migration copy": migration_copy,
    "reboot commands": reboot_commands,
    "vault's legacy-copy marker": vault_legacy_marker,
    "-f boot-loader configuration": bootloader_configuration,
    "vault re-sealed": vault_reseal,
    "archive unpacked on the volume": unpacked_archive,
}


@pytest.mark.parametrize("road", FAILING_ROADS)
def test_a_failing_device_ends_a_run_0_only_with_the_bytes_on_it(sandbox, tmp_path, road):
    run, disk, failure, now, old, new = FAILING_ROADS[road](sandbox, tmp_path)
    assert disk.filled(), run
    if run.exit == 0:
        assert {k: now.get(k) for k in new} == new, f"ended 0 without the bytes on the device: {run!r}"
    else:
        assert {k: now.get(k) for k in old} == old, f"the old files are not whole: {run!r}"
        assert failure is None or run.exit in (failure if isinstance(failure, tuple) else (failure,)), run
    disk.healed()

# What the runs wrote, renamed or removed on lasting filesystems, mode by mode (a name on a partition
# mounted by the run is named by its device; XXXXXX stands for the random part of a temporary name).
WRITTEN = {
    "bios": ["/var/log/orbaupdate.log"],
    "cluster-refused": ["/var/log/orbaupdate.log"],
    "decompress": ["/dev/orbaboot2:checksum.orba", "/dev/orbaboot2:grub_cksum.orba", "/dev/orbaboot2:rd.gz",
                   "/dev/orbaboot2:zImage", "/var/log/orbaupdate.log", "/volume1/orbab@ckup",
                   "/volume1/orbab@ckup/.installed-VERSION", "/volume1/orbab@ckup/.installed-VERSION.XXXXXX",
                   "/volume1/orbab@ckup/.partition-files", "/volume1/orbab@ckup/.partition-files.XXXXXX",
                   "/volume1/orbab@ckup/checksum.orba", "/volume1/orbab@ckup/grub_cksum.orba",
                   "/volume1/orbab@ckup/rd.gz", "/volume1/orbab@ckup/zImage"],
    "disk-check": ["/var/log/orbaupdate.log"],
    "enclosure-fails": ["/dev/orbaboot2:checksum.orba", "/dev/orbaboot2:checksum.orba.XXXXXX",
                        "/dev/orbaboot2:grub_cksum.orba", "/dev/orbaboot2:grub_cksum.orba.XXXXXX",
                        "/dev/orbaboot2:rd.gz", "/dev/orbaboot2:rd.gz.XXXXXX", "/dev/orbaboot2:zImage",
                        "/dev/orbaboot2:zImage.XXXXXX", "/usr/orba/etc/encFWUpdateRecord",
                        "/usr/orba/etc/encFWUpdateRecord.XXXXXX", "/var/encFWUpdateFailList",
                        "/var/encFWUpdateFailList.XXXXXX", "/var/log/orbaupdate.log", "/volume1/orbab@ckup",
                        "/volume1/orbab@ckup/.installed-VERSION", "/volume1/orbab@ckup/.installed-VERSION.XXXXXX",
                        "/volume1/orbab@ckup/.partition-files", "/volume1/orbab@ckup/.partition-files.XXXXXX",
                        "/volume1/orbab@ckup/checksum.orba", "/volume1/orbab@ckup/grub_cksum.orba",
                        "/volume1/orbab@ckup/rd.gz", "/volume1/orbab@ckup/zImage"],
    "factory": ["/dev/orbaboot1:EFI/boot/OrbaBootLoader.conf", "/dev/orbaboot1:EFI/boot/OrbaBootLoader.conf.XXXXXX",
                "/var/log/orbaupdate.log"],
    "group-boot1": ["/dev/orbaboot1:EFI/boot/grub.conf", "/dev/orbaboot1:EFI/boot/grub.conf.XXXXXX",
                    "/dev/orbaboot1:rd.gz", "/dev/orbaboot1:rd.gz.XXXXXX", "/dev/orbaboot1:zImage",
                    "/dev/orbaboot1:zImage.XXXXXX", "/dev/orbaboot2:checksum.orba", "/dev/orbaboot2:grub_cksum.orba",
                    "/dev/orbaboot2:rd.gz", "/dev/orbaboot2:zImage", "/var/log/orbaupdate.log"],
    "group-emmc": ["/dev/orbaboot2:checksum.orba", "/dev/orbaboot2:grub_cksum.orba", "/dev/orbaboot2:rd.gz",
                   "/dev/orbaboot2:zImage", "/var/log/orbaupdate.log"],
    "letter-s": ["/dev/orbaboot2:checksum.orba", "/dev/orbaboot2:grub_cksum.orba", "/dev/orbaboot2:rd.gz",
                 "/dev/orbaboot2:zImage", "/var/log/orbaupdate.log", "/volume1/orbab@ckup",
                 "/volume1/orbab@ckup/.installed-VERSION", "/volume1/orbab@ckup/.installed-VERSION.XXXXXX",
                 "/volume1/orbab@ckup/.partition-files", "/volume1/orbab@ckup/.partition-files.XXXXXX",
                 "/volume1/orbab@ckup/checksum.orba", "/volume1/orbab@ckup/grub_cksum.orba",
                 "/volume1/orbab@ckup/rd.gz", "/volume1/orbab@ckup/zImage"],
    "moved-archive": ["/dev/orbaboot2:checksum.orba", "/dev/orbaboot2:grub_cksum.orba", "/dev/orbaboot2:rd.gz",
                      "/dev/orbaboot2:zImage", "/dev/sda1:.orba/patch", "/dev/sda1:.orba/patch.new",
                      "/dev/sda1:.orba/patch.new/VERSION", "/dev/sda1:.orba/patch.new/checksum.orba",
                      "/dev/sda1:.orba/patch.new/grub_cksum.orba", "/dev/sda1:.orba/patch.new/rd.gz",
                      "/dev/sda1:.orba/patch.new/updater", "/dev/sda1:.orba/patch.new/zImage",
                      "/var/log/orbaupdate.log", "/volume1/.OrbaUpgradePackages.new",
                      "/volume1/.OrbaUpgradePackages.new/pkg.spk", "/volume1/OrbaUpgrade.tar.gz",
                      "/volume1/OrbaUpgrade.tar.gz.XXXXXX", "/volume1/OrbaUpgradePackages", "/volume1/checksum.orba",
                      "/volume1/orbab@ckup", "/volume1/orbab@ckup/.installed-VERSION",
                      "/volume1/orbab@ckup/.installed-VERSION.XXXXXX", "/volume1/orbab@ckup/.partition-files",
                      "/volume1/orbab@ckup/.partition-files.XXXXXX", "/volume1/orbab@ckup/checksum.orba",
                      "/volume1/orbab@ckup/grub_cksum.orba", "/volume1/orbab@ckup/rd.gz", "/volume1/orbab@ckup/zImage"],
    "never-verified": ["/dev/orbaboot2:checksum.orba", "/dev/orbaboot2:checksum.orba.XXXXXX",
                       "/dev/orbaboot2:grub_cksum.orba", "/dev/orbaboot2:grub_cksum.orba.XXXXXX",
                       "/dev/orbaboot2:rd.gz", "/dev/orbaboot2:rd.gz.XXXXXX", "/dev/orbaboot2:zImage",
                       "/dev/orbaboot2:zImage.XXXXXX", "/var/log/orbaupdate.log", "/volume1/orbab@ckup",
                       "/volume1/orbab@ckup/.installed-VERSION", "/volume1/orbab@ckup/.installed-VERSION.XXXXXX",
                       "/volume1/orbab@ckup/.partition-files", "/volume1/orbab@ckup/.partition-files.XXXXXX",
                       "/volume1/orbab@ckup/checksum.orba", "/volume1/orbab@ckup/grub_cksum.orba",
                       "/volume1/orbab@ckup/rd.gz", "/volume1/orbab@ckup/zImage"],
    "passive-start": ["/var/lib/ha/ha.upg", "/var/lib/ha/sedXXXXXX"],
    "patch-check": [],
    "post-hooks": ["/var/log/orbaupdate.log"],
    "pre-hooks": ["/dev/orbaboot2:Sone.9", "/dev/orbaboot2:Sone.9.XXXXXX", "/dev/orbaboot2:Sone.9.legacy-key",
                  "/dev/orbaboot2:Sone.9.legacy-key.XXXXXX", "/var/log/orbaupdate.log"],
    "pre-hooks-ha": ["/var/log/orbaupdate.log"],
    "precheck": ["/var/log/orbaupdate.log"],
    "reboot-commands": ["/usr/sbin/.halt.new", "/usr/sbin/.poweroff.new", "/usr/sbin/.reboot.new", "/usr/sbin/halt",
                        "/usr/sbin/poweroff", "/usr/sbin/reboot"],
    "recovery-check": ["/var/log/orbaupdate.log"],
    "refused": ["/var/log/orbaupdate.log"],
    "small-update": ["/dev/orbaboot2:grub_cksum.orba", "/dev/orbaboot2:rd.gz", "/dev/orbaboot2:zImage",
                     "/var/log/orbaupdate.log", "/volume1/orbab@ckup", "/volume1/orbab@ckup/.installed-VERSION",
                     "/volume1/orbab@ckup/.installed-VERSION.XXXXXX", "/volume1/orbab@ckup/.partition-files",
                     "/volume1/orbab@ckup/.partition-files.XXXXXX", "/volume1/orbab@ckup/checksum.orba",
                     "/volume1/orbab@ckup/grub_cksum.orba", "/volume1/orbab@ckup/rd.gz", "/volume1/orbab@ckup/zImage"],
    "staged-upgrade": ["/dev/orbaboot2:checksum.orba", "/dev/orbaboot2:grub_cksum.orba", "/dev/orbaboot2:rd.gz",
                       "/dev/orbaboot2:zImage", "/dev/sda1:.orba/patch", "/dev/sda1:.orba/patch.new",
                       "/dev/sda1:.orba/patch.new/VERSION", "/dev/sda1:.orba/patch.new/checksum.orba",
                       "/dev/sda1:.orba/patch.new/grub_cksum.orba", "/dev/sda1:.orba/patch.new/rd.gz",
                       "/dev/sda1:.orba/patch.new/updater", "/dev/sda1:.orba/patch.new/zImage",
                       "/var/log/orbaupdate.log", "/volume1/.OrbaUpgradePackages.new",
                       "/volume1/.OrbaUpgradePackages.new/pkg.spk", "/volume1/OrbaUpgrade.tar",
                       "/volume1/OrbaUpgradePackages", "/volume1/checksum.orba", "/volume1/orbab@ckup",
                       "/volume1/orbab@ckup/.installed-VERSION", "/volume1/orbab@ckup/.installed-VERSION.XXXXXX",
                       "/volume1/orbab@ckup/.partition-files", "/volume1/orbab@ckup/.partition-files.XXXXXX",
                       "/volume1/orbab@ckup/checksum.orba", "/volume1/orbab@ckup/grub_cksum.orba",
                       "/volume1/orbab@ckup/rd.gz", "/volume1/orbab@ckup/zImage"],
    "staging-fails": ["/dev/orbaboot2:checksum.orba", "/dev/orbaboot2:checksum.orba.XXXXXX",
                      "/dev/orbaboot2:grub_cksum.orba", "/dev/orbaboot2:grub_cksum.orba.XXXXXX", "/dev/orbaboot2:rd.gz",
                      "/dev/orbaboot2:rd.gz.XXXXXX", "/dev/orbaboot2:zImage", "/dev/orbaboot2:zImage.XXXXXX",
                      "/var/log/orbaupdate.log", "/volume1/OrbaUpgrade.tar", "/volume1/orbab@ckup",
                      "/volume1/orbab@ckup/.installed-VERSION", "/volume1/orbab@ckup/.installed-VERSION.XXXXXX",
                      "/volume1/orbab@ckup/.partition-files", "/volume1/orbab@ckup/.partition-files.XXXXXX",
                      "/volume1/orbab@ckup/checksum.orba", "/volume1/orbab@ckup/grub_cksum.orba",
                      "/volume1/orbab@ckup/rd.gz", "/volume1/orbab@ckup/zImage"],
    "upgrade": ["/dev/orbaboot2:checksum.orba", "/dev/orbaboot2:grub_cksum.orba", "/dev/orbaboot2:rd.gz",
                "/dev/orbaboot2:zImage", "/var/log/orbaupdate.log", "/volume1/orbab@ckup",
                "/volume1/orbab@ckup/.installed-VERSION", "/volume1/orbab@ckup/.installed-VERSION.XXXXXX",
                "/volume1/orbab@ckup/.partition-files", "/volume1/orbab@ckup/.partition-files.XXXXXX",
                "/volume1/orbab@ckup/checksum.orba", "/volume1/orbab@ckup/grub_cksum.orba", "/volume1/orbab@ckup/rd.gz",
                "/volume1/orbab@ckup/zImage"],
}
