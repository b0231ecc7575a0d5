"""Bad and hostile input to the upgrade: a crafted patch, odd system files, links planted at the fixed
/tmp names, an odd volume argument, a full boot partition, malformed sfdisk output. Whatever the input,
the run ends with the exit code of the step that refuses it, no sanitizer report, the boot partition holding the old bytes (or
the new ones after a success), and nothing outside its places touched."""

import lzma
import os
import subprocess

import pytest

import upgrade_world as world

UPDATER = "/patch/updater"
SANITIZER_MARKS = (b"AddressSanitizer", b"LeakSanitizer", b"runtime error:", b"UndefinedBehaviorSanitizer")


def sound(run, code):
    """The run ended by itself with that exit code and without a sanitizer report."""
    assert not run.timed_out, run
    assert not any(mark in run.stderr for mark in SANITIZER_MARKS), run
    assert run.exit == code, run


def untouched(sb):
    assert sb.boot2.files() == sb.boot2.files_before()


def consistent(sb, run):
    """A success installed the whole new set; anything else left the old one."""
    if run.exit == 0:
        assert sb.boot2.files() == world.expected_boot2()
    else:
        untouched(sb)


def patch_version(sb, text):
    sb.write("/patch/VERSION", text)


def version_text(**changes):
    values = {k: v for k, v in dict(world.PATCH_VERSION, **changes).items() if v is not None}
    return "".join(f'{k}="{v}"\n' for k, v in values.items())


# ------------------------------------------------------------------------------ the patch's VERSION

# 7: the patch's version record cannot be read or holds no usable version (a value too long for its
# buffer, a build number that is 0 as a number); 9: no usable "unique"; 10: a build that is not newer.
PATCH_VERSIONS = [
    ("buildnumber missing", version_text(buildnumber=None), 7),
    ("buildnumber empty", version_text(buildnumber=""), 7),
    ("buildnumber not a number", version_text(buildnumber="abc"), 7),
    ("buildnumber overlong", version_text(buildnumber="9" * 4000), 7),
    ("buildnumber negative", version_text(buildnumber="-42300"), 10),
    ("unique overlong", version_text(unique=world.MODEL + "x" * 5000), 9),
    ("unique with a newline", version_text(unique=world.MODEL + "\nbuildnumber=\"1"), 10),  # build 1 is read first
    ("majorversion overlong", version_text(majorversion="7" * 300), 7),
    ("extractsize huge", version_text(extractsize="9" * 40), 7),
    ("a NUL inside", version_text().replace('buildnumber="42300"', 'buildnumber="42\x00300"'), 7),
    ("empty file", "", 7),
    ("no line end and no quotes", "unique=" + world.MODEL, 7),
]


@pytest.mark.parametrize("text, code", [c[1:] for c in PATCH_VERSIONS], ids=[c[0] for c in PATCH_VERSIONS])
def test_bad_patch_version_is_refused_by_the_analysis(sandbox, text, code):
    sb = world.ordinary(sandbox)
    patch_version(sb, text)
    run = sb.run([UPDATER])
    sound(run, code)
    assert world.progress(sb) == f"A:-{code}"
    untouched(sb)


ODD_BUT_READABLE = [
    ("CR line ends and a key given twice", version_text().replace("\n", "\r\n") + 'buildnumber="1"\n'),
    ("a one-megabyte line first", "x" * (1 << 20) + "\n" + version_text()),
    ("extractsize not a number", version_text(extractsize="lots")),
]


@pytest.mark.parametrize("text", [c[1] for c in ODD_BUT_READABLE], ids=[c[0] for c in ODD_BUT_READABLE])
def test_odd_patch_version_is_still_read(sandbox, text):
    sb = world.ordinary(sandbox)
    patch_version(sb, text)
    run = sb.run([UPDATER])
    sound(run, 0)
    consistent(sb, run)


@pytest.mark.parametrize("kind", ["directory", "fifo", "link outside"])
def test_patch_version_that_is_not_a_file(sandbox, kind):
    sb = world.ordinary(sandbox)
    path = sb.path("/patch/VERSION")
    path.unlink()
    if kind == "directory":
        path.mkdir()
    elif kind == "fifo":
        os.mkfifo(path)
    else:
        sb.write("/etc/secret", version_text())
        path.symlink_to("/etc/secret")
    run = sb.run([UPDATER], timeout=600)
    # Read for the analysis, but no file of the patch for the boot partition.
    sound(run, 19 if kind == "link outside" else 7)
    untouched(sb)


# --------------------------------------------------------------------------- the system's VERSION

SYSTEM_VERSIONS = [
    ("buildnumber not a number", dict(world.SYSTEM_VERSION, buildnumber="abc")),
    ("buildnumber overlong", dict(world.SYSTEM_VERSION, buildnumber="4" * 5000)),
    ("buildnumber empty", dict(world.SYSTEM_VERSION, buildnumber="")),
    ("majorversion overlong", dict(world.SYSTEM_VERSION, majorversion="7" * 300)),
]


@pytest.mark.parametrize("values", [c[1] for c in SYSTEM_VERSIONS], ids=[c[0] for c in SYSTEM_VERSIONS])
def test_bad_system_version_is_refused_by_the_analysis(sandbox, values):
    sb = world.ordinary(sandbox)
    sb.version(values)
    run = sb.run([UPDATER])
    sound(run, 6)
    assert world.progress(sb) == "A:-6"
    untouched(sb)


def test_overlong_system_product_version_is_no_fault(sandbox):
    sb = world.ordinary(sandbox)
    sb.version(dict(world.SYSTEM_VERSION, productversion="7." * 3000))
    run = sb.run([UPDATER])
    sound(run, 0)
    consistent(sb, run)


# ----------------------------------------------------------------------------- the checksum list

def lines(*names, boot=world.NEW_BOOT):
    return "".join(world.checksum_line(n, boot[n]) for n in names)


CHECKSUM_LISTS = [
    ("omits rd.gz", lines("zImage", "grub_cksum.orba")),
    ("omits grub_cksum.orba", lines("zImage", "rd.gz")),
    ("rd.gz only as ../rd.gz", lines("zImage", "grub_cksum.orba") + lines("rd.gz").replace(" rd.gz ", " ../rd.gz ")),
    ("rd.gz only as an absolute name", lines("zImage", "grub_cksum.orba")
     + lines("rd.gz").replace(" rd.gz ", " /patch/rd.gz ")),
    ("rd.gz only with shell text", lines("zImage", "grub_cksum.orba")
     + lines("rd.gz").replace(" rd.gz ", " rd.gz;touch${IFS}/etc/pwned ")),
    ("a 100 KB line", "9" * 100000 + " 1 rd.gz 1 1\n" + lines("zImage", "grub_cksum.orba")),
    ("empty", ""),
]


@pytest.mark.parametrize("text", [c[1] for c in CHECKSUM_LISTS], ids=[c[0] for c in CHECKSUM_LISTS])
def test_checksum_list_without_a_usable_line_for_a_boot_file_restores_the_old_files(sandbox, text):
    sb = world.ordinary(sandbox)
    sb.write("/patch/checksum.orba", text)
    run = sb.run([UPDATER])
    sound(run, 16)
    assert world.progress(sb) == "P:-16"
    untouched(sb)
    assert not sb.exists("/etc/pwned")


# ------------------------------------------------------------------------------------ patch files

def make_odd(sb, name, kind):
    path = sb.path(f"/patch/{name}")
    if path.exists() or path.is_symlink():
        path.unlink()
    if kind == "directory":
        path.mkdir()
        (path / "inner").write_bytes(b"inner")
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "dangling link":
        path.symlink_to("/nonexistent/file")


@pytest.mark.parametrize("name", ["zImage", "rd.gz", "vender"])
@pytest.mark.parametrize("kind", ["directory", "fifo", "dangling link"])
def test_patch_boot_file_that_is_not_a_file_fails_without_harm(sandbox, name, kind):
    sb = world.ordinary(sandbox)
    make_odd(sb, name, kind)
    run = sb.run([UPDATER], timeout=600)
    if kind == "dangling link" and name == "vender":
        sound(run, 0)  # an optional file that is not there
        consistent(sb, run)
        return
    sound(run, 19)  # the boot-file table cannot be filled
    assert world.progress(sb) == "P:-19"
    untouched(sb)


@pytest.mark.parametrize("target", ["/etc/secret", "../etc/secret", "inner/rd.gz"],
                         ids=["absolute out", "relative out", "inside the patch"])
def test_patch_boot_file_linked_outside_the_patch_is_not_installed(sandbox, target):
    sb = world.ordinary(sandbox)
    sb.write("/etc/secret", world.NEW_BOOT["rd.gz"])  # even with the bytes the list vouches for
    sb.write("/patch/inner/rd.gz", world.NEW_BOOT["rd.gz"])
    sb.path("/patch/rd.gz").unlink()
    sb.path("/patch/rd.gz").symlink_to(target)
    run = sb.run([UPDATER, "-r", "/volume1"])
    if target.startswith("inner"):
        sound(run, 0)
        assert sb.boot2.files()["rd.gz"] == world.NEW_BOOT["rd.gz"]
    else:
        sound(run, 19)
        assert run.logged("failed to stat file rd.gz")
        untouched(sb)


# -------------------------------------------------------------------------------------- the volume

@pytest.mark.parametrize("volume", ["", "volume1", "-rf", "/volume1/../etc", "/volume1/a b;touch /etc/pwned"],
                         ids=["empty", "relative", "option-like", "dot-dot", "shell text"])
def test_odd_volume_arguments_touch_nothing_outside(sandbox, volume):
    sb = world.ordinary(sandbox)
    run = sb.run([UPDATER, "-v", volume], timeout=600)
    sound(run, 0)  # the volume is only where the backup and the staged files go
    assert not sb.exists("/etc/pwned")
    assert sb.boot2.files() == world.expected_boot2()


@pytest.mark.parametrize("volume", ["volume1", "-rf"], ids=["relative", "option-like"])
def test_backup_folder_of_a_relative_volume_is_removed_where_it_was_made(sandbox, volume):
    sb = world.ordinary(sandbox)
    # A folder of that name at the root is someone else's: only the one made for this run goes.
    sb.write("/volume1/orbab@ckup/keep", b"not the updater's\n")
    run = sb.run([UPDATER, "-v", volume])
    sound(run, 0)
    assert sb.boot2.files() == world.expected_boot2()
    assert not sb.exists(f"/patch/{volume}/orbab@ckup")
    assert sb.read("/volume1/orbab@ckup/keep") == b"not the updater's\n"


def test_backup_folder_planted_as_a_link_is_not_written_through(sandbox):
    sb = world.ordinary(sandbox)
    sb.path("/etc/target").mkdir()
    sb.path("/volume1/orbab@ckup").symlink_to("/etc/target")
    # Make the install fail, so that the restore reads the backup back.
    sb.write("/patch/checksum.orba", lines("zImage", "grub_cksum.orba"))
    run = sb.run([UPDATER])
    sound(run, 15)
    assert run.logged("fail to create orbab@ckup.")
    assert list(sb.path("/etc/target").iterdir()) == []
    untouched(sb)


# ------------------------------------------------------------------------------- the boot partition

def test_full_boot_partition_restores_every_old_file(sandbox):
    # The new kernel is smaller and the new ramdisk larger than the old ones: the install runs out of
    # space on the ramdisk. Putting the larger old kernel back while the partial new ramdisk still
    # fills the partition runs out of space too, unless the restore tries again once the rest is back.
    old = {"zImage": os.urandom(400 * 1024), "rd.gz": os.urandom(400 * 1024),
           "grub_cksum.orba": b"old grub checksums\n"}
    new = {"zImage": os.urandom(50 * 1024), "rd.gz": os.urandom(1000 * 1024),
           "grub_cksum.orba": b"new grub checksums\n"}
    sb = world.ordinary(sandbox, old_boot=old, boot2_kb=1024)
    world.write_patch(sb, boot=new)
    run = sb.run([UPDATER])
    sound(run, 16)
    assert run.logged("failed to install images")
    assert run.logged("no room for [/tmp/bootmnt/rd.gz] beside the file there, replacing it"), \
        "the fixture no longer fills the partition"
    untouched(sb)


# 15: the backup runs out of room; 16: the backup fits and the install fails.
@pytest.mark.parametrize("volume_kb, code", [(8, 15), (12, 15), (16, 15), (20, 15), (24, 16)])
def test_volume_too_full_for_the_backup_never_costs_a_boot_file(sandbox, volume_kb, code):
    # tmpfs counts whole pages, and the backup's record of the partition's files and its mark take one
    # each: up to 20 KB the backup runs out of room (at 20 KB for the mark alone), 24 KB hold it all. The install then fails (the patch's list lacks grub_cksum.orba) and the
    # rollback must find a whole copy of every file it puts back.
    sb = sandbox
    sb.volume_size(volume_kb)
    world.ordinary(sb)
    sb.write("/patch/checksum.orba", lines("zImage", "rd.gz"))
    run = sb.run([UPDATER])
    sound(run, code)
    assert world.progress(sb) == f"P:-{code}"
    untouched(sb)


# The backup refuses the linked rd.gz (15); a group update saves nothing and replaces the link (0).
@pytest.mark.parametrize("argv, code", [([], 15), (["-r", "/volume1"], 15), (["-g"], 0)],
                         ids=["ordinary", "small", "group"])
def test_links_on_the_boot_partition_are_never_written_through(sandbox, tmp_path, argv, code):
    # rd.gz on the partition is a link out of it, and so is a stale saved copy in the backup folder.
    folder = tmp_path / "boot"
    folder.mkdir()
    old = {k: v for k, v in world.OLD_BOOT.items() if k != "rd.gz"}
    old["checksum.orba"] = world.checksum_list({k: v for k, v in old.items() if k != "vendor"},
                                               header=False).encode()
    for name, data in old.items():
        (folder / name).write_bytes(data)
    (folder / "rd.gz").symlink_to("/etc/victim")
    sb = world.ordinary(sandbox)
    sb.boot_partition(2, folder=folder, size_kb=4096)
    sb.write("/etc/victim", b"precious\n")
    sb.write("/etc/victim2", b"precious\n")
    sb.path("/volume1/orbab@ckup").mkdir()
    sb.path("/volume1/orbab@ckup/zImage").symlink_to("/etc/victim2")
    run = sb.run([UPDATER] + argv)
    sound(run, code)
    assert sb.read("/etc/victim") == b"precious\n"
    assert sb.read("/etc/victim2") == b"precious\n"
    files = sb.boot2.files()
    if run.exit:
        assert files == sb.boot2.files_before()
    else:
        assert files["rd.gz"] == world.NEW_BOOT["rd.gz"] and files["zImage"] == world.NEW_BOOT["zImage"]


def test_read_only_boot_partition_fails_before_anything_changes(sandbox):
    sb = world.ordinary(sandbox)
    subprocess.run(["tune2fs", "-O", "read-only", str(sb.boot2.image)], check=True, capture_output=True)
    run = sb.run([UPDATER])
    sound(run, 21)
    assert run.logged("Failed to mount boot partition")
    untouched(sb)
    assert not sb.exists("/volume1/orbab@ckup")


@pytest.mark.parametrize("name", ["rd.gz", "grub_cksum.orba"])
def test_boot_partition_with_a_directory_for_a_boot_file(sandbox, name):
    old = dict(world.OLD_BOOT)
    old.pop(name, None)
    old[f"{name}/inner"] = b"inner"
    sb = world.ordinary(sandbox, old_boot=old)
    run = sb.run([UPDATER], timeout=600)
    sound(run, 15)  # a folder cannot be saved
    assert world.progress(sb) == "P:-15"
    untouched(sb)


@pytest.mark.parametrize("link", ["EFI", "EFI/boot", "EFI/boot/OrbaBootLoader.conf"])
def test_links_on_the_factory_partition_are_never_written_through(sandbox, tmp_path, link):
    folder = tmp_path / "p1"
    (folder / "EFI/boot").mkdir(parents=True)
    (folder / "EFI/boot/grub.conf").write_bytes(b"grub\n")
    (folder / "GRUB_VER").write_bytes(b'GRUB_VERSION="3"\n')
    target = folder / link
    if target.is_dir():
        for inner in sorted(target.rglob("*"), reverse=True):
            inner.unlink() if inner.is_file() else inner.rmdir()
        target.rmdir()
    target.symlink_to("/etc/outside" if link != "EFI/boot/OrbaBootLoader.conf" else "/etc/victim")
    sb = sandbox
    sb.version({"buildnumber": "42218"})
    sb.kernel("orba_hw_version", "JX3600")
    sb.kernel("orba_install_flag", "0")
    sb.boot_partition(1, folder=folder, size_kb=1024)
    conf = b"menuentry 'JXM' { linux /zImage }\n"
    sb.write("/patch/OrbaBootLoader.conf", conf)
    sb.write("/patch/GRUB_VER", b'GRUB_VERSION="4"\n')
    sb.write("/patch/checksum.orba", world.checksum_list({"OrbaBootLoader.conf": conf}))
    sb.write("/etc/victim", b"precious\n")
    sb.path("/etc/outside").mkdir()
    run = sb.run([UPDATER, "-f", "/patch"])
    assert sb.read("/etc/victim") == b"precious\n"
    assert list(sb.path("/etc/outside").iterdir()) == []
    if link == "EFI/boot/OrbaBootLoader.conf":
        sound(run, 0)
        assert sb.boot1.files()["EFI/boot/OrbaBootLoader.conf"] == conf
    else:
        sound(run, 255)  # -1 after five failed tries
        assert run.logged("is not a folder of the partition")


@pytest.mark.parametrize("link", ["rd.gz", "EFI/boot/grub.conf", "EFI"])
def test_group_copy_to_partition_1_never_writes_through_a_link(sandbox, tmp_path, link):
    folder = tmp_path / "p1"
    (folder / "EFI/boot").mkdir(parents=True)
    if link == "EFI":
        (folder / "EFI/boot").rmdir()
        (folder / "EFI").rmdir()
        (folder / "EFI").symlink_to("/etc/outside")
    else:
        (folder / link).symlink_to("/etc/victim")
    sb = world.ordinary(sandbox)
    sb.boot_partition(1, folder=folder, size_kb=1024)
    sb.write("/etc/victim", b"precious\n")
    sb.path("/etc/outside/boot").mkdir(parents=True)
    sb.write("/patch/.update_orbaboot1", b"")
    sb.write("/patch/grub.conf", b"new grub conf\n")
    run = sb.run([UPDATER, "-g"])
    assert sb.read("/etc/victim") == b"precious\n"
    assert list(sb.path("/etc/outside/boot").iterdir()) == []
    if link == "EFI":
        sound(run, 21)
        assert run.logged("Failed to update rd.gz on orbaboot1")
    else:
        sound(run, 0)
        files = sb.boot1.files()
        assert files["rd.gz"] == world.NEW_BOOT["rd.gz"]
        assert files["EFI/boot/grub.conf"] == b"new grub conf\n"


@pytest.mark.parametrize("volume_kb, link, staged", [
    (20000, "checksum.orba", "OrbaUpgrade.tar.gz"),
    (200000, "OrbaUpgrade.tar", "OrbaUpgrade.tar"),
], ids=["list of the moved archive", "unpacked archive"])
def test_staging_never_writes_through_a_link_on_the_volume(sandbox, volume_kb, link, staged):
    sandbox.volume_size(volume_kb)  # 20000 KB: no room to unpack, the archive is moved as it is
    sb = world.ordinary(sandbox)
    world.write_patch(sb, extra={"hda1.tgz": lzma.compress(b"system tree\n" * 1000, format=lzma.FORMAT_XZ)})
    sb.write("/etc/victim", b"precious\n")
    sb.path(f"/volume1/{link}").symlink_to("/etc/victim")
    run = sb.run([UPDATER])
    sound(run, 0)
    assert sb.read("/etc/victim") == b"precious\n"
    assert not sb.path(f"/volume1/{link}").is_symlink()
    assert sb.read("/volume1/checksum.orba").split()[2] == staged.encode()


# ---------------------------------------------------------------------------- fixed names in /tmp

TMP_NAMES = ["/tmp/update.progress", "/tmp/update.message", "/tmp/checksum.orba.tmp", "/tmp/cksum.tmp",
             "/tmp/checksum.orba.recover", "/tmp/.@DDPGDUMP.sh", "/tmp/checksum.orba.boot1"]


def test_links_planted_at_the_fixed_tmp_names_are_not_followed(sandbox):
    sb = world.ordinary(sandbox)
    victims = {}
    for i, name in enumerate(TMP_NAMES):
        victim = f"/etc/victim{i}"
        sb.write(victim, b"precious\n")
        sb.path(name).symlink_to(victim)
        victims[victim] = name
    run = sb.run([UPDATER])
    sound(run, 0)
    assert sb.boot2.files() == world.expected_boot2()
    for victim in victims:
        assert sb.read(victim) == b"precious\n", victims[victim]


@pytest.mark.parametrize("argv, code", [([], 0), (["-k", "foo"], 255)], ids=["upgrade", "bad option"])
def test_update_log_planted_as_a_link_is_not_written_through(sandbox, argv, code):
    sb = world.ordinary(sandbox)
    sb.write("/etc/victim", b"precious\n")
    sb.path("/var/log/orbaupdate.log").symlink_to("/etc/victim")
    run = sb.run([UPDATER] + argv)
    sound(run, code)
    assert sb.read("/etc/victim") == b"precious\n"
    assert sb.path("/var/log/orbaupdate.log").is_symlink()
    consistent(sb, run)


def test_message_file_planted_as_a_link_on_a_refusal(sandbox):
    sb = world.ordinary(sandbox)
    sb.write("/etc/victim", b"precious\n")
    sb.path("/tmp/update.message").symlink_to("/etc/victim")
    sb.version(dict(world.SYSTEM_VERSION, majorversion="6", minorversion="0", buildnumber="7300"))
    run = sb.run([UPDATER])
    sound(run, 20)
    assert sb.read("/etc/victim") == b"precious\n"
    untouched(sb)


@pytest.mark.parametrize("kind", ["link to a folder", "file"])
def test_boot_mount_point_planted(sandbox, kind):
    # What stands at the mount point goes and root's own folder is made there (test_fixed_names.py
    # has the table): the partition is never mounted through the link.
    sb = world.ordinary(sandbox)
    if kind == "file":
        sb.write("/tmp/bootmnt", b"x")
    else:
        sb.path("/etc/target").mkdir()
        sb.path("/tmp/bootmnt").symlink_to("/etc/target")
    run = sb.run([UPDATER])
    sound(run, 0)
    assert sb.boot2.files() == world.expected_boot2()
    if kind != "file":
        assert list(sb.path("/etc/target").iterdir()) == []


def test_checksum_tmp_planted_as_a_folder(sandbox):
    sb = world.ordinary(sandbox)
    sb.path("/tmp/checksum.orba.tmp").mkdir()
    run = sb.run([UPDATER])
    sound(run, 0)
    assert sb.boot2.files() == world.expected_boot2()


# ---------------------------------------------------------------------------------------- sfdisk

SFDISK = [
    ("empty", "", ""),
    ("garbage", "no partitions here\n", "\x01\x02\n"),
    ("huge numbers", "/dev/sda1 2048 99999999999999999999999 99999999999999999999999 fd\n", world.DATA_PARTITION_LINE),
    ("negative size", "/dev/sda1 2048 4982527 -4980480 fd\n", world.DATA_PARTITION_LINE),
    ("too few fields", "/dev/sda1 2048\n", "/dev/sda3\n"),
    ("a long line", "/dev/sda1 " + "1" * 100000 + "\n", world.DATA_PARTITION_LINE),
]


@pytest.mark.parametrize("system_line, data_line", [c[1:] for c in SFDISK], ids=[c[0] for c in SFDISK])
def test_malformed_sfdisk_output_is_refused(sandbox, system_line, data_line):
    sb = world.ordinary(sandbox)
    world.sfdisk(sb, system_line=system_line, data_line=data_line)
    run = sb.run([UPDATER])
    sound(run, 16)  # a system partition that cannot be measured is too small
    assert world.progress(sb) == "A:-16"
    untouched(sb)
