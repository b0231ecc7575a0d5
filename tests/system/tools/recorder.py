"""Stand-in for a platform tool inside the test sandbox.

Every stand-in is a two-line wrapper bound at the tool's absolute path; it calls main() with the folder
that holds its answer (<id>.json) and its call log (<id>.calls, one JSON object a line). The answer
for the n-th call is answers[n] of the configuration, the last one repeating.

Answer keys: stdout, stderr (text, or {"b64": ...}), exit, files {path: content} written before
answering, sh (a shell snippet run with the call's arguments as "$@"; its status is the exit status
unless "exit" is given), exec (an argument vector the call's arguments are appended to; replaces the
stand-in), stdin (true: read standard input into the log), sleep (seconds).
"""

import base64
import fcntl
import json
import os
import sys
import time


def _bytes(value):
    if value is None:
        return b""
    if isinstance(value, dict):
        return base64.b64decode(value["b64"])
    return value.encode("utf-8", "surrogateescape")


def record(prefix, argv, stdin=None):
    """Appends one call to the log; returns its index (0 for the first call)."""
    entry = {"argv": argv, "cwd": os.getcwd(), "pid": os.getpid()}
    if stdin is not None:
        entry["stdin"] = base64.b64encode(stdin).decode()
    fd = os.open(prefix + ".calls", os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        index = _next_index(prefix)
        os.write(fd, (json.dumps(entry) + "\n").encode())
    finally:
        os.close(fd)
    return index


def _next_index(prefix):
    # Called under the log's lock: the number of lines already there is this call's index.
    try:
        with open(prefix + ".calls", "rb") as log:
            return sum(1 for _ in log)
    except FileNotFoundError:
        return 0


def _answers(prefix):
    try:
        with open(prefix + ".json", encoding="utf-8") as cfg:
            answers = json.load(cfg).get("answers") or [{}]
    except FileNotFoundError:
        answers = [{}]
    return answers


def main(prefix, argv=None):
    # The kernel hands a script the path it was executed by; the caller's own argv[0] is gone.
    argv = list(sys.argv if argv is None else argv)
    answers = _answers(prefix)
    wants_stdin = any(a.get("stdin") for a in answers)
    data = sys.stdin.buffer.read() if wants_stdin else None
    index = record(prefix, argv, data)
    answer = answers[min(index, len(answers) - 1)]

    for path, content in (answer.get("files") or {}).items():
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        with open(path, "wb") as out:
            out.write(_bytes(content))
    if answer.get("sleep"):
        time.sleep(float(answer["sleep"]))

    sys.stdout.buffer.write(_bytes(answer.get("stdout")))
    sys.stderr.buffer.write(_bytes(answer.get("stderr")))
    sys.stdout.flush()
    sys.stderr.flush()

    status = 0
    if answer.get("sh") is not None:
        pid = os.fork()
        if pid == 0:
            os.execv("/bin/sh", ["/bin/sh", "-c", answer["sh"], argv[0]] + argv[1:])
        _, wait_status = os.waitpid(pid, 0)
        status = os.waitstatus_to_exitcode(wait_status) & 0xFF
    if answer.get("exec"):
        os.execv(answer["exec"][0], list(answer["exec"]) + argv[1:])
    if "exit" in answer:
        status = int(answer["exit"])
    sys.exit(status & 0xFF)


def cksum_main(prefix, real):
    """The target system's cksum: "-o 3" names the POSIX CRC, which is what coreutils computes."""
    argv = list(sys.argv)
    record(prefix, argv)
    args = argv[1:]
    if args[:2] == ["-o", "3"]:
        args = args[2:]
    elif args[:1] == ["-o3"]:
        args = args[1:]
    os.execv(real, [real] + args)
