#!/usr/bin/env python3
"""What a user who keeps mounting at a name does with fusermount, as fast as it goes: whenever the name is
a folder of uid 1000's, a filesystem of theirs is mounted on it, on the folder entered (as fusermount
mounts on its working folder), up to a stack of LIMIT. Runs until STOP exists; READY is made
at the first mount.

    remount_loop.py NAME SOURCE READY STOP"""

import ctypes
import os
import stat
import sys

LIMIT = 64


def mounts_at(name):
    with open("/proc/self/mountinfo") as table:
        return sum(1 for line in table if line.split()[4] == name)


def main():
    name, source, ready, stop = sys.argv[1:5]
    libc = ctypes.CDLL(None, use_errno=True)
    made = False
    while not os.path.exists(stop):
        try:
            # Looked at by the name first, which holds nothing: once the name is root's, nothing of the
            # loop's is ever inside it (a working folder there would keep the program from unmounting).
            st = os.lstat(name)
            if not stat.S_ISDIR(st.st_mode) or st.st_uid != 1000:
                continue
            fd = os.open(name, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW)
        except OSError:
            continue
        try:
            st = os.fstat(fd)
            if stat.S_ISDIR(st.st_mode) and st.st_uid == 1000 and mounts_at(name) < LIMIT:
                os.fchdir(fd)
                if 0 == libc.mount(source.encode(), b".", b"tmpfs", 0, b"size=16k,mode=0755,uid=1000,gid=1000"):
                    if not made:
                        open(ready, "w").close()
                        made = True
        except OSError:
            pass
        finally:
            os.chdir("/")
            os.close(fd)

if __name__ == "__main__":
    main()
