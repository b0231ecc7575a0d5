/*
 * Exercises a string list that lives in one allocated block: a header, an array of item pointers
 * that grows upward, and strings packed downward from the block's end, with the free gap between
 * them. Calls that may enlarge the block take the address of the caller's pointer and rewrite it,
 * so the tests go on through that variable and not through an older copy. Most expectations pair a
 * returned index or pointer with the contents read back, and layout checks tie the size, free
 * count and end pointers together. Failures are also read from a last-error value that outlives a
 * call, which is why some tests reset it first.
 */
#include "core/list.h"

#include "core/error.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <string>
#include <vector>

namespace {

// Bytes ahead of the first item pointer. An empty list has nSize - kHeader bytes free, so free
// counts can be worked out without fixing the header's size.
constexpr int kHeader = static_cast<int>(offsetof(OLIBSZLIST, pszItem));

using Items = std::vector<std::string>;

// Items go in while the list is still unsorted and the mode is applied afterwards, so a sorted
// list comes from one sort and not from ordered inserts; SortedInsert covers those. The caller
// frees the result.
POLIBSZLIST Make(LIST_SORT_OP mode, const Items &items)
{
    POLIBSZLIST p = OLIBCSzListAlloc(0);
    for (const std::string &s : items) {
        EXPECT_LE(0, OLIBCSzListPush(&p, s.c_str()));
    }
    OLIBCSzListSort(p, mode);
    return p;
}

// Copies the strings, so the result stays valid when the list later moves or is freed. A
// placeholder reads as "", the same as a stored empty string; only comparing its pointer with
// pchEnd tells them apart.
Items ItemsOf(POLIBSZLIST p)
{
    Items out;
    for (int i = 0; i < p->nItem; ++i) {
        out.emplace_back(OLIBCSzListGet(p, i));
    }
    return out;
}

// The free gap must always be exactly what lies between the pointer array and the strings.
void ExpectConsistent(POLIBSZLIST p)
{
    const char *block = reinterpret_cast<const char *>(p);
    // The block's last byte stays '\0'. Placeholders point at it, so they read as empty strings
    // without taking up string space.
    EXPECT_EQ(block + p->nSize - 1, p->pchEnd);
    EXPECT_EQ('\0', *p->pchEnd);
    EXPECT_EQ(p->pchEndOfFree - reinterpret_cast<const char *>(&p->pszItem[p->nItem]), p->nFree);
}

class ListAlloc : public ::testing::TestWithParam<std::pair<int, int>> {};

// The parameter pairs the size asked for with the size expected. An empty list counts even the
// final '\0' byte as free, because the first string pushed puts its own terminator there.
TEST_P(ListAlloc, GivesAtLeast512Bytes)
{
    POLIBSZLIST p = OLIBCSzListAlloc(GetParam().first);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(GetParam().second, p->nSize);
    EXPECT_EQ(0, p->nItem);
    EXPECT_EQ(OP_UNSORTED, p->fMode);
    EXPECT_EQ(GetParam().second - kHeader, p->nFree);
    ExpectConsistent(p);
    OLIBCSzListFree(p);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ListAlloc, ::testing::Values(std::pair{0, 512}, std::pair{-5, 512},
                                                              std::pair{511, 512}, std::pair{4096, 4096}));

TEST(ListInsert, UnsortedInsertsAtTheIndexAndPadsWithPlaceholders)
{
    POLIBSZLIST p = OLIBCSzListAlloc(0);
    // Index 5 in an empty list creates placeholders at 0 to 4 and puts the string at 5, making six
    // items.
    EXPECT_EQ(5, OLIBCSzListInsert(&p, 5, "five"));
    ASSERT_EQ(6, p->nItem);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(p->pchEnd, p->pszItem[i]) << i;
    }
    EXPECT_EQ(-1, OLIBCSzListFind(p, "")) << "placeholders are not items to find";
    EXPECT_EQ(1, OLIBCSzListInsert(&p, 1, "one"));
    EXPECT_EQ(0, OLIBCSzListUnshift(&p, "zero"));
    EXPECT_EQ(8, OLIBCSzListPush(&p, "last"));
    // The insert at 1 and the unshift each move the later items up by one, so "five" goes from 5
    // to 7 and the push lands at 8.
    EXPECT_EQ((Items{"zero", "", "one", "", "", "", "", "five", "last"}), ItemsOf(p));
    ExpectConsistent(p);
    // Sorting discards the five placeholders, so nine items become four.
    OLIBCSzListSort(p, OP_SORTED);
    EXPECT_EQ((Items{"five", "last", "one", "zero"}), ItemsOf(p));
    ExpectConsistent(p);
    OLIBCSzListFree(p);
}

TEST(ListInsert, AnEmptyStringIntoAnEmptyStringAreaIsAPlaceholder)
{
    POLIBSZLIST p = OLIBCSzListAlloc(0);
    EXPECT_EQ(0, OLIBCSzListPush(&p, ""));
    // With no strings stored yet, the single '\0' of "" falls on the block's last byte, which is
    // exactly what marks a placeholder. Once "a" occupies the end, the next "" gets a byte of its
    // own and can be found, so the search below skips index 0 and returns 2.
    EXPECT_EQ(p->pchEnd, p->pszItem[0]);
    EXPECT_EQ(1, OLIBCSzListPush(&p, "a"));
    EXPECT_EQ(2, OLIBCSzListPush(&p, ""));
    EXPECT_NE(p->pchEnd, p->pszItem[2]);
    EXPECT_EQ(2, OLIBCSzListFind(p, ""));
    OLIBCSzListFree(p);
}

struct SortedCase {
    LIST_SORT_OP mode;
    Items pushes;
    std::vector<int> positions;
    Items result;
};

class SortedInsert : public ::testing::TestWithParam<SortedCase> {};

TEST_P(SortedInsert, IgnoresTheIndexAndKeepsTheOrder)
{
    const SortedCase &c = GetParam();
    POLIBSZLIST p = OLIBCSzListAlloc(0);
    // Sorting the empty list only sets its mode; from here on each insert chooses its own
    // position.
    OLIBCSzListSort(p, c.mode);
    for (size_t i = 0; i < c.pushes.size(); ++i) {
        // Index 7 would pad an unsorted list with placeholders; here the returned position must
        // come from the order alone.
        EXPECT_EQ(c.positions[i], OLIBCSzListInsert(&p, 7, c.pushes[i].c_str())) << c.pushes[i];
    }
    EXPECT_EQ(c.result, ItemsOf(p));
    EXPECT_EQ(c.mode, p->fMode);
    OLIBCSzListFree(p);
}

// An equal item goes in front of the one already there: the second "b" lands at 2 in B, a, b.
// OP_SORTED compares bytes, so "B" precedes "a". OP_UNICODE_SORTED treats "b" and "B" as equal and
// puts the accented e between "E" and "f", although its first byte, 0xC3, is greater than that of
// "f".
INSTANTIATE_TEST_SUITE_P(Modes, SortedInsert, ::testing::Values(
    SortedCase{OP_SORTED, {"a", "c", "b"}, {0, 1, 1}, {"a", "b", "c"}},
    SortedCase{OP_SORTED, {"b", "B", "a", "b"}, {0, 0, 1, 2}, {"B", "a", "b", "b"}},
    SortedCase{OP_UNICODE_SORTED, {"b", "B", "a", "C"}, {0, 0, 0, 3}, {"a", "B", "b", "C"}},
    SortedCase{OP_UNICODE_SORTED, {"\xC3\xA9", "f", "E"}, {0, 1, 0}, {"E", "\xC3\xA9", "f"}}));

TEST(ListInsert, GrowsByDoublingAndUpdatesTheCallersPointer)
{
    POLIBSZLIST p = OLIBCSzListAlloc(0);
    const std::string big(2000, 'x');
    // 2000 characters, one terminator and one 8-byte pointer make 2009. The literal 8 here and in
    // later tests assumes 64-bit pointers.
    ASSERT_EQ(0, OLIBCSzListPush(&p, big.c_str()));  // 2009 bytes: 512, 1024, 2048
    EXPECT_EQ(2048, p->nSize);
    EXPECT_EQ(2048 - kHeader - 2009, p->nFree);
    EXPECT_EQ((Items{big}), ItemsOf(p));
    ExpectConsistent(p);

    POLIBSZLIST q = OLIBCSzListAlloc(0);
    ASSERT_EQ(2, OLIBCSzListInsert(&q, 2, "head"));
    const std::string mid(600, 'm');
    ASSERT_EQ(3, OLIBCSzListPush(&q, mid.c_str()));
    EXPECT_EQ(1024, q->nSize);
    // Placeholders must be pointed at the new block's last byte when the list grows; keeping the
    // old address would leave them dangling.
    EXPECT_EQ(q->pchEnd, q->pszItem[0]) << "placeholders survive the move";
    EXPECT_EQ(q->pchEnd, q->pszItem[1]);
    EXPECT_EQ((Items{"", "", "head", mid}), ItemsOf(q));
    ExpectConsistent(q);
    OLIBCSzListFree(p);
    OLIBCSzListFree(q);
}

TEST(ListInsert, ExpansionDropsTheStringsOfRemovedItems)
{
    POLIBSZLIST p = OLIBCSzListAlloc(0);
    const std::string s400(400, 'r');
    OLIBCSzListPush(&p, s400.c_str());
    OLIBCSzListPush(&p, "kept");
    OLIBCSzListShift(p);
    const std::string s600(600, 's');
    ASSERT_EQ(1, OLIBCSzListPush(&p, s600.c_str()));
    EXPECT_EQ(1024, p->nSize);
    // What remains in use is two pointers, "kept" with its terminator (5) and the new string with
    // its terminator (601). The 401 bytes of the shifted string are not carried over.
    EXPECT_EQ(1024 - kHeader - 2 * 8 - 5 - 601, p->nFree);
    EXPECT_EQ((Items{"kept", s600}), ItemsOf(p));
    OLIBCSzListFree(p);
}

// An index far past the end once made the space count wrap and the pointers run past the block.
class HugeIndex : public ::testing::TestWithParam<int> {};

TEST_P(HugeIndex, IsRefusedWithTheListUnchanged)
{
    POLIBSZLIST p = Make(OP_UNSORTED, {"a"});
    // Kept to show that a refused insert neither moves nor replaces the block.
    POLIBSZLIST before = p;
    const int nFree = p->nFree;
    EXPECT_EQ(-1, OLIBCSzListInsert(&p, GetParam(), "x"));
    EXPECT_EQ(OLIBC_ERR_OUT_OF_MEMORY, OLIBCErrGet());
    EXPECT_EQ(before, p);
    EXPECT_EQ((Items{"a"}), ItemsOf(p));
    EXPECT_EQ(nFree, p->nFree);
    OLIBCSzListFree(p);
}

// Each value strains the size arithmetic differently. Eight times 0x20000001 is 4294967304, which
// cut to 32 bits is just 8. INT_MAX / 8 - 2 gives 2147483624, which still fits an int, but
// doubling from 512 reaches 1073741824 and the next step, 2147483648, does not fit.
INSTANTIATE_TEST_SUITE_P(Indexes, HugeIndex,
                         ::testing::Values(INT_MAX, INT_MAX / 8, INT_MAX / 8 - 2, 0x20000000 + 1));

TEST(ListInsert, RefusesBadArguments)
{
    POLIBSZLIST p = OLIBCSzListAlloc(0);
    POLIBSZLIST none = nullptr;
    EXPECT_EQ(-1, OLIBCSzListInsert(&p, -1, "a"));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    EXPECT_EQ(-1, OLIBCSzListInsert(&p, 0, nullptr));
    EXPECT_EQ(-1, OLIBCSzListInsert(nullptr, 0, "a"));
    EXPECT_EQ(-1, OLIBCSzListPush(&none, "a"));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    EXPECT_EQ(0, p->nItem);
    OLIBCSzListFree(p);
}

TEST(ListRemove, ClosesTheGapAndLeavesTheStringReadable)
{
    POLIBSZLIST p = Make(OP_UNSORTED, {"a", "b", "c", "d"});
    const int nFree = p->nFree;
    const char *removed = OLIBCSzListRemove(p, 1);
    EXPECT_STREQ("b", removed);
    // Only the pointer's 8 bytes return to the gap. The string's bytes stay where they are, which
    // keeps the returned pointer readable through the later shift and pop.
    EXPECT_EQ(nFree + 8, p->nFree);
    EXPECT_STREQ("a", OLIBCSzListShift(p));
    EXPECT_STREQ("d", OLIBCSzListPop(p));
    EXPECT_EQ((Items{"c"}), ItemsOf(p));
    EXPECT_STREQ("b", removed);
    ExpectConsistent(p);
    OLIBCSzListFree(p);
}

TEST(ListRemove, OutsideTheListFails)
{
    POLIBSZLIST p = Make(OP_UNSORTED, {"a"});
    EXPECT_EQ(nullptr, OLIBCSzListRemove(p, 1));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    EXPECT_EQ(nullptr, OLIBCSzListRemove(p, -1));
    EXPECT_EQ(nullptr, OLIBCSzListGet(p, 1));
    EXPECT_EQ(nullptr, OLIBCSzListRemove(nullptr, 0));
    OLIBCSzListPop(p);
    // Clears the error left by the refused calls above, so the code read next must come from
    // popping an empty list.
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(nullptr, OLIBCSzListPop(p));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    EXPECT_EQ(nullptr, OLIBCSzListShift(p));
    OLIBCSzListFree(p);
}

TEST(ListClear, EmptiesTheListAndKeepsBlockAndMode)
{
    POLIBSZLIST p = Make(OP_SORTED, {"b", "a"});
    std::string big(1000, 'z');
    OLIBCSzListPush(&p, big.c_str());
    // The 1000-character push has already enlarged the block; clearing must keep this larger size
    // and not go back to 512.
    const int size = p->nSize;
    OLIBCSzListClear(p);
    EXPECT_EQ(0, p->nItem);
    EXPECT_EQ(size, p->nSize);
    EXPECT_EQ(size - kHeader, p->nFree);
    EXPECT_EQ(OP_SORTED, p->fMode);
    ExpectConsistent(p);
    EXPECT_EQ(0, OLIBCSzListPush(&p, "x"));
    OLIBCSzListClear(nullptr);
    OLIBCSzListFree(p);
}

// Expected indexes refer to the list after Make has sorted it, and -1 means no match.
struct FindCase {
    LIST_SORT_OP mode;
    Items items;
    const char *str;
    int find;
    int caseFind;
};

class ListFind : public ::testing::TestWithParam<FindCase> {};

TEST_P(ListFind, FindsByTheListsMode)
{
    const FindCase &c = GetParam();
    POLIBSZLIST p = Make(c.mode, c.items);
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(c.find, OLIBCSzListFind(p, c.str));
    // Exact search is refused on a Unicode-sorted list, and caseless search on a byte-sorted one,
    // as each order suits only its own comparison. A plain miss also returns -1 but leaves the
    // error at 0, hence the resets.
    EXPECT_EQ(OP_UNICODE_SORTED == c.mode ? OLIBC_ERR_BAD_PARAMETER : 0, OLIBCErrGet());
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(c.caseFind, OLIBCSzListCaseFind(p, c.str));
    EXPECT_EQ(OP_SORTED == c.mode ? OLIBC_ERR_BAD_PARAMETER : 0, OLIBCErrGet());
    OLIBCSzListFree(p);
}

// In an unsorted list the first match wins: "abc" is at 2 exactly but at 1 without case. The sharp
// s folds to "ss", so it matches STRASSE, which sorts after "B" to index 1. The literal is split
// before "e" because a hex escape would otherwise take that letter as another digit.
INSTANTIATE_TEST_SUITE_P(Modes, ListFind, ::testing::Values(
    FindCase{OP_UNSORTED, {"b", "Abc", "abc"}, "abc", 2, 1},
    FindCase{OP_UNSORTED, {"b", "Abc"}, "ABC", -1, 1},
    FindCase{OP_UNSORTED, {"b"}, "c", -1, -1},
    FindCase{OP_UNSORTED, {}, "c", -1, -1},
    FindCase{OP_SORTED, {"d", "b", "a", "c"}, "c", 2, -1},
    FindCase{OP_SORTED, {"d", "b", "a", "c"}, "e", -1, -1},
    FindCase{OP_SORTED, {}, "a", -1, -1},
    FindCase{OP_UNICODE_SORTED, {"d", "B", "a", "C"}, "c", -1, 2},
    FindCase{OP_UNICODE_SORTED, {"d", "B", "a", "C"}, "stra\xC3\x9F" "e", -1, -1},
    FindCase{OP_UNICODE_SORTED, {"STRASSE", "B"}, "stra\xC3\x9F" "e", -1, 1}));

// 0xFF and 0xFE never occur in UTF-8, so comparing them fails. The search passes over such an item
// and still finds "a" at 1.
TEST(ListFind, ACaseFindComparisonFailureIsNoMatch)
{
    POLIBSZLIST p = Make(OP_UNSORTED, {"\xFF", "a"});
    EXPECT_EQ(1, OLIBCSzListCaseFind(p, "A"));
    EXPECT_EQ(-1, OLIBCSzListCaseFind(p, "\xFE"));
    OLIBCSzListFree(p);
}

TEST(ListSort, OnlyAnUnsortedListIsSortedOtherwiseItIsRelabelled)
{
    POLIBSZLIST p = Make(OP_UNSORTED, {"b", "C", "a"});
    OLIBCSzListSort(p, OP_UNICODE_SORTED);
    EXPECT_EQ((Items{"a", "b", "C"}), ItemsOf(p));
    OLIBCSzListSort(p, OP_SORTED);
    EXPECT_EQ(OP_SORTED, p->fMode);
    EXPECT_EQ((Items{"a", "b", "C"}), ItemsOf(p)) << "relabelled, not re-sorted";
    // Going back to OP_UNSORTED is what makes the next sort take effect: the byte order then puts
    // "C" first.
    OLIBCSzListSort(p, OP_UNSORTED);
    EXPECT_EQ(OP_UNSORTED, p->fMode);
    OLIBCSzListSort(p, OP_SORTED);
    EXPECT_EQ((Items{"C", "a", "b"}), ItemsOf(p));
    OLIBCSzListSort(nullptr, OP_SORTED);
    OLIBCSzListFree(p);
}

struct OrCase {
    LIST_SORT_OP modeA;
    Items a;
    LIST_SORT_OP modeB;
    Items b;
    int flags;
    Items result;
    LIST_SORT_OP modeResult;
};

class ListOr : public ::testing::TestWithParam<OrCase> {};

TEST_P(ListOr, BuildsTheUnion)
{
    const OrCase &c = GetParam();
    POLIBSZLIST a = Make(c.modeA, c.a);
    POLIBSZLIST b = Make(c.modeB, c.b);
    POLIBSZLIST r = OLIBCSzListOr(&a, b, c.flags);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(c.result, ItemsOf(r));
    EXPECT_EQ(c.modeResult, r->fMode);
    ExpectConsistent(r);
    if (c.flags & OLIBC_SZLIST_OR_NEW) {
        EXPECT_NE(a, r);
        // Only the item count of the inputs is checked, here and for b below. In place, the first
        // list is itself the result.
        EXPECT_EQ(c.a.size(), static_cast<size_t>(a->nItem)) << "the first list is left alone";
        OLIBCSzListFree(r);
    } else {
        EXPECT_EQ(a, r);
    }
    EXPECT_EQ(c.b.size(), static_cast<size_t>(b->nItem));
    OLIBCSzListFree(a);
    OLIBCSzListFree(b);
}

constexpr int kNew = OLIBC_SZLIST_OR_NEW;
constexpr LIST_SORT_OP U = OP_UNSORTED, S = OP_SORTED, C = OP_UNICODE_SORTED;

// In place, a duplicate within the second list is dropped: y, z, z adds one z. A new list from two
// unsorted ones keeps both. Sorted plus unsorted stays sorted in place, but a new list holds the
// sorted items first, then the others' missing ones, and is marked unsorted. When an unsorted list
// takes in a sorted one, the second list's spelling wins: c, A with a, b gives c, a, b.
INSTANTIATE_TEST_SUITE_P(Modes, ListOr, ::testing::Values(
    OrCase{U, {"x", "y"}, U, {"y", "z", "z"}, 0, {"x", "y", "z"}, U},
    OrCase{U, {"x", "y"}, U, {"y", "z", "z"}, kNew, {"x", "y", "z", "z"}, U},
    OrCase{S, {"a", "c", "e"}, S, {"b", "c", "d", "f"}, 0, {"a", "b", "c", "d", "e", "f"}, S},
    OrCase{S, {"a", "c", "e"}, S, {"b", "c", "d", "f"}, kNew, {"a", "b", "c", "d", "e", "f"}, S},
    OrCase{C, {"a", "C"}, C, {"B", "c"}, 0, {"a", "B", "C"}, C},
    OrCase{C, {"a", "C"}, C, {"B", "c"}, kNew, {"a", "B", "C"}, C},
    OrCase{S, {"a", "c"}, U, {"d", "b", "d", "c"}, 0, {"a", "b", "c", "d"}, S},
    OrCase{S, {"a", "c"}, U, {"d", "b", "d", "c"}, kNew, {"a", "c", "d", "b"}, U},
    OrCase{C, {"a", "c"}, U, {"C", "b"}, 0, {"a", "b", "c"}, C},
    OrCase{U, {"c", "x", "a"}, S, {"a", "b"}, 0, {"c", "x", "a", "b"}, U},
    OrCase{U, {"c", "x", "a"}, S, {"a", "b"}, kNew, {"a", "b", "c", "x"}, U},
    OrCase{U, {"c", "A"}, C, {"a", "b"}, 0, {"c", "a", "b"}, U},
    OrCase{U, {}, U, {"p", "q"}, 0, {"p", "q"}, U},
    OrCase{S, {"p"}, S, {}, 0, {"p"}, S}));

// The two strings need 301 + 401 bytes and 16 for pointers, 718 in total, so the 512-byte block
// cannot hold them and has to move.
TEST(ListOrGrowth, AnInPlaceUnionThatMovesTheListUpdatesTheCallersPointer)
{
    POLIBSZLIST a = Make(OP_UNSORTED, {"a"});
    POLIBSZLIST b = OLIBCSzListAlloc(0);
    const std::string big(300, 'b'), bigger(400, 'c');
    OLIBCSzListPush(&b, big.c_str());
    OLIBCSzListPush(&b, bigger.c_str());
    POLIBSZLIST r = OLIBCSzListOr(&a, b, 0);
    EXPECT_EQ(a, r);
    EXPECT_EQ((Items{"a", big, bigger}), ItemsOf(a));
    OLIBCSzListFree(a);
    OLIBCSzListFree(b);
}

TEST(ListOrGrowth, PlaceholdersAreNotPartOfTheUnion)
{
    POLIBSZLIST a = OLIBCSzListAlloc(0);
    OLIBCSzListInsert(&a, 2, "a");
    POLIBSZLIST b = OLIBCSzListAlloc(0);
    OLIBCSzListInsert(&b, 1, "b");
    POLIBSZLIST r = OLIBCSzListOr(&a, b, kNew);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ((Items{"a", "b"}), ItemsOf(r));
    OLIBCSzListFree(r);
    // The in-place union also removes the two placeholders that the first list already held.
    EXPECT_EQ(a, OLIBCSzListOr(&a, b, 0));
    EXPECT_EQ((Items{"a", "b"}), ItemsOf(a));
    OLIBCSzListFree(a);
    OLIBCSzListFree(b);
}

TEST(ListOrGrowth, RefusesMixedSortModesAndNullLists)
{
    POLIBSZLIST a = Make(OP_SORTED, {"a"});
    POLIBSZLIST b = Make(OP_UNICODE_SORTED, {"b"});
    POLIBSZLIST none = nullptr;
    // Byte order and caseless order cannot be merged in one pass, so the pair is refused and the
    // first list keeps its item.
    EXPECT_EQ(nullptr, OLIBCSzListOr(&a, b, 0));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    EXPECT_EQ((Items{"a"}), ItemsOf(a));
    EXPECT_EQ(nullptr, OLIBCSzListOr(&a, nullptr, 0));
    EXPECT_EQ(nullptr, OLIBCSzListOr(&none, b, 0));
    EXPECT_EQ(nullptr, OLIBCSzListOr(nullptr, b, kNew));
    OLIBCSzListFree(a);
    OLIBCSzListFree(b);
}

TEST(ListOrGrowth, AFailingUnicodeComparisonFailsTheMerge)
{
    POLIBSZLIST a = Make(OP_UNICODE_SORTED, {"a"});
    POLIBSZLIST b = OLIBCSzListAlloc(0);
    OLIBCSzListPush(&b, "\xFF");
    // Setting the field directly skips the sort, so the merge is where the invalid byte gets
    // compared. Unlike in a caseless search, the failure here ends the whole operation.
    b->fMode = OP_UNICODE_SORTED;
    EXPECT_EQ(nullptr, OLIBCSzListOr(&a, b, kNew));
    EXPECT_EQ(OLIBC_ERR_UNICODE, OLIBCErrGet());
    OLIBCSzListFree(a);
    OLIBCSzListFree(b);
}

// cbBuf includes the terminator, while result is the text's length without it, or -1 on overflow.
struct JoinCase {
    Items items;
    const char *sep;
    int cbBuf;
    int result;
    const char *text;  // what buf holds afterwards
};

class ListJoin : public ::testing::TestWithParam<JoinCase> {};

TEST_P(ListJoin, JoinsIntoTheBufferOrReportsOverflow)
{
    const JoinCase &c = GetParam();
    POLIBSZLIST p = Make(OP_UNSORTED, c.items);
    // One byte more than the function is told about, filled with '#', so a write past cbBuf shows
    // up.
    std::vector<char> buf(static_cast<size_t>(c.cbBuf) + 1, '#');
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(c.result, OLIBCSzListDumpToStr(p, c.sep, buf.data(), c.cbBuf));
    EXPECT_EQ(0 > c.result ? OLIBC_ERR_JOIN_OVERFLOW : 0, OLIBCErrGet());
    EXPECT_STREQ(c.text, buf.data());
    EXPECT_EQ('#', buf[static_cast<size_t>(c.cbBuf)]) << "nothing written past cbBuf";
    OLIBCSzListFree(p);
}

// "a,b,c" needs 6 bytes. With 5 the call fails but leaves "a,b", the items that fit whole, with no
// separator trailing. "abc" in 3 bytes has no room for its terminator and leaves an empty string.
// An empty item still gets its separators, as in "a//b".
INSTANTIATE_TEST_SUITE_P(Sizes, ListJoin, ::testing::Values(
    JoinCase{{"a", "b", "c"}, ",", 6, 5, "a,b,c"},
    JoinCase{{"a", "b", "c"}, ",", 5, -1, "a,b"},
    JoinCase{{"a", "b", "c"}, ", ", 7, -1, "a, b"},
    JoinCase{{"a", "b", "c"}, "", 4, 3, "abc"},
    JoinCase{{"abc"}, ",", 3, -1, ""},
    JoinCase{{}, ",", 1, 0, ""},
    JoinCase{{"a", "", "b"}, "/", 8, 4, "a//b"}));

TEST(ListJoinArgs, BadArgumentsAreRefused)
{
    POLIBSZLIST p = Make(OP_UNSORTED, {"a"});
    char buf[4];
    // A size of 0 leaves no room even for the terminator, so it counts as a bad parameter and not
    // as an overflow.
    EXPECT_EQ(-1, OLIBCSzListDumpToStr(p, ",", buf, 0));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    EXPECT_EQ(-1, OLIBCSzListDumpToStr(p, nullptr, buf, 4));
    EXPECT_EQ(-1, OLIBCSzListDumpToStr(p, ",", nullptr, 4));
    EXPECT_EQ(-1, OLIBCSzListDumpToStr(nullptr, ",", buf, 4));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    OLIBCSzListFree(p);
}

}  // namespace
