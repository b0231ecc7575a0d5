// dev/path_context.h — sysfs and procfs through one open root directory. Every name is
// walked from the root's descriptor one component at a time; links are read and their targets walked
// in their place, an absolute target from the root again, and ".." never climbs above the root, so
// no name, link or planted entry reaches a file outside the tree. The shipped code opens "/sys" or
// "/proc"; unit tests open a fixture tree, which is the only way to point a context elsewhere.
//
// An attribute is read with one read into the caller's buffer: a value that fills the buffer may have
// been cut, so it fails (EOVERFLOW) instead of handing back part of a value. Only regular files are
// read or written; a FIFO, socket or device planted under an attribute's name fails (EINVAL) without
// blocking. Failures return -1 (false for the tests) with errno set and leave the core error state
// alone: the caller stores its own code and writes its own line.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/fd.h"
#include "core/list.h"

#define ORBA_SYSFS_ROOT "/sys"
#define ORBA_PROCFS_ROOT "/proc"

class SysPathContext {
public:
    explicit SysPathContext(const char *szRoot);
    SysPathContext(const SysPathContext &) = delete;
    SysPathContext &operator=(const SysPathContext &) = delete;

    // false when the root could not be opened as a directory; every call then fails with EBADF.
    explicit operator bool() const { return static_cast<bool>(root_); }

    // The bytes of the file as they are, NUL-terminated: the count, or -1.
    ssize_t ReadRaw(const char *szPath, char *buf, size_t cb) const;
    // As ReadRaw, with one trailing newline removed: the length of the value, or -1.
    ssize_t ReadAttr(const char *szPath, char *buf, size_t cb) const;
    // The whole value as a number of the base (16 accepts a leading "0x"); -1 with EINVAL for an
    // empty value or anything after the digits, ERANGE when it does not fit.
    int ReadInt(const char *szPath, long long *pValue, int base = 10) const;
    // Writes szValue with one write: 0 when the file took all of it, else -1 (EIO for a short write).
    int WriteAttr(const char *szPath, const char *szValue) const;

    // The target of the link at szPath (its last component is not followed), NUL-terminated: the
    // length, or -1 (EOVERFLOW when it fills the buffer, EINVAL when it is no link).
    ssize_t ReadLink(const char *szPath, char *buf, size_t cb) const;
    // The path with every link resolved, written from the context's root ("/devices/pci0000:00/..."
    // for "block/sda" in /sys): 0, or -1 (ENAMETOOLONG when it does not fit).
    int RealPath(const char *szPath, char *buf, size_t cb) const;

    // Pushes the names in the directory (not "." and "..") into *ppList, which the caller allocated,
    // in the list's own order. With OLIBC_FILE_ENUM_DIR and/or OLIBC_FILE_ENUM_REG only names of that
    // type (links followed inside the root) are taken; without either every name. The count of names
    // pushed, or -1.
    int ListDir(const char *szPath, POLIBSZLIST *ppList, int flags) const;

    // The paths that match szPattern, as glob(3) with its default flags finds them: any component may
    // hold wildcards (fnmatch(3) "*", "?", "[...]"; a leading "." is only matched by a leading ".",
    // and "." and ".." are never matches),
    // folders are listed with links followed inside the root, a folder that cannot be listed matches
    // nothing, and a last component without wildcards must exist (a link, even a dangling one, does).
    // Each match is written as the pattern is, the matched names in place of its wildcards (so
    // "block/sda/device/../../../phy-*" gives "block/sda/device/../../../phy-0:1"), and the matches
    // are appended sorted byte by byte. 0 (also with no match), or -1 (EBADF, EINVAL, ENOMEM).
    int Glob(const char *szPattern, std::vector<std::string> *pMatches) const;

    // Whether the path exists, links followed inside the root.
    bool Exists(const char *szPath) const;
    bool IsDir(const char *szPath) const;
    bool IsRegular(const char *szPath) const;

private:
    // The directory that holds the path's last component and that component, or the directory
    // itself with an empty name (the root, or a path ending in ".."), and the components walked from
    // the root to the directory.
    struct Resolved {
        UniqueFd dir;
        std::string name;
        std::vector<std::string> walked;
    };
    bool Resolve(const char *szPath, bool followLast, Resolved *pOut) const;
    UniqueFd OpenRegular(const char *szPath, int flags) const;
    // The names in the folder at szPath (not "." and ".."), in the folder's own order: false when it
    // cannot be opened or read.
    bool Names(const std::string &path, std::vector<std::string> *pNames) const;

    UniqueFd root_;
};
