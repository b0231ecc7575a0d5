// core/strutil.h — small operations on NUL-terminated byte strings shared by the key/value readers and
// the disk, enclosure and HA libraries. Only single bytes are known: no character set, and only A-Z
// change case. White space is exactly space, tab, newline and carriage return.
//
// Where a helper can work in place it takes a writable source; the overload with a const source
// requires a destination.
#pragma once

#include "core/list.h"

// Trims white space at both ends, then one pair of surrounding double quotes. dst NULL or equal to
// src: in place. A dst inside the source string is refused. New length, or -1.
int OLIBCStrTrimSpace(char *src, char *dst);
int OLIBCStrTrimSpace(const char *src, char *dst);

// Trims the characters of szSet (NULL: " \t\n\r") at both ends; no quote removal.
int OLIBCStrTrim(char *src, char *dst, const char *szSet);
int OLIBCStrTrim(const char *src, char *dst, const char *szSet);

// Splits "key = value" at the first '=' and pushes the trimmed key and value. 0, or -1.
int OLIBCStrSepPair(const char *szLine, POLIBSZLIST *ppList);

// Push the tokens between any of szDelim's characters: OLIBCStrTok skips empty tokens,
// OLIBCStrSep keeps them. Number of tokens pushed, or -1.
int OLIBCStrTok(const char *str, const char *szDelim, POLIBSZLIST *ppList);
int OLIBCStrSep(const char *str, const char *szDelim, POLIBSZLIST *ppList);

// strsep that skips empty tokens: the next non-empty token, or NULL.
char *OLIBCStrSepNonEmpty(char **ppCursor, const char *szDelim);

// ASCII lower-casing into dst of cbDst bytes, or in place when dst is NULL. dst or src, or NULL.
char *OLIBCStrCaseLower(char *src, char *dst, int cbDst);
char *OLIBCStrCaseLower(const char *src, char *dst, int cbDst);

// Replaces the first occurrence of szPattern by szReplace, into dst (NULL: in place). cbDst is the
// size of dst, or of the buffer holding str in place. 1 replaced, 0 absent, -1.
int OLIBCStrReplace(char *str, const char *szPattern, const char *szReplace, char *dst, int cbDst);
int OLIBCStrReplace(const char *str, const char *szPattern, const char *szReplace, char *dst, int cbDst);
