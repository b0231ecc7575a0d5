/*
 * Reads key/value text files, with or without [section] headers, line by line. The functions that
 * take a path mostly open the file and hand over to a stream form, which runs one reused line
 * buffer through the header, comment and key tests. Single values are copied into a caller's
 * buffer, while whole sections or files go into a caller's hash, which may move as it grows and is
 * therefore passed by address. After each loop the line buffer is asked whether reading failed, so
 * that a file cut short is not taken for a complete one.
 */
#include "core/kv_read.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <strings.h>

#include "core/error.h"
#include "core/file.h"
#include "core/kv_internal.h"
#include "core/strutil.h"

static constexpr const char ORBA_UNIT[] = "kv_read";

using orba_kv::LineBuffer;
using orba_kv::UniqueFile;

namespace {

// Only the first byte counts: a '#' or ';' after leading blanks does not make a comment.
bool IsComment(const char *szLine) { return ';' == szLine[0] || '#' == szLine[0]; }

// Stores the pair of one line in *ppHash; false only when the pair could not be split or stored for
// want of memory. A refused line (no '=', empty key, blank line) leaves its 0x0D00 in the error
// state and is skipped.
bool StoreLinePair(const char *szLine, OrbaSzList &work, POLIBSZHASH *ppHash)
{
    // The list is reused for every line, so the pair of the line before must go first; items 0 and
    // 1 would otherwise still be the old ones.
    OLIBCSzListClear(work.get());
    if (0 > OLIBCStrSepPair(szLine, work.Out())) {
        return OLIBC_ERR_BAD_PARAMETER == OLIBCErrGet();
    }
    return 2 > work.get()->nItem ||
           0 <= OLIBCSzHashSetValue(ppHash, OLIBCSzListGet(work.get(), 0), OLIBCSzListGet(work.get(), 1));
}

}  // namespace

// For "port=80\n" and the key "port", the token is "port" and the rest "80\n". A line without '='
// can match too: the token is then the whole line, and trimming takes off its newline before the
// compare. Keys are compared with case.
int orba_kv::LineKeySplit(char *szCopy, const char *szKey, char **ppRest)
{
    if (IsComment(szCopy)) {
        return 0;
    }
    char *cursor = szCopy;
    char *token = OLIBCStrSepNonEmpty(&cursor, "=");
    if (nullptr == token || 0 > OLIBCStrTrimSpace(token, nullptr) || 0 != strcmp(token, szKey)) {
        return 0;
    }
    if (nullptr != ppRest) {
        *ppRest = cursor;
    }
    return 1;
}

// The split writes into its input, so it gets a copy and szLine stays as it was. Running out of
// memory also returns 0, and only the error state tells it from a mismatch.
int OLIBCFileLineKeyMatch(const char *szLine, const char *szKey)
{
    if (nullptr == szLine || nullptr == szKey) {
        return 0;
    }
    OrbaUniqueMalloc<char> copy{strdup(szLine)};
    if (!copy) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return 0;
    }
    return orba_kv::LineKeySplit(copy.get(), szKey, nullptr);
}

// The name is returned as a pointer into szLine with a length, not as a terminated string. For
// "[global]\n" with cbLine 9, end drops to 8, the ']' is found at index 7, and the name is 8 - 2 =
// 6 bytes long. "[]" is a header with an empty name. A blank before '[' or text after ']' makes
// the line no header.
int OLIBCFileSectionHeaderParse(const char *szLine, int cbLine, const char **ppName, int *pcbName)
{
    if (nullptr == szLine || 2 > cbLine || '[' != szLine[0]) {
        return 0;
    }
    int end = cbLine;
    while (0 < end && isspace(static_cast<unsigned char>(szLine[end - 1]))) {
        --end;
    }
    // Checked again after the trim: "[\n" has two bytes but only one is left, and the name length
    // would become negative.
    if (2 > end || ']' != szLine[end - 1]) {
        return 0;
    }
    if (nullptr != ppName) {
        *ppName = szLine + 1;
    }
    if (nullptr != pcbName) {
        *pcbName = end - 2;
    }
    return 1;
}

int OLIBCFileIsSectionHeader(const char *szLine, int cbLine)
{
    return OLIBCFileSectionHeaderParse(szLine, cbLine, nullptr, nullptr);
}

// The whole name must agree, with case and inner blanks, so "[ global ]" does not match "global".
// The length is compared first because the name in the line has no NUL of its own.
int OLIBCFileMatchSection(const char *szLine, int cbLine, const char *szSection)
{
    const char *name = nullptr;
    int cbName = 0;
    if (nullptr == szSection || !OLIBCFileSectionHeaderParse(szLine, cbLine, &name, &cbName)) {
        return 0;
    }
    return strlen(szSection) == static_cast<size_t>(cbName) && 0 == memcmp(name, szSection, cbName);
}

// A name that does not fit with its NUL is refused, not cut: "global" needs a cbBuf of at least 7.
// The same test turns away a zero or negative cbBuf before snprintf sees it.
int OLIBCFileSectionNameGet(const char *szLine, int cbLine, char *szBuf, int cbBuf)
{
    const char *name = nullptr;
    int cbName = 0;
    if (nullptr == szBuf || !OLIBCFileSectionHeaderParse(szLine, cbLine, &name, &cbName) || cbName >= cbBuf) {
        return 0;
    }
    snprintf(szBuf, cbBuf, "%.*s", cbName, name);
    return 1;
}

int OLIBCFileGetKeyValue(const char *szFile, const char *szKey, char *szValue, int cbValue, int flags)
{
    KV_REQUIRE(0 <= flags, "0 <= flags", -1);
    KV_REQUIRE(nullptr != szFile, "((void *)0) != szFile", -1);
    KV_REQUIRE(nullptr != szKey, "((void *)0) != szKey", -1);
    KV_REQUIRE(nullptr != szValue || 0 == cbValue, "((void *)0) != szValue || 0 == cbValue", -1);

    // The "e" asks for close-on-exec, so a child program started meanwhile does not inherit the
    // file.
    UniqueFile in{fopen(szFile, "re")};
    if (!in) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    return OLIBCStreamGetKeyValue(in.get(), szKey, szValue, cbValue, flags);
}

// Returns the length of the value with its NUL, so "80" gives 3. It returns 0 with
// OLIBC_ERR_NOT_FOUND when the key is absent or has no value, and -1 on failure. A NULL szValue
// with cbValue 0 asks for the length alone. Reading starts at the stream's present position, and
// the stream is left open.
int OLIBCStreamGetKeyValue(FILE *in, const char *szKey, char *szValue, int cbValue, int flags)
{
    KV_REQUIRE(0 <= flags, "0 <= flags", -1);
    KV_REQUIRE(nullptr != in, "((void *)0) != in", -1);
    KV_REQUIRE(nullptr != szKey, "((void *)0) != szKey", -1);
    KV_REQUIRE(nullptr != szValue || 0 == cbValue, "((void *)0) != szValue || 0 == cbValue", -1);

    LineBuffer line;
    // In last-match mode the value of an earlier line must outlive the buffer that getline reuses.
    OrbaUniqueMalloc<char> saved;
    const char *value = nullptr;
    size_t cbFound = 0;  // strlen(value) + 1, or 0 for a match without a value
    while (0 <= line.Next(in)) {
        char *rest = nullptr;
        if (!orba_kv::LineKeySplit(line.buf, szKey, &rest)) {
            continue;
        }
        char *text = nullptr == rest ? nullptr : OLIBCStrSepNonEmpty(&rest, "\n");
        if (nullptr == text) {
            // In last-match mode a later line with the key but no value wipes out the value found
            // earlier.
            value = nullptr;
            cbFound = 0;
        } else {
            OLIBCStrTrimSpace(text, nullptr);
            value = text;
            cbFound = strlen(text) + 1;
        }
        // In first-match mode value may keep pointing into the line buffer, since no further line
        // is read.
        if (0 == (flags & OLIBC_FILE_KEY_LAST)) {
            break;
        }
        // value points into the line buffer here and not into saved, so freeing the earlier copy
        // cannot touch it.
        saved.reset(nullptr == value ? nullptr : strdup(value));
        if (nullptr != value) {
            if (!saved) {
                OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
                return -1;
            }
            value = saved.get();
        }
    }
    // A value already found is given up too: in last-match mode a later match may stand in the
    // part that was not read.
    if (line.Failed(in)) {
        OLIBC_ERR_SET(OLIBC_ERR_READ);
        return -1;
    }
    // An absent key has cbFound 0, which is never above the limit, so it goes on to the not-found
    // answer whatever the buffer size. A negative cbValue counts as 0.
    if (nullptr != szValue && cbFound > static_cast<size_t>(cbValue < 0 ? 0 : cbValue)) {
        OLIBC_ERR_SET(OLIBC_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    if (0 == cbFound) {
        OLIBC_ERR_SET(OLIBC_ERR_NOT_FOUND);
        return 0;
    }
    // The result is an int, so a longer value could not be reported.
    if (static_cast<size_t>(INT_MAX) < cbFound) {
        OLIBC_ERR_SET(OLIBC_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    if (nullptr != szValue) {
        memcpy(szValue, value, cbFound);
    }
    return static_cast<int>(cbFound);
}

int OLIBCFileGetSection(const char *szFile, const char *szSection, POLIBSZHASH *ppHash)
{
    KV_REQUIRE(nullptr != szFile, "((void *)0) != szFile", -1);
    KV_REQUIRE(nullptr != szSection, "((void *)0) != szSection", -1);
    KV_REQUIRE(nullptr != ppHash, "((void *)0) != ppHash", -1);
    KV_REQUIRE(nullptr != *ppHash, "((void *)0) != *ppHash", -1);

    UniqueFile in{fopen(szFile, "re")};
    if (!in) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    return OLIBCStreamGetSection(in.get(), szSection, ppHash);
}

// Adds the pairs of the first section with this name to *ppHash. The count returned is that of the
// whole hash, so pairs it held before are included and a repeated key counts once, with its last
// value. A section that is missing and one that is empty both add nothing. After a failure the
// pairs stored so far remain.
int OLIBCStreamGetSection(FILE *in, const char *szSection, POLIBSZHASH *ppHash)
{
    KV_REQUIRE(nullptr != in, "((void *)0) != in", -1);
    KV_REQUIRE(nullptr != szSection, "((void *)0) != szSection", -1);
    KV_REQUIRE(nullptr != ppHash, "((void *)0) != ppHash", -1);
    KV_REQUIRE(nullptr != *ppHash, "((void *)0) != *ppHash", -1);

    OrbaSzList work{OLIBCSzListAlloc(512)};
    if (nullptr == work.get()) {
        return -1;
    }
    LineBuffer line;
    ssize_t len;
    bool inSection = false;
    while (0 <= (len = line.Next(in))) {
        if (!inSection) {
            // The header line itself is not parsed as a pair; storing begins with the line after
            // it.
            inSection = OLIBCFileMatchSection(line.buf, orba_kv::LineLength(len), szSection);
            continue;
        }
        // Any line opening with '[' ends the section, a malformed header too.
        if ('[' == line.buf[0]) {
            break;
        }
        if (!StoreLinePair(line.buf, work, ppHash)) {
            return -1;
        }
    }
    if (line.Failed(in)) {
        OLIBC_ERR_SET(OLIBC_ERR_READ);
        return -1;
    }
    return (*ppHash)->nPair;
}

// Loads the whole section into a hash of its own and looks the key up there, so the last of
// several equal keys decides. The value is copied out before that hash is freed on return.
int OLIBCFileGetSectionValue(const char *szFile, const char *szSection, const char *szKey, char *szValue,
                             int cbValue)
{
    KV_REQUIRE(nullptr != szFile, "((void *)0) != szFile", -1);
    KV_REQUIRE(nullptr != szSection, "((void *)0) != szSection", -1);
    KV_REQUIRE(nullptr != szKey, "((void *)0) != szKey", -1);
    KV_REQUIRE(nullptr != szValue, "((void *)0) != szValue", -1);
    KV_REQUIRE(0 < cbValue, "0 < cbValue", -1);

    OrbaSzHash pairs{OLIBCSzHashAlloc(1024)};
    if (nullptr == pairs.get()) {
        return -1;
    }
    // An empty section and a failed read take the same exit, so OLIBC_ERR_SECTION_NOT_FOUND
    // replaces the code that the section reader stored.
    if (0 >= OLIBCFileGetSection(szFile, szSection, pairs.Out())) {
        OLIBC_ERR_SET(OLIBC_ERR_SECTION_NOT_FOUND);
        return -1;
    }
    const char *value = OLIBCSzHashGetValue(pairs.get(), szKey);
    if (nullptr == value) {
        OLIBC_ERR_SET(OLIBC_ERR_NOT_FOUND);
        return -1;
    }
    snprintf(szValue, cbValue, "%s", value);
    return 0;
}

// Returns 1 when the value equals szExpected without regard to case, so "Yes" matches "yes".
// nAbsent is returned only when the file was read and the key is absent or without a value. A file
// that cannot be opened, or a value of more than 511 bytes, gives 0.
int OLIBCFileCheckKeyValue(const char *szFile, const char *szKey, const char *szExpected, int nAbsent)
{
    KV_REQUIRE(nullptr != szFile, "((void *)0) != szFile", 0);
    KV_REQUIRE(nullptr != szKey, "((void *)0) != szKey", 0);
    KV_REQUIRE(nullptr != szExpected, "((void *)0) != szExpected", 0);

    char value[512] = "";
    int rc = OLIBCFileGetKeyValue(szFile, szKey, value, sizeof(value), 0);
    if (0 > rc) {
        ORBA_LOG_ERR_STATE(LOG_DEBUG, "OLIBCFileGetKeyValue(%s) failed", szFile);
        return 0;
    }
    if (0 == rc) {
        return nAbsent;
    }
    return 0 == strcasecmp(value, szExpected) ? 1 : 0;
}

// Unlike OLIBCFileCheckKeyValue, this tells a failed read (-1, errno kept) from a plain no (0). An
// absent file counts as a no.
int OrbaFileKeyAnswer(const char *szFile, const char *szKey, const char *szExpected)
{
    KV_REQUIRE(nullptr != szFile, "((void *)0) != szFile", -1);
    KV_REQUIRE(nullptr != szKey, "((void *)0) != szKey", -1);
    KV_REQUIRE(nullptr != szExpected, "((void *)0) != szExpected", -1);

    UniqueFile in{fopen(szFile, "re")};
    if (!in) {
        // errno is saved at once and put back after the logging, as the calls between may change
        // it.
        const int err = errno;
        if (OrbaLookAbsent(err)) {
            return 0;
        }
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        ORBA_LOG(LOG_ERR, "Failed to read %s, err=%s", szFile, strerror(err));
        errno = err;
        return -1;
    }
    char value[512] = "";
    const int rc = OLIBCStreamGetKeyValue(in.get(), szKey, value, sizeof(value), 0);
    // A value too long for the buffer is not a read failure. It passes this test with rc -1 and
    // comes out as 0, a value other than the expected one.
    if (0 > rc && OLIBC_ERR_BUFFER_TOO_SMALL != OLIBCErrGet()) {
        const int err = errno;
        ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to read %s, err=%s", szFile, strerror(err));
        errno = err;
        return -1;
    }
    return 0 < rc && 0 == strcasecmp(value, szExpected) ? 1 : 0;
}

// Section headers do not divide the file here: a key that occurs in several sections keeps the
// value of its last line. The count also covers pairs already in *ppHash.
int OLIBCFileGetPair(const char *szFile, POLIBSZHASH *ppHash)
{
    KV_REQUIRE(nullptr != szFile, "((void *)0) != szFile", -1);
    KV_REQUIRE(nullptr != ppHash, "((void *)0) != ppHash", -1);
    KV_REQUIRE(nullptr != *ppHash, "((void *)0) != *ppHash", -1);

    UniqueFile in{fopen(szFile, "re")};
    if (!in) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    OrbaSzList work{OLIBCSzListAlloc(512)};
    if (nullptr == work.get()) {
        return -1;
    }
    LineBuffer line;
    while (0 <= line.Next(in.get())) {
        if (IsComment(line.buf)) {
            continue;
        }
        if (!StoreLinePair(line.buf, work, ppHash)) {
            return -1;
        }
    }
    if (line.Failed(in.get())) {
        OLIBC_ERR_SET(OLIBC_ERR_READ);
        return -1;
    }
    return (*ppHash)->nPair;
}

int OLIBCFileGetKeys(const char *szFile, POLIBSZLIST pKeyList, POLIBSZHASH *ppHash, const char *szSep)
{
    KV_REQUIRE(nullptr != ppHash, "((void *)0) != ppHash", -1);
    KV_REQUIRE(nullptr != *ppHash, "((void *)0) != *ppHash", -1);
    KV_REQUIRE(nullptr != szSep, "((void *)0) != szSep", -1);
    KV_REQUIRE(nullptr != szFile, "((void *)0) != szFile", -1);

    UniqueFile in{fopen(szFile, "re")};
    if (!in) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    return OLIBCStreamGetKeys(in.get(), pKeyList, ppHash, szSep);
}

// With a NULL or empty pKeyList every key is stored, and a repeated key ends with its last value.
// With a list, a key is struck off once stored, so for "a=1" followed by "a=2" a list naming "a"
// once gives "1", while reading all keys gives "2". The result is the pair count of the whole
// hash.
int OLIBCStreamGetKeys(FILE *in, POLIBSZLIST pKeyList, POLIBSZHASH *ppHash, const char *szSep)
{
    KV_REQUIRE(nullptr != ppHash, "((void *)0) != ppHash", -1);
    KV_REQUIRE(nullptr != *ppHash, "((void *)0) != *ppHash", -1);
    KV_REQUIRE(nullptr != szSep, "((void *)0) != szSep", -1);
    KV_REQUIRE(nullptr != in, "((void *)0) != in", -1);

    OrbaSzList wanted{OLIBCSzListAlloc(512)};
    if (nullptr == wanted.get()) {
        return -1;
    }
    // Found keys are removed from wanted, so the work is done on a list of its own and not on
    // pKeyList.
    if (nullptr != pKeyList && nullptr == OLIBCSzListOr(wanted.Out(), pKeyList, 0)) {
        ORBA_LOG(LOG_ERR, "OLIBCSzListOr() failed!! orbaerr=[0x%04X]", OLIBCErrGet());
        return -1;
    }
    // Decided once before the loop, because wanted shrinks as keys are found and an empty list
    // would then read as a request for all.
    const bool allKeys = 0 == wanted.get()->nItem;
    LineBuffer line;
    while (0 <= line.Next(in)) {
        if (IsComment(line.buf)) {
            continue;
        }
        char *cursor = line.buf;
        char *key = OLIBCStrSepNonEmpty(&cursor, szSep);
        // A NULL cursor means that no separator followed the key, so the line holds no pair. An
        // empty value after a separator is still stored.
        if (nullptr == key || nullptr == cursor) {
            continue;
        }
        char *value = cursor;
        OLIBCStrTrimSpace(key, nullptr);
        OLIBCStrTrimSpace(value, nullptr);
        if ('\0' == key[0]) {
            continue;
        }
        // A pair that cannot be stored fails the read: the smaller count would pass for the file's.
        if (allKeys) {
            if (0 > OLIBCSzHashSetValue(ppHash, key, value)) {
                return -1;
            }
            continue;
        }
        int index = OLIBCSzListFind(wanted.get(), key);
        if (0 > index) {
            continue;
        }
        if (0 > OLIBCSzHashSetValue(ppHash, key, value)) {
            return -1;
        }
        OLIBCSzListRemove(wanted.get(), index);
        // Once the last wanted key is stored the rest of the file is not read, so an error further
        // down goes unnoticed.
        if (0 == wanted.get()->nItem) {
            break;
        }
    }
    if (line.Failed(in)) {
        OLIBC_ERR_SET(OLIBC_ERR_READ);
        return -1;
    }
    return (*ppHash)->nPair;
}

// Appends the section names in file order, so "[global]\n" adds "global". The count returned
// includes what *ppList held before, and names pushed ahead of a failure stay in the list.
int OLIBCFileEnumSection(const char *szFile, POLIBSZLIST *ppList)
{
    KV_REQUIRE(nullptr != szFile, "((void *)0) != szFile", -1);
    KV_REQUIRE(nullptr != ppList, "((void *)0) != ppList", -1);
    KV_REQUIRE(nullptr != *ppList, "((void *)0) != *ppList", -1);

    UniqueFile in{fopen(szFile, "re")};
    if (!in) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    LineBuffer line;
    ssize_t len;
    while (0 <= (len = line.Next(in.get()))) {
        if (!OLIBCFileIsSectionHeader(line.buf, orba_kv::LineLength(len))) {
            continue;
        }
        char header[1024];
        // len counts the newline, and the NUL needs a byte as well, so 1023 is the longest line
        // that fits. A longer header fails the whole listing instead of being left out unnoticed.
        if (static_cast<ssize_t>(sizeof(header)) <= len) {
            OLIBC_ERR_SET(OLIBC_ERR_BUFFER_TOO_SMALL);
            return -1;
        }
        // The extra byte is the NUL that getline puts after the line. The trim and the cut at the
        // bracket then change only the copy.
        memcpy(header, line.buf, len + 1);
        OLIBCStrTrimSpace(header, nullptr);
        // A NUL byte inside the line can hide the closing bracket from the string functions.
        char *open = strchr(header, '[');
        char *close = strrchr(header, ']');
        if (nullptr == open || nullptr == close || close < open) {
            continue;
        }
        *close = '\0';
        if (0 > OLIBCSzListPush(ppList, open + 1)) {
            return -1;
        }
    }
    if (line.Failed(in.get())) {
        OLIBC_ERR_SET(OLIBC_ERR_READ);
        return -1;
    }
    return (*ppList)->nItem;
}
