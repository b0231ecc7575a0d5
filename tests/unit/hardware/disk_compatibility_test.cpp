// The timeline of a firmware node: boundaries and versions compared as (build, nano) pairs, the
// interval array one longer than the boundaries, and the texts of the intervals.
#include "hardware/disk/disk_compatibility.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json_owner.h"
#include "tests/unit/support/log_capture.h"

namespace {

// Checks how a disk's compatibility is worked out, from the inside outwards. Small JSON nodes go
// to the interval function, which compares a version with the boundaries and turns the chosen
// interval's text into a number: 1 for support, 2 for unverified, 3 for not_support. Version
// parsing and typed member access are tested by themselves. The lookup tests then run the whole
// path on one database text: model, firmware, timeline. Parsed JSON is held by an owner object, so
// it must outlive the raw pointers taken from it with get().
OrbaUniqueJson Json(const std::string &text)
{
    OrbaUniqueJson value = OrbaJsonParseText(text.data(), text.size());
    EXPECT_TRUE(value) << text;
    return value;
}

// Builds a firmware node. The bounds are pasted in as they are, so callers bring their own quotes,
// while each comma-separated word of intervals is wrapped in an object: "support,maybe" gives two
// entries. An empty argument leaves its member out altogether, which is not the same as an empty
// array.
std::string Node(const std::string &bounds, const std::string &intervals)
{
    std::string node = "{";
    if (!bounds.empty()) {
        node += "\"jxm_ver\": [" + bounds + "]";
    }
    if (!intervals.empty()) {
        std::string list;
        size_t start = 0;
        while (start <= intervals.size()) {
            size_t comma = intervals.find(',', start);
            std::string word = intervals.substr(start, std::string::npos == comma ? std::string::npos : comma - start);
            list += (list.empty() ? "" : ", ") + std::string("{\"compatibility\": \"") + word + "\"}";
            if (std::string::npos == comma) {
                break;
            }
            start = comma + 1;
        }
        node += std::string(bounds.empty() ? "" : ", ") + "\"compatibility_interval\": [" + list + "]";
    }
    return node + "}";
}

struct IntervalCase {
    const char *bounds;
    const char *intervals;
    const char *version;
    int rc;
    int result;
};

class Interval : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(Interval, TheFirstGreaterBoundaryNamesTheInterval)
{
    const IntervalCase &c = GetParam();
    OrbaUniqueJson node = Json(Node(c.bounds, c.intervals));
    // No interval gives -9, so finding it afterwards proves that a failed call left the result
    // alone.
    int result = -9;
    testsupport::LogCapture log;
    EXPECT_EQ(c.rc, ORBADiskCompatibilityIntervalGet(node.get(), c.version, &result)) << c.bounds << " " << c.version;
    EXPECT_EQ(c.result, result) << c.bounds << " " << c.version;
}

// Two boundaries cut the versions into three intervals, which kThree names in order. 42000.0 lies
// below both and takes the first, 42218.0 has reached the first boundary and takes the second, and
// 50000.0 finds no greater boundary and takes the last.
constexpr const char kTwo[] = "\"42218.0\", \"42661.0\"";
constexpr const char kThree[] = "support,not_support,unverified";

INSTANTIATE_TEST_SUITE_P(
    Timelines, Interval,
    ::testing::Values(IntervalCase{kTwo, kThree, "42218.0", 0, 3}, IntervalCase{kTwo, kThree, "42000.0", 0, 1},
                      IntervalCase{kTwo, kThree, "50000.0", 0, 2}, IntervalCase{kTwo, kThree, "42660.99", 0, 3},
                      IntervalCase{kTwo, kThree, "42661.0", 0, 2},
                      // nano 10 lies after nano 9, not before it as "42218.1" would
                      IntervalCase{"\"42218.9\"", "support,not_support", "42218.10", 0, 3},
                      IntervalCase{"\"42218.10\"", "support,not_support", "42218.9", 0, 1},
                      IntervalCase{"\"42218\"", "support,not_support", "42218.0", 0, 3},
                      // a boundary that is no version is passed over; the others keep their places
                      IntervalCase{"\"x\", \"42661.0\"", "support,not_support,unverified", "42300.0", 0, 3},
                      IntervalCase{"\"42218.0\"", "support,maybe", "43000.0", 0, 2},
                      IntervalCase{"", "not_support", "1.0", 0, 3},
                      // lengths that do not fit, a version that is no version
                      IntervalCase{kTwo, "support,not_support", "42000.0", -1, -9},
                      IntervalCase{kTwo, "", "42000.0", -1, -9}, IntervalCase{"", "", "42000.0", -1, -9},
                      IntervalCase{kTwo, kThree, "42000.x", -1, -9}, IntervalCase{kTwo, kThree, "-1.0", -1, -9},
                      IntervalCase{kTwo, kThree, "", -1, -9}));

TEST(IntervalShape, AnIntervalWithoutItsTextGivesResultZero)
{
    testsupport::LogCapture log;
    // The first entry lacks the text member and the second is not even an object. Version 4.0
    // selects the one and 6.0 the other; both calls succeed with 0, unlike the null arguments
    // below, which return -1.
    OrbaUniqueJson node = Json("{\"jxm_ver\": [\"5.0\"], \"compatibility_interval\": [{\"c\": 1}, 7]}");
    int result = -9;
    EXPECT_EQ(0, ORBADiskCompatibilityIntervalGet(node.get(), "4.0", &result));
    EXPECT_EQ(0, result);
    // Set back so that the 0 of the first call cannot pass for the second.
    result = -9;
    EXPECT_EQ(0, ORBADiskCompatibilityIntervalGet(node.get(), "6.0", &result));
    EXPECT_EQ(0, result);
    EXPECT_EQ(-1, ORBADiskCompatibilityIntervalGet(nullptr, "6.0", &result));
    EXPECT_EQ(-1, ORBADiskCompatibilityIntervalGet(node.get(), nullptr, &result));
    std::string lines = log.Take();
    EXPECT_NE(std::string::npos, lines.find("Failed to get compatibility From Node")) << lines;
    EXPECT_NE(std::string::npos, lines.find("Invalid Input")) << lines;
}

TEST(VersionParse, TakesDigitsAndOneDotOnly)
{
    long long build = -1;
    long long nano = -1;
    EXPECT_TRUE(ORBADiskCompatibilityVersionParse("42218.10", &build, &nano));
    EXPECT_EQ(42218, build);
    EXPECT_EQ(10, nano);
    EXPECT_TRUE(ORBADiskCompatibilityVersionParse("7", &build, &nano));
    EXPECT_EQ(7, build);
    EXPECT_EQ(0, nano);
    // Several of these would get through strtoll, which skips leading blanks and takes a sign. The
    // last one has digits only but exceeds the largest long long, 9223372036854775807.
    for (const char *bad : {"", ".", "1.", ".1", "1.2.3", "1e3", " 1", "1 ", "+1", "0x10", "9999999999999999999"}) {
        EXPECT_FALSE(ORBADiskCompatibilityVersionParse(bad, &build, &nano)) << bad;
    }
}

TEST(JsonMembers, StringAndArrayMembersOnlyOfTheirType)
{
    OrbaUniqueJson obj = Json("{\"s\": \"support\", \"n\": 1, \"a\": [1, 2]}");
    // Too small for "support": the text is cut to three characters and the terminator, and the
    // call still returns 0.
    char buf[4];
    EXPECT_EQ(0, ORBADiskCompatibilityJsonStrGet(obj.get(), "s", buf, sizeof buf));
    EXPECT_STREQ("sup", buf);
    EXPECT_EQ(-1, ORBADiskCompatibilityJsonStrGet(obj.get(), "n", buf, sizeof buf));
    EXPECT_EQ(-1, ORBADiskCompatibilityJsonStrGet(obj.get(), "none", buf, sizeof buf));
    json_object *pArray = nullptr;
    EXPECT_EQ(0, ORBADiskCompatibilityJsonArrayGet(obj.get(), "a", &pArray));
    EXPECT_EQ(2u, json_object_array_length(pArray));
    EXPECT_EQ(-1, ORBADiskCompatibilityJsonArrayGet(obj.get(), "s", &pArray));
}

TEST(CompatibilityArgs, ANullPathIsAnError)
{
    testsupport::LogCapture log;
    EXPECT_EQ(DISK_COMPAT_ERROR, ORBADiskCompatibilityGet(nullptr, 42218, 0, 1));
    int build = 0;
    EXPECT_EQ(-1, ORBADiskCompatibilityOSVersionGet(nullptr, &build));
}

}  // namespace

namespace {

// Model keys hold firmware keys, which hold the timeline; "default" serves firmware that is not
// listed. The top key must keep this exact spelling, because the lookup finds nothing under any
// other.
constexpr const char kDb[] = R"({"disk_compatbility_info": {
  "WD40EFRX-68N32N0": {
    "82.00A82": {"jxm_ver": ["42218.0"], "compatibility_interval": [{"compatibility": "support"},
                                                                    {"compatibility": "not_support"}]},
    "default": {"jxm_ver": [], "compatibility_interval": [{"compatibility": "unverified"}]}},
  "ST[0-9]+VN": {"default": {"jxm_ver": ["42218.0"], "compatibility_interval": [{"compatibility": "not_support"},
                                                                                {"compatibility": "support"}]}},
  "st4000vn008": {"default": {"compatibility_interval": [{"compatibility": "support"}]}},
  "NOFW": {"SN01": {"compatibility_interval": [{"compatibility": "support"}]}},
  "BROKEN": {"default": {"jxm_ver": ["1.0", "2.0"], "compatibility_interval": [{"compatibility": "support"}]}}
}})";

struct LookupCase {
    const char *model;
    const char *firmware;
    int build;
    int nano;
    int result;
};

class Lookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(Lookup, ModelThenFirmwareThenTimeline)
{
    const LookupCase &c = GetParam();
    OrbaUniqueJson db = Json(kDb);
    testsupport::LogCapture log;
    EXPECT_EQ(c.result, ORBADiskCompatibilityLookup(db.get(), c.model, c.firmware, c.build, c.nano))
        << c.model << " " << c.firmware << " " << c.build << "." << c.nano;
}

// An exact key wins over an expression: st4000vn008 also fits "ST[0-9]+VN", whose timeline would
// give 3 at build 40000, but its own entry gives 1. The expression need not cover the whole name,
// so ST8000VN004 matches. An unlisted model is 2, unverified, while a listed one that cannot be
// decided is 0: NOFW has no entry for SN02, and BROKEN has two boundaries but one interval.
INSTANTIATE_TEST_SUITE_P(
    Database, Lookup,
    ::testing::Values(LookupCase{"WD40EFRX-68N32N0", "82.00A82", 42000, 0, 1},
                      LookupCase{"WD40EFRX-68N32N0", "82.00A82", 42218, 0, 3},
                      LookupCase{"WD40EFRX-68N32N0", "80.00A80", 42218, 0, 2},  // falls back to default
                      // no exact key: the first key that matches as a case-insensitive expression
                      LookupCase{"st4000vn008", "SC60", 40000, 0, 1},
                      LookupCase{"ST8000VN004", "SC60", 40000, 0, 3},
                      LookupCase{"st8000vn004", "SC60", 42219, 0, 1},
                      LookupCase{"HUS726T4TALA6L4", "W40", 42218, 0, 2},  // not listed
                      LookupCase{"NOFW", "SN02", 42218, 0, 0},            // no firmware and no default
                      LookupCase{"BROKEN", "X", 1, 0, 0}));

TEST(LookupShape, ADatabaseWithoutItsTopMemberDecidesNothing)
{
    // This key differs from the one in kDb by a single letter and is not recognised.
    OrbaUniqueJson db = Json("{\"disk_compatibility_info\": {}}");
    EXPECT_EQ(0, ORBADiskCompatibilityLookup(db.get(), "M", "F", 1, 0));
    // The right key with an array where an object is needed gives 0 as well.
    OrbaUniqueJson arr = Json("{\"disk_compatbility_info\": []}");
    EXPECT_EQ(0, ORBADiskCompatibilityLookup(arr.get(), "M", "F", 1, 0));
    EXPECT_EQ(0, ORBADiskCompatibilityLookup(nullptr, "M", "F", 1, 0));
}

}  // namespace
