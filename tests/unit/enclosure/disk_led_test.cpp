// Disk LEDs of enclosure records: the SES path through an expander's map and the scripted SES device,
// the host path through the scripted /dev/sas<n> nodes, the handlers the public calls go through,
// the alternate-green models and the two ways the all-slot forms treat a failing slot.
#include "dev/sg_dev_testing.h"
#include "enclosure/disk_led.h"
#include "enclosure/enclosure_info.h"
#include "tests/fakes/fake_hba_led.h"
#include "tests/fakes/fake_scsi_dev.h"
#include "tests/unit/support/error_state.h"
#include "tests/unit/support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::array<uint8_t, 4>;

// Lets the unique_ptr release a record through the library's own free function, so a test that
// ends early on an assertion still gives it back.
struct InfoFree {
    void operator()(ENCLOSURE_INFO *p) const { ORBAEnclosureInfoFree(p); }
};
using Info = std::unique_ptr<ENCLOSURE_INFO, InfoFree>;

// A record of the model whose expanders' SES devices are the given sg nodes, of expander model id.
Info Record(int model, std::vector<std::pair<const char *, int>> expanders = {})
{
    ENCLOSURE_INFO *p = nullptr;
    EXPECT_EQ(0, ORBAEnclosureInfoInit(&p, static_cast<ORBA_SAS_ENC_MODEL_ID>(model)));
    // Points at the link to fill next, first the record's own and then each node's pNext. The list
    // therefore keeps the order of the argument, which the test of the first matching expander
    // depends on.
    EXPANDER_INFO_LIST **ppTail = &p->expanderInfoList;
    for (auto [szSg, id] : expanders) {
        // The zeroed node has a null pNext, which ends the list if no further node follows.
        auto *pExp = static_cast<EXPANDER_INFO_LIST *>(calloc(1, sizeof(EXPANDER_INFO_LIST)));
        // The node name is kept without its directory: "sg3" here is the device scripted as
        // "/dev/sg3", and the log of a failed call shows the full path.
        snprintf(pExp->szExpanderDevNode, sizeof pExp->szExpanderDevNode, "%s", szSg);
        pExp->expanderID = id;
        *ppTail = pExp;
        ppTail = &pExp->pNext;
    }
    return Info{p};
}

fake_scsi::Device &SlotDevice(const char *szNode, int slots)
{
    fake_scsi::Device &d = fake_scsi::AddSes(szNode);
    // The group Leds() reads as ses[0]. Each element starts with no LED bit set, so an untouched
    // slot reads -1.
    d.ses.push_back({0x17, std::vector<Bytes>(slots, Bytes{0x01, 0, 0, 0})});
    return d;
}

// The SES LED value each array element shows (-1: none of the LED bits).
std::vector<int> Leds(const fake_scsi::Device &d)
{
    std::vector<int> leds;
    for (const Bytes &e : d.ses[0].elements) {
        // The order of the checks matters. Usual green leaves 0x42 in byte 2 and alternate green
        // leaves 0x40, so 0x02 has to be looked at before 0x40, or both would read as 3.
        leds.push_back((e[3] & 0x20) ? 2 : (e[2] & 0x02) ? 1 : (e[2] & 0x40) ? 3 : -1);
    }
    return leds;
}

int SendCount()
{
    int n = 0;
    for (const fake_scsi::Command &c : fake_scsi::Commands()) {
        // The comparison adds 1 for a match and 0 otherwise, so reads of the device's pages don't
        // count as LED changes.
        n += "send_diag" == c.call;
    }
    return n;
}

class DiskLed : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_scsi::Reset();
        fake_scsi::RequireNode(false);
    }
    void TearDown() override { fake_scsi::Uninstall(); }
};

// The element an SES LED lands on is the slot's entry in the expander model's disk-order map.
struct OrderCase {
    int expander;
    int order;
    // Counted from 1 like the order, so element 5 is elements[4] in the fake; -1 means the map has
    // no place for the slot.
    int element;
};

// The cases cover both ends of the lookup: orders below 1, orders just past the last slot, and
// expander ids without a map. On QB36284kbp slot 10 is element 12, so a slot number can't stand in
// for its element number.
TEST(DiskOrder, TheSlotsEntryInTheExpandersMap)
{
    const OrderCase cases[] = {
        {ORBA_EXPANDER_ID_QB36284kbp, 1, 1},  {ORBA_EXPANDER_ID_QB36284kbp, 4, 5},   // a cache slot sits before 4
        {ORBA_EXPANDER_ID_QB36284kbp, 10, 12}, {ORBA_EXPANDER_ID_QB36284kbp, 11, -1},
        {ORBA_EXPANDER_ID_QK7583sas, 24, 24}, {ORBA_EXPANDER_ID_QK4925sas, 13, -1},
        {ORBA_EXPANDER_ID_PN8390_SLAVE1, 12, 12}, {ORBA_EXPANDER_ID_PN8390_SLAVE1, 13, -1},
        {ORBA_EXPANDER_ID_PN8390_SLAVE1, -6, -1},  // the map's unused entries hold 0
        {ORBA_EXPANDER_ID_QK4925sas, 0, -1},  {ORBA_EXPANDER_ID_UNKNOWN, 1, -1},   {99, 1, -1},
    };
    for (const OrderCase &c : cases) {
        EXPECT_EQ(c.element, ORBAEnclosureDiskOrderToArrayElementIndex(static_cast<ORBA_SAS_EXPANDER_MODEL_ID>(c.expander),
                                                                       c.order))
            << c.expander << " order " << c.order;
    }
}

// ORBA_DISK_LED → SES value: off 0, green 1 (3 on the alternate-green path), orange 2; blinking
// has no SES value. Slot 5 starts with every LED bit set, so each value leaves its own bytes.
struct SesLedCase {
    int led;
    int altGreen;
    // False for a state without an SES value: the call fails and bytes 2 and 3 keep their starting
    // 0x42 and 0x20.
    bool blSent;
    uint8_t byte2, byte3;  // slot 5 afterwards
};

// Starting from all bits set shows that a value also clears the bits of the others: orange leaves
// 0x00 and 0x20, alternate green leaves only 0x40. The alternate flag changes green alone; orange
// gives the same bytes with and without it.
TEST_F(DiskLed, SesValuesOfTheLedStates)
{
    const SesLedCase cases[] = {{DISK_LED_OFF, 0, true, 0x00, 0x00},          {DISK_LED_GREEN_SOLID, 0, true, 0x42, 0x00},
                                {DISK_LED_GREEN_SOLID, 1, true, 0x40, 0x00},  {DISK_LED_ORANGE_SOLID, 0, true, 0x00, 0x20},
                                {DISK_LED_ORANGE_SOLID, 1, true, 0x00, 0x20}, {DISK_LED_ORANGE_BLINK, 0, false, 0x42, 0x20},
                                {DISK_LED_GREEN_BLINK, 1, false, 0x42, 0x20}, {7, 0, false, 0x42, 0x20}};
    for (const SesLedCase &c : cases) {
        // Starting over for each case keeps the command list to that case; the checks for exactly
        // one send and for no command at all need this.
        fake_scsi::Reset();
        fake_scsi::RequireNode(false);
        fake_scsi::Device &d = SlotDevice("/dev/sg3", 12);
        d.ses[0].elements[4] = {0x01, 0x00, 0x42, 0x20};
        Info info = Record(ORBA_QK4925sas, {{"sg3", ORBA_EXPANDER_ID_QK4925sas}});
        testsupport::LogCapture log;
        int rc = ORBAEnclosureDiskLedSetBySES(info.get(), 5, static_cast<ORBA_DISK_LED>(c.led), c.altGreen);
        std::string text = log.Take();
        EXPECT_EQ(c.blSent ? 0 : -1, rc) << c.led;
        EXPECT_EQ((Bytes{0x01, 0x00, c.byte2, c.byte3}), d.ses[0].elements[4]) << c.led << " alt " << c.altGreen;
        if (!c.blSent) {
            EXPECT_NE(std::string::npos, text.find("Invalid arg:" + std::to_string(c.led) + "[0x")) << text;
            EXPECT_TRUE(fake_scsi::Commands().empty()) << "refused before the device is opened";
            continue;
        }
        EXPECT_EQ(1, SendCount());
        std::vector<int> others = Leds(d);
        // Slot 5 is at index 4; with it taken out, the eleven slots left must all still read -1.
        others.erase(others.begin() + 4);
        EXPECT_EQ(std::vector<int>(11, -1), others) << "only slot 5 changes";
    }
}

// Slot 12 is in both maps and goes to the expander listed first. Slot 13 is past the first map's
// twelve slots and falls to the second, and slot 25 is in neither, so the call fails.
TEST_F(DiskLed, TheFirstExpanderWhoseMapHasTheSlotGetsIt)
{
    fake_scsi::Device &first = SlotDevice("/dev/sg3", 12);
    fake_scsi::Device &second = SlotDevice("/dev/sg4", 24);
    Info info = Record(ORBA_QK7583sas, {{"sg3", ORBA_EXPANDER_ID_QK4925sas}, {"sg4", ORBA_EXPANDER_ID_QK7583sas}});
    EXPECT_EQ(0, ORBASetEncDisksBySES(info.get(), 12, DISK_LED_ORANGE_SOLID));
    EXPECT_EQ(0, ORBASetEncDisksBySES(info.get(), 13, DISK_LED_ORANGE_SOLID));
    EXPECT_EQ(2, Leds(first)[11]);
    EXPECT_EQ(-1, Leds(second)[11]) << "slot 12 went to the first expander only";
    EXPECT_EQ(2, Leds(second)[12]);
    testsupport::LogCapture log;
    EXPECT_EQ(-1, ORBASetEncDisksBySES(info.get(), 25, DISK_LED_GREEN_SOLID));
    Info bare = Record(ORBA_QK4925sas);
    EXPECT_EQ(-1, ORBASetEncDisksBySES(bare.get(), 1, DISK_LED_GREEN_SOLID)) << "no expander at all";
    std::string text = log.Take();
    EXPECT_NE(std::string::npos,
              text.find("ORBAEnclosureDiskOrderToArrayElementIndex() faied to get corresponding sesElement of disk:25"))
        << text;
    // A second capture, so the text checked below belongs to the missing device alone.
    testsupport::LogCapture gone;
    // No device is scripted as /dev/sg7: the map has slot 2, but the SES call itself fails, unlike
    // the cases above, where no element is found.
    Info missing = Record(ORBA_QK4925sas, {{"sg7", ORBA_EXPANDER_ID_QK4925sas}});
    EXPECT_EQ(-1, ORBASetEncDisksBySES(missing.get(), 2, DISK_LED_GREEN_SOLID));
    text = gone.Take();
    EXPECT_NE(std::string::npos, text.find("ORBASESDiskLedSet() failed. path:/dev/sg7 order:2, status:-1[0x")) << text;
}

// Every model gets the same expander and slot, so a difference in the value sent can only come
// from the model. The plain form must send 1 for all of them; only the ForModel form may send 3.
TEST_F(DiskLed, AlternateGreenModelsSendThreeThroughTheForModelForms)
{
    // The model ids expected to take alternate green. The loop runs over every id below the
    // maximum, so a change to the library's choice has to be matched here.
    const std::vector<int> alternate = {9, 10, 11, 22, 24, 25, 26};
    for (int model = 1; model < ORBA_SAS_MODEL_ID_MAX; ++model) {
        ENCLOSURE_INFO *p = nullptr;
        if (0 != ORBAEnclosureInfoInit(&p, static_cast<ORBA_SAS_ENC_MODEL_ID>(model))) {
            // Where the init refuses the model, a zeroed record carrying just the id takes its
            // place, so the choice of green is checked for that id too.
            p = static_cast<ENCLOSURE_INFO *>(calloc(1, sizeof(ENCLOSURE_INFO)));  // a model without a row
            p->modelID = model;
        }
        Info info{p};
        auto *pExp = static_cast<EXPANDER_INFO_LIST *>(calloc(1, sizeof(EXPANDER_INFO_LIST)));
        snprintf(pExp->szExpanderDevNode, sizeof pExp->szExpanderDevNode, "sg3");
        pExp->expanderID = ORBA_EXPANDER_ID_QK4925sas;
        info->expanderInfoList = pExp;
        bool blAlternate = std::find(alternate.begin(), alternate.end(), model) != alternate.end();
        // Form 0 is the ForModel call and form 1 the plain one; each gets a fresh device so the
        // first can't leave its value for the second.
        for (int form = 0; form < 2; ++form) {
            fake_scsi::Reset();
            fake_scsi::RequireNode(false);
            fake_scsi::Device &d = SlotDevice("/dev/sg3", 12);
            int rc = 0 == form ? ORBAEnclosureDiskLedSetBySESForModel(info.get(), 1, DISK_LED_GREEN_SOLID)
                               : ORBASetEncDisksBySES(info.get(), 1, DISK_LED_GREEN_SOLID);
            EXPECT_EQ(0, rc) << model;
            EXPECT_EQ(0 == form && blAlternate ? 3 : 1, Leds(d)[0]) << "model " << model << " form " << form;
        }
    }
}

// The record's handlers, as a test sees them called.
std::vector<std::string> gCalls;
// Returned by both spies. A test sets it to -1 to see whether a handler's failure is passed on or
// ignored.
int gSpyResult = 0;

// Has the signature of the record's per-slot handler and notes the slot and the raw state, so slot
// 3 with state 3 becomes "set 3 3".
int SpySet(ENCLOSURE_INFO *, int order, ORBA_DISK_LED led)
{
    gCalls.push_back("set " + std::to_string(order) + " " + std::to_string(led));
    return gSpyResult;
}

int SpySetAll(ENCLOSURE_INFO *, ORBA_DISK_LED led)
{
    gCalls.push_back("all " + std::to_string(led));
    return gSpyResult;
}

TEST_F(DiskLed, PublicCallsGoThroughTheRecordsHandlers)
{
    // The spies write to globals that outlast a test, so both are put back to a known state first.
    gCalls.clear();
    gSpyResult = 0;
    Info info = Record(ORBA_QK4852sas, {{"sg3", ORBA_EXPANDER_ID_QK4852sas}});
    testsupport::LogCapture log;
    // Record() installs no handlers, and both public calls must then fail with a log line instead
    // of calling through a null pointer.
    EXPECT_EQ(-1, ORBAEnclosureDiskLedSet(info.get(), 1, DISK_LED_GREEN_SOLID));
    EXPECT_EQ(-1, ORBAEnclosureDiskLedSetAll(info.get(), DISK_LED_GREEN_SOLID));
    std::string text = log.Take();
    // The text is matched letter for letter, spelling included, so it can only change together
    // with the library's message.
    EXPECT_NE(std::string::npos, text.find("ORBAEnclosureDiskLedSet null fuction.")) << text;
    EXPECT_NE(std::string::npos, text.find("ORBAEnclosureDiskLedSetAll Null fuction.")) << text;
    info->fpORBASetEncDisks = SpySet;
    info->fpORBASetAllEncDisks = SpySetAll;
    gSpyResult = -1;
    EXPECT_EQ(-1, ORBAEnclosureDiskLedSet(info.get(), 3, DISK_LED_ORANGE_BLINK)) << "the handler's result";
    gSpyResult = 0;
    EXPECT_EQ(0, ORBAEnclosureDiskLedSetAll(info.get(), DISK_LED_OFF));
    // A model with the usual green: the ForModel forms are the handlers.
    EXPECT_EQ(0, ORBAEnclosureDiskLedSetForModel(info.get(), 2, DISK_LED_GREEN_SOLID));
    EXPECT_EQ(0, ORBAEnclosureDiskLedSetAllForModel(info.get(), DISK_LED_GREEN_SOLID));
    // The call whose handler returned -1 is listed as well: the result is passed back after the
    // handler has run.
    EXPECT_EQ((std::vector<std::string>{"set 3 3", "all 0", "set 2 1", "all 1"}), gCalls);
    EXPECT_EQ(0, SendCount());

    // An alternate-green model goes the SES way whatever its handlers are.
    gCalls.clear();
    fake_scsi::Device &d = SlotDevice("/dev/sg3", 12);
    Info unit = Record(ORBA_WK7596, {{"sg3", ORBA_EXPANDER_ID_QK4925sas}});
    // The all-slot form runs to diskMax, and the expander's map ends at slot 12, so the two have
    // to agree for every slot to succeed.
    unit->diskMax = 12;
    unit->fpORBASetEncDisks = SpySet;
    unit->fpORBASetAllEncDisks = SpySetAll;
    EXPECT_EQ(0, ORBAEnclosureDiskLedSetForModel(unit.get(), 2, DISK_LED_GREEN_SOLID));
    EXPECT_EQ(3, Leds(d)[1]);
    EXPECT_EQ(0, ORBAEnclosureDiskLedSetAllForModel(unit.get(), DISK_LED_GREEN_SOLID));
    EXPECT_EQ(std::vector<int>(12, 3), Leds(d));
    // The spies were installed on this record too, so an empty list shows that they were passed
    // over.
    EXPECT_TRUE(gCalls.empty());
}

// Every SEND DIAGNOSTIC reaching the device, as the number of the slot element it selects; slot
// element refused fails.
std::vector<int> gSelected;
// Counted from 1. With -1 nothing is refused, since the selected number is never below 0.
int gRefused = 0;
// The fake's own operations, to which RefusingSendDiag hands each command it lets through.
const ORBA_SG_DEV_OPS *gpFake = nullptr;
ORBA_SG_DEV_OPS gRefusingOps;

// Stands in front of the fake's send: it works out which slot the page selects, notes it, then
// either refuses or passes the page on. A refused page never reaches the fake, so that slot's
// bytes stay as they were.
int RefusingSendDiag(int fd, int stCode, bool pf, void *pParam, int cbParam, bool noisy, int verbose)
{
    const auto *p = static_cast<const uint8_t *>(pParam);
    int selected = 0;
    // The slot elements follow 8 bytes of page header and a 4-byte overall element, 4 bytes each.
    // A page for 12 slots is 60 bytes: k = 11 ends exactly at 60 and is read, k = 12 would need
    // 64. Slot 4 (k = 3) has its select bit in p[24].
    for (int k = 0; 8 + 4 + 4 * k + 4 <= cbParam; ++k) {
        if (p[8 + 4 + 4 * k] & 0x80) {
            selected = k + 1;
        }
    }
    gSelected.push_back(selected);
    if (selected == gRefused) {
        return ORBA_SG_CAT_ILLEGAL_REQ;
    }
    return gpFake->pfnSendDiag(fd, stCode, pf, pParam, cbParam, noisy, verbose);
}

TEST_F(DiskLed, AllSlotsBySesStopAtTheFirstFailingSlot)
{
    fake_scsi::Device &d = SlotDevice("/dev/sg3", 12);
    // Has to be read before the new table is installed; afterwards it would be the refusing table,
    // and RefusingSendDiag would call itself without end.
    gpFake = ORBASgDevOps();
    gRefusingOps = *gpFake;
    gRefusingOps.pfnSendDiag = RefusingSendDiag;
    ORBASgDevOpsInstall(&gRefusingOps);
    gSelected.clear();
    gRefused = 4;
    Info info = Record(ORBA_QK4925sas, {{"sg3", ORBA_EXPANDER_ID_QK4925sas}});
    for (auto fn : {ORBASetAllEncDisksBySES, ORBAEnclosureDiskLedSetAllBySESForModel}) {
        gSelected.clear();
        testsupport::LogCapture log;
        EXPECT_EQ(-1, fn(info.get(), DISK_LED_ORANGE_SOLID));
        std::string text = log.Take();
        EXPECT_NE(std::string::npos, text.find("Set enclosure disk led failed. [0x")) << text;
        std::vector<int> want = {1, 2, 3};
        // Adds 21 entries of value 4, the first try and 20 repeats, after one send for each of
        // slots 1 to 3.
        want.insert(want.end(), 21, 4);
        EXPECT_EQ(want, gSelected) << "slot 4 tried 21 times, slots after it never";
        EXPECT_EQ((std::vector<int>{2, 2, 2, -1, -1, -1, -1, -1, -1, -1, -1, -1}), Leds(d));
    }
    gRefused = -1;
    gSelected.clear();
    EXPECT_EQ(0, ORBAEnclosureDiskLedSetAllBySESForModel(info.get(), DISK_LED_GREEN_SOLID));
    EXPECT_EQ(std::vector<int>(12, 3), Leds(d)) << "every slot of a QK4925sas turns green its own way";
    // One send for each slot: a slot that succeeds is not tried again.
    EXPECT_EQ(12u, gSelected.size());
    // With no slots the loop has nothing to do, and that counts as success.
    info->diskMax = 0;
    gSelected.clear();
    EXPECT_EQ(0, ORBASetAllEncDisksBySES(info.get(), DISK_LED_OFF));
    EXPECT_TRUE(gSelected.empty());
}

// ---- the host path

constexpr int kHeadDisks = 12;

Info Head()
{
    Info info = Record(ORBA_BL8390);
    EXPECT_EQ(kHeadDisks, info->diskMax);
    // The flag is set before the handlers are chosen, as the tests below expect the public calls
    // on this record to reach the /dev/sas nodes.
    info->blPseudoEnc = TRUE;
    ORBAEnclosureDiskLedHandlersSet(info.get());
    // Slot n is entry n - 1, and its number names the node: slot 1 is /dev/sas5 and slot 12 is
    // /dev/sas9. A 0 is an empty slot.
    const int disks[kHeadDisks] = {5, 0, 7, 8, 0, 0, 0, 0, 0, 0, 0, 9};
    memcpy(info->diskId, disks, sizeof disks);
    return info;
}

TEST(HostLed, TheSlotMustBeOneOfTheRecordsSlots)
{
    FakeHbaLeds fake({{"/dev/sas5"}, {"/dev/sas7"}, {"/dev/sas8"}, {"/dev/sas9"}});
    Info info = Head();
    struct {
        int order;
        int rc;
        int error;
    } bounds[] = {{0, -1, OLIBC_ERR_BAD_PARAMETER}, {1, 0, 0}, {kHeadDisks, 0, 0},
                  {kHeadDisks + 1, -1, OLIBC_ERR_BAD_PARAMETER}, {-5, -1, OLIBC_ERR_BAD_PARAMETER}};
    for (const auto &b : bounds) {
        // The last error outlasts a call, so without this a refused case would leave its error for
        // the good one after it.
        testsupport::ClearError();
        EXPECT_EQ(b.rc, ORBASetEncDisksByHost(info.get(), b.order, DISK_LED_GREEN_SOLID)) << b.order;
        EXPECT_EQ(b.error, OLIBCErrGet()) << b.order;
    }
    // Only slots 1 and 12 show up: the three orders out of range were refused before any node was
    // opened.
    EXPECT_EQ((std::vector<std::string>{"open /dev/sas5 rw", "led /dev/sas5 1", "close /dev/sas5",
                                        "open /dev/sas9 rw", "led /dev/sas9 1", "close /dev/sas9"}),
              fake.Calls());
    EXPECT_EQ(0, ORBASetEncDisksByHost(info.get(), 2, DISK_LED_GREEN_SOLID)) << "an empty slot";
    EXPECT_EQ(6u, fake.Calls().size()) << "an empty slot opens nothing";
    // Kept aside and put back below, so the table is still released with the record.
    int *pDisks = info->diskId;
    info->diskId = nullptr;
    EXPECT_EQ(-1, ORBASetEncDisksByHost(info.get(), 1, DISK_LED_GREEN_SOLID)) << "a record without a disk table";
    info->diskId = pDisks;
}

TEST(HostLed, TheStateGoesToTheIoctlUntranslated)
{
    // After the path come the LED's starting value, the error for open and the error for the
    // ioctl: sas7 can't be opened, while sas8 opens and then fails.
    FakeHbaLeds fake({{"/dev/sas5"}, {"/dev/sas7", -1, EACCES}, {"/dev/sas8", -1, 0, EINVAL}});
    Info info = Head();
    // Blinking states are included: the host path hands them on as they are, where the SES path
    // refuses them.
    for (int led = DISK_LED_OFF; led <= DISK_LED_GREEN_BLINK; ++led) {
        EXPECT_EQ(0, ORBAEnclosureDiskLedSet(info.get(), 1, static_cast<ORBA_DISK_LED>(led)));
        EXPECT_EQ(led, fake.Node("/dev/sas5")->led);
    }
    testsupport::LogCapture log;
    EXPECT_EQ(-1, ORBASetEncDisksByHost(info.get(), 3, DISK_LED_ORANGE_BLINK));
    EXPECT_EQ(-1, ORBASetEncDisksByHost(info.get(), 4, DISK_LED_ORANGE_BLINK));
    std::string text = log.Take();
    EXPECT_NE(std::string::npos, text.find("Fail to open  /dev/sas7")) << text;
    EXPECT_NE(std::string::npos, text.find("ioctl fail on /dev/sas8 status:-1")) << text;
    // Covers the failing ioctl on sas8 as well, where the node was already open when the call gave
    // up.
    EXPECT_EQ(0, fake.OpenCount()) << "every node opened was closed";
}

TEST(HostLed, AllSlotsGoOnPastAFailingSlot)
{
    // Slot 1 sas5, slot 2 empty, slot 3 sas7 failing, slot 4 sas8, slot 12 sas9.
    FakeHbaLeds fake({{"/dev/sas5"}, {"/dev/sas7", -1, 0, EIO}, {"/dev/sas8"}, {"/dev/sas9"}});
    Info info = Head();
    testsupport::LogCapture log;
    // The result is 0 although slot 3 failed; that failure shows only in the log line checked
    // below.
    EXPECT_EQ(0, ORBAEnclosureDiskLedSetAll(info.get(), DISK_LED_ORANGE_BLINK));
    std::string text = log.Take();
    EXPECT_NE(std::string::npos, text.find("/dev/sas7 order:3 led:3")) << text;
    for (const char *szNode : {"/dev/sas5", "/dev/sas8", "/dev/sas9"}) {
        EXPECT_EQ(DISK_LED_ORANGE_BLINK, fake.Node(szNode)->led) << szNode;
    }
    // The last call is the close of sas9, so the one before it is its LED: the walk got to slot
    // 12.
    EXPECT_EQ(std::string("led /dev/sas9 3"), fake.Calls()[fake.Calls().size() - 2]);
    // The slots go through the record's per-slot handler.
    gCalls.clear();
    gSpyResult = -1;
    info->fpORBASetEncDisks = SpySet;
    EXPECT_EQ(0, ORBASetAllEncDisksByHost(info.get(), DISK_LED_OFF));
    // Empty slots are skipped before the handler is called, so only 1, 3, 4 and 12 appear, and the
    // -1 returned for each neither stops the walk nor changes the result.
    EXPECT_EQ((std::vector<std::string>{"set 1 0", "set 3 0", "set 4 0", "set 12 0"}), gCalls);
}

TEST(DiskLedArguments, ANullEnclosureIsABadParameter)
{
    using SetFn = int (*)(ENCLOSURE_INFO *, int, ORBA_DISK_LED);
    using AllFn = int (*)(ENCLOSURE_INFO *, ORBA_DISK_LED);
    for (SetFn fn : {ORBAEnclosureDiskLedSet, ORBASetEncDisksBySES, ORBAEnclosureDiskLedSetBySESForModel,
                     ORBAEnclosureDiskLedSetForModel, ORBASetEncDisksByHost}) {
        // Cleared before each function, so an error left by the previous one can't pass for its
        // own.
        testsupport::ClearError();
        EXPECT_EQ(-1, fn(nullptr, 1, DISK_LED_GREEN_SOLID));
        EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    }
    for (AllFn fn : {ORBAEnclosureDiskLedSetAll, ORBASetAllEncDisksBySES, ORBAEnclosureDiskLedSetAllBySESForModel,
                     ORBAEnclosureDiskLedSetAllForModel, ORBASetAllEncDisksByHost}) {
        testsupport::ClearError();
        EXPECT_EQ(-1, fn(nullptr, DISK_LED_GREEN_SOLID));
        EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    }
    testsupport::ClearError();
    // Takes a fourth argument and so doesn't fit the function type of the first list; it is
    // checked by itself.
    EXPECT_EQ(-1, ORBAEnclosureDiskLedSetBySES(nullptr, 1, DISK_LED_GREEN_SOLID, 0));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
}

}  // namespace
