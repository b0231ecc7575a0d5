"""The boot-device lock, the boot-partition mounts and the boot-image update, run by the probe's "boot"
command on real ext2 partitions. Several probe processes started by one shell line share the
sandbox's semaphore; each output line is "<pid> <op> <result>"."""

import pytest

PROBE = "/probe/orba_probe"


def results(run):
    """[(pid, op, result)] of the probe lines, in output order."""
    out = []
    for line in run.stdout.decode().splitlines():
        pid, op, result = (line.split(" ", 2) + ["", ""])[:3]
        out.append((pid, op, result))
    return out


def by_op(run):
    """{op: [result, ...]} over all processes."""
    table = {}
    for _, op, result in results(run):
        table.setdefault(op, []).append(result)
    return table


def boot(sb, *ops):
    return sb.probe("boot", *ops, timeout=600)


def shell(sb, script):
    """Runs a shell line in one sandbox run; $P is the probe's "boot" command."""
    return sb.run(["/bin/sh", "-c", f"P='{PROBE} boot'; {script}"], timeout=600)


def holder_and_waiter(run, waiter_op="waitmounted"):
    """The two processes' lines as {op: result}: the waiter is the one that ran waiter_op."""
    per_pid = {}
    for pid, op, result in results(run):
        per_pid.setdefault(pid, {})[op] = result
    waiter = [p for p, ops in per_pid.items() if waiter_op in ops]
    holder = [p for p in per_pid if p not in waiter]
    assert len(waiter) == 1 and len(holder) == 1, run
    return per_pid[holder[0]], per_pid[waiter[0]]


@pytest.fixture
def sb(sandbox):
    sandbox.kernel("orba_install_flag", "0")
    sandbox.boot_partition(1, files={"GRUB_VER": "GRUB_VERSION=3\n"}, size_kb=1024)
    sandbox.boot_partition(2, files={"zImage": b"old kernel"}, size_kb=1024)
    return sandbox


# ------------------------------------------------------------------------------------ lock and flag

def test_mount_takes_lock_and_counts_flag_up_unmount_gives_both_back(sb):
    run = boot(sb, "sem", "m2", "sem", "flag", "mounted", "u2", "sem", "flag", "mounted")
    assert run.exit == 0, run
    assert [(op, r) for _, op, r in results(run)] == [
        ("sem", "none"),                 # the set is made on first use ...
        ("m2", "0"), ("sem", "0"),       # ... at 1, and taken by the mount
        ("flag", "[1]"), ("mounted", "/dev/orbaboot2"),
        ("u2", "0"), ("sem", "1"), ("flag", "[0]"), ("mounted", "none"),
    ]
    assert not run.syslog, run


def test_existing_semaphore_set_is_joined_with_its_value(sb):
    run = boot(sb, "semcreate:5", "semget", "semrm", "semget")
    assert by_op(run)["semget"] == ["1 same=1 value=5", "1 same=1 value=1"]


def test_second_process_waits_until_the_first_unmounts(sb):
    # The holder unmounts only once the second writer is seen blocked on the semaphore.
    run = shell(sb, "$P m2 waitncnt:1 time u2 & $P waitmounted m2 time mounted u2; wait")
    assert run.exit == 0, run
    a, b = holder_and_waiter(run)
    assert a["m2"] == "0" and a["waitncnt:1"] == "1" and b["m2"] == "0"
    assert int(b["time"]) >= int(a["time"])
    assert b["mounted"] == "/dev/orbaboot2"


def test_holder_killed_by_sigkill_gives_the_lock_back(sb):
    run = shell(sb, "$P m2 sleep:60 & p=$!; $P waitmounted; kill -9 $p; wait $p; $P sem lock sem unlock sem")
    assert run.exit == 0, run
    ops = by_op(run)
    assert ops["waitmounted"] == ["/dev/orbaboot2"]
    # The kernel undid the dead holder's operation; the next writer gets the lock at once.
    assert ops["sem"] == ["1", "0", "1"]
    assert ops["lock"] == ["1"] and ops["unlock"] == ["1"]


def test_unmount_without_the_lock_releases_nothing(sb):
    # Alone: nothing counted down, no semaphore made or raised.
    run = boot(sb, "u2", "sem", "flag", "unlock", "signal", "sem")
    assert by_op(run) == {"u2": ["0"], "sem": ["none", "none"], "flag": ["[0]"], "unlock": ["0"],
                          "signal": ["0"]}
    # Beside a holder: its mount, its count and its lock stay, and a third writer still waits for it.
    # The holder keeps all of it until the other process has looked and is blocked in its own mount.
    run = shell(sb, "$P m2 waitncnt:1 time u2 & $P waitmounted u2 sem flag mounted m2 time u2; wait")
    assert run.exit == 0, run
    a, b = holder_and_waiter(run)
    assert (b["u2"], b["sem"], b["flag"], b["mounted"]) == ("0", "0", "[1]", "/dev/orbaboot2")
    assert a["waitncnt:1"] == "1"
    assert b["m2"] == "0" and int(b["time"]) >= int(a["time"])


def test_mount_whose_lock_cannot_be_taken_fails(sb):
    # Not re-entrant: a second mount by the holder fails at once instead of waiting for itself.
    run = boot(sb, "m2", "m2", "sem", "mounted", "u2", "sem")
    assert [(op, r) for _, op, r in results(run)] == [
        ("m2", "0"), ("m2", "-1"), ("sem", "0"), ("mounted", "/dev/orbaboot2"), ("u2", "0"), ("sem", "1")]
    assert run.logged("Wait fail")
    # A set removed while a writer waits: that writer's wait fails, and it does not mount unlocked.
    run = shell(sb, "$P m2 waitfile:/tmp/looked u2 & $P waitmounted mset:/dev/orbaboot1 mounted touch:/tmp/looked & "
                    "$P waitmounted waitncnt:1 semrm; wait")
    ops = by_op(run)
    assert ops["waitncnt:1"] == ["1"] and ops["semrm"] == ["0"], run
    assert ops["mset:/dev/orbaboot1"] == ["-1"]
    assert ops["mounted"] == ["/dev/orbaboot2"]
    assert run.logged("semop fail semid")


def test_install_flag_that_cannot_be_opened_fails_the_mount_and_frees_the_lock(sandbox):
    sandbox.boot_partition(2, files={"zImage": b"old"}, size_kb=1024)
    run = boot(sandbox, "m2", "sem", "mounted")
    assert by_op(run) == {"m2": ["-1"], "sem": ["1"], "mounted": ["none"]}
    assert run.logged("failed to open /proc/sys/kernel/orba_install_flag")


# ----------------------------------------------------------------------------------------- mounts

# The partition held open exclusively by another program; a boot partition merely left mounted at
# /tmp/bootmnt is a dead holder's and is taken down (test_flow_locks.py).
HOLD_EXCLUSIVE = ("import os, sys; fd = os.open('/dev/orbaboot2', os.O_RDONLY | os.O_EXCL); "
                  "os.set_inheritable(fd, True); os.execv(sys.argv[1], sys.argv[1:])")


def test_busy_device_fails_without_a_log_line_and_frees_the_lock(sb):
    sb.write("/tmp/bootmnt/.keep", "")
    run = sb.run(["/usr/bin/python3", "-c", HOLD_EXCLUSIVE, PROBE, "boot", "m2", "sem", "flag"], timeout=600)
    assert by_op(run) == {"m2": ["-1"], "sem": ["1"], "flag": ["[0]"]}, run
    assert not run.syslog, run


def test_device_that_is_neither_ext2_nor_vfat_is_logged(sb):
    with open(sb.boot2.image, "r+b") as image:
        image.write(b"\0" * 65536)
    run = boot(sb, "m2", "sem", "mounted")
    assert by_op(run) == {"m2": ["-1"], "sem": ["1"], "mounted": ["none"]}
    assert [l.message.split("): ", 1)[1] for l in run.syslog] == [
        "failed to mount boot device /dev/orbaboot2 /tmp/bootmnt (errno:19)"], run  # vfat: not in this kernel


def test_mount_point_replaced_by_a_link_is_made_anew(sb):
    # The link goes and root's own folder takes its place: the partition never lands where it points.
    sb.write("/tmp/elsewhere/.keep", "")
    sb.path("/tmp/bootmnt").symlink_to("/tmp/elsewhere")
    run = boot(sb, "m2", "mounted", "u2", "flag")
    assert by_op(run) == {"m2": ["0"], "mounted": ["/dev/orbaboot2"], "u2": ["0"], "flag": ["[0]"]}
    assert any(t.startswith("/tmp/bootmnt was not a file of this program") for t in run.log_texts), run
    assert sorted(p.name for p in sb.path("/tmp/elsewhere").iterdir()) == [".keep"]
    assert not sb.path("/tmp/bootmnt").is_symlink() and sb.path("/tmp/bootmnt").is_dir()


@pytest.mark.parametrize("qor, expected", [
    (None, ("/dev/orbaboot1", "/dev/orbaboot2")),
    ("yes", ("/dev/sda1", "/dev/sda2")),
    ("YES", ("/dev/orbaboot1", "/dev/orbaboot2")),   # the capability wants "yes" exactly
])
def test_partitions_follow_the_qor_jxm_capability(sandbox, qor, expected):
    sandbox.kernel("orba_install_flag", "0")
    sandbox.orbainfo({"unique": "orba_x86_test", **({"qor_jxm": qor} if qor else {})})
    for dev in expected:
        sandbox.partition(dev, files={"f": dev}, size_kb=512)
    run = boot(sandbox, "m1", "mounted", "u1", "m2", "mounted", "u2", "mset:null", "mounted", "uset")
    assert run.exit == 0, run
    ops = by_op(run)
    assert ops["m1"] == ["0"] and ops["m2"] == ["0"]
    assert ops["mounted"][:2] == list(expected)
    if "/dev/orbaboot2" in expected:
        assert ops["mset:null"] == ["0"] and ops["mounted"][2] == "/dev/orbaboot2"
    else:
        assert ops["mset:null"] == ["-1"]  # NULL means /dev/orbaboot2, which this system lacks


def test_guard_holds_lock_and_mount_for_its_scope(sb):
    run = boot(sb, "guard:2:0", "guard:1:0", "flag")
    assert by_op(run) == {
        "guard:2:0": ["held mounted=/dev/orbaboot2 sem=0", "released mounted=none sem=1"],
        "guard:1:0": ["held mounted=/dev/orbaboot1 sem=0", "released mounted=none sem=1"],
        "flag": ["[0]"],
    }


# ------------------------------------------------------------------- model, system device, dump

@pytest.mark.parametrize("content, expected", [
    ("QB5382kb+-j\n", "0 [QB5382kb+]"),
    ("DS918+\n", "0 [DS918+\\n]"),       # the newline stays
    ("", "-1"),
    (None, "-1"),
])
def test_model_name(sandbox, content, expected):
    if content is not None:
        sandbox.write("/proc/sys/kernel/orba_hw_version", content)
    assert by_op(boot(sandbox, "model"))["model"] == [expected]


@pytest.mark.parametrize("info, expected", [
    ({}, "0 [/dev/sda1]"),
    ({"qor_jxm": "yes"}, "0 [/dev/sda5]"),
    ({"supportraid": "yes", "supportsas": "yes"}, "0 [/dev/md0]"),
    ({"supportsas": "yes"}, "-1 []"),
])
def test_system_device_path(sandbox, info, expected):
    sandbox.orbainfo({"unique": "orba_x86_test", **info})
    run = boot(sandbox, "sysdev")
    assert by_op(run)["sysdev"] == [expected]
    assert run.logged("SAS model should goes here !") == ("supportsas" in info and "supportraid" not in info)


def test_system_dump_runs_the_tool_and_ignores_its_status(sandbox):
    sandbox.tool("/usr/orba/sbin/orba_system_dump", exit=3)
    run = boot(sandbox, "dump")
    assert by_op(run)["dump"] == ["0"]
    calls = sandbox.tool_calls("/usr/orba/sbin/orba_system_dump")
    assert [c.args for c in calls] == [["DState"]]
    assert calls[0].cwd == "/"
    sandbox.tool("/usr/orba/sbin/orba_system_dump", exec=["/bin/sh", "-c", "kill -9 $$"])
    run = boot(sandbox, "dump")
    assert by_op(run)["dump"] == ["-1"]
    assert run.logged("OLIBCExecl(/usr/orba/sbin/orba_system_dump) failed")
    # A dump tool that cannot be run at all takes no record, which fails nothing (the sync around it).
    run = shell(sandbox, "ASAN_OPTIONS=detect_leaks=0 exec strace -f -qq -o /tmp/dump.trace "
                "-P /usr/orba/sbin/orba_system_dump -e trace=execve -e inject=execve:error=ENOENT $P dump")
    assert by_op(run)["dump"] == ["0"], run
    assert run.logged("OLIBCExecl(/usr/orba/sbin/orba_system_dump) failed")


# ------------------------------------------------------------------------------- boot-image update

import subprocess  # noqa: E402

VERSION = {"majorversion": "7", "minorversion": "1", "buildphase": "0", "buildnumber": "42000",
           "productversion": "7.1", "unique": "orba_x86_test"}
PATCH_VERSION = {**VERSION, "buildnumber": "42218", "extractsize": "1000", "packageextractsize": "10",
                 "indexdbextractsize": "10", "orbahdpackimgextractsize": "10"}

OLD_BOOT = {"zImage": b"old kernel image", "rd.gz": b"old ramdisk", "grub_cksum.orba": b"old grub sums",
            "checksum.orba": b"old list\n", "VERSION": b"old version\n", "updater": b"old updater"}
NEW = {"zImage": b"new kernel image!", "rd.gz": b"new ramdisk!!", "grub_cksum.orba": b"new grub sums",
       "hda1.tgz": b"system archive", "VERSION": None, "updater": b"new updater"}


def cksum_line(name, data):
    """A checksum-list data line with the quick sum taken at position 0."""
    r = subprocess.run(["cksum"], input=data, capture_output=True, check=True)
    crc, size = r.stdout.split()[:2]
    return f"{int(crc)} {int(size)} {name} {len(data)} {sum(data[:4])}\n"


@pytest.fixture
def world(sandbox):
    """An installed system, boot partition 2 with the old boot files, and a patch in /patch whose
    checksum list also names look-alikes of the boot files."""
    sandbox.with_updater = False
    sandbox.kernel("orba_install_flag", "0")
    sandbox.version(VERSION)
    sandbox.orbainfo({"unique": "orba_x86_test"})
    sandbox.boot_partition(2, files=OLD_BOOT, size_kb=2048)
    files = dict(NEW)
    files["VERSION"] = sandbox.keyvalue_text(PATCH_VERSION).encode()
    for name, data in files.items():
        sandbox.write("/patch/" + name, data)
    listing = "".join(cksum_line(n, d) for n, d in files.items())
    listing += cksum_line("rdXgz", b"decoy") + cksum_line("zImage.old", b"decoy") + cksum_line("RD.GZ", b"x")
    sandbox.write("/patch/checksum.orba", listing)
    sandbox.patch_files = files
    return sandbox


def image(sb, *ops):
    return sb.run([PROBE, "boot", *ops], cwd="/patch", timeout=600)


def selected_lines(sb, *names):
    return "".join(cksum_line(n, sb.patch_files[n]) for n in names).encode()


def test_update_backs_up_installs_rebuilds_the_list_and_verifies(world):
    run = image(world, "m2", "init", "table", "backup", "install", "u2", "m2", "verify:/tmp/bootmnt", "u2", "sem")
    ops = by_op(run)
    assert run.exit == 0, run
    assert ops["table"] == ["zImage=1,rd.gz=1,vendor=0,grub_cksum.orba=1,hda1.tgz=1,updater=1,VERSION=1,"
                            "checksum.orba=1,"]
    assert (ops["init"], ops["backup"], ops["install"], ops["verify:/tmp/bootmnt"]) == (["0"], ["0"], ["0"], ["0"])
    assert ops["sem"] == ["1"]
    files = world.boot2.files()
    # Copied; VERSION and updater removed, and hda1.tgz not installed on a model without eMMC boot.
    assert files == {"zImage": NEW["zImage"], "rd.gz": NEW["rd.gz"], "grub_cksum.orba": NEW["grub_cksum.orba"],
                     "checksum.orba": selected_lines(world, "zImage", "rd.gz", "grub_cksum.orba")}
    backup = world.path("/volume1/orbab@ckup")
    saved = {p.name: p.read_bytes() for p in backup.iterdir()}
    assert saved.pop(".installed-VERSION") == world.read("/etc.defaults/VERSION"), "a whole backup is marked"
    assert b"held zImage\n" in saved.pop(".partition-files")
    assert saved == OLD_BOOT
    assert run.logged("file [zImage] is being copied to [/tmp/bootmnt]")
    assert run.logged("file [/tmp/bootmnt/VERSION] is being removed")
    assert run.logged("file [/tmp/bootmnt/zImage] process done.")
    assert run.logged("checksum file updated by [/bin/cp -f /tmp/checksum.orba.tmp /tmp/bootmnt/checksum.orba]")
    # The sync step dumps the system state before and after its sync.
    assert len(world.tool_calls("/usr/orba/sbin/orba_system_dump")) == 2


def test_emmc_model_installs_hda1_and_restore_removes_the_new_file(world):
    run = image(world, "emmc", "m2", "init", "backup", "install", "u2")
    assert by_op(run)["install"] == ["0"], run
    files = world.boot2.files()
    assert files["hda1.tgz"] == NEW["hda1.tgz"]
    assert files["checksum.orba"] == selected_lines(world, "zImage", "rd.gz", "grub_cksum.orba", "hda1.tgz")
    run = image(world, "m2", "init", "restore", "u2")
    assert by_op(run)["restore"] == ["0"], run
    assert world.boot2.files() == OLD_BOOT
    assert run.logged("Removing file [/tmp/bootmnt/hda1.tgz], result[0]")


def test_small_update_keeps_the_partition_list(world):
    run = image(world, "m2", "init", "install-small", "u2")
    assert by_op(run)["install-small"] == ["0"], run
    files = world.boot2.files()
    assert files["checksum.orba"] == OLD_BOOT["checksum.orba"]
    assert files["zImage"] == NEW["zImage"]
    assert not world.exists("/tmp/checksum.orba.tmp")
    assert not run.logged("checksum generated by")


def test_restore_puts_every_saved_file_back(world):
    run = image(world, "m2", "init", "backup", "install", "restore", "u2")
    ops = by_op(run)
    assert (ops["install"], ops["restore"]) == (["0"], ["0"]), run
    # hda1.tgz was neither saved nor installed: there is nothing to undo, and that is no failure.
    assert world.boot2.files() == OLD_BOOT
    assert run.logged("Skip restoring [vendor]")
    assert run.logged("Copying file [/volume1/orbab@ckup/zImage] as [/tmp/bootmnt/zImage], result[0]")


def test_restore_tries_every_row_and_names_the_one_that_failed(world):
    run = image(world, "m2", "init", "backup", "install", "u2")
    assert by_op(run)["install"] == ["0"], run
    saved = world.path("/volume1/orbab@ckup/rd.gz")
    saved.unlink()
    saved.mkdir()   # cp refuses a directory
    (saved / "x").write_text("x")
    run = image(world, "m2", "init", "restore", "u2")
    assert by_op(run)["restore"] == ["-1"]
    assert run.logged("Restore [rd.gz] fail, remove it from orbaboot")
    # The copy's status as a shell's caller sees it: cp's exit status 1 in the second byte.
    assert run.logged("Copying file [/volume1/orbab@ckup/rd.gz] as [/tmp/bootmnt/rd.gz], result[256]")
    files = world.boot2.files()
    assert files["rd.gz"] == NEW["rd.gz"]
    assert {k: files.get(k) for k in ("zImage", "grub_cksum.orba", "VERSION", "updater", "checksum.orba")} == {
        k: OLD_BOOT[k] for k in ("zImage", "grub_cksum.orba", "VERSION", "updater", "checksum.orba")}


def test_init_requires_the_kernel_ramdisk_and_grub_sums(world):
    world.path("/patch/rd.gz").unlink()
    run = image(world, "m2", "init", "u2")
    assert by_op(run)["init"] == ["-1"]
    assert run.logged("Lake of rd.gz for upgrade")


def test_backup_of_a_required_file_the_partition_lacks_fails(world):
    world.boot_partition(2, files={k: v for k, v in OLD_BOOT.items() if k != "zImage"}, size_kb=2048)
    world.write("/patch/vender", b"vendor data")   # optional, and absent from the partition: no failure
    run = image(world, "m2", "init", "backup", "u2")
    assert by_op(run)["backup"] == ["-1"]
    assert run.logged("fail to backup images. cp -f /tmp/bootmnt/zImage /volume1/orbab@ckup")
    world.boot_partition(2, files=OLD_BOOT, size_kb=2048)
    run = image(world, "m2", "init", "table", "backup", "u2")
    assert by_op(run)["backup"] == ["0"]
    assert "vendor=1" in by_op(run)["table"][0]


def test_names_with_shell_characters_stay_names(world):
    # The volume reaches the copy commands as an argument, never as shell text.
    volume = "/volume1/a b;touch x"
    world.path(volume).mkdir(parents=True)
    run = image(world, "volume:" + volume, "m2", "init", "backup", "install", "restore", "u2")
    ops = by_op(run)
    assert (ops["backup"], ops["install"], ops["restore"]) == (["0"], ["0"], ["0"]), run
    assert world.path(volume + "/orbab@ckup/zImage").read_bytes() == OLD_BOOT["zImage"]
    assert not world.exists("/patch/x")
    assert world.boot2.files() == OLD_BOOT


@pytest.mark.parametrize("breakage, expected", [
    ("no checksum line", "-1"),
    ("no system unique", "8"),
    ("no patch version", "7"),
])
def test_install_failures(world, breakage, expected):
    if breakage == "no checksum line":
        listing = world.read("/patch/checksum.orba").decode().splitlines(keepends=True)
        world.write("/patch/checksum.orba", "".join(l for l in listing if " rd.gz " not in l))
    elif breakage == "no system unique":
        world.orbainfo({"os_name": "JXM"})
    else:
        world.path("/patch/VERSION").write_bytes(b"")
    run = image(world, "m2", "init", "install", "u2")
    assert by_op(run)["install"] == [expected], run
    if breakage == "no checksum line":
        assert run.logged("Fail to get checksum. [")


def test_verify_fails_on_a_list_that_does_not_match(world):
    run = image(world, "m2", "verify:/tmp/bootmnt", "u2")
    assert by_op(run)["verify:/tmp/bootmnt"] == ["-1"]
    assert any(l.message.startswith("ORBABootVerifyPatch(") and l.message.endswith("fail to copy checksum file.")
               for l in run.syslog), run


def test_remove_boot_file_mounts_removes_and_releases(world):
    world.boot_partition(2, files={**OLD_BOOT, "i211Tools.tgz": b"tools", "stuck/inside": b"x"}, size_kb=2048)
    run = image(world, "remove:i211Tools.tgz", "remove:realtek-r8168-pg-tools.txz", "remove:stuck", "sem", "flag")
    ops = by_op(run)
    assert (ops["remove:i211Tools.tgz"], ops["remove:realtek-r8168-pg-tools.txz"]) == (["0"], ["0"]), run
    # rm -f refuses a directory: exit status 1, reported as the wait status 256.
    assert ops["remove:stuck"] == ["256"]
    assert run.logged("Failed to remove file:/tmp/bootmnt/stuck, Err[1]")
    assert (ops["sem"], ops["flag"]) == (["1"], ["[0]"])
    assert "i211Tools.tgz" not in world.boot2.files()


def test_remove_boot_file_without_the_partition_fails(world):
    world.remove_partition("/dev/orbaboot2")
    run = image(world, "remove:i211Tools.tgz", "sem")
    assert by_op(run) == {"remove:i211Tools.tgz": ["-1"], "sem": ["1"]}
    assert run.logged("Failed to mount boot partition")


def test_system_root_is_mounted_once_and_unmounted(world):
    world.system_partition(files={"etc.defaults/VERSION": "buildnumber=1\n"}, size_mb=8)
    run = image(world, "rootmount:/dev/sda1", "rootmount:/dev/sda1", "unmount:/tmpRoot", "unmount:/tmpRoot",
                "rootmount:/dev/sdz9")
    ops = by_op(run)
    assert ops["rootmount:/dev/sda1"] == ["0", "0"], run
    assert run.logged("already mounted. dev=/dev/sda1, path=/tmpRoot")
    assert ops["unmount:/tmpRoot"][0] == "0" and ops["unmount:/tmpRoot"][1] != "0"
    assert ops["rootmount:/dev/sdz9"] != ["0"]
    assert run.logged("mount root partition failed. devPath=/dev/sdz9, path=/tmpRoot")
