/*
 * Stores strings and their pointers in one block, and builds searching, sorting, union and joining
 * on that. Additions go through OLIBCSzListInsert, which picks the place, expands the block while
 * nFree is short and then copies the string in. Removal gives back just the pointer slot; the
 * string's bytes return with an expansion or a clear. fMode governs the rest: it decides where an
 * insert lands, which finder works and how ListOr joins two lists, so it must match the real order
 * of the items.
 */
#include "core/list.h"

#include "core/error.h"
#include "core/unicode.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

static constexpr const char ORBA_UNIT[] = "list";

namespace {

// With 4-byte ints and 8-byte pointers this is 32, so an empty 512-byte block has 480 bytes free,
// and pushing "abc" leaves 480 - 4 - 8 = 468.
constexpr int kHeaderSize = static_cast<int>(offsetof(OLIBSZLIST, pszItem));
constexpr int kPtrSize = static_cast<int>(sizeof(char *));
constexpr int kMinSize = 512;

// Compares addresses, not text: a gap item points at pchEnd itself.
bool IsPlaceholder(const OLIBSZLIST *pList, int index) { return pList->pszItem[index] == pList->pchEnd; }

void InitHeader(POLIBSZLIST pList, int size)
{
    char *block = reinterpret_cast<char *>(pList);
    pList->nSize = size;
    pList->nItem = 0;
    pList->nFree = size - kHeaderSize;
    pList->fMode = OP_UNSORTED;
    // Starts one past the block, so the first string's terminator lands on pchEnd: "abc" in 512
    // bytes takes 508 to 511, and byte 511 stays NUL for the placeholders.
    pList->pchEndOfFree = block + size;
    pList->pchEnd = block + size - 1;
    *pList->pchEnd = '\0';
}

// Copies str with its terminator just below the lowest stored string; the caller has checked the room.
char *StoreString(POLIBSZLIST pList, const char *str, size_t cbStr)
{
    // nFree is left to the callers, which charge the string together with its pointer slot.
    pList->pchEndOfFree -= cbStr;
    memcpy(pList->pchEndOfFree, str, cbStr);
    return pList->pchEndOfFree;
}

int OLIBCSzListCmpStr(const void *a, const void *b)
{
    return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

int OLIBCSzListCmpUnicode(const void *a, const void *b)
{
    return OLIBCUnicodeUtf8StrCaseCmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

// ~insertion point when str is absent; a failing unicode comparison stops at the current point.
int OLIBCSzListBinarySearch(POLIBSZLIST pList, int hi, int lo, const char *str, BOOL blUnicode)
{
    while (hi >= lo) {
        // In "a", "c", "e" a search for "d" probes 1, then 2, and ends with lo = 2, giving ~2 =
        // -3. The complement keeps insertion point 0 (-1) apart from a hit at index 0.
        int mid = lo + (hi - lo) / 2;
        int cmp = blUnicode ? OLIBCUnicodeUtf8StrCaseCmp(str, pList->pszItem[mid]) : strcmp(str, pList->pszItem[mid]);
        // -2 means failure only for the unicode comparison; strcmp may return it for a plain
        // "less".
        if (-2 == cmp && blUnicode) {
            break;
        }
        if (0 > cmp) {
            hi = mid - 1;
        } else if (0 == cmp) {
            return mid;
        } else {
            lo = mid + 1;
        }
    }
    return ~lo;
}

// A block of twice the size holding only the strings still referenced; the old block is freed.
POLIBSZLIST OLIBCSzListExpand(POLIBSZLIST pList)
{
    if (INT_MAX / 2 < pList->nSize) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    int size = pList->nSize * 2;
    POLIBSZLIST pNew = static_cast<POLIBSZLIST>(malloc(size));
    // The old block is freed only at the end, so after a failure the caller still owns an intact
    // list.
    if (nullptr == pNew) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    InitHeader(pNew, size);
    pNew->nItem = pList->nItem;
    pNew->fMode = pList->fMode;
    // nFree is charged again item by item, so the bytes of removed strings become free space in
    // the new block.
    for (int i = 0; i < pList->nItem; ++i) {
        if (IsPlaceholder(pList, i)) {
            pNew->pszItem[i] = pNew->pchEnd;
            pNew->nFree -= kPtrSize;
            continue;
        }
        size_t cb = strlen(pList->pszItem[i]) + 1;
        pNew->pszItem[i] = StoreString(pNew, pList->pszItem[i], cb);
        pNew->nFree -= static_cast<int>(cb) + kPtrSize;
    }
    free(pList);
    return pNew;
}

void OLIBCSzListCompact(POLIBSZLIST pList)
{
    // Slides the remaining pointers down in their old order; kept never passes i, so no slot is
    // overwritten before it is read.
    int kept = 0;
    for (int i = 0; i < pList->nItem; ++i) {
        if (IsPlaceholder(pList, i)) {
            pList->nFree += kPtrSize;
        } else {
            pList->pszItem[kept++] = pList->pszItem[i];
        }
    }
    pList->nItem = kept;
}

// The byte-order and the case-insensitive finder mirror each other: each searches a list sorted in
// its own order by halves, one sorted in the other order not at all, and any other list item by item
// (placeholders skipped; a failing unicode comparison is no match).
int FindItem(POLIBSZLIST pList, const char *str, BOOL blUnicode)
{
    const LIST_SORT_OP own = blUnicode ? OP_UNICODE_SORTED : OP_SORTED;
    const LIST_SORT_OP other = blUnicode ? OP_SORTED : OP_UNICODE_SORTED;
    if (nullptr == pList || nullptr == str || other == pList->fMode) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (own == pList->fMode) {
        // Among equal items this returns the first one probed, not the lowest index: with four
        // equal items it is 1. A miss becomes plain -1 and, unlike bad parameters, sets no error
        // here.
        int pos = OLIBCSzListBinarySearch(pList, pList->nItem - 1, 0, str, blUnicode);
        return 0 > pos ? -1 : pos;
    }
    for (int i = 0; i < pList->nItem; ++i) {
        if (IsPlaceholder(pList, i)) {
            continue;
        }
        const int cmp = blUnicode ? OLIBCUnicodeUtf8StrCaseCmp(pList->pszItem[i], str) : strcmp(pList->pszItem[i], str);
        if (0 == cmp) {
            return i;
        }
    }
    return -1;
}

BOOL IsSorted(LIST_SORT_OP mode) { return OP_UNSORTED != mode; }

// Looks str up in a sorted list with the finder of its mode.
int FindByMode(POLIBSZLIST pList, LIST_SORT_OP mode, const char *str)
{
    return OP_UNICODE_SORTED == mode ? OLIBCSzListCaseFind(pList, str) : OLIBCSzListFind(pList, str);
}

POLIBSZLIST ListOr(POLIBSZLIST *ppList, POLIBSZLIST pB, bool blNew)
{
    POLIBSZLIST pA = *ppList;
    const LIST_SORT_OP modeA = pA->fMode;
    const LIST_SORT_OP modeB = pB->fMode;
    POLIBSZLIST pR = nullptr;
    POLIBSZLIST *ppR = ppList;
    if (blNew) {
        // The used bytes of both lists, headers included, hold every item of both, so the pushes
        // below need no expansion.
        pR = OLIBCSzListAlloc(pA->nSize - pA->nFree + pB->nSize - pB->nFree);
        if (nullptr == pR) {
            return nullptr;
        }
        ppR = &pR;
    } else {
        // Must come before nA is read, because dropping placeholders lowers nItem.
        OLIBCSzListCompact(pA);
    }
    // pA stays valid while building a new list; in place it is re-read through ppList after each push.
    auto itemA = [&](int i) { return blNew ? pA->pszItem[i] : (*ppList)->pszItem[i]; };
    // In place there is nothing to free: the list stays the caller's, with the items pushed so
    // far, and a formerly sorted A stays in OP_UNSORTED mode.
    auto fail = [&]() -> POLIBSZLIST {
        if (blNew) {
            OLIBCSzListFree(pR);
        }
        return nullptr;
    };
    const int nA = pA->nItem;
    const int nB = pB->nItem;

    // A merge of two lists in the same order. With A = a, c and B = b, c it keeps a, pushes b,
    // then steps over both c's; in place that leaves a, c, b until the final sort.
    if (IsSorted(modeA) && IsSorted(modeB)) {
        if (!blNew) {
            // In a sorted mode each push would insert among A's items and shift those still to be
            // read by index; unsorted, it appends behind the first nA.
            pA->fMode = OP_UNSORTED;
        }
        int i = 0, j = 0;
        while (i < nA && j < nB) {
            int cmp = OP_UNICODE_SORTED == modeA ? OLIBCUnicodeUtf8StrCaseCmp(itemA(i), pB->pszItem[j])
                                                 : strcmp(itemA(i), pB->pszItem[j]);
            // Tested before the sign, or a failure would pass for "less".
            if (-2 == cmp && OP_UNICODE_SORTED == modeA) {
                return fail();
            }
            if (0 >= cmp) {
                if (blNew && 0 > OLIBCSzListPush(ppR, itemA(i))) {
                    return fail();
                }
                ++i;
                j += (0 == cmp);
            } else {
                if (0 > OLIBCSzListPush(ppR, pB->pszItem[j])) {
                    return fail();
                }
                ++j;
            }
        }
        for (; blNew && i < nA; ++i) {
            if (0 > OLIBCSzListPush(ppR, itemA(i))) {
                return fail();
            }
        }
        for (; j < nB; ++j) {
            if (0 > OLIBCSzListPush(ppR, pB->pszItem[j])) {
                return fail();
            }
        }
        // A merged new list is in order already but still marked OP_UNSORTED; this call also sets
        // its mode.
        OLIBCSzListSort(*ppR, modeA);
    } else if (IsSorted(modeA)) {
        if (blNew) {
            for (int i = 0; i < nA; ++i) {
                if (0 > OLIBCSzListPush(ppR, itemA(i))) {
                    return fail();
                }
            }
        } else {
            pA->fMode = OP_UNSORTED;
        }
        // The target is in OP_UNSORTED mode here, so either finder scans it item by item,
        // including what was just pushed. modeA picks the comparison: if A is unicode sorted and
        // holds "Foo", "foo" from B is not added.
        for (int j = 0; j < nB; ++j) {
            if (IsPlaceholder(pB, j)) {
                continue;
            }
            int found = OP_UNICODE_SORTED == modeA ? OLIBCSzListCaseFind(*ppR, pB->pszItem[j])
                                                   : OLIBCSzListFind(*ppR, pB->pszItem[j]);
            if (0 > found && 0 > OLIBCSzListPush(ppR, pB->pszItem[j])) {
                return fail();
            }
        }
        if (!blNew) {
            OLIBCSzListSort(*ppR, modeA);
        }
    } else if (!IsSorted(modeB)) {
        for (int i = 0; blNew && i < nA; ++i) {
            if (!IsPlaceholder(pA, i) && 0 > OLIBCSzListPush(ppR, pA->pszItem[i])) {
                return fail();
            }
        }
        for (int j = 0; j < nB; ++j) {
            if (IsPlaceholder(pB, j)) {
                continue;
            }
            // In place the growing list is searched, so an item repeated in B is added once.
            POLIBSZLIST pSearch = blNew ? pA : *ppR;
            bool present = false;
            // pSearch is taken anew for each j, since a push may have moved the block.
            for (int k = 0; k < pSearch->nItem && !present; ++k) {
                present = !IsPlaceholder(pSearch, k) && 0 == strcmp(pSearch->pszItem[k], pB->pszItem[j]);
            }
            if (!present && 0 > OLIBCSzListPush(ppR, pB->pszItem[j])) {
                return fail();
            }
        }
    } else {
        // Only B can be searched by halves, so B's items go in whole and A's are looked up in B.
        for (int j = 0; j < nB; ++j) {
            if (!IsPlaceholder(pB, j) && 0 > OLIBCSzListPush(ppR, pB->pszItem[j])) {
                return fail();
            }
        }
        if (blNew) {
            for (int i = 0; i < nA; ++i) {
                if (!IsPlaceholder(pA, i) && 0 > FindByMode(pB, modeB, pA->pszItem[i]) &&
                    0 > OLIBCSzListPush(ppR, pA->pszItem[i])) {
                    return fail();
                }
            }
        } else {
            // A's own items are still in front of B's copies; those that B holds too are dropped.
            for (int i = 0, k = 0; i < nA; ++i) {
                // After a removal the next item slides into k, so only i advances. A = x, b, y
                // with B = b, c becomes x, b, y, b, c and ends as x, y, b, c.
                if (0 <= FindByMode(pB, modeB, (*ppList)->pszItem[k])) {
                    OLIBCSzListRemove(*ppList, k);
                } else {
                    ++k;
                }
            }
        }
    }
    return *ppR;
}

}  // namespace

POLIBSZLIST OLIBCSzListAlloc(int cbSize)
{
    // cbSize counts the header too; zero or a negative size gives the minimum.
    int size = kMinSize > cbSize ? kMinSize : cbSize;
    POLIBSZLIST pList = static_cast<POLIBSZLIST>(malloc(size));
    if (nullptr == pList) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    InitHeader(pList, size);
    return pList;
}

void OLIBCSzListFree(POLIBSZLIST pList) { free(pList); }

const char *OLIBCSzListGet(POLIBSZLIST pList, int index)
{
    if (nullptr == pList || 0 > index || pList->nItem <= index) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    // A gap item reads as an empty string; null is returned only for a bad list or index.
    return pList->pszItem[index];
}

int OLIBCSzListInsert(POLIBSZLIST *ppList, int index, const char *str)
{
    if (nullptr == ppList || nullptr == *ppList || nullptr == str || 0 > index) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    POLIBSZLIST pList = *ppList;
    if (OP_SORTED == pList->fMode || OP_UNICODE_SORTED == pList->fMode) {
        int pos = OLIBCSzListBinarySearch(pList, pList->nItem - 1, 0, str, OP_UNICODE_SORTED == pList->fMode);
        // A hit puts the new copy in front of the equal item found, so duplicates are kept.
        index = 0 > pos ? ~pos : pos;
    }
    // Counted in 64 bits: a huge index or string must be refused, not wrap into a small need.
    const size_t cbStr = strlen(str) + 1;
    // The string, its slot and a slot for each gap item: "abc" at index 5 of a 2-item list needs 4
    // + 8 + 3 * 8 = 36 bytes with 8-byte pointers.
    int64_t need = static_cast<int64_t>(cbStr) + kPtrSize;
    if (index >= pList->nItem) {
        need += static_cast<int64_t>(index - pList->nItem) * kPtrSize;
    }
    if (static_cast<int64_t>(INT_MAX) - kHeaderSize < need) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    // One doubling may not be enough for a long string. *ppList is updated in each round because
    // the old block is gone, so a later failure still leaves the caller a valid list.
    while (pList->nFree < need) {
        POLIBSZLIST pNew = OLIBCSzListExpand(pList);
        if (nullptr == pNew) {
            OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        pList = pNew;
        *ppList = pList;
    }
    char *copy = StoreString(pList, str, cbStr);
    if (index < pList->nItem) {
        memmove(&pList->pszItem[index + 1], &pList->pszItem[index],
                sizeof(char *) * static_cast<size_t>(pList->nItem - index));
        pList->nItem += 1;
    } else {
        for (int i = pList->nItem; i < index; ++i) {
            pList->pszItem[i] = pList->pchEnd;
        }
        pList->nItem = index + 1;
    }
    pList->pszItem[index] = copy;
    pList->nFree -= static_cast<int>(need);
    return index;
}

int OLIBCSzListPush(POLIBSZLIST *ppList, const char *str)
{
    if (nullptr == ppList || nullptr == *ppList) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return OLIBCSzListInsert(ppList, (*ppList)->nItem, str);
}

int OLIBCSzListUnshift(POLIBSZLIST *ppList, const char *str) { return OLIBCSzListInsert(ppList, 0, str); }

const char *OLIBCSzListRemove(POLIBSZLIST pList, int index)
{
    if (nullptr == pList || 0 > index || pList->nItem <= index) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    char *item = pList->pszItem[index];
    memmove(&pList->pszItem[index], &pList->pszItem[index + 1],
            sizeof(char *) * static_cast<size_t>(pList->nItem - index - 1));
    pList->nItem -= 1;
    pList->nFree += kPtrSize;
    return item;
}

const char *OLIBCSzListShift(POLIBSZLIST pList) { return OLIBCSzListRemove(pList, 0); }

const char *OLIBCSzListPop(POLIBSZLIST pList)
{
    // A null list and an empty one both give index -1, which OLIBCSzListRemove refuses.
    return OLIBCSzListRemove(pList, nullptr == pList ? -1 : pList->nItem - 1);
}

void OLIBCSzListClear(POLIBSZLIST pList)
{
    if (nullptr == pList) {
        return;
    }
    // The mode is kept, and pchEnd needs no rewrite because the byte there is still NUL.
    pList->nItem = 0;
    pList->pchEndOfFree = reinterpret_cast<char *>(pList) + pList->nSize;
    pList->nFree = pList->nSize - kHeaderSize;
}

int OLIBCSzListFind(POLIBSZLIST pList, const char *str) { return FindItem(pList, str, FALSE); }

int OLIBCSzListCaseFind(POLIBSZLIST pList, const char *str) { return FindItem(pList, str, TRUE); }

void OLIBCSzListSort(POLIBSZLIST pList, LIST_SORT_OP mode)
{
    if (nullptr == pList) {
        return;
    }
    // 0x11 covers both sorted modes (1 and 16). Only an unsorted list is reordered, and
    // placeholders go first so that they are not sorted in as items. Setting OP_UNSORTED changes
    // the mode alone.
    if (OP_UNSORTED == pList->fMode && (mode & 0x11)) {
        OLIBCSzListCompact(pList);
        qsort(pList->pszItem, static_cast<size_t>(pList->nItem), sizeof(char *),
              (mode & 0x01) ? OLIBCSzListCmpStr : OLIBCSzListCmpUnicode);
    }
    pList->fMode = mode;
}

POLIBSZLIST OLIBCSzListOr(POLIBSZLIST *ppList, POLIBSZLIST pOther, int flags)
{
    if (nullptr == ppList || nullptr == *ppList || nullptr == pOther) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    // Two different orders cannot be merged; one sorted and one unsorted list is accepted.
    if (IsSorted((*ppList)->fMode) && IsSorted(pOther->fMode) && (*ppList)->fMode != pOther->fMode) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return ListOr(ppList, pOther, 0 != (flags & OLIBC_SZLIST_OR_NEW));
}

int OLIBCSzListDumpToStr(POLIBSZLIST pList, const char *szSep, char *buf, int cbBuf)
{
    if (nullptr == pList || nullptr == szSep || nullptr == buf || 1 > cbBuf) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        ORBA_LOG(LOG_ERR, "Parameter error");
        return -1;
    }
    // Supplies the terminator, as the loop copies none.
    memset(buf, 0, static_cast<size_t>(cbBuf));
    const size_t cbSep = strlen(szSep);
    size_t len = 0;
    for (int i = 0; i < pList->nItem; ++i) {
        const size_t cbItem = strlen(pList->pszItem[i]);
        const size_t add = (0 < i ? cbSep : 0) + cbItem;
        // Equality is refused too, to keep a byte for the NUL. "ab" and "cd" joined by "," need 6:
        // with 5, the second item finds 5 - 2 = 3 <= 3 and fails, leaving "ab" in buf.
        if (static_cast<size_t>(cbBuf) - len <= add) {
            OLIBC_ERR_SET(OLIBC_ERR_JOIN_OVERFLOW);
            return -1;
        }
        if (0 < i) {
            memcpy(buf + len, szSep, cbSep);
            len += cbSep;
        }
        memcpy(buf + len, pList->pszItem[i], cbItem);
        len += cbItem;
    }
    return static_cast<int>(len);
}
