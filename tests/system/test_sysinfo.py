"""Capability flags, the GlusterFS role, filesystem records, the volume table and the service registry, as
the library sees them on a system: every one of them reads fixed paths, so each test builds the files."""

import json
import os

import pytest

LOG_DEBUG = 7

VALID_BASE = {"auto_start": "yes", "init_job_map": {"upstart": ["svc"]}}


def lines(run):
    assert run.exit == 0, run
    return run.stdout.decode().splitlines()


def output(run):
    """The lines of a run that may fail."""
    return run.stdout.decode().splitlines()


def answers(run):
    return dict(line.split("=", 1) for line in lines(run))


# ------------------------------------------------------------------------------------ capabilities

def test_yes_tests_differ_between_the_case_blind_and_the_exact_keys(sandbox):
    sandbox.orbainfo(text='supportsas="YES"\nqor_jxm="YES"\nsupportraid=yes \nsupportnvme="yes and more"\n'
                          'supportuart2=Yes\nusbloft="yes"\norbabios="kvmx64x"\nsupport_multipath=no\n')
    got = answers(sandbox.probe("cap", "supportsas", "qor_jxm", "supportraid", "supportnvme", "supportuart2",
                                "usbloft", "virtual", "support_multipath", "blockm2sata"))
    assert got == {"supportsas": "1", "qor_jxm": "0", "supportraid": "1", "supportnvme": "0",
                   "supportuart2": "0", "usbloft": "1", "virtual": "0", "support_multipath": "0",
                   "blockm2sata": "0"}


@pytest.mark.parametrize("platform, virtual", [("kvmx64", "1"), ("nextkvmx64", "1"), ("kvmcloud", "1"),
                                               ("bromolow", "0")])
def test_virtual_platforms_are_matched_exactly(sandbox, platform, virtual):
    sandbox.orbainfo({"orbabios": platform, "qor_jxm": "yes"})
    assert answers(sandbox.probe("cap", "virtual", "qor_jxm")) == {"virtual": virtual, "qor_jxm": "1"}


def test_answers_are_kept_for_the_life_of_the_process(sandbox):
    sandbox.orbainfo({"supportsas": "yes", "support_dual_head": "yes"})
    sandbox.write("/etc/orbainfo.conf", 'runsystemdr="yes"\n')
    out = lines(sandbox.probe("cap", "supportsas", "dualhead", "@wipe", "supportsas", "dualhead", "supportnvme"))
    assert out == ["supportsas=1", "dualhead=1", "supportsas=1", "dualhead=1", "supportnvme=0"]


def test_dual_head_answer_is_recorded_in_a_marker_that_wins_over_the_file(sandbox):
    sandbox.orbainfo({"support_dual_head": "yes"})
    assert answers(sandbox.probe("cap", "dualhead")) == {"dualhead": "1"}
    assert sandbox.read("/tmp/.dualhead") == b""
    assert not sandbox.exists("/tmp/.not.dualhead")

    os.unlink(sandbox.path("/tmp/.dualhead"))
    sandbox.write("/tmp/.not.dualhead", "")
    assert answers(sandbox.probe("cap", "dualhead")) == {"dualhead": "0"}
    assert not sandbox.exists("/tmp/.dualhead")


def test_a_model_without_the_key_gets_the_negative_marker(sandbox):
    sandbox.orbainfo({"supportsas": "yes"})
    assert answers(sandbox.probe("cap", "dualhead")) == {"dualhead": "0"}
    assert sandbox.read("/tmp/.not.dualhead") == b""


def test_a_planted_link_at_a_marker_name_is_not_followed(sandbox):
    sandbox.orbainfo({"supportsas": "yes"})
    sandbox.write("/etc/shadow", "root:x:0:\n")
    os.symlink("/etc/shadow", sandbox.path("/tmp/.not.dualhead.tmp"))
    os.rename(sandbox.path("/tmp/.not.dualhead.tmp"), sandbox.path("/tmp/.not.dualhead"))
    # The link points at a file, so the marker counts as present; the target is never written.
    assert answers(sandbox.probe("cap", "dualhead")) == {"dualhead": "0"}
    assert sandbox.read("/etc/shadow") == b"root:x:0:\n"

    os.unlink(sandbox.path("/tmp/.not.dualhead"))
    os.symlink("/etc/victim", sandbox.path("/tmp/.not.dualhead"))
    run = sandbox.probe("cap", "dualhead")
    assert answers(run) == {"dualhead": "0"}
    assert not sandbox.exists("/etc/victim")
    assert run.logged("Failed to touch '/tmp/.not.dualhead'")


def test_system_dr_is_asked_of_the_running_state_and_its_markers(sandbox):
    sandbox.orbainfo({"runsystemdr": "yes"})  # the defaults file does not count
    assert answers(sandbox.probe("cap", "systemdr")) == {"systemdr": "0"}
    assert sandbox.exists("/tmp/.systemdr.not.running")

    os.unlink(sandbox.path("/tmp/.systemdr.not.running"))
    sandbox.write("/etc/orbainfo.conf", "runsystemdr=YES\n")
    assert answers(sandbox.probe("cap", "systemdr")) == {"systemdr": "1"}
    assert sandbox.exists("/tmp/.systemdr.running")

    sandbox.write("/etc/orbainfo.conf", "runsystemdr=no\n")
    assert answers(sandbox.probe("cap", "systemdr")) == {"systemdr": "1"}, "the marker wins"


# ------------------------------------------------------------------------------------------ gluster

GLUSTER_CONF = "/var/packages/VedorivazErid/etc/orbagluster.conf"


def gluster(sandbox, conf=None, joined=True):
    if conf is not None:
        folder = sandbox.base / "gluster-etc"
        folder.mkdir(exist_ok=True)
        (folder / "orbagluster.conf").write_text(conf)
        sandbox.bind(os.path.dirname(GLUSTER_CONF), folder)
    sandbox.write("/etc/orbainfo.conf", f'join_jxm_cms="{"yes" if joined else "no"}"\n')


def test_without_the_package_configuration_there_is_no_role(sandbox):
    gluster(sandbox)
    assert lines(sandbox.probe("gluster")) == ["role=0 joined=0 id=0: storage=0"]


@pytest.mark.parametrize("conf, joined, expected", [
    ('role=3\ngluster_id="c-1"\n', True, "role=3 joined=3 id=4:c-1 storage=1"),
    ('role=2\ngluster_id="c-1"\n', True, "role=2 joined=2 id=4:c-1 storage=0"),
    ('role=16\ngluster_id="c-1"\n', True, "role=0 joined=0 id=0: storage=0"),
    ('role=0\ngluster_id="c-1"\n', True, "role=0 joined=0 id=0: storage=0"),
    ('role=1\n', True, "role=1 joined=0 id=0: storage=0"),
    ('role=3\ngluster_id="c-1"\n', False, "role=3 joined=0 id=0: storage=0"),
])
def test_only_a_joined_node_with_an_id_has_its_role(sandbox, conf, joined, expected):
    gluster(sandbox, conf, joined)
    assert lines(sandbox.probe("gluster")) == [expected]


# -------------------------------------------------------------------------------------- filesystems

def test_mount_records_come_from_the_mount_table(sandbox):
    assert lines(sandbox.probe("fsinfo", "/")) == ["rc=1", "path=/ device=tmpfs type=1 access=1 sized=1"]
    # /volume1 is a bind mount of an ext4 folder: typed by its name.
    assert lines(sandbox.probe("fsinfo", "/volume1")) == ["rc=1",
                                                          "path=/volume1 device=/dev/vda type=2 access=1 sized=1"]
    os.mkdir(sandbox.path("/volume1/share"))
    assert lines(sandbox.probe("fsinfo", "/volume1/share")) == ["rc=0"]
    # /usr/bin is mounted read-only.
    assert lines(sandbox.probe("fsinfo", "/usr/bin"))[1].split()[3] == "access=2"


def test_mount_points_by_prefix_and_access(sandbox):
    assert lines(sandbox.probe("fspaths", "/volume", 3)) == ["/volume1"]
    rw = lines(sandbox.probe("fspaths", "-", 1))
    ro = lines(sandbox.probe("fspaths", "-", 2))
    assert "/" in rw and "/usr/bin" not in rw
    assert "/usr/bin" in ro and "/" not in ro
    assert sorted(lines(sandbox.probe("fspaths", "-", 3))) == sorted(rw + ro)


# ------------------------------------------------------------------------------------------ volumes

TABLE = ("/dev/md3 /volume2 normal none loc-internal cnr-internal\n"
         "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
         "/dev/md4 /volume4 normal none loc-internal cnr-internal seven\n"
         "/dev/md5 /volume5 normal none loc-cloud cnr-internal\n"
         "/dev/sdq1 /volumeUSB1/usbshare normal none loc-usb cnr-cross\n")


def volume_table(sandbox, text=TABLE):
    sandbox.write("/run/orbastorage/volumetab", text)


def test_a_missing_volume_table_is_an_empty_list(sandbox):
    assert [l.split(" ")[1] for l in lines(sandbox.probe("vollist", 0, 3, 0))] == ["0x0000"]
    assert lines(sandbox.probe("voltab", 7)) == ["rc=0 error 0x0000 :0"]


def test_internal_volumes_are_listed_by_number_and_external_ones_after_them(sandbox):
    volume_table(sandbox)
    run = sandbox.probe("vollist", 0, 3, 0)
    out = lines(run)
    assert out[:2] == ["1 1 2 2 /dev/md2 1 /volume1 1", "2 1 2 -1 /dev/md3 0 /volume2 0"]
    assert out[2].startswith("error 0x0000 ")
    assert run.logged("Wrong volume table row format", priority=LOG_DEBUG)
    assert run.logged("Invalid location [", priority=LOG_DEBUG)

    out = lines(sandbox.probe("vollist", 0, 7, 0))
    assert out[:3] == ["1 1 2 2 /dev/md2 1 /volume1 1", "2 1 2 -1 /dev/md3 0 /volume2 0",
                       "1 4 1 -1 /dev/sdq1 0 /volumeUSB1/usbshare 0"]
    assert lines(sandbox.probe("vollist", 1, 3, 0))[0] == "1 1 2 2 /dev/md2 1 /volume1 1"


def test_rows_keep_the_last_line_first_and_the_bad_location_in_the_error_state(sandbox):
    volume_table(sandbox)
    assert lines(sandbox.probe("voltab", 7)) == [
        "/dev/sdq1 /volumeUSB1/usbshare 1 1 4 1",
        "/dev/md2 /volume1 1 1 1 2",
        "/dev/md3 /volume2 1 1 1 2",
        "rc=0 error 0xF100 volume:%s" % lines(sandbox.probe("voltab", 7))[-1].split(":")[-1],
    ]


def test_a_crashed_volume_is_not_writable(sandbox):
    volume_table(sandbox, "/dev/md2 /volume1 crashed building loc-internal cnr-internal\n")
    assert lines(sandbox.probe("vollist", 0, 1, 0))[0] == "1 1 2 2 /dev/md2 1 /volume1 0"


def test_a_volume_whose_attribute_hides_it_is_listed_only_when_asked(sandbox):
    volume_table(sandbox)
    os.setxattr(sandbox.path("/volume1"), "user.orba.vol.attr", b"2\0")
    assert lines(sandbox.probe("volattr", "/volume1/share/file")) == ["rc=0 attr=2"]
    assert [l.split()[6] for l in lines(sandbox.probe("vollist", 0, 3, 0))[:-1]] == ["/volume2"]
    assert [l.split()[6] for l in lines(sandbox.probe("vollist", 0, 3, 2))[:-1]] == ["/volume1", "/volume2"]


@pytest.mark.parametrize("value, expected", [
    (b"", "rc=0 attr=1"),       # no bytes at all: no value, and nothing before the buffer is touched
    (b"\0", "rc=0 attr=1"),
    (b"5\0", "rc=0 attr=5"),
    (b"x\0", "rc=-1 attr=1"),
])
def test_attribute_values(sandbox, value, expected):
    os.setxattr(sandbox.path("/volume1"), "user.orba.vol.attr", value)
    run = sandbox.probe("volattr", "/volume1")
    assert lines(run) == [expected]
    assert run.stderr == b"", run


def test_attributes_of_external_and_unknown_paths(sandbox):
    assert lines(sandbox.probe("volattr", "/volumeUSB1/usbshare")) == ["rc=0 attr=1"]
    assert lines(sandbox.probe("volattr", "/volume9")) == ["rc=0 attr=1"]  # no such folder: logged only
    assert lines(sandbox.probe("volattr", "/data")) == ["rc=-1 attr=-99"]


def test_brick_volumes_of_a_storage_node_are_left_out_unless_asked(sandbox):
    volume_table(sandbox)
    gluster(sandbox, 'role=1\ngluster_id="c-1"\n')
    os.mkdir(sandbox.path("/volume1/gv0@brick"))
    assert lines(sandbox.probe("volbrick", "/volume1/x")) == ["1"]
    assert [l.split()[6] for l in lines(sandbox.probe("vollist", 0, 3, 0))[:-1]] == ["/volume2"]
    assert [l.split()[6] for l in lines(sandbox.probe("vollist", 0, 3, 1))[:-1]] == ["/volume1", "/volume2"]


def test_no_volume_holds_bricks_on_a_node_that_is_no_storage_node(sandbox):
    gluster(sandbox, 'role=2\ngluster_id="c-1"\n')
    os.mkdir(sandbox.path("/volume1/gv0@brick"))
    assert lines(sandbox.probe("volbrick", "/volume1")) == ["0"]
    gluster(sandbox, 'role=1\ngluster_id="c-1"\n')
    os.rmdir(sandbox.path("/volume1/gv0@brick"))
    assert lines(sandbox.probe("volbrick", "/volume1")) == ["0"]


# ------------------------------------------------------------------------------------ service registry

class Registry:
    """The base and override folders under /usr and the run-time folder under /run, as host folders."""

    def __init__(self, sandbox):
        self.sb = sandbox
        self.base = sandbox.base / "orbaservice.d"
        self.override = sandbox.base / "orbaservice.override"
        self.base.mkdir()
        self.override.mkdir()
        sandbox.bind("/usr/orba/etc/orbaservice.d", self.base, writable=True)
        sandbox.bind("/usr/orba/etc/orbaservice.override", self.override, writable=True)

    @staticmethod
    def _text(obj):
        return obj if isinstance(obj, str) else json.dumps(obj)

    def put(self, name, base=None, override=None, runtime=None):
        if base is not None:
            (self.base / f"{name}.cfg").write_text(self._text(base))
        if override is not None:
            (self.override / f"{name}.cfg").write_text(self._text(override))
        if runtime is not None:
            self.sb.write(f"/run/orbaservice/service/{name}.cfg", self._text(runtime))

    def runtime(self, name):
        data = self.sb.read(f"/run/orbaservice/service/{name}.cfg")
        return None if data is None else json.loads(data)


@pytest.fixture
def registry(sandbox):
    return Registry(sandbox)


def test_enumeration_lists_valid_base_files_and_puts_broken_ones_aside(sandbox, registry):
    registry.put("nfs", VALID_BASE)
    registry.put("smb", dict(VALID_BASE, display_name="SMB"))
    registry.put("broken", {"auto_start": "yes", "init_job_map": {"upstart": []}})
    (registry.base / "notes.txt").write_text("x")
    (registry.base / "dir.cfg").mkdir()
    assert sorted(lines(sandbox.probe("svc_enum", "paths"))) == [
        "/usr/orba/etc/orbaservice.d/nfs.cfg", "/usr/orba/etc/orbaservice.d/smb.cfg"]
    assert (registry.base / "error" / "broken.cfg").exists()
    assert not (registry.base / "broken.cfg").exists()
    run = sandbox.probe("svc_enum", "names")
    assert sorted(lines(run)) == ["nfs", "smb"]


def test_merged_view_takes_override_then_run_time_members_whole(sandbox, registry):
    registry.put("nfs", dict(VALID_BASE, required_resource={"volume": ["v1"], "share": ["s"]}),
                 override={"auto_start": "no", "required_resource": {"volume": ["v2"]}},
                 runtime={"custom": ["jxm-upgrade"], "pause": "no"})
    merged = json.loads(lines(sandbox.probe("svc_object", "nfs", "merged"))[0])
    assert merged == {"auto_start": "no", "init_job_map": {"upstart": ["svc"]},
                      "required_resource": {"volume": ["v2"]}, "custom": ["jxm-upgrade"], "pause": "no"}
    assert lines(sandbox.probe("svc_state", "nfs")) == ["runkey=0:2 enabled=0 package=0"]
    assert lines(sandbox.probe("svc_infoget", "nfs", "0x001")) == ["v2"]
    assert lines(sandbox.probe("svc_infoget", "nfs", "0x002")) == []
    assert lines(sandbox.probe("svc_infoget", "nfs", "0x080")) == ["jxm-upgrade"]


def test_a_damaged_override_is_removed_and_the_base_settings_stand(sandbox, registry):
    registry.put("nfs", VALID_BASE, override="[]", runtime="{not json")
    run = sandbox.probe("svc_object", "nfs", "merged")
    assert json.loads(lines(run)[0]) == VALID_BASE
    assert not (registry.override / "nfs.cfg").exists()
    assert run.logged("Incorrect object format on service [nfs] type [1] config")
    assert sandbox.exists("/run/orbaservice/service/nfs.cfg"), "an unparsable file reads as an empty object"


def test_a_base_file_that_fails_validation_gives_no_view(sandbox, registry):
    registry.put("nfs", {"auto_start": "yes"}, override={"auto_start": "no"})
    assert lines(sandbox.probe("svc_object", "nfs", "merged")) == ["NULL"]
    assert lines(sandbox.probe("svc_object", "none", "merged")) == ["NULL"]
    assert lines(sandbox.probe("svc_state", "nfs")) == ["runkey=-1:-1 enabled=0 package=0"]


@pytest.mark.parametrize("members, state", [
    ({"auto_start": "yes"}, "runkey=0:1 enabled=1 package=0"),
    ({"auto_start": "yes", "pause": "yes"}, "runkey=0:3 enabled=1 package=0"),
    ({"auto_start": "pause"}, "runkey=0:3 enabled=1 package=0"),
    ({"auto_start": "no", "pause": "yes"}, "runkey=0:2 enabled=0 package=0"),
    ({"auto_start": "maybe"}, "runkey=-1:-1 enabled=0 package=0"),
    ({"auto_start": "yes", "pause": 1}, "runkey=-1:-1 enabled=0 package=0"),
    ({"auto_start": "yes", "is_package": "yes"}, "runkey=0:1 enabled=1 package=1"),
    ({"auto_start": "yes", "is_package": "yes!"}, "runkey=0:1 enabled=1 package=0"),
    ({"auto_start": "yes", "is_package": True}, "runkey=0:1 enabled=1 package=0"),
])
def test_run_keys_and_package_flag(sandbox, registry, members, state):
    registry.put("svc", dict(VALID_BASE, **members))
    assert lines(sandbox.probe("svc_state", "svc")) == [state]


def test_string_values_are_cut_to_the_buffer(sandbox, registry):
    registry.put("svc", dict(VALID_BASE, display_name="Network File System"))
    assert lines(sandbox.probe("svc_string", "svc", "display_name", 8))[0].startswith("rc=1 value=Network ")
    assert lines(sandbox.probe("svc_string", "svc", "missing", 8))[0].startswith("rc=0 value= ")
    assert lines(sandbox.probe("svc_string", "svc", "init_job_map", 8))[0].startswith("rc=-1 value= error 0x4000")


def test_the_custom_reason_list_is_replaced_in_the_run_time_file(sandbox, registry):
    registry.put("pkg", VALID_BASE, runtime={"custom": ["jxm-upgrade", "other"], "pause": "no"})
    assert sandbox.probe("svc_infoset", "pkg", "0x080", "other").exit == 0
    assert registry.runtime("pkg") == {"custom": ["other"], "pause": "no"}
    assert sandbox.probe("svc_infoset", "pkg", "0x080").exit == 0
    assert registry.runtime("pkg") == {"pause": "no"}
    mode = os.stat(sandbox.path("/run/orbaservice/service/pkg.cfg")).st_mode & 0o7777
    assert mode == 0o644
    assert os.listdir(sandbox.path("/run/orbaservice/service")) == ["pkg.cfg"]


def test_a_list_of_the_override_file_is_written_under_its_parent(sandbox, registry):
    registry.put("nfs", VALID_BASE, override={"required_resource": "broken", "auto_start": "no"})
    assert sandbox.probe("svc_infoset", "nfs", "0x001", "v1", "v2").exit == 0
    assert json.loads((registry.override / "nfs.cfg").read_text()) == {
        "required_resource": {"volume": ["v1", "v2"]}, "auto_start": "no"}
    # The run-time folder is created on the first write.
    assert not sandbox.exists("/run/orbaservice")
    assert sandbox.probe("svc_infoset", "smb", "0x080", "x").exit == 0
    assert registry.runtime("smb") == {"custom": ["x"]}


def test_a_flag_that_names_no_single_list_is_refused(sandbox, registry):
    registry.put("nfs", VALID_BASE)
    assert output(sandbox.probe("svc_infoset", "nfs", "0x003", "a"))[0].startswith("error 0x0D00")
    assert output(sandbox.probe("svc_infoget", "nfs", "0x003"))[0].startswith("error 0x0D00")


def test_a_service_name_never_leaves_its_folder(sandbox, registry):
    # A name that climbs out would make the reader remove this "damaged" file and the writer replace it.
    sandbox.write("/tmp/victim.cfg", "[]")
    registry.put("nfs", VALID_BASE)
    climb = "../../../../tmp/victim"
    assert lines(sandbox.probe("svc_object", climb, 1)) == ["NULL"]
    assert output(sandbox.probe("svc_infoset", climb, "0x004", "x"))[0].startswith("error 0x0D00")
    assert output(sandbox.probe("svc_infoset", climb, "0x080", "x"))[0].startswith("error 0x0D00")
    assert output(sandbox.probe("svc_infoset", "nfs/../nfs", "0x080", "x"))[0].startswith("error 0x0D00")
    assert sandbox.read("/tmp/victim.cfg") == b"[]"
    assert not sandbox.exists("/run/orbaservice/service/nfs.cfg")


def test_validation_tells_missing_files_from_broken_ones(sandbox, registry):
    registry.put("nfs", VALID_BASE)
    registry.put("bad", "{oops")
    assert lines(sandbox.probe("svc_validate", "/usr/orba/etc/orbaservice.d/nfs.cfg"))[0] == "rc=0 error 0x0000 :0"
    assert lines(sandbox.probe("svc_validate", "/usr/orba/etc/orbaservice.d/none.cfg"))[0].startswith(
        "rc=-1 error 0x0700")
    run = sandbox.probe("svc_validate", "/usr/orba/etc/orbaservice.d/bad.cfg")
    assert lines(run)[0].startswith("rc=-1 error 0x4000")
    assert run.logged("[/usr/orba/etc/orbaservice.d/bad.cfg] is not a json format file.")
