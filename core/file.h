// core/file.h — file-system helpers used beside the key/value readers: regular-file and directory
// tests, the tests of a name itself (links not followed), the names of a directory filtered by type
// and name, a text file's lines as a list, a line test and the removal of a file's first line.
// sysfs and /proc walks, cache files and marker files go through these.
#pragma once

#include "core/list.h"

// OLIBCFileEnumDir / OLIBCFileLineMatch flags. Without DIR and REG both kinds are listed; without
// PREFIX and SUFFIX the pattern may stand anywhere in the name.
enum {
    OLIBC_FILE_MATCH_PREFIX = 0x02,
    OLIBC_FILE_MATCH_SUFFIX = 0x04,   // of the name's text before its first newline
    OLIBC_FILE_ENUM_DIR = 0x40,
    OLIBC_FILE_ENUM_REG = 0x80,
    OLIBC_FILE_MATCH_NOCASE = 0x400,  // unicode upper-case of both sides first
};

// Pushes the file's lines (newline kept) in pieces of at most 1023 bytes. 0, or -1.
int OLIBCFileReadLines(const char *szFile, POLIBSZLIST *ppList);

// Pushes the names in szDir (not "." and "..") whose type (links followed) is wanted and that
// szPattern (NULL: any) matches. The list's item count, or -1.
int OLIBCFileEnumDir(const char *szDir, const char *szPattern, POLIBSZLIST *ppList, int flags);

// 1 when the path is a regular file (links followed), else 0; never an error code. A two-answer look
// (see OrbaFileLook).
int OLIBCFileExist(const char *szPath);

// 1 when szPath is an absolute path (not "/" itself) of a directory, else 0.
int OLIBCFileCheckDir(const char *szPath);

// The name test of OLIBCFileEnumDir: 1 or 0. Names starting with ';' or '#' never match.
int OLIBCFileLineMatch(const char *szName, const char *szPattern, int flags);

// 1 when some line of the file (read in pieces of at most 1023 bytes), trimmed of white space, equals
// szText; 0 otherwise, also when the file cannot be read.
int OrbaFileHasLine(const char *szFile, const char *szText);

// OrbaFileShiftLine's end. Synced: the rest replaced the file durably. Unsynced: it replaced the
// file, but the rename is not known to be on the device (its folder's or its filesystem's sync
// failed). Failed: the file stays as it was (error code stored).
enum class OrbaShift { Synced, Unsynced, Failed };

// Removes the file's first line and returns it (line end included, cut to len - 1) in buf; the rest
// replaces the file by a rename, keeping its owner and mode. buf is emptied first.
OrbaShift OrbaFileShiftLine(const char *szFile, char *buf, int len);

// What a look at a name found. Only Absent (ENOENT, ENOTDIR) says "not there": a look that failed
// otherwise (EIO from a failing volume or boot medium, EACCES, ELOOP, ...) tells nothing about the
// name, and a step that decides by it must not read it as either answer. Failed keeps the look's
// errno and stores OLIBC_ERR_STAT.
enum class OrbaLook { Present, Absent, Failed };

// Whether something is found under the path, links followed (a dangling link is Absent).
OrbaLook OrbaPathLook(const char *szPath);
// The same, Present only for a regular file: anything else at the name is Absent to one who wants a
// file there.
OrbaLook OrbaFileLook(const char *szPath);
// Whether an errno that an open or stat of a name left means the name is not there.
bool OrbaLookAbsent(int err);
// A look as the 1 / 0 / -1 of a caller that answers "there", "not there" and "cannot tell" (errno and
// the error state kept from the look).
constexpr int OrbaLookAnswer(OrbaLook look)
{
    return OrbaLook::Present == look ? 1 : OrbaLook::Absent == look ? 0 : -1;
}

// The two-answer looks below read a failed look as "not there": they serve only where a name that is
// absent and one that cannot be looked at lead to the same outcome (scripts/two_answer_looks.py
// holds the list of their callers).

// Whether something is found under the path, links followed (a dangling link is not).
bool OrbaPathExists(const char *szPath);
// Whether the name itself is taken, links not followed: a dangling link counts.
bool OrbaPathPresent(const char *szPath);
// Whether the name itself is a symbolic link.
bool OrbaIsLink(const char *szPath);
// Whether the name itself is a directory: a link to one is not.
bool OrbaIsRealDir(const char *szPath);
// Removes a symbolic link found at the name, so that a later open, cp or mv makes the file there
// instead of writing through it. false when a link is there and cannot be removed.
bool OrbaLinkRemoved(const char *szPath);
