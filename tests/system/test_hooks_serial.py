"""The device serial readers on the system's own files, through the probe: the kernel's two serials, the
chassis serial file in /tmp, and the HA-aware reader that goes through the HA library's route."""

import os

import pytest

import hooks_world as w

CHASSIS = "/tmp/orba-chassis-serial-number"


def serial(sb, kind, cb=None):
    run = sb.probe("dev_serial", kind, *([] if cb is None else [str(cb)]))
    assert run.exit == 0, run
    return run.stdout.decode()


@pytest.mark.parametrize("kind, entry", [("kernel", "orba_serial"), ("custom", "orba_custom_serial")])
def test_the_kernel_serials(sandbox, kind, entry):
    sandbox.kernel(entry, "1930LWN123\n")
    assert serial(sandbox, kind) == "rc=0\nserial=1930LWN123\n"
    assert serial(sandbox, kind, 11) == "rc=0\nserial=1930LWN123\n"
    # a serial that does not fit is none: the buffer is cleared and the call fails
    assert serial(sandbox, kind, 8).startswith("rc=-1\nerror 0x0D00 ")
    sandbox.kernel(entry, "\n")
    assert serial(sandbox, kind).startswith("rc=-1\n")


def test_the_chassis_serial_counts_only_as_roots_regular_file(sandbox):
    assert serial(sandbox, "chassis").startswith("rc=-1\nerror 0x0900 ")
    sandbox.write(CHASSIS, " \tQV0099887766  \nsecond line\n")
    assert serial(sandbox, "chassis") == "rc=0\nserial=QV0099887766\n"
    os.chown(sandbox.path(CHASSIS), 65534, 65534)
    assert serial(sandbox, "chassis").startswith("rc=-1\nerror 0x0900 ")
    os.unlink(sandbox.path(CHASSIS))
    os.mkfifo(sandbox.path(CHASSIS))  # no writer: an open that waited would hang the reader
    assert serial(sandbox, "chassis").startswith("rc=-1\n")
    os.unlink(sandbox.path(CHASSIS))
    sandbox.write(CHASSIS, "")
    assert serial(sandbox, "chassis").startswith("rc=-1\n")


def test_the_ha_aware_serial(sandbox):
    sandbox.kernel("orba_custom_serial", "CUSTOM01\n")
    sandbox.orbainfo({"support_dual_head": "no"})
    assert serial(sandbox, "ha") == "rc=0\nserial=CUSTOM01\n"
    w.ha_pair(sandbox)
    sandbox.place(w.HA_CONF, 'host0="nas1"\nhost1="nas2"\nha_sn="PAIRSN"\nha_sn_custom="PAIRCUSTOM"\n')
    assert serial(sandbox, "ha") == "rc=0\nserial=PAIRCUSTOM\n"


def test_a_dual_head_model_outside_ha_has_no_ha_aware_serial(sandbox):
    sandbox.kernel("orba_custom_serial", "CUSTOM01\n")
    sandbox.orbainfo({"support_dual_head": "yes"})
    assert serial(sandbox, "ha").startswith("rc=-1\n")
