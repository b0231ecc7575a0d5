"""The durable-writes guard's reading of a trace (durable_trace.Runs), on traces written by hand: a check
covers a write or a name change only through a descriptor opened before it, on the filesystem it was
opened on, and of the file that is at the name now. Each case is a trace and what it leaves uncovered;
the cases in pairs, the misreading and the same road read right."""

import pytest

from durable_trace import Runs

FOLDER = '10 openat(AT_FDCWD, "/volume1", O_RDONLY|O_DIRECTORY) = 5</volume1>'
CREATE = '10 openat(AT_FDCWD, "/volume1/{0}", O_WRONLY|O_CREAT|O_TRUNC, 0644) = {1}</volume1/{0}>'
WRITE = '10 write({1}</volume1/{0}>, "bytes", 5) = 5'

CASES = {
    "a syncfs through a mount point opened before the mount asks the filesystem beneath": (
        ['10 openat(AT_FDCWD, "/tmp/bootmnt", O_RDONLY|O_DIRECTORY) = 3</tmp/bootmnt>',
         '10 mount("/dev/orbaboot2", "/tmp/bootmnt", "ext2", 0, NULL) = 0',
         '10 openat(AT_FDCWD, "/tmp/bootmnt/zImage", O_WRONLY|O_CREAT|O_TRUNC, 0644) = 4</tmp/bootmnt/zImage>',
         '10 write(4</tmp/bootmnt/zImage>, "kernel", 6) = 6',
         '10 syncfs(3</tmp/bootmnt>) = 0'],
        {"/dev/orbaboot2:zImage": ["its data", "its folder"]}),
    "a syncfs through the mounted partition opened before the write asks it": (
        ['10 mount("/dev/orbaboot2", "/tmp/bootmnt", "ext2", 0, NULL) = 0',
         '10 openat(AT_FDCWD, "/tmp/bootmnt", O_RDONLY|O_DIRECTORY) = 3</tmp/bootmnt>',
         '10 openat(AT_FDCWD, "/tmp/bootmnt/zImage", O_WRONLY|O_CREAT|O_TRUNC, 0644) = 4</tmp/bootmnt/zImage>',
         '10 write(4</tmp/bootmnt/zImage>, "kernel", 6) = 6',
         '10 syncfs(3</tmp/bootmnt>) = 0'],
        {}),
    "an fsync of a removed file asks nothing of the new file at its name": (
        [FOLDER, CREATE.format("list", 3), WRITE.format("list", 3),
         '10 unlink("/volume1/list") = 0',
         CREATE.format("list", 4), WRITE.format("list", 4),
         '10 fsync(3</volume1/list (deleted)>) = 0',
         '10 fsync(5</volume1>) = 0'],
        {"/volume1/list": ["its data"]}),
    "an fsync of the new file asks it": (
        [FOLDER, CREATE.format("list", 3), WRITE.format("list", 3),
         '10 unlink("/volume1/list") = 0',
         CREATE.format("list", 4), WRITE.format("list", 4),
         '10 fsync(4</volume1/list>) = 0',
         '10 fsync(5</volume1>) = 0'],
        {}),
    "an fsync through a descriptor opened by name after the write asks nothing": (
        [FOLDER, CREATE.format("f", 3), WRITE.format("f", 3),
         '10 close(3</volume1/f>) = 0',
         '10 openat(AT_FDCWD, "/volume1/f", O_RDONLY) = 3</volume1/f>',
         '10 fsync(3</volume1/f>) = 0',
         '10 fsync(5</volume1>) = 0'],
        {"/volume1/f": ["its data"]}),
    "an fsync through the writer's own descriptor, or one it was handed, asks it": (
        [FOLDER, CREATE.format("f", 3),
         '10 clone(child_stack=NULL, flags=CLONE_CHILD_SETTID|SIGCHLD, child_tidptr=0x7f00) = 11',
         '11 dup2(3</volume1/f>, 1</dev/null>) = 1</volume1/f>',
         WRITE.format("f", 1).replace("10 ", "11 ", 1),
         '10 fsync(3</volume1/f>) = 0',
         '10 fsync(5</volume1>) = 0'],
        {}),
    "a folder's fsync through a descriptor opened after the rename asks nothing": (
        [CREATE.format("f.a1B2c3", 3), WRITE.format("f.a1B2c3", 3),
         '10 fsync(3</volume1/f.a1B2c3>) = 0',
         '10 rename("/volume1/f.a1B2c3", "/volume1/f") = 0',
         FOLDER,
         '10 fsync(5</volume1>) = 0'],
        {"/volume1/f": ["its folder"], "/volume1/f.a1B2c3": ["its folder"]}),
    "a syncfs through a descriptor opened after the writes asks nothing": (
        [CREATE.format("f", 3), WRITE.format("f", 3),
         '10 rename("/volume1/f", "/volume1/g") = 0',
         FOLDER,
         '10 syncfs(5</volume1>) = 0'],
        {"/volume1/g": ["its data", "its folder"], "/volume1/f": ["its folder"]}),
    "a syncfs through a descriptor opened before the writes asks them all": (
        [FOLDER, CREATE.format("f", 3), WRITE.format("f", 3),
         '10 rename("/volume1/f", "/volume1/g") = 0',
         '10 syncfs(5</volume1>) = 0'],
        {}),
}


class Bare:
    """What the reading asks of a sandbox: no stand-ins, no partitions, nothing there before the run."""
    _tools = {}
    partitions = {}

    @staticmethod
    def path(folder):
        return "/nonexistent-orba-guard-world"


@pytest.mark.parametrize("case", CASES)
def test_the_guard_counts_a_check_only_through_a_descriptor_that_hears_the_failure(case):
    trace, uncovered = CASES[case]
    runs = Runs(Bare()).read("\n".join(trace) + "\n")
    assert {name: sorted(what) for name, what in runs.uncovered().items()} == \
        {name: sorted(what) for name, what in uncovered.items()}
