// core/list.h — string list kept in one growable block: the item pointers grow upward after the
// header and the strings are copied downward from the block's end, so a whole list is freed with
// one call and passed around as one pointer. Every operation that may grow the list takes the
// address of the caller's pointer and stores the new block there; item pointers taken before such
// a call are stale afterwards.
#pragma once

#include "core/types.h"

typedef enum {
    OP_UNSORTED = 0,
    OP_SORTED = 1,           // byte order (strcmp)
    OP_UNICODE_SORTED = 16,  // OLIBCUnicodeUtf8StrCaseCmp order
} LIST_SORT_OP;

typedef struct {
    int nSize;           // size of the whole block in bytes
    int nItem;
    int nFree;           // bytes between the end of pszItem[] and the lowest stored string
    LIST_SORT_OP fMode;
    char *pchEndOfFree;  // lowest byte used by stored strings; block + nSize when none is stored
    char *pchEnd;        // the block's last byte, always NUL: the shared empty placeholder item
    char *pszItem[];
} OLIBSZLIST, *POLIBSZLIST;

// OLIBCSzListOr: build a new list instead of changing *ppList in place.
enum { OLIBC_SZLIST_OR_NEW = 0x1000 };

POLIBSZLIST OLIBCSzListAlloc(int cbSize);
void OLIBCSzListFree(POLIBSZLIST pList);

const char *OLIBCSzListGet(POLIBSZLIST pList, int index);

// Stores a copy of str and returns its index. In a sorted mode the index is ignored and the copy
// goes to its sorted place; past the end of an unsorted list the gap is filled with placeholders.
int OLIBCSzListInsert(POLIBSZLIST *ppList, int index, const char *str);
int OLIBCSzListPush(POLIBSZLIST *ppList, const char *str);
int OLIBCSzListUnshift(POLIBSZLIST *ppList, const char *str);

// The removed item stays readable until the list is cleared, expanded or freed.
const char *OLIBCSzListRemove(POLIBSZLIST pList, int index);
const char *OLIBCSzListShift(POLIBSZLIST pList);
const char *OLIBCSzListPop(POLIBSZLIST pList);
void OLIBCSzListClear(POLIBSZLIST pList);

int OLIBCSzListFind(POLIBSZLIST pList, const char *str);
int OLIBCSzListCaseFind(POLIBSZLIST pList, const char *str);

void OLIBCSzListSort(POLIBSZLIST pList, LIST_SORT_OP mode);

// Union of *ppList and pOther: in place (the result is *ppList, updated when it moves) or, with
// OLIBC_SZLIST_OR_NEW, a new list that the caller frees. NULL on failure.
POLIBSZLIST OLIBCSzListOr(POLIBSZLIST *ppList, POLIBSZLIST pOther, int flags);

// Joins the items with szSep into buf; the joined length, or -1 (0xBF00 when it does not fit).
int OLIBCSzListDumpToStr(POLIBSZLIST pList, const char *szSep, char *buf, int cbBuf);

// Owner of a block from the list or hash allocators, freed at scope exit. Out() hands the address of
// the owned pointer to the calls that may move the block (push, insert, set value), so that the owner
// always holds the current block.
template <typename T, void (*FreeFn)(T *)>
class OrbaBlockOwner {
public:
    OrbaBlockOwner() = default;
    explicit OrbaBlockOwner(T *p) : p_(p) {}
    OrbaBlockOwner(const OrbaBlockOwner &) = delete;
    OrbaBlockOwner &operator=(const OrbaBlockOwner &) = delete;
    OrbaBlockOwner(OrbaBlockOwner &&other) noexcept : p_(other.release()) {}
    OrbaBlockOwner &operator=(OrbaBlockOwner &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~OrbaBlockOwner() { FreeFn(p_); }

    T *get() const { return p_; }
    T **Out() { return &p_; }
    explicit operator bool() const { return nullptr != p_; }
    T *release()
    {
        T *p = p_;
        p_ = nullptr;
        return p;
    }
    void reset(T *p = nullptr)
    {
        if (p != p_) {
            FreeFn(p_);
            p_ = p;
        }
    }

private:
    T *p_ = nullptr;
};

using OrbaSzList = OrbaBlockOwner<OLIBSZLIST, OLIBCSzListFree>;
