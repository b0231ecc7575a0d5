"""The driver's output files, the installed system's version record and the checksum verification, at
the fixed paths the running system uses."""

import calendar
import fcntl
import os
import re
import stat
import time

import pytest

import plants
import upgrade_world as world

LOG_ERR = 3


def probe_ok(sb, *args):
    run = sb.probe(*args)
    assert run.exit == 0, run
    return run


# ------------------------------------------------------------------------------------------ progress

@pytest.mark.parametrize("letter,values,expected", [
    ("P", ["250"], b"P:100:      "),
    ("P", ["100"], b"P:100:      "),
    ("A", ["-21"], b"A:-21:      "),
    ("C", ["7"], b"C:7:      "),
    ("R", ["0"], b"R:0:      "),
    ("A", ["-99999"], b"A:-99999:      "),
    # The same length as the line before it: exactly the new line remains.
    ("P", ["100", "-21"], b"P:-21:      "),
    # A shorter line leaves the tail of the longer one behind the blanks, as the readers expect.
    ("P", ["-99999", "5"], b"P:5:      " + b"P:-99999:      "[10:]),
    ("S", ["100", "5"], b"S:5:      " + b"  "),
])
def test_progress_line_is_written_in_place_with_values_capped_at_100(sandbox, letter, values, expected):
    probe_ok(sandbox, "progress", letter, *values)
    assert sandbox.read("/tmp/update.progress") == expected


def test_progress_keeps_older_longer_content_and_the_file_mode(sandbox):
    sandbox.write("/tmp/update.progress", b"P:100:      and older bytes", mode=0o640)
    probe_ok(sandbox, "progress", "A", "-21")
    assert sandbox.read("/tmp/update.progress") == b"A:-21:      and older bytes"
    assert stat.S_IMODE(sandbox.path("/tmp/update.progress").stat().st_mode) == 0o640


def test_progress_line_is_dropped_while_the_reader_holds_the_lock(sandbox):
    host = sandbox.path("/tmp/update.progress")
    sandbox.write("/tmp/update.progress", b"P:40:      ")
    with open(host, "r+b") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        # (The retries' pauses are counted in the unit test of the writer.)
        run = probe_ok(sandbox, "progress", "P", "50")
        assert sandbox.read("/tmp/update.progress") == b"P:40:      "
    probe_ok(sandbox, "progress", "P", "60")
    assert sandbox.read("/tmp/update.progress") == b"P:60:      "
    assert run.exit == 0


def test_progress_does_not_follow_a_planted_link(sandbox):
    sandbox.write("/etc/precious", b"keep")
    os.symlink("/etc/precious", sandbox.path("/tmp/update.progress"))
    probe_ok(sandbox, "progress", "P", "10")
    assert sandbox.read("/etc/precious") == b"keep"


def test_message_is_a_quoted_pair_without_newline(sandbox):
    probe_ok(sandbox, "message", "extramsg", "Insufficient capacity")
    assert sandbox.read("/tmp/update.message") == b'extramsg="Insufficient capacity"'


# ----------------------------------------------------- what another user leaves at the names or holds

UPDATER = "/patch/updater"
USER = "setpriv --reuid=1000 --regid=1000 --clear-groups"
EARLIER_SUCCESS = b"R:0:      "
TOO_OLD_MESSAGE = b'extramsg="Please upgrade to JXM 6.0-7321 first."\n'


def refused_world(sb):
    """A patch that the analysis refuses with 20 (the installed system is too old), /tmp shared by all."""
    world.ordinary(sb)
    sb.version(dict(world.SYSTEM_VERSION, majorversion="6", minorversion="0", buildnumber="7300"))
    os.chmod(sb.path("/tmp"), 0o1777)
    return sb


def mode_of(sb, path):
    st = os.lstat(sb.path(path))
    return stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_nlink


ENDS = [([], 20, "A:-20"), (["-k", "foo"], 255, "A:-21")]


@pytest.mark.parametrize("argv, code, final", ENDS, ids=["refused upgrade", "bad option"])
def test_a_users_shared_lock_cannot_keep_an_earlier_runs_success_line(sandbox, argv, code, final):
    # Root's 0644 file of an earlier run that succeeded: any user may open it for reading and hold a
    # shared lock on it as long as they like. The lines before the last may be lost, the last may not.
    sb = refused_world(sandbox)
    sb.write("/tmp/update.progress", EARLIER_SUCCESS)
    holder = "touch /tmp/held; while [ ! -e /tmp/release ]; do sleep 0.05; done"
    sb.write("/root/held.sh", f"""{USER} flock -s /tmp/update.progress sh -c '{holder}' & holder=$!
until [ -e /tmp/held ]; do sleep 0.05; done
{" ".join([UPDATER] + argv)}; echo "updater $?"
grep -q " FLOCK .* READ " /proc/locks && echo still-held
touch /tmp/release
wait $holder
""")
    run = sb.run(["/bin/sh", "/root/held.sh"], timeout=120)
    assert run.stdout.decode().splitlines() == [f"updater {code}", "still-held"], run
    assert world.progress(sb) == final
    assert mode_of(sb, "/tmp/update.progress") == (stat.S_IFREG, 0o644, 0, 1)
    assert run.logged("/tmp/update.progress stays locked by another process, the final line is written "
                      "without the lock", priority=LOG_ERR), run


def users_folder(sb, path):
    os.mkdir(sb.path(path), 0o777)
    sb.write(path + "/mine", b"mine\n")
    os.chown(sb.path(path + "/mine"), 1000, 1000)
    os.chown(sb.path(path), 1000, 1000)


def roots_file_with_a_second_link(sb, path):
    sb.write(path, EARLIER_SUCCESS)
    os.link(sb.path(path), sb.path(path + ".second"))


OUTPUT_PLANTS = [
    ("users file", lambda sb, path: plants.users_file(sb, path, EARLIER_SUCCESS)),
    ("roots file writable by all", lambda sb, path: plants.writable_by_all(sb, path, EARLIER_SUCCESS)),
    ("roots file with a second link", roots_file_with_a_second_link),
    ("link to roots file", lambda sb, path: plants.link_to_roots_file(sb, path, EARLIER_SUCCESS)),
    ("fifo", plants.fifo),
    ("users folder", users_folder),
]


@pytest.mark.parametrize("kind, plant", OUTPUT_PLANTS, ids=[p[0] for p in OUTPUT_PLANTS])
def test_what_stands_at_the_output_names_is_replaced_by_roots_own_file(sandbox, kind, plant):
    # Written in place, a file that is not root's own would stay its owner's to rewrite (or, linked,
    # would carry the run's lines to another name); the run's result goes into a file of root's.
    sb = refused_world(sandbox)
    names = {"/tmp/update.progress": b"A:-20:      ", "/tmp/update.message": TOO_OLD_MESSAGE}
    held = {}
    for name in names:
        plant(sb, name)
        if stat.S_ISREG(os.lstat(sb.path(name)).st_mode):
            held[name] = (open(sb.path(name), "rb"), sb.read(name))
    run = sb.run([UPDATER])
    assert run.exit == 20, run
    for name, text in names.items():
        assert mode_of(sb, name) == (stat.S_IFREG, 0o644, 0, 1), name
        assert sb.read(name) == text, name
        assert any(t.startswith(name + " ") and t.endswith(", replaced") for t in run.log_texts), run
        if name in held:
            # What the planter kept open holds what it held: nothing of the run went into it.
            f, before = held[name]
            with f:
                assert f.read() == before, name
        if kind == "roots file with a second link":
            assert sb.read(name + ".second") == EARLIER_SUCCESS
        if kind == "link to roots file":
            assert sb.read(name + ".roots-file") == EARLIER_SUCCESS
        if kind == "users folder":
            folder, base = os.path.split(name)
            aside = [n for n in os.listdir(sb.path(folder)) if n.startswith(base + ".aside.")]
            assert len(aside) == 1 and sb.read(f"{folder}/{aside[0]}/mine") == b"mine\n", aside


def same_build(sb):
    build = world.SYSTEM_VERSION["buildnumber"]
    sb.write("/patch/VERSION", sb.keyvalue_text(dict(world.PATCH_VERSION, buildnumber=build)))


def boot_files_larger_than_the_partition(sb):
    sb.boot_partition(2, files=sb.boot2.files_before(), size_kb=256)
    world.write_patch(sb, boot=dict(world.NEW_BOOT, zImage=b"k" * (1024 * 1024)))


USERS_MESSAGE = b'extramsg="<b>Update complete.</b> <a href=http://x.example/>Sign in again</a>"\n'
SILENT_ENDS = [
    ("same build", same_build, 10, "A:-10", plants.users_file, b""),
    ("boot files larger than the partition", boot_files_larger_than_the_partition, 16, "P:-16",
     plants.users_file, b""),
    # Root's own file is the run's already: an earlier run's sentence stays until a sentence of this run.
    ("same build, roots own file", same_build, 10, "A:-10", plants.roots_file, USERS_MESSAGE),
]


@pytest.mark.parametrize("what, breakage, code, final, plant, left", SILENT_ENDS, ids=[e[0] for e in SILENT_ENDS])
def test_a_run_that_writes_no_sentence_leaves_no_users_message(sandbox, what, breakage, code, final, plant,
                                                                left):
    # The upgrade machinery shows the message file once the run has ended, whichever run wrote it.
    sb = world.ordinary(sandbox)
    os.chmod(sb.path("/tmp"), 0o1777)
    breakage(sb)
    plant(sb, "/tmp/update.message", USERS_MESSAGE)
    run = sb.run([UPDATER])
    assert run.exit == code, run
    assert world.progress(sb) == final
    assert mode_of(sb, "/tmp/update.message") == (stat.S_IFREG, 0o644, 0, 1)
    assert sb.read("/tmp/update.message") == left


def test_a_message_name_that_cannot_be_claimed_is_logged_as_a_failed_write(sandbox):
    sb = refused_world(sandbox)
    plants.users_file(sb, "/tmp/update.message", USERS_MESSAGE)
    # Every open of the name fails: neither the claim's look nor its replacement gets through.
    run = sb.run(["/bin/sh", "-c", "ASAN_OPTIONS=detect_leaks=0 exec strace -f -qq -o /tmp/claim.trace "
                  f"-P /tmp/update.message -e trace=openat,rename,renameat,renameat2 "
                  f"-e inject=openat:error=EACCES -e inject=rename,renameat,renameat2:error=EACCES {UPDATER}"])
    assert run.exit == 20, run
    assert "(INJECTED)" in (sb.read("/tmp/claim.trace") or b"").decode(), run
    assert any(t.startswith("Failed to OLIBCFileSetKeyValue[") for t in run.log_texts), run
    assert sb.read("/tmp/update.message") == USERS_MESSAGE


# -------------------------------------------------------------------------------------------- update log

def test_update_log_lines_are_time_stamped_and_appended(sandbox):
    sandbox.write("/var/log/orbaupdate.log", b"2020/01/02 03:04:05\tearlier run\n")
    before = time.time()
    probe_ok(sandbox, "updatelog", "Start of the update...", "")
    after = time.time()
    lines = sandbox.read("/var/log/orbaupdate.log").decode().split("\n")
    assert lines[0] == "2020/01/02 03:04:05\tearlier run"
    assert lines[3] == ""
    stamps = []
    for line, text in zip(lines[1:3], ["Start of the update...", ""]):
        m = re.fullmatch(r"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)\t(.*)", line)
        assert m, line
        assert m.group(2) == text
        # The sandbox has no /etc/localtime: local time is UTC.
        stamps.append(calendar.timegm(time.strptime(m.group(1), "%Y/%m/%d %H:%M:%S")))
    for stamp in stamps:
        assert int(before) - 1 <= stamp <= after + 1


def test_a_new_update_log_is_0644_whatever_the_umask(sandbox):
    run = sandbox.run(["/bin/sh", "-c", f"umask 0; exec {UPDATER} -k foo"], timeout=60)
    assert run.exit == 255, run
    assert mode_of(sandbox, "/var/log/orbaupdate.log") == (stat.S_IFREG, 0o644, 0, 1)
    assert sandbox.read("/var/log/orbaupdate.log").decode().endswith("\tStart of the update...\n")


# ------------------------------------------------------------------------------------ version record

SYSTEM_VERSION = {"majorversion": "7", "minorversion": "1", "buildphase": "2", "productversion": "7.1",
                  "buildnumber": "42661"}


def test_running_system_record_comes_from_etc_defaults(sandbox):
    sandbox.version(SYSTEM_VERSION)
    sandbox.orbainfo({"unique": "orba_x86_64_jx3600"})
    run = probe_ok(sandbox, "sysinfo", "/")
    assert run.stdout.decode().splitlines() == [
        "rc=0 err=0",
        "major=7 minor=1 version=701 build=42661 phase=2",
        "product=7.1",
        "unique=orba_x86_64_jx3600",
        "os=JXM",
    ]


@pytest.mark.parametrize("version,info,err,text", [
    (dict(SYSTEM_VERSION, minorversion="99", majorversion="0"), {"unique": "u"}, 6,
     "bad buildnumber or version of system in [/]: 42661, 0, 99"),
    ({k: v for k, v in SYSTEM_VERSION.items() if k != "buildnumber"}, {"unique": "u"}, 6,
     "fail to read buildnumber in ///etc.defaults/VERSION"),
    (SYSTEM_VERSION, {"os_name": "JXM"}, 8, "fail to read company in ///etc.defaults/orbainfo.conf"),
])
def test_running_system_record_failures(sandbox, version, info, err, text):
    sandbox.version(version)
    sandbox.orbainfo(info)
    run = probe_ok(sandbox, "sysinfo", "/")
    assert run.stdout.decode().splitlines() == [f"rc=-1 err={err}"]
    assert run.logged(text, priority=LOG_ERR), run


def test_sync_of_the_root_file_system(sandbox):
    assert probe_ok(sandbox, "syncroot").stdout == b"0\n"


KILLED = dict(exec=["/bin/sh", "-c", "kill -KILL $$"])


@pytest.mark.parametrize("with_dump,dump,sync,result,dumps,syncs,text", [
    (1, {}, {}, "0", 2, 1, None),
    (0, {}, {}, "0", 0, 1, None),
    (1, dict(exit=3), {}, "0", 2, 1, None),          # the dump tool's own status does not matter
    (1, {}, KILLED, "-1", 1, 1, "OLIBCExecl(/bin/sync)i failed"),
    (1, KILLED, {}, "-1", 1, 0, "ORBASysStatusDump() failed"),
])
def test_sync_command_with_the_system_dump_around_it(sandbox, with_dump, dump, sync, result, dumps, syncs, text):
    sandbox.tool("/usr/orba/sbin/orba_system_dump", **dump)
    sandbox.tool("/bin/sync", **sync)
    run = probe_ok(sandbox, "synccmd", with_dump)
    assert run.stdout.decode().strip() == result, run
    assert [c.args for c in sandbox.tool_calls("/usr/orba/sbin/orba_system_dump")] == [["DState"]] * dumps
    assert [c.args for c in sandbox.tool_calls("/bin/sync")] == [[]] * syncs
    if text:
        assert run.logged(text, priority=LOG_ERR), run


# ------------------------------------------------------------------------------------ checksum lists

def posix_cksum(data):
    """The POSIX cksum CRC: CRC-32/CKSUM over the data and then its length."""
    crc = 0
    length = len(data)
    tail = b""
    while length:
        tail += bytes([length & 0xFF])
        length >>= 8
    for byte in data + tail:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else (crc << 1)
            crc &= 0xFFFFFFFF
    return (~crc) & 0xFFFFFFFF


def quick_sum(data, position):
    """The four bytes the verification sums for a listed position (the list holds position + size)."""
    size = len(data)
    if position + 3 >= size:
        position = (0 if size < 4 else size - 4) if position <= 3 else position - 4
    return sum(data[position:position + min(4, size)])


def data_line(name, data, position=1):
    if not data:
        return f"{posix_cksum(data)} 0 {name} 0 2767\n", (0, 0, 2767)
    total = position + len(data)
    qs = quick_sum(data, position)
    return f"{posix_cksum(data)} {len(data)} {name} {total} {qs}\n", (len(data), total, qs)


def listing(entries, header=True, header_fix=(0, 0, 0)):
    """A checksum list for {name: bytes}; the header totals can be put off by header_fix."""
    text = ""
    totals = [0, 0, 0]
    for name, data in entries.items():
        line, values = data_line(name, data)
        text += line
        totals = [a + b for a, b in zip(totals, values)]
    if header:
        text += "#Orbacksum {} {} {}\n".format(*(t + f for t, f in zip(totals, header_fix)))
    return text


FILES = {"zImage": b"kernel image bytes", "rd.gz": b"\x1f\x8b ramdisk", "empty": b""}


def boot_folder(sb, files=FILES, text=None, **kw):
    for name, data in files.items():
        sb.write(f"/tmp/bootmnt/{name}", data)
    sb.write("/tmp/bootmnt/checksum.orba", text if text is not None else listing(files, **kw))
    return "/tmp/bootmnt"


def check(sb, folder, strict):
    return probe_ok(sb, "cksumdir", folder, str(strict)).stdout.decode().strip()


def test_a_good_list_passes_and_each_file_is_summed_by_cksum_o3(sandbox):
    folder = boot_folder(sandbox)
    assert check(sandbox, folder, 1) == "0x0000"
    calls = [c.args for c in sandbox.tool_calls("/usr/bin/cksum")]
    assert calls == [["-o", "3", f"{folder}/{name}"] for name in FILES]
    last = sandbox.read("/tmp/cksum.tmp").decode()
    assert last.split()[:2] == [str(posix_cksum(b"")), "0"]


@pytest.mark.parametrize("header,strict,result", [
    (True, 0, "0x0000"),
    (True, 1, "0x0000"),
    (False, 0, "0x0000"),
    (False, 1, "0x3800"),
])
def test_strict_mode_requires_the_header(sandbox, header, strict, result):
    folder = boot_folder(sandbox, {"zImage": b"kernel"}, header=header)
    assert check(sandbox, folder, strict) == result


def test_strict_mode_requires_a_newline_after_the_last_data_line(sandbox):
    text = listing({"zImage": b"kernel"}, header=False).rstrip("\n")
    folder = boot_folder(sandbox, {"zImage": b"kernel"}, text=text)
    assert check(sandbox, folder, 0) == "0x0000"
    assert check(sandbox, folder, 1) == "0x3800"


@pytest.mark.parametrize("fix", [(1, 0, 0), (0, 1, 0), (0, 0, -1)])
def test_each_header_total_must_match(sandbox, fix):
    folder = boot_folder(sandbox, header_fix=fix)
    assert check(sandbox, folder, 0) == "0x3800"


def test_lines_after_the_header_are_not_read(sandbox):
    text = listing({"zImage": b"kernel"}) + "garbage that is never parsed\n\n"
    folder = boot_folder(sandbox, {"zImage": b"kernel"}, text=text)
    assert check(sandbox, folder, 1) == "0x0000"


def test_a_crc_mismatch_fails_even_with_size_and_quick_sum_right(sandbox):
    data = b"kernel image bytes"
    line, totals = data_line("zImage", data)
    crc, rest = line.split(" ", 1)
    text = f"{(int(crc) + 1) % 2**32} {rest}#Orbacksum {totals[0]} {totals[1]} {totals[2]}\n"
    folder = boot_folder(sandbox, {"zImage": data}, text=text)
    assert check(sandbox, folder, 0) == "0x3800"
    # The size and quick sum were right: the CRC comparison is what failed.
    assert sandbox.read("/tmp/cksum.tmp").decode().split()[:2] == [crc, str(len(data))]


@pytest.mark.parametrize("index,delta,result", [
    (1, 1, "0x3800"),   # size
    (4, 1, "0x3800"),   # quick sum
    (4, 0, "0x0000"),
])
def test_size_and_quick_sum_fields_are_checked(sandbox, index, delta, result):
    data = b"kernel image bytes"
    fields = data_line("zImage", data)[0].split()
    fields[index] = str(int(fields[index]) + delta)
    folder = boot_folder(sandbox, {"zImage": data}, text=" ".join(fields) + "\n")
    assert check(sandbox, folder, 0) == result


def test_a_position_field_below_the_size_is_refused(sandbox):
    data = b"kernel image bytes"
    fields = data_line("zImage", data)[0].split()
    fields[3] = str(len(data) - 1)
    folder = boot_folder(sandbox, {"zImage": data}, text=" ".join(fields) + "\n")
    assert check(sandbox, folder, 0) == "0x3200"


def test_a_name_that_leaves_the_folder_is_refused(sandbox):
    sandbox.write("/tmp/outside", b"kernel")
    sandbox.write("/tmp/bootmnt2/zImage", b"kernel")
    for name in ("../outside", "../bootmnt2/zImage"):
        line, _ = data_line(name, b"kernel")
        folder = boot_folder(sandbox, {}, text=line)
        run = sandbox.probe("cksumdir", folder, "0")
        assert run.stdout == b"0x3800\n", run
        assert run.logged("Realpath is not compatible with input path", priority=LOG_ERR), run
    assert sandbox.tool_calls("/usr/bin/cksum") == []


def test_special_files_have_fixed_values_and_are_not_read(sandbox):
    folder = "/tmp/bootmnt"
    sandbox.write(f"{folder}/zImage", b"kernel")
    host = sandbox.path(folder)
    os.mkfifo(host / "fifo")
    os.symlink("zImage", host / "link")
    os.mknod(host / "null", 0o600 | stat.S_IFCHR, os.makedev(1, 3))
    os.mknod(host / "loop", 0o600 | stat.S_IFBLK, os.makedev(7, 0))
    text = ("0 0 fifo 51 1824\n"
            "0 0 null 130 1814\n"
            "0 0 loop 117 2552\n"
            f"0 6 link {6 + 2} 2\n"
            + data_line("zImage", b"kernel")[0])
    sandbox.write(f"{folder}/checksum.orba", text)
    assert check(sandbox, folder, 0) == "0x0000"
    assert [c.args[-1] for c in sandbox.tool_calls("/usr/bin/cksum")] == [f"{folder}/zImage"]


@pytest.mark.parametrize("name,make,line,tmp", [
    ("fifo", lambda p: os.mkfifo(p), "0 0 {} 51 1824\n", b"0 0\n"),
    ("link", lambda p: os.symlink("abcdef", p), "0 6 {} 10 4\n", b"0 6\n"),
])
def test_special_file_text_lands_in_the_temporary_file(sandbox, name, make, line, tmp):
    folder = "/tmp/bootmnt"
    sandbox.write(f"{folder}/abcdef", b"target")
    make(sandbox.path(f"{folder}/{name}"))
    sandbox.write(f"{folder}/checksum.orba", line.format(name))
    assert check(sandbox, folder, 0) == "0x0000"
    assert sandbox.read("/tmp/cksum.tmp") == tmp


def test_a_failing_cksum_gives_0x8100(sandbox):
    folder = boot_folder(sandbox, {"zImage": b"kernel"})
    sandbox.tool("/usr/bin/cksum", stdout="1 6 x\n", exit=1)
    assert check(sandbox, folder, 0) == "0x8100"


def test_the_temporary_file_is_made_anew_not_written_through_a_link(sandbox):
    sandbox.write("/etc/precious", b"keep")
    os.symlink("/etc/precious", sandbox.path("/tmp/cksum.tmp"))
    folder = boot_folder(sandbox, {"zImage": b"kernel"})
    assert check(sandbox, folder, 0) == "0x0000"
    assert sandbox.read("/etc/precious") == b"keep"
    assert not os.path.islink(sandbox.path("/tmp/cksum.tmp"))


@pytest.mark.parametrize("content,crc,size,result", [
    (b"123 6 /x/zImage\n", "123", "6", "0x0000"),
    (b"123 6 /x/zImage\n", "123", "7", "0x3800"),
    (b"123 6 /x/zImage\n", "12", "6", "0x3800"),
    (b"\n123 6\n", "123", "6", "0x3800"),
    (None, "123", "6", "0x0900"),
])
def test_compare_result_reads_the_first_line_of_the_temporary_file(sandbox, content, crc, size, result):
    if content is not None:
        sandbox.write("/tmp/cksum.tmp", content)
    assert probe_ok(sandbox, "cksumcompare", crc, size).stdout.decode().strip() == result


def test_default_check_needs_a_folder(sandbox):
    assert probe_ok(sandbox, "cksumdefault", "").stdout == b"0x3100\n"
    folder = boot_folder(sandbox, {"zImage": b"kernel"}, header=False)
    assert probe_ok(sandbox, "cksumdefault", folder).stdout == b"0x0000\n"


def test_a_list_that_cannot_be_read_to_its_end_never_passes(sandbox):
    # Out of memory while the list's long line is read: getline ends as at the end of the list, and the
    # lines before it alone would pass the verification.
    long_name = "n" * 200
    files = {"zImage": b"kernel", long_name: b"ramdisk"}
    for name, data in files.items():
        sandbox.write(f"/tmp/bootmnt/{name}", data)
    good, _ = data_line("zImage", files["zImage"])
    bad, _ = data_line(long_name, b"RAMDISK")          # as long as the file, another sum
    sandbox.write("/tmp/bootmnt/checksum.orba", good + bad)
    run = sandbox.probe("alloc_sweep", "cksumdir", "/tmp/bootmnt")
    assert run.exit == 0, run
    lines = run.stdout.decode().splitlines()
    assert lines[0] == "whole 14336", run          # 0x3800: the long line does not match
    results = {int(line.split()[1]) for line in lines[1:]}
    assert 0 not in results, lines
    assert 0x0A00 in results, lines               # the read that gave up is told as one


def test_a_users_line_does_not_stand_when_tmp_is_full(sandbox):
    # Another user's file holding a success at the name, and /tmp full to its last page: root's new
    # file cannot be written beside it, and what stands there must still go.
    sb = refused_world(sandbox)
    run = sb.run(["/bin/sh", "-c", "mount -t tmpfs -o size=64k tmpfs /tmp && "
                  "printf 'R:0:      ' > /tmp/update.progress && chown 1000:1000 /tmp/update.progress && "
                  "dd if=/dev/zero of=/tmp/fill bs=4096 2>/dev/null; "
                  f"{UPDATER} -k foo; echo \"updater $?\"; cat /tmp/update.progress"], timeout=120)
    lines = run.stdout.decode().splitlines()
    assert lines[0] == "updater 255", run
    assert lines[1:] == ["A:-21:      "] or lines[1:] == [], run
    assert run.logged("Failed to replace /tmp/update.progress [No space left on device]"), run
