// The disk records' list (tail order, the filter's relinking) and the fixed records of the cached
// detail list: their layout, text fields that carry no NUL, and a list cut short.
#include "hardware/disk/disk_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds disk records and lists by hand and checks pushing, filtering and freeing them, then the
// decoding, encoding and stream reading of fixed-size records. Record and ListOf make the input
// and Indexes turns a list into a vector that can be compared. RawRecord lays out the bytes that
// the decode and read tests start from. A list is released as a whole with DiskInfoListFree; a
// record that no list took is released with DiskInfoFree.
DISK_INFO *Record(int index, int container = ORBA_DISK_CONTAINER_INTERNAL)
{
    DISK_INFO *pInfo = static_cast<DISK_INFO *>(calloc(1, sizeof(DISK_INFO)));
    pInfo->diskIndex = index;
    pInfo->container = container;
    snprintf(pInfo->szPath, sizeof pInfo->szPath, "/dev/sas%d", index);
    return pInfo;
}

std::vector<int> Indexes(const DISK_INFO_LIST *pList)
{
    std::vector<int> out;
    // A null list gives an empty vector, so an emptied list compares equal to {}.
    for (; nullptr != pList; pList = pList->pNext) {
        out.push_back(pList->pInfo->diskIndex);
    }
    return out;
}

DISK_INFO_LIST *ListOf(const std::vector<int> &indexes)
{
    DISK_INFO_LIST *pList = nullptr;
    for (int index : indexes) {
        // The list has the vector's order only because a push appends. The first push also sets
        // the head, which is why it takes the pointer's address.
        DiskInfoListPush(&pList, Record(index));
    }
    return pList;
}

// The filter's callback receives only the node, so the choice of disks reaches DropMarked through
// this global. It must be set before the filter runs.
int gDrop = 0;
int DropMarked(DISK_INFO_LIST *pNode)
{
    // 1 drops the node and 0 keeps it. With gDrop 6, binary 110, the disks 1 and 2 go. An index
    // has to stay below the number of bits in an int.
    return 0 != (gDrop & (1 << pNode->pInfo->diskIndex)) ? 1 : 0;
}

struct FilterCase {
    int drop;  // bit i drops the disk of index i
    std::vector<int> kept;
};
class ListFilter : public ::testing::TestWithParam<FilterCase> {};
TEST_P(ListFilter, RemovedNodesAreRelinkedAround)
{
    const FilterCase &c = GetParam();
    DISK_INFO_LIST *pList = ListOf({1, 2, 3, 4});
    gDrop = c.drop;
    // The filter returns how many nodes stay, not how many went: dropping disk 1 of four gives 3.
    EXPECT_EQ(static_cast<int>(c.kept.size()), DiskInfoListFilter(&pList, DropMarked));
    EXPECT_EQ(c.kept, Indexes(pList));
    EXPECT_EQ(c.kept.empty(), nullptr == pList);
    DiskInfoListFree(pList);
}
// Bit 0 is never set because the indexes start at 1; 0x1E is 2 + 4 + 8 + 16, the bits of disks 1
// to 4.
INSTANTIATE_TEST_SUITE_P(Drops, ListFilter, ::testing::Values(
    FilterCase{0, {1, 2, 3, 4}},
    FilterCase{1 << 1, {2, 3, 4}},                   // the head: the next kept node heads the list
    FilterCase{(1 << 1) | (1 << 2), {3, 4}},
    FilterCase{(1 << 2) | (1 << 4), {1, 3}},         // inside and at the tail
    FilterCase{0x1E, {}}));                          // every node: an empty list and 0

TEST(ListFilter, NothingToFilterKeepsNothing)
{
    DISK_INFO_LIST *pList = nullptr;
    // With no node there is nothing to ask the callback about, so a mask left in gDrop by an
    // earlier test does not matter.
    EXPECT_EQ(0, DiskInfoListFilter(&pList, DropMarked));
    pList = ListOf({5});
    // Without a callback the result is 0 although the list keeps its node, so 0 alone does not
    // tell that a list is empty.
    EXPECT_EQ(0, DiskInfoListFilter(&pList, nullptr));
    EXPECT_EQ(std::vector<int>{5}, Indexes(pList));
    DiskInfoListFree(pList);
}

TEST(ListPush, AppendsAtTheTailAndIgnoresNulls)
{
    DISK_INFO_LIST *pList = ListOf({3, 1, 2});
    DiskInfoListPush(&pList, nullptr);
    DISK_INFO *pInfo = Record(9);
    // With no list to join, the record stays the caller's, who still has to free it.
    DiskInfoListPush(nullptr, pInfo);
    DiskInfoFree(pInfo);
    EXPECT_EQ((std::vector<int>{3, 1, 2}), Indexes(pList));
    DiskInfoListFree(pList);
    DiskInfoListFree(nullptr);
    DiskInfoFree(nullptr);
}

// A record as the hardware daemon writes it, field by field at its offset.
std::string RawRecord(int index, int container, const std::string &name, const std::string &path,
                      const std::string &model)
{
    // Zero bytes end the shorter texts and fill the rest of their fields, which the byte
    // comparison after encoding relies on.
    std::string raw(DISK_INFO_RECORD_SIZE, '\0');
    auto put = [&raw](size_t offset, const void *p, size_t cb) { memcpy(&raw[offset], p, cb); };
    // Eight ints of four bytes fill offsets 0 to 31, so the name starts at 32.
    const int ints[] = {index, -1, container, 2, 3, 4, 5, 6};
    put(0, ints, sizeof ints);
    // The limit keeps a long text out of the next field: 32 + 16 = 48, 48 + 128 = 176, 176 + 128 =
    // 304. A text of exactly the field's size leaves no NUL.
    put(32, name.data(), std::min<size_t>(name.size(), 16));
    put(48, path.data(), std::min<size_t>(path.size(), 128));
    put(176, model.data(), std::min<size_t>(model.size(), 128));
    // More than 32 bits can hold, so a size cut to an int would show.
    const unsigned long long size = 4000787030016ULL;
    put(304, &size, sizeof size);
    const int tail[] = {38, 4096};
    put(312, tail, sizeof tail);
    return raw;
}

TEST(DetailRecord, FieldsLieAtTheirOffsets)
{
    DISK_INFO info{};
    // The temporary string lives until the end of this full expression, long enough for the call
    // to read its bytes.
    DiskInfoRecordDecode(reinterpret_cast<const unsigned char *>(
                             RawRecord(7, 2, "sas7", "/dev/sas7", "HUH721212AL5200").data()), &info);
    EXPECT_EQ(7, info.diskIndex);
    EXPECT_EQ(-1, info.slot);
    EXPECT_EQ(2, info.container);
    EXPECT_EQ(2, info.eunitNo);
    EXPECT_EQ(3, info.partitionNo);
    EXPECT_EQ(4, info.unitNo);
    EXPECT_EQ(5, info.sasUnitNo);
    EXPECT_EQ(6, info.sasDiskIndex);
    EXPECT_STREQ("sas7", info.szName);
    EXPECT_STREQ("/dev/sas7", info.szPath);
    EXPECT_STREQ("HUH721212AL5200", info.szModel);
    EXPECT_EQ(4000787030016ULL, info.ullSize);
    EXPECT_EQ(38, info.temperature);
    EXPECT_EQ(4096, info.logicalBlockSize);
    // RawRecord gives this field no value and info started zeroed, so it must still be 0.
    EXPECT_EQ(0, info.blSecureErasing);

    unsigned char again[DISK_INFO_RECORD_SIZE];
    DiskInfoRecordEncode(&info, again);
    // Compares the whole record, so the encoder must also write zeros behind the end of each text.
    EXPECT_EQ(0, memcmp(again, RawRecord(7, 2, "sas7", "/dev/sas7", "HUH721212AL5200").data(), sizeof again));
}

TEST(DetailRecord, TextFieldsWithoutTheirNulEndInOne)
{
    DISK_INFO info{};
    // Each text fills its field to the last byte. Decoding gives that byte to the NUL, so 16
    // characters become 15 and 128 become 127.
    const std::string raw = RawRecord(1, 1, std::string(16, 'n'), std::string(128, 'p'), std::string(128, 'm'));
    DiskInfoRecordDecode(reinterpret_cast<const unsigned char *>(raw.data()), &info);
    EXPECT_EQ(std::string(15, 'n'), info.szName);
    EXPECT_EQ(std::string(127, 'p'), info.szPath);
    EXPECT_EQ(std::string(127, 'm'), info.szModel);
}

// The record count is kept apart from the bytes so that a row can promise more records than the
// stream holds. A null mask keeps every container.
struct ReadCase {
    const char *name;
    std::string bytes;
    long long records;  // as the file's size gave them
    const int *mask;
    int rc;
    std::vector<int> indexes;
};
// A row stores a pointer to its mask, so the masks need objects that outlive the table.
const int kInternal = ORBA_DISK_CONTAINER_INTERNAL;
const int kUsb = ORBA_DISK_CONTAINER_USB;
const std::string kTwo = RawRecord(1, 1, "sas1", "/dev/sas1", "A") + RawRecord(2, 2, "sas2", "/dev/sas2", "B");

class DetailListRead : public ::testing::TestWithParam<ReadCase> {};
TEST_P(DetailListRead, KeepsWholeRecordsOfTheMask)
{
    const ReadCase &c = GetParam();
    // fmemopen takes a writable buffer and reads from it until fclose, so the copy has to live as
    // long as fp.
    std::string bytes = c.bytes;
    FILE *fp = fmemopen(bytes.data(), bytes.size(), "rb");
    ASSERT_NE(nullptr, fp);
    DISK_INFO_LIST *pList = nullptr;
    // rc counts the records kept, not those read: the "mask" row reads two and returns 1.
    EXPECT_EQ(c.rc, DiskInfoDetailListRead(fp, c.records, c.mask, &pList));
    EXPECT_EQ(c.indexes, Indexes(pList));
    DiskInfoListFree(pList);
    fclose(fp);
}
// In "cut_short" the 100 bytes left of record 2 still hold its index, container and name, yet it
// must not appear in the list.
INSTANTIATE_TEST_SUITE_P(Lists, DetailListRead, ::testing::Values(
    ReadCase{"all", kTwo, 2, nullptr, 2, {1, 2}},
    ReadCase{"mask", kTwo, 2, &kInternal, 1, {1}},
    ReadCase{"no_record_of_the_mask", kTwo, 2, &kUsb, 0, {}},
    // The file shrank after its size was taken: the part of the second record is no record.
    ReadCase{"cut_short", kTwo.substr(0, DISK_INFO_RECORD_SIZE + 100), 2, nullptr, 1, {1}},
    ReadCase{"gone", "", 3, nullptr, 0, {}}),
    [](const auto &info) { return info.param.name; });

}  // namespace
