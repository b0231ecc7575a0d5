"""What another user (uid 1000) or a careless root can leave at a fixed name in /tmp before a run:
each plant makes one kind of thing at the name, with the text a real file there would hold."""

import os


def fifo(sb, path, text=""):
    os.mkfifo(sb.path(path), 0o666)


def users_file(sb, path, text=""):
    sb.write(path, text)
    os.chown(sb.path(path), 1000, 1000)


def writable_by_all(sb, path, text=""):
    sb.write(path, text, mode=0o666)


def link_to_roots_file(sb, path, text=""):
    """A link to root's own file of that text."""
    target = path + ".roots-file"
    sb.write(target, text)
    os.symlink(target, sb.path(path))


def roots_file(sb, path, text=""):
    sb.write(path, text)
