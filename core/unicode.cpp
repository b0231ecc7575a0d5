/*
 * Compares and upper-cases UTF-8 text with ICU. Both public UTF-8 functions first turn their input
 * into upper-cased UTF-16 through Utf8ToUpperUtf16; the comparison then hands two such buffers to
 * the shared collator, while the upper-casing converts its one buffer back to UTF-8. Buffers come
 * from malloc, because OLIBCUnicodeUtf16StrUpper may realloc the one it is given.
 */
#include "core/unicode.h"

#include "core/error.h"
#include "core/guards.h"

#include <unicode/ustring.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

static constexpr const char ORBA_UNIT[] = "unicode";

namespace {

using UBuffer = OrbaUniqueMalloc<UChar>;
using CBuffer = OrbaUniqueMalloc<char>;

UCollator *g_collator = nullptr;

// Element count factor * n + 1 as an int32 capacity, or -1 when the string is too long for ICU.
int32_t Capacity(size_t n, size_t factor)
{
    // Dividing the limit instead of multiplying n keeps the test itself from overflowing. n 5 with
    // factor 2 gives 11.
    if (n > (static_cast<size_t>(INT32_MAX) - 1) / factor) {
        return -1;
    }
    return static_cast<int32_t>(factor * n + 1);
}

// UTF-8 to UTF-16, then upper-cased: the form both sides of a comparison are collated in.
// Length in code units of *pUpper, or -1 with the error state set.
int32_t Utf8ToUpperUtf16(const char *src, UBuffer *pUpper)
{
    // UTF-16 never needs more units than UTF-8 has bytes, so this capacity also holds the
    // terminator.
    int32_t cchConv = Capacity(strlen(src), 2);
    if (0 > cchConv) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    UBuffer conv{static_cast<UChar *>(malloc(sizeof(UChar) * cchConv))};
    if (!conv) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = 0;
    u_strFromUTF8(conv.get(), cchConv, &len, src, -1, &status);
    // Malformed UTF-8 ends here too, since u_strFromUTF8 reports it rather than substituting a
    // character.
    if (U_FAILURE(status)) {
        OLIBC_ERR_SET(OLIBC_ERR_UNICODE);
        return -1;
    }
    int32_t cchUpper = Capacity(static_cast<size_t>(len), 2);
    if (0 > cchUpper) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    UChar *upper = static_cast<UChar *>(malloc(sizeof(UChar) * cchUpper));
    if (nullptr == upper) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    int32_t lenUpper = OLIBCUnicodeUtf16StrUpper(conv.get(), &upper, cchUpper);
    // Ownership passes only now, because the call above may have moved the block. After a failure
    // upper still points to a live block, which pUpper then frees.
    pUpper->reset(upper);
    return lenUpper;
}

}  // namespace

UCollator *OLIBCUnicodeOpenCollator(void)
{
    if (nullptr != g_collator) {
        return g_collator;
    }
    UErrorCode status = U_ZERO_ERROR;
    UCollator *collator = ucol_open("", &status);
    if (U_FAILURE(status) || nullptr == collator) {
        if (nullptr != collator) {
            ucol_close(collator);
        }
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return nullptr;
    }
    g_collator = collator;
    return g_collator;
}

int OLIBCUnicodeUtf16StrUpper(const UChar *src, UChar **ppBuf, int cchCapacity)
{
    if (nullptr == ppBuf || nullptr == *ppBuf || 0 >= cchCapacity || nullptr == src) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = u_strToUpper(*ppBuf, cchCapacity, src, -1, "", &status);
    // A result that exactly fills the buffer comes back without its terminator (only a warning to
    // ICU); the collator reads up to the terminator, so it is treated as a buffer too small.
    if (U_SUCCESS(status) && len < cchCapacity) {
        return len;
    }
    // An overflow is no error at this point: ICU has put the full length in len, and that sizes
    // the second attempt.
    if (U_FAILURE(status) && U_BUFFER_OVERFLOW_ERROR != status) {
        OLIBC_ERR_SET(OLIBC_ERR_UNICODE);
        return -1;
    }
    if (INT32_MAX - 1 < len) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    // Kept in a separate pointer, so that when realloc fails *ppBuf is still valid for the caller
    // to free.
    UChar *grown = static_cast<UChar *>(realloc(*ppBuf, sizeof(UChar) * (static_cast<size_t>(len) + 1)));
    if (nullptr == grown) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    *ppBuf = grown;
    status = U_ZERO_ERROR;
    // The capacity is now the exact length plus one, which leaves room for the terminator that the
    // first attempt may have lacked.
    len = u_strToUpper(*ppBuf, len + 1, src, -1, "", &status);
    if (U_FAILURE(status)) {
        OLIBC_ERR_SET(OLIBC_ERR_UNICODE);
        return -1;
    }
    return len;
}

int OLIBCUnicodeUtf8StrCaseCmp(const char *a, const char *b)
{
    if (nullptr == a || nullptr == b) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        // Failure is -2 because -1 already means that a sorts first.
        return -2;
    }
    UCollator *collator = OLIBCUnicodeOpenCollator();
    if (nullptr == collator) {
        return -2;
    }
    UBuffer upperA, upperB;
    if (0 > Utf8ToUpperUtf16(a, &upperA) || 0 > Utf8ToUpperUtf16(b, &upperB)) {
        return -2;
    }
    switch (ucol_strcoll(collator, upperA.get(), -1, upperB.get(), -1)) {
    case UCOL_LESS:
        return -1;
    case UCOL_EQUAL:
        return 0;
    default:
        return 1;
    }
}

int OLIBCUnicodeUtf8StrUpper(const char *src, char *dst, int cbDst)
{
    if (nullptr == src || 0 > cbDst || (0 < cbDst && nullptr == dst)) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if ('\0' == src[0]) {
        if (0 != cbDst) {
            dst[0] = '\0';
        }
        return 0;
    }
    UBuffer upper;
    int32_t lenUpper = Utf8ToUpperUtf16(src, &upper);
    if (0 > lenUpper) {
        return -1;
    }
    // A UTF-16 unit takes at most three bytes in UTF-8, so six per unit is ample: 3 units get 19
    // bytes.
    int32_t cbUtf8 = Capacity(static_cast<size_t>(lenUpper), 6);
    if (0 > cbUtf8) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    CBuffer utf8{static_cast<char *>(malloc(cbUtf8))};
    if (!utf8) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = 0;
    u_strToUTF8(utf8.get(), cbUtf8, &len, upper.get(), lenUpper, &status);
    if (U_FAILURE(status)) {
        OLIBC_ERR_SET(OLIBC_ERR_UNICODE);
        return -1;
    }
    if (0 != cbDst) {
        // The terminator must fit as well: a result of 4 bytes is copied when cbDst is 5, whereas
        // at 4 dst becomes "" and 4 is still returned.
        if (len < cbDst) {
            memcpy(dst, utf8.get(), static_cast<size_t>(len) + 1);
        } else {
            dst[0] = '\0';
        }
    }
    return len;
}
