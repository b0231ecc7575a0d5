"""A run ended by a signal while a tool writes firmware or the boot loader: the run waits for the
write's end, then dies by the signal; nothing of it is left running. The same for the program's own
steps that no later run would find half done: an expander's firmware and its configuration, the vault's
re-seal and the removal of the packages' old library copies; a copy of the run that writes no boot
file (the backup's) is ended with it at once. And a run on a terminal whose shell lines write there is
never stopped by it."""

import os
import re
import signal as signals
import termios

import pytest

import test_hooks_vault as vault
import upgrade_world as world
from hooks_vault import current_key, legacy_key, nonce, seal, unseal
from enc_world import MODULE_SN, patched
from test_upgrade_enclosures import EXP_ADDR, FIRMWARE, MARKER, UNIQUE, Enclosures, config_image

UPDATER = "/patch/updater"
PROBE = "/probe/orba_probe"
VICTIM = "/run/.victim.pid"
HELD = "/run/.held.pids"
WRITTEN = "/tmp/written"
AT_END = "/tmp/written.at-end"
RUN_ENDED = "/tmp/run-ended"
BLOCKS = 40
# BLOCKS blocks, a pause between each.
WRITE = f'i=0; while [ $i -lt {BLOCKS} ]; do echo "block $i" >> {WRITTEN}; sleep 0.05; i=$((i+1)); done\n'


def writer(signal, pids):
    """A writer that signals the run and then writes: the signal comes while it writes. pids: the
    shell words of the processes that make the tool."""
    return f'echo {pids} > {HELD}; kill -{signal} "$(cat {VICTIM})"\n{WRITE}exit 0\n'


def in_the_handler(signal):
    """The shell line that waits until the run has taken the signal: its handler runs with the ending
    signals blocked (a tool that ended before would be one that ended before the signal)."""
    bit = signals.Signals[f"SIG{signal}"].value - 1
    blocked = f'$(( (0x$(sed -n "s/^SigBlk:[[:space:]]*//p" /proc/$(cat {VICTIM})/status) >> {bit}) & 1 ))'
    return f'i=0; while [ "{blocked}" != 1 ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done'


def handing_off(signal):
    """A writer that hands its write to a child of its group and ends once the run has taken the
    signal; the child writes only after a pause past the time a leftover of an ended tool is given."""
    return (f'(while [ ! -e /tmp/handed ]; do sleep 0.01; done; sleep 8\n{WRITE}) &\n'
            f'echo "$$ $!" > {HELD}; kill -{signal} "$(cat {VICTIM})"\n'
            f'{in_the_handler(signal)}\n'
            f'touch /tmp/handed; exit 0\n')


def handing_off_to_a_thread(signal):
    """A writer whose write goes on in a tool of its group whose main thread has ended (its stat shows
    it ended) while another thread writes, after a pause past the time a leftover of an ended tool is
    given; the writer ends once the run has taken the signal."""
    return (f'{PROBE} threadwrite {WRITTEN} {BLOCKS} /tmp/handed &\n'
            f'echo "$$ $!" > {HELD}; kill -{signal} "$(cat {VICTIM})"\n'
            f'{in_the_handler(signal)}\n'
            f'touch /tmp/handed; exit 0\n')


def driver(argv):
    """The run, then at once what it left: its status, the write as it stood when the run had ended,
    and each process of the tool still running (a zombie is the sandbox init's to reap). The run starts
    with every signal at its default: one ignored where the suite was started would stay ignored."""
    return f"""
/bin/sh -c 'echo $$ > {VICTIM}; exec env --default-signal {" ".join(argv)}'
echo "status $?"
touch {RUN_ENDED}
cp {WRITTEN} {AT_END}
for pid in $(cat {HELD}); do
    [ -e /proc/$pid/status ] && ! grep -q '^State:.*Z' /proc/$pid/status && echo "left $pid"
done
"""


def bios(sb, signal):
    """-b with a flash tool that writes as the writer above."""
    sb.kernel("orba_hw_version", "JX3600")
    sb.write("/patch/bios.ROM", b"\x55\xaa rom image")
    sb.write("/patch/platform.ini", b"[FlashOption]\n")
    sb.place("/lib/modules/phy_alloc_0810_x64.ko", b"\x7fELF module")
    sb.tool("/sbin/insmod")
    sb.tool("/sbin/rmmod")
    # $PPID is the stand-in's recorder, the process the run waits for.
    sb.tool("/patch/H2OFFT-Lx64", sh=writer(signal, '"$$ $PPID"'))
    return [UPDATER, "-b", "/patch"], "/sbin/rmmod"


def boot_loader(sb, signal):
    """The ordinary upgrade with a boot-loader script that writes as the writer above."""
    world.ordinary(sb)
    sb.write("/patch/uboot_do_upd.sh", writer(signal, '"$$"'))
    sb.tool("/sbin/rmmod")  # the BIOS step's, never to be reached
    return [UPDATER], "/sbin/rmmod"


def boot_loader_leaving_a_job(sb, signal):
    """The same script with a job of its own left behind, stopped: the run waits for the script, not
    for what it leaves."""
    world.ordinary(sb)
    sb.write("/patch/uboot_do_upd.sh", "sleep 300 & kill -STOP $!\n" + writer(signal, '"$$ $!"'))
    sb.tool("/sbin/rmmod")
    return [UPDATER], "/sbin/rmmod"


def boot_loader_handing_its_write_to_a_child(sb, signal):
    """The script handing its write to a child: the run waits for the child as for the script."""
    world.ordinary(sb)
    sb.write("/patch/uboot_do_upd.sh", handing_off(signal))
    sb.tool("/sbin/rmmod")
    return [UPDATER], "/sbin/rmmod"


def boot_loader_handing_its_write_to_a_thread(sb, signal):
    """The script handing its write to a tool whose main thread has ended while another thread writes:
    the run waits for the thread as for the script."""
    world.ordinary(sb)
    sb.write("/patch/uboot_do_upd.sh", handing_off_to_a_thread(signal))
    sb.tool("/sbin/rmmod")
    return [UPDATER], "/sbin/rmmod"


def flash_partition(sb, signal):
    """The flash-device write of two partitions with a dd that writes as the writer above."""
    sb.tool("/bin/dd", sh=writer(signal, '"$$ $PPID"'))
    return [PROBE, "flash_msys", "patch", "/volume1", "0", "a=a.bin:1", "b=b.bin:1"], "/bin/dd"


WRITERS = [
    # world, signal, status: the BIOS flash tool (-b) when a support shell's link drops and when the
    # run is told to end, the boot-loader script of the ordinary upgrade, dd onto a flash partition
    (bios, "HUP", 129),
    (bios, "TERM", 143),
    (boot_loader, "TERM", 143),
    (boot_loader_leaving_a_job, "TERM", 143),
    (boot_loader_handing_its_write_to_a_child, "HUP", 129),
    (boot_loader_handing_its_write_to_a_thread, "TERM", 143),
    (flash_partition, "INT", 130),
]


@pytest.mark.parametrize("world_of, signal, status", WRITERS,
                         ids=[f"{w[0].__name__}-{w[1]}" for w in WRITERS])
def test_a_signal_waits_for_a_firmware_write_to_end(sandbox, world_of, signal, status):
    sb = sandbox
    argv, next_tool = world_of(sb, signal)
    sb.write("/root/driver.sh", driver(argv))
    run = sb.run(["/bin/sh", "/root/driver.sh"], cwd="/patch", timeout=600)
    out = run.stdout.decode().split("\n")
    assert f"status {status}" in out, run
    assert sb.read(AT_END) == "".join(f"block {i}\n" for i in range(BLOCKS)).encode(), run
    assert not [line for line in out if line.startswith("left ")], run
    # Nothing new started once the signal came: no step after the write, no second write.
    assert len(sb.tool_calls(next_tool)) == (1 if next_tool == "/bin/dd" else 0), run
    if world_of in (boot_loader, boot_loader_leaving_a_job, boot_loader_handing_its_write_to_a_child,
                    boot_loader_handing_its_write_to_a_thread):
        assert sb.boot2.files() == sb.boot2.files_before()


def test_a_run_on_a_terminal_with_tostop_is_not_stopped_by_its_shell_line(sandbox):
    sb = world.ordinary(sandbox)
    # The shell line that copies the boot files' checksum list runs a cp that writes to the run's
    # standard error, the terminal.
    sb.bind("/.orba/real/cp", os.path.realpath("/bin/cp"))
    sb.tool("/bin/cp", sh='case "$*" in *checksum.orba.tmp*) echo "copying the list" >&2;; esac\n'
                          'exec /.orba/real/cp "$@"')
    run = sb.run([UPDATER], terminal=termios.TOSTOP, timeout=240)
    assert not run.timed_out, run
    assert run.exit == 0, run
    assert b"copying the list" in run.stdout
    assert sb.boot2.files() == world.expected_boot2()


def test_a_signal_during_an_expanders_firmware_waits_for_its_configuration(sandbox):
    e = Enclosures(sandbox)
    e.first.faults["rev_after_download"] = "0209"
    e.build()
    # The fake expander writes its new revision once it has taken the firmware image: the signal
    # comes at that moment, between the firmware and the configuration.
    rev = f"/sys/class/sas_expander/{e.first.name}/product_rev"
    run = sandbox.run(["/bin/sh", "-c", f"""export ASAN_OPTIONS=detect_leaks=0
strace -f -qq -o /tmp/trace -P {rev} -e trace=openat -e inject=openat:signal=SIGTERM:when=1 {UPDATER}
echo "status $?"
"""], timeout=600)
    assert b"SIGTERM" in sandbox.read("/tmp/trace"), run
    assert run.stdout.decode().split("\n")[-2] == "status 143", run
    # The configuration was sent whole after the firmware, not only named in the log before it.
    assert [c["bytes"] for c in e.chunks()] == [FIRMWARE, patched(config_image(), EXP_ADDR, MODULE_SN)], run
    # ... and nothing after it.
    assert not sandbox.exists(MARKER)
    assert world.progress(sandbox) != "R:0"


def test_a_signal_at_the_re_sealed_vaults_rename_waits_for_the_old_library_copies_to_go(sandbox, tmp_path):
    dev = vault.device(sandbox, tmp_path)
    sandbox.boot_partition(2, files={"Sone.9": seal(vault.PLAIN, legacy_key(dev), nonce(dev))})
    # The re-seal's second rename is the new vault's (the first saves the legacy-sealed copy).
    run = sandbox.run(["/bin/sh", "-c", """export ASAN_OPTIONS=detect_leaks=0
strace -f -qq -o /tmp/trace -e trace=rename -e inject=rename:signal=SIGTERM:when=2 /patch/updater -k pre
"""], timeout=600)
    trace = sandbox.read("/tmp/trace").decode()
    injected = r'"/tmp/bootmnt/Sone\.9"\) = 0\n(\d+) +--- SIGTERM \{si_signo=SIGTERM, si_code=SI_KERNEL\}'
    signalled = re.search(injected, trace)
    assert signalled, trace
    # The signal reaches the hook action that re-seals, which dies by it once the step is whole (the
    # run, not signalled itself, counts the action as failed and goes on).
    assert run.logged(f"hook action {signalled.group(1)} was killed by signal 15"), run
    assert unseal(sandbox.boot2.read("Sone.9"), current_key(dev), nonce(dev)) == vault.PLAIN
    assert vault.libraries_left(tmp_path) == [], run


def test_a_signal_during_an_in_place_copy_to_partition_1_waits_for_the_whole_file(sandbox):
    """Group mode on a partition 1 with room for the new ramdisk only in place of the old one: the copy
    over the old file is signalled half way. The run lets it finish, then dies by the signal, with the
    whole new file on the partition where it would otherwise have left half of one."""
    import test_boot_writes as boot_writes
    sb = boot_writes.group_world(sandbox, 500, 1024, boot_writes.IN_PLACE_ONLY)
    # The in-place copy (cp -af --no-preserve=mode rd.gz <mount>/rd.gz) writes a part, signals the run,
    # then copies whole.
    run = run_signalled_at_a_copy(sb, '"$#:$2:$4"', "4:--no-preserve=mode:/tmp/bootmnt/rd.gz", in_the_handler("TERM"),
                                  source="$3", target="$4", size=65536, argv=(UPDATER, "-g"), timeout=900)
    assert run.logged("no room for /tmp/bootmnt/rd.gz beside the file there, replacing it in place"), run
    assert sb.boot1.read("rd.gz") == sb.read("/patch/rd.gz"), run
    # Nothing started after it: the in-place copy is the run's last cp.
    calls = [c.args for c in sb.tool_calls("/bin/cp")]
    assert calls[-1] == ["-af", "--no-preserve=mode", "rd.gz", "/tmp/bootmnt/rd.gz"], calls


# The copies onto boot partition 2 as a stand-in cp sees them ($3 the source, $4 the target): the
# install's copy of the kernel, and the put-back of the saved kernel (under a temporary name beside it)
# after an install whose ramdisk copy failed. Each writes a part, signals the run, then copies whole.
BOOT2_COPIES = {
    "install": ("/tmp/bootmnt/zImage", "", world.NEW_BOOT),
    "put-back": ("/tmp/bootmnt/zImage?*", "/tmp/bootmnt/rd.gz) exit 1;;", world.OLD_BOOT),
}


# Shell lines a signalling cp holds by before it would copy whole.
UNTIL_THE_RUN_ENDED = f'i=0; while [ ! -e {RUN_ENDED} ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done'


def run_signalled_at_a_copy(sb, word, patterns, hold, source="$3", target="$4", size=8, argv=(UPDATER,),
                            timeout=600):
    """The run, whose cp where word matches patterns (a case) writes size bytes of source to target,
    sends the run SIGTERM and holds by hold before it would copy whole: it ended with 143 and left no
    tool of its own."""
    sb.bind("/.orba/real/cp", os.path.realpath("/bin/cp"))
    sb.tool("/bin/cp", sh=f'case {word} in {patterns})\n'
                          f'  echo "$$ $PPID" > {HELD}; head -c {size} "{source}" > "{target}"; '
                          f'kill -TERM "$(cat {VICTIM})"; {hold};;\n'
                          f'esac\n'
                          f'exec /.orba/real/cp "$@"')
    sb.write("/root/driver.sh", driver(list(argv)).replace(f"cp {WRITTEN} {AT_END}\n", ""))
    run = sb.run(["/bin/sh", "/root/driver.sh"], cwd="/patch", timeout=timeout)
    out = run.stdout.decode().split("\n")
    assert "status 143" in out, run
    assert not [line for line in out if line.startswith("left ")], run
    return run


@pytest.mark.parametrize("copy", sorted(BOOT2_COPIES))
def test_a_signal_during_a_copy_to_boot_partition_2_waits_for_the_whole_pass(sandbox, copy):
    target, fails, boot = BOOT2_COPIES[copy]
    sb = world.ordinary(sandbox)
    run = run_signalled_at_a_copy(sb, '"$4"', f"{fails} {target}", in_the_handler("TERM"))
    files = sb.boot2.files()
    assert (files["zImage"], files["rd.gz"]) == (boot["zImage"], boot["rd.gz"]), run
    if copy == "install":
        # The pass went on to its end: the checksum list is its last copy; nothing started after it.
        assert [c.args[-1] for c in sb.tool_calls("/bin/cp")][-1] == "/tmp/bootmnt/checksum.orba", run
    else:
        assert not [n for n in files if n.startswith("zImage") and n != "zImage"], files


def test_a_signal_during_the_backups_copy_ends_it_with_the_run(sandbox):
    """The backup of boot partition 2's files into the volume writes no boot file: its cp is ended at
    once with the run, the backup unmarked and the partition untouched."""
    sb = world.ordinary(sandbox)
    saved = "/volume1/orbab@ckup/zImage"
    # The backup's copy of the kernel writes a part, signals the run, then would copy whole once the
    # run has ended: a run that waited for it would find it whole.
    run = run_signalled_at_a_copy(sb, '"$4"', saved, UNTIL_THE_RUN_ENDED)
    assert sb.read(saved) == world.OLD_BOOT["zImage"][:8], run
    assert not sb.exists("/volume1/orbab@ckup/.installed-VERSION"), run
    assert sb.boot2.files() == sb.boot2.files_before(), run
    # Nothing started after it.
    assert [c.args[-1] for c in sb.tool_calls("/bin/cp")][-1] == saved, run
