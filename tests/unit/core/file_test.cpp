/*
 * Runs the presence checks, directory listing, name matching and line reading, mostly on files
 * made in a scratch directory, and compares the answers and the codes left in the error state.
 * That state keeps the last failure until the next one, so ClearError comes before checks that an
 * older code could mislead. Lists are filled through a ListOwner, which frees them, and directory
 * names are sorted before comparing because a directory gives them in no fixed order.
 */
#include "core/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/unit/support/error_state.h"
#include "tests/unit/support/temp_dir.h"

namespace {

using testsupport::ClearError;

// The calls get &p and may replace the pointer, so the destructor frees whatever p holds at the
// end. A copy would free the same list twice.
struct ListOwner {
    POLIBSZLIST p = OLIBCSzListAlloc(0);
    ~ListOwner() { OLIBCSzListFree(p); }
    std::vector<std::string> Sorted() const
    {
        std::vector<std::string> items;
        for (int i = 0; i < p->nItem; ++i) {
            items.emplace_back(OLIBCSzListGet(p, i));
        }
        std::sort(items.begin(), items.end());
        return items;
    }
};

class FileTests : public testsupport::ScratchDir {};

TEST_F(FileTests, ExistAndCheckDir)
{
    std::string file = Write("f", "x");
    std::string sub = Path("sub");
    ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
    std::string fileLink = Path("flink");
    std::string dirLink = Path("dlink");
    ASSERT_EQ(0, symlink(file.c_str(), fileLink.c_str()));
    ASSERT_EQ(0, symlink(sub.c_str(), dirLink.c_str()));

    // A link counts as what it leads to, and a directory is not an existing file.
    EXPECT_EQ(1, OLIBCFileExist(file.c_str()));
    EXPECT_EQ(1, OLIBCFileExist(fileLink.c_str()));
    EXPECT_EQ(0, OLIBCFileExist(sub.c_str()));
    EXPECT_EQ(0, OLIBCFileExist(Path("missing").c_str()));
    EXPECT_EQ(0, OLIBCFileExist(nullptr));

    EXPECT_EQ(1, OLIBCFileCheckDir(sub.c_str()));
    EXPECT_EQ(1, OLIBCFileCheckDir(dirLink.c_str()));
    EXPECT_EQ(0, OLIBCFileCheckDir(file.c_str()));

    // Each of these answers 0, so just the error code tells a refused name from a missing one or a
    // failed stat.
    const struct {
        std::string path;
        int code;  // left in the error state; NONE: untouched
    } refused[] = {
        {"/", OLIBC_ERR_BAD_PARAMETER},
        {"tmp", OLIBC_ERR_BAD_PARAMETER},
        {"", OLIBC_ERR_BAD_PARAMETER},
        {Path("missing"), OLIBC_ERR_NONE},
        {file + "/below", OLIBC_ERR_STAT},  // ENOTDIR is not a plain absence
    };
    for (const auto &c : refused) {
        ClearError();
        EXPECT_EQ(0, OLIBCFileCheckDir(c.path.c_str())) << c.path;
        EXPECT_EQ(c.code, OLIBCErrGet()) << c.path;
    }
    ClearError();
    EXPECT_EQ(0, OLIBCFileCheckDir(nullptr));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
}

// Only a name that is not there is Absent; any other failed look is Failed with its errno and the
// stat code, never either answer.
TEST_F(FileTests, LookAnswersPresentAbsentOrFailed)
{
    std::string file = Write("f", "x");
    ASSERT_EQ(0, mkdir(Path("sub").c_str(), 0755));
    ASSERT_EQ(0, symlink(Path("missing").c_str(), Path("dangling").c_str()));
    // A link to itself cannot be resolved, so the look ends with ELOOP.
    ASSERT_EQ(0, symlink(Path("loop").c_str(), Path("loop").c_str()));
    // OrbaFileLook calls a directory Absent too. A name below a plain file is Absent here, while
    // OLIBCFileCheckDir reports it as a failed stat. The 300 letters exceed the usual limit of 255
    // bytes for one name.
    const struct {
        std::string path;
        OrbaLook path_look;
        OrbaLook file_look;
        int err;  // errno after a Failed look
    } cases[] = {
        {file, OrbaLook::Present, OrbaLook::Present, 0},
        {Path("sub"), OrbaLook::Present, OrbaLook::Absent, 0},
        {Path("missing"), OrbaLook::Absent, OrbaLook::Absent, 0},
        {Path("dangling"), OrbaLook::Absent, OrbaLook::Absent, 0},
        {file + "/below", OrbaLook::Absent, OrbaLook::Absent, 0},
        {Path("loop"), OrbaLook::Failed, OrbaLook::Failed, ELOOP},
        {Path(std::string(300, 'n')), OrbaLook::Failed, OrbaLook::Failed, ENAMETOOLONG},
    };
    for (const auto &c : cases) {
        using Look = OrbaLook (*)(const char *);
        for (auto [look, want] : {std::pair<Look, OrbaLook>{OrbaPathLook, c.path_look},
                                  std::pair<Look, OrbaLook>{OrbaFileLook, c.file_look}}) {
            ClearError();
            // errno is cleared as well, so that an ELOOP or ENAMETOOLONG comes from this very
            // call.
            errno = 0;
            EXPECT_EQ(want, look(c.path.c_str())) << c.path;
            if (OrbaLook::Failed == want) {
                EXPECT_EQ(c.err, errno) << c.path;
            }
            EXPECT_EQ(OrbaLook::Failed == want ? OLIBC_ERR_STAT : OLIBC_ERR_NONE, OLIBCErrGet()) << c.path;
        }
    }
    ClearError();
    EXPECT_EQ(OrbaLook::Failed, OrbaPathLook(nullptr));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
}

struct EnumCase {
    const char *pattern;
    int flags;
    std::vector<std::string> names;
};

class EnumDir : public testsupport::ScratchDir, public ::testing::WithParamInterface<EnumCase> {
protected:
    void SetUp() override
    {
        // The override hides the base's SetUp, so it is called here, before the first Write.
        testsupport::ScratchDir::SetUp();
        // The names cover a match at the start, at the end and in another case. #abc ends in the
        // pattern, yet it is expected just where no pattern is given.
        for (const char *name : {"abcd", "xabc", "#abc", "ABCfile", "other"}) {
            Write(name, "");
        }
        ASSERT_EQ(0, mkdir(Path("abcdir").c_str(), 0755));
        ASSERT_EQ(0, symlink(Path("abcdir").c_str(), Path("linkabc").c_str()));  // followed: a directory
        ASSERT_EQ(0, symlink(Path("gone").c_str(), Path("deadabc").c_str()));    // cannot be stat'ed
        ASSERT_EQ(0, mkfifo(Path("fifoabc").c_str(), 0600));                    // neither kind
    }
};

TEST_P(EnumDir, FiltersByTypeAndName)
{
    const EnumCase &c = GetParam();
    ListOwner list;
    int n = OLIBCFileEnumDir(dir.c_str(), c.pattern, &list.p, c.flags);
    std::vector<std::string> expected = c.names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(static_cast<int>(expected.size()), n);
    EXPECT_EQ(expected, list.Sorted());
}

// Kind and name filters combine: abc as a prefix gives abcd and abcdir, adding OLIBC_FILE_ENUM_REG
// drops the directory, and adding OLIBC_FILE_MATCH_NOCASE instead brings in ABCfile. Flags of 0
// list both kinds and accept the pattern at either end.
INSTANTIATE_TEST_SUITE_P(Filters, EnumDir, ::testing::Values(
    EnumCase{nullptr, 0, {"abcd", "xabc", "#abc", "ABCfile", "other", "abcdir", "linkabc"}},
    EnumCase{nullptr, OLIBC_FILE_ENUM_DIR, {"abcdir", "linkabc"}},
    EnumCase{nullptr, OLIBC_FILE_ENUM_REG, {"abcd", "xabc", "#abc", "ABCfile", "other"}},
    EnumCase{"abc", 0, {"abcd", "xabc", "abcdir", "linkabc"}},
    EnumCase{"abc", OLIBC_FILE_MATCH_PREFIX, {"abcd", "abcdir"}},
    EnumCase{"abc", OLIBC_FILE_MATCH_SUFFIX, {"xabc", "linkabc"}},
    EnumCase{"abc", OLIBC_FILE_MATCH_PREFIX | OLIBC_FILE_ENUM_REG, {"abcd"}},
    EnumCase{"abc", OLIBC_FILE_MATCH_PREFIX | OLIBC_FILE_MATCH_NOCASE, {"abcd", "abcdir", "ABCfile"}}));

TEST_F(FileTests, EnumDirOfProcListsPidDirectories)
{
    ListOwner list;
    ASSERT_LT(0, OLIBCFileEnumDir("/proc", nullptr, &list.p, OLIBC_FILE_ENUM_DIR));
    std::vector<std::string> names = list.Sorted();
    EXPECT_TRUE(std::count(names.begin(), names.end(), std::to_string(getpid())));
    EXPECT_TRUE(std::count(names.begin(), names.end(), "sys"));
    // Both are directories, so the filter by kind alone would let them through.
    EXPECT_FALSE(std::count(names.begin(), names.end(), "."));
    EXPECT_FALSE(std::count(names.begin(), names.end(), ".."));
    EXPECT_FALSE(std::count(names.begin(), names.end(), "uptime"));
}

TEST_F(FileTests, EnumDirFailures)
{
    ListOwner list;
    ClearError();
    EXPECT_EQ(-1, OLIBCFileEnumDir(Path("missing").c_str(), nullptr, &list.p, 0));
    EXPECT_EQ(OLIBC_ERR_OPEN, OLIBCErrGet());
    // -1 has all flag bits set; it is refused and the list stays empty.
    EXPECT_EQ(-1, OLIBCFileEnumDir(dir.c_str(), nullptr, &list.p, -1));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    EXPECT_EQ(0, list.p->nItem);
}

TEST(LineMatch, NameTests)
{
    // With flags of 0, ;name is no match although it ends in the pattern. In upper case ß becomes
    // SS, so the six letters of straße match a pattern of seven.
    const struct {
        const char *name;
        const char *pattern;
        int flags;
        int result;
    } cases[] = {
        {"name\nrest", "name", OLIBC_FILE_MATCH_SUFFIX, 1},  // the suffix test stops at the newline
        {"xname", "name", OLIBC_FILE_MATCH_SUFFIX, 1},
        {"nam", "name", OLIBC_FILE_MATCH_SUFFIX, 0},
        {"nam", "name", OLIBC_FILE_MATCH_PREFIX, 0},
        {";name", "name", 0, 0},
        {"anything", "", 0, 1},
        {"straße", "STRASSE", OLIBC_FILE_MATCH_NOCASE, 1},  // full unicode case mapping
        {"Name", "name", 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.result, OLIBCFileLineMatch(c.name, c.pattern, c.flags)) << c.name << " / " << c.pattern;
    }
    ClearError();
    // A null name answers 0 like a plain mismatch; the error code tells them apart.
    EXPECT_EQ(0, OLIBCFileLineMatch(nullptr, "a", 0));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
}

TEST_F(FileTests, ReadLinesSplitsLongLines)
{
    // The long line is 2001 bytes with its newline and comes back in pieces of at most 1023: first
    // 1023, then 977 and the newline.
    std::string file = Write("f", "one\n" + std::string(2000, 'x') + "\nlast");
    ListOwner list;
    // An entry already in the list shows that lines are appended: kept, one, the two pieces and
    // last make 5.
    ASSERT_LE(0, OLIBCSzListPush(&list.p, "kept"));
    EXPECT_EQ(0, OLIBCFileReadLines(file.c_str(), &list.p));
    ASSERT_EQ(5, list.p->nItem);
    EXPECT_STREQ("one\n", OLIBCSzListGet(list.p, 1));
    EXPECT_EQ(std::string(1023, 'x'), OLIBCSzListGet(list.p, 2));
    EXPECT_EQ(std::string(977, 'x') + "\n", OLIBCSzListGet(list.p, 3));
    // A newline is kept where the file has one, so the final line comes without.
    EXPECT_STREQ("last", OLIBCSzListGet(list.p, 4));

    ClearError();
    EXPECT_EQ(-1, OLIBCFileReadLines(Path("missing").c_str(), &list.p));
    EXPECT_EQ(OLIBC_ERR_OPEN, OLIBCErrGet());
}

}  // namespace
