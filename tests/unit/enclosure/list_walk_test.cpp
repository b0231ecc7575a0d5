// The list's head and the walk down the cabling over records built in memory, and the fill steps of
// the enumeration where they need no /sys (bad arguments, expanders that cannot be asked) or only a
// few entries of a fixture /sys (the port links an expander reports).
#include "enclosure/discovery.h"
#include "enclosure/enclosure_list.h"
#include "enclosure/sysfs_info.h"
#include "tests/fakes/fake_expander.h"
#include "tests/unit/enclosure/sys_fixture.h"
#include "tests/unit/support/error_state.h"
#include "tests/unit/support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/error.h"

namespace {

using ListOwner = std::unique_ptr<ENCLOSURE_LIST, void (*)(ENCLOSURE_LIST *)>;

// A list of records of these models in this order (0: a node without record); identities 1, 2, ...
ListOwner Records(const std::vector<int> &models)
{
    // ppTail always points at the link to fill next, first the head pointer and then the last
    // node's pNext, so nodes stand in the order of the models. The identity counts up for a node
    // without record too: in {0, ORBA_QK4925sas} the second node gets identity 2, so identity n is
    // found with Nth(list, n - 1).
    ENCLOSURE_LIST *pFirst = nullptr;
    ENCLOSURE_LIST **ppTail = &pFirst;
    unsigned long long unique = 0;
    for (int model : models) {
        ENCLOSURE_LIST *pNode = nullptr;
        EXPECT_EQ(0, ORBAEnclosureListInit(&pNode));
        ++unique;
        if (0 != model) {
            EXPECT_EQ(0, ORBAEnclosureInfoInit(&pNode->pEncInfo, static_cast<ORBA_SAS_ENC_MODEL_ID>(model)));
            pNode->pEncInfo->enclosureUnique = unique;
        }
        *ppTail = pNode;
        ppTail = &pNode->pNext;
    }
    // The owner frees the whole chain when it leaves scope, also when an ASSERT returns early from
    // a test.
    return ListOwner{pFirst, ORBAEnclosureListFree};
}

// Counts from 0 and does not look for the end of the list, so n must be smaller than the number of
// nodes. The pointer is borrowed: the list still owns the node.
ENCLOSURE_LIST *Nth(const ListOwner &list, int n)
{
    ENCLOSURE_LIST *p = list.get();
    while (0 < n--) {
        p = p->pNext;
    }
    return p;
}

// Writes one end of a cable only. The far record is not touched, so a test that needs both
// directions calls this twice, once per side. A second call for the same port replaces the first
// one. The node must have a record.
void Cable(ENCLOSURE_LIST *pNode, int port, int local, unsigned long long target, int targetType, int usage = 1)
{
    WIDEPORT_INFO &w = pNode->pEncInfo->widePortInfo[port];
    w.localPortType = local;
    w.targetUnique = target;
    w.targetPortType = targetType;
    w.targetPhyUsage = usage;
}

TEST(EncHead, TheInternalRecordOrTheOneCabledToAHostPort)
{
    testsupport::LogCapture log;
    EXPECT_EQ(nullptr, EncHeadGet(nullptr));

    // An expansion unit whose ports are untouched (usage 0 but no far end) is no head.
    ListOwner units = Records({0, ORBA_QK4925sas, ORBA_QK4925sas});
    EXPECT_EQ(nullptr, EncHeadGet(units.get()));
    // The two cablings of this port differ in nothing but the usage of the far phy. The unit is
    // the head with ORBA_SAS_PHY_HOSTPORT and no longer with ORBA_SAS_PHY_WIDE_PORT1, so the usage
    // decides. No record has the identity 0x5006, so the far end need not be in the list.
    Cable(Nth(units, 2), 1, ORBA_SAS_UPLINK, 0x5006, ORBA_SAS_DOWNLINK, ORBA_SAS_PHY_HOSTPORT);
    EXPECT_EQ(Nth(units, 2), EncHeadGet(units.get())) << "a node without record is passed over";
    Cable(Nth(units, 2), 1, ORBA_SAS_UPLINK, 0x5006, ORBA_SAS_DOWNLINK, ORBA_SAS_PHY_WIDE_PORT1);
    EXPECT_EQ(nullptr, EncHeadGet(units.get())) << "cabled to another expander's wide port";

    ListOwner withHost = Records({ORBA_QK4925sas, ORBA_BL8390});
    // Nothing is cabled here and the record stands second, so neither a cable nor the place in the
    // list makes it the head.
    EXPECT_EQ(Nth(withHost, 1), EncHeadGet(withHost.get()));
    // The line comes from the call with a null list at the top. The capture has been open since
    // then, so its text is still there.
    EXPECT_NE(std::string::npos, log.Take().find("Error parameter for EncHeadGet()"));
}

TEST(EncListNext, FollowsTheFirstDownlinkCabledToAnUplink)
{
    // host(1) -> unit(2) -> unit(3); unit 4 is in the list but cabled nowhere.
    ListOwner list = Records({ORBA_BL8390, ORBA_QK4925sas, ORBA_QK4925sas, ORBA_QK4925sas});
    ENCLOSURE_LIST *pHost = Nth(list, 0);
    Cable(pHost, 0, ORBA_SAS_DOWNLINK, 2, ORBA_SAS_UPLINK);
    // Port 0 of unit 2 points back to the host. The walk has to pass over this uplink and take
    // port 1, or it would never get to unit 3.
    Cable(Nth(list, 1), 0, ORBA_SAS_UPLINK, 1, ORBA_SAS_DOWNLINK, ORBA_SAS_PHY_HOSTPORT);
    Cable(Nth(list, 1), 1, ORBA_SAS_DOWNLINK, 3, ORBA_SAS_UPLINK);
    Cable(Nth(list, 2), 0, ORBA_SAS_UPLINK, 2, ORBA_SAS_DOWNLINK);

    std::vector<unsigned long long> walk;
    // The limit of 8 ends the loop should the walk ever go round in a circle. The expected walk
    // stops by itself after three records, because unit 3 has just an uplink.
    for (ENCLOSURE_LIST *p = pHost; nullptr != p && walk.size() < 8; p = EncListNextGet(list.get(), p, pHost)) {
        walk.push_back(p->pEncInfo->enclosureUnique);
    }
    // The extra parentheses keep the macro from taking the commas inside the braces as separators
    // between its arguments.
    EXPECT_EQ((std::vector<unsigned long long>{1, 2, 3}), walk);

    // A downlink whose far end is another downlink, or a far end the list does not hold, leads nowhere.
    Cable(Nth(list, 2), 1, ORBA_SAS_DOWNLINK, 4, ORBA_SAS_DOWNLINK);
    // Identity 4 is in the list, so the type of the far port is what stops the walk here.
    EXPECT_EQ(nullptr, EncListNextGet(list.get(), Nth(list, 2), pHost));
    Cable(Nth(list, 2), 1, ORBA_SAS_DOWNLINK, 0x77, ORBA_SAS_UPLINK);
    // Now the port types fit, but no record has the identity 0x77.
    EXPECT_EQ(nullptr, EncListNextGet(list.get(), Nth(list, 2), pHost));
    Cable(Nth(list, 2), 1, ORBA_SAS_UNKNOWN_LINK, 4, ORBA_SAS_UPLINK);
    EXPECT_EQ(nullptr, EncListNextGet(list.get(), Nth(list, 2), pHost)) << "the local side must be a downlink";
    // The first qualifying port wins.
    Cable(pHost, 0, ORBA_SAS_DOWNLINK, 4, ORBA_SAS_UPLINK);
    // Port 0 of the host was cabled to unit 2 before and now names identity 4. The next node is
    // looked up by identity, so the last node of the list is reached directly, past units 2 and 3.
    EXPECT_EQ(Nth(list, 3), EncListNextGet(list.get(), pHost, pHost));
}

TEST(EncListNext, BadArguments)
{
    ListOwner list = Records({ORBA_BL8390, 0});
    testsupport::LogCapture log;
    EXPECT_EQ(nullptr, EncListNextGet(nullptr, list.get(), list.get()));
    std::string quiet = log.Take();
    // Looks for the function's name instead of an empty text, so log lines from elsewhere do not
    // fail the test.
    EXPECT_EQ(std::string::npos, quiet.find("EncListNextGet")) << "a NULL list is no error: " << quiet;
    testsupport::LogCapture log2;
    EXPECT_EQ(nullptr, EncListNextGet(list.get(), nullptr, list.get()));
    EXPECT_EQ(nullptr, EncListNextGet(list.get(), Nth(list, 1), list.get()));
    std::string text = log2.Take();
    size_t first = text.find("Error parameter for EncListNextGet().");
    // This must stop the test when nothing was found: npos + 1 wraps to 0, and the search below
    // would start over from the beginning.
    ASSERT_NE(std::string::npos, first) << text;
    // Two calls were refused, one for a null node and one for a node without record. Searching on
    // from behind the first hit proves that both of them logged; a single line would not be
    // enough.
    EXPECT_NE(std::string::npos, text.find("Error parameter for EncListNextGet().", first + 1)) << text;
}

// ---- fill steps without /sys ----------------------------------------------------------------

TEST(ExpanderInfo, RefusesBadNamesAndAnExpanderWithoutSesDevice)
{
    EXPANDER_INFO_LIST node{};
    for (const char *szName : {"../../etc", "", "a/b"}) {
        // Cleared for each name, so that an error code left by the name before cannot satisfy the
        // check.
        testsupport::ClearError();
        EXPECT_EQ(-1, ORBAEnclosureExpanderInfoGet(szName, &node, TRUE)) << szName;
        EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet()) << szName;
    }
    EXPECT_EQ(-1, ORBAEnclosureExpanderInfoGet(nullptr, &node, TRUE));
    EXPECT_EQ(-1, ORBAEnclosureExpanderInfoGet("expander-0:0", nullptr, TRUE));
    testsupport::LogCapture log;
    // This name is well formed and passes the check of names. The call fails one step later, when
    // no device node is found for it, and that is the step the log line names.
    EXPECT_EQ(-1, ORBAEnclosureExpanderInfoGet("expander-9:9", &node, FALSE));
    EXPECT_NE(std::string::npos, log.Take().find("ORBASESExpanderDevNodeGet() failed. expandername:expander-9:9"));
}

TEST(InfoGet, AnExpanderThatCannotBeAskedMarksTheListNotReady)
{
    EXPECT_EQ(-1, ORBAEnclosureInfoGet(nullptr, nullptr));
    ListOwner list = Records({ORBA_BL8390, ORBA_QK4925sas});
    int notReady = 0;
    testsupport::ClearError();
    EXPECT_EQ(-1, ORBAEnclosureInfoGet(list.get(), nullptr));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    EXPECT_EQ(0, ORBAEnclosureInfoGet(list.get(), &notReady));
    EXPECT_EQ(0, notReady) << "records without expanders ask nothing";

    // calloc leaves the other fields zero. pNext ends the list after this expander, and the
    // address stays 0, which is the address the expected log line shows.
    auto *pExp = static_cast<EXPANDER_INFO_LIST *>(calloc(1, sizeof(EXPANDER_INFO_LIST)));
    snprintf(pExp->szExpanderName, sizeof pExp->szExpanderName, "expander-0:0");
    pExp->expanderID = ORBA_EXPANDER_ID_QK4925sas;
    pExp->master = TRUE;
    Nth(list, 1)->pEncInfo->expanderInfoList = pExp;
    testsupport::LogCapture log;
    // The return value stays 0 although the expander could not be asked. Such a failure is
    // reported through notReady alone, so a caller has to look at both.
    EXPECT_EQ(0, ORBAEnclosureInfoGet(list.get(), &notReady));
    EXPECT_EQ(1, notReady);
    EXPECT_NE(std::string::npos, log.Take().find("ORBASMPExpanderPhyEnum() failed. ExpanderAddress:0[0x"));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ORBA_SAS_UNKNOWN_LINK, Nth(list, 1)->pEncInfo->widePortInfo[i].localPortType);
    }
}

TEST(PseudoEncInfo, NullOutIsRefused)
{
    testsupport::ClearError();
    EXPECT_EQ(-1, ORBAEnclosurePseudoEncInfoGet(nullptr));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
}

// ---- port links an expander reports, on a private /sys --------------------------------------

constexpr unsigned long long kUnit = 0x500e004aaaaaaa3fULL;
// Two more units in /sys that an uplink may reach.
constexpr unsigned long long kUnitB = 0x500e004cccccc03fULL;
constexpr unsigned long long kUnitC = 0x500e004dddddd03fULL;

// One cabling of the unit's uplink and what has to come out of it. In "0/500605b00d6c8a00/2/1 0"
// the far phy's usage is 0, the far end's address follows, its port type is 2, the local port type
// is 1 and the list is ready.
struct LinkCase {
    const char *name;
    std::vector<fake_expander::Phy> uplink;  // what the unit's phys 16..19 (its uplink) see
    const char *port;                        // the uplink as "usage/target/type/local notReady"
    const char *logged;
    const char *platform = nullptr;  // the platform model, which names the units' expander models
};

// GoogleTest finds this overload through the type of its argument and prints the name of a case
// instead of its raw bytes.
void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.name; }

class InfoGetLinks : public ::testing::TestWithParam<LinkCase> {};

TEST_P(InfoGetLinks, TheUplinkTakesTheFarEndOnceOrMarksTheListNotReady)
{
    const LinkCase &c = GetParam();
    testsupport::SysTree sys;
    enctest::PlantExpander(sys, "expander-0:0", kUnit);
    enctest::PlantExpander(sys, "expander-1:0", kUnitB);
    enctest::PlantExpander(sys, "expander-2:0", kUnitC);
    if (nullptr != c.platform) {
        sys.Attr("/proc/sys/kernel/orba_hw_version", c.platform);
    }
    fake_expander::Reset();
    // Three expanders exist in /sys, but just this one gets a fake device that answers. The other
    // two are there to be found by their address.
    fake_expander::Expander &e = fake_expander::Add("sg0", "expander-0:0");
    e.phys.resize(36);
    // Entry i lands on phy 16 + i, so a case with two entries fills phys 16 and 17. The remaining
    // phys keep the fake's defaults.
    for (size_t i = 0; i < c.uplink.size(); ++i) {
        e.phys[16 + i] = c.uplink[i];
    }
    ListOwner list = Records({ORBA_QK4925sas});
    auto *pExp = static_cast<EXPANDER_INFO_LIST *>(calloc(1, sizeof(EXPANDER_INFO_LIST)));
    snprintf(pExp->szExpanderName, sizeof pExp->szExpanderName, "expander-0:0");
    pExp->address = kUnit;
    pExp->expanderID = ORBA_EXPANDER_ID_QK4925sas;
    pExp->master = TRUE;
    list->pEncInfo->expanderInfoList = pExp;
    int notReady = 0;
    testsupport::LogCapture log;
    int rc = ORBAEnclosureInfoGet(list.get(), &notReady);
    const std::string text = log.Take();
    const WIDEPORT_INFO &w = list->pEncInfo->widePortInfo[0];
    char szOut[128];
    snprintf(szOut, sizeof szOut, "%d %d/%llx/%d/%d %d", rc, w.targetPhyUsage, w.targetUnique, w.targetPortType,
             w.localPortType, notReady);
    // The return code must be 0 in every case, also for an illegal linkage, which shows in the
    // trailing notReady.
    EXPECT_EQ(std::string("0 ") + c.port, szOut);
    if (nullptr != c.logged) {
        EXPECT_TRUE(enctest::Logged(text, c.logged)) << text;
    }
}

constexpr unsigned long long kHba = 0x500605b00d6c8a00ULL;

// The phys of one port have to agree on the far end. Two phys that see kHba make a good port; with
// kHba and kHba + 0x100 the first address is kept and notReady becomes 1. The same holds for
// kUnitB and kUnitC. An expander that /sys does not hold leaves the port without a target and also
// sets notReady, while an empty port counts as ready.
INSTANTIATE_TEST_SUITE_P(Uplink, InfoGetLinks, ::testing::Values(
    // A controller the library cannot name (no platform model here) is a host port.
    LinkCase{"UnknownHost", {{1, kHba, 8, 0}, {1, kHba, 9, 0}}, "0/500605b00d6c8a00/2/1 0", nullptr},
    LinkCase{"NothingCabled", {}, "0/0/0/1 0", nullptr},
    LinkCase{"TwoHostsOnOnePort", {{1, kHba, 8, 0}, {1, kHba + 0x100, 9, 0}}, "0/500605b00d6c8a00/2/1 1",
             "bind-4 linkage is illegal.[0x"},
    LinkCase{"TwoUnitsOnOnePort", {{2, kUnitB, 20, 0}, {2, kUnitC, 21, 0}}, "2/500e004cccccc03f/2/1 1",
             "bind-4 linkage is illegal.[0x", "BL8390"},
    LinkCase{"AnExpanderNotInSys", {{2, 0x500e004bbbbbbb3fULL, 20, 0}}, "0/0/0/1 1",
             "Failed to get remote expander's phy spec."}));

TEST(InfoGetPhys, NoUsablePhyOrNoModelRowSkipsTheExpander)
{
    testsupport::SysTree sys;
    enctest::PlantExpander(sys, "expander-0:0", kUnit);
    fake_expander::Reset();
    fake_expander::Expander &e = fake_expander::Add("sg0", "expander-0:0");
    e.phys = {{0, 0, 0, 0x16}};
    testsupport::LogCapture log;
    std::string out;
    // The first round has a known model but no usable phy, the second a usable phy but a model id
    // without a row. The cast gives both elements of the braced list the same type, which the
    // range loop needs.
    for (int id : {static_cast<int>(ORBA_EXPANDER_ID_QK4925sas), 99}) {
        if (99 == id) {
            e.phys = {{1, kHba, 8, 0}};
        }
        ListOwner list = Records({ORBA_QK4925sas});
        auto *pExp = static_cast<EXPANDER_INFO_LIST *>(calloc(1, sizeof(EXPANDER_INFO_LIST)));
        snprintf(pExp->szExpanderName, sizeof pExp->szExpanderName, "expander-0:0");
        pExp->address = kUnit;
        pExp->expanderID = id;
        list->pEncInfo->expanderInfoList = pExp;
        int notReady = 0;
        testsupport::ClearError();
        int rc = ORBAEnclosureInfoGet(list.get(), &notReady);
        out += std::to_string(rc) + " " + std::to_string(notReady);
        // The error code is added for the first round only, so the whole text reads "0 1 code;0
        // 1;".
        out += 99 == id ? std::string(";") : " " + std::to_string(OLIBCErrGet()) + ";";
    }
    const std::string text = log.Take();
    EXPECT_EQ("0 1 " + std::to_string(OLIBC_ERR_BAD_PARAMETER) + ";0 1;", out);
    EXPECT_TRUE(enctest::Logged(text, "Failed to get model spec of 99")) << text;
    EXPECT_TRUE(enctest::Logged(text, "EnclosurePortStatusGet() failed. [0x0D00")) << text;
}

}  // namespace
