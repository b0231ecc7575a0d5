"""Staging on a volume that an earlier run already staged on: a rollback gives back what that run
staged, a later run replaces it whole. Also the volume named like an option, checksum-list lines of
any length read alike by the install and the verification, and the staging's wait for xz."""

import fnmatch
import lzma
import os

import pytest

import upgrade_world as world

UPDATER = "/patch/updater"
TREE_1 = b"system tree of 7.2\n" * 40000
TREE_2 = b"system tree of 7.3\n" * 40000
ARCHIVE_1 = lzma.compress(TREE_1, format=lzma.FORMAT_XZ)
ARCHIVE_2 = lzma.compress(TREE_2, format=lzma.FORMAT_XZ)
REQUIRED_KB = 100000 + 2000 + 10 + 10 + 10240  # the world's four unpacked sizes and the reserve


def staged(sb):
    """Every name on the volume (folders with their files), the set-aside copies included."""
    root = sb.path("/volume1")
    return {str(p.relative_to(root)): (p.read_bytes() if p.is_file() else None)
            for p in sorted(root.rglob("*")) if p.name != "orbab@ckup" and "orbab@ckup" not in p.parts}


def list_names(sb, name):
    """The volume's checksum list names the archive name and the verification accepts it."""
    lines = sb.read("/volume1/checksum.orba").decode().splitlines()
    assert [line.split()[2] for line in lines] == [name]
    run = sb.probe("cksumdir", "/volume1", "0")
    assert run.stdout.decode().strip() == "0x0000", run


# ------------------------------------------------------------------------- a second run, rolled back

def test_rolled_back_second_run_keeps_what_the_first_run_staged(sandbox):
    sb = world.ordinary(sandbox)
    world.write_patch(sb, extra={"hda1.tgz": ARCHIVE_1, "packages/pkg.spk": b"package 1"})
    first = sb.run([UPDATER])
    assert first.exit == 0, first
    boot_after_first = sb.boot2.files()
    volume_after_first = staged(sb)
    assert volume_after_first["OrbaUpgrade.tar"] == TREE_1

    # The same patch again, before the reboot; this time the BIOS step fails and the run rolls back.
    sb.write("/patch/bios.ROM", b"rom")
    second = sb.run([UPDATER])
    assert second.exit == 21, second
    assert second.logged("fail to upgrade BIOS")
    # The boot partition is back to the first run's new system, and so is the volume.
    assert sb.boot2.files() == boot_after_first
    assert staged(sb) == volume_after_first
    list_names(sb, "OrbaUpgrade.tar")


@pytest.mark.parametrize("first_options, volume_kb, first_name", [
    ([], REQUIRED_KB + 20000, "OrbaUpgrade.tar"),
    ([], 20000, "OrbaUpgrade.tar.gz"),
], ids=["decompressed", "moved"])
def test_failed_staging_gives_back_the_archive_and_list_it_replaced(sandbox, first_options, volume_kb, first_name):
    sandbox.volume_size(volume_kb)
    sb = world.ordinary(sandbox)
    world.write_patch(sb, extra={"hda1.tgz": ARCHIVE_1, "indexdb.txz": b"index 1"})
    first = sb.run([UPDATER] + first_options)
    assert first.exit == 0, first
    volume_after_first = staged(sb)
    assert volume_after_first[first_name] == (TREE_1 if first_name == "OrbaUpgrade.tar" else ARCHIVE_1)

    # A newer patch whose archive xz cannot unpack: the staging fails after it cleared the way.
    world.write_patch(sb, extra={"hda1.tgz": b"not an xz stream", "indexdb.txz": b"index 2"})
    second = sb.run([UPDATER, "-x"])
    assert second.exit == 26, second
    assert second.logged("Fail to move/extract hda1 and packages!!")
    assert staged(sb) == volume_after_first
    list_names(sb, first_name)
    assert sb.read("/patch/hda1.tgz") == b"not an xz stream"


def test_second_run_replaces_the_first_runs_archive_and_packages_whole(sandbox):
    sandbox.volume_size(20000)
    sb = world.ordinary(sandbox)
    world.write_patch(sb, extra={"hda1.tgz": ARCHIVE_1, "packages/old.spk": b"package 1",
                                 "sas_fw_upgrade_tool/tool.sh": b"tool 1"})
    first = sb.run([UPDATER])  # no room: the archive is moved
    assert first.exit == 0, first
    assert sb.read("/volume1/OrbaUpgrade.tar.gz") == ARCHIVE_1

    world.write_patch(sb, extra={"hda1.tgz": ARCHIVE_2, "packages/new.spk": b"package 2",
                                 "sas_fw_upgrade_tool/tool.sh": b"tool 2"})
    second = sb.run([UPDATER, "-x"])
    assert second.exit == 0, second
    # One archive, in the form the list names; the package folder is the new one, not the old one
    # with the new one inside it; nothing set aside is left.
    assert staged(sb) == {"OrbaUpgrade.tar": TREE_2, "checksum.orba": sb.read("/volume1/checksum.orba"),
                          "OrbaUpgradePackages": None, "OrbaUpgradePackages/new.spk": b"package 2",
                          "sas_fw_upgrade_tool": None, "sas_fw_upgrade_tool/tool.sh": b"tool 2"}
    list_names(sb, "OrbaUpgrade.tar")


# ------------------------------------------------------------------------- a volume named like an option

@pytest.mark.parametrize("volume_kb, archive_name", [
    (None, "OrbaUpgrade.tar"),
    (20000, "OrbaUpgrade.tar.gz"),  # no room: the archive is moved
], ids=["decompressed", "moved"])
def test_volume_named_like_an_option_gets_the_archive_and_images(sandbox, volume_kb, archive_name):
    if volume_kb is not None:
        sandbox.volume_size(volume_kb)
    sb = world.ordinary(sandbox)
    world.write_patch(sb, extra={"hda1.tgz": ARCHIVE_1, "packages/pkg.spk": b"package", "indexdb.txz": b"index",
                                 "orbahdpack_img.txz": b"hdpack", "sas_fw_upgrade_tool/tool.sh": b"tool"})
    # "-v -rf": the volume "-rf", relative to the patch folder the flow works in, is /volume1.
    os.symlink("/volume1", sb.path("/patch/-rf"))
    run = sb.run([UPDATER, "-v", "-rf"])
    assert run.exit == 0, run
    assert sb.read(f"/volume1/{archive_name}") == (TREE_1 if archive_name == "OrbaUpgrade.tar" else ARCHIVE_1)
    assert sb.read("/volume1/OrbaUpgradePackages/pkg.spk") == b"package"
    assert sb.read("/volume1/OrbaUpgradeIndexdb.txz") == b"index"
    assert sb.read("/volume1/OrbaUpgradeOrbahdpackImg.txz") == b"hdpack"
    assert sb.read("/volume1/sas_fw_upgrade_tool/tool.sh") == b"tool"
    list_names(sb, archive_name)


def test_move_file_takes_names_that_begin_with_a_dash_as_names(sandbox):
    # The move runs from "/": a relative name there is one under "/".
    run = sandbox.run(["/bin/sh", "-c", "echo new > /-n.db && echo old > /-i.db && "
                       "/probe/orba_probe movefile -n.db -i.db && cat /-i.db && test ! -e /-n.db"])
    assert run.exit == 0, run
    assert run.stdout == b"0\nnew\n"


# ------------------------------------------------------------------------- long checksum-list lines

def padded_line(name, data, length, tail=b""):
    """The list line of name padded with blanks to length characters (newline not counted), ending in tail."""
    line = world.checksum_line(name, data).rstrip("\n").encode()
    assert len(line) + len(tail) <= length
    return line + b" " * (length - len(line) - len(tail)) + tail + b"\n"


@pytest.mark.parametrize("length", [511, 512, 513, 5000])
def test_long_list_line_is_installed_and_verified_whole(sandbox, length):
    sb = world.ordinary(sandbox)
    boot = world.NEW_BOOT
    lines = {name: world.checksum_line(name, data).encode() for name, data in boot.items()}
    lines["zImage"] = padded_line("zImage", boot["zImage"], length)
    world.write_patch(sb, checksums=b"".join(lines.values()).decode())
    run = sb.run([UPDATER])
    assert run.exit == 0, run
    assert not run.logged("failed to verify images, retry 0")
    assert sb.boot2.read("checksum.orba") == lines["zImage"] + lines["rd.gz"] + lines["grub_cksum.orba"]
    assert sb.boot2.read("zImage") == boot["zImage"]


def test_header_text_inside_a_long_line_does_not_end_the_verification(sandbox):
    """A "#Orbacksum" with zImage's totals in the middle of zImage's line, where a reader of 512-byte
    pieces would start a new line: the lines after it must still be checked."""
    sb = world.ordinary(sandbox)
    boot = world.NEW_BOOT
    z = boot["zImage"]
    fake_header = f"#Orbacksum {len(z)} {len(z)} {sum(z[:4])}".encode()
    line = padded_line("zImage", z, 511 + len(fake_header), tail=fake_header)
    assert line.index(b"#") == 511
    bad_rd = world.checksum_line("rd.gz", boot["rd.gz"], crc=1).encode()
    world.write_patch(sb, checksums=(line + bad_rd + world.checksum_line("grub_cksum.orba",
                                                                           boot["grub_cksum.orba"]).encode()).decode())
    run = sb.run([UPDATER])
    assert run.exit == 21, run
    assert run.logged("failed to verify images, retry 4")
    assert sb.boot2.files() == sb.boot2.files_before()


# ------------------------------------------------------------------------- the wait for xz

def test_staging_goes_on_once_xz_has_ended(sandbox):
    # How soon is the wait's own matter (the unit test of the wait counts its pauses; `make bench`
    # shows the gap): here the order, xz's end first and then the package moves.
    sb = world.ordinary(sandbox)
    world.write_patch(sb, extra={"hda1.tgz": ARCHIVE_1, "packages/pkg.spk": b"package"})
    sb.tool("/usr/bin/xz", sh="head -c 4096 /dev/zero; echo xz-end >> /tmp/order")
    sb.bind("/.orba/real/bin/cp", os.path.realpath("/bin/cp"))
    sb.tool("/bin/cp", sh='case "$*" in *packages*) echo "packages copied" >> /tmp/order;; esac; '
                          'exec /.orba/real/bin/cp "$@"')
    run = sb.run([UPDATER, "-x"])
    assert run.exit == 0, run
    assert sb.read("/tmp/order").decode().splitlines() == ["xz-end", "packages copied"]


# ------------------------------------------------------------------------- a run killed while it staged

def killed_then_rerun(sb, between="", second=f"/bin/sh -c 'echo $$ > /run/.updater.pid; exec {UPDATER}'"):
    """The second run, which a stand-in kills through /run/.updater.pid (or the command line given
    kills otherwise), then (after its mount is cleared and the shell lines between) a third run: the
    output says "second N" and "third N"."""
    sb.write("/root/kill-and-rerun.sh", f"""
{second}
echo "second $?"
while grep -q " /tmp/bootmnt " /proc/mounts; do umount /tmp/bootmnt || exit 90; done
{between}
timeout 240 {UPDATER}
echo "third $?"
""")
    return sb.run(["/bin/sh", "/root/kill-and-rerun.sh"], timeout=600)


def killed_at(path, call, when=1):
    """The run under strace, killed at the program's when-th call of call on path (which the kill
    keeps from being made)."""
    return (f"ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /tmp/kill.trace -P {path} -e trace={call} "
            f"-e inject={call}:error=EIO:signal=KILL:when={when} {UPDATER}")

def test_run_killed_while_staging_leaves_the_earlier_archive_to_the_next_rollback(sandbox):
    sb = world.ordinary(sandbox)
    world.write_patch(sb, extra={"hda1.tgz": ARCHIVE_1})
    first = sb.run([UPDATER])
    assert first.exit == 0, first
    assert sb.read("/volume1/OrbaUpgrade.tar") == TREE_1

    # The second run is killed while xz writes the archive, a part of it at the staged name; the
    # third fails at the BIOS before it stages anything and rolls back.
    sb.bind("/.orba/real/usr/bin/xz", os.path.realpath("/usr/bin/xz"))
    sb.tool("/usr/bin/xz", sh='printf "cut sh"; kill -KILL "$(cat /run/.updater.pid)"; kill -KILL "$PPID"; exit 1')
    run = killed_then_rerun(sb, between="echo rom > /patch/bios.ROM")
    out = run.stdout.decode().split("\n")
    assert "second 137" in out and "third 21" in out, run
    assert run.logged("fail to upgrade BIOS")
    assert staged(sb) == {"OrbaUpgrade.tar": TREE_1, "checksum.orba": sb.read("/volume1/checksum.orba")}
    list_names(sb, "OrbaUpgrade.tar")


# Where the second run dies as it moves the archive onto the volume (the one call it never makes),
# and what it leaves there beside the earlier archive set aside.
MOVE_KILLS = {
    "at the move": ("/patch/hda1.tgz", "rename", 1, []),
    # Its reads: the quick sum's, the copy's, and the one that finds the end.
    "with the copy written beside the staged name": ("/patch/hda1.tgz", "read", 3, ["OrbaUpgrade.tar.gz.*"]),
    "with the copy staged and the patch's archive still there": ("/patch/hda1.tgz", "unlink", 1,
                                                                 ["OrbaUpgrade.tar.gz"]),
}


@pytest.mark.parametrize("moment", MOVE_KILLS)
def test_run_after_one_killed_while_staging_the_other_form_leaves_one_archive(sandbox, moment):
    sandbox.volume_size(20000)  # no room to unpack without -x
    sb = world.ordinary(sandbox)
    world.write_patch(sb, extra={"hda1.tgz": ARCHIVE_1})
    first = sb.run([UPDATER, "-x"])
    assert first.exit == 0, first
    assert sb.read("/volume1/OrbaUpgrade.tar") == TREE_1

    # The second run moves the archive instead: it has set the unpacked one aside when it is killed.
    # The third runs the same patch to its end; the fourth fails at the BIOS and rolls back.
    path, call, when, left = MOVE_KILLS[moment]
    run = killed_then_rerun(sb, second=killed_at(path, call, when), between="ls -A /volume1 > /tmp/left")
    out = run.stdout.decode().split("\n")
    assert "second 137" in out and "third 0" in out, run
    # Beside what it set aside:
    names = [n for n in sb.read("/tmp/left").decode().split()
             if not n.endswith(".previous") and n not in ("checksum.orba", "orbab@ckup")]
    assert len(names) == len(left) and all(map(fnmatch.fnmatch, names, left)), names
    after_third = {"OrbaUpgrade.tar.gz": ARCHIVE_1, "checksum.orba": sb.read("/volume1/checksum.orba")}
    assert staged(sb) == after_third, "nothing of the killed run is left beside the staged archive"
    assert not sb.exists("/patch/hda1.tgz")
    list_names(sb, "OrbaUpgrade.tar.gz")

    sb.write("/patch/bios.ROM", b"rom")
    fourth = sb.run([UPDATER])
    assert fourth.exit == 21, fourth
    assert staged(sb) == after_third
