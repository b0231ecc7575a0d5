/*
 * Trims, splits, lower-cases and replaces in NUL-terminated strings. The public trim functions
 * differ only in the character set and the quote removal they hand to Trim, and the two tokenizers
 * only in whether Split keeps empty tokens. Splitting works on a private copy, because it writes
 * terminators into the text, and pushes each piece to the caller's list. The overloads with a
 * const source insist on a destination and then share the code of the writable ones.
 */
#include "core/strutil.h"

#include "core/error.h"
#include "core/guards.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

static constexpr const char ORBA_UNIT[] = "strutil";

namespace {

constexpr const char kSpace[] = " \t\n\r";

// strchr also finds the terminator, so without the first test NUL would count as a member and the
// skipping loop in Trim would run past the end of the string.
bool InSet(const char *szSet, char c) { return '\0' != c && nullptr != strchr(szSet, c); }

// A dst that starts after src but inside it (terminator included) would be overwritten while read.
bool DstInsideSrc(const char *src, const char *dst)
{
    // Compared as integers, because the order of pointers into unrelated buffers is unspecified.
    // For "abc" at address 100, a dst of 101 to 103 is refused and 104 is accepted.
    auto s = reinterpret_cast<uintptr_t>(src);
    auto d = reinterpret_cast<uintptr_t>(dst);
    return s < d && d < s + strlen(src) + 1;
}

int Trim(char *src, char *dst, const char *szSet, bool blUnquote)
{
    if (nullptr == src) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (dst == src) {
        dst = nullptr;
    }
    if (nullptr != dst && DstInsideSrc(src, dst)) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char *out = nullptr == dst ? src : dst;
    char *first = src;
    while (InSet(szSet, *first)) {
        ++first;
    }
    // Nothing is left after skipping, so stop here: the backward scan needs at least one character
    // to start from.
    if ('\0' == *first) {
        out[0] = '\0';
        return 0;
    }
    char *last = first + strlen(first) - 1;
    while (last > first && InSet(szSet, *last)) {
        --last;
    }
    // One pair goes, and blanks inside it stay. A lone quote is kept because first equals last;
    // for two quotes with nothing between them last ends up one before first, which makes len 0.
    if (blUnquote && '"' == *first && '"' == *last && first != last) {
        ++first;
        --last;
    }
    const size_t len = static_cast<size_t>(last + 1 - first);
    if (nullptr == dst) {
        memmove(src, first, len);
    } else {
        // dst is before src or apart from it, so a forward copy never reads what it has written.
        for (size_t i = 0; i < len; ++i) {
            dst[i] = first[i];
        }
    }
    out[len] = '\0';
    return static_cast<int>(len);
}

char *Duplicate(const char *str)
{
    char *copy = strdup(str);
    if (nullptr == copy) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
    }
    return copy;
}

}  // namespace

int OLIBCStrTrimSpace(char *src, char *dst) { return Trim(src, dst, kSpace, true); }

int OLIBCStrTrimSpace(const char *src, char *dst)
{
    if (nullptr == dst) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // dst equal to src is in place, and dst is writable.
    return Trim(const_cast<char *>(src), dst, kSpace, true);
}

int OLIBCStrTrim(char *src, char *dst, const char *szSet)
{
    return Trim(src, dst, nullptr == szSet ? kSpace : szSet, false);
}

int OLIBCStrTrim(const char *src, char *dst, const char *szSet)
{
    if (nullptr == dst) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return Trim(const_cast<char *>(src), dst, nullptr == szSet ? kSpace : szSet, false);
}

int OLIBCStrSepPair(const char *szLine, POLIBSZLIST *ppList)
{
    if (nullptr == szLine || nullptr == ppList || nullptr == *ppList) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    OrbaUniqueMalloc<char> copy{Duplicate(szLine)};
    if (!copy) {
        return -1;
    }
    char *eq = strchr(copy.get(), '=');
    if (nullptr == eq) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    *eq = '\0';
    // An empty key is refused, but an empty value is not: "a=" pushes "a" and "", while "=b" fails
    // before anything is pushed.
    if (0 >= OLIBCStrTrimSpace(copy.get(), static_cast<char *>(nullptr))) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (0 > OLIBCSzListPush(ppList, copy.get())) {
        return -1;
    }
    char *value = eq + 1;
    OLIBCStrTrimSpace(value, static_cast<char *>(nullptr));
    return 0 > OLIBCSzListPush(ppList, value) ? -1 : 0;
}

char *OLIBCStrSepNonEmpty(char **ppCursor, const char *szDelim)
{
    if (nullptr == ppCursor || nullptr == *ppCursor || nullptr == szDelim) {
        return nullptr;
    }
    char *token;
    // strsep sets the cursor to NULL when it hands out the last token, so the following call ends
    // at the check above.
    while (nullptr != (token = strsep(ppCursor, szDelim))) {
        if ('\0' != *token) {
            return token;
        }
    }
    return nullptr;
}

namespace {

int Split(const char *str, const char *szDelim, POLIBSZLIST *ppList, bool blKeepEmpty)
{
    if (nullptr == str || nullptr == szDelim || nullptr == ppList || nullptr == *ppList) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    OrbaUniqueMalloc<char> copy{Duplicate(str)};
    if (!copy) {
        return -1;
    }
    char *cursor = copy.get();
    int count = 0;
    char *token;
    // For "a,,b" and "," this counts 3 tokens when empty ones are kept and 2 otherwise. An empty
    // str counts 1 and 0.
    while (nullptr != (token = blKeepEmpty ? strsep(&cursor, szDelim) : OLIBCStrSepNonEmpty(&cursor, szDelim))) {
        if (0 > OLIBCSzListPush(ppList, token)) {
            return -1;
        }
        ++count;
    }
    return count;
}

}  // namespace

int OLIBCStrTok(const char *str, const char *szDelim, POLIBSZLIST *ppList)
{
    return Split(str, szDelim, ppList, false);
}

int OLIBCStrSep(const char *str, const char *szDelim, POLIBSZLIST *ppList)
{
    return Split(str, szDelim, ppList, true);
}

char *OLIBCStrCaseLower(char *src, char *dst, int cbDst)
{
    if (nullptr == src) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    const size_t len = strlen(src);
    // The sign is tested before the cast, which would turn a negative size into a huge one. cbDst
    // plays no part when working in place.
    if (nullptr != dst && (0 > cbDst || static_cast<size_t>(cbDst) < len + 1)) {
        OLIBC_ERR_SET(OLIBC_ERR_BUFFER_TOO_SMALL);
        return nullptr;
    }
    char *out = nullptr == dst ? src : dst;
    for (size_t i = 0; i < len; ++i) {
        // tolower is undefined for negative values other than EOF, which bytes above 0x7F become
        // where char is signed.
        out[i] = static_cast<char>(tolower(static_cast<unsigned char>(src[i])));
    }
    out[len] = '\0';
    return out;
}

char *OLIBCStrCaseLower(const char *src, char *dst, int cbDst)
{
    if (nullptr == dst) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return OLIBCStrCaseLower(const_cast<char *>(src), dst, cbDst);
}

int OLIBCStrReplace(char *str, const char *szPattern, const char *szReplace, char *dst, int cbDst)
{
    if (nullptr == str || nullptr == szPattern || nullptr == szReplace) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const size_t cbStr = strlen(str) + 1;
    const size_t cchPattern = strlen(szPattern);
    const size_t cchReplace = strlen(szReplace);
    // Signed: a pattern longer than the string must give a small size, not a wrapped huge one.
    const int64_t newSize = static_cast<int64_t>(cbStr + cchReplace) - static_cast<int64_t>(cchPattern);
    // Checked before the search, so a size too small gives -1 even when the pattern is absent.
    // Replacing "-" by "::" in "a-b" needs 4 + 2 - 1 = 5 bytes.
    if (cbDst < newSize) {
        OLIBC_ERR_SET(OLIBC_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    char *at = strstr(str, szPattern);
    // Without a match dst stays unwritten; the caller has to go on with str.
    if (nullptr == at) {
        return 0;
    }
    const size_t cchPrefix = static_cast<size_t>(at - str);
    const char *tail = at + cchPattern;
    const size_t cbTail = cbStr - cchPrefix - cchPattern;
    if (nullptr == dst || dst == str) {
        // The tail, terminator included, moves first: a replacement longer than the pattern would
        // otherwise overwrite its beginning. The regions may overlap, hence memmove.
        memmove(at + cchReplace, tail, cbTail);
        memcpy(at, szReplace, cchReplace);
    } else {
        memcpy(dst, str, cchPrefix);
        memcpy(dst + cchPrefix, szReplace, cchReplace);
        memcpy(dst + cchPrefix + cchReplace, tail, cbTail);
    }
    return 1;
}

int OLIBCStrReplace(const char *str, const char *szPattern, const char *szReplace, char *dst, int cbDst)
{
    if (nullptr == dst) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return OLIBCStrReplace(const_cast<char *>(str), szPattern, szReplace, dst, cbDst);
}
