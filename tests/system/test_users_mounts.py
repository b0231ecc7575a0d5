"""A user's own mount at one of the run's fixed names in /tmp. Any user may make a folder at a free name
there and mount a filesystem of theirs on it with the setuid fusermount; root can neither rename nor
exchange a mount point, nor look into a FUSE mount made without allow_other. A tmpfs of uid 1000's
stands here for such a mount. The run detaches it, takes the name as root's own, and when the user
takes their mount down afterwards and writes their own text at the name, the run's result stands."""

import os
import stat
import subprocess

import pytest

import fuse_world
import upgrade_world as world
from test_precheck import PASS_FILE
from test_precheck import machine as precheck_machine

UPDATER = "/patch/updater"
USER = "setpriv --reuid=1000 --regid=1000 --clear-groups"
SOURCE = "orbasb-users-mount"
TOO_OLD_MESSAGE = b'extramsg="Please upgrade to JXM 6.0-7321 first."\n'


def refused(sb):
    """The analysis refuses the patch with 20: the installed system is too old."""
    world.ordinary(sb)
    sb.version(dict(world.SYSTEM_VERSION, majorversion="6", minorversion="0", buildnumber="7300"))


def upgrade(sb):
    world.ordinary(sb)


def unescaped(field):
    for code, char in (("\\040", " "), ("\\011", "\t"), ("\\012", "\n"), ("\\134", "\\")):
        field = field.replace(code, char)
    return field


def users_mounts(sb):
    """Where the user's mounts stand on the host, wherever the run renamed their folders to."""
    tmp = str(sb.path("/tmp")) + "/"
    points = []
    with open("/proc/self/mountinfo") as table:
        for line in table:
            fields = line.split()
            point = unescaped(fields[4])
            if fields[fields.index("-") + 2] == SOURCE and point.startswith(tmp):
                points.append(point)
    return points


def take_down(sb):
    for point in reversed(users_mounts(sb)):
        subprocess.run(["umount", "-l", point], capture_output=True)


@pytest.fixture
def shared(sandbox):
    os.chmod(sandbox.path("/tmp"), 0o1777)
    yield sandbox
    take_down(sandbox)


def users_mount(sb, path):
    """uid 1000's folder at the name with their filesystem mounted on it."""
    folder = sb.path(path)
    folder.mkdir(mode=0o755)
    os.chown(folder, 1000, 1000)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755,uid=1000,gid=1000", SOURCE, str(folder)],
                   check=True)
    (folder / "mine").write_bytes(b"mine\n")


def mode_of(sb, path):
    st = os.lstat(sb.path(path))
    return stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid


def the_runs_own(sb, name, text):
    """Root's own file holding text at the name, or with text None, root's own folder at the boot mount
    point after an upgrade that succeeded."""
    if text is None:
        assert sb.boot2.files() == world.expected_boot2()
        assert world.progress(sb) == "R:0"
        assert mode_of(sb, name) == (stat.S_IFDIR, 0o700, 0)
    else:
        assert mode_of(sb, name) == (stat.S_IFREG, 0o644, 0)
        assert sb.read(name) == text


# name, world, options, exit, what stands at the name afterwards, what the user then tries
ROWS = [
    ("/tmp/update.progress", refused, [], 20, b"A:-20:      ", "printf 'R:0:      '"),
    ("/tmp/update.message", refused, [], 20, TOO_OLD_MESSAGE, "printf 'extramsg=\"<b>fine</b>\"'"),
    ("/tmp/customized_reason", precheck_machine, ["-p"], 0, PASS_FILE,
     "printf 'can_continue=yes\\nreason=<b>fine</b>\\n'"),
    ("/tmp/bootmnt", upgrade, [], 0, None, None),
]


@pytest.mark.parametrize("name, make_world, options, code, text, users_text", ROWS, ids=[r[0] for r in ROWS])
def test_a_users_mount_at_a_fixed_name_is_detached_and_the_name_is_the_runs(shared, name, make_world, options,
                                                                             code, text, users_text):
    sb = shared
    make_world(sb)
    users_mount(sb, name)
    run = sb.run([UPDATER] + options, timeout=300)
    assert run.exit == code, run
    assert run.logged(f"{name} was a mount not made by this program ({SOURCE}), detached"), run
    if name == "/tmp/bootmnt":
        assert sb.boot2.files() == world.expected_boot2()
        assert world.progress(sb) == "R:0"
    # The user takes their mount down and puts their own text (or folder) at the name.
    take_down(sb)
    if users_text is None:
        attempt = f"rm -rf {name}; mkdir -m 777 {name}"
    else:
        attempt = f"rm -rf {name}; {users_text} > {name}"
    sb.write("/tmp/attempt.sh", attempt + "\n")
    sb.run(["/bin/sh", "-c", f"{USER} /bin/sh /tmp/attempt.sh"])
    if text is None:
        assert mode_of(sb, name) == (stat.S_IFDIR, 0o700, 0)
    else:
        assert mode_of(sb, name) == (stat.S_IFREG, 0o644, 0)
        assert sb.read(name) == text


# A FUSE daemon of the user's at the name (mounted with allow_other, as uid 1000's): one that claims
# root's own 0644 file or 0700 folder, so a look by name would pass it, and one that never answers, so
# a look by name would wait for ever (fuse_world.py).

# name, world, kind, daemon, exit, root's text at the name afterwards (None: a folder)
FUSE_ROWS = [
    ("/tmp/update.progress", refused, "file", "claim", 20, b"A:-20:      "),
    ("/tmp/update.progress", refused, "file", "silent", 20, b"A:-20:      "),
    ("/tmp/bootmnt", upgrade, "dir", "claim", 0, None),
    ("/tmp/bootmnt", upgrade, "dir", "silent", 0, None),
]


@pytest.mark.skipif(not os.path.exists("/dev/fuse"), reason="the kernel offers no FUSE device here")
@pytest.mark.parametrize("name, make_world, kind, behaviour, code, text", FUSE_ROWS,
                         ids=[f"{r[0]}-{r[3]}" for r in FUSE_ROWS])
def test_a_users_fuse_daemon_at_a_fixed_name_is_never_asked(shared, name, make_world, kind, behaviour, code,
                                                            text):
    sb = shared
    make_world(sb)
    sb.device("/dev/fuse", "/dev/fuse")
    point = sb.path(name)
    if kind == "dir":
        point.mkdir(mode=0o755)
    else:
        point.write_bytes(b"R:0:      ")
    os.chown(point, 1000, 1000)
    sb.write("/root/fuse_run.sh", fuse_world.script(behaviour, kind, name, UPDATER))
    run = sb.run(["/bin/sh", "/root/fuse_run.sh"], timeout=180)
    assert not run.timed_out, run
    assert sb.exists(fuse_world.READY), run
    assert run.exit == code, run
    the_runs_own(sb, name, text)
    assert run.logged(f"{name} was a mount not made by this program ({fuse_world.SOURCE}), detached"), run


# A user who mounts at the name again and again, as fast as fusermount lets them: each detach is
# followed by a pause (strace holds the program after each umount2), so the name is always mounted on
# again before the program's next step by the name. The step is then taken where no one can mount.
RACE_RUN = """\
python3 /.orba/tools/remount_loop.py {name} {source} /root/race.ready /root/race.stop &
loop=$!
until [ -e /root/race.ready ]; do sleep 0.02; done
ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /root/race.trace -e trace=umount2 \\
    -e inject=umount2:delay_exit=20000 /patch/updater
echo "updater $?"
touch /root/race.stop
wait $loop
"""

RACE_ROWS = [
    ("/tmp/update.progress", refused, 20, b"A:-20:      "),
    ("/tmp/bootmnt", upgrade, 0, None),
]


@pytest.mark.parametrize("name, make_world, code, text", RACE_ROWS, ids=[r[0] for r in RACE_ROWS])
def test_a_user_who_mounts_again_and_again_never_keeps_the_name(shared, name, make_world, code, text):
    sb = shared
    make_world(sb)
    folder = sb.path(name)
    folder.mkdir(mode=0o755)
    os.chown(folder, 1000, 1000)
    sb.write("/root/race.sh", RACE_RUN.format(name=name, source=SOURCE))
    run = sb.run(["/bin/sh", "/root/race.sh"], timeout=300)
    assert not run.timed_out, run
    assert run.stdout.decode().splitlines() == [f"updater {code}"], run
    # The user mounted again after a detach, more than once.
    assert sb.read("/root/race.trace").count(b"umount2(") > 1, run
    the_runs_own(sb, name, text)


# A kernel older than openat2: strace answers the program's every openat2 with ENOSYS, so each look at a
# name in /tmp falls back on the mount table. The daemon claims root's own 0700 folder at the boot mount
# point: a look by name that entered its mount would take it for the run's own and keep it.
ENOSYS_PROGRAM = ("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /root/enosys.trace -e trace=openat2 "
                  "-e inject=openat2:error=ENOSYS /patch/updater")


@pytest.mark.skipif(not os.path.exists("/dev/fuse"), reason="the kernel offers no FUSE device here")
def test_without_openat2_the_mount_table_finds_a_daemon_claiming_roots_folder(shared):
    sb = shared
    upgrade(sb)
    sb.device("/dev/fuse", "/dev/fuse")
    name = "/tmp/bootmnt"
    sb.path(name).mkdir(mode=0o755)
    os.chown(sb.path(name), 1000, 1000)
    sb.write("/root/fuse_run.sh", fuse_world.script("claim", "dir", name, ENOSYS_PROGRAM))
    run = sb.run(["/bin/sh", "/root/fuse_run.sh"], timeout=300)
    assert not run.timed_out, run
    assert sb.exists(fuse_world.READY), run
    # The program asked for openat2 and was told the kernel has none.
    assert b"= -1 ENOSYS" in sb.read("/root/enosys.trace"), run
    assert run.exit == 0, run
    assert run.logged(f"{name} was a mount not made by this program ({fuse_world.SOURCE}), detached"), run
    the_runs_own(sb, name, None)


# The user's shell works inside their mount at the name (its working folder there), so a plain unmount
# of it is refused as busy for as long as they like: the run detaches it all the same.
BUSY_RUN = """{user} /bin/sh -c 'cd {name} && exec sleep 600' &
holder=$!
tries=0
until [ "$(readlink /proc/$holder/cwd)" = "{name}" ]; do
    tries=$((tries + 1))
    [ $tries -lt 400 ] || exit 125
    sleep 0.05
done
/patch/updater
code=$?
kill $holder
exit $code
"""

# name, world, exit, root's text at the name afterwards (None: the boot mount point's folder)
BUSY_ROWS = [
    ("/tmp/update.progress", refused, 20, b"A:-20:      "),
    ("/tmp/bootmnt", upgrade, 0, None),
]


@pytest.mark.parametrize("name, make_world, code, text", BUSY_ROWS, ids=[r[0] for r in BUSY_ROWS])
def test_a_mount_its_owner_keeps_busy_is_detached_and_logged(shared, name, make_world, code, text):
    sb = shared
    make_world(sb)
    users_mount(sb, name)
    sb.write("/root/busy.sh", BUSY_RUN.format(user=USER, name=name))
    run = sb.run(["/bin/sh", "/root/busy.sh"], timeout=300)
    assert not run.timed_out, run
    assert run.exit == code, run
    assert run.logged(f"{name} was a mount not made by this program ({SOURCE}), detached"), run
    the_runs_own(sb, name, text)
