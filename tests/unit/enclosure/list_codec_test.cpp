// The cache image of an enclosure list: byte-for-byte layout against images written by hand from the
// format, the round trip, and images that must count as not current.
#include "enclosure/list_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"
#include "enclosure/disk_led.h"
#include "enclosure/enclosure_list.h"

namespace {

// An image written field by field from the file format, independent of the codec.
struct Image {
    std::vector<uint8_t> b;
    // Every byte starts at zero, so the block writers may leave out zero fields. The comparison
    // covers padding too, which means the codec has to write zeros there as well.
    explicit Image(size_t n) : b(n, 0) {}
    // The low byte goes first whatever the host's own order: 428 is 0x1AC and becomes ac 01 00 00.
    // The caller has to keep all four bytes inside the image, as nothing checks the index.
    void u32(size_t at, uint32_t v)
    {
        for (int i = 0; i < 4; ++i) {
            b[at + i] = static_cast<uint8_t>(v >> (8 * i));
        }
    }
    void u64(size_t at, uint64_t v)
    {
        u32(at, static_cast<uint32_t>(v));
        u32(at + 4, static_cast<uint32_t>(v >> 32));
    }
    // Copies no terminator; the zero bytes already in the image end the string.
    void str(size_t at, const char *sz) { memcpy(b.data() + at, sz, strlen(sz)); }
    // Fills a trailer of 32 bytes. Bytes 8 to 11 and the last four, 28 to 31, stay zero and still
    // count, as one of the refused images changes just byte 28.
    void trailer(size_t at)
    {
        str(at, "OrBaLiTh");
        u32(at + 12, 624);
        u32(at + 16, 2);
        str(at + 20, "HtIlAbRo");
    }
};

constexpr uint64_t kExpanderAddress = 0x500e004aaaaaaa3fULL;
constexpr uint64_t kHostAddress = 0x500605b00b0b0b00ULL;

// A QK4925sas block (12 disks, 2 wide ports, one expander) at `at`; returns its length.
size_t ExpansionBlock(Image &img, size_t at, uint32_t nextOff, int encId)
{
    // A block opens with a node of 24 bytes, followed by the record. The node's offsets count from
    // the start of the block and the record's offsets from the record, so the same values serve a
    // block at 0 and one at 428.
    size_t rec = at + 24;
    img.u64(at, 24);
    img.u64(at + 8, nextOff);
    img.u32(at + 20, 1);
    img.u32(rec + 4, ORBA_QK4925sas);
    img.u32(rec + 8, 8);
    img.u32(rec + 12, 4);
    img.u32(rec + 16, 2);
    img.u32(rec + 20, 12);
    img.u32(rec + 24, 2);
    img.u64(rec + 32, kExpanderAddress);
    img.str(rec + 40, "Orbalith-QK4925sas");
    img.u32(rec + 108, 1);
    // The record takes 224 bytes and its arrays follow directly: 12 disk ids of 4 bytes make 48,
    // and 2 wide ports of 32 bytes make 64. The expander therefore starts at 224 + 48 + 64 = 336,
    // counted from the record.
    img.u64(rec + 112, 224);            // disk ids
    img.u64(rec + 144, 224 + 48 + 64);  // expander image
    img.u64(rec + 152, 224 + 48);       // wide ports
    img.u32(rec + 160, 3);
    img.u32(rec + 216, 1);
    for (int i = 0; i < 12; ++i) {
        // The ids 20, 21 and 22 fill the first three slots; the other nine hold 0.
        img.u32(rec + 224 + 4 * i, i < 3 ? 20 + i : 0);
    }
    size_t wp = rec + 224 + 48;
    img.u32(wp + 0, 1);
    img.u64(wp + 8, kHostAddress);
    img.u32(wp + 16, ORBA_SAS_DOWNLINK);
    img.u32(wp + 20, ORBA_SAS_UPLINK);
    img.u32(wp + 24, 1);
    // The second wide port, 32 bytes after the first. Converted to unsigned, -1 is stored as four
    // bytes of 0xFF.
    img.u32(wp + 32 + 0, -1);
    img.u32(wp + 32 + 16, ORBA_SAS_DOWNLINK);
    img.u32(wp + 32 + 20, ORBA_SAS_DOWNLINK);
    img.u32(wp + 32 + 24, 0);
    size_t ex = wp + 64;
    img.u32(ex + 0, 1);
    img.u64(ex + 8, kExpanderAddress);
    img.str(ex + 16, "sg3");
    img.str(ex + 48, "expander-3:0");
    img.str(ex + 112, "Orbalith-QK4925sas");
    img.u32(ex + 176, ORBA_EXPANDER_ID_QK4925sas);
    // The enclosure id is stored in the last four bytes of the block, behind the expander, and not
    // in the record.
    img.u32(ex + 192, static_cast<uint32_t>(encId));
    // With the block at 0 this is 24 + 224 + 48 + 64 + 196 = 556.
    return ex + 196 - at;
}

// The BL8390 pseudo enclosure (12 disks, 1 wide port, one host controller) at 0.
size_t PseudoBlock(Image &img, uint32_t nextOff)
{
    // Written at 0 without a base offset, so this block can only come first in an image.
    img.u64(0, 24);
    img.u64(8, nextOff);
    img.u32(20, 1);
    size_t rec = 24;
    img.u32(rec + 0, 1);
    img.u32(rec + 4, ORBA_BL8390);
    img.u32(rec + 20, 12);
    img.u32(rec + 24, 1);
    img.u64(rec + 32, kHostAddress);
    img.str(rec + 40, "Orbalith-BL8390");
    img.u64(rec + 112, 224);
    // One wide port of 32 bytes lies between the 48 bytes of disk ids and the host controller.
    img.u64(rec + 136, 224 + 48 + 32);
    img.u64(rec + 152, 224 + 48);
    img.u32(rec + 168, 1);
    img.u32(rec + 216, 1);
    img.u32(rec + 224, 5);
    size_t wp = rec + 224 + 48;
    img.u32(wp + 0, 1);
    img.u64(wp + 8, kExpanderAddress);
    img.u32(wp + 16, ORBA_SAS_UPLINK);
    img.u32(wp + 20, ORBA_SAS_DOWNLINK);
    img.u32(wp + 24, 1);
    size_t hba = wp + 32;
    img.u32(hba + 0, 3);
    img.u64(hba + 8, kHostAddress);
    img.str(hba + 16, "host3");
    img.u32(hba + 80, ORBA_BL8390_SAS3216);
    // The host controller takes 96 bytes and four zero bytes follow, which makes 24 + 224 + 48 +
    // 32 + 100 = 428, the offset at which the second block starts.
    return hba + 96 + 4;
}

// The same two enclosures as in-memory records.
struct Lists {
    ENCLOSURE_LIST *pList = nullptr;
    // Releases every node linked behind pList too, also when an ASSERT leaves the test early. A
    // node appended through pNext must therefore not be freed on its own.
    ~Lists() { ORBAEnclosureListFree(pList); }
};

// Builds the record that ExpansionBlock writes as bytes. The two have to agree field by field, so
// a value changed in one must change in the other. The caller owns the node it gets.
ENCLOSURE_LIST *ExpansionNode()
{
    ENCLOSURE_LIST *pNode = nullptr;
    ORBAEnclosureListInit(&pNode);
    ORBAEnclosureInfoInit(&pNode->pEncInfo, ORBA_QK4925sas);
    ENCLOSURE_INFO *p = pNode->pEncInfo;
    p->enclosureUnique = kExpanderAddress;
    p->iHostId = 3;
    for (int i = 0; i < 3; ++i) {
        p->diskId[i] = 20 + i;
    }
    p->widePortInfo[0] = WIDEPORT_INFO{1, kHostAddress, ORBA_SAS_DOWNLINK, ORBA_SAS_UPLINK, TRUE};
    // An unused port: its target and address are empty and its link is marked invalid, unlike the
    // valid default of a new record.
    p->widePortInfo[1] = WIDEPORT_INFO{-1, 0, ORBA_SAS_DOWNLINK, ORBA_SAS_DOWNLINK, FALSE};
    auto *pExp = static_cast<EXPANDER_INFO_LIST *>(calloc(1, sizeof(EXPANDER_INFO_LIST)));
    *pExp = EXPANDER_INFO_LIST{TRUE, kExpanderAddress, "sg3", "expander-3:0", "Orbalith-QK4925sas",
                               ORBA_EXPANDER_ID_QK4925sas, nullptr};
    p->expanderInfoList = pExp;
    // This process's handlers must not reach the file.
    p->fpORBASetEncDisks = reinterpret_cast<ORBA_SET_ENC_DISKS_FN>(0x1234);
    return pNode;
}

ENCLOSURE_LIST *PseudoNode()
{
    ENCLOSURE_LIST *pNode = nullptr;
    ORBAEnclosureListInit(&pNode);
    ORBAEnclosureInfoInit(&pNode->pEncInfo, ORBA_BL8390);
    ENCLOSURE_INFO *p = pNode->pEncInfo;
    p->enclosureUnique = kHostAddress;
    p->blPseudoEnc = TRUE;
    p->diskId[0] = 5;
    p->widePortInfo[0] = WIDEPORT_INFO{1, kExpanderAddress, ORBA_SAS_UPLINK, ORBA_SAS_DOWNLINK, TRUE};
    // The chain entry is allocated on the heap because the record takes it over and the test never
    // frees it itself.
    auto *pHba = static_cast<HBA_INFO_LIST *>(calloc(1, sizeof(HBA_INFO_LIST)));
    *pHba = HBA_INFO_LIST{3, kHostAddress, "host3", ORBA_BL8390_SAS3216, nullptr};
    p->HBAInfoList = pHba;
    return pNode;
}

std::vector<uint8_t> FileImage(ENCLOSURE_LIST *pList)
{
    std::vector<uint8_t> buf(ORBA_ENC_LIST_IMAGE_MAX);
    int cb = ORBAEnclosureListSerialize(pList, buf.data(), static_cast<int>(buf.size()));
    EXPECT_LT(0, cb);
    // A failure gives -1, which would turn into an enormous size in resize. An empty image takes
    // its place, and the comparison in the caller then fails in the normal way.
    buf.resize(0 < cb ? cb : 0);
    // Turns the addresses that the serializer left inside the buffer into offsets. It has to run
    // on the same memory, which holds here because shrinking a vector does not move its bytes.
    EXPECT_EQ(0, ORBAEnclosureListPointerToOffset(buf.data(), static_cast<int>(buf.size())));
    return buf;
}

TEST(ListImage, OneExpansionIs588BytesAsTheFormatSays)
{
    Lists lists;
    lists.pList = ExpansionNode();
    // 556 bytes of block and 32 of trailer make 588.
    Image golden(588);
    ASSERT_EQ(556u, ExpansionBlock(golden, 0, 0, 0));
    golden.trailer(556);
    EXPECT_EQ(golden.b, FileImage(lists.pList));
}

TEST(ListImage, PseudoAndExpansionAre1016BytesAsTheFormatSays)
{
    Lists lists;
    lists.pList = PseudoNode();
    lists.pList->pNext = ExpansionNode();
    // 428 + 556 = 984 bytes of blocks, then the trailer of 32, make 1016.
    Image golden(1016);
    size_t first = PseudoBlock(golden, 428);
    ASSERT_EQ(428u, first);
    ASSERT_EQ(556u, ExpansionBlock(golden, 428, 0, 0));
    golden.trailer(984);
    EXPECT_EQ(golden.b, FileImage(lists.pList));
}

TEST(ListImage, TooSmallABufferIsRefused)
{
    Lists lists;
    lists.pList = ExpansionNode();
    // One byte less than the 588 this list needs. A size of 0 is reported differently, as a bad
    // parameter and not as a buffer that is too small.
    std::vector<uint8_t> buf(587);
    EXPECT_EQ(-1, ORBAEnclosureListSerialize(lists.pList, buf.data(), static_cast<int>(buf.size())));
    EXPECT_EQ(OLIBC_ERR_BUFFER_TOO_SMALL, OLIBCErrGet());
    EXPECT_EQ(-1, ORBAEnclosureListSerialize(lists.pList, buf.data(), 0));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
}

TEST(ListImage, ReadBackEqualsTheRecordsExceptPointersAndMarks)
{
    Lists lists;
    lists.pList = PseudoNode();
    lists.pList->pNext = ExpansionNode();
    std::vector<uint8_t> file = FileImage(lists.pList);
    ENCLOSURE_LIST *pBack = nullptr;
    ASSERT_EQ(0, ORBAEnclosureListImageDecode(file.data(), file.size(), &pBack));
    std::unique_ptr<ENCLOSURE_LIST, void (*)(ENCLOSURE_LIST *)> back{pBack, ORBAEnclosureListFree};
    const ENCLOSURE_LIST *pA = lists.pList;
    const ENCLOSURE_LIST *pB = pBack;
    // Walks both lists in step. The ASSERT stops at a decoded list that is too short, and the null
    // check after the loop catches one that is too long.
    for (; nullptr != pA; pA = pA->pNext, pB = pB->pNext) {
        ASSERT_NE(nullptr, pB);
        EXPECT_EQ(1, pB->blOneBlock);
        const ENCLOSURE_INFO *a = pA->pEncInfo;
        const ENCLOSURE_INFO *b = pB->pEncInfo;
        // The mark is FALSE in a record made by ORBAEnclosureInfoInit, so it tells decoded records
        // apart and is not compared with the original.
        EXPECT_EQ(TRUE, b->blSerialized);
        // The LED handlers are this process's own, chosen by the pseudo flag.
        EXPECT_EQ(b->blPseudoEnc ? ORBASetEncDisksByHost : ORBASetEncDisksBySES, b->fpORBASetEncDisks);
        EXPECT_EQ(b->blPseudoEnc ? ORBASetAllEncDisksByHost : ORBASetAllEncDisksBySES, b->fpORBASetAllEncDisks);
        // Compares all the bytes in front of powerCtrl in one go. The pointers and the serialized
        // mark differ between the two records, so the other fields are checked one at a time.
        EXPECT_EQ(0, memcmp(a, b, offsetof(ENCLOSURE_INFO, powerCtrl)));
        EXPECT_EQ(a->iHostId, b->iHostId);
        EXPECT_EQ(a->blPseudoEnc, b->blPseudoEnc);
        // The arrays lie at different addresses in the two records, so their contents are compared
        // and not the pointers.
        EXPECT_EQ(0, memcmp(a->diskId, b->diskId, sizeof(int) * a->diskMax));
        for (int i = 0; i < a->widePortNumber; ++i) {
            EXPECT_EQ(a->widePortInfo[i].targetUnique, b->widePortInfo[i].targetUnique);
            EXPECT_EQ(a->widePortInfo[i].targetPhyUsage, b->widePortInfo[i].targetPhyUsage);
            EXPECT_EQ(a->widePortInfo[i].blLinkIsValid, b->widePortInfo[i].blLinkIsValid);
            EXPECT_EQ(a->widePortInfo[i].localPortType, b->widePortInfo[i].localPortType);
        }
        EXPECT_EQ(nullptr == a->HBAInfoList, nullptr == b->HBAInfoList);
        if (nullptr != a->expanderInfoList) {
            ASSERT_NE(nullptr, b->expanderInfoList);
            EXPECT_STREQ(a->expanderInfoList->szExpanderName, b->expanderInfoList->szExpanderName);
            EXPECT_EQ(nullptr, b->expanderInfoList->pNext);
        }
        int id = -1;
        EXPECT_EQ(0, ORBAEnclosureIdGet(b, &id));
        EXPECT_EQ(0, id);
    }
    EXPECT_EQ(nullptr, pB);
    // The same list always gives the same bytes.
    EXPECT_EQ(file, FileImage(lists.pList));
    // And the decoded list serializes back to them.
    EXPECT_EQ(file, FileImage(pBack));
}

TEST(ListImage, SerializedIdIsReadFromTheBlock)
{
    Image img(588);
    // The id 7 is put in by hand, as the lists built from records in these tests carry 0. Reading
    // 7 back shows that the value comes from the block.
    ExpansionBlock(img, 0, 0, 7);
    img.trailer(556);
    ENCLOSURE_LIST *pList = nullptr;
    ASSERT_EQ(0, ORBAEnclosureListImageDecode(img.b.data(), img.b.size(), &pList));
    int id = 0;
    EXPECT_EQ(0, ORBAEnclosureIdGet(pList->pEncInfo, &id));
    EXPECT_EQ(7, id);
    ENCLOSURE_INFO *pFound = nullptr;
    // 21 is in the second disk slot, so finding it shows that the decoded array pointer leads to
    // the right ids.
    EXPECT_EQ(0, ORBAEnclosureGetByDiskId(pList, &pFound, 21));
    EXPECT_EQ(pList->pEncInfo, pFound);
    ORBAEnclosureListFree(pList);
}

// Every image below must count as not current and allocate nothing.
// 32-bit words of 'A' over cb bytes from at: a string field without its terminator.
std::vector<std::pair<size_t, uint32_t>> Fill(size_t at, size_t cb)
{
    std::vector<std::pair<size_t, uint32_t>> words;
    // Writes whole words, so cb has to be a multiple of 4 or the last word runs over the next
    // field. For 64 bytes that makes 16 words.
    for (size_t i = 0; i < cb; i += 4) {
        words.emplace_back(at + i, 0x41414141u);
    }
    return words;
}

struct BadCase {
    const char *szWhat;
    size_t cb;                        // bytes of the file kept (0: all)
    std::vector<std::pair<size_t, uint32_t>> patches;  // 32-bit values written over the good image
};
class ListImageRefused : public ::testing::TestWithParam<BadCase> {};

TEST_P(ListImageRefused, CountsAsNotCurrent)
{
    Image img(1016);
    PseudoBlock(img, 428);
    ExpansionBlock(img, 428, 0, 0);
    img.trailer(984);
    // The patches go in after the trailer, which lets a case damage the trailer as well as the
    // blocks.
    for (auto [at, v] : GetParam().patches) {
        img.u32(at, v);
    }
    std::vector<uint8_t> file = img.b;
    if (0 != GetParam().cb) {
        file.resize(GetParam().cb);
    }
    // The decoder has to replace this marker with null, so a caller never finds a stale pointer
    // after a refusal.
    ENCLOSURE_LIST *pList = reinterpret_cast<ENCLOSURE_LIST *>(0x8);
    // The refusal is 1 and not the -1 of a failed call: an image that cannot be used counts as out
    // of date, not as an error.
    EXPECT_EQ(1, ORBAEnclosureListImageDecode(file.data(), file.size(), &pList)) << GetParam().szWhat;
    EXPECT_EQ(nullptr, pList);
}

// The sums name the field: 24 starts the first record, 428 + 24 the second, and 24 + 224 + 48 + 32
// the host controller. 31 bytes is one less than a trailer. A next block at 980 starts before the
// data ends at 984, but its node of 24 bytes does not fit, and one at 4 would overlap the first
// node. Disk ids at 400 would end at 24 + 400 + 48 = 472, past the block's 428 bytes.
INSTANTIATE_TEST_SUITE_P(Images, ListImageRefused, ::testing::Values(
    BadCase{"flipped trailer byte", 0, {{1012, 1}}},
    BadCase{"older format number", 0, {{984 + 16, 1}}},
    BadCase{"short file", 31, {}},
    BadCase{"truncated image", 700, {}},
    BadCase{"record offset past the data", 0, {{0, 5000}}},
    BadCase{"next block past the data", 0, {{8, 980}}},
    BadCase{"next block inside the node", 0, {{8, 4}}},
    BadCase{"disk array past its block", 0, {{24 + 112, 400}}},
    BadCase{"disk count without its array", 0, {{24 + 112, 0}}},
    BadCase{"negative disk count", 0, {{24 + 20, 0xFFFFFFF0u}}},
    BadCase{"huge wide-port count", 0, {{24 + 24, 100000}}},
    BadCase{"HBA chain that never ends", 0, {{24 + 224 + 48 + 32 + 88, 1}}},
    BadCase{"expander offset into the next block", 0, {{428 + 24 + 144, 2000}}},
    BadCase{"name without terminator", 0, Fill(24 + 40, 64)},
    BadCase{"host name without terminator", 0, Fill(24 + 224 + 80 + 16, 64)},
    BadCase{"expander model without terminator", 0, Fill(428 + 24 + 224 + 112 + 112, 64)}));

TEST(ListImageRefused, SizesOutsideTheLimits)
{
    std::vector<uint8_t> big(ORBA_ENC_LIST_IMAGE_MAX + 1, 0);
    ENCLOSURE_LIST *pList = nullptr;
    EXPECT_EQ(1, ORBAEnclosureListImageDecode(big.data(), big.size(), &pList));
    // A trailer alone has the right version, as the comparison below confirms with 0, yet it is
    // refused because no block comes before it.
    EXPECT_EQ(1, ORBAEnclosureListImageDecode(ORBAEnclosureCacheVerInfoGet(), 32, &pList));
    EXPECT_EQ(0, ORBAEnclosureCacheVerInfoCompare(ORBAEnclosureCacheVerInfoGet()));
    EXPECT_EQ(-1, ORBAEnclosureCacheVerInfoCompare(nullptr));
}

}  // namespace
