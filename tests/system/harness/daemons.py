"""Sleeping stand-ins for daemons, started inside the sandbox's pid namespace before the program runs.

Each run gets a new pid namespace, so a daemon is started anew by every run: a short shell prelude
starts one sleeping process per daemon (its command name is the daemon's name: the host's sleep is
bound at /.orba/daemons/<name>), detached from the program, and writes the pid that the program sees
into the daemon's pid file. A dead daemon's pid file names a process that ran and was reaped.
"""

import shlex

SLEEP = "/usr/bin/sleep"
FOLDER = "/.orba/daemons"


class Daemon:
    def __init__(self, name, pid_file, alive=True, text="{pid}\n"):
        if not name or "/" in name or name in (".", ".."):
            raise ValueError(f"{name!r}: a daemon's name is one path component")
        if not pid_file.startswith("/"):
            raise ValueError(f"{pid_file}: a pid file's path is absolute")
        self.name = name
        self.pid_file = pid_file
        self.alive = alive
        self.text = text          # what the pid file holds, "{pid}" standing for the pid

    @property
    def exe(self):
        return f"{FOLDER}/{self.name}"

    def shell(self):
        """Shell lines that start the daemon (or run and reap it) and write its pid file."""
        f = shlex.quote(self.pid_file)
        fmt = shlex.quote(self.text.replace("%", "%%").replace("{pid}", "%s"))
        lines = [f"mkdir -p \"$(dirname {f})\" || exit 125"]
        if self.alive:
            # The subshell ends at once: the sleeper is the namespace's init's child, not the program's.
            lines.append(f"( {shlex.quote(self.exe)} infinity </dev/null >/dev/null 2>&1 & printf {fmt} $! > {f} )"
                         " || exit 125")
        else:
            lines += [f"{shlex.quote(self.exe)} 0 </dev/null >/dev/null 2>&1 & p=$!", "wait $p",
                      f"printf {fmt} $p > {f} || exit 125"]
        return "\n".join(lines)


def prelude(daemons):
    """argv that starts the daemons, then executes the program given after it."""
    if not daemons:
        return []
    script = "\n".join(d.shell() for d in daemons) + '\nexec "$@"\n'
    return ["/bin/sh", "-c", script, "orba-daemons"]


def bind_args(daemons):
    args = []
    for name in sorted({d.name for d in daemons}):
        args += ["--ro-bind", SLEEP, f"{FOLDER}/{name}"]
    return args
