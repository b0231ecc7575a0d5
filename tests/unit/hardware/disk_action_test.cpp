// The disk action rules on small fixture files: keywords, attributes, version ranges, optional files,
// and rule files that try to make the parser read another file.
#include "hardware/disk/disk_action.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <string>
#include <vector>

#include "tests/unit/support/log_capture.h"
#include "tests/unit/support/temp_dir.h"

namespace {

// Checks the disk action rules from the single keyword up to whole XML files. The table-driven
// tests cover keyword lookup and version ranges, which need no file. The RuleFiles tests write XML
// into a scratch folder and parse it into one rule set that grows from call to call until a
// failure or an explicit free empties it. The last groups make sure that a file cannot pull in
// other files or blow up through entities, and that null arguments are refused.
struct ActionCase {
    const char *text;
    int rc;
    int index;
};

class ParseAction : public ::testing::TestWithParam<ActionCase> {};

TEST_P(ParseAction, MatchesTheKeywordsExactly)
{
    const ActionCase &c = GetParam();
    // Neither -7 nor "x" is a value the parser gives for these cases, so the checks show what was
    // written: the index is set even on failure, the buffer only on success.
    int index = -7;
    char buf[32] = "x";
    EXPECT_EQ(c.rc, ORBADiskParseAction(c.text, &index, buf, sizeof buf)) << c.text;
    EXPECT_EQ(c.index, index) << c.text;
    EXPECT_EQ(0 == c.rc ? std::string(c.text) : std::string("x"), buf);
}

// A refused text gives index 22, one past the 21 of START_STOP. WCACHE_OFF is a prefix of
// WCACHE_OFF_DISABLE, so both are listed to show that the whole word is compared, as are case and
// leading blanks.
INSTANTIATE_TEST_SUITE_P(Keywords, ParseAction,
                         ::testing::Values(ActionCase{"APM_255", 0, 0}, ActionCase{"NCQ_OFF", 0, 2},
                                           ActionCase{"SCT_OFF", 0, 14}, ActionCase{"START_STOP", 0, 21},
                                           ActionCase{"WCACHE_OFF_DISABLE", 0, 15}, ActionCase{"WCACHE_OFF", 0, 7},
                                           ActionCase{"NCQ_OF", -1, 22}, ActionCase{"ncq_off", -1, 22},
                                           ActionCase{" NCQ_OFF", -1, 22}, ActionCase{"", -1, 22}));

TEST(ParseActionArgs, RefusesMissingArgumentsAndCutsTheKeywordToTheBuffer)
{
    int index = 0;
    // Room for three characters and the terminator: "NCQ_OFF" comes back as "NCQ", and the call
    // still succeeds.
    char buf[4];
    EXPECT_EQ(-1, ORBADiskParseAction(nullptr, &index, buf, sizeof buf));
    EXPECT_EQ(-1, ORBADiskParseAction("NCQ_OFF", nullptr, buf, sizeof buf));
    EXPECT_EQ(-1, ORBADiskParseAction("NCQ_OFF", &index, buf, 0));
    EXPECT_EQ(0, ORBADiskParseAction("NCQ_OFF", &index, buf, sizeof buf));
    EXPECT_STREQ("NCQ", buf);
}

struct VersionCase {
    unsigned int build;
    const char *ranges;
    int match;
};

class VersionMatch : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionMatch, TakesRangesAndAnOpenLastRange)
{
    const VersionCase &c = GetParam();
    EXPECT_EQ(c.match, ORBADiskActionVersionMatch(c.build, c.ranges)) << c.build << " in " << c.ranges;
}

// Both ends of a range belong to it: 100 is in "1-100", 101 is not. "$" leaves the end open only
// in the last range, so 250 matches "1-100,200-$" but not "200-$,1-100". A lone number such as
// "50" is no range, and the reversed "60-40" matches nothing.
INSTANTIATE_TEST_SUITE_P(
    Ranges, VersionMatch,
    ::testing::Values(VersionCase{250, "1-100,200-$", 1}, VersionCase{250, "200-$,1-100", 0},
                      VersionCase{200, "200-$", 1}, VersionCase{199, "200-$", 0}, VersionCase{100, "1-100", 1},
                      VersionCase{101, "1-100", 0}, VersionCase{1, "1-100", 1}, VersionCase{0, "1-100", 0},
                      // a range that does not read is passed over, its neighbours still count
                      VersionCase{50, "x-y,40-60", 1}, VersionCase{50, "40-60,junk", 1},
                      VersionCase{50, "", 0}, VersionCase{50, "50", 0}, VersionCase{50, "60-40", 0},
                      VersionCase{50, "40-#", 0}, VersionCase{300, "1-100,", 0}));

class RuleFiles : public testsupport::ScratchDir {
protected:
    // The rules of one file, or the set freed by a failure.
    int Parse(const std::string &text, const char *xpath = ORBA_DISK_ACTION_XPATH, int optional = 0)
    {
        // The same file name is written each time, while set_ keeps the rules of earlier calls. A
        // test that needs a fresh set has to free it first.
        return ORBADiskParseEnum(Write("rules.xml", text).c_str(), &set_, xpath, optional);
    }
    void TearDown() override { ORBADiskParseEnumFree(&set_); }
    std::vector<int> Actions() const
    {
        std::vector<int> out;
        for (int i = 0; i < set_.count; ++i) {
            out.push_back(set_.pRules[i].action);
        }
        return out;
    }

    DISK_ACTION_RULE_SET set_{};
};

TEST_F(RuleFiles, ReadsEveryDiskNodeWithItsAttributesAndDropsUnknownKeywords)
{
    // Five nodes go in and three rules come out: NCQ_OF is no keyword, and the rule element is not
    // selected by the XPath expression even though its keyword is valid.
    ASSERT_EQ(0, Parse("<disk_control>"
                       "<disk model=\" WD40EFRX \" firmware=\"82.00A82\" serial=\"S1\" vendor=\"WDC\" "
                       "version=\"1-100\" adaptercard=\"E10M20\" extra_info=\"x=1\" other=\"y\">SCT_OFF</disk>"
                       "<disk model=\"ALL\">NCQ_OF</disk>"
                       "<rule model=\"ALL\">NCQ_OFF</rule>"
                       "<disk model=\"ST.*\" internal=\"\" eunit=\"RX\">NCQ_OFF</disk>"
                       "<disk model=\"" + std::string(40, 'M') + "\">DUMMY</disk>"
                       "</disk_control>"));
    ASSERT_EQ((std::vector<int>{DISK_ACTION_SCT_OFF, DISK_ACTION_NCQ_OFF, DISK_ACTION_DUMMY}), Actions());
    const DISK_ACTION_RULE &first = set_.pRules[0];
    // The blanks around the model in the file are trimmed.
    EXPECT_STREQ("WD40EFRX", first.szModel);
    EXPECT_STREQ("82.00A82", first.szFirmware);
    EXPECT_STREQ("S1", first.szSerial);
    EXPECT_STREQ("WDC", first.szVendor);
    EXPECT_STREQ("1-100", first.szVersion);
    EXPECT_STREQ("E10M20", first.szAdapterCard);
    EXPECT_STREQ("x=1", first.szExtraInfo);
    EXPECT_STREQ("SCT_OFF", first.szAction);
    EXPECT_EQ(0, first.blInternal);
    // The attribute is present but empty, and that is enough: its presence sets the flag, not its
    // text. The first node has no such attribute and stays 0.
    EXPECT_EQ(1, set_.pRules[1].blInternal);
    EXPECT_STREQ("RX", set_.pRules[1].szEunit);
    // The 40 characters of the file are cut to 31, and the rule is kept, not dropped.
    EXPECT_EQ(std::string(31, 'M'), set_.pRules[2].szModel);
}

TEST_F(RuleFiles, AFurtherFileAddsItsRulesBehind)
{
    ASSERT_EQ(0, Parse("<disk_control><disk model=\"ALL\">APM_255</disk></disk_control>"));
    // The custom file has another root element, so it needs its own XPath expression. Its two
    // rules follow the one already in the set, in file order.
    ASSERT_EQ(0, Parse("<disk_control_custom><disk model=\"A\">TRIM_OFF</disk><disk model=\"B\">EPC_OFF</disk>"
                       "</disk_control_custom>",
                       ORBA_DISK_ACTION_CUSTOM_XPATH, 1));
    EXPECT_EQ((std::vector<int>{DISK_ACTION_APM_255, DISK_ACTION_TRIM_OFF, DISK_ACTION_EPC_OFF}), Actions());
}

TEST_F(RuleFiles, AnOptionalFileMayBeMissingBrokenOrEmptyARequiredOneMayNot)
{
    ASSERT_EQ(0, Parse("<disk_control><disk model=\"ALL\">APM_255</disk></disk_control>"));
    // The first text is not well-formed, the second is but holds no node at the expression. With
    // the optional flag both return 0 and leave the earlier rule alone.
    for (const char *text : {"<disk_control><disk>", "<other><disk model=\"A\">NCQ_OFF</disk></other>"}) {
        EXPECT_EQ(0, Parse(text, ORBA_DISK_ACTION_XPATH, 1)) << text;
        EXPECT_EQ(1, set_.count) << text;
    }
    EXPECT_EQ(0, ORBADiskParseEnum(Path("missing.xml").c_str(), &set_, ORBA_DISK_ACTION_XPATH, 1));
    EXPECT_EQ(1, set_.count);

    testsupport::LogCapture log;
    // a required file that fails frees everything read before
    EXPECT_EQ(-1, Parse("<other/>"));
    EXPECT_EQ(0, set_.count);
    EXPECT_EQ(nullptr, set_.pRules);
    EXPECT_EQ(-1, ORBADiskParseEnum(Path("missing.xml").c_str(), &set_, ORBA_DISK_ACTION_XPATH, 0));
    EXPECT_EQ(-1, Parse("<disk_control><disk>"));
    // The optional flag excuses the file, not the caller: an XPath expression that does not
    // compile fails even with 1.
    EXPECT_EQ(-1, Parse("<disk_control/>", "///bad[", 1));
    std::string lines = log.Take();
    EXPECT_NE(std::string::npos, lines.find("Error: [/disk_control/disk] result nodes is 0")) << lines;
    EXPECT_NE(std::string::npos, lines.find("Error: unable to parse file [")) << lines;
    EXPECT_NE(std::string::npos, lines.find("Error: unable to evaluate xpath expression ///bad[")) << lines;
}

// Whatever libxml2 would load besides the document passes through the entity loader.
std::vector<std::string> gLoads;
// Notes the request and returns null, so nothing is loaded even when libxml2 asks. The loader
// takes no user data, which is why the record lives outside the fixture.
xmlParserInputPtr RecordingLoader(const char *url, const char *, xmlParserCtxtPtr)
{
    gLoads.emplace_back(nullptr != url ? url : "(null)");
    return nullptr;
}

TEST_F(RuleFiles, ARuleFileReadsNoOtherFileThroughEntitiesDtdsOrXInclude)
{
    // The files named by the entities really exist, so an empty rule set cannot be put down to a
    // missing target.
    const std::string other = Write("other.xml", "<disk model=\"ALL\">NCQ_OFF</disk>");
    Write("other.dtd", "<!ENTITY rule \"<disk model='ALL'>NCQ_OFF</disk>\">");
    const std::string dtd = Path("other.dtd");
    // One text for each way out of the document: an external general entity, an external parameter
    // entity, an external DTD subset, an XInclude element, and an external entity as the keyword
    // itself.
    const std::vector<std::string> files = {
        "<!DOCTYPE disk_control [<!ENTITY e SYSTEM \"" + other + "\">]><disk_control>&e;</disk_control>",
        "<!DOCTYPE disk_control [<!ENTITY % p SYSTEM \"" + dtd + "\"> %p;]><disk_control>&rule;</disk_control>",
        "<!DOCTYPE disk_control SYSTEM \"" + dtd + "\"><disk_control>&rule;</disk_control>",
        "<disk_control xmlns:xi=\"http://www.w3.org/2001/XInclude\"><xi:include href=\"" + other +
            "\"/></disk_control>",
        // a keyword that arrives only through an external entity stays unknown
        "<!DOCTYPE disk_control [<!ENTITY k SYSTEM \"" + Write("kw.txt", "NCQ_OFF") +
            "\">]><disk_control><disk model=\"ALL\">&k;</disk></disk_control>",
    };
    // The loader is global to the process, so it is saved here and put back after the loop. The
    // checks in between are EXPECT, as an ASSERT would return before the restore.
    xmlExternalEntityLoader previous = xmlGetExternalEntityLoader();
    xmlSetExternalEntityLoader(RecordingLoader);
    for (const std::string &text : files) {
        gLoads.clear();
        ORBADiskParseEnumFree(&set_);
        Parse(text, ORBA_DISK_ACTION_XPATH, 1);
        EXPECT_EQ(0, set_.count) << text;
        // The message is built only when the check fails, that is when gLoads has an entry, so
        // front() is never called on an empty vector.
        EXPECT_TRUE(gLoads.empty()) << text << " loaded " << gLoads.front();
    }
    xmlSetExternalEntityLoader(previous);
    // an internal entity is part of the file itself and counts
    ORBADiskParseEnumFree(&set_);
    ASSERT_EQ(0, Parse("<!DOCTYPE disk_control [<!ENTITY k \"NCQ_OFF\">]>"
                       "<disk_control><disk model=\"ALL\">&k;</disk></disk_control>"));
    EXPECT_EQ((std::vector<int>{DISK_ACTION_NCQ_OFF}), Actions());
}

TEST_F(RuleFiles, NestedEntitiesAreNotExpandedIntoAHugeText)
{
    std::string decls = "<!ENTITY lol0 \"NCQ_OFF\">";
    // Each level refers ten times to the one below: lol1 stands for 10 keywords, lol2 for 100. The
    // declarations themselves stay small, so only expansion could make the text huge.
    for (int i = 1; i < 10; ++i) {
        std::string refs;
        for (int j = 0; j < 10; ++j) {
            refs += "&lol" + std::to_string(i - 1) + ";";
        }
        decls += "<!ENTITY lol" + std::to_string(i) + " \"" + refs + "\">";
    }
    testsupport::LogCapture log;
    // ten to the ninth keywords in one text: refused as a whole, never built
    EXPECT_EQ(-1, Parse("<!DOCTYPE disk_control [" + decls + "]><disk_control><disk model=\"ALL\">&lol9;</disk>"
                        "</disk_control>"));
    EXPECT_EQ(0, set_.count);
}

TEST(DiskActionArgs, NullArgumentsAreRefusedAndFreesClearTheirOwners)
{
    testsupport::LogCapture log;
    DISK_ACTION_RULE_SET set{};
    EXPECT_EQ(-1, ORBADiskParseEnum(nullptr, &set, ORBA_DISK_ACTION_XPATH, 1));
    EXPECT_EQ(-1, ORBADiskParseEnum("/nonexistent", &set, nullptr, 1));
    int bits = 5;
    DISK_ACTION_LIST *pList = nullptr;
    EXPECT_EQ(-1, ORBADiskConfigDiskActionGet(nullptr, &bits, &pList));
    DISK_ACTION_LIST node{};
    // Points at an existing node, so the call has to refuse it and leave bits at 5.
    DISK_ACTION_LIST *pSet = &node;
    EXPECT_EQ(-1, ORBADiskConfigDiskActionGet("/dev/sda", &bits, &pSet));  // the list must be empty
    EXPECT_EQ(5, bits);

    // The nodes come from the heap because DiskActionListFree releases them, and calloc leaves the
    // second pNext null, which ends the list.
    auto *pHead = static_cast<DISK_ACTION_LIST *>(calloc(1, sizeof(DISK_ACTION_LIST)));
    pHead->pNext = static_cast<DISK_ACTION_LIST *>(calloc(1, sizeof(DISK_ACTION_LIST)));
    DiskActionListFree(&pHead);
    EXPECT_EQ(nullptr, pHead);
    DiskActionListFree(nullptr);
    ORBADiskParseEnumFree(nullptr);
    // An empty card name sets no condition and matches, while a null device or a null name gives
    // 0.
    EXPECT_EQ(1, ORBADiskAdapterCardMatch("/dev/sda", ""));
    EXPECT_EQ(0, ORBADiskAdapterCardMatch(nullptr, ""));
    EXPECT_EQ(0, ORBADiskAdapterCardMatch("/dev/sda", nullptr));
    std::string lines = log.Take();
    EXPECT_NE(std::string::npos, lines.find("Invalid parameter.")) << lines;
    EXPECT_NE(std::string::npos, lines.find("ERROR: Invalid argument")) << lines;
    EXPECT_NE(std::string::npos, lines.find("argument fail")) << lines;
}

}  // namespace
