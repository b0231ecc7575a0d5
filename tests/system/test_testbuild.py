"""The test build of updater (the shipped entry and libraries plus the fakes) against the shipped
program: the ordinary upgrade comes out the same with and without fixtures, the fixtures at their
fixed names choose the fakes, and the shipped program reads none of them."""

import pytest

import upgrade_world as world

UPDATER = "/patch/updater"

# One of each fake: an expander with its SES device and a fault that would fail its first page
# read, and a BIOS device that refuses the expansion-unit request.
SCSI = [{"node": "/dev/sg0", "major": 21, "minor": 0,
         "ses": [{"type": 0x81, "status": [[0, 0, 0, 1]]}],
         "faults": [{"call": "receive_diag", "times": 1, "category": 2}]}]
SMP = [{"bsg": "expander-0:0", "phys": [{"type": 1, "address": "500605b00d6c8a00", "phy": 8, "result": 0}]}]
PLATFORM = {"support_errno": 5}
FIXTURES = {"scsi": SCSI, "smp": SMP, "platform": PLATFORM}


def upgrade(sandbox, test_build, fixtures):
    sb = world.ordinary(sandbox)
    sb.test_build = test_build
    for name in fixtures:
        sb.fake_fixture(name, FIXTURES[name])
    run = sb.run([UPDATER])
    outcome = {"exit": run.exit, "progress": sb.read("/tmp/update.progress"), "log": world.update_log(sb),
               "message": world.message(sb), "boot2": sb.boot2.files(), "stdout": run.stdout,
               "syslog": run.log_texts}
    return sb, run, outcome


@pytest.mark.parametrize("fixtures", [(), ("scsi", "smp", "platform")], ids=["no_fixture", "every_fake"])
def test_the_test_build_upgrades_as_the_shipped_program_does(tmp_path, fixtures):
    import sandbox as sandbox_module
    shipped_sb = sandbox_module.Sandbox(tmp_path / "shipped")
    test_sb = sandbox_module.Sandbox(tmp_path / "test")
    try:
        _, shipped_run, shipped = upgrade(shipped_sb, False, ())
        _, test_run, tested = upgrade(test_sb, True, fixtures)
    finally:
        shipped_sb.close()
        test_sb.close()
    assert shipped["exit"] == 0, shipped_run
    assert shipped["boot2"] == world.expected_boot2()
    for key in shipped:
        assert tested[key] == shipped[key], (key, test_run)


def test_each_fake_installed_writes_its_record_beside_its_fixture(sandbox):
    sb, run, _ = upgrade(sandbox, True, ("scsi", "smp", "platform"))
    assert run.exit == 0, run
    # The ordinary upgrade sends no device command; each record is there, empty.
    assert sb.fake_record("scsi") == []
    assert sb.fake_record("smp") == []
    assert sb.fake_record("platform") == {"opens": [], "schedules": [], "commands": [], "terminals": {}}


def test_only_the_fakes_with_a_fixture_are_installed(sandbox):
    sb, run, _ = upgrade(sandbox, True, ("smp",))
    assert run.exit == 0, run
    assert sb.fake_record("smp") == []
    assert sb.fake_record("scsi") == [], "the expanders' SES devices are SCSI devices"
    assert sb.fake_record("platform") is None


def test_the_shipped_program_ignores_the_fixtures(sandbox):
    sb, run, _ = upgrade(sandbox, False, ("scsi", "smp", "platform"))
    assert run.exit == 0, run
    assert sb.boot2.files() == world.expected_boot2()
    for name in ("scsi", "smp", "platform"):
        assert sb.fake_record(name) is None, name


def a_link(sb):
    """A valid fixture reached through a link in the folder."""
    target = sb.fake_fixture("elsewhere", SCSI)
    (target.parent / "scsi.json").symlink_to(target.name)


@pytest.mark.parametrize("place", [lambda sb: sb.fake_fixture("scsi", "[{\"node\": "),
                                   lambda sb: sb.fake_fixture("scsi", "{}"),
                                   lambda sb: sb.fake_fixture("platform", "[]"),
                                   lambda sb: sb.fake_fixture("platform", {"mtd": {"/dev/mtd0": 5}}),
                                   a_link],
                         ids=["unparsable", "not_a_device_list", "platform_not_an_object", "mtd_not_a_geometry",
                              "a_link"])
def test_the_test_build_refuses_a_fixture_it_cannot_read(sandbox, place):
    sb = world.ordinary(sandbox)
    sb.test_build = True
    place(sb)
    run = sb.run([UPDATER])
    assert run.exit == 125, run
    assert b"a fixture in /.orba/fakes cannot be read" in run.stderr
    assert sb.boot2.files() == sb.boot2.files_before(), "nothing ran"
    assert sb.read("/tmp/update.progress") is None
    assert sb.fake_record("scsi") is None
