"""A user's FUSE daemon (tools/fuse_daemon.py) beside the program in one sandbox run: uid 1000's
filesystem of one file or folder at a name, mounted with allow_other as the setuid fusermount makes it,
that claims root's own file or folder there, never answers, fails every look (or only every read) there
with EIO, or fails
the look at the folder itself while a user's folder upd@te in it is found ("failing-root"). It goes with the run. The sandbox needs
the kernel's FUSE device: sb.device("/dev/fuse", "/dev/fuse")."""

DAEMON = "/.orba/tools/fuse_daemon.py"
SOURCE = "orbasb-users-fuse"
READY = "/root/fuse_daemon.ready"
TEXT = "/root/fuse_daemon.text"   # the bytes a claiming daemon serves as root's file, where a test gives them

_SCRIPT = """\
python3 {daemon} {behaviour} {kind} {name} {source} {ready}{text} &
daemon=$!
while [ ! -e {ready} ]; do
    kill -0 "$daemon" 2>/dev/null || {{ wait "$daemon"; exit 125; }}
    sleep 0.05
done
{program}
code=$?
kill "$daemon" 2>/dev/null
exit $code
"""


def script(behaviour, kind, name, program, text=False):
    """A shell script: the daemon ("claim", "silent", "failing", "failing-read", "failing-later-read" (reads
    fail after the first open) or "failing-root") of a "file" or "dir" at name,
    then program once it has mounted; it ends with the program's exit status, or 125 when the daemon could
    not mount. text: the claiming daemon serves the bytes of TEXT."""
    return _SCRIPT.format(daemon=DAEMON, behaviour=behaviour, kind=kind, name=name, source=SOURCE, ready=READY,
                          text=f" {TEXT}" if text else "", program=program)


def failing_run(sb, name, program, kind="file", timeout=300, reads_only=False):
    """The run of program (a shell line) while every look at name, a file or folder that must be there
    already, fails with EIO (reads_only: a file whose look and open pass and whose reads fail); the
    sandbox gets the FUSE device here."""
    sb.device("/dev/fuse", "/dev/fuse")
    sb.write("/root/fuse_run.sh", script("failing-read" if reads_only else "failing", kind, name, program))
    run = sb.run(["/bin/sh", "/root/fuse_run.sh"], timeout=timeout)
    assert run.exit != 125 and sb.exists(READY), run
    return run
