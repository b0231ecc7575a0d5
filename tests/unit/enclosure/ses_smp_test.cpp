// SES pages from the scripted SES device behind the SCSI generic table, and DISCOVER LIST answers.
#include "dev/sg_dev.h"
#include "enclosure/discovery.h"
#include "enclosure/ses_pages.h"
#include "tests/fakes/fake_scsi_dev.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <vector>

namespace {

// Each test adds its own devices after SetUp has reset the fake, so nothing scripted by one test
// reaches the next. TearDown uninstalls the fake even when an assertion has ended the test early.
class FakeSes : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_scsi::Reset();
        fake_scsi::RequireNode(false);
    }
    void TearDown() override { fake_scsi::Uninstall(); }
};

// The groups' order is part of the contract: tests reach into e.ses by position, 0 for the cooling
// group and 2 for 0x81. The returned reference lets a test alter the device after it has been
// added.
fake_scsi::Device &CoolingThenSlots()
{
    fake_scsi::Device &e = fake_scsi::AddSes("/dev/sg3");
    e.ses.push_back({0x03, {{1, 0x01, 0x2C, 3}, {1, 0x02, 0x58, 4}}});
    e.ses.push_back({0x17, {{1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}}});
    e.ses.push_back({0x81, {{1, 0, 0, 2}}});
    e.ses.push_back({0x04, {{1, 0, 55, 0}}});
    return e;
}

TEST_F(FakeSes, JoinListsOverallThenIndividualElementsWithARunningIndex)
{
    CoolingThenSlots();
    SgDev dev{"/dev/sg3", O_RDONLY};
    ASSERT_TRUE(dev);
    int fd = dev.fd();
    ORBA_SES_ELEMENT entries[ORBA_SES_ELEMENT_ENTRIES];
    unsigned char status[ORBA_SES_PAGE_BUFFER];
    ASSERT_EQ(0, ORBASESProcessJoin(fd, entries, entries + ORBA_SES_ELEMENT_ENTRIES, status, sizeof status));
    // overall, 2 cooling, overall, 3 slots, overall, 1 vendor, overall, 1 sensor, end
    std::vector<std::pair<int, int>> got;
    // The list carries no count; an entry with a null pElement ends it.
    for (int i = 0; nullptr != entries[i].pElement; ++i) {
        got.emplace_back(entries[i].elementType, entries[i].elementIndex);
    }
    std::vector<std::pair<int, int>> want = {{0, 0}, {3, 0}, {3, 1}, {0, 0}, {0x17, 2}, {0x17, 3},
                                             {0x17, 4}, {0, 0}, {0x81, 5}, {0, 0}, {4, 6}};
    EXPECT_EQ(want, got);
    // The status page has an 8-byte header and 4 bytes per element. Overall, two cooling, overall
    // and two slots come first, so six elements precede this one and it starts at byte 8 + 24 =
    // 32.
    EXPECT_EQ(status + 8 + 4 * 6, entries[6].pElement) << "the third slot element is the entry with index 4";
}

TEST_F(FakeSes, JoinStopsBeforeTheLastEntry)
{
    fake_scsi::Device &e = fake_scsi::AddSes("/dev/sg3");
    // Three groups of 100 elements, each with its overall element, make 303 elements, enough to
    // overrun the entry array.
    for (int t = 0; t < 3; ++t) {
        e.ses.push_back({0x17, std::vector<std::array<uint8_t, 4>>(100, {1, 0, 0, 0})});
    }
    SgDev dev{"/dev/sg3", O_RDONLY};
    ORBA_SES_ELEMENT entries[ORBA_SES_ELEMENT_ENTRIES];
    unsigned char status[ORBA_SES_PAGE_BUFFER];
    ASSERT_EQ(0, ORBASESProcessJoin(dev.fd(), entries, entries + ORBA_SES_ELEMENT_ENTRIES, status, sizeof status));
    // The array is filled to its last entry but one. The last must stay null, or a loop that looks
    // for the end would run out of the array.
    EXPECT_NE(nullptr, entries[ORBA_SES_ELEMENT_ENTRIES - 2].pElement);
    EXPECT_EQ(nullptr, entries[ORBA_SES_ELEMENT_ENTRIES - 1].pElement);
}

TEST_F(FakeSes, StatusReadsFansTemperatureAndRotatesOnBoardTwo)
{
    fake_scsi::Device &e = CoolingThenSlots();
    // The third fan's first byte is 2 instead of 1, which marks it as not ok; the last bytes 1 to
    // 4 tell the fans apart as speeds 10 to 40.
    e.ses[0].elements = {{1, 0, 1, 1}, {1, 0, 2, 2}, {2, 0, 3, 3}, {1, 0, 4, 4}};
    ORBA_SES_ENCLOSURE_STATUS *pStatus = nullptr;
    ASSERT_EQ(0, ORBASESEnclosureStatusGet("/dev/sg3", &pStatus));
    EXPECT_EQ(2, pStatus->boardLocation);
    // The temperature element holds 55, and the reading is that value less 20.
    EXPECT_EQ(35, pStatus->temperature);
    ASSERT_EQ(4, pStatus->coolingNumber);
    // A, B, C, D read on board 2 are kept as C, D, A, B.
    EXPECT_EQ((std::vector<int>{30, 40, 10, 20}), std::vector<int>(pStatus->pCoolingSpeed, pStatus->pCoolingSpeed + 4));
    // The flags rotate together with the speeds: the third fan's 0 moves to the front, next to its
    // speed of 30.
    EXPECT_EQ((std::vector<int>{0, 1, 1, 1}), std::vector<int>(pStatus->pCoolingOk, pStatus->pCoolingOk + 4));
    ORBASESEnclosureStatusFree(pStatus);
    e.ses[2].elements[0][3] = 1;
    int loc = 0;
    ASSERT_EQ(0, ORBASESBoardLocGet("/dev/sg3", &loc));
    EXPECT_EQ(1, loc);
    // Position 2 is the 0x81 group. Without it the call still succeeds and overwrites the 1 left
    // in loc with 0.
    e.ses.erase(e.ses.begin() + 2);
    ASSERT_EQ(0, ORBASESBoardLocGet("/dev/sg3", &loc));
    EXPECT_EQ(0, loc) << "no vendor element 0x81: no board location";
}

TEST_F(FakeSes, PageReadsRetryTwentyOneTimesAndPassTheCategoryUp)
{
    fake_scsi::Device &e = CoolingThenSlots();
    // All 20 failures are spent within this one call, so the next fault starts with a clean count.
    e.faults.push_back({.opcode = 0x1C, .times = 20, .category = 2});
    int loc = -1;
    EXPECT_EQ(0, ORBASESBoardLocGet("/dev/sg3", &loc)) << "the 21st attempt succeeds";
    e.faults.push_back({.opcode = 0x1C, .times = 21, .category = 2});
    SgDev dev{"/dev/sg3", O_RDONLY};
    unsigned char page[ORBA_SES_PAGE_BUFFER];
    int len = -1;
    // Here 21 failures use up every attempt. The page read returns the category itself, 2, and
    // sets len to 0, while the callers above it turn a failure into -1.
    EXPECT_EQ(2, ORBASESReceiveDiag(dev.fd(), 2, page, sizeof page, &len));
    EXPECT_EQ(0, len);
    EXPECT_EQ(-1, ORBASESBoardLocGet("/dev/sg9", &loc)) << "no such device";
}

TEST(DiscoverList, RequestBytes)
{
    unsigned char request[ORBA_SMP_DISCOVER_LIST_REQUEST_LEN];
    ORBASMPDiscoverListRequestBuild(request);
    // Starting from zeros also checks that the builder clears every byte it does not set.
    std::vector<unsigned char> want(32, 0);
    want[0] = 0x40;
    want[1] = 0x20;
    want[2] = 0xFF;
    want[3] = 6;
    want[9] = 40;
    want[11] = 1;
    EXPECT_EQ(want, std::vector<unsigned char>(request, request + 32));
}

// Builds a 48-byte header followed by 24 bytes per descriptor. The count byte is separate from the
// number of descriptors really present, so a test can make the two disagree.
std::vector<unsigned char> Response(int nDescriptors, int countByte, const std::vector<int> &vacant)
{
    std::vector<unsigned char> rsp(48 + 24 * nDescriptors, 0);
    rsp[0] = 0x41;
    rsp[1] = 0x20;
    rsp[9] = static_cast<unsigned char>(countByte);
    for (int i = 0; i < nDescriptors; ++i) {
        unsigned char *d = rsp.data() + 48 + 24 * i;
        d[2] = 0x10;  // end device
        // Offset by 100 so that an attached phy id cannot be mistaken for the descriptor's own
        // position.
        d[10] = static_cast<unsigned char>(i + 100);
        d[19] = static_cast<unsigned char>(i);
        // Bytes 12 to 19 are the big-endian attached address: with 0x50 in front, descriptor 1
        // reads as 0x5000000000000001.
        d[12] = 0x50;
    }
    for (int i : vacant) {
        rsp[48 + 24 * i + 1] = 0x16;
    }
    return rsp;
}

std::vector<int> Phys(const ORBA_SMP_PHY_LIST *p)
{
    std::vector<int> ids;
    for (; nullptr != p; p = p->pNext) {
        ids.push_back(p->phyId);
    }
    return ids;
}

TEST(DiscoverList, TwelveDescriptorsTwoVacant)
{
    std::vector<unsigned char> rsp = Response(12, 12, {3, 7});
    ORBA_SMP_PHY_LIST *pList = nullptr;
    ASSERT_EQ(0, ORBASMPDiscoverListParse(rsp.data(), static_cast<int>(rsp.size()), &pList));
    // Vacant phys are left out without renumbering the rest, so 3 and 7 leave gaps.
    EXPECT_EQ((std::vector<int>{0, 1, 2, 4, 5, 6, 8, 9, 10, 11}), Phys(pList));
    EXPECT_EQ(1, pList->attachedDevType);
    EXPECT_EQ(100, pList->attachedPhyId);
    EXPECT_EQ(0x5000000000000001ULL, pList->pNext->attachedSasAddress);
    ORBASMPExpanderPhyListFree(pList);
}

TEST(DiscoverList, TheDevicesCountIsBoundedByFortyAndByTheBytesReceived)
{
    // The header claims 200 descriptors but only 5 were received, and the bytes received win.
    std::vector<unsigned char> rsp = Response(5, 200, {});
    ORBA_SMP_PHY_LIST *pList = nullptr;
    ASSERT_EQ(0, ORBASMPDiscoverListParse(rsp.data(), static_cast<int>(rsp.size()), &pList));
    EXPECT_EQ(5u, Phys(pList).size());
    ORBASMPExpanderPhyListFree(pList);
    rsp = Response(42, 42, {});
    ASSERT_EQ(0, ORBASMPDiscoverListParse(rsp.data(), static_cast<int>(rsp.size()), &pList));
    EXPECT_EQ(40u, Phys(pList).size());
    ORBASMPExpanderPhyListFree(pList);
    // 48 + 24 * 3 - 1 = 119 bytes hold two whole descriptors and 23 bytes of a third.
    ASSERT_EQ(0, ORBASMPDiscoverListParse(rsp.data(), 48 + 24 * 3 - 1, &pList));
    EXPECT_EQ(2u, Phys(pList).size()) << "a descriptor cut short is not read";
    ORBASMPExpanderPhyListFree(pList);
    // Eight bytes do not even cover the header, which gives an empty list and not an error. pList
    // still points at the freed list here, so the parser itself has to set it to null.
    ASSERT_EQ(0, ORBASMPDiscoverListParse(rsp.data(), 8, &pList));
    EXPECT_EQ(nullptr, pList);
}

}  // namespace
