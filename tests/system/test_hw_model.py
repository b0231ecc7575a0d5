"""The platform model name read from the kernel's hardware version entry by the probe's "boot model"
command (a 64-byte buffer; newlines shown as \\n)."""

import os

import pytest


def model(sb):
    run = sb.probe("boot", "model", timeout=600)
    return [line.split(" ", 2)[2] for line in run.stdout.decode().splitlines() if " model " in line]


@pytest.mark.parametrize("content, expected", [
    ("QB5382kb+\nsecond line-j\n", "0 [QB5382kb+\\n]"),  # the first line only, newline kept
    ("\n", "0 [\\n]"),
    ("A" * 70 + "\n", "0 [" + "A" * 63 + "]"),           # cut to the buffer, as a line read is
    ("QB5382kb+-jtail", "0 [QB5382kb+]"),
    ("Z" * 5000, "-1"),                                   # no kernel entry fills a page
], ids=["two_lines", "empty_line", "long_line", "no_newline", "page"])
def test_the_first_line_of_the_entry(sandbox, content, expected):
    sandbox.write("/proc/sys/kernel/orba_hw_version", content)
    assert model(sandbox) == [expected]


def test_a_fifo_in_place_of_the_entry_fails_without_waiting(sandbox):
    path = sandbox.path("/proc/sys/kernel/orba_hw_version")
    if os.path.lexists(path):
        os.unlink(path)
    os.mkfifo(path)
    assert model(sandbox) == ["-1"]
