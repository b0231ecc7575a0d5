"""The flash-device partition path's copies, verifications and tools, and the reboot-command
replacement, run through the probe: plain files and a loop device, recording stand-ins for dd, rm,
mkdir, cksum and cp, a fixture /sbin and a sleeping hardware event daemon."""

import os

import pytest

import fuse_world

PROBE = "/probe/orba_probe"
DATA = bytes(range(256)) * 40  # 10240 bytes


def probe(sb, *args, cwd="/"):
    run = sb.run([PROBE] + [str(a) for a in args], cwd=cwd)
    assert run.exit == 0, run
    return run.stdout.decode().strip()


def run_probe(sb, *args):
    return sb.run([PROBE] + [str(a) for a in args])


def progress(sb):
    text = sb.read("/tmp/update.progress")
    return None if text is None else text.decode().strip()


# ------------------------------------------------------------------------------ copy and verify

@pytest.mark.parametrize("chunk", [1000, 4096, 10240, 65536])
def test_copy_in_chunks_then_verify(sandbox, chunk):
    sandbox.write("/tmp/image", DATA)
    assert probe(sandbox, "flash_copy", "/tmp/image", "/volume1/copy", len(DATA), chunk, 2 * len(DATA)) \
        == f"0 {len(DATA)}"
    assert sandbox.read("/volume1/copy") == DATA
    assert progress(sandbox) == "P:80:"           # half the total: 60 + 40 / 2
    assert probe(sandbox, "flash_verify", "/tmp/image", "/volume1/copy", len(DATA), chunk, len(DATA)) \
        == f"0 {len(DATA)}"
    assert progress(sandbox) == "P:100:"


def test_copy_and_verify_on_a_loop_device(sandbox):
    sandbox.blank_device("/dev/mtdblock1", 64)
    sandbox.write("/tmp/image", DATA)
    assert probe(sandbox, "flash_copy", "/tmp/image", "/dev/mtdblock1", len(DATA), 4096, len(DATA)) \
        == f"0 {len(DATA)}"
    image = sandbox.partition_at("/dev/mtdblock1").image_bytes()
    assert image[:len(DATA)] == DATA and image[len(DATA):] == bytes(64 * 1024 - len(DATA))
    # The device is longer than the image: only the image's bytes are compared.
    assert probe(sandbox, "flash_verify", "/tmp/image", "/dev/mtdblock1", len(DATA), 4096, len(DATA)) \
        == f"0 {len(DATA)}"
    assert progress(sandbox) == "P:100:"


def test_verify_reports_the_first_difference(sandbox):
    sandbox.write("/tmp/a", DATA)
    sandbox.write("/tmp/b", DATA[:5000] + b"\xff" + DATA[5001:])
    run = run_probe(sandbox, "flash_verify", "/tmp/a", "/tmp/b", len(DATA), 4096, len(DATA))
    assert run.stdout.decode().strip() == "-1 4096"
    assert any("error at offset 0x5000" in line.text for line in run.syslog), run


def test_short_source_fails_the_copy(sandbox):
    sandbox.write("/tmp/image", DATA)
    run = run_probe(sandbox, "flash_copy", "/tmp/image", "/tmp/copy", len(DATA) + 1, 4096, len(DATA))
    assert run.stdout.decode().strip() == f"-1 {len(DATA)}"
    assert run.logged(f"read file [/tmp/image] only {len(DATA)} bytes, {len(DATA) + 1} bytes needed")
    run = run_probe(sandbox, "flash_verify", "/tmp/image", "/tmp/copy", len(DATA) + 1, 4096, len(DATA))
    assert run.stdout.decode().strip().startswith("-1")


def test_zero_total_writes_no_progress(sandbox):
    sandbox.write("/tmp/image", DATA)
    assert probe(sandbox, "flash_copy", "/tmp/image", "/tmp/copy", len(DATA), 4096, 0) == f"0 {len(DATA)}"
    assert probe(sandbox, "flash_verify", "/tmp/image", "/tmp/copy", len(DATA), 4096, 0) == f"0 {len(DATA)}"
    assert progress(sandbox) is None


def test_copy_does_not_write_through_a_planted_link(sandbox):
    sandbox.write("/tmp/image", DATA)
    sandbox.write("/etc/victim", b"keep")
    os.symlink("/etc/victim", sandbox.path("/tmp/copy"))
    assert probe(sandbox, "flash_copy", "/tmp/image", "/tmp/copy", len(DATA), 4096, 0).startswith("-1")
    assert sandbox.read("/etc/victim") == b"keep"


# ------------------------------------------------------------------------------ the tools' vectors

def test_cksum_runs_from_a_vector_and_reads_both_numbers(sandbox):
    sandbox.tool("/usr/bin/cksum", stdout="4294967295 10240 /tmp/a b\n")
    assert probe(sandbox, "flash_cksum", "/tmp/a b") == "0 4294967295 10240"
    assert [c.args for c in sandbox.tool_calls("/usr/bin/cksum")] == [["--", "/tmp/a b"]]


@pytest.mark.parametrize("stdout, exit", [("", 0), ("12\n", 0), ("x 3 f\n", 0), ("12 34 f\n", 1)],
                         ids=["nothing", "no size", "not a number", "failed"])
def test_cksum_failures(sandbox, stdout, exit):
    sandbox.tool("/usr/bin/cksum", stdout=stdout, exit=exit)
    assert probe(sandbox, "flash_cksum", "/tmp/a") == "-1 - -"


def test_backup_runs_rm_mkdir_and_dd_from_vectors(sandbox):
    for tool in ("/bin/rm", "/bin/mkdir", "/bin/dd"):
        sandbox.tool(tool)
    volume = '/volume1/"; touch /tmp/owned; "'
    assert probe(sandbox, "flash_backup", volume, "zImage=/dev/mtd1", "RedBoot Config=/dev/mtd2") == "0"
    backup = volume + "/b@ckup"
    assert [c.args for c in sandbox.tool_calls("/bin/rm")] == [["-rf", "--", backup]]
    assert [c.args for c in sandbox.tool_calls("/bin/mkdir")] == [["-p", "--", backup]]
    assert [c.args for c in sandbox.tool_calls("/bin/dd")] == [
        ["if=/dev/mtd1", f"of={backup}/mtd_zImage", "bs=16384"],
        ["if=/dev/mtd2", f"of={backup}/mtd_RedBoot Config", "bs=16384"]]
    assert sandbox.read("/tmp/owned") is None


def test_backup_stops_at_a_failed_dd(sandbox):
    sandbox.tool("/bin/rm")
    sandbox.tool("/bin/mkdir")
    sandbox.tool("/bin/dd", exit=1)
    assert probe(sandbox, "flash_backup", "/volume1", "a=/dev/mtd1", "b=/dev/mtd2") == "-1"
    assert len(sandbox.tool_calls("/bin/dd")) == 1


# ------------------------------------------------------------------------------ reboot commands

ORIGINAL = b"#!/bin/sh\necho original reboot\n"


def fixture_sbin(sb, tmp_path, halt=b"old halt", poweroff=b"old poweroff"):
    sbin = tmp_path / "sbin"
    sbin.mkdir()
    (sbin / "reboot").write_bytes(ORIGINAL)
    (sbin / "reboot").chmod(0o755)
    if halt is not None:
        (sbin / "halt").write_bytes(halt)
    if poweroff is not None:
        (sbin / "poweroff").write_bytes(poweroff)
    sb.bind("/sbin", sbin, writable=True)
    return sbin


def listing(sbin):
    out = {}
    for name in sorted(os.listdir(sbin)):
        p = sbin / name
        out[name] = ("->" + os.readlink(p)) if p.is_symlink() else p.read_bytes()
    return out


def test_replace_then_restore(sandbox, tmp_path):
    sbin = fixture_sbin(sandbox, tmp_path)
    updater = sandbox.run(["/bin/cat", "/patch/updater"]).stdout
    assert probe(sandbox, "reboot_replace", cwd="/patch") == "0"
    assert listing(sbin) == {"halt": ORIGINAL, "poweroff": ORIGINAL, "reboot": updater, "reboot.bak": ORIGINAL}
    # A second replacement keeps the saved original.
    assert probe(sandbox, "reboot_replace", cwd="/patch") == "0"
    assert (sbin / "reboot.bak").read_bytes() == ORIGINAL
    assert probe(sandbox, "reboot_restore") == "0"
    assert listing(sbin) == {"halt": "->/sbin/reboot", "poweroff": "->/sbin/reboot", "reboot": ORIGINAL}


def test_installer_mode_replaces_only_reboot(sandbox, tmp_path):
    sandbox.installer_mode = True
    sbin = fixture_sbin(sandbox, tmp_path)
    assert probe(sandbox, "reboot_replace", cwd="/patch") == "0"
    assert listing(sbin)["halt"] == b"old halt" and listing(sbin)["poweroff"] == b"old poweroff"
    assert probe(sandbox, "reboot_restore") == "0"
    assert listing(sbin) == {"halt": b"old halt", "poweroff": b"old poweroff", "reboot": ORIGINAL}


@pytest.mark.parametrize("failing_call, log, kept", [
    (1, "failed to create new poweroff.", {"halt": b"old halt", "poweroff": b"old poweroff"}),
    (2, "failed to create new halt.", {"halt": b"old halt", "poweroff": ORIGINAL}),
    (3, "failed to create new reboot.", {"halt": ORIGINAL, "poweroff": ORIGINAL}),
], ids=["poweroff", "halt", "reboot"])
def test_failed_cp_leaves_every_command(sandbox, tmp_path, failing_call, log, kept):
    sbin = fixture_sbin(sandbox, tmp_path)
    sandbox.bind("/opt/real-cp", "/usr/bin/cp")
    answers = [{"exec": ["/opt/real-cp"]}] * (failing_call - 1) + [{"exit": 7}]
    sandbox.tool("/bin/cp", answers=answers)
    run = sandbox.run([PROBE, "reboot_replace"], cwd="/patch")
    assert run.stdout.decode().strip() == "7"
    assert run.logged(log)
    now = listing(sbin)
    assert {k: now[k] for k in ("halt", "poweroff")} == kept
    assert now["reboot"] == ORIGINAL  # the updater copy never came in
    assert now["reboot.bak"] == ORIGINAL
    assert not [n for n in now if n.startswith(".")]  # no temporary left


# The device fails the writes of the command made (strace gives EIO to the sync of /sbin's filesystem
# that would tell, the when-th: each command's is asked before its rename and after it), or of the
# folder (its fsync).
@pytest.mark.parametrize("call, when, log, kept", [
    ("syncfs", 1, "failed to create new poweroff.", {"halt": b"old halt", "poweroff": b"old poweroff"}),
    ("syncfs", 3, "failed to create new halt.", {"halt": b"old halt", "poweroff": ORIGINAL}),
    ("syncfs", 5, "failed to create new reboot.", {"halt": ORIGINAL, "poweroff": ORIGINAL}),
    # The folder, first synced for the saved original's link: not known to be kept, so nothing follows.
    ("fsync", 1, "failed to backup reboot binary.", {"halt": b"old halt", "poweroff": b"old poweroff"}),
], ids=["poweroff", "halt", "reboot", "folder"])
def test_a_command_the_device_did_not_take_never_replaces_the_old_one(sandbox, tmp_path, call, when, log, kept):
    sbin = fixture_sbin(sandbox, tmp_path)
    run = sandbox.run(["/bin/sh", "-c", f"ASAN_OPTIONS=detect_leaks=0 exec strace -f -qq -o /tmp/sync.trace "
                       f"-P /sbin -e trace={call} -e inject={call}:error=EIO:when={when} {PROBE} reboot_replace"],
                      cwd="/patch")
    assert run.stdout.decode().strip() == "-1" and run.logged(log), run
    now = listing(sbin)
    assert {k: now[k] for k in ("halt", "poweroff")} == kept
    assert now["reboot"] == ORIGINAL and now["reboot.bak"] == ORIGINAL
    assert not [n for n in now if n.startswith(".")]  # no temporary left
    assert "(INJECTED)" in (sandbox.read("/tmp/sync.trace") or b"").decode(), run


def test_restore_without_saved_reboot_changes_nothing(sandbox, tmp_path):
    sbin = fixture_sbin(sandbox, tmp_path)
    before = listing(sbin)
    run = sandbox.run([PROBE, "reboot_restore"])
    assert run.stdout.decode().strip() == "-1" and run.logged("backup file does not exist.")
    assert listing(sbin) == before


def test_restore_with_failing_ln_keeps_the_commands(sandbox, tmp_path):
    sbin = fixture_sbin(sandbox, tmp_path)
    assert probe(sandbox, "reboot_replace", cwd="/patch") == "0"
    sandbox.tool("/bin/ln", exit=3)
    run = sandbox.run([PROBE, "reboot_restore"])
    assert run.stdout.decode().strip() == "3" and run.logged("failed to restore poweroff.")
    now = listing(sbin)
    assert now["reboot"] == ORIGINAL and now["poweroff"] == ORIGINAL and now["halt"] == ORIGINAL


# /initrd tells a running system, whose poweroff and halt go with reboot, from the installer: one whose
# look fails with EIO tells neither, and each command fails rather than do the installer's part alone.
@pytest.mark.parametrize("call, before, line, after", [
    ("reboot_replace", None, "failed to create new poweroff.",
     {"halt": b"old halt", "poweroff": b"old poweroff", "reboot": ORIGINAL, "reboot.bak": ORIGINAL}),
    ("reboot_restore", "reboot_replace", "failed to restore poweroff.",
     {"halt": ORIGINAL, "poweroff": ORIGINAL, "reboot": ORIGINAL}),
], ids=["replace", "restore"])
@pytest.mark.skipif(not os.path.exists("/dev/fuse"), reason="the kernel offers no FUSE device here")
def test_an_initrd_that_cannot_be_looked_at_fails_the_reboot_commands(sandbox, tmp_path, call, before, line, after):
    sbin = fixture_sbin(sandbox, tmp_path)
    if before is not None:
        assert probe(sandbox, before, cwd="/patch") == "0"
    run = fuse_world.failing_run(sandbox, "/initrd", f"cd /patch && ASAN_OPTIONS=detect_leaks=0 {PROBE} {call}",
                                 kind="dir")
    assert run.stdout.decode().strip() == "-1", run
    looked = [t.startswith("Failed to look at /initrd, err=Input/output error") for t in run.log_texts]
    assert True in looked and looked.index(True) < run.log_texts.index(line), run
    assert listing(sbin) == after


# ------------------------------------------------------------------------------ the daemon wait

def test_daemon_ignoring_the_wait_is_killed(sandbox):
    sandbox.daemon("vornd", "/var/run/vornd.pid")
    run = sandbox.run([PROBE, "reboot_wait"])
    assert run.exit == 0, run
    assert run.stdout.decode().strip() == "0 1:1:0x7F"
    waits = [line.text for line in run.syslog if "Waiting for vornd terminatation" in line.text]
    assert waits == [f"Waiting for vornd terminatation --- {n}" for n in (5, 4, 3, 2, 1)]
    texts = run.log_texts
    assert texts.index("Send SIGKILL to Vornd") > texts.index("Waiting for vornd terminatation --- 1")


def test_ended_daemon_is_not_waited_for(sandbox):
    sandbox.daemon("vornd", "/var/run/vornd.pid", alive=False)
    run = sandbox.run([PROBE, "reboot_wait"])
    assert run.stdout.decode().strip() == "0 1:1:0x7F"
    assert not run.logged("Waiting for vornd") and not run.logged("SIGKILL")


def test_a_pid_file_naming_another_process_is_treated_as_an_ended_daemon(sandbox):
    """The daemon has ended and left its pid file; the pid now belongs to another process, which is
    neither waited for nor killed."""
    sandbox.daemon("crond", "/var/run/vornd.pid")
    run = sandbox.run(["/bin/sh", "-c", f"{PROBE} reboot_wait; kill -0 $(cat /var/run/vornd.pid) && echo alive"])
    assert run.stdout.decode().split() == ["0", "1:1:0x7F", "alive"], run
    assert not run.logged("Waiting for vornd") and not run.logged("SIGKILL")


# ------------------------------------------------------------------------------ MSys write and rollback

def msys(sb, *args):
    return probe(sb, "flash_msys", *args, cwd="/patch")


def test_patch_writes_only_what_needs_it(sandbox):
    sandbox.tool("/bin/dd")
    out = msys(sandbox, "patch", "/volume1", 0, "boot=RedBoot.bin:0", "kernel=zImage:1")
    assert out == "0"
    assert [c.args for c in sandbox.tool_calls("/bin/dd")] == [["if=zImage", "of=/dev/mtd2", "bs=16384"]]
    assert sandbox.tool_calls("/bin/dd")[0].cwd == "/patch"
    run = sandbox.run([PROBE, "flash_msys", "patch", "/volume1", "0", "boot=RedBoot.bin:0"], cwd="/patch")
    assert run.logged("skip updating [boot]")


def test_patch_repartitions_first_and_writes_every_partition(sandbox):
    sandbox.tool("/bin/dd")
    out = msys(sandbox, "patch", "/volume1", 1, "boot=RedBoot.bin:0", "kernel=zImage:1")
    assert out == "0 [open /dev/mtd0] [set 0:5] [set 1:5] [format 2:5,5,0] [close]"
    assert [c.args for c in sandbox.tool_calls("/bin/dd")] == [
        ["if=RedBoot.bin", "of=/dev/mtd1", "bs=16384"], ["if=zImage", "of=/dev/mtd2", "bs=16384"]]


def test_failed_dd_fails_the_patch(sandbox):
    sandbox.tool("/bin/dd", exit=1)
    assert msys(sandbox, "patch", "/volume1", 0, "a=a.bin:1", "b=b.bin:1") == "-1"
    assert len(sandbox.tool_calls("/bin/dd")) == 1


@pytest.mark.parametrize("repartitioned, requests", [
    (0, "[open /dev/mtd0] [get] [close]"),
    (1, "[open /dev/mtd0] [get] [close] [open /dev/mtd0] [set 0:4] [set 1:4] [format 2:4,4,0] [close]"),
], ids=["same layout", "layout changed"])
def test_rollback_restores_layout_then_backups(sandbox, repartitioned, requests):
    sandbox.tool("/bin/dd")
    out = msys(sandbox, "rollback", "/volume1", repartitioned, "boot=RedBoot.bin:0", "kernel=zImage:1")
    assert out == "0 " + requests
    assert [c.args for c in sandbox.tool_calls("/bin/dd")] == [
        ["if=/volume1/b@ckup/mtd_boot", "of=/dev/mtd1", "bs=16384"],
        ["if=/volume1/b@ckup/mtd_kernel", "of=/dev/mtd2", "bs=16384"]]


# ------------------------------------------------------------------------------ RedBoot planning

BLOCK = 0x1000
# A NAND chip first, so the NOR flash's partitions are mtd1 to mtd6.
MTD_LIST = """dev:    size   erasesize  name
mtd0: 08000000 00020000 "nand"
mtd1: 00008000 00001000 "RedBoot"
mtd2: 00010000 00001000 "zImage"
mtd3: 00020000 00001000 "rd.gz"
mtd4: 00004000 00001000 "vendor"
mtd5: 00001000 00001000 "RedBoot Config"
mtd6: 00040000 00001000 "FIS directory"
"""
REDBOOT = bytes(range(251)) * 81 + b"\x01"      # 20332 bytes: 5 blocks and a bit
ZIMAGE = b"\x5a" * (18 * BLOCK)                 # two blocks more than its partition
RDGZ = b"\x1f\x8b" * 30 + b"\xff" * 40          # its tail is what an erased flash reads
ROWS = ["RedBoot=RedBoot.bin", "zImage=zImage", "rd.gz=rd.gz", "vendor=-", "RedBoot Config=-"]


def redboot_flash(sb, tmp_path, flash_size=0x40000, devices=None):
    """A RedBoot flash of erase blocks of 4 KiB: every partition with a geometry of its own, the
    patch's three images, RedBoot already holding its image (erased flash behind it) and rd.gz the
    first 60 bytes of its image (the rest of the partition reads short). devices: changes to the
    fixture's answers, by path."""
    sizes = {"/dev/mtd1": 0x8000, "/dev/mtd2": 0x10000, "/dev/mtd3": 0x20000, "/dev/mtd4": 0x4000,
             "/dev/mtd5": 0x1000, "/dev/mtd6": flash_size}
    mtd = {path: {"size": size, "erasesize": BLOCK} for path, size in sizes.items()}
    mtd["/dev/mtd0"] = {"size": 0x8000000, "erasesize": 0x20000}
    for path, change in (devices or {}).items():
        mtd[path].update(change)
    sb.fake_fixture("platform", {"mtd": mtd})
    sb.write("/tmp/mtd", MTD_LIST)
    for name, data in (("RedBoot.bin", REDBOOT), ("zImage", ZIMAGE), ("rd.gz", RDGZ)):
        sb.write(f"/patch/{name}", data)
    for path, data in (("/dev/mtd1", REDBOOT + b"\xff" * (0x8000 - len(REDBOOT))),
                       ("/dev/mtd2", bytes(0x10000)), ("/dev/mtd3", RDGZ[:60])):
        host = tmp_path / path.replace("/", "_")
        host.write_bytes(data)
        sb.device(path, host)


def plan(sb, *rows):
    run = sb.run([PROBE, "flash_plan", "/tmp/mtd", *(rows or ROWS)], cwd="/patch")
    assert run.exit == 0, run
    head, *table = run.stdout.decode().splitlines()
    rc, flash, block, total = head.split()
    fields = [line.split("|") for line in table]
    return run, int(rc), (int(flash, 0), int(block, 0), int(total)), \
        [(f[0], f[1], int(f[2]), int(f[3], 0), int(f[4], 0), int(f[5]), int(f[6]), int(f[7]), int(f[8]))
         for f in fields]


def test_planning_fills_the_work_table_row_by_row(sandbox, tmp_path):
    redboot_flash(sandbox, tmp_path)
    run, rc, geometry, table = plan(sandbox)
    assert rc == 0, run
    assert geometry == (0x40000, BLOCK, len(ZIMAGE))  # only zImage is to be written
    assert run.logged("flashsize = 0x00040000, eraseblock = 0x00001000")
    # name, device, index, start, size, image length, blocks, balance, needs update
    assert table == [
        ("RedBoot", "/dev/mtd1", 1, 0x0, 0x8000, len(REDBOOT), 5, 3, 0),
        ("zImage", "/dev/mtd2", 2, 0x8000, 0x10000, len(ZIMAGE), 18, -2, 1),
        ("rd.gz", "/dev/mtd3", 3, 0x18000, 0x20000, len(RDGZ), 1, 31, 0),
        ("vendor", "/dev/mtd4", 4, 0x38000, 0x4000, 0, 4, 0, 0),
        ("RedBoot Config", "/dev/mtd5", 5, 0x3C000, 0x1000, 0, 1, 0, 0),
    ]
    skipped = [line.text for line in run.syslog if "checksum matches" in line.text]
    assert skipped == [f"Skipping {name} due to the checksum matches the given MTD or one of white list checksums"
                       for name in ("RedBoot", "rd.gz")]
    # The geometry came from each partition's own device, and the scratch copy is gone.
    assert sandbox.fake_record("platform")["opens"] == [f"/dev/mtd{n}" for n in (6, 1, 2, 3, 4, 5)]
    assert sandbox.read("/tmp/imgbuff.tmp") is None


def test_the_scratch_copy_does_not_write_through_a_planted_link(sandbox, tmp_path):
    redboot_flash(sandbox, tmp_path)
    sandbox.write("/etc/victim", b"keep")
    os.symlink("/etc/victim", sandbox.path("/tmp/imgbuff.tmp"))
    run, rc, _, table = plan(sandbox, "RedBoot=RedBoot.bin")
    assert rc == 0 and table[0][-1] == 0, run  # the partition's content was still compared
    assert sandbox.read("/etc/victim") == b"keep"
    assert not os.path.lexists(sandbox.path("/tmp/imgbuff.tmp"))


def test_a_folder_another_user_made_at_the_scratch_name_is_put_aside(sandbox, tmp_path):
    redboot_flash(sandbox, tmp_path)
    os.chmod(sandbox.path("/tmp"), 0o1777)
    folder = sandbox.path("/tmp/imgbuff.tmp")
    folder.mkdir(mode=0o777)
    (folder / "mine").write_bytes(b"mine\n")
    os.chown(folder / "mine", 1000, 1000)
    os.chown(folder, 1000, 1000)
    run, rc, _, table = plan(sandbox, "RedBoot=RedBoot.bin", "rd.gz=rd.gz")
    # Both partitions were still compared, and hold their images already.
    assert rc == 0 and [row[-1] for row in table] == [0, 0], run
    assert not os.path.lexists(folder)
    asides = [n for n in os.listdir(sandbox.path("/tmp")) if n.startswith("imgbuff.tmp.aside.")]
    assert len(asides) == 1, run
    assert (sandbox.path("/tmp") / asides[0] / "mine").read_bytes() == b"mine\n"


@pytest.mark.parametrize("flash_size, rc", [(29 * BLOCK, 0), (29 * BLOCK - 1, -1)], ids=["fits", "one_byte_short"])
def test_images_must_fit_the_flash(sandbox, tmp_path, flash_size, rc):
    # RedBoot 5 + zImage 18 + rd.gz 1 blocks of image, vendor 4 and RedBoot Config 1 kept: 29 blocks.
    redboot_flash(sandbox, tmp_path, flash_size=flash_size)
    run, got, _, _ = plan(sandbox)
    assert got == rc, run
    assert run.logged(f"the binary size exceeds flash size limit(total = {29 * BLOCK})") == (rc != 0)


@pytest.mark.parametrize("path, errno", [("/dev/mtd3", 5), ("/dev/mtd6", 19)],
                         ids=["a_partition", "the_fis_directory"])
def test_a_failed_geometry_read_fails_the_planning(sandbox, tmp_path, path, errno):
    redboot_flash(sandbox, tmp_path, devices={path: {"errno": errno}})
    run, rc, _, table = plan(sandbox)
    assert rc == -1 and run.logged(f"fail to get mtd size, errno = {errno}"), run
    # Nothing after the failed device was asked.
    assert sandbox.fake_record("platform")["opens"][-1] == path
    assert all(row[2] == -1 for row in table[3:])


@pytest.mark.parametrize("row, rc, log, planned", [
    ("ramdisk=rd.gz", -1, "unknown partition name [ramdisk]", None),
    ("zImage=zImage.new", -1, "Failed to get size of zImage.new", None),
    # The MSys image is the MSys planning's: nothing is read for it, as for a kept partition.
    ("RedBoot=RedBoot.msys", 0, None, ("RedBoot", "/dev/mtd1", 1, 0x0, 0x8000, 0, 8, 0, 0)),
], ids=["unknown_partition", "image_not_in_the_patch", "msys_image"])
def test_rows_the_planning_cannot_or_need_not_read(sandbox, tmp_path, row, rc, log, planned):
    redboot_flash(sandbox, tmp_path)
    run, got, _, table = plan(sandbox, row)
    assert got == rc, run
    assert log is None or run.logged(log), run
    assert planned is None or table[0] == planned


def test_a_list_without_the_fis_directory_fails_the_planning(sandbox, tmp_path):
    redboot_flash(sandbox, tmp_path)
    sandbox.write("/tmp/mtd", MTD_LIST.replace('"FIS directory"', '"FIS dir"'))
    run, rc, _, _ = plan(sandbox)
    assert rc == -1 and run.logged("unknown partition name [FIS directory]"), run
    assert sandbox.fake_record("platform")["opens"] == []


def test_a_flash_claiming_no_erase_block_is_refused(sandbox, tmp_path):
    redboot_flash(sandbox, tmp_path, devices={"/dev/mtd6": {"erasesize": 0}})
    run, rc, _, table = plan(sandbox)  # no division by the block: the probe lives to tell
    assert rc == -1, run
    assert all(row[2] == -1 for row in table)


# ------------------------------------------------------------------------------ MSys planning

BOOT = bytes(range(256)) * 48 + b"\x01" * 100   # 12388 bytes: 4 blocks of 4 KiB
MSYS_ROWS = ["boot=boot.bin", "kernel=kernel.bin"]


def msys_flash(sb, tmp_path, kernel_blocks):
    """An MSys flash of 16 erase blocks of 4 KiB; boot (/dev/mtd1) already holds its image, kernel
    (/dev/mtd2) holds zeros and the patch's kernel is kernel_blocks blocks of other bytes."""
    sb.fake_fixture("platform", {"mtd": {"/dev/mtd0": {"size": 16 * BLOCK, "erasesize": BLOCK}}})
    sb.write("/patch/boot.bin", BOOT)
    sb.write("/patch/kernel.bin", b"\x5a" * (kernel_blocks * BLOCK))
    for path, data in (("/dev/mtd1", BOOT + b"\xff" * (4 * BLOCK - len(BOOT))), ("/dev/mtd2", bytes(4 * BLOCK))):
        host = tmp_path / path.replace("/", "_")
        host.write_bytes(data)
        sb.device(path, host)


def msys_plan(sb, *args):
    run = sb.run([PROBE, "flash_msys_plan", *args], cwd="/patch")
    assert run.exit == 0, run
    head, *rest = run.stdout.decode().splitlines()
    rc, repartition, total = (int(f) for f in head.split())
    table = [(f[0], f[1], int(f[2]), int(f[3], 0), int(f[4], 0), int(f[5]), int(f[6]), int(f[7]), int(f[8]))
             for f in (line.split("|") for line in rest if "|" in line)]
    return run, rc, repartition, total, table, [line for line in rest if "|" not in line]


BOOT_ROW = ("boot", "/dev/mtd1", 1, 0, 4 * BLOCK, len(BOOT), 4, 0, 0)


@pytest.mark.parametrize("layout, kernel_blocks, repartition, kernel_row", [
    ("4,4", 4, 0, ("kernel", "/dev/mtd2", 2, 4 * BLOCK, 4 * BLOCK, 4 * BLOCK, 4, 0, 1)),
    ("4,4", 3, 0, ("kernel", "/dev/mtd2", 2, 4 * BLOCK, 4 * BLOCK, 3 * BLOCK, 3, 1, 1)),
    ("4", 4, 1, ("kernel", "/dev/mtd2", 2, 4 * BLOCK, 0, 4 * BLOCK, 4, -4, 1)),
    ("4,4,4", 4, 1, ("kernel", "/dev/mtd2", 2, 4 * BLOCK, 4 * BLOCK, 4 * BLOCK, 4, 0, 1)),
    # An image larger than its partition is written only after the layout grew it.
    ("4,4", 6, 1, ("kernel", "/dev/mtd2", 2, 4 * BLOCK, 4 * BLOCK, 6 * BLOCK, 6, -2, 1)),
    ("4,4", 12, 1, ("kernel", "/dev/mtd2", 2, 4 * BLOCK, 4 * BLOCK, 12 * BLOCK, 12, -8, 1)),
], ids=["same_layout", "smaller_image", "a_partition_more", "a_partition_fewer", "image_larger_than_its_partition",
        "image_fills_the_flash"])
def test_msys_planning_fills_the_table_and_decides_the_layout(sandbox, tmp_path, layout, kernel_blocks,
                                                              repartition, kernel_row):
    msys_flash(sandbox, tmp_path, kernel_blocks)
    run, rc, got_repartition, total, table, _ = msys_plan(sandbox, layout, *MSYS_ROWS)
    assert (rc, got_repartition) == (0, repartition), run
    assert table == [BOOT_ROW, kernel_row]
    assert total == kernel_blocks * BLOCK  # boot holds its image already
    assert run.logged("Available flash units = 16 blocks, eraseblock = 4096 bytes")
    assert [line.text for line in run.syslog if "checksum matches" in line.text] == [
        "Skipping boot due to the checksum matches the given MTD or one of white list checksums"]


def test_msys_images_must_fit_the_flash(sandbox, tmp_path):
    msys_flash(sandbox, tmp_path, 13)  # 4 + 13 blocks on a flash of 16
    run, rc, _, _, _, _ = msys_plan(sandbox, "4,4", *MSYS_ROWS)
    assert rc == -1, run
    assert run.logged("the binary size exceeds flash size limit(total = 17)")


def test_an_image_larger_than_its_partition_is_written_after_the_layout_grew(sandbox, tmp_path):
    sandbox.tool("/bin/dd")
    msys_flash(sandbox, tmp_path, 6)
    run, rc, _, _, _, patched = msys_plan(sandbox, "patch", "4,4", *MSYS_ROWS)
    assert rc == 0, run
    assert patched == ["0 [open /dev/mtd0] [get] [close] "
                       "[open /dev/mtd0] [set 0:4] [set 1:6] [format 2:4,6,0] [close]"], run
    assert run.logged("NEED RE-PARTITION!!")
    # A new layout moves every partition: each one is written again.
    assert [c.args for c in sandbox.tool_calls("/bin/dd")] == [
        ["if=boot.bin", "of=/dev/mtd1", "bs=16384"], ["if=kernel.bin", "of=/dev/mtd2", "bs=16384"]]


# ------------------------------------------------------------------------------ the reboot run's clock

def reboot_run(sb, tmp_path, platform):
    """The program started as /sbin/reboot, with a /sbin whose poweroff notes each call."""
    sbin = tmp_path / "sbin"
    sbin.mkdir()
    (sbin / "poweroff").write_text("#!/bin/sh\necho poweroff >> /tmp/poweroff.calls\n")
    (sbin / "poweroff").chmod(0o755)
    sb.bind("/sbin", sbin)
    sb.fake_fixture("platform", platform)
    run = sb.run([PROBE, "reboot_run", "/sbin/reboot"], env={"TZ": "UTC0"})
    assert run.exit == 0 and run.stdout.decode().strip() == "0", run
    return run


def powered_off(sb):
    return (sb.read("/tmp/poweroff.calls") or b"").decode().count("poweroff")


@pytest.mark.parametrize("clock, on", [
    ([10, 15, 23], [16, 23]),         # second, minute, hour: one minute on
    ([30, 15, 23], [17, 23]),         # half a minute gone: one more
    ([29, 59, 9, 3, 16, 12, 26], [0, 10]),
    ([30, 58, 23], [0, 0]),           # past midnight
], ids=["plus_one", "seconds_30", "hour_carry", "midnight"])
def test_installer_mode_powers_on_from_the_hardware_clock(sandbox, tmp_path, clock, on):
    sandbox.installer_mode = True
    reboot_run(sandbox, tmp_path, {"clock": clock})
    record = sandbox.fake_record("platform")
    assert record["schedules"] == [{"count": 1, "enabled": 1, "entries": [on + [0x7F]]}]
    # The clock, then the schedule and its front-panel command.
    assert record["opens"] == ["/dev/orbabios"] * 3
    assert powered_off(sandbox) == 1


def test_a_running_system_does_not_read_the_hardware_clock(sandbox, tmp_path):
    reboot_run(sandbox, tmp_path, {"clock_errno": 5})
    record = sandbox.fake_record("platform")
    assert len(record["schedules"]) == 1 and record["opens"] == ["/dev/orbabios"] * 2
    assert powered_off(sandbox) == 1


@pytest.mark.parametrize("platform, log", [
    ({"clock": [0, 0, 0], "clock_errno": 5}, "Failed to get current time."),
    ({}, "Failed to get current time."),  # a device that does not know the request
    ({"clock": [0, 0, 0], "missing": ["/dev/orbabios"]}, "Failed to get device."),
    ({"clock": [0, 0, 0], "schedule_errno": 5}, "Failed to set next power-on. please do it manually."),
], ids=["clock_fails", "clock_unknown", "no_device", "schedule_fails"])
def test_no_power_on_time_no_power_off(sandbox, tmp_path, platform, log):
    sandbox.installer_mode = True
    run = reboot_run(sandbox, tmp_path, platform)
    assert run.logged(log), run
    assert sandbox.fake_record("platform")["schedules"] == []
    assert powered_off(sandbox) == 0


# Neither the installer's hardware clock nor the running system's own time is taken while /initrd
# cannot be looked at (EIO): no power-on time is set, and nothing is powered off.
@pytest.mark.skipif(not os.path.exists("/dev/fuse"), reason="the kernel offers no FUSE device here")
def test_an_initrd_that_cannot_be_looked_at_sets_no_power_on_time(sandbox, tmp_path):
    sbin = tmp_path / "sbin"
    sbin.mkdir()
    (sbin / "poweroff").write_text("#!/bin/sh\necho poweroff >> /tmp/poweroff.calls\n")
    (sbin / "poweroff").chmod(0o755)
    sandbox.bind("/sbin", sbin)
    sandbox.fake_fixture("platform", {"clock": [10, 15, 23]})
    run = fuse_world.failing_run(sandbox, "/initrd",
                                 f"TZ=UTC0 ASAN_OPTIONS=detect_leaks=0 {PROBE} reboot_run /sbin/reboot", kind="dir")
    assert run.stdout.decode().strip() == "0", run
    looked = [t.startswith("Failed to look at /initrd, err=Input/output error") for t in run.log_texts]
    assert True in looked and looked.index(True) < run.log_texts.index("Failed to get current time."), run
    assert (sandbox.fake_record("platform") or {}).get("schedules", []) == []
    assert powered_off(sandbox) == 0
