"""Every name a run touches in a folder that others may write (/tmp at 1777, /var/tmp, /dev/shm, a volume
folder open to others), found from the runs themselves: each mode's main road runs under strace, and the
names it touched there are the list below. A run that touches a name the list lacks fails the guard, so
a new name is looked at before it lands. For each name a user can take before the run, a FUSE daemon of
theirs (allow_other, as the setuid fusermount makes it) on their own file or folder there, one that never
answers and one that claims root's own file or folder with the user's text: the run ends as the same run
with their own file or folder there and no mount. So it does with their link there (to root's precious file
or folder, which stays as it was), their FIFO (held open while the run lasts, and never written), or the
other kind of thing than the name's (their folder with a file in it where the run makes a file, their plain
file where it makes a folder), and nothing of the run lands in what is theirs."""

import os
import re
import shlex
import shutil
import stat

import pytest

import fuse_world
import hooks_world as hw
import sandbox as sandbox_module
import test_boot_busy as boot_busy
import test_factory_bios as factory_bios
import test_hooks_ha as hooks_ha
import test_hooks_kpti as kpti
import test_hooks_runs as hook_runs
import test_precheck as precheck
import test_upgrade as upgrade_tests
import test_upgrade_cli as cli
import test_upgrade_enclosures as enclosures
import test_upgrade_ha as upgrade_ha
import upgrade_world as world

UPDATER = "/patch/updater"
TRACE = "/root/names.trace"
# Folders any user may write as the run sees them; a volume's folder counts when its mode says so.
SHARED_FOLDERS = ("/tmp", "/var/tmp", "/dev/shm")
VOLUME = "/volume"


# ------------------------------------------------------------------ the modes' worlds

def upgrade(sb, aux):
    world.ordinary(sb)


def refused(sb, aux):
    """The analysis refuses the patch with 20: the installed system is too old."""
    world.ordinary(sb)
    sb.version(dict(world.SYSTEM_VERSION, majorversion="6", minorversion="0", buildnumber="7300"))


def emmc_group(sb, aux):
    upgrade_tests.emmc_group_world(sb)


def precheck_machine(sb, aux):
    precheck.machine(sb)


def hooks_without_ha(sb, aux):
    """A build below the vault's gate: the pre hooks re-seal the key vault, no HA anywhere."""
    hw.build(sb, 23722)
    hook_runs.legacy_vault(sb)


def hooks_on_an_ha_pair(sb, aux):
    """The active node of a pair whose KPTI setting goes to the peer."""
    kpti.pair(sb, aux)


def hooks_post(sb, aux):
    hw.build(sb, 23526)
    sb.place(hook_runs.VKQ_CONF, 'runvkq="yes"\n')
    sb.tool(hook_runs.CLUSTER_TOOL, exit=0)


def disk_check(sb, aux):
    world.ordinary(sb)
    sb.installer_mode = True
    sb.system_partition(files={"etc.defaults/VERSION": sb.keyvalue_text(world.SYSTEM_VERSION),
                               "etc.defaults/orbainfo.conf": f'unique="{world.MODEL}"\n'})


PASSIVE_START = ("sh /tmp/ha/handle_ais.sh /root/msg; n=0; "
                 "while [ ! -e /root/start.done ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n + 1)); done")


def passive_start(sb, aux):
    """The peer whose handler the active node patched, with an HA package of build 556: the START
    message makes it upgrade itself as the passive node."""
    hooks_ha.pair(sb, aux)
    run = hw.run_hooks(sb)
    assert run.exit == 0, run
    sb.version({"productversion": "7.1.1", "buildnumber": "42000"})
    sb.place(hw.HA_CONF, 'host0="nas1"\nhost1="nas2"\nis_hybrid="true"\n')
    sb.place(hw.PKG + "/INFO", 'package="ZiveRavurudedovo"\nversion="2.1.0-0556"\n')
    (aux / "var-lib-ha" / "ha.upg").write_text('role="active"\n')
    sb.write("/root/msg", "START   \n")
    sb.tool("/sbin/initctl")
    sb.tool(hw.PKG_TOOL, sh="touch /root/start.done")
    sb.tool(hooks_ha.UPGRADE_TOOL, sh="touch /root/start.done")


PATCH_CHECK = ("sh /tmp/ha/handle_ais.sh /root/msg; n=0; "
               "while [ -e /root/msg ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n + 1)); done; [ ! -e /root/msg ]")
# What the peer's upgrade tool finds at the size record's name while it checks the patch.
SIZE_SEEN_FILE = "/root/size.seen"
SIZE_SEEN = ("if [ -f /tmp/server.pat.size ] && [ ! -L /tmp/server.pat.size ]; then "
             f"stat -c '%a %u' /tmp/server.pat.size > {SIZE_SEEN_FILE}; "
             f"cat /tmp/server.pat.size >> {SIZE_SEEN_FILE}; fi")
# The peer's answer to the active node, as the cluster messaging was handed it.
PEER_ANSWER = "/root/response"


def patch_check(sb, aux):
    """The peer whose handler the active node patched, asked to check a patch: it records the patch's size
    for its upgrade tool, which checks the patch, and answers."""
    hooks_ha.pair(sb, aux)
    run = hw.run_hooks(sb)
    assert run.exit == 0, run
    sb.version({"productversion": "7.1.1", "buildnumber": "42000"})
    sb.write("/volume1/upd.pat", b"x" * 1000)
    sb.write("/root/msg", hooks_ha.request("42", "/volume1/upd.pat"))
    sb.tool(hw.ORBAWEBAPI, stdout='{"success":true}')
    sb.tool(hooks_ha.UPGRADE_TOOL, sh=SIZE_SEEN)
    sb.tool(hw.PKG_CRM, sh=f'cp "${{1#--mesg=-fIlE-:}}" {PEER_ANSWER}')


def recovery_check(sb, aux):
    cli.recovery_patch(sb)


def factory_partition(sb, aux):
    """A newer boot-loader configuration for partition 1."""
    boot_busy.factory_world(sb, aux)


def bios(sb, aux):
    """The BIOS image with the flash tool's stand-in answering 0 alone: its report of /dev/mem in /tmp
    is the test's own file, no name of the run's."""
    factory_bios.bios_patch(sb)
    sb.tool(factory_bios.TOOL, exit=0)


def never_verified(sb, aux):
    """A list whose kernel line the installed file never matches: five passes, then the restore and 21."""
    world.ordinary(sb)
    world.write_patch(sb, checksums=world.list_with_a_bad_zimage())


def staging_fails(sb, aux):
    """A system archive xz cannot read: after the flash, 26 and the rollback."""
    boot_busy.staging_fails(sb)


def enclosure_fails(sb, aux):
    """A SAS model whose expander refuses the firmware's first chunk: 66."""
    e = enclosures.Enclosures(sb)
    enclosures.fault(e.first, 1, category=2)
    e.build()


def cluster_refused(sb, aux):
    """A running virtualization cluster the patch is forced incompatible with and no prepare program: 57."""
    world.ordinary(sb)
    upgrade_ha.cluster_running(sb)
    sb.write("/tmp/.vkq.force.incompatible.upgrade", "")


# mode: (world, what runs, exit), in the order the rows below take the modes
MODES = {
    "upgrade": (upgrade, [UPDATER], 0),
    "refused": (refused, [UPDATER], 20),
    "group-emmc": (emmc_group, [UPDATER, "-g"], 0),
    "small-update": (upgrade, [UPDATER, "-r", "/volume1"], 0),
    "decompress": (upgrade, [UPDATER, "-x"], 0),
    "pre-hooks": (hooks_without_ha, [UPDATER, "-k", "pre"], 0),
    "precheck": (precheck_machine, [UPDATER, "-p"], 0),
    "pre-hooks-ha": (hooks_on_an_ha_pair, [UPDATER, "-k", "pre"], 0),
    "post-hooks": (hooks_post, [UPDATER, "-k", "post"], 0),
    "disk-check": (disk_check, [UPDATER, "-d", "/patch"], 0),
    "passive-start": (passive_start, ["/bin/sh", "-c", PASSIVE_START], 0),
    "patch-check": (patch_check, ["/bin/sh", "-c", PATCH_CHECK], 0),
    "recovery-check": (recovery_check, [UPDATER, "-a", "/volume1/sys"], 0),
    "factory": (factory_partition, [UPDATER, "-f", "/patch"], 0),
    "bios": (bios, [UPDATER, "-b", "/patch"], 0),
    "letter-s": (upgrade, [UPDATER, "-s"], 0),
    "never-verified": (never_verified, [UPDATER], 21),
    "staging-fails": (staging_fails, [UPDATER], 26),
    "enclosure-fails": (enclosure_fails, [UPDATER], 66),
    "cluster-refused": (cluster_refused, [UPDATER], 57),
}

# What the runs touched in shared folders, mode by mode (a folder ends in "/"; XXXXXX stands for the
# random part of a temporary name beside its target).
NAMES = {
    "upgrade": ["/tmp/.@DDPGDUMP.sh", "/tmp/.dualhead", "/tmp/.not.dualhead", "/tmp/bootmnt/",
                "/tmp/checksum.orba.tmp", "/tmp/update.message", "/tmp/update.progress"],
    "refused": ["/tmp/update.message", "/tmp/update.message.XXXXXX", "/tmp/update.progress"],
    "group-emmc": ["/tmp/.@DDPGDUMP.sh", "/tmp/.dualhead", "/tmp/.not.dualhead", "/tmp/bootmnt/",
                   "/tmp/checksum.orba.tmp", "/tmp/orba_exp_fw_updated",
                   "/tmp/orba_exp_fw_updated.XXXXXX", "/tmp/orbab@ckup", "/tmp/update.message",
                   "/tmp/update.progress"],
    "small-update": ["/tmp/.@DDPGDUMP.sh", "/tmp/bootmnt/", "/tmp/checksum.orba.tmp", "/tmp/update.message",
                     "/tmp/update.progress"],
    "decompress": ["/tmp/.@DDPGDUMP.sh", "/tmp/.dualhead", "/tmp/.not.dualhead", "/tmp/bootmnt/",
                   "/tmp/checksum.orba.tmp", "/tmp/update.message", "/tmp/update.progress"],
    "pre-hooks": ["/tmp/.ha.not.running", "/tmp/.ha.running", "/tmp/bootmnt/"],
    "precheck": ["/tmp/.dualhead", "/tmp/.ha.not.running", "/tmp/.ha.running", "/tmp/.not.dualhead",
                 "/tmp/.systemdr.not.running", "/tmp/.systemdr.running", "/tmp/customized_reason",
                 "/tmp/customized_reason.XXXXXX"],
    "pre-hooks-ha": ["/tmp/.ha.conf", "/tmp/.ha.conf.XXXXXX", "/tmp/.ha.hostname.original", "/tmp/.ha.running",
                     "/tmp/ha/", "/tmp/ha_role_active"],
    "post-hooks": [],
    "disk-check": [],
    "passive-start": [],
    "patch-check": ["/tmp/server.pat.size", "/tmp/server.pat.size.XXXXXX"],
    "recovery-check": [],
    "factory": ["/tmp/bootmnt/", "/tmp/checksum.orba.boot1"],
    "bios": [],
    "letter-s": ["/tmp/.@DDPGDUMP.sh", "/tmp/.dualhead", "/tmp/.not.dualhead", "/tmp/bootmnt/",
                 "/tmp/checksum.orba.tmp", "/tmp/update.message", "/tmp/update.progress"],
    "never-verified": ["/tmp/bootmnt/", "/tmp/checksum.orba.tmp", "/tmp/update.message",
                       "/tmp/update.progress"],
    "staging-fails": ["/tmp/.dualhead", "/tmp/.not.dualhead", "/tmp/bootmnt/", "/tmp/checksum.orba.tmp",
                      "/tmp/update.message", "/tmp/update.progress"],
    "enclosure-fails": ["/tmp/bootmnt/", "/tmp/checksum.orba.tmp", "/tmp/update.message",
                        "/tmp/update.progress"],
    "cluster-refused": ["/tmp/.ha.not.running", "/tmp/.ha.running", "/tmp/.vkq.force.incompatible.upgrade",
                        "/tmp/update.message", "/tmp/update.progress",
                        "/tmp/vkq.compatibility.record.overwrite.qc"],
}


# ------------------------------------------------------------------ reading a trace

CALL = re.compile(r"^(\d+) +(?:<\.\.\. )?([a-z0-9_]+)(?:\(| resumed>)(.*)$")
STRING = re.compile(r'(?:(?:AT_FDCWD|-?\d+)<((?:[^>\\]|\\.)*)>, )?"((?:[^"\\]|\\.)*)"')
RETURN = re.compile(r"\) = (\d+)")
# How many of a call's first strings are names (the rest are texts: a link's target, argv, a read link).
NAME_STRINGS = {"execve": 1, "execveat": 1, "readlink": 1, "readlinkat": 1, "getcwd": 0, "symlink": 0,
                "symlinkat": 0, "rename": 2, "renameat": 2, "renameat2": 2, "link": 2, "linkat": 2}
FORKS = ("clone", "clone3", "fork", "vfork")


def unquoted(text):
    return text.encode("latin-1").decode("unicode_escape")


def touched_names(trace, cwd="/"):
    """Every name the traced processes asked for, made absolute (a dirfd's path, or the process's working
    folder, followed through chdir and forks)."""
    cwds, names = {}, set()
    for line in trace.splitlines():
        m = CALL.match(line)
        if not m:
            continue
        pid, call, rest = m.groups()
        here = cwds.setdefault(pid, cwd)
        if call in FORKS:
            for child in RETURN.findall(rest)[-1:]:
                cwds[child] = here
            continue
        strings = STRING.findall(rest) if "resumed>" not in line else []
        if call == "mount":
            strings = strings[1:2]
        elif call in ("symlink", "symlinkat"):
            strings = strings[1:2]
        else:
            strings = strings[:NAME_STRINGS.get(call, 1)]
        for base, text in strings:
            path = os.path.normpath(os.path.join(unquoted(base) if base else here, unquoted(text)))
            names.add(path)
            if call == "chdir" and rest.rstrip().endswith("= 0"):
                cwds[pid] = path
    return names


def shared_names(sb, names):
    """The names whose folder others may write, temporary names beside a target folded into one, and a
    name with names below it marked as a folder."""
    def shared(folder):
        if folder in SHARED_FOLDERS:
            return True
        if folder.startswith(VOLUME):
            try:
                return bool(os.stat(sb.path(folder)).st_mode & 0o022)
            except (OSError, ValueError):
                return False
        return False

    found = {n for n in names if shared(os.path.dirname(n))}
    out = set()
    for n in found:
        # The program's own temporaries ("<target>.orbatmp.XXXXXX") fold as any beside their target.
        n = re.sub(r"\.orbatmp(\.[A-Za-z0-9]{6})$", r"\1", n)
        base, dot, tail = n.rpartition(".")
        if dot and re.fullmatch(r"[A-Za-z0-9]{6}", tail) and base in found:
            n = base + ".XXXXXX"
        out.add(n + "/" if any(m.startswith(n + "/") for m in names) else n)
    return out


# ------------------------------------------------------------------ running a mode

def new_sandbox(tmp_path, name):
    aux = tmp_path / f"{name}-aux"
    aux.mkdir()
    return sandbox_module.Sandbox(tmp_path / name), aux


def command_line(argv):
    return " ".join(shlex.quote(a) for a in argv)


# The leak check cannot run under strace; the free and the held run go without it alike.
NO_LEAK_CHECK = {"ASAN_OPTIONS": "detect_leaks=0"}


# A request to the peer is numbered by the process that sends it, and so is the peer's answer.
REQUEST_ID = re.compile(r"^API_REQ +\d+")
ANSWER_FILE = re.compile(r"(/\.ha\.patch\.check\.)\d+$")


def shown(sb, path):
    """A result file's bytes as its next reader finds them there; what is no plain file is named, not
    read (a FIFO would never answer, a link is not the run's file)."""
    p = sb.path(path)
    try:
        st = os.lstat(p)
    except FileNotFoundError:
        return None
    if stat.S_ISREG(st.st_mode):
        return p.read_bytes()
    return ("link", os.readlink(p)) if stat.S_ISLNK(st.st_mode) else ("not a file", stat.S_IFMT(st.st_mode))


def outcome(sb, run):
    """What the run left that a user or the next step sees: its exit, the progress, message and check
    result files, boot partition 2's files, every call the platform tools were given, and the HA peer's
    answer with what its upgrade tool found at the size record."""
    calls = {path: [[ANSWER_FILE.sub(r"\1<pid>", REQUEST_ID.sub("API_REQ <id>", a)) for a in c.args]
                    for c in sb.tool_calls(path)]
             for path in sorted(sb._tools)}
    return {"exit": run.exit, "progress": shown(sb, "/tmp/update.progress"),
            "message": shown(sb, "/tmp/update.message"), "result": shown(sb, precheck.RESULT),
            "boot2": None if sb.boot2 is None else sb.boot2.files(), "calls": calls,
            "peer": [shown(sb, p) for p in (PEER_ANSWER, SIZE_SEEN_FILE)]}


@pytest.mark.parametrize("mode", sorted(MODES))
def test_a_run_touches_no_shared_name_the_list_lacks(tmp_path, mode):
    make_world, argv, code = MODES[mode]
    sb, aux = new_sandbox(tmp_path, "sb")
    try:
        make_world(sb, aux)
        strace = f"strace -f -qq -y -s 4096 -o {TRACE} -e trace=%file,%process "
        run = sb.run(["/bin/sh", "-c", strace + command_line(argv)], env=NO_LEAK_CHECK, timeout=300)
        assert run.exit == code, run
        names = shared_names(sb, touched_names(sb.read(TRACE).decode("latin-1")))
    finally:
        sb.close()
    lacking = sorted(names - set(NAMES.get(mode, ())))
    assert lacking == [], f"{mode} touched names the list lacks: {lacking}"


# ------------------------------------------------------------------ a user's daemon at each free name

# The user's text where it would steer the run (another host0, another host name, a binding in work);
# elsewhere a line of their own.
USERS_TEXT = {"/tmp/.ha.conf": 'host0="nas2"\nhost1="nas1"\nis_hybrid="false"\n',
              "/tmp/.ha.hostname.original": "nas2\n", "/tmp/.ha.status": 'BINDING="1"\nUNBINDING="1"\n',
              "/tmp/update.progress": "R:0:      "}


def cleared(sb, name):
    """The name free, as a user finds it before the run (whatever the world keeps there goes)."""
    point = sb.path(name)
    if os.path.isdir(point) and not os.path.islink(point):
        shutil.rmtree(point)
    elif os.path.lexists(point):
        os.unlink(point)
    return point


def users_own(sb, name, kind):
    """uid 1000's own file or folder at the name, taken while it was free, for their daemon to be mounted
    on."""
    point = cleared(sb, name)
    if kind == "dir":
        point.mkdir(mode=0o755)
    else:
        point.write_bytes(b"theirs\n")
    os.chown(point, 1000, 1000)


def first_roads():
    """Each name a user can take before a run (not a temporary's random name), with the first mode whose
    road touches it: the later ones meet the same name the same way."""
    seen = {}
    for mode in MODES:
        for name in NAMES[mode]:
            if "XXXXXX" not in name:
                seen.setdefault(name, mode)
    return [(mode, name.rstrip("/"), "dir" if name.endswith("/") else "file") for name, mode in seen.items()]


ROWS = [(mode, name, kind, behaviour) for mode, name, kind in first_roads() for behaviour in ("silent", "claim")]


def free_and_held(tmp_path, mode, name, kind, hold, noted=None, check=None):
    """The mode's run in two fresh sandboxes: one with the user's own plain file or folder at the name,
    one where hold(sb, command) put the user's other thing there and gave the shell line that runs the
    program beside it. noted(sb) takes what the world holds before the run, check(sb, run, held, note)
    looks at what each run left; the two outcomes must be the same."""
    make_world, argv, _ = MODES[mode]
    results = []
    for held in (False, True):
        sb, aux = new_sandbox(tmp_path, "held" if held else "free")
        try:
            make_world(sb, aux)
            note = noted(sb) if noted else None
            command = command_line(argv)
            if held:
                command = hold(sb, command)
            else:
                users_own(sb, name, kind)
            run = sb.run(["/bin/sh", "-c", command], env=NO_LEAK_CHECK, timeout=300)
            assert not run.timed_out, run
            if check:
                check(sb, run, held, note)
            results.append(outcome(sb, run))
        finally:
            sb.close()
    assert results[1] == results[0]


@pytest.mark.skipif(not os.path.exists("/dev/fuse"), reason="the kernel offers no FUSE device here")
@pytest.mark.parametrize("mode, name, kind, behaviour", ROWS, ids=[f"{r[0]}-{r[1]}-{r[3]}" for r in ROWS])
def test_a_users_daemon_at_a_name_changes_nothing(tmp_path, mode, name, kind, behaviour):
    def hold(sb, command):
        users_own(sb, name, kind)
        sb.device("/dev/fuse", "/dev/fuse")
        sb.write(fuse_world.TEXT, USERS_TEXT.get(name, "the user's own text\n"))
        return fuse_world.script(behaviour, kind, name, command, text=True)

    def check(sb, run, held, note):
        if held:
            assert sb.exists(fuse_world.READY), run

    free_and_held(tmp_path, mode, name, kind, hold, check=check)


# ------------------------------------------------------- a user's link, FIFO or other kind at each free name

VICTIM = "/etc/victim"          # root's file a user's link at a file's name points to
VICTIM_DIR = "/etc/victim.d"    # root's folder, for a link at a folder's name
MINE = {"mine": b"mine\n"}


def users_link(sb, name, kind):
    point = cleared(sb, name)
    os.symlink(VICTIM_DIR if kind == "dir" else VICTIM, point)
    os.lchown(point, 1000, 1000)


def users_fifo(sb, name, kind):
    point = cleared(sb, name)
    os.mkfifo(point)
    os.chmod(point, 0o666)
    os.chown(point, 1000, 1000)


def users_other_kind(sb, name, kind):
    """Their folder with a file of theirs in it where the run makes a file; their plain file where it
    makes a folder."""
    if kind == "dir":
        users_own(sb, name, "file")
        return
    point = cleared(sb, name)
    point.mkdir()
    for file, data in MINE.items():
        (point / file).write_bytes(data)
        os.chown(point / file, 1000, 1000)
    os.chmod(point, 0o777)
    os.chown(point, 1000, 1000)


PLANTS = {"link": users_link, "fifo": users_fifo, "other-kind": users_other_kind}


def roots_precious(sb):
    """Root's file and folder a link may point to, as they stand: each entry's mode, owner and bytes."""
    if not sb.exists(VICTIM):
        sb.write(VICTIM, b"precious\n", mode=0o644)
        sb.write(VICTIM_DIR + "/keep", b"root's own\n", mode=0o644)
    folder = sb.path(VICTIM_DIR)
    found = {}
    for entry in [sb.path(VICTIM), folder] + [folder / f for f in os.listdir(folder)]:
        st = os.lstat(entry)
        data = None if stat.S_ISDIR(st.st_mode) else entry.read_bytes()
        found[str(entry)] = (st.st_mode, st.st_uid, st.st_gid, data)
    return found


def users_things_untouched(sb, name, plant, kind):
    """Nothing of the run went into the user's folder (wherever it went: at the name, or renamed aside
    beside it, never deleted) nor into their plain file."""
    folder, base = os.path.split(name)
    places = [name] + [os.path.join(folder, n) for n in os.listdir(sb.path(folder)) if n.startswith(base + ".aside.")]
    theirs = [p for p in places if os.path.lexists(sb.path(p)) and os.lstat(sb.path(p)).st_uid == 1000]
    if plant == "other-kind" and kind == "file":
        folders = [p for p in theirs if stat.S_ISDIR(os.lstat(sb.path(p)).st_mode)]
        assert len(folders) == 1, places
        inside = sb.path(folders[0])
        assert {f: (inside / f).read_bytes() for f in os.listdir(inside)} == MINE, folders[0]
    for p in theirs:
        if stat.S_ISREG(os.lstat(sb.path(p)).st_mode):
            assert sb.read(p) == b"theirs\n", p


# The user holds their FIFO open for reading and writing from before the run to its end, as one who
# waits for what root writes there would: an open of either kind then passes at once, a read waits for
# ever, and whatever is written reaches the user (their reader copies it after its "held" line).
FIFO_GOT = "/root/fifo.got"
FIFO_READER = ("import os, sys; fd = os.open(sys.argv[1], os.O_RDWR); print(\"held\", flush=True); "
               "[sys.stdout.buffer.write(b) and sys.stdout.flush() for b in iter(lambda: os.read(fd, 4096), b\"\")]")
FIFO_HOLDER = """\
setpriv --reuid=1000 --regid=1000 --clear-groups python3 -c '{reader}' {name} > {got} &
holder=$!
until [ -s {got} ]; do kill -0 $holder 2>/dev/null || exit 125; sleep 0.05; done
{program}
code=$?
kill $holder 2>/dev/null
exit $code
"""


def with_the_users_plant(plant, name, program):
    if plant != "fifo":
        return program
    return FIFO_HOLDER.format(reader=FIFO_READER, name=name, got=FIFO_GOT, program=program)


PLANT_ROWS = [(mode, name, kind, plant) for mode, name, kind in first_roads() for plant in PLANTS]


@pytest.mark.parametrize("mode, name, kind, plant", PLANT_ROWS, ids=[f"{r[0]}-{r[1]}-{r[3]}" for r in PLANT_ROWS])
def test_a_users_link_fifo_or_other_kind_at_a_name_changes_nothing(tmp_path, mode, name, kind, plant):
    def hold(sb, command):
        PLANTS[plant](sb, name, kind)
        return with_the_users_plant(plant, name, command)

    def check(sb, run, held, precious):
        assert roots_precious(sb) == precious, "written through the user's link"
        if held:
            users_things_untouched(sb, name, plant, kind)
            if plant == "fifo":
                assert sb.read(FIFO_GOT) == b"held\n", "written into the user's FIFO"

    free_and_held(tmp_path, mode, name, kind, hold, noted=roots_precious, check=check)
