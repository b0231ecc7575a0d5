/*
 * Pins down the string hash to its exact layout: one block with the slot array first and the
 * string space behind it, and collisions resolved by moving to the next slot. The tests read the
 * struct fields directly, so a change to the hash sum, the growth rule or the treatment of deleted
 * slots shows up as different numbers. Setting a value may replace the block, which is why it
 * takes the address of the handle, and why earlier pointers into the hash may not outlive it.
 */
#include "core/hash.h"

#include "core/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Items = std::vector<std::string>;

// The string space begins one past the last slot, so its start depends on nHash.
char *StringSpace(POLIBSZHASH h) { return reinterpret_cast<char *>(&h->pPairs[h->nHash]); }

// Two digits keep each key at three characters, 4 bytes with the NUL. With the value "v" a pair
// takes 6 bytes, which the growth test counts on.
std::string Key(int i)
{
    char buf[8];
    snprintf(buf, sizeof buf, "k%02d", i);
    return buf;
}

Items Keys(POLIBSZHASH h)
{
    POLIBSZLIST list = OLIBCSzListAlloc(0);
    EXPECT_EQ(h->nPair, OLIBCSzHashEnumKey(h, &list));
    Items out;
    for (int i = 0; i < list->nItem; ++i) {
        out.emplace_back(OLIBCSzListGet(list, i));
    }
    OLIBCSzListFree(list);
    return out;
}

struct HashFixture : ::testing::Test {
    POLIBSZHASH h = OLIBCSzHashAlloc(0);
    // Frees whatever block h points to by then, since a set that grows the hash updates h.
    void TearDown() override { OLIBCSzHashFree(h); }
};

TEST(HashAlloc, StartsWith31EmptySlotsAndAtLeast512Bytes)
{
    for (auto [request, size] : {std::pair{0, 512}, std::pair{-3, 512}, std::pair{2000, 2000}}) {
        POLIBSZHASH h = OLIBCSzHashAlloc(request);
        ASSERT_NE(nullptr, h);
        EXPECT_EQ(31, h->nHash);
        EXPECT_EQ(size, h->nSize);
        EXPECT_EQ(size, h->nFree);
        EXPECT_EQ(0, h->nPair);
        EXPECT_EQ(StringSpace(h), h->pNextFree);
        for (int i = 0; i < h->nHash; ++i) {
            EXPECT_EQ(nullptr, h->pPairs[i].szKey);
            EXPECT_EQ(nullptr, h->pPairs[i].szVal);
        }
        // Without a list the call only counts.
        EXPECT_EQ(0, OLIBCSzHashEnumKey(h, nullptr));
        OLIBCSzHashFree(h);
    }
    OLIBCSzHashFree(nullptr);
}

struct SlotCase {
    const char *key;
    int slot;
};

class HomeSlot : public ::testing::TestWithParam<SlotCase> {};

// Keys summed as little-endian 32-bit words with wrap-around, modulo the slot count.
TEST_P(HomeSlot, ALoneKeyLandsInItsHomeSlot)
{
    POLIBSZHASH h = OLIBCSzHashAlloc(0);
    EXPECT_EQ(GetParam().slot, OLIBCSzHashSetValue(&h, GetParam().key, "v"));
    EXPECT_STREQ(GetParam().key, h->pPairs[GetParam().slot].szKey);
    OLIBCSzHashFree(h);
}

// The last word is filled up with zero bytes: "abc" is 0x00636261, or 6513249, which leaves 25
// modulo 31. "abcde" adds a second word of 101 to the first, so 13 + 101 = 114 leaves 21. The word
// 0xFFFFFFFF leaves 3, and two of them wrap to 0xFFFFFFFE, which leaves 2.
INSTANTIATE_TEST_SUITE_P(Keys, HomeSlot, ::testing::Values(
    SlotCase{"", 0},
    SlotCase{"a", 4},
    SlotCase{"abc", 25},
    SlotCase{"abcd", 13},
    SlotCase{"abcde", 21},
    SlotCase{"\xFF\xFF\xFF\xFF", 3},                  // bytes are unsigned
    SlotCase{"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 2},  // the sum wraps at 32 bits
    SlotCase{"hostname", 1}));

TEST_F(HashFixture, SetGetReplaceAndRemove)
{
    EXPECT_EQ(4, OLIBCSzHashSetValue(&h, "a", "1"));
    EXPECT_EQ(25, OLIBCSzHashSetValue(&h, "abc", ""));
    EXPECT_STREQ("1", OLIBCSzHashGetValue(h, "a"));
    EXPECT_STREQ("", OLIBCSzHashGetValue(h, "abc")) << "an empty value is a one-byte string";
    // Keys and values are both charged with their NUL: "a" and "1" take 2 + 2 bytes, "abc" and ""
    // take 4 + 1.
    EXPECT_EQ(512 - 4 - 5, h->nFree);
    EXPECT_EQ(2, h->nPair);

    EXPECT_EQ(4, OLIBCSzHashSetValue(&h, "a", "2"));
    EXPECT_STREQ("2", OLIBCSzHashGetValue(h, "a"));
    EXPECT_EQ(2, h->nPair);

    const char *removed = OLIBCSzHashRemoveKey(h, "abc");
    EXPECT_STREQ("", removed);
    // A null key with a value pointer marks a deleted slot, while a slot never used has both null.
    // Lookups need the difference to know whether to go on probing.
    EXPECT_EQ(nullptr, h->pPairs[25].szKey);
    EXPECT_EQ(removed, h->pPairs[25].szVal) << "a deleted slot keeps its value pointer";
    EXPECT_EQ(nullptr, OLIBCSzHashGetValue(h, "abc"));
    EXPECT_EQ(nullptr, OLIBCSzHashRemoveKey(h, "abc"));
    EXPECT_EQ(1, h->nPair);
    EXPECT_EQ(512 - 4 - 5, h->nFree) << "removal does not give space back";
    EXPECT_EQ((Items{"a"}), Keys(h));
}

TEST_F(HashFixture, LookupsOfAbsentKeysAndBadArgumentsStoreNoError)
{
    OLIBCSzHashSetValue(&h, "a", "1");
    POLIBSZHASH none = nullptr;
    // A recognisable error is stored first; it must still be there after all the failing calls.
    OLIBCErrSet(0x1234, "sentinel", 1);
    EXPECT_EQ(nullptr, OLIBCSzHashGetValue(h, "b"));
    EXPECT_EQ(nullptr, OLIBCSzHashGetValue(h, nullptr));
    EXPECT_EQ(nullptr, OLIBCSzHashGetValue(nullptr, "a"));
    EXPECT_EQ(nullptr, OLIBCSzHashRemoveKey(h, "b"));
    EXPECT_EQ(nullptr, OLIBCSzHashRemoveKey(nullptr, "a"));
    EXPECT_EQ(-1, OLIBCSzHashSetValue(&h, nullptr, "v"));
    EXPECT_EQ(-1, OLIBCSzHashSetValue(&h, "k", nullptr));
    EXPECT_EQ(-1, OLIBCSzHashSetValue(&none, "k", "v"));
    EXPECT_EQ(-1, OLIBCSzHashSetValue(nullptr, "k", "v"));
    EXPECT_EQ(-1, OLIBCSzHashEnumKey(nullptr, nullptr));
    EXPECT_EQ(0x1234, OLIBCErrGet());
    EXPECT_EQ(1, h->nPair);
}

TEST_F(HashFixture, ACollidingKeyIsStillFoundAfterTheFirstIsRemoved)
{
    // 'a' (97) and 'B' (66) share home slot 4 of 31.
    EXPECT_EQ(4, OLIBCSzHashSetValue(&h, "a", "first"));
    EXPECT_EQ(5, OLIBCSzHashSetValue(&h, "B", "second"));
    EXPECT_STREQ("first", OLIBCSzHashRemoveKey(h, "a"));
    // The search starts at the deleted slot 4 and must go on to 5; stopping there would lose the
    // key.
    EXPECT_STREQ("second", OLIBCSzHashGetValue(h, "B"));
    EXPECT_EQ(5, OLIBCSzHashSetValue(&h, "B", "again")) << "found past the deleted slot, not added twice";
    EXPECT_EQ(1, h->nPair);
    // The key passes its deleted home 4 and the live slot 5, then lands in 6.
    EXPECT_EQ(6, OLIBCSzHashSetValue(&h, "a", "back")) << "the deleted home slot is not reused";
    EXPECT_EQ((Items{"B", "a"}), Keys(h));
}

TEST_F(HashFixture, AShorterValueStaysInPlaceALongerOneMovesToTheEnd)
{
    OLIBCSzHashSetValue(&h, "k", "long value");
    const char *first = OLIBCSzHashGetValue(h, "k");
    OLIBCSzHashSetValue(&h, "k", "short");
    EXPECT_EQ(first, OLIBCSzHashGetValue(h, "k"));
    EXPECT_STREQ("short", first);
    OLIBCSzHashSetValue(&h, "k", "other");
    EXPECT_EQ(first, OLIBCSzHashGetValue(h, "k")) << "equal length is still in place";
    EXPECT_STREQ("other", first);

    char *end = h->pNextFree;
    const int nFree = h->nFree;
    // "longer" needs 7 bytes and would fit the 11 first given to the key, but room is judged by
    // the current value, "other" with 6 bytes, so it moves to the end.
    OLIBCSzHashSetValue(&h, "k", "longer");
    EXPECT_EQ(end, OLIBCSzHashGetValue(h, "k"));
    EXPECT_EQ(nFree - 7, h->nFree);
    EXPECT_EQ(end + 7, h->pNextFree);
}

TEST_F(HashFixture, The25thKeyGrowsTheSlotsTo119AndTheListingFollowsThem)
{
    for (int i = 0; i < 24; ++i) {
        ASSERT_LE(0, OLIBCSzHashSetValue(&h, Key(i).c_str(), "v"));
    }
    EXPECT_EQ(31, h->nHash) << "the 24th key fits: 8 of 31 slots were free before it";
    // The deleted slot stays spent, yet adding k05 again does not grow the hash, because free
    // slots are counted as nHash less the live pairs: 31 - 23 is 8 once more. The next new key
    // finds 7 and triggers the growth.
    OLIBCSzHashRemoveKey(h, "k05");
    ASSERT_LE(0, OLIBCSzHashSetValue(&h, "k05", "again"));
    EXPECT_EQ(31, h->nHash);
    POLIBSZHASH before = h;
    ASSERT_LE(0, OLIBCSzHashSetValue(&h, Key(24).c_str(), "v"));
    EXPECT_NE(before, h) << "the block was rebuilt";
    EXPECT_EQ(119, h->nHash);
    EXPECT_EQ(25, h->nPair);
    EXPECT_EQ(512, h->nSize) << "string space was not short";
    // The rebuild copies live strings only. That is 25 pairs of 6 bytes, plus 4 because "again" is
    // four characters longer than "v".
    EXPECT_EQ(512 - 25 * 6 - 4, h->nFree) << "the overwritten value was dropped";
    EXPECT_STREQ("again", OLIBCSzHashGetValue(h, "k05"));

    // The 119-slot homes of k00 .. k24 are all different: listing is by home slot.
    EXPECT_EQ((Items{"k10", "k03", "k24", "k17", "k20", "k13", "k06", "k02", "k23", "k16", "k09", "k12", "k05",
                     "k19", "k01", "k22", "k15", "k08", "k11", "k04", "k18", "k00", "k21", "k14", "k07"}),
              Keys(h));
    // "k00" is 0x0030306B, or 3158123, which leaves 101 modulo 119. Replacing a value returns the
    // slot of the key.
    EXPECT_EQ(101, OLIBCSzHashSetValue(&h, "k00", "v"));
}

TEST_F(HashFixture, ShortStringSpaceGrowsByTheAveragePairSizeTimesTheFreeSlots)
{
    const std::string big(2000, 'x');
    ASSERT_EQ(4, OLIBCSzHashSetValue(&h, "a", big.c_str()));
    // Empty hash: the average is the need itself (2003), so 512 + 2003 + 2003 * 31.
    EXPECT_EQ(512 + 2003 * 32, h->nSize);
    EXPECT_EQ(h->nSize - 2003, h->nFree);
    EXPECT_EQ(big, OLIBCSzHashGetValue(h, "a"));

    OLIBCSzHashSetValue(&h, "b", "1");
    const int nSize = h->nSize;
    // As many characters as there are free bytes; the NUL makes it one too many, so the set has to
    // grow. Only the value counts as need, since the key is already stored.
    const std::string huge(static_cast<size_t>(h->nFree), 'y');
    ASSERT_LE(0, OLIBCSzHashSetValue(&h, "b", huge.c_str()));
    // Two pairs: average nSize / 2 for each of the 29 free slots.
    EXPECT_EQ(nSize + static_cast<int>(huge.size()) + 1 + nSize / 2 * 29, h->nSize);
    EXPECT_EQ(huge, OLIBCSzHashGetValue(h, "b"));
    EXPECT_EQ(big, OLIBCSzHashGetValue(h, "a"));
}

// A value taken from the hash itself was read after the growth had freed its block.
TEST_F(HashFixture, AValueFromTheSameHashSurvivesARebuild)
{
    for (int i = 0; i < 24; ++i) {
        OLIBCSzHashSetValue(&h, Key(i).c_str(), ("value of " + Key(i)).c_str());
    }
    ASSERT_EQ(31, h->nHash);
    // The value points into the block that this 25th key replaces, so it must be copied before the
    // old block is freed.
    ASSERT_LE(0, OLIBCSzHashSetValue(&h, "copy", OLIBCSzHashGetValue(h, "k07")));
    EXPECT_EQ(119, h->nHash);
    EXPECT_STREQ("value of k07", OLIBCSzHashGetValue(h, "copy"));
}

TEST_F(HashFixture, AKeyFromTheSameHashSurvivesARebuild)
{
    int slot = OLIBCSzHashSetValue(&h, "key", "v");
    const std::string big(600, 'z');
    // Here the key argument lies in the old block. 600 characters exceed the 512 bytes of string
    // space and force a rebuild, but the slot count stays at 31, so the key keeps its slot.
    ASSERT_EQ(slot, OLIBCSzHashSetValue(&h, h->pPairs[slot].szKey, big.c_str()));
    EXPECT_EQ(big, OLIBCSzHashGetValue(h, "key"));
    EXPECT_EQ(1, h->nPair);
    EXPECT_EQ((Items{"key"}), Keys(h));
}

TEST_F(HashFixture, ReplacingAValueByAPartOfItselfMovesOverlappingBytes)
{
    OLIBCSzHashSetValue(&h, "k", "abcdefghijklmnop");
    const char *value = OLIBCSzHashGetValue(h, "k");
    // The shorter text is written in place, so source and target overlap by all but three bytes; a
    // copy that assumes separate buffers could garble it.
    ASSERT_LE(0, OLIBCSzHashSetValue(&h, "k", value + 3));
    EXPECT_STREQ("defghijklmnop", OLIBCSzHashGetValue(h, "k"));
    EXPECT_EQ(value, OLIBCSzHashGetValue(h, "k"));
}

TEST_F(HashFixture, EnumeratesLiveKeysInSlotOrderOntoTheList)
{
    OLIBCSzHashSetValue(&h, "abc", "1");   // slot 25
    OLIBCSzHashSetValue(&h, "a", "2");     // slot 4
    OLIBCSzHashSetValue(&h, "abcd", "3");  // slot 13
    OLIBCSzHashSetValue(&h, "", "4");      // slot 0
    OLIBCSzHashRemoveKey(h, "abcd");
    EXPECT_EQ(3, OLIBCSzHashEnumKey(h, nullptr));
    POLIBSZLIST list = OLIBCSzListAlloc(0);
    OLIBCSzListPush(&list, "already");
    // Keys are appended after what the list already holds, and the return value counts only those
    // added.
    EXPECT_EQ(3, OLIBCSzHashEnumKey(h, &list));
    ASSERT_EQ(4, list->nItem);
    EXPECT_STREQ("already", OLIBCSzListGet(list, 0));
    EXPECT_STREQ("", OLIBCSzListGet(list, 1));
    EXPECT_STREQ("a", OLIBCSzListGet(list, 2));
    EXPECT_STREQ("abc", OLIBCSzListGet(list, 3));
    OLIBCSzListFree(list);
    POLIBSZLIST none = nullptr;
    EXPECT_EQ(-1, OLIBCSzHashEnumKey(h, &none)) << "a failed push fails the listing";
}

}  // namespace
