// DISCOVER LIST through the transport: the expander is found by its SAS address under a fixture
// /sys, asked over the scripted fake, and every failure of the exchange is refused with its line on
// standard error. The firmware up-to-date test reads the same expanders' product_rev.
#include "enclosure/discovery.h"
#include "enclosure/enclosure_info.h"
#include "enclosure/firmware.h"
#include "tests/fakes/fake_expander.h"
#include "tests/unit/enclosure/sys_fixture.h"
#include "tests/unit/support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

constexpr unsigned long long kAddress = 0x500e004aaaaaaa3fULL;
constexpr unsigned long long kOther = 0x500e004bbbbbbb3fULL;

// fault is a plain function pointer, so the lambdas in the cases must not capture anything.
// stderrText is compared as a whole: an empty text demands that nothing was written.
struct PhyEnumCase {
    const char *name;
    void (*fault)(fake_expander::Expander &);
    int result;
    const char *phys;    // phy numbers of the list, "-" for none
    const char *stderrText;
};

void PrintTo(const PhyEnumCase &c, std::ostream *os) { *os << c.name; }

class PhyEnum : public ::testing::TestWithParam<PhyEnumCase> {};

TEST_P(PhyEnum, RefusesAFailedExchangeWithItsLine)
{
    const PhyEnumCase &c = GetParam();
    testsupport::SysTree sys;
    // The first expander has another address. The search has to compare addresses, and one that
    // took the first entry would open expander-0:0 and fail the check on the opened path.
    enctest::PlantExpander(sys, "expander-0:0", kOther);
    enctest::PlantExpander(sys, "expander-0:1", kAddress);
    fake_expander::Reset();
    fake_expander::Expander &e = fake_expander::Add("sg1", "expander-0:1");
    // Phys 1 and 3 carry a result other than 0 and are left out of the list, so the clean case
    // gives "0,2".
    e.phys = {{1, 0x5000c500aaaa0001ULL, 0, 0}, {0, 0, 0, 0x16}, {2, kOther, 4, 0}, {0, 0, 0, 0x10}};
    // Runs after the phys are set, so that a case can replace them, as NoUsablePhy does.
    c.fault(e);
    // Begins with a pointer that is not null. A successful call without phys must therefore write
    // null itself, or the loop below would follow a bad address.
    ORBA_SMP_PHY_LIST *pList = reinterpret_cast<ORBA_SMP_PHY_LIST *>(0x1);
    testsupport::LogCapture log;
    int rc = ORBASMPExpanderPhyEnum(kAddress, &pList);
    const std::string err = log.Take();
    std::string out = std::to_string(rc) + " ";
    if (0 != rc || nullptr == pList) {
        out += "-";
    }
    // Starts from null after a failure, because pList may then still hold its starting value.
    for (const ORBA_SMP_PHY_LIST *p = 0 == rc ? pList : nullptr; nullptr != p; p = p->pNext) {
        out += std::to_string(p->phyId) + (nullptr != p->pNext ? "," : "");
    }
    // Frees after every success, with an empty list too, and never after a failure.
    if (0 == rc) {
        ORBASMPExpanderPhyListFree(pList);
    }
    // The opened path is part of the expected text in every case, so these faults all have to
    // strike after the device was opened. Other commands of the fake are passed over.
    for (const fake_expander::Command &cmd : fake_expander::Commands()) {
        if ("smp_open" == cmd.what) {
            out += " open:" + cmd.device;
        }
    }
    // The SMP initiator opens the system's own /sys, whatever tree the library reads.
    EXPECT_EQ(std::to_string(c.result) + " " + c.phys + " open:/sys/class/bsg/expander-0:1", out);
    EXPECT_EQ(c.stderrText, err);
}

// Four bytes are the shortest answer taken: with 3 the call fails, with 4 it succeeds with an
// empty list. A function result refuses the whole exchange, unlike the result of a single phy,
// which drops just that phy. Function result 0x10 fails without a line, 0x02 fails with one.
INSTANTIATE_TEST_SUITE_P(Exchange, PhyEnum, ::testing::Values(
    PhyEnumCase{"Clean", [](fake_expander::Expander &) {}, 0, "0,2", ""},
    PhyEnumCase{"SendFails", [](fake_expander::Expander &e) { e.smpSendResult = -1; }, -1, "-",
                "smp_send_req failed, res=-1\n    try adding '-v' option for more debug\n"},
    PhyEnumCase{"TransportError", [](fake_expander::Expander &e) { e.smpTransportError = 5; }, -1, "-",
                "smp_send_req transport_error=5\n"},
    PhyEnumCase{"ThreeBytes", [](fake_expander::Expander &e) { e.smpResponseLength = 3; }, -1, "-",
                "response too short, len=3\n"},
    PhyEnumCase{"NothingReceived", [](fake_expander::Expander &e) { e.smpResponseLength = 0; }, -1, "-",
                "response too short, len=0\n"},
    PhyEnumCase{"FourBytesOnly", [](fake_expander::Expander &e) { e.smpResponseLength = 4; }, 0, "-", ""},
    PhyEnumCase{"WrongFrameType", [](fake_expander::Expander &e) { e.blSmpWrongType = true; }, -1, "-",
                "expected SMP frame response type, got=0x40\n"},
    PhyEnumCase{"PhyDoesNotExistIsSilent", [](fake_expander::Expander &e) { e.smpFunctionResult = 0x10; }, -1,
                "-", ""},
    PhyEnumCase{"OtherResult", [](fake_expander::Expander &e) { e.smpFunctionResult = 0x02; }, -1, "-",
                "Discover list result: fake function result 0x2\n"},
    PhyEnumCase{"NoUsablePhy",
                [](fake_expander::Expander &e) {
                    e.phys = {{0, 0, 0, 0x16}, {0, 0, 0, 0x10}};
                },
                0, "-", ""}));

TEST(PhyEnumLookup, AnAddressNoExpanderHasIsNotAsked)
{
    testsupport::SysTree sys;
    fake_expander::Reset();
    // The fake knows expander-0:1, while /sys first has no expander and later only expander-0:0.
    // That is why the last call finds its address and then fails at the device.
    fake_expander::Add("sg1", "expander-0:1");
    testsupport::LogCapture log;
    ORBA_SMP_PHY_LIST *pList = nullptr;
    std::string out = std::to_string(ORBASMPExpanderPhyEnum(kAddress, &pList)) + " ";  // no expander at all
    enctest::PlantExpander(sys, "expander-0:0", kOther);
    out += std::to_string(ORBASMPExpanderPhyEnum(kAddress, &pList)) + " ";  // none with that address
    out += std::to_string(ORBASMPExpanderPhyEnum(0, &pList)) + " ";
    out += std::to_string(ORBASMPExpanderPhyEnum(kOther, nullptr)) + " ";
    out += std::to_string(ORBASMPExpanderPhyEnum(kOther, &pList));  // found, but the fake has no such bsg
    // The count is taken after all five calls. The one command is the attempt of the last call, so
    // the four before it were refused without touching the transport.
    out += " commands " + std::to_string(fake_expander::Commands().size());
    EXPECT_EQ("-1 -1 -1 -1 -1 commands 1", out) << "only the last call reaches the transport";
    EXPECT_EQ("", log.Take());
}

TEST(PhyEnumLookup, AnUnreadableAddressEndsTheSearch)
{
    // The expanders are asked in name order; one whose address cannot be read ends the search, even
    // when a later one has the address.
    testsupport::SysTree sys;
    enctest::PlantExpander(sys, "expander-0:0", kOther);
    enctest::PlantExpander(sys, "expander-0:1", kAddress);
    fake_expander::Reset();
    fake_expander::Add("sg1", "expander-0:1");
    ORBA_SMP_PHY_LIST *pList = nullptr;
    // Removes the address file but leaves the expander itself in /sys, so it is still visited by
    // the search.
    sys.Remove("/sys/class/sas_device/expander-0:0/sas_address");
    EXPECT_EQ(-1, ORBASMPExpanderPhyEnum(kAddress, &pList));
    // No command at all shows that the search ended at the first expander and did not go on to the
    // second, which has the address.
    EXPECT_TRUE(fake_expander::Commands().empty());
    // An address that is no number is passed over.
    sys.Attr("/sys/class/sas_device/expander-0:0/sas_address", "none");
    // A missing file ends the search, but a file with unusable text does not: the second expander
    // is now reached. The ASSERT keeps a failed call from passing its pointer on to the free
    // below.
    ASSERT_EQ(0, ORBASMPExpanderPhyEnum(kAddress, &pList));
    ORBASMPExpanderPhyListFree(pList);
}

// ---- firmware up to date -------------------------------------------------------------------------

// A QK4925sas record (target version 0x209) with one expander per revision; a null revision leaves
// product_rev out, id 0 in ids gives the expander the QK4925sas id 8.
struct FwCase {
    const char *name;
    std::vector<const char *> revs;
    std::vector<int> ids;
    int result;
    int upToDate;  // -7: not written
    const char *logged;
};

void PrintTo(const FwCase &c, std::ostream *os) { *os << c.name; }

class FirmwareUpToDate : public ::testing::TestWithParam<FwCase> {};

TEST_P(FirmwareUpToDate, EveryExpanderRunsItsTargetOrTheFirstThatDoesNotDecides)
{
    const FwCase &c = GetParam();
    testsupport::SysTree sys;
    ENCLOSURE_INFO *pInfo = nullptr;
    ASSERT_EQ(0, ORBAEnclosureInfoInit(&pInfo, ORBA_QK4925sas));
    std::unique_ptr<ENCLOSURE_INFO, void (*)(ENCLOSURE_INFO *)> owner{pInfo, ORBAEnclosureInfoFree};
    pInfo->enclosureUnique = kAddress;
    // Points at the link to fill next, so the expanders keep the order of revs. The order matters,
    // because the first expander that is not at its target decides.
    EXPANDER_INFO_LIST **ppTail = &pInfo->expanderInfoList;
    for (size_t i = 0; i < c.revs.size(); ++i) {
        std::string name = "expander-0:" + std::to_string(i);
        enctest::PlantExpander(sys, name, kAddress + i, c.revs[i]);
        auto *pExp = static_cast<EXPANDER_INFO_LIST *>(calloc(1, sizeof(EXPANDER_INFO_LIST)));
        snprintf(pExp->szExpanderName, sizeof pExp->szExpanderName, "%s", name.c_str());
        // Addresses count up from kAddress. The second expander therefore ends in 40 where the
        // first ends in 3f, and the expected log lines tell by this which one failed.
        pExp->address = kAddress + i;
        pExp->master = 0 == i;
        // ids may be shorter than revs. Expanders past its end get the QK4925sas id, so an empty
        // ids makes them all that model.
        pExp->expanderID = i < c.ids.size() ? c.ids[i] : ORBA_EXPANDER_ID_QK4925sas;
        *ppTail = pExp;
        ppTail = &pExp->pNext;
    }
    testsupport::LogCapture log;
    // The function writes 0 or 1, so a -7 that is still there afterwards proves that it wrote
    // nothing.
    int upToDate = -7;
    int rc = ORBAEnclosureFirmwareIsUpToDate(pInfo, &upToDate);
    const std::string text = log.Take();
    EXPECT_EQ(std::to_string(c.result) + " " + std::to_string(c.upToDate),
              std::to_string(rc) + " " + std::to_string(upToDate));
    if (nullptr != c.logged) {
        EXPECT_TRUE(enctest::Logged(text, c.logged)) << text;
    }
}

// Revisions are compared as hexadecimal numbers, so "0209" and "209" both equal 0x209, and "020a"
// is a different one. With 0403 first, the answer 0 is settled before the missing second revision
// can turn it into -1. When an expander at its target comes before an unreadable one, the call
// fails and upToDate stays untouched.
INSTANTIATE_TEST_SUITE_P(Revisions, FirmwareUpToDate, ::testing::Values(
    FwCase{"AllAtTarget", {"0209", "209"}, {}, 0, 1, nullptr},
    FwCase{"SecondBehind", {"0209", "0208"}, {}, 0, 0, nullptr},
    FwCase{"AheadOfTheTarget", {"020a"}, {}, 0, 0, nullptr},  // only the target itself is up to date
    FwCase{"FirstBehindStopsBeforeAnUnreadableSecond", {"0403", nullptr}, {}, 0, 0, nullptr},
    FwCase{"NoTargetRunsAnything", {"0001"}, {ORBA_EXPANDER_ID_QK4852sas}, 0, 1, nullptr},
    FwCase{"MissingRevision", {nullptr}, {}, -1, -7,
           "Failed to get firmware version from sysfs 500e004aaaaaaa3f"},
    FwCase{"FailureAfterAnUpToDateExpanderWritesNothing", {"0209", nullptr}, {}, -1, -7,
           "Failed to get firmware version from sysfs 500e004aaaaaaa40"},
    FwCase{"ModelWithoutRow", {"0209"}, {99}, -1, -7, "Failed to get model spec: 99"}));

TEST(FirmwareUpToDateRecord, TheRevisionAfterADownloadIsReadAgain)
{
    // The fake takes the image and the kernel shows the new revision: the next test sees it, and a
    // revision the kernel cannot show any more fails the test instead of passing it.
    testsupport::SysTree sys;
    enctest::PlantExpander(sys, "expander-0:0", kAddress, "0208");
    ENCLOSURE_INFO *pInfo = nullptr;
    ASSERT_EQ(0, ORBAEnclosureInfoInit(&pInfo, ORBA_QK4925sas));
    std::unique_ptr<ENCLOSURE_INFO, void (*)(ENCLOSURE_INFO *)> owner{pInfo, ORBAEnclosureInfoFree};
    // The address is left at 0 here. The revision is still found, since its file lies under the
    // expander's name.
    pInfo->expanderInfoList = static_cast<EXPANDER_INFO_LIST *>(calloc(1, sizeof(EXPANDER_INFO_LIST)));
    snprintf(pInfo->expanderInfoList->szExpanderName, sizeof pInfo->expanderInfoList->szExpanderName, "expander-0:0");
    pInfo->expanderInfoList->expanderID = ORBA_EXPANDER_ID_QK4925sas;
    pInfo->expanderInfoList->master = TRUE;
    int upToDate = -7;
    ASSERT_EQ(0, ORBAEnclosureFirmwareIsUpToDate(pInfo, &upToDate));
    EXPECT_EQ(0, upToDate);
    sys.Attr("/sys/class/sas_expander/expander-0:0/product_rev", "0209");
    // Nothing in the record changed since the last call, only the file, so the answer can turn to
    // 1 only if the file is read again.
    ASSERT_EQ(0, ORBAEnclosureFirmwareIsUpToDate(pInfo, &upToDate));
    EXPECT_EQ(1, upToDate);
    sys.Remove("/sys/class/sas_expander/expander-0:0/product_rev");
    // Set back because it holds 1 from the call before, which would look like an answer of the
    // failing call.
    upToDate = -7;
    testsupport::LogCapture log;
    EXPECT_EQ(-1, ORBAEnclosureFirmwareIsUpToDate(pInfo, &upToDate));
    EXPECT_EQ(-7, upToDate);
    EXPECT_TRUE(enctest::Logged(log.Take(), "Unable to retrieve file /sys/class/sas_expander/expander-0:0/product_rev"));
}

TEST(FirmwareUpToDateRecord, PseudoEnclosureAndMissingExpanders)
{
    testsupport::LogCapture log;
    ENCLOSURE_INFO *pInfo = nullptr;
    ASSERT_EQ(0, ORBAEnclosureInfoInit(&pInfo, ORBA_QK4925sas));
    pInfo->enclosureUnique = 0x500e004aaaaaaa3fULL;
    int upToDate = -7;
    // Without expanders there is nothing to compare, and this is an error and not a pass. upToDate
    // keeps its -7.
    EXPECT_EQ(-1, ORBAEnclosureFirmwareIsUpToDate(pInfo, &upToDate));
    EXPECT_EQ(-7, upToDate);
    // The flag is the only change to the record, which still has no expanders. It has to be looked
    // at before the list, or this call would fail like the one above.
    pInfo->blPseudoEnc = TRUE;
    EXPECT_EQ(0, ORBAEnclosureFirmwareIsUpToDate(pInfo, &upToDate)) << "the host itself needs no expander";
    EXPECT_EQ(1, upToDate);
    EXPECT_EQ(-1, ORBAEnclosureFirmwareIsUpToDate(nullptr, &upToDate));
    EXPECT_EQ(-1, ORBAEnclosureFirmwareIsUpToDate(pInfo, nullptr));
    ORBAEnclosureInfoFree(pInfo);
    std::string text = log.Take();
    // The log prints the identity in decimal: 0x500e004aaaaaaa3f is 5768548493399075391.
    EXPECT_NE(std::string::npos, text.find("There's no expanderInfoList: 5768548493399075391")) << text;
    EXPECT_NE(std::string::npos, text.find("Bad parameter")) << text;
}

}  // namespace
