// A model's entry of the drive attribute database as a conf: required and optional members, the
// order of the SMART attribute specs and their masks.
#include "hardware/drive_bundle/drive_bundle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_owner.h"
#include "tests/unit/support/log_capture.h"

namespace {

// Turns small JSON texts into drive bundle confs and checks the outcome: 0 with a filled conf, 1
// for a model that is no bundle drive, -1 for a bad entry. Attr and Entry assemble the text; Conf
// parses it and hands the tree to ORBADriveBundleModelConfFromJson. A conf that was made belongs
// to the test, which gives it back through ORBADriveBundleModelConfFree. The last test skips the
// JSON and passes null, zeroed or already filled arguments to the module's functions.
OrbaUniqueJson Json(const std::string &text)
{
    OrbaUniqueJson value = OrbaJsonParseText(text.data(), text.size());
    EXPECT_TRUE(value) << text;
    return value;
}

// The mask goes in as a quoted string, the id and shift as bare numbers, so a spec with a missing
// or wrongly typed member has to be written by hand.
std::string Attr(int id, const char *mask, int shift)
{
    return "{\"id\": " + std::to_string(id) + ", \"mask\": \"" + mask + "\", \"shift\": " + std::to_string(shift) + "}";
}

// extra lands straight after the 7, so it must be empty or begin with its own comma; attrs is a
// member list without braces.
std::string Entry(const std::string &extra, const std::string &attrs)
{
    return "{\"is_bundle\": true, \"bundle_reserve_1\": 7" + extra + ", \"bundle_smart_attrs\": {" + attrs + "}}";
}

const std::string kAllAttrs = "\"avg_erase_count\": " + Attr(173, "ffff", 0) + ", \"power_on_hour\": " +
                              Attr(9, "ff00", 8) + ", \"later_bad_block_count\": " + Attr(5, "FFFFFFFFFFFF", 16);

int Conf(const std::string &text, DRIVE_BUNDLE_MODEL_CONF **ppConf)
{
    // entry is destroyed on return, so the callers read a conf whose JSON tree is already gone.
    OrbaUniqueJson entry = Json(text);
    return ORBADriveBundleModelConfFromJson(entry.get(), ppConf);
}

TEST(DriveBundleConf, ABundleModelGetsItsThreeSpecsLastPushedFirst)
{
    DRIVE_BUNDLE_MODEL_CONF *pConf = nullptr;
    ASSERT_EQ(0, Conf(Entry(", \"bad_block_cnt_thr\": 40", kAllAttrs), &pConf));
    ASSERT_NE(nullptr, pConf);
    EXPECT_EQ(7, pConf->bundleReserve1);
    EXPECT_EQ(40, pConf->badBlockCntThr);
    struct Want {
        int kind, id, shift;
        unsigned long long mask;
    };
    // The reverse of the order in kAllAttrs: each new spec goes to the head of the list, so the
    // one read last comes first.
    std::vector<Want> want = {{DRIVE_BUNDLE_ATTR_LATER_BAD_BLOCK_COUNT, 5, 16, 0xFFFFFFFFFFFFull},
                              {DRIVE_BUNDLE_ATTR_POWER_ON_HOUR, 9, 8, 0xFF00},
                              {DRIVE_BUNDLE_ATTR_AVG_ERASE_COUNT, 173, 0, 0xFFFF}};
    const DRIVE_BUNDLE_SMART_ATTR *pAttr = pConf->pSmartAttrs;
    for (const Want &w : want) {
        // Ends the test before a list that is too short is dereferenced.
        ASSERT_NE(nullptr, pAttr);
        EXPECT_EQ(w.kind, pAttr->kind);
        EXPECT_EQ(w.id, pAttr->id);
        EXPECT_EQ(w.shift, pAttr->shift);
        EXPECT_EQ(w.mask, pAttr->mask);
        pAttr = pAttr->pNext;
    }
    EXPECT_EQ(nullptr, pAttr);
    ORBADriveBundleModelConfFree(&pConf);
    EXPECT_EQ(nullptr, pConf);
}

TEST(DriveBundleConf, AModelThatIsNoBundleDriveGetsNoConf)
{
    // The string "true" is not the JSON boolean, so that entry counts as no bundle drive and gives
    // 1, not the -1 of a broken entry.
    for (const char *text : {"{\"is_bundle\": false, \"bundle_reserve_1\": 1}", "{\"bundle_reserve_1\": 1}",
                             "{\"is_bundle\": \"true\"}"}) {
        DRIVE_BUNDLE_MODEL_CONF *pConf = nullptr;
        EXPECT_EQ(1, Conf(text, &pConf)) << text;
        EXPECT_EQ(nullptr, pConf);
    }
}

TEST(DriveBundleConf, OptionalThresholdIsZeroAndEveryRequiredMemberFailsTheConf)
{
    DRIVE_BUNDLE_MODEL_CONF *pConf = nullptr;
    ASSERT_EQ(0, Conf(Entry("", kAllAttrs), &pConf));
    EXPECT_EQ(0, pConf->badBlockCntThr);
    ORBADriveBundleModelConfFree(&pConf);

    testsupport::LogCapture log;
    const std::string two = "\"avg_erase_count\": " + Attr(173, "ffff", 0) + ", \"power_on_hour\": " + Attr(9, "ff", 0);
    // Each entry departs from a good one in a single place: a member left out, a mask that is not
    // hex, is empty or has a sign, or an id given as a string.
    const std::vector<std::string> broken = {
        Entry("", two),  // no later_bad_block_count
        "{\"is_bundle\": true, \"bundle_smart_attrs\": {" + kAllAttrs + "}}",  // no bundle_reserve_1
        "{\"is_bundle\": true, \"bundle_reserve_1\": 1}",                     // no bundle_smart_attrs
        Entry("", two + ", \"later_bad_block_count\": {\"id\": 5, \"shift\": 0}"),
        Entry("", two + ", \"later_bad_block_count\": " + Attr(5, "zz", 0)),
        Entry("", two + ", \"later_bad_block_count\": " + Attr(5, "", 0)),
        Entry("", two + ", \"later_bad_block_count\": " + Attr(5, "-1", 0)),
        Entry("", two + ", \"later_bad_block_count\": {\"id\": \"5\", \"mask\": \"ff\", \"shift\": 0}"),
    };
    for (const std::string &text : broken) {
        pConf = nullptr;
        EXPECT_EQ(-1, Conf(text, &pConf)) << text;
        EXPECT_EQ(nullptr, pConf) << text;
    }
    std::string lines = log.Take();
    EXPECT_NE(std::string::npos, lines.find("Failed to get later_bad_block_count from db")) << lines;
    EXPECT_NE(std::string::npos, lines.find("Failed to get bundle_reserve_1 in drive_attribute.db")) << lines;
    EXPECT_NE(std::string::npos, lines.find("Failed to get mask")) << lines;
}

TEST(DriveBundleConf, ArgumentsAreChecked)
{
    testsupport::LogCapture log;
    DRIVE_BUNDLE_MODEL_CONF *pConf = nullptr;
    EXPECT_EQ(-1, ORBADriveBundleModelConfFromJson(nullptr, &pConf));
    // A non-null out pointer is refused, so a conf the caller still holds is not overwritten.
    DRIVE_BUNDLE_MODEL_CONF held{};
    DRIVE_BUNDLE_MODEL_CONF *pHeld = &held;
    EXPECT_EQ(-1, ORBADriveBundleModelConfGet("/dev/sda", &pHeld));  // the out pointer must be empty
    EXPECT_EQ(-1, ORBADriveBundleModelConfGet(nullptr, &pConf));
    EXPECT_EQ(nullptr, ORBADriveBundleDriveAttributeDBGet(nullptr));
    ORBADriveBundleModelConfFree(nullptr);
    EXPECT_EQ(-1, ORBASsdBundleIsBundleSsd(nullptr));
    EXPECT_EQ(-1, ORBASsdBundleIsBundleSsdCheck(nullptr));
    EXPECT_EQ(1, ORBADriveBundleDriveFilter(nullptr));
    DISK_INFO_LIST node{};
    EXPECT_EQ(1, ORBADriveBundleSsdFilter(&node));
    EXPECT_NE(std::string::npos, log.Take().find("Invalid input parameters"));
}

}  // namespace
