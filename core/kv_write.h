// core/kv_write.h — writers of the key/value files of core/kv_read.h. Every writer that changes an
// existing file writes a temporary file beside it ("<file>.orbatmp.XXXXXX", or "<file>.XXXXXX" for a name
// too long for that), syncs it, gives it the target's
// owner and mode, renames it over the target and syncs the folder, so lock-free readers always see a
// complete file and a failed write leaves the target as it was. OLIBCFileAddSection appends and
// OLIBCFileSetPair rewrites in place.
//
// The files sit under fixed names in shared folders (/tmp among them): an existing file is opened
// without following a link and without blocking on a FIFO, and anything but a regular file is
// refused (0x0900).
//
// A line format is a printf format taking the key, then the value; NULL means "%s=%s\n". Keys,
// values and section names holding a line break are refused (0x0D00): they would add lines. So is a
// value holding '"' where the format quotes the value (key="value"): it would end the value early.
#pragma once

#include <cstdio>

#include "core/hash.h"

// Sets szKey in the file (created when it does not exist): the first line with the key is rewritten
// keeping the file's spelling of the key, later ones are dropped, a missing key is appended. 1, or -1.
int OLIBCFileSetKeyValue(const char *szFile, const char *szKey, const char *szValue, const char *szFormat);

// Rewrites the first line of every key of setHash and drops the first line of every key of removeHash
// (NULL allowed); keys of setHash not in the file are appended. Keys handled in place leave their
// hash; appended keys stay in setHash. Lines written or dropped, or -1.
int OLIBCFileSetKeys(const char *szFile, POLIBSZHASH setHash, POLIBSZHASH removeHash, const char *szFormat);

// Appends "[szSection]" and the hash's pairs. 1 added, 0 the section already exists, -1.
int OLIBCFileAddSection(const char *szFile, const char *szSection, POLIBSZHASH hash, const char *szFormat);

// Replaces every section szSection by the hash's pairs under szNewName (NULL: the same name); its
// comment lines are kept after the new pairs. 1 replaced, 0 absent (0x2000), -1.
int OLIBCFileSetSection(const char *szFile, const char *szSection, const char *szNewName, POLIBSZHASH hash,
                        const char *szFormat);

// Removes every section szSection with its pairs (its comment lines stay). 1, 0 absent (0x2000), -1.
int OLIBCFileRemoveSection(const char *szFile, const char *szSection);

// Writes the hash as the whole file, in place. 0, or -1.
int OLIBCFileSetPair(const char *szFile, POLIBSZHASH hash, const char *szFormat);

// Creates an empty file unless a regular file is there already. 0, or -1.
int OLIBCFileTouch(const char *szPath);

// 1 when the format holds "%s", then '=', then "%s", then '\n' (NULL passes), else 0 (0x4000).
int OLIBCFileCheckFormat(const char *szFormat);

// "[szSection]\n" (when given) and the hash's pairs in slot order. 0, or -1.
int OLIBCSzHashToFile(FILE *fp, const char *szSection, POLIBSZHASH hash, const char *szFormat);

// The section rewriter behind OLIBCFileSetSection (nMode 1) and OLIBCFileRemoveSection (nMode 0).
int OLIBCFileModifySection(const char *szFile, const char *szSection, const char *szNewName, POLIBSZHASH hash,
                           int nMode, const char *szFormat);
