"""The data volume and what others may put on it. Any user with a folder on a volume (their home, a share)
may mount a filesystem of theirs there with the setuid fusermount: a roomy one, or one whose daemon never
answers. Such a mount is no volume, so the package space check neither counts nor asks it. The space it
counts on a volume is what users may take, not the blocks kept for root. And a volume folder its group may
write is a folder others may write: a group member's mount at the patch folder is detached."""

import os
import subprocess

import pytest

import fuse_world
import hooks_world as hooks
import test_hooks_ha as ha
import upgrade_world as world
from test_hooks_ha import peer  # noqa: F401 (a fixture)
from test_precheck import machine as precheck_machine, notice, result
from test_upgrade import break_patch_version, break_system_version

UPDATER = "/patch/updater"
USERS_MOUNT = "/volume1/homes/alice/mnt"
SOURCE = "orbasb-users-mount"
# A run that goes well ends in seconds; one that asks a silent daemon waits until this.
RUN_TIMEOUT = 90
NO_ROOM_MESSAGE = ('extramsg="Insufficient capacity for update. Please make sure the volume has at least '
                   '{:.2f} MB available."\n')


def run_script(sb, args, behaviour="", mount="", updater=UPDATER, **kw):
    """updater with args (after the mount command, and beside a FUSE daemon of that behaviour at
    USERS_MOUNT when one is named), within RUN_TIMEOUT."""
    program = f"{mount}\n{updater} {' '.join(args)}"
    sb.write("/root/run.sh", fuse_world.script(behaviour, "dir", USERS_MOUNT, program) if behaviour else program)
    run = sb.run(["/bin/sh", "/root/run.sh"], timeout=RUN_TIMEOUT, **kw)
    assert not run.timed_out, run
    if behaviour:
        assert sb.exists(fuse_world.READY), run
    return run


@pytest.fixture
def host_mounts(sandbox):
    """Host mounts a test makes below the sandbox's folders, taken down when it ends."""
    points = []
    yield points
    for point in reversed(points):
        subprocess.run(["umount", "-l", str(point)], capture_output=True)


def users_folder(sb, path, mode=0o755):
    folder = sb.path(path)
    folder.mkdir(mode=mode, parents=True)
    os.chown(folder, 1000, 100)
    return folder


def host_tmpfs(host_mounts, folder, options):
    subprocess.run(["mount", "-t", "tmpfs", "-o", options, SOURCE, str(folder)], check=True)
    host_mounts.append(folder)


# ------------------------------------------------------------------ a user's mount below a volume

def installed_7277(sb):
    """An installer run of a patch whose packages need 2 x 1 GiB on an installed build 7277 (checked for
    package space; an ordinary run of that build is refused as too old first), /volume1 a tmpfs of
    1 MiB: the volume is full."""
    world.ordinary(sb)
    sb.installer_mode = True
    break_system_version(sb, buildnumber="7277")
    break_patch_version(sb, packageextractsize="1048576")
    sb.volume_size(1024)
    sb.system_partition(files={})  # a disk without a system: the installer's own build decides
    return sb


def full_volume_precheck(sb):
    """The precheck of a patch whose packages need 2 x 2000 KB on a /volume1 of 2000 KB."""
    precheck_machine(sb)
    sb.volume_size(2000)
    return sb


# A user's mount at USERS_MOUNT; each gives the behaviour of the FUSE daemon the run starts, if any.

def roomy_mount(sb, host_mounts):
    """uid 1000's tmpfs of 8 GiB in their folder on the volume."""
    host_tmpfs(host_mounts, users_folder(sb, USERS_MOUNT), "size=8g,mode=0755,uid=1000,gid=100")
    return ""


def silent_daemon(sb, host_mounts):
    """uid 1000's FUSE filesystem in their folder on the volume, whose daemon never answers."""
    if not os.path.exists("/dev/fuse"):
        pytest.skip("the kernel offers no FUSE device here")
    sb.device("/dev/fuse", "/dev/fuse")
    users_folder(sb, USERS_MOUNT)
    return "silent"


def no_room_for_the_packages(sb, run):
    assert run.exit == 16, run
    assert world.message(sb) == NO_ROOM_MESSAGE.format(2049)
    assert run.logged("[CheckPackageSize] Find [1] internal volume, external volume count= [0]"), run
    assert run.logged("CheckPackageSize, err=-1"), run


def full_notice(sb, run):
    assert (run.exit, result(sb)) == (62, notice("full<br>")), run
    assert run.logged("[CheckPackageSizeFullVolume] Find [1] internal volume, external volume count= [0]"), run


@pytest.mark.parametrize("make_world, args, judge", [
    (installed_7277, [], no_room_for_the_packages),
    (full_volume_precheck, ["-p"], full_notice),
], ids=["upgrade of 7277", "precheck"])
@pytest.mark.parametrize("users_mount", [roomy_mount, silent_daemon], ids=["roomy tmpfs", "silent daemon"])
def test_a_users_mount_below_a_volume_is_no_volume(sandbox, host_mounts, make_world, args, judge, users_mount):
    sb = make_world(sandbox)
    behaviour = users_mount(sb, host_mounts)
    run = run_script(sb, args, behaviour=behaviour)
    judge(sb, run)


# ------------------------------------------------------------------ root's reserve on the volume

VOLUME_DEVICE = "/dev/md2"


def ext2_volume_with_reserve(sb):
    """/volume1 an ext2 of 32 MiB that keeps half its blocks for root (mounted by the run itself):
    (KB users may take, KB free)."""
    part = sb.partition(VOLUME_DEVICE, files={}, size_mb=32)
    subprocess.run(["tune2fs", "-m", "50", str(part.image)], check=True, capture_output=True)
    fields = dict(line.split(":", 1) for line in subprocess.run(
        ["dumpe2fs", "-h", str(part.image)], check=True, capture_output=True, text=True).stdout.splitlines()
        if ":" in line)
    block_kb = int(fields["Block size"]) // 1024
    free, reserved = int(fields["Free blocks"]), int(fields["Reserved block count"])
    return (free - reserved) * block_kb, free * block_kb


@pytest.mark.parametrize("needs_reserve, code", [(False, 0), (True, 16)], ids=["fits", "needs the reserve"])
def test_the_package_space_is_what_users_may_take(sandbox, needs_reserve, code):
    sb = installed_7277(sandbox)
    avail_kb, free_kb = ext2_volume_with_reserve(sb)
    # Twice the packages' size either well within what users may take, or between that and what is free.
    need_kb = (avail_kb + free_kb) // 2 if needs_reserve else avail_kb - 4096
    break_patch_version(sb, packageextractsize=str(need_kb // 2))
    run = run_script(sb, [], mount=f"mount -t ext2 {VOLUME_DEVICE} /volume1 || exit 124")
    assert run.exit == code, run
    if code:
        assert world.message(sb) == NO_ROOM_MESSAGE.format((need_kb // 2 * 2) / 1024 + 1)
        assert run.logged("CheckPackageSize, err=-1"), run
    else:
        assert world.progress(sb) == "R:0"
        assert run.logged("CheckPackageSize, err=0"), run


# ------------------------------------------------------------------ a volume its group may write

def test_a_group_members_mount_at_the_patch_folder_is_detached(sandbox, host_mounts):
    # /volume1 is root's, and its group may write it: a member makes the patch folder by the name the
    # program started by its name takes, and mounts there a filesystem that claims root's own folder
    # (a tmpfs of root's stands for a daemon that answers so) holding a patch of theirs.
    sb = world.ordinary(sandbox)
    volume = sb.path("/volume1")
    os.chown(volume, 0, 100)
    os.chmod(volume, 0o775)
    folder = users_folder(sb, "/volume1/upd@te")
    host_tmpfs(host_mounts, folder, "size=1m,mode=0755,uid=0,gid=0")
    for name in ("VERSION", "checksum.orba", *world.NEW_BOOT):
        (folder / name).write_bytes(sb.read(f"/patch/{name}"))
    run = run_script(sb, ["-g"], updater="updater", env={"PATH": "/patch:/usr/sbin:/usr/bin"})
    assert run.exit == 3, run
    assert world.progress(sb) == "A:-3"
    assert run.logged(f"/volume1/upd@te was a mount not made by this program ({SOURCE}), detached"), run
    assert run.logged("/volume1/upd@te is not root's own folder (mode 040755, owner 1000), not taken as the patch")
    assert sb.boot2.files() == sb.boot2.files_before()


# A volume that cannot be looked at (EIO from a failing medium) may well be one others may write: the
# patch folder below it, a user's that is found all the same, is not taken.
@pytest.mark.skipif(not os.path.exists("/dev/fuse"), reason="the kernel offers no FUSE device here")
def test_a_volume_that_cannot_be_looked_at_gives_no_patch_folder(sandbox):
    sb = world.ordinary(sandbox)
    sb.device("/dev/fuse", "/dev/fuse")
    sb.write("/root/run.sh", fuse_world.script("failing-root", "dir", "/volume1", "updater -g"))
    run = sb.run(["/bin/sh", "/root/run.sh"], timeout=RUN_TIMEOUT, env={"PATH": "/patch:/usr/sbin:/usr/bin"})
    assert not run.timed_out and sb.exists(fuse_world.READY), run
    assert run.exit == 3, run
    assert run.logged("Failed to look at /volume1, err=Input/output error"), run
    assert run.logged("fail to chdir, errno = 5, Input/output error"), run
    assert world.progress(sb) == "A:-3"
    assert sb.boot2.files() == sb.boot2.files_before()


# ------------------------------------------------------------------ the HA peer's disk usage

# The peer's patched handler on one check request, beside the user's silent daemon below /volume1;
# the handler's case runs in the background and ends by removing the message file.
PEER_RUN = """\
sh {handler} /tmp/msg
n=0
while [ -e /tmp/msg ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n + 1)); done
"""


def test_the_peers_refusal_for_space_logs_the_volumes_and_asks_no_users_mount(peer, host_mounts):
    sb = peer
    silent_daemon(sb, host_mounts)
    sb.write("/volume1/upd.pat", b"x" * 1000)
    sb.write("/tmp/msg", ha.request("7", "/volume1/upd.pat"))
    sb.tool(hooks.ORBAWEBAPI, stdout='{"error":"no enough volume space"}')
    sb.tool(ha.UPGRADE_TOOL)
    sb.tool(hooks.PKG_CRM, sh='cp "${1#--mesg=-fIlE-:}" /tmp/response.copy')
    sb.write("/root/peer.sh", PEER_RUN.format(handler=hooks.WORK_COPY))
    run = run_script(sb, ["/root/peer.sh"], behaviour="silent", updater="/bin/sh")
    assert not sb.exists("/tmp/msg"), run
    assert sb.read("/tmp/response.copy").decode().split("\n")[2] == "2"
    # df's rows below its heading, one table for each of the two tries
    rows = [l.message for l in run.syslog
            if l.ident == "handle_ais" and not l.message.startswith(("[", "Filesystem"))]
    assert [r.split()[-1] for r in rows] == ["/volume1", "/volume1"], run
