"""The precheck (`updater -p`): the checks that block an upgrade, the findings the user must read, the
result file /tmp/customized_reason the upgrade machinery shows, and the disk-compatibility databases
the precheck installs from the patch on the way."""

import io
import os
import tarfile

import pytest

import failing_device
import fuse_world
import upgrade_world as world
from enc_world import EncWorld
from smart_world import sata_disk_fixture

UPDATER = "/patch/updater"
RESULT = "/tmp/customized_reason"
STRINGS_FILE = "/patch/texts/enu/strings"
INSTALLED_DB = "/var/lib/disk-compatibility"

# Short marker texts; the templates carry their "%s" as the real ones do.
STRINGS = {
    "vmm_incompatible_upgrade_suggest": "vmm-hard",
    "not_enough_version": "need %s (100%d)",
    "full_volume_desc": "full",
    "ldap_with_qha_desc": "ldap",
    "not_supported_pkg_for_qha": "no %s with HA",
    "block_new_jxm_dr_desc": "dr",
    "JXM7_not_support_djxm": "djxm",
    "update_to_new_cineloft": "CineLoft for %s on %s",
    "incompatible_desc": "incompatible:",
    "never_support_desc": "never:",
    "update_to_office3_and_replace_cloud": "office3+cloud",
    "update_to_office3": "office3",
    "vmm_will_enter_incompatible_after_update_desc": "vmm-soft",
    "fwupgrade_upgrade_jxm_warning": "drives",
    "exp_fw_need_update_softcheck_desc": "enclosures",
    "must_read_description_short": "must read",
}
PASS_FILE = b"leading_note=must read\ncan_continue=yes\nreason=\n"

VKQ_INFO = "/usr/orba/etc/vkq/vkqinfo.conf"
CLUSTER_TOOL = "/var/packages/Virtualization/target/bin/orbavkqtool"
PACKAGE_TOOL = "/usr/orba/bin/orbapkg"
DJXMCTL = "/var/packages/Docker/target/tool/djxmctl"
DR_SKIP = "/tmp/.skip_dr_upgrade_check"
SERVICE_BASE = "/usr/orba/etc/orbaservice.d"


def machine(sb, strings=None):
    """An installed build 42218 and /patch of build 42300 with its strings file: nothing to report."""
    sb.version(world.SYSTEM_VERSION)
    sb.orbainfo({"unique": world.MODEL})
    sb.write("/patch/VERSION", sb.keyvalue_text(world.PATCH_VERSION))
    sb.write(STRINGS_FILE, sb.keyvalue_text(STRINGS if strings is None else strings))
    return sb


def precheck(sb, *args):
    return sb.run([UPDATER, "-p", *args], timeout=300)


def result(sb):
    data = sb.read(RESULT)
    return None if data is None else data.decode()


def block(reason):
    return f"can_continue=no\nreason={reason}\n"


def notice(reason):
    return f"leading_note=must read\ncan_continue=yes\nreason={reason}\n"


def installed(sb, build):
    sb.version(dict(world.SYSTEM_VERSION, buildnumber=str(build)))


def ha(sb, active=True):
    sb.write("/tmp/.ha.running", "")
    if active:
        sb.write("/tmp/ha_role_active", "")


def virt_cluster(sb, vmstop=0):
    """A running virtualization cluster of three hosts that cannot work with the patch (installed below
    the cluster's compatible build); vmstop is the answer to whether every guest has stopped."""
    installed(sb, 23526)
    sb.place(VKQ_INFO, 'runvkq="yes"\n')
    sb.tool(CLUSTER_TOOL, sh=f"""case "$1" in
        --cluster-size) exit 3;;
        --is-all-vm-stop-in-cluster) exit {vmstop};;
        esac; exit 99""")


def too_old(major, minor, build):
    def setup(sb):
        sb.version(dict(world.SYSTEM_VERSION, majorversion=str(major), minorversion=str(minor),
                        buildnumber=str(build)))
    return setup


LUN_CONF = "[iqn.2000-01.com.jxm:lun1]\nsize=1\n"


def iscsi(free_mib, conf="@iSCSITrg/iscsi_lun.conf", text=LUN_CONF, exact=False):
    """/volume1 with free_mib MiB available (exact: to the byte, the configuration's page included)
    and an iSCSI LUN configuration file of that text."""
    def setup(sb):
        sb.volume_size(free_mib * 1024 + (4 if exact else 0))
        sb.write("/run/orbastorage/volumetab", "/dev/md2 /volume1 normal none loc-internal cnr-internal\n")
        sb.write(f"/volume1/{conf}", text)
        if exact:
            st = os.statvfs(sb.path("/volume1"))
            assert st.f_bavail * st.f_bsize == free_mib * 1024 * 1024, st
    return setup


def unreadable_volume_table(sb):
    """/volume1 full with a LUN behind a volume table whose list cannot be made: a row's mount point
    is no volume path."""
    iscsi(100)(sb)
    sb.write("/run/orbastorage/volumetab", "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
             "/dev/md3 /volume2x normal none loc-internal cnr-internal\n")


def ldap_with_ha(sb, flagged=True):
    """An enabled LDAP server on build 15016 with HA, told by its flag in /tmp unless flagged is False."""
    installed(sb, 15016)
    if flagged:
        ha(sb)
    sb.place(f"{SERVICE_BASE}/ldap-server.cfg", '{"auto_start": "yes", "init_job_map": {"upstart": ["slapd"]}}')


def vastmere_with_ha(sb, flagged=True):
    if flagged:
        ha(sb)
    sb.tool(PACKAGE_TOOL, sh='[ "$1 $2" = "version Vastmere" ]')


def dr(skip=None):
    def setup(sb):
        sb.write("/tmp/.systemdr.running", "")
        if skip is not None:
            sb.write(DR_SKIP, "")
            if skip == "user":
                os.chown(sb.path(DR_SKIP), 1000, 1000)
    return setup


def virtual_edition(sb):
    sb.tool(DJXMCTL, exit=0)


def cineloft(build):
    def setup(sb):
        sb.place("/var/packages/CineLoft/INFO", f'package="CineLoft"\nversion="3.1.0-{build}"\n')
    return setup


@pytest.mark.parametrize("setup, reason, closing", [
    (lambda sb: virt_cluster(sb, vmstop=2), "vmm-hard", "vmm related check fail 2."),
    (too_old(6, 2, 7000), "need JXM 6.0-7321 (100%d)", "Version not enough"),
    (too_old(5, 1, 5000), "need JXM 5.2-5565 (100%d)", "Version not enough"),
    (too_old(6, 2, 7321), None, None),
    (iscsi(100), "full<br>[/volume1]", "Failed to pass free volume space hard check for iSCSI LUN updater."),
    (iscsi(100, conf="@iSCSI/LUN/iscsi_lun.conf"), "full<br>[/volume1]",
     "Failed to pass free volume space hard check for iSCSI LUN updater."),
    (iscsi(100, exact=True), "full<br>[/volume1]",
     "Failed to pass free volume space hard check for iSCSI LUN updater."),
    (iscsi(100, text="[" + "x" * 1100 + "]\nsize=1\n"), "full<br>[/volume1]",
     "Failed to pass free volume space hard check for iSCSI LUN updater."),
    (iscsi(150), None, None),
    (unreadable_volume_table, "full<br>", "Failed to pass free volume space hard check for iSCSI LUN updater."),
    (iscsi(100, text="# no LUN\n"), None, None),
    (ldap_with_ha, "ldap<br>", "Failed to check ldap server enable state."),
    (vastmere_with_ha, "no Vastmere with HA", "Failed to check if any conflict pkg exists."),
    (dr(), "dr<br>", "Failed to upgrade due to some reason in K7DR."),
    (dr(skip="root"), None, None),
    (dr(skip="user"), "dr<br>", "Failed to upgrade due to some reason in K7DR."),
    (virtual_edition, "djxm", "Failed to upgrade because DJXM exists."),
    (cineloft(1554), "CineLoft for JXM on JXM", "Version not enough: CineLoft"),
    (cineloft(1555), None, None),
], ids=["vmm", "6.2 on 7000", "5.1 on 5000", "7321", "iscsi 100 MiB", "iscsi LUN folder 100 MiB",
        "iscsi exactly 100 MiB", "iscsi unreadable sections", "iscsi 150 MiB", "iscsi unreadable volume table", "iscsi no LUN", "ldap with HA",
        "Vastmere with HA", "DR", "DR skipped", "DR skip marker of a user", "virtual edition", "CineLoft 1554",
        "CineLoft 1555"])
def test_hard_checks_block_with_their_reason(sandbox, setup, reason, closing):
    sb = machine(sandbox)
    setup(sb)
    run = precheck(sb)
    if reason is None:
        assert (run.exit, result(sb)) == (0, PASS_FILE.decode()), run
        return
    assert (run.exit, result(sb)) == (62, block(reason)), run
    assert run.log_texts[-1] == closing
    assert not run.logged("Inform user or block update flow")


@pytest.mark.parametrize("setup, logged", [
    (lambda sb: sb.version({k: v for k, v in world.SYSTEM_VERSION.items() if k != "buildnumber"}),
     "Failed to get system info, errorNum = 6"),
    (lambda sb: sb.place("/var/packages/CineLoft/INFO", 'package="CineLoft"\n'), "Failed to get CineLoft's version ["),
    (lambda sb: sb.place("/var/packages/CineLoft/INFO", 'version="---"\n'), "Failed to get CineLoft version from ---"),
], ids=["installed version", "CineLoft without version", "CineLoft version without number"])
def test_a_hard_check_that_cannot_decide_fails_without_keys(sandbox, setup, logged):
    sb = machine(sandbox)
    setup(sb)
    run = precheck(sb)
    assert (run.exit, result(sb)) == (62, ""), run
    assert run.logged(logged)
    assert run.log_texts[-1] == "Failed to parse version to update"


# The machines the hard checks block (VMs still running, a package that conflicts with HA, DJXM), with
# the check's tool that cannot start: its exec fails (strace answers the execve of the tool's path with
# ENOMEM) or its fork fails (every fork of the run fails; the tool's is the precheck's first). A tool
# that never ran says nothing: the check is undecided, 62 without keys, never the pass its "not there"
# status would give.
NO_FORK = "-e trace=clone,clone3,fork,vfork -e inject=clone,clone3,fork,vfork:error=EAGAIN"


@pytest.mark.parametrize("setup, tool, closing", [
    (lambda sb: virt_cluster(sb, vmstop=2), CLUSTER_TOOL, "vmm related check fail 3."),
    (vastmere_with_ha, PACKAGE_TOOL, "Failed to check if any conflict pkg exists."),
    (virtual_edition, DJXMCTL, "Failed to upgrade because DJXM exists."),
], ids=["vmm", "Vastmere with HA", "virtual edition"])
@pytest.mark.parametrize("fault", ["exec", "fork"])
def test_a_hard_check_whose_tool_cannot_start_is_undecided(sandbox, setup, tool, closing, fault):
    sb = machine(sandbox)
    setup(sb)
    inject = f"-P {tool} -e trace=execve -e inject=execve:error=ENOMEM" if fault == "exec" else NO_FORK
    run = sb.run(["/bin/sh", "-c", f"ASAN_OPTIONS=detect_leaks=0 exec strace -f -qq -o /tmp/precheck.trace "
                  f"{inject} {UPDATER} -p"], timeout=300)
    assert (run.exit, result(sb)) == (62, ""), run
    assert run.logged(f"Failed to run {tool}"), run
    assert run.log_texts[-1] == closing, run
    assert sb.tool_calls(tool) == [], run
    assert ("ENOMEM (Cannot allocate memory) (INJECTED)" if fault == "exec" else "EAGAIN") in \
        sb.read("/tmp/precheck.trace").decode()


INCOMPAT_UPGRADING = "/usr/orba/etc/vkq/incompatible.upgrading"
NO_FUSE = pytest.mark.skipif(not os.path.exists("/dev/fuse"), reason="the kernel offers no FUSE device here")
ISCSI_CONF = "/volume1/@iSCSITrg/iscsi_lun.conf"


def incompat_upgrading(sb):
    virt_cluster(sb, vmstop=2)
    sb.place(INCOMPAT_UPGRADING, "")


# A look the check decides by that fails with EIO (a failing volume or medium) tells neither "there" nor
# "not there": the check is undecided, 62 without keys, as for a tool that cannot start. The iSCSI
# configuration is the exception: one that cannot be looked at may hold LUNs and blocks as one that does.
@pytest.mark.parametrize("setup, failing, found, closing", [
    (lambda sb: virt_cluster(sb, vmstop=2), VKQ_INFO, "", "vmm related check fail 3."),
    (incompat_upgrading, INCOMPAT_UPGRADING, "", "vmm related check fail 3."),
    (lambda sb: virt_cluster(sb, vmstop=2), CLUSTER_TOOL, "", "vmm related check fail 3."),
    (virtual_edition, DJXMCTL, "", "Failed to upgrade because DJXM exists."),
    (cineloft(1554), "/var/packages/CineLoft/INFO", "", "Failed to parse version to update"),
    (iscsi(100), ISCSI_CONF, block("full<br>[/volume1]"),
     "Failed to pass free volume space hard check for iSCSI LUN updater."),
], ids=["cluster state", "incompatible-upgrading marker", "cluster tool", "virtual edition", "CineLoft",
        "iSCSI configuration"])
@NO_FUSE
def test_a_hard_check_whose_look_fails_is_undecided(sandbox, setup, failing, found, closing):
    sb = machine(sandbox)
    setup(sb)
    run = fuse_world.failing_run(sb, failing, f"{UPDATER} -p")
    assert (run.exit, result(sb)) == (62, found), run
    assert run.logged(f"{failing}, err=Input/output error"), run
    assert run.log_texts[-1] == closing, run
    if closing.startswith("vmm"):
        assert sb.tool_calls(CLUSTER_TOOL) == []


RUN_INFO = "/etc/orbainfo.conf"
NOT_RUNNING = {"HA": "/tmp/.ha.not.running", "DR": "/tmp/.systemdr.not.running"}


def dr_by_setting(sb):
    sb.write(RUN_INFO, 'runsystemdr="yes"\n')


def ha_by_setting(sb):
    """HA told by the system info files alone (no flag in /tmp), on a machine the LDAP check and the
    conflicting-package check both block."""
    sb.orbainfo({"unique": world.MODEL, "support_ha": "yes"})
    sb.write(RUN_INFO, 'runha="yes"\n')
    sb.write("/tmp/ha_role_active", "")
    ldap_with_ha(sb, flagged=False)
    vastmere_with_ha(sb, flagged=False)


def ldap_alone_with_ha(sb):
    """LDAP with HA, on a machine nothing else blocks: the package tool finds no Vastmere."""
    ldap_with_ha(sb)
    sb.tool(PACKAGE_TOOL, exit=1)


# A setting or service state a hard check decides by that cannot be read (EIO) tells neither yes nor
# no: the check is undecided, 62 without keys, and no marker keeps "not running" for later processes
# (the HA pre-hooks and the KPTI sync read it). HA unread stops at the LDAP check, which asks first.
@pytest.mark.parametrize("setup, failing, reads_only, closing, cache", [
    (dr_by_setting, RUN_INFO, False, "Failed to upgrade due to some reason in K7DR.", "DR"),
    (ha_by_setting, RUN_INFO, False, "Failed to check ldap server enable state.", "HA"),
    (ldap_alone_with_ha, f"{SERVICE_BASE}/ldap-server.cfg", False, "Failed to check ldap server enable state.",
     "HA"),
    (ldap_alone_with_ha, f"{SERVICE_BASE}/ldap-server.cfg", True, "Failed to check ldap server enable state.",
     "HA"),
], ids=["DR setting", "HA setting", "LDAP service state", "LDAP service state, reads only"])
@NO_FUSE
def test_a_hard_check_whose_state_cannot_be_read_is_undecided(sandbox, setup, failing, reads_only, closing, cache):
    sb = machine(sandbox)
    setup(sb)
    run = fuse_world.failing_run(sb, failing, f"{UPDATER} -p", reads_only=reads_only)
    assert (run.exit, result(sb)) == (62, ""), run
    assert run.logged(f"Failed to read {failing}, err=Input/output error"), run
    assert run.log_texts[-1] == closing, run
    assert not sb.exists(NOT_RUNNING[cache]), run
    if setup is ha_by_setting:
        assert sb.tool_calls(PACKAGE_TOOL) == []


# The active node of a running pair, by the system info files: their first reading passes, every later
# one fails ("failing-later-read"; "claim" reads whole every time). One reading decides the passive
# node's early end: a second that failed never passes the active node for the passive one.
@pytest.mark.parametrize("behaviour", ["claim", "failing-later-read"])
@NO_FUSE
def test_an_ha_state_that_fails_after_its_first_reading_is_no_passive_node(sandbox, behaviour):
    sb = machine(sandbox)
    ha_by_setting(sb)
    sb.write(RESULT, "stale=1\n")
    sb.write(fuse_world.TEXT, 'runha="yes"\n')
    sb.device("/dev/fuse", "/dev/fuse")
    sb.write("/root/fuse_run.sh", fuse_world.script(behaviour, "file", RUN_INFO, f"{UPDATER} -p", text=True))
    run = sb.run(["/bin/sh", "/root/fuse_run.sh"], timeout=300)
    assert run.exit != 125 and sb.exists(fuse_world.READY), run
    # Read whole, the LDAP check blocks; unread after the first reading, the checks are undecided.
    keys = "can_continue=no\nreason=ldap<br>\n" if behaviour == "claim" else ""
    assert (run.exit, result(sb)) == (62, keys), run


@pytest.mark.parametrize("info, found", [
    ("/var/packages/CineLoft/INFO", (62, "")),
    ("/var/packages/Vidaraduzad/INFO", (0, PASS_FILE.decode())),
], ids=["CineLoft", "Office"])
def test_a_package_info_that_is_a_fifo_reads_as_unreadable(sandbox, tmp_path, info, found):
    sb = machine(sandbox)
    os.mkfifo(tmp_path / "INFO")
    sb.bind(info, tmp_path / "INFO")
    run = sb.run([UPDATER, "-p"], timeout=60)
    assert not run.timed_out, run
    assert (run.exit, result(sb)) == found, run
    assert run.logged("Failed to get CineLoft's version [0x0900" if "CineLoft" in info
                      else "Failed to get Office version [0x0900")


def test_nothing_to_report_gives_the_pass_file(sandbox):
    sb = machine(sandbox)
    sb.write(RESULT, "reason=stale\n")
    run = precheck(sb)
    assert run.exit == 0, run
    assert sb.read(RESULT) == PASS_FILE
    assert run.logged("CineLoft INFO access failed")
    assert not run.logged("Failed to find key")
    assert not [name for name in os.listdir(sb.path("/tmp")) if name.startswith("customized_reason.")]


def test_a_text_with_line_breaks_keeps_its_reason(sandbox):
    sb = machine(sandbox)
    # Written on another system: every line ends in CR LF, and one text holds a CR of its own.
    text = sb.keyvalue_text(dict(STRINGS, block_new_jxm_dr_desc="dr\rfirst\r"))
    sb.write(STRINGS_FILE, text.replace("\n", "\r\n"))
    dr()(sb)
    run = precheck(sb)
    assert (run.exit, result(sb)) == (62, block("dr first <br>")), run


def test_the_package_tool_is_asked_about_vastmere_only_with_ha(sandbox):
    sb = machine(sandbox)
    sb.tool(PACKAGE_TOOL, exit=0)
    assert precheck(sb).exit == 0
    assert sb.tool_calls(PACKAGE_TOOL) == []
    ha(sb)
    assert precheck(sb).exit == 62
    assert [c.args for c in sb.tool_calls(PACKAGE_TOOL)] == [["version", "Vastmere"]]


# ---- soft findings

def packages(*ids):
    def setup(sb):
        for name in ids:
            sb.place(f"/var/packages/{name}/enabled", "")
    return setup


def full_volume(sb):
    sb.volume_size(2000)  # the patch's packages need 2 x 2000 KB


def office(version, cloud=False):
    def setup(sb):
        sb.place("/var/packages/Vidaraduzad/INFO", f'version="{version}"\n')
        if cloud:
            sb.place("/var/packages/NimbusLoft/INFO", 'version="1.0"\n')
    return setup


def enclosure(rev):
    """The test build of updater with one scripted QK4925sas below the head, running firmware rev
    (its target is 0209)."""
    def setup(sb):
        sb.test_build = True
        enc = EncWorld(sb, platform="BL8390", info={"unique": world.MODEL, "supportsas": "yes",
                                                   "sas_enclosure_max": "4"})
        host = enc.host(0, "ORBA3216-12i4e", 0x500605b00d6c8a00)
        enc.qk4925(host, 0x500e004aaaaaaa3f, first_disk=13, disks=2).rev = rev
        enc.build()
        sb.fake_fixture("smp", enc.script())
    return setup


def vmm_soft(sb):
    virt_cluster(sb, vmstop=0)


# The patch's database for the drives' model: firmware 1.0.2 is supported by the patch's own version
# (42300.0) alone, any other firmware by no version.
DRIVES_DB = ('{"disk_compatbility_info": {"HAT5300-4T": {'
             '"1.0.2": {"jxm_ver": ["42300.0", "42300.1"], "compatibility_interval": [{"compatibility": '
             '"not_support"}, {"compatibility": "support"}, {"compatibility": "not_support"}]}, '
             '"default": {"jxm_ver": [], "compatibility_interval": [{"compatibility": "not_support"}]}}}}')


def drives(*disks):
    """The test build with SATA disks sda, sdb, ... on the internal ports, each (vendor, firmware) with
    its firmware answered over pass-through by a scripted disk, and the patch carrying DRIVES_DB for
    the platform, which the precheck installs."""
    def setup(sb):
        sb.test_build = True
        info = sb.path("/etc.defaults/orbainfo.conf")
        info.write_bytes(info.read_bytes() + sb.keyvalue_text(
            {"upnpmodelname": "ORB1821+", "internalportcfg": "0xff", "usbportcfg": "0xf00",
             "esataportcfg": "0x0"}).encode())
        fixture = []
        for i, (vendor, firmware) in enumerate(disks):
            name = "sd" + "abcdefgh"[i]
            # SCSI hosts above those of an enclosure world
            disk = sb.sys.ata_disk(name, port=i + 1, host=8 + i, dev=f"8:{16 * i}", model="HAT5300-4T")
            sb.sys.attr(disk.rsplit("/block/", 1)[0], "vendor", vendor)
            sb.sys.attr(f"{disk}/queue", "logical_block_size", 512)
            sb.sys.attr(f"{disk}/queue", "rotational", "1")
            fixture.append(sata_disk_fixture(node=f"/dev/{name}", firmware=firmware))
        sb.fake_fixture("scsi", fixture)
        folder = sb.base / "disk-compatibility"
        folder.mkdir()
        sb.bind(INSTALLED_DB, folder, writable=True)
        compatibility_archive(sb, {"orb1821+_host_v7.version": b"1\n", "orb1821+_host_v7.db": DRIVES_DB.encode()})
    return setup


SUPPORTED = ("Orbalith", "1.0.2")
UNSUPPORTED = ("Orbalith", "2.0.0")


def every_finding(sb):
    for setup in (enclosure("0208"), packages("kAerie"), full_volume, office("2.3"), vmm_soft):
        setup(sb)


def every_finding_without_sas(sb):
    """The findings of a model without SAS support, whose internal disks are sd disks."""
    for setup in (packages("kAerie"), full_volume, office("2.3"), drives(UNSUPPORTED), vmm_soft):
        setup(sb)


LI = '<li style="list-style-position: inside;">{}</li>'


@pytest.mark.parametrize("setup, reason", [
    (enclosure("0208"), "enclosures<br>"),
    (enclosure("0209"), ""),
    (packages("Marigold"), "never:" + LI.format("Marigold") + "<br>"),
    (packages("kAerie", "Gleamcase", "EpochSave", "BreachWarden"),
     "incompatible:" + LI.format("Gleamcase") + LI.format("kAerie") + "<br>"
     + "never:" + LI.format("Epoch Save") + LI.format("Breach Warden") + "<br>"),
    (full_volume, "full<br>"),
    (office("2.3"), "office3<br>"),
    (office("2.3", cloud=True), "office3+cloud<br>"),
    (office("3.0"), ""),
    (office("0.9"), ""),
    (vmm_soft, "vmm-soft<br>"),
    (drives(UNSUPPORTED), "drives<br>"),
    (drives(SUPPORTED), ""),
    (drives(SUPPORTED, UNSUPPORTED), "drives<br>"),
    (drives(("Seagate", "2.0.0")), ""),
    (drives(), ""),
    (every_finding, "enclosures<br>" + "incompatible:" + LI.format("kAerie") + "<br>" + "full<br>" + "office3<br>"
     + "vmm-soft<br>"),
    (every_finding_without_sas, "incompatible:" + LI.format("kAerie") + "<br>" + "full<br>" + "office3<br>"
     + "drives<br>" + "vmm-soft<br>"),
], ids=["enclosure 0208", "enclosure 0209", "Marigold", "both package lists", "full volume", "Office 2.3",
        "Office 2.3 with cloud", "Office 3.0", "Office 0.9", "vmm", "drive unsupported", "drive supported",
        "second drive unsupported", "other brand unsupported", "no disks", "in order",
        "in order without SAS"])
def test_soft_findings_make_one_notice(sandbox, setup, reason):
    sb = machine(sandbox)
    sb.orbainfo({"unique": world.MODEL, "supportsas": "no"})
    setup(sb)
    run = precheck(sb)
    assert (run.exit, result(sb)) == ((62, notice(reason)) if reason else (0, PASS_FILE.decode())), run
    assert run.logged("Inform user or block update flow") == bool(reason)


# A package whose enabled mark cannot be looked at (EIO) may be enabled: the user reads its name.
@NO_FUSE
def test_a_package_whose_mark_cannot_be_looked_at_is_named(sandbox):
    sb = machine(sandbox)
    packages("Marigold")(sb)
    run = fuse_world.failing_run(sb, "/var/packages/Marigold/enabled", f"{UPDATER} -p")
    assert (run.exit, result(sb)) == (62, notice("never:" + LI.format("Marigold") + "<br>")), run
    assert run.logged("Failed to look at /var/packages/Marigold/enabled, err=Input/output error"), run


def test_the_first_unsupported_drive_ends_the_walk(sandbox):
    sb = machine(sandbox)
    sb.orbainfo({"unique": world.MODEL, "supportsas": "no"})
    drives(UNSUPPORTED, UNSUPPORTED)(sb)
    run = precheck(sb)
    assert (run.exit, result(sb)) == (62, notice("drives<br>")), run
    record = sb.fake_record("scsi")
    # Both drives were listed (their SMART values read), only the first was asked for its firmware.
    assert {c["node"] for c in record} == {"/dev/sda", "/dev/sdb"}, record
    assert {c["node"] for c in record if c["call"] == "get_identity" or c["cdb"].startswith("ec")} == {"/dev/sda"}


# ---- the run itself

def test_the_passive_node_keeps_an_old_result(sandbox):
    sb = machine(sandbox)
    ha(sb, active=False)
    sb.write(RESULT, "can_continue=no\nreason=old\n")
    run = precheck(sb)
    assert run.exit == 0, run
    assert result(sb) == "can_continue=no\nreason=old\n"


@pytest.mark.parametrize("lang, strings, code", [
    (None, None, 62),
    ("chs", "/patch/texts/chs/strings", 0),
    ("../..", "/strings", 62),
    ("enu/..", "/patch/texts/strings", 62),
], ids=["no strings file", "another language", "a parent folder", "a slash"])
def test_the_strings_file_of_the_language(sandbox, lang, strings, code):
    sb = machine(sandbox)
    os.remove(sb.path(STRINGS_FILE))
    if strings is not None:
        # Where the path would lead: refused values would otherwise read this file and pass.
        (sb.write if strings.startswith("/patch/") else sb.place)(strings, sb.keyvalue_text(STRINGS))
    sb.write(RESULT, "reason=stale\n")
    run = precheck(sb, *(["-l", lang] if lang else []))
    assert run.exit == code, run
    assert sb.read(RESULT) == (PASS_FILE if code == 0 else b"")
    if code:
        assert run.logged("Failed to get strings!")


def test_a_patch_folder_that_cannot_be_found_leaves_no_earlier_result(sandbox):
    sb = machine(sandbox)
    sb.write(RESULT, "can_continue=yes\nreason=\n")
    # A program path relative to a folder that is not there: the patch folder cannot be made absolute.
    run = sb.run(["/bin/bash", "-c", f"exec -a gone/updater {UPDATER} -p"], timeout=300)
    assert (run.exit, result(sb)) == (62, ""), run
    assert run.logged("Failed to find the patch directory gone")


def test_an_empty_version_text_writes_its_keys_but_does_not_block(sandbox):
    sb = machine(sandbox, dict(STRINGS, not_enough_version=""))
    too_old(6, 2, 7000)(sb)
    run = precheck(sb)
    assert run.exit == 0, run
    # The keys written first keep their place when the soft checks set them again.
    assert result(sb) == "can_continue=yes\nreason=\nleading_note=must read\n"
    assert not run.logged("Version not enough")


def test_a_link_planted_at_the_result_file_is_replaced_not_written_through(sandbox):
    sb = machine(sandbox)
    sb.write("/tmp/victim", "victim\n")
    path = sb.path(RESULT)
    os.symlink("/tmp/victim", path)
    # The link is planted again and again while the precheck runs, after its removal too.
    run = sb.run(["/bin/sh", "-c", f"{UPDATER} -p & pid=$!; while kill -0 $pid 2>/dev/null; do "
                  f"ln -s /tmp/victim {RESULT} 2>/dev/null; done; wait $pid"], timeout=300)
    assert run.exit == 0, run
    assert sb.read("/tmp/victim") == b"victim\n"
    st = os.lstat(path)
    assert (st.st_uid, oct(st.st_mode)) == (0, oct(0o100644))
    assert sb.read(RESULT) == PASS_FILE


@pytest.mark.parametrize("build, earlier", [(42218, ""), (7000, block(""))], ids=["no earlier keys",
                                                                               "empty version text"])
def test_a_broken_patch_version_ends_the_soft_checks(sandbox, build, earlier):
    strings = dict(STRINGS, not_enough_version="")
    sb = machine(sandbox, strings)
    sb.version(dict(world.SYSTEM_VERSION, majorversion="6", minorversion="2", buildnumber=str(build)))
    sb.write("/patch/VERSION", sb.keyvalue_text({k: v for k, v in world.PATCH_VERSION.items()
                                                 if k != "packageextractsize"}))
    run = precheck(sb)
    assert (run.exit, result(sb)) == (62, earlier), run
    assert run.logged("Failed to get patch info, errorNum = 7")
    assert run.log_texts[-1] == "soft check failed"


# ---- the disk-compatibility databases

def compatibility_archive(sb, files, mode=0o644, links=None):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as tar:
        for name, data in files.items():
            info = tarfile.TarInfo(f"disk-compatibility/{name}")
            info.size = len(data)
            info.mode = mode
            tar.addfile(info, io.BytesIO(data))
        for name, target in (links or {}).items():
            info = tarfile.TarInfo(f"disk-compatibility/{name}")
            info.type, info.linkname = tarfile.SYMTYPE, target
            tar.addfile(info)
    sb.write("/patch/DiskCompatibilityDB.tar", buf.getvalue())


INSTALLED_V5 = {"m_v7.version": b"5\n", "m_v7.db": b"old"}


def installed_db(sb, tmp_path, files):
    """The installed disk compatibility folder, holding files, bound into the sandbox."""
    folder = tmp_path / "disk-compatibility"
    folder.mkdir()
    for name, data in files.items():
        (folder / name).write_bytes(data)
    sb.bind(INSTALLED_DB, folder, writable=True)
    return folder


@pytest.mark.parametrize("before, patch, after", [
    ({"m_v7.version": b"5\n", "m_v7.db": b"old"}, {"m_v7.version": b"6\n", "m_v7.db": b"new"},
     {"m_v7.version": b"6\n", "m_v7.db": b"new"}),
    ({"m_v7.version": b"7\n", "m_v7.db": b"old"}, {"m_v7.version": b"6\n", "m_v7.db": b"new"},
     {"m_v7.version": b"7\n", "m_v7.db": b"old"}),
    ({}, {"m_v7.version": b"6\n", "m_v7.db": b"new"}, {"m_v7.version": b"6\n", "m_v7.db": b"new"}),
    ({"m_v7.version": b"5\n", "m_v7.db": b"old"}, {"m_v7.version": b"6\n"},
     {"m_v7.version": b"5\n", "m_v7.db": b"old"}),
    ({"m_v7.version": b"five\n", "m_v7.db": b"old"}, {"m_v7.version": b"6\n", "m_v7.db": b"new"},
     {"m_v7.version": b"five\n", "m_v7.db": b"old"}),
], ids=["newer", "older", "none installed", "no database in the patch", "unreadable installed version"])
def test_newer_disk_compatibility_databases_are_installed(sandbox, tmp_path, before, patch, after):
    sb = machine(sandbox)
    folder = installed_db(sb, tmp_path, before)
    compatibility_archive(sb, patch)
    run = precheck(sb)
    assert (run.exit, result(sb)) == (0, PASS_FILE.decode()), run
    assert {p.name: p.read_bytes() for p in folder.iterdir()} == after
    if "m_v7.db" not in patch:
        assert run.logged(f"Fail to update {INSTALLED_DB}/m_v7.db with /patch/disk-compatibility/m_v7.db")


def test_an_archive_that_fails_to_unpack_installs_nothing(sandbox, tmp_path):
    sb = machine(sandbox)
    folder = installed_db(sb, tmp_path, INSTALLED_V5)
    # The archive ends inside the database: its version file comes out whole, the database cut short.
    compatibility_archive(sb, {"m_v7.version": b"6\n", "m_v7.db": b"new" * 30000})
    archive = sb.path("/patch/DiskCompatibilityDB.tar")
    archive.write_bytes(archive.read_bytes()[:50000])
    run = precheck(sb)
    assert (run.exit, result(sb)) == (0, PASS_FILE.decode()), run
    assert run.logged("untar fail: 2")
    assert {p.name: p.read_bytes() for p in folder.iterdir()} == INSTALLED_V5


# An archive whose look fails with EIO may be there to unpack afresh: what the folder holds from an
# earlier unpacking, perhaps cut short, is not installed.
@NO_FUSE
def test_an_archive_that_cannot_be_looked_at_installs_nothing(sandbox, tmp_path):
    sb = machine(sandbox)
    folder = installed_db(sb, tmp_path, INSTALLED_V5)
    sb.write("/patch/disk-compatibility/m_v7.version", b"6\n")
    sb.write("/patch/disk-compatibility/m_v7.db", b"new")
    sb.write("/patch/DiskCompatibilityDB.tar", b"")
    run = fuse_world.failing_run(sb, "/patch/DiskCompatibilityDB.tar", f"{UPDATER} -p")
    assert (run.exit, result(sb)) == (0, PASS_FILE.decode()), run
    assert {p.name: p.read_bytes() for p in folder.iterdir()} == INSTALLED_V5
    assert run.logged("Failed to look at /patch/DiskCompatibilityDB.tar, err=Input/output error"), run


def test_a_program_path_relative_to_the_patch_installs_from_the_patch(sandbox, tmp_path):
    sb = machine(sandbox)
    folder = installed_db(sb, tmp_path, {})
    compatibility_archive(sb, {"m_v7.version": b"6\n", "m_v7.db": b"new"})
    # tar and mv run in "/": a relative patch folder would unpack the archive there.
    run = sb.run(["./updater", "-p"], cwd="/patch", timeout=300)
    assert (run.exit, result(sb)) == (0, PASS_FILE.decode()), run
    assert {p.name: p.read_bytes() for p in folder.iterdir()} == {"m_v7.version": b"6\n", "m_v7.db": b"new"}


USER = "setpriv --reuid=1000 --regid=1000 --clear-groups"


def test_a_users_folder_at_the_result_file_is_renamed_aside(sandbox):
    sb = machine(sandbox)
    os.chmod(sb.path("/tmp"), 0o1777)
    run = sb.run(["/bin/sh", "-c", f"{USER} sh -c 'mkdir -m 777 {RESULT} && echo mine > {RESULT}/mine' && "
                  f"{UPDATER} -p"], timeout=300)
    assert run.exit == 0, run
    st = os.lstat(sb.path(RESULT))
    assert (st.st_uid, oct(st.st_mode)) == (0, oct(0o100644)), run
    assert sb.read(RESULT) == PASS_FILE
    asides = [n for n in os.listdir(sb.path("/tmp")) if n.startswith("customized_reason.aside.")]
    assert len(asides) == 1 and sb.read(f"/tmp/{asides[0]}/mine") == b"mine\n", asides
    assert run.logged("/tmp/customized_reason was a folder not made by this program, renamed aside to")


# What another user tries while the checks run, after the earlier result is gone and before the first
# key: the tool the virtual-edition check asks does it (and says "not virtual").
@pytest.mark.parametrize("plant", [
    f"mkdir -m 777 {RESULT} && echo mine > {RESULT}/mine",
    f"rm -f {RESULT}; printf 'can_continue=yes\\nreason=<b>fine</b>\\n' > {RESULT}",
    f"rm -f {RESULT}; ln -s /tmp/mine {RESULT}",
], ids=["folder", "verdict", "link"])
@pytest.mark.parametrize("ending", ["pass", "internal failure"])
def test_the_result_file_is_roots_own_before_the_first_key(sandbox, plant, ending):
    sb = machine(sandbox)
    os.chmod(sb.path("/tmp"), 0o1777)
    sb.tool(DJXMCTL, sh=f"{USER} sh -c \"{plant}\"; exit 1")
    if ending == "internal failure":
        # The CineLoft check after it cannot read the package's version: the precheck ends with no key.
        sb.place("/var/packages/CineLoft/INFO", 'package="CineLoft"\n')
    run = precheck(sb)
    assert sb.tool_count(DJXMCTL) == 1, run
    assert (run.exit, sb.read(RESULT)) == ((0, PASS_FILE) if ending == "pass" else (62, b"")), run
    st = os.lstat(sb.path(RESULT))
    assert (st.st_uid, oct(st.st_mode)) == (0, oct(0o100644)), run
    assert [n for n in os.listdir(sb.path("/tmp")) if n.startswith("customized_reason.")] == []
    assert not os.path.lexists(sb.path("/tmp/mine"))


# Another user's loop keeps putting something of theirs at the name from before the precheck starts
# until it has ended, and gets all the time it needs: strace holds the precheck back for 50 ms after
# every removal and rename it makes. The precheck ends with no key (CineLoft's version cannot be
# read), so only the file it made at its start stands there.
@pytest.mark.parametrize("plant", [
    f"printf 'can_continue=yes\\nreason=<b>fine</b>\\n' > {RESULT}",
    f"mkdir {RESULT}",
], ids=["verdict", "folder"])
def test_a_users_loop_at_the_result_file_never_stands_as_the_result(sandbox, plant):
    sb = machine(sandbox)
    os.chmod(sb.path("/tmp"), 0o1777)
    sb.place("/var/packages/CineLoft/INFO", 'package="CineLoft"\n')
    calls = "unlink,unlinkat,rename,renameat,renameat2"
    loop = f"while :; do {plant}; done 2>/dev/null"
    run = sb.run(["/bin/sh", "-c", f"{USER} sh -c \"{loop}\" & loop=$!; until [ -e {RESULT} ]; do :; done; "
                  f"ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /tmp/precheck.trace -e trace={calls} "
                  f"-e inject={calls}:delay_exit=50000 {UPDATER} -p; rc=$?; kill $loop; exit $rc"], timeout=300)
    assert run.exit == 62, run
    assert "(DELAYED)" in sb.read("/tmp/precheck.trace").decode(), run
    st = os.lstat(sb.path(RESULT))
    assert (st.st_uid, oct(st.st_mode)) == (0, oct(0o100644)), run
    assert sb.read(RESULT) == b"", run
    assert not run.logged(f"Failed to create {RESULT}"), run


def test_an_earlier_verdict_goes_when_tmp_has_no_room_for_a_file(sandbox):
    sb = machine(sandbox)
    sb.place("/var/packages/CineLoft/INFO", 'package="CineLoft"\n')
    # /tmp of a few inodes, all taken: an earlier run's verdict and files until no other fits.
    run = sb.run(["/bin/sh", "-c", "mount -t tmpfs -o nr_inodes=16 tmpfs /tmp && "
                  f"printf 'can_continue=yes\\nreason=earlier\\n' > {RESULT} && "
                  "i=0; while true > /tmp/f$i; do i=$((i+1)); done 2>/dev/null; "
                  f"{UPDATER} -p; rc=$?; cat {RESULT}; exit $rc"], timeout=300)
    assert run.exit == 62, run
    assert run.logged(f"Failed to create {RESULT}, err=No space left on device"), run
    assert b"earlier" not in run.stdout, run


def small_installed_folder(sb, files):
    """/var/lib/disk-compatibility as a filesystem of 64 KiB of its own, holding files (those of
    LEFTOVER as a killed copy leaves its temporary: mode 0600)."""
    folder = sb.small_folder("disk-compatibility", 64)
    for name, data in files.items():
        (folder / name).write_bytes(data)
        if name in LEFTOVER:
            (folder / name).chmod(0o600)
    sb.bind(INSTALLED_DB, folder, writable=True)
    return folder


OLD_PAIR = {"m_v7.version": b"5\n", "m_v7.db": b"o" * 20000}
# What a copy killed before its rename left beside the database: with it there a new database of
# 8000 bytes would not fit.
LEFTOVER = {"m_v7.db.Ab12Cd": b"t" * 36000}


@pytest.mark.parametrize("db, after", [
    (b"n" * 8000, {"m_v7.version": b"6\n", "m_v7.db": b"n" * 8000}),
    (b"n" * 100000, OLD_PAIR),
], ids=["fits", "does not fit"])
def test_a_database_is_installed_whole_or_not_at_all(sandbox, db, after):
    sb = machine(sandbox)
    folder = small_installed_folder(sb, {**OLD_PAIR, **LEFTOVER})
    # Unpacked only for root: the installed copies are for every reader.
    compatibility_archive(sb, {"m_v7.version": b"6\n", "m_v7.db": db}, mode=0o600)
    run = precheck(sb)
    assert (run.exit, result(sb)) == (0, PASS_FILE.decode()), run
    # Nothing else is left there: no temporary, no database cut short.
    assert {p.name: p.read_bytes() for p in folder.iterdir()} == after, run
    installed = after != OLD_PAIR
    if installed:
        assert {oct(p.stat().st_mode) for p in folder.iterdir()} == {oct(0o100644)}
        assert os.listdir(sb.path("/patch/disk-compatibility")) == []
    else:
        assert run.logged(f"Fail to update {INSTALLED_DB}/m_v7.db with /patch/disk-compatibility/m_v7.db"), run
        assert not run.logged(f"Fail to update {INSTALLED_DB}/m_v7.version")
        assert sb.read("/patch/disk-compatibility/m_v7.db") == db


def test_a_database_whose_folder_sync_fails_is_no_install(sandbox, tmp_path):
    """The database's file is synced and renamed over the installed one, and the sync of its folder
    then reports the device's failure: the new name may be gone after a power cut, so the install is a
    failure, the version stays the old one and the patch keeps its file for the next precheck."""
    sb = machine(sandbox)
    folder = installed_db(sb, tmp_path, INSTALLED_V5)
    compatibility_archive(sb, {"m_v7.version": b"6\n", "m_v7.db": b"new"})
    # Every fsync of the folder itself fails as a device's failed write does (the leak checker cannot
    # run under a tracer).
    run = sb.run(["/bin/sh", "-c", "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /root/.fsync.trace "
                  f"-P {INSTALLED_DB} -e trace=fsync -e inject=fsync:error=EIO {UPDATER} -p"], timeout=300)
    assert (run.exit, result(sb)) == (0, PASS_FILE.decode()), run
    assert "EIO (Input/output error) (INJECTED)" in sb.read("/root/.fsync.trace").decode()
    assert run.logged(f"Fail to update {INSTALLED_DB}/m_v7.db with /patch/disk-compatibility/m_v7.db"), run
    assert (folder / "m_v7.version").read_bytes() == b"5\n"
    assert sb.read("/patch/disk-compatibility/m_v7.db") == b"new"


@pytest.mark.parametrize("fails", [True, False], ids=["device failing", "sound device"])
def test_a_database_whose_syncs_hear_nothing_is_installed_only_as_the_device_holds_it(sandbox, tmp_path, fails):
    """Every syncfs and fsync answering 0 unmade, as a kernel that hears no failed writeback of a tool's
    data: a database cp copied that the device never took is no install, one it took is."""
    sb = machine(sandbox)
    folder = tmp_path / "disk-compatibility"
    folder.mkdir()
    for name, data in INSTALLED_V5.items():
        (folder / name).write_bytes(data)
    disk = failing_device.failing_folder(sb, INSTALLED_DB, folder, size_kb=1024)
    if fails:
        disk.fill_now()
    compatibility_archive(sb, {"m_v7.version": b"6\n", "m_v7.db": b"new" * 3000})
    run = sb.run(["/bin/sh", "-c", "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /root/.unheard.trace "
                  f"-e trace=syncfs,fsync -e inject=syncfs,fsync:retval=0 {UPDATER} -p; sync"], timeout=300)
    assert "(INJECTED)" in sb.read("/root/.unheard.trace").decode()
    assert (run.exit, result(sb)) == (0, PASS_FILE.decode()), run
    if fails:
        assert any(t.startswith(f"{INSTALLED_DB}/m_v7.db.") and "is not on the device as copied [" in t
                   for t in run.log_texts), run
        assert run.logged(f"Fail to update {INSTALLED_DB}/m_v7.db with /patch/disk-compatibility/m_v7.db"), run
        assert disk.on_device("m_v7.db") == b"old" and disk.on_device("m_v7.version") == b"5\n"
        assert sb.read("/patch/disk-compatibility/m_v7.db") == b"new" * 3000
    else:
        assert disk.on_device("m_v7.db") == b"new" * 3000 and disk.on_device("m_v7.version") == b"6\n"
    disk.healed()


def test_an_administrators_copy_beside_the_database_is_kept(sandbox):
    sb = machine(sandbox)
    # Named as a temporary would be, but the administrator's own file, for every reader.
    backup = {"m_v7.db.backup": b"o" * 20000}
    folder = small_installed_folder(sb, {"m_v7.version": b"5\n", **backup, **LEFTOVER})
    compatibility_archive(sb, {"m_v7.version": b"6\n", "m_v7.db": b"n" * 8000})
    run = precheck(sb)
    assert (run.exit, result(sb)) == (0, PASS_FILE.decode()), run
    assert {p.name: p.read_bytes() for p in folder.iterdir()} == {"m_v7.version": b"6\n", "m_v7.db": b"n" * 8000,
                                                                **backup}, run


def test_a_link_in_the_patch_installs_nothing(sandbox):
    sb = machine(sandbox)
    folder = small_installed_folder(sb, OLD_PAIR)
    sb.write("/root/secret", "secret\n")
    compatibility_archive(sb, {"m_v7.version": b"6\n"}, links={"m_v7.db": "/root/secret"})
    run = precheck(sb)
    assert (run.exit, result(sb)) == (0, PASS_FILE.decode()), run
    assert not any(p.is_symlink() for p in folder.iterdir())
    assert {p.name: p.read_bytes() for p in folder.iterdir()} == OLD_PAIR
    assert run.logged(f"Fail to update {INSTALLED_DB}/m_v7.db with /patch/disk-compatibility/m_v7.db"), run
