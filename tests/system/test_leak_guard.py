"""The session's leak check: a loop device on its way out is waited for, a held or stuck one is a leak."""

import os
import subprocess
import threading

import sandbox as sbmod


def image(tmp_path, name):
    path = tmp_path / name
    with open(path, "wb") as f:
        f.truncate(1024 * 1024)
    return path


def attach_outside_the_harness(path):
    r = subprocess.run(["losetup", "-f", "--show", str(path)], capture_output=True, text=True, check=True)
    return r.stdout.strip()


def test_a_device_detached_during_the_grace_is_no_leak(tmp_path):
    marker = os.path.realpath(tmp_path)
    dev = attach_outside_the_harness(image(tmp_path, "late.img"))
    # Stands for the kernel's deferred autoclear: the device goes a moment after the check began.
    later = threading.Timer(0.5, lambda: subprocess.run(["losetup", "-d", dev], check=True))
    later.start()
    try:
        assert sbmod.settled_host_leaks(marker, grace=120.0) == []
    finally:
        later.join()


def test_held_and_stuck_devices_are_leaks(tmp_path):
    marker = os.path.realpath(tmp_path)
    held = sbmod.Loop(image(tmp_path, "held.img"))
    try:
        # The harness still holds this one: reported at once, no grace spent on it.
        pauses = []
        assert [l[1] for l in sbmod.settled_host_leaks(marker, grace=30.0, pause=pauses.append)] == [held.dev]
        assert pauses == []
    finally:
        held.close()
    stuck = attach_outside_the_harness(image(tmp_path, "stuck.img"))
    try:
        assert [l[1] for l in sbmod.settled_host_leaks(marker, grace=0.5)] == [stuck]
    finally:
        subprocess.run(["losetup", "-d", stuck], check=True)
    # losetup -d may leave the last step of the detach to the kernel's background work.
    assert sbmod.settled_host_leaks(marker, grace=120.0) == []


def test_a_worker_counts_only_devices_under_its_own_folder(tmp_path):
    # Workers gw1 and gw10 of one session: gw1's check neither reports nor may detach gw10's device.
    (tmp_path / "popen-gw1").mkdir()
    (tmp_path / "popen-gw10").mkdir()
    other = attach_outside_the_harness(image(tmp_path / "popen-gw10", "busy.img"))
    try:
        marker = os.path.realpath(tmp_path / "popen-gw1")
        assert sbmod.host_leaks(marker) == []
        assert [l[1] for l in sbmod.host_leaks(os.path.realpath(tmp_path / "popen-gw10"))] == [other]
    finally:
        subprocess.run(["losetup", "-d", other], check=True)
