#include "updater/precheck_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/support/files.h"
#include "tests/unit/support/log_capture.h"
#include "tests/unit/support/temp_dir.h"

namespace {

using testsupport::LogCapture;
using testsupport::TempDir;
using testsupport::WriteFile;

struct FillCase {
    const char *szTemplate;
    std::vector<const char *> args;
    size_t cb;
    const char *expected;
};

class TextFill : public ::testing::TestWithParam<FillCase> {};

TEST_P(TextFill, ReplacesOnlyThePlaceholdersWithinTheBuffer)
{
    const FillCase &c = GetParam();
    char buf[65];  // one byte beyond the largest buffer of the table
    memset(buf, 'X', sizeof buf);
    const size_t len = UPDTTextFill(buf, c.cb, c.szTemplate, c.args.data(), c.args.size());
    EXPECT_STREQ(c.expected, buf);
    EXPECT_EQ(strlen(c.expected), len);
    EXPECT_EQ('X', buf[c.cb]) << "written past the buffer";
}

INSTANTIATE_TEST_SUITE_P(
    Templates, TextFill,
    ::testing::Values(
        FillCase{"Please update %s first.", {"JXM 6.0-7321"}, 64, "Please update JXM 6.0-7321 first."},
        FillCase{"%s and %s", {"a", "b"}, 64, "a and b"},
        // A placeholder past the last argument gets nothing; an argument past the last placeholder is unused.
        FillCase{"%s, then %s.", {"a"}, 64, "a, then ."},
        FillCase{"only text", {"unused"}, 64, "only text"},
        // Nothing but "%s" is a conversion, and an argument is never read as a template.
        FillCase{"100%% %d %n %x %", {}, 64, "100%% %d %n %x %"},
        FillCase{"[%s]", {"%s%n%d"}, 64, "[%s%n%d]"},
        FillCase{"%", {"a"}, 64, "%"},
        FillCase{"", {"a"}, 64, ""},
        FillCase{"%s", {nullptr}, 64, ""},
        // Cut to the buffer, and never inside a UTF-8 character (\xc3\xa9 is one character).
        FillCase{"%s<br>", {"abcdefgh"}, 8, "abcdefg"},
        FillCase{"abcdef%s", {"\xc3\xa9"}, 8, "abcdef"},
        FillCase{"abcde%s", {"\xc3\xa9"}, 8, "abcde\xc3\xa9"},
        FillCase{"%s", {"abc"}, 1, ""}));

TEST(TextRead, AMissingOrOversizedTextIsEmptyAndLogged)
{
    TempDir dir;
    const std::string strings = dir / "strings";
    WriteFile(strings, "short=\"a text\"\nlong=0123456789\nempty=\n");
    char buf[8];
    for (const char *szKey : {"short", "long", "empty", "absent"}) {
        memset(buf, 'X', sizeof buf);
        LogCapture log;
        UPDTTextRead(strings.c_str(), szKey, buf);
        const bool blFound = 0 == strcmp("short", szKey);
        EXPECT_STREQ(blFound ? "a text" : "", buf) << szKey;
        EXPECT_EQ(!blFound, std::string::npos != log.Take().find("Failed to find key [0x")) << szKey;
    }
}

TEST(LanguageName, OnlyShortWordsNameAFolder)
{
    for (const char *szLang : {"enu", "e", "chs", "zh_TW", "ABCdef7"}) {
        EXPECT_TRUE(UPDTLanguageIsValid(szLang)) << szLang;
    }
    for (const char *szLang : {"", "abcdefgh", "../..", "..", "en/u", "en u", "en-u", "en.u", "\xc3\xa9"}) {
        EXPECT_FALSE(UPDTLanguageIsValid(szLang)) << szLang;
    }
}

}  // namespace
