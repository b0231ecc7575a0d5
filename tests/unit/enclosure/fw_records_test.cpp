// The firmware-update list and record readers on the texts of their files, and the list operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enclosure/fw_records.h"

namespace {

// Hands texts straight from memory to the two firmware-update parsers and checks the list
// operations on nodes allocated by hand, so no file is read or written. Parse copies a parsed list
// into InfoRow values and frees it, which lets a test compare whole lists at once. The record
// cases run one parser over different texts and check both the result and what is left in the
// record. The remaining tests add, remove and reverse nodes, and check the texts that go into the
// hash and the temporary file name.
struct InfoRow {
    unsigned long long unique;
    int encID;
    std::string model;
    unsigned long long target;
    int state;
    // Compares member by member, which the vector comparison in the tests needs. A member added
    // later is included without further work.
    bool operator==(const InfoRow &) const = default;
};

std::vector<InfoRow> Parse(const std::string &text)
{
    // The parser has to overwrite this marker even for an empty text, as the loop below would
    // otherwise follow it as a node.
    ENC_FW_UPDATE_INFO *pList = reinterpret_cast<ENC_FW_UPDATE_INFO *>(1);
    EXPECT_EQ(0, ORBAEncFwInfoListParse(text.data(), text.size(), &pList));
    std::vector<InfoRow> rows;
    for (const ENC_FW_UPDATE_INFO *p = pList; nullptr != p; p = p->pNext) {
        // The model name is copied into a std::string, so the rows stay valid after the list is
        // freed.
        rows.push_back({p->enclosureUnique, p->encID, p->modelName, p->fwTarVer, p->recordState});
    }
    ORBAEncFwInfoListFree(pList);
    return rows;
}

TEST(FwInfoList, SectionsMakeNodesInFileOrderAndBrokenOnesAreLeftOut)
{
    // A broken section does not end the parse: the one for ccc comes after the broken bbb and is
    // still read. encID=6x is refused for its trailing letter and not read as 6, and fwTarVer
    // takes bare hex digits, so a 0x prefix spoils its section.
    const std::string text =
        "[500e004aaaaaaa3f]\nencID=1\nmodelName=QK4925sas\nfwTarVer=209\nrecordState=2\n"
        "; an operator's note\n"
        "[500e004bbbbbbb3f]\nencID=2\nmodelName=QK7583sas\nrecordState=0\n"  // no fwTarVer
        "[500e004ccccccc3f]\nrecordState=1\nfwTarVer=20A\nmodelName=QKN4938sas\nencID=3\n"
        "[500e004ddddddd3f]\nencID=4\nmodelName=QK4925sas\nfwTarVer=209\n"  // no recordState
        "[not-hex]\nencID=5\nmodelName=QK4925sas\nfwTarVer=209\nrecordState=2\n"
        "[500e004eeeeeee3f]\nencID=6x\nmodelName=QK4925sas\nfwTarVer=209\nrecordState=2\n"
        "[500e004fffffff3f]\nencID=7\nmodelName=QK4925sas\nfwTarVer=0x209\nrecordState=2";
    // fwTarVer is read as hexadecimal, so the text 209 gives 0x209. The second row had its keys in
    // another order, which makes no difference.
    EXPECT_EQ((std::vector<InfoRow>{{0x500e004aaaaaaa3fULL, 1, "QK4925sas", 0x209, 2},
                                    {0x500e004ccccccc3fULL, 3, "QKN4938sas", 0x20a, 1}}),
              Parse(text));
}

TEST(FwInfoList, AnEmptyTextIsAnEmptyList)
{
    EXPECT_TRUE(Parse("").empty());
    EXPECT_TRUE(Parse("\n\n# nothing\n").empty());
}

TEST(FwInfoList, ALongModelNameIsCutToItsField)
{
    std::string model(100, 'M');
    auto rows = Parse("[1]\nencID=0\nmodelName=" + model + "\nfwTarVer=1\nrecordState=0\n");
    ASSERT_EQ(1u, rows.size());
    // A name of 100 characters keeps the first 63, and the node is still accepted, not dropped as
    // broken.
    EXPECT_EQ(std::string(63, 'M'), rows[0].model);
}

struct RecordCase {
    const char *name;
    const char *text;
    // 1 when the section was read in full, 0 otherwise.
    int result;
    ENC_FW_UPDATE_RECORD expected;  // what *pRecord holds afterwards; it starts as {7, 8, 9}
};

class RecordParse : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordParse, ReadsTheSectionOrSaysWhy)
{
    // The starting values differ from zero and from each other, so a record that was cleared can
    // be told from one that was not touched.
    ENC_FW_UPDATE_RECORD record{7, 8, 9};
    std::string text = GetParam().text;
    EXPECT_EQ(GetParam().result,
              ORBAEnclosureFirmwareUpdateRecordParse(text.data(), text.size(), "500e004aaaaaaa3f", &record));
    EXPECT_EQ(GetParam().expected.update_times, record.update_times);
    EXPECT_EQ(GetParam().expected.update_times_total, record.update_times_total);
    EXPECT_EQ(GetParam().expected.update_target_version, record.update_target_version);
}

// Result 0 comes with two outcomes: a missing or empty section clears the record, while a section
// with a missing or bad value leaves 7, 8, 9 in place. OtherSectionsDoNotCount has a heading one
// digit short, so a match on a prefix is not enough. 2147483648 is one more than a signed 32-bit
// number can hold, and the 17 hex digits of the last target need more than 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Texts, RecordParse,
    ::testing::Values(
        RecordCase{"Read", "[500e004aaaaaaa3f]\nupdate_times=2\nupdate_times_total=5\nupdate_target_version=209\n", 1,
                   {2, 5, 0x209}},
        RecordCase{"OtherSectionsDoNotCount",
                   "[500e004aaaaaaa3]\nupdate_times=2\nupdate_times_total=5\nupdate_target_version=209\n", 0,
                   {0, 0, 0}},
        RecordCase{"EmptySection", "[500e004aaaaaaa3f]\n[x]\nupdate_times=1\n", 0, {0, 0, 0}},
        RecordCase{"MissingKey", "[500e004aaaaaaa3f]\nupdate_times=2\nupdate_target_version=209\n", 0, {7, 8, 9}},
        RecordCase{"NotANumber", "[500e004aaaaaaa3f]\nupdate_times=2x\nupdate_times_total=5\nupdate_target_version=209\n",
                   0, {7, 8, 9}},
        RecordCase{"Negative", "[500e004aaaaaaa3f]\nupdate_times=-1\nupdate_times_total=5\nupdate_target_version=209\n",
                   0, {7, 8, 9}},
        RecordCase{"OutOfRange",
                   "[500e004aaaaaaa3f]\nupdate_times=1\nupdate_times_total=2147483648\nupdate_target_version=209\n", 0,
                   {7, 8, 9}},
        RecordCase{"TargetTooLong",
                   "[500e004aaaaaaa3f]\nupdate_times=1\nupdate_times_total=2\nupdate_target_version=10000000000000000\n",
                   0, {7, 8, 9}}),
    [](const auto &info) { return std::string(info.param.name); });

// Has no destructor, as the nodes move into and out of lists: the test has to release each of them
// exactly once, through the list or alone.
struct Nodes {
    ENC_FW_UPDATE_INFO *a = ORBAEncFwInfoAlloc();
    ENC_FW_UPDATE_INFO *b = ORBAEncFwInfoAlloc();
    ENC_FW_UPDATE_INFO *c = ORBAEncFwInfoAlloc();
};

std::vector<ENC_FW_UPDATE_INFO *> Walk(ENC_FW_UPDATE_INFO *p)
{
    std::vector<ENC_FW_UPDATE_INFO *> out;
    // The limit of 10 ends the walk if a faulty operation closes the list into a ring, so the test
    // fails and does not hang.
    for (; nullptr != p && out.size() < 10; p = p->pNext) {
        out.push_back(p);
    }
    return out;
}

TEST(FwInfoListOps, AddRemoveAndReverse)
{
    Nodes n;
    // A new node starts at -1 because 0 is a state that the files can hold.
    ASSERT_EQ(-1, n.a->recordState);
    ENC_FW_UPDATE_INFO *pList = nullptr;
    ASSERT_EQ(0, ORBAEncFwInfoListAdd(&pList, n.a));
    ASSERT_EQ(0, ORBAEncFwInfoListAdd(&pList, n.b));
    EXPECT_EQ(-1, ORBAEncFwInfoListAdd(&pList, n.a));  // would close the list into a ring
    EXPECT_EQ((std::vector<ENC_FW_UPDATE_INFO *>{n.a, n.b}), Walk(pList));

    EXPECT_EQ(0, ORBAEncFwInfoListRemove(&pList, n.c));  // not in the list: nothing changes
    EXPECT_EQ((std::vector<ENC_FW_UPDATE_INFO *>{n.a, n.b}), Walk(pList));

    ASSERT_EQ(0, ORBAEncFwInfoListAdd(&pList, n.c));
    ASSERT_EQ(0, ORBAEncFwInfoListReverse(&pList));
    EXPECT_EQ((std::vector<ENC_FW_UPDATE_INFO *>{n.c, n.b, n.a}), Walk(pList));

    ASSERT_EQ(0, ORBAEncFwInfoListRemove(&pList, n.b));
    // The link has to be cut on removal. The free below walks pNext, so a leftover link from b to
    // a would release a here and once more with pList.
    EXPECT_EQ(nullptr, n.b->pNext);
    EXPECT_EQ((std::vector<ENC_FW_UPDATE_INFO *>{n.c, n.a}), Walk(pList));
    ORBAEncFwInfoListFree(n.b);
    ORBAEncFwInfoListFree(pList);

    ENC_FW_UPDATE_INFO *pEmpty = nullptr;
    // Removing from an empty list is an error, whereas a node that is merely absent from a filled
    // list gave 0 above.
    EXPECT_EQ(-1, ORBAEncFwInfoListRemove(&pEmpty, n.a));
    EXPECT_EQ(-1, ORBAEncFwInfoListReverse(&pEmpty));
}

TEST(FwInfoListOps, TheHashHoldsTheFourKeysAsTheFilesWriteThem)
{
    ENC_FW_UPDATE_INFO *p = ORBAEncFwInfoAlloc();
    p->encID = 3;
    snprintf(p->modelName, sizeof p->modelName, "QK4925sas");
    p->fwTarVer = 0x20F;
    p->recordState = 2;
    POLIBSZHASH hash = ORBAEncFwInfoToHash(p);
    ASSERT_NE(nullptr, hash);
    // The address is not among the pairs; in the files it is the section heading and not a key.
    EXPECT_EQ(4, hash->nPair);
    EXPECT_STREQ("3", OLIBCSzHashGetValue(hash, "encID"));
    EXPECT_STREQ("QK4925sas", OLIBCSzHashGetValue(hash, "modelName"));
    // Written in lower case and without 0x, a form that the list parser accepts.
    EXPECT_STREQ("20f", OLIBCSzHashGetValue(hash, "fwTarVer"));
    EXPECT_STREQ("2", OLIBCSzHashGetValue(hash, "recordState"));
    OLIBCSzHashFree(hash);
    ORBAEncFwInfoListFree(p);
}

TEST(FwNeedUpdateFile, TheTemporaryNamePadsTheProcessIdToFourCharacters)
{
    char sz[128];
    ORBAEnclosureFirmwareNeedUpdateListTempName(sz, sizeof sz, 812);
    // The padding is a space in front of 812 and part of the file name. Four is a minimum width,
    // so the six digits of 123456 are written in full.
    EXPECT_STREQ("/run/orbasas/encFWNeedUpdateList. 812", sz);
    ORBAEnclosureFirmwareNeedUpdateListTempName(sz, sizeof sz, 123456);
    EXPECT_STREQ("/run/orbasas/encFWNeedUpdateList.123456", sz);
}

}  // namespace
