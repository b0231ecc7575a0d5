// core/unicode.h — case-insensitive ordering and upper-casing of UTF-8 text, done by ICU in the root
// locale. Both sides of a comparison are upper-cased (full case mapping, so "ß" becomes "SS") before
// the root collator orders them; that order is what OP_UNICODE_SORTED string lists keep.
#pragma once

#include <unicode/ucol.h>
#include <unicode/umachine.h>

// -1 when a sorts first, 0 when equal ignoring case, 1 when b sorts first, -2 on failure.
int OLIBCUnicodeUtf8StrCaseCmp(const char *a, const char *b);

// Writes the upper-case form of src to dst when it is shorter than cbDst (else dst gets ""), and
// returns its length in bytes either way, so a result of cbDst or more means dst was too small.
// cbDst 0 asks for the length only. -1 on failure.
int OLIBCUnicodeUtf8StrUpper(const char *src, char *dst, int cbDst);

// Upper-cases src into *ppBuf of cchCapacity code units; a buffer too small is reallocated (with
// malloc/realloc, so the caller frees it with free) and *ppBuf updated. Length of the result, or -1.
int OLIBCUnicodeUtf16StrUpper(const UChar *src, UChar **ppBuf, int cchCapacity);

// The process-wide root-locale collator, opened on first use and never closed; NULL when ICU
// cannot open it (a later call tries again).
UCollator *OLIBCUnicodeOpenCollator(void);
