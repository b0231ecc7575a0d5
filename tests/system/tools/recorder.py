"""Stand-in for a platform tool inside the test sandbox.

Every stand-in is a two-line wrapper bound at the tool's absolute path; it calls main() with the folder
that holds its answer (<id>.json) and its call log (<id>.calls, one JSON object a line). The calls are
counted in a state file (<id>.count, or the one named by "counter" in the configuration, which several
stand-ins may share). The answer for the n-th call (n counted from 0) is found by walking the answers,
each standing for "times" calls (1 when not given); the last one repeats.

Answer keys: stdout, stderr (text, or {"b64": ...}), exit, files {path: content} written before
answering, sh (a shell snippet run with the call's arguments as "$@"; its status is the exit status
unless "exit" is given), exec (an argument vector the call's arguments are appended to; replaces the
stand-in), stdin (true: read standard input into the log), sleep (seconds), times (how many calls
the answer stands for).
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


def record(prefix, argv, stdin=None, counter=None):
    """Appends one call to the log and counts it; returns its index (0 for the first call)."""
    entry = {"argv": argv, "cwd": os.getcwd(), "pid": os.getpid()}
    if stdin is not None:
        entry["stdin"] = base64.b64encode(stdin).decode()
    count_fd = os.open(counter or prefix + ".count", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW, 0o644)
    try:
        fcntl.flock(count_fd, fcntl.LOCK_EX)  # one counter, one log order, whoever calls at once
        text = os.pread(count_fd, 64, 0).decode().strip()
        index = int(text) if text else 0
        log_fd = os.open(prefix + ".calls", os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644)
        try:
            os.write(log_fd, (json.dumps(entry) + "\n").encode())
        finally:
            os.close(log_fd)
        data = f"{index + 1}\n".encode()
        os.pwrite(count_fd, data, 0)
        os.ftruncate(count_fd, len(data))
    finally:
        os.close(count_fd)
    return index


def pick(answers, index):
    """The answer for the call with that index: each answer stands for "times" calls, the last repeats."""
    for answer in answers:
        times = int(answer.get("times", 1))
        if index < times:
            return answer
        index -= times
    return answers[-1]


def _config(prefix):
    try:
        with open(prefix + ".json", encoding="utf-8") as cfg:
            config = json.load(cfg)
    except FileNotFoundError:
        config = {}
    if not config.get("answers"):
        config["answers"] = [{}]
    return config


def main(prefix, argv=None):
    # The kernel hands a script the path it was executed by; the caller's own argv[0] is gone.
    argv = list(sys.argv if argv is None else argv)
    config = _config(prefix)
    answers = config["answers"]
    wants_stdin = any(a.get("stdin") for a in answers)
    data = sys.stdin.buffer.read() if wants_stdin else None
    answer = pick(answers, record(prefix, argv, data, config.get("counter")))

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
