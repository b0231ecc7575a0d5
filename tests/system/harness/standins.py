"""Recording stand-ins for platform tools.

A stand-in is a two-line Python wrapper bound at the tool's absolute path inside the sandbox; it hands
over to tools/recorder.py, which logs the call and answers from the tool's script. The script is a list
of answers, each standing for `times` calls (1 when not given), the last one repeating; the calls are
counted in a file, so the n-th call gets the n-th answer whatever process makes it. Stand-ins that
name the same `sequence` share one count: a poll of one tool then sees the calls of the others.
"""

import base64
import json
import os
import re


class Call:
    """One recorded run of a stand-in."""

    def __init__(self, entry):
        self.argv = entry["argv"]
        self.args = self.argv[1:]
        self.cwd = entry.get("cwd")
        self.stdin = base64.b64decode(entry["stdin"]) if "stdin" in entry else None

    def __repr__(self):
        return f"<call {self.argv!r}>"


def _encode(value):
    if value is None or isinstance(value, str):
        return value
    return {"b64": base64.b64encode(bytes(value)).decode()}


def answer(stdout=None, stderr=None, exit=None, files=None, sh=None, exec=None, stdin=False, sleep=None,
           times=None):
    """One scripted reply, as tools/recorder.py reads it."""
    a = {}
    if stdout is not None:
        a["stdout"] = _encode(stdout)
    if stderr is not None:
        a["stderr"] = _encode(stderr)
    if exit is not None:
        a["exit"] = int(exit)
    if files:
        a["files"] = {k: _encode(v) for k, v in files.items()}
    if sh is not None:
        a["sh"] = sh
    if exec is not None:
        a["exec"] = list(exec)
    if stdin:
        a["stdin"] = True
    if sleep:
        a["sleep"] = sleep
    if times is not None:
        if int(times) < 1:
            raise ValueError("an answer stands for one call or more")
        a["times"] = int(times)
    return a


def polled(*steps):
    """A script from (times, answer) pairs and a last answer that repeats: polled((3, busy), done)
    answers busy to the first three calls and done from the fourth on."""
    script = []
    for step in steps:
        if isinstance(step, tuple):
            times, reply = step
            script.append(dict(reply, times=times))
        else:
            script.append(dict(step))
    return script


def write_standin(folder, tid, path, answers, counter=None):
    """The configuration and the wrapper of stand-in tid; returns the wrapper's host path."""
    cfg = {"path": path, "answers": [answer(**a) for a in answers]}
    if counter is not None:
        cfg["counter"] = counter
    (folder / f"{tid}.json").write_text(json.dumps(cfg))
    wrapper = folder / tid
    wrapper.write_text("#!/usr/bin/python3 -S\nimport sys\nsys.path.insert(0, '/.orba/tools')\n"
                       f"import recorder\nrecorder.main('/.orba/standins/{tid}')\n")
    wrapper.chmod(0o755)
    return wrapper


def read_calls(folder, tid):
    log = folder / f"{tid}.calls"
    if not log.exists():
        return []
    return [Call(json.loads(line)) for line in log.read_text().splitlines() if line]


def is_sequence_name(name):
    return bool(re.fullmatch(r"[A-Za-z0-9_-]+", str(name)))


def read_count(folder, tid):
    """The calls counted in stand-in tid's state file (its sequence's when it has one)."""
    cfg = json.loads((folder / f"{tid}.json").read_text())
    counter = cfg.get("counter")
    path = folder / (os.path.basename(counter) if counter else f"{tid}.count")
    try:
        text = path.read_text().strip()
    except FileNotFoundError:
        return 0
    return int(text) if text else 0
