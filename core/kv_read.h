// core/kv_read.h — readers of the ini-style key/value files that hold nearly every setting and state
// of the system (system info files, VERSION files, message files, enclosure records, ha.conf).
//
// Syntax as read: a comment line has ';' or '#' as its FIRST byte; a section header has '[' first
// and ']' last (trailing white space ignored); in a pair line the key is the text before the first
// '=' and the value the rest, both trimmed of white space and of one pair of surrounding double
// quotes. The single-key and whole-file readers ignore sections. Readers take no locks: the writers
// of core/kv_write.h replace files by rename, so a reader sees the old or the new file whole.
#pragma once

#include <cstdio>

#include "core/hash.h"
#include "core/list.h"

// OLIBCFileGetKeyValue flags: the last matching line wins instead of the first.
enum { OLIBC_FILE_KEY_LAST = 0x01 };

// strlen(value) + 1 (the value copied to szValue when it fits cbValue); 0 when the key is absent
// or has no value (0x2000); -1 on error (0x0100 when cbValue is too small: szValue is not written).
// szValue NULL with cbValue 0 asks for the length only.
int OLIBCFileGetKeyValue(const char *szFile, const char *szKey, char *szValue, int cbValue, int flags);

// The same on a stream the caller opened (for a file that must be checked before it is read).
int OLIBCStreamGetKeyValue(FILE *in, const char *szKey, char *szValue, int cbValue, int flags);

// Adds the pairs of the first section named szSection to *ppHash (a later line overwrites). The
// hash's pair count afterwards, or -1. An absent section leaves the hash as it was.
int OLIBCFileGetSection(const char *szFile, const char *szSection, POLIBSZHASH *ppHash);
// The same on a stream the caller opened.
int OLIBCStreamGetSection(FILE *in, const char *szSection, POLIBSZHASH *ppHash);

// One key of one section into szValue (cut to cbValue - 1 characters). 0, or -1: 0x2200 when the
// section has no pairs, 0x2000 when the key is absent.
int OLIBCFileGetSectionValue(const char *szFile, const char *szSection, const char *szKey, char *szValue,
                             int cbValue);

// 1 when the key's value equals szExpected ignoring case, nAbsent when the key is absent, else 0. A
// two-answer read: a file that cannot be read counts as one without the value.
int OLIBCFileCheckKeyValue(const char *szFile, const char *szKey, const char *szExpected, int nAbsent);

// The same for a step that decides by the key, with three answers: 1 when the key's value equals
// szExpected ignoring case; 0 when it does not, when the key is absent or has no value, and when the
// file is not there (ENOENT, ENOTDIR); -1 when the file could not be opened or read through (EIO, a
// folder at the name, ...): the line "Failed to read <file>, err=..." is logged, errno is kept and
// the error state stored. A value too long for 511 bytes is not szExpected.
int OrbaFileKeyAnswer(const char *szFile, const char *szKey, const char *szExpected);

// Every pair line of the file into *ppHash (a later line overwrites). Pair count, or -1.
int OLIBCFileGetPair(const char *szFile, POLIBSZHASH *ppHash);

// Pairs split at the first of the characters szSep. With a non-empty pKeyList only those keys, each
// at its first occurrence (reading stops when all were found). Pair count, or -1.
int OLIBCFileGetKeys(const char *szFile, POLIBSZLIST pKeyList, POLIBSZHASH *ppHash, const char *szSep);
// The same on a stream the caller opened.
int OLIBCStreamGetKeys(FILE *in, POLIBSZLIST pKeyList, POLIBSZHASH *ppHash, const char *szSep);

// Pushes the name of every section header. The list's item count, or -1.
int OLIBCFileEnumSection(const char *szFile, POLIBSZLIST *ppList);

// Line tests shared with the writers. cbLine is the line's length as read.
// 1 when the line is not a comment and its key (or, without '=', its whole trimmed text) is szKey.
int OLIBCFileLineKeyMatch(const char *szLine, const char *szKey);
int OLIBCFileIsSectionHeader(const char *szLine, int cbLine);
// The header's name: the text between the first '[' and the last ']'. 1, or 0 for no header.
int OLIBCFileSectionHeaderParse(const char *szLine, int cbLine, const char **ppName, int *pcbName);
// 1 when the line is exactly "[" szSection "]" followed by nothing but white space.
int OLIBCFileMatchSection(const char *szLine, int cbLine, const char *szSection);
// Copies a header's name into szBuf when it is shorter than cbBuf. 1, or 0.
int OLIBCFileSectionNameGet(const char *szLine, int cbLine, char *szBuf, int cbBuf);
