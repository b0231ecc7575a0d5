"""The pytest fixtures of the system tests (conftest.py imports them, so a nested suite can too)."""

import os

import pytest

import sandbox as sandbox_module


@pytest.fixture(scope="session", autouse=True)
def leak_guard(tmp_path_factory):
    """Fails the session when a loop device or a host mount made under this worker's tmp dir outlives
    the test that made it; whatever is found is undone first, so one leak does not spread."""
    yield
    marker = os.path.realpath(tmp_path_factory.getbasetemp())
    leaks = sandbox_module.settled_host_leaks(marker)
    for kind, dev, target in leaks:
        if kind == "loop":
            sandbox_module.detach(dev, marker)
        else:
            sandbox_module.unmount(target)
    assert not leaks, f"left behind by the system tests: {leaks}"


@pytest.fixture
def sandbox(tmp_path):
    """A fresh system root for this test; every loop device and mount it makes is undone afterwards."""
    sb = sandbox_module.Sandbox(tmp_path / "sb")
    try:
        yield sb
    finally:
        sb.close()
