/*
 * Keeps string pairs in one calloc block made of a header, the slots and a string space filled
 * from the front. A set first looks for the key's slot, then overwrites the value in place or
 * appends strings, and any growth comes before the append. Growing builds a second block, copies
 * the live pairs into it and frees the first, so slot numbers and string pointers taken before it
 * no longer hold. A removal only marks its slot; the bytes of removed and outgrown strings come
 * back at the next rebuild.
 */
#include "core/hash.h"

#include "core/error.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

static constexpr const char ORBA_UNIT[] = "hash";

namespace {

// Growth goes from n to 4n - 5 slots, so the table runs 31, 119, 471 and stays odd.
constexpr int kInitialSlots = 31;
constexpr int kMinStringSpace = 512;
constexpr size_t kHeaderSize = offsetof(OLIBSZHASH, pPairs);

// The address depends on nHash, so nHash must be stored in the header before the first call.
char *StringSpace(POLIBSZHASH pHash) { return reinterpret_cast<char *>(&pHash->pPairs[pHash->nHash]); }

// Both tests are needed: a deleted slot has a NULL szKey too but keeps its szVal, and a search has
// to go on past it.
bool IsEmptySlot(const OLIBSZPAIR &pair) { return nullptr == pair.szKey && nullptr == pair.szVal; }

// Whether p points anywhere into the block, slots and string space included.
bool PointsInto(POLIBSZHASH pHash, const char *p)
{
    // The addresses are compared as integers because C++ leaves the order of pointers into
    // unrelated objects unspecified. The end is exclusive.
    auto begin = reinterpret_cast<uintptr_t>(pHash);
    auto end = reinterpret_cast<uintptr_t>(StringSpace(pHash) + pHash->nSize);
    auto at = reinterpret_cast<uintptr_t>(p);
    return begin <= at && at < end;
}

// The zeroes from calloc make every slot empty, which is what ends a search. The caller owns the
// block and releases it with free.
POLIBSZHASH OLIBCSzHashBlockAlloc(int nHash, int cbSize)
{
    size_t cb = kHeaderSize + sizeof(OLIBSZPAIR) * static_cast<size_t>(nHash) + static_cast<size_t>(cbSize);
    POLIBSZHASH pHash = static_cast<POLIBSZHASH>(calloc(1, cb));
    if (nullptr == pHash) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    pHash->nSize = cbSize;
    pHash->nFree = cbSize;
    pHash->nHash = nHash;
    pHash->nPair = 0;
    pHash->pNextFree = StringSpace(pHash);
    return pHash;
}

// The key's bytes summed as little-endian 32-bit words, the last one zero-padded at the top.
int OLIBCSzHashKeyHash(const char *szKey, int nHash)
{
    if (nullptr == szKey || 0 == nHash) {
        return -1;
    }
    const auto *p = reinterpret_cast<const unsigned char *>(szKey);
    const size_t len = strlen(szKey);
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        sum += static_cast<uint32_t>(p[i]) | static_cast<uint32_t>(p[i + 1]) << 8 |
               static_cast<uint32_t>(p[i + 2]) << 16 | static_cast<uint32_t>(p[i + 3]) << 24;
    }
    // A key shorter than four bytes is summed here alone: "ab" gives 0x6261 = 25185, and 25185 %
    // 31 puts it in slot 13. An empty key sums to 0 and lands in slot 0.
    uint32_t last = 0;
    for (size_t shift = 0; i < len; ++i, shift += 8) {
        last |= static_cast<uint32_t>(p[i]) << shift;
    }
    sum += last;
    // The division is unsigned, so a sum with its top bit set still gives a slot from 0 to nHash -
    // 1.
    return static_cast<int>(sum % static_cast<uint32_t>(nHash));
}

// Probes from the home slot and wraps at the end of the table. An empty slot proves the key
// absent, while a deleted one is stepped over, as the key may have been stored beyond it. One full
// turn without a match also gives -1.
int OLIBCSzHashFindSlot(POLIBSZHASH pHash, const char *szKey)
{
    const int home = OLIBCSzHashKeyHash(szKey, pHash->nHash);
    if (0 > home) {
        return -1;
    }
    int i = home;
    do {
        const OLIBSZPAIR &pair = pHash->pPairs[i];
        if (nullptr != pair.szKey && 0 == strcmp(pair.szKey, szKey)) {
            return i;
        }
        if (IsEmptySlot(pair)) {
            return -1;
        }
        i = (i + 1) % pHash->nHash;
    } while (i != home);
    return -1;
}

// Returns the slot that holds the key, or else one where it can be stored. The caller tells the
// two apart by whether szKey is set there.
int OLIBCSzHashInsertSlot(POLIBSZHASH pHash, const char *szKey)
{
    const int home = OLIBCSzHashKeyHash(szKey, pHash->nHash);
    if (0 > home) {
        return -1;
    }
    const OLIBSZPAIR &homePair = pHash->pPairs[home];
    if (IsEmptySlot(homePair) || (nullptr != homePair.szKey && 0 == strcmp(homePair.szKey, szKey))) {
        return home;
    }
    // The first slot without a key is only remembered. The search goes on to an empty slot,
    // because the key may live behind a deleted one, and storing it earlier would leave it in the
    // table twice.
    int candidate = -1;
    for (int i = (home + 1) % pHash->nHash; i != home; i = (i + 1) % pHash->nHash) {
        const OLIBSZPAIR &pair = pHash->pPairs[i];
        if (nullptr == pair.szKey) {
            if (0 > candidate) {
                candidate = i;
            }
            if (nullptr == pair.szVal) {
                break;
            }
        } else if (0 == strcmp(pair.szKey, szKey)) {
            return i;
        }
    }
    return candidate;
}

// Appends key and value one after the other. The caller must have made room for both with their
// NULs, and the slot must not hold a live key, since nPair is raised without a check.
void OLIBCSzHashStorePair(POLIBSZHASH pHash, const char *szKey, const char *szVal, int slot)
{
    const size_t cbKey = strlen(szKey) + 1;
    const size_t cbVal = strlen(szVal) + 1;
    char *key = pHash->pNextFree;
    memcpy(key, szKey, cbKey);
    char *val = key + cbKey;
    memcpy(val, szVal, cbVal);
    pHash->pNextFree = val + cbVal;
    pHash->nFree -= static_cast<int>(cbKey + cbVal);
    pHash->pPairs[slot].szKey = key;
    pHash->pPairs[slot].szVal = val;
    pHash->nPair += 1;
}

// Only live pairs are carried over, which drops deleted marks and unused string bytes. Each key is
// placed anew, because its home slot changes with the number of slots.
void OLIBCSzHashCopyPairs(POLIBSZHASH pFrom, POLIBSZHASH pTo)
{
    for (int i = 0; i < pFrom->nHash; ++i) {
        const OLIBSZPAIR &pair = pFrom->pPairs[i];
        if (nullptr != pair.szKey) {
            OLIBCSzHashStorePair(pTo, pair.szKey, pair.szVal, OLIBCSzHashInsertSlot(pTo, pair.szKey));
        }
    }
}

// The old block is freed only after the copy, so a failed allocation leaves the caller's hash
// usable.
POLIBSZHASH OLIBCSzHashRebuild(POLIBSZHASH pHash, int nHash, int nSize)
{
    POLIBSZHASH pNew = OLIBCSzHashBlockAlloc(nHash, nSize);
    if (nullptr == pNew) {
        return nullptr;
    }
    OLIBCSzHashCopyPairs(pHash, pNew);
    free(pHash);
    return pNew;
}

// Makes room for need more bytes of strings and keeps the slots below three quarters full: the same
// block, a rebuilt one, or NULL with the old block untouched.
POLIBSZHASH OLIBCSzHashGrow(POLIBSZHASH pHash, int need)
{
    // The ratio is taken before the new pair is counted. With 31 slots, 23 live pairs leave 8/31 =
    // 0.258 free and the table stays; 24 leave 7/31 = 0.226 and it is rebuilt with 119 slots.
    const float freeRatio = static_cast<float>(pHash->nHash - pHash->nPair) / static_cast<float>(pHash->nHash);
    int64_t nHash = pHash->nHash;
    if (0.25f > freeRatio) {
        nHash = 4 * nHash - 5;
    }
    if (pHash->nFree > need) {
        if (nHash == pHash->nHash) {
            return pHash;
        }
        if (INT_MAX < nHash) {
            OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
            return nullptr;
        }
        return OLIBCSzHashRebuild(pHash, static_cast<int>(nHash), pHash->nSize);
    }
    // The new string space allows for each slot that is free now an average share of the present
    // space. With nSize 512, 4 pairs and need 20, the average is 128 and the new size 512 + 20 +
    // 128 * 27 = 3988. Without pairs, need itself serves as the average.
    int64_t average = need;
    if (0 < pHash->nPair) {
        average = static_cast<int64_t>(static_cast<float>(pHash->nSize) / static_cast<float>(pHash->nPair));
    }
    const int64_t nSize = static_cast<int64_t>(pHash->nSize) + need + average * (pHash->nHash - pHash->nPair);
    if (INT_MAX < nHash || INT_MAX < nSize) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    return OLIBCSzHashRebuild(pHash, static_cast<int>(nHash), static_cast<int>(nSize));
}

// Room for need more bytes of strings. When the block moves, *ppHash is updated and *pSlot found
// again: the key's own slot (blLive) or its insertion slot. false with the old block untouched.
bool GrowFor(POLIBSZHASH *ppHash, size_t need, const char *szKey, bool blLive, int *pSlot)
{
    // nFree and nSize are ints, so a larger need could not be counted.
    if (static_cast<size_t>(INT_MAX) < need) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return false;
    }
    POLIBSZHASH pNew = OLIBCSzHashGrow(*ppHash, static_cast<int>(need));
    if (nullptr == pNew) {
        return false;
    }
    if (pNew != *ppHash) {
        *ppHash = pNew;
        *pSlot = blLive ? OLIBCSzHashFindSlot(pNew, szKey) : OLIBCSzHashInsertSlot(pNew, szKey);
    }
    return true;
}

// A value that fits is written over the old one, and its slack is not remembered: after "abcdef"
// becomes "ab", setting "abc" needs 4 bytes against 3 and is appended. A longer value leaves the
// old bytes unused until a rebuild.
int OLIBCSzHashValueReplace(POLIBSZHASH *ppHash, const char *szKey, const char *szVal, int slot)
{
    POLIBSZHASH pHash = *ppHash;
    char *old = pHash->pPairs[slot].szVal;
    const size_t cbVal = strlen(szVal) + 1;
    if (cbVal <= strlen(old) + 1) {
        // The new value may be a part of the old one.
        memmove(old, szVal, cbVal);
        return slot;
    }
    if (!GrowFor(ppHash, cbVal, szKey, true, &slot)) {
        return -1;
    }
    pHash = *ppHash;
    memcpy(pHash->pNextFree, szVal, cbVal);
    pHash->pPairs[slot].szVal = pHash->pNextFree;
    pHash->pNextFree += cbVal;
    pHash->nFree -= static_cast<int>(cbVal);
    return slot;
}

// Growth comes first and may change slot, so the pair must be stored through *ppHash and the
// updated index.
int OLIBCSzHashInsertNew(POLIBSZHASH *ppHash, const char *szKey, const char *szVal, int slot)
{
    const size_t need = strlen(szKey) + 1 + strlen(szVal) + 1;
    if (!GrowFor(ppHash, need, szKey, false, &slot)) {
        return -1;
    }
    OLIBCSzHashStorePair(*ppHash, szKey, szVal, slot);
    return slot;
}

}  // namespace

// A smaller request, zero or negative included, is raised to 512 bytes of string space.
POLIBSZHASH OLIBCSzHashAlloc(int cbSize)
{
    return OLIBCSzHashBlockAlloc(kInitialSlots, kMinStringSpace > cbSize ? kMinStringSpace : cbSize);
}

void OLIBCSzHashFree(POLIBSZHASH pHash) { free(pHash); }

const char *OLIBCSzHashGetValue(POLIBSZHASH pHash, const char *szKey)
{
    if (nullptr == pHash || nullptr == szKey) {
        return nullptr;
    }
    int slot = OLIBCSzHashFindSlot(pHash, szKey);
    return 0 > slot ? nullptr : pHash->pPairs[slot].szVal;
}

// Returns -1 for a NULL argument or when memory runs out, and the pairs then stay as they were.
// The returned index holds only until the next rebuild.
int OLIBCSzHashSetValue(POLIBSZHASH *ppHash, const char *szKey, const char *szVal)
{
    if (nullptr == ppHash || nullptr == *ppHash || nullptr == szKey || nullptr == szVal) {
        return -1;
    }
    POLIBSZHASH pHash = *ppHash;
    int slot = OLIBCSzHashInsertSlot(pHash, szKey);
    if (0 > slot) {
        return -1;
    }
    // A key or value taken from this hash would dangle once a growth frees the block: copy it first.
    std::string keyCopy, valCopy;
    if (PointsInto(pHash, szKey) || PointsInto(pHash, szVal)) {
        try {
            keyCopy = szKey;
            valCopy = szVal;
        } catch (const std::bad_alloc &) {
            OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        szKey = keyCopy.c_str();
        szVal = valCopy.c_str();
    }
    if (nullptr != pHash->pPairs[slot].szKey) {
        return OLIBCSzHashValueReplace(ppHash, szKey, szVal, slot);
    }
    return OLIBCSzHashInsertNew(ppHash, szKey, szVal, slot);
}

// Keeping szVal is what marks the slot as deleted rather than empty, so keys stored behind it are
// still found. nFree does not rise.
const char *OLIBCSzHashRemoveKey(POLIBSZHASH pHash, const char *szKey)
{
    if (nullptr == pHash || nullptr == szKey) {
        return nullptr;
    }
    int slot = OLIBCSzHashFindSlot(pHash, szKey);
    if (0 > slot) {
        return nullptr;
    }
    pHash->pPairs[slot].szKey = nullptr;
    pHash->nPair -= 1;
    return pHash->pPairs[slot].szVal;
}

int OLIBCSzHashEnumKey(POLIBSZHASH pHash, POLIBSZLIST *ppList)
{
    if (nullptr == pHash) {
        return -1;
    }
    int count = 0;
    // The scan ends once nPair keys have been seen, so the slots after the last live key are not
    // visited.
    for (int i = 0; i < pHash->nHash && count < pHash->nPair; ++i) {
        const char *key = pHash->pPairs[i].szKey;
        if (nullptr == key) {
            continue;
        }
        if (nullptr != ppList && 0 > OLIBCSzListPush(ppList, key)) {
            return -1;
        }
        ++count;
    }
    return count;
}
