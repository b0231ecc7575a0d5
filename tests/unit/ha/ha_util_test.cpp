/*
 * Exercises the HA library's helpers for bounded text, environment variables, interface and host
 * names, line files and the cluster tools' PATH, each through direct calls. Interface names, plain
 * names and PATH values run as tables, one test for each row. File tests work in a temporary
 * folder of their own and share nothing. The environment belongs to the whole process, so the PATH
 * test saves the old value and puts it back before it checks anything.
 */
#include "ha/ha_util.h"
#include "ha/ha_crm.h"
#include "ha/ha_if.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error.h"
#include "tests/unit/support/files.h"
#include "tests/unit/support/log_capture.h"
#include "tests/unit/support/temp_dir.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(HASnprintf, FitsOnlyBelowTheBufferSize)
{
    char buf[8];
    // Seven characters and the closing null fill the 8 bytes exactly. Eight characters would need
    // 9, and the answer is then -1, not the needed length that snprintf gives.
    EXPECT_EQ(7, HASnprintf(buf, sizeof buf, "%s", "1234567"));
    EXPECT_STREQ("1234567", buf);
    EXPECT_EQ(-1, HASnprintf(buf, sizeof buf, "%s", "12345678"));
    EXPECT_STREQ("1234567", buf) << "the cut text is left, the result says it is cut";
}

TEST(HAFormatString, CutsAt4095Characters)
{
    std::string out;
    std::string longText(5000, 'x');
    // The result is the string passed in, even when the text was cut from 5000 characters, so a
    // caller cannot tell from it that something is lost.
    EXPECT_EQ(&out, HAFormatString(&out, "%s", longText.c_str()));
    EXPECT_EQ(4095u, out.size());
}

TEST(HAGetEnv, SetUnsetAndEmptyName)
{
    std::string out = "old";
    setenv("HA_UNIT_ENV", "value", 1);
    EXPECT_EQ(0, HAGetEnv("HA_UNIT_ENV", &out));
    EXPECT_EQ("value", out);
    unsetenv("HA_UNIT_ENV");
    // An unset variable empties the output and answers 1, while an empty name answers -1 and
    // leaves the output as it was.
    EXPECT_EQ(1, HAGetEnv("HA_UNIT_ENV", &out));
    EXPECT_EQ("", out);
    out = "kept";
    EXPECT_EQ(-1, HAGetEnv("", &out));
    EXPECT_EQ("kept", out);
}

// Expected answers for one interface name. slot is compared only where parse is 0; in the other
// rows its 0 is a filler.
struct IfCase {
    const char *name;
    int type;
    int parse;  // HAParseIfName's result
    int slot;
};
class IfNames : public ::testing::TestWithParam<IfCase> {};
TEST_P(IfNames, KindAndSlotFromTheName)
{
    const IfCase &c = GetParam();
    EXPECT_EQ(c.type, HAGetIfType(c.name));
    // HAParseIfName stores the kind in the first element and the slot number in the second.
    int out[2] = {-1, -1};
    EXPECT_EQ(c.parse, HAParseIfName(c.name, out));
    if (0 == c.parse) {
        EXPECT_EQ(c.type, out[0]);
        EXPECT_EQ(c.slot, out[1]);
    }
}
// The kind follows from the beginning of the name alone, so "ethernet" is still kind 0, but
// parsing fails without a digit right after the prefix. At most two digits are read: "eth123"
// gives slot 12. A name of no known kind, such as "lo", is 4.
INSTANTIATE_TEST_SUITE_P(Kinds, IfNames,
                         ::testing::Values(IfCase{"eth0", 0, 0, 0}, IfCase{"ntb_eth1", 0, 0, 1},
                                           IfCase{"ethernet", 0, -1, 0}, IfCase{"bond12", 1, 0, 12},
                                           IfCase{"ovs_eth2", 2, 0, 2}, IfCase{"ovs_bond3", 3, 0, 3},
                                           IfCase{"ovs_eth", 2, -1, 0}, IfCase{"lo", 4, -1, 0},
                                           IfCase{"eth123", 0, 0, 12}));

TEST(HAParseIfName, UnknownKindStoresTheInterfaceTypeCode)
{
    int out[2];
    EXPECT_EQ(-1, HAParseIfName("wlan0", out));
    EXPECT_EQ(OLIBC_ERR_IF_TYPE, OLIBCErrGet());
    // A null name gives the same 4 as an unknown kind; only the error code tells them apart.
    EXPECT_EQ(4, HAGetIfType(nullptr));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
}

struct NameCase {
    const char *name;
    bool safe;
};
class SafeNames : public ::testing::TestWithParam<NameCase> {};
TEST_P(SafeNames, OnlyPlainShortNamesPass)
{
    EXPECT_EQ(GetParam().safe, HANameIsSafe(GetParam().name)) << GetParam().name;
}
// Letters, digits, underscores and hyphens pass, but no hyphen in front, where a command would
// read the name as an option. Dots, slashes, quotes and blanks are refused, and so is a newline at
// the very end.
INSTANTIATE_TEST_SUITE_P(
    Names, SafeNames,
    ::testing::Values(NameCase{"nas1", true}, NameCase{"NAS_2-b", true}, NameCase{"-F", false}, NameCase{"", false},
                      NameCase{"a\"] | //*[@id=\"x", false}, NameCase{"a'b", false}, NameCase{"a b", false},
                      NameCase{"../x", false}, NameCase{"a/b", false}, NameCase{"a.b", false},
                      NameCase{"<x/>", false}, NameCase{"x\n", false},
                      // 63 characters pass, 64 do not.
                      NameCase{"123456789012345678901234567890123456789012345678901234567890123", true},
                      NameCase{"1234567890123456789012345678901234567890123456789012345678901234", false}));

TEST(HAFileHasLine, TrimmedWholeLinesOnly)
{
    TempDir dir;
    std::string file = dir / "ip.local";
    // The first address has blanks around it, and the file ends with an empty line; both matter to
    // the lookups below.
    WriteFile(file, "  10.0.0.1 \n10.0.0.22\n\n");
    EXPECT_EQ(1, HAFileHasLine(file.c_str(), "10.0.0.1"));
    EXPECT_EQ(1, HAFileHasLine(file.c_str(), "10.0.0.22"));
    EXPECT_EQ(0, HAFileHasLine(file.c_str(), "10.0.0.2"));
    EXPECT_EQ(0, HAFileHasLine(file.c_str(), ""));
    EXPECT_EQ(0, HAFileHasLine((dir / "absent").c_str(), "10.0.0.1"));
}

TEST(HAFileShiftLine, ReturnsTheFirstLineAndKeepsTheRestWithOwnerAndMode)
{
    TempDir dir;
    std::string file = dir / "queue";
    WriteFile(file, "one\ntwo\nthree\n");
    // A mode and group set on purpose, so the checks below show that they survive the rewriting of
    // the file. Giving the file to another group this way needs root.
    ASSERT_EQ(0, chmod(file.c_str(), 0640));
    ASSERT_EQ(0, chown(file.c_str(), 0, 65534));
    char buf[64] = "stale";
    ASSERT_EQ(0, HAFileShiftLine(file.c_str(), buf, sizeof buf));
    EXPECT_STREQ("one\n", buf);
    EXPECT_EQ("two\nthree\n", ReadFile(file));
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(65534u, st.st_gid);
    // The folder must hold exactly one entry, the queue itself.
    EXPECT_EQ(1u, std::distance(std::filesystem::directory_iterator(dir.path()), {})) << "no temporary left";
}

TEST(HAFileShiftLine, CutsTheLineToTheBufferAndEmptiesItForAnEmptyFile)
{
    TempDir dir;
    std::string file = dir / "queue";
    WriteFile(file, "abcdefgh\nrest\n");
    char buf[5] = "";
    // Five bytes hold "abcd" and the null. The whole first line still leaves the file, so "efgh"
    // is gone and the next call starts at "rest".
    ASSERT_EQ(0, HAFileShiftLine(file.c_str(), buf, sizeof buf));
    EXPECT_STREQ("abcd", buf);
    EXPECT_EQ("rest\n", ReadFile(file));

    // An empty file is no failure: the answer is 0 and the old text in the buffer is cleared. Only
    // an absent file or a buffer of size 0 gives -1.
    WriteFile(file, "");
    char buf2[8] = "stale";
    ASSERT_EQ(0, HAFileShiftLine(file.c_str(), buf2, sizeof buf2));
    EXPECT_STREQ("", buf2);

    EXPECT_EQ(-1, HAFileShiftLine((dir / "absent").c_str(), buf2, sizeof buf2));
    EXPECT_EQ(-1, HAFileShiftLine(file.c_str(), buf2, 0));
}

struct PathCase {
    const char *before;  // nullptr: unset
    const char *after;
};
class CrmPath : public ::testing::TestWithParam<PathCase> {};
TEST_P(CrmPath, PackageFoldersInFrontAndNoEmptyElement)
{
    const char *saved = getenv("PATH");
    // Copied at once, because the pointer from getenv may no longer hold after the setenv below.
    std::string keep = saved ? saved : "";
    if (GetParam().before) {
        setenv("PATH", GetParam().before, 1);
    } else {
        unsetenv("PATH");
    }
    int rc = HASetupCrmEnv();
    // The results are copied before PATH is put back, and the checks come last, so a failed one
    // cannot leave the changed PATH behind.
    std::string path = getenv("PATH") ? getenv("PATH") : "(unset)";
    std::string ocf = getenv("OCF_ROOT") ? getenv("OCF_ROOT") : "(unset)";
    setenv("PATH", keep.c_str(), 1);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(GetParam().after, path);
    EXPECT_EQ("/var/packages/ZiveRavurudedovo/target/lib/ocf/", ocf);
}
#define HA_PKG "/var/packages/ZiveRavurudedovo/target"
// The two package folders go in front and /usr/local/bin at the end. Empty elements are dropped,
// since in PATH they mean the current folder: "/bin::/sbin:" keeps only /bin and /sbin. The last
// row is already complete and stays as it is, so a repeated setup adds no duplicates.
INSTANTIATE_TEST_SUITE_P(
    Paths, CrmPath,
    ::testing::Values(PathCase{"/bin", HA_PKG "/usr/bin:" HA_PKG "/sbin:/bin:/usr/local/bin"},
                      PathCase{"", HA_PKG "/usr/bin:" HA_PKG "/sbin:/usr/local/bin"},
                      PathCase{nullptr, HA_PKG "/usr/bin:" HA_PKG "/sbin:/usr/local/bin"},
                      PathCase{"/bin::/sbin:", HA_PKG "/usr/bin:" HA_PKG "/sbin:/bin:/sbin:/usr/local/bin"},
                      PathCase{HA_PKG "/usr/bin:" HA_PKG "/sbin:/usr/bin:/usr/local/bin",
                               HA_PKG "/usr/bin:" HA_PKG "/sbin:/usr/bin:/usr/local/bin"}));
#undef HA_PKG

}  // namespace
