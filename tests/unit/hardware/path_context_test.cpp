/*
 * Runs SysPathContext against a small imitation of /sys, built afresh in a temporary folder for
 * each test that needs one. SysTree lays out the files and links, and the parameterized fixtures
 * derive from it, so a case can add its own files and links to the tree without touching
 * another's. A context is then opened on root_, and names are read, written, resolved, listed or
 * globbed through it. Failures come back as -1, and where the reason matters errno is set to 0
 * before the call and compared after it.
 */
#include "dev/path_context.h"
#include "dev/sys_roots.h"

#include "core/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <glob.h>
#include <ostream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// It has no leading slash because it is joined to root_ with the path operator /, where an
// absolute right side would replace root_. Tests that expect a resolved path put the slash in
// front themselves.
constexpr const char kDisk[] = "devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0";

// A small /sys as the kernel lays it out: the disk's folder deep under devices/, reached through
// block/sda and the disk's own "device" link, plus a folder beside the tree that no name may reach.
class SysTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "sysctx.XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in pattern, so base_ can only be taken from
        // it afterwards.
        ASSERT_NE(nullptr, mkdtemp(pattern.data()));
        base_ = pattern;
        root_ = base_ / "sys";
        const fs::path disk = root_ / kDisk;
        fs::create_directories(disk / "block/sda");
        Write(disk / "block/sda/size", "976773168\n");
        Write(disk / "block/sda/ro", "0");
        Write(disk / "state", "running\n");
        Write(disk / "vendor", "ATA     \n");
        // The target counts from the folder that holds the link: from block/sda three steps up
        // lead to target0:0:0, and 0:0:0:0 is then the disk's own folder again.
        fs::create_directory_symlink("../../../0:0:0:0", disk / "block/sda/device");
        fs::create_directories(root_ / "block");
        fs::create_directory_symlink(std::string("../") + kDisk + "/block/sda", root_ / "block/sda");
        fs::create_directories(root_ / "class/sas_device");
        Write(base_ / "outside/secret", "secret\n");
    }
    void TearDown() override
    {
        std::error_code ec;
        // The error_code form does not throw while a test is being torn down. remove_all deletes
        // links themselves and does not follow them.
        fs::remove_all(base_, ec);
    }
    static void Write(const fs::path &path, const std::string &content)
    {
        fs::create_directories(path.parent_path());
        // The temporary stream is closed at the end of the statement, so the content is in the
        // file before the caller's next step.
        std::ofstream(path, std::ios::binary) << content;
    }

    fs::path base_;
    fs::path root_;
};

TEST_F(SysTree, ReadsAttributesThroughTheKernelsLinks)
{
    SysPathContext sys{root_.c_str()};
    ASSERT_TRUE(sys);
    char buf[64];
    // The count leaves out both the newline and the terminator: the file has 10 bytes, the value
    // 9.
    EXPECT_EQ(9, sys.ReadAttr("block/sda/size", buf, sizeof buf));
    EXPECT_STREQ("976773168", buf);
    // This name passes two links, block/sda and then device. A leading slash means the context's
    // root, not the machine's.
    EXPECT_EQ(7, sys.ReadAttr("/block/sda/device/state", buf, sizeof buf));
    EXPECT_STREQ("running", buf);
    // Only the newline goes; blanks are part of the value.
    EXPECT_EQ(8, sys.ReadAttr("block/sda/device/vendor", buf, sizeof buf));
    EXPECT_STREQ("ATA     ", buf);
    EXPECT_EQ(8, sys.ReadRaw("block/sda/device/state", buf, sizeof buf));
    EXPECT_STREQ("running\n", buf);
    long long value = 0;
    ASSERT_EQ(0, sys.ReadInt("block/sda/size", &value));
    EXPECT_EQ(976773168, value);
    ASSERT_EQ(0, sys.ReadInt("block/sda/ro", &value));
    EXPECT_EQ(0, value);
}

// The value must come whole: one that fills the buffer may have been cut, so it is refused.
TEST_F(SysTree, AValueThatFillsTheBufferIsAnError)
{
    SysPathContext sys{root_.c_str()};
    char buf[11];
    EXPECT_EQ(9, sys.ReadAttr("block/sda/size", buf, sizeof buf));  // 10 bytes with the newline
    // Ten bytes would hold "976773168" and a terminator, but the file's own ten bytes, newline
    // included, fill the buffer before the newline is dropped. A caller must therefore allow for
    // the value, its newline and one byte more.
    char exact[10];
    errno = 0;
    EXPECT_EQ(-1, sys.ReadAttr("block/sda/size", exact, sizeof exact));
    EXPECT_EQ(EOVERFLOW, errno);
    EXPECT_STREQ("", exact);
    char small[4];
    EXPECT_EQ(-1, sys.ReadRaw("block/sda/size", small, sizeof small));
    EXPECT_STREQ("", small);
}

struct KeyValueCase {
    const char *content;
    // The value's length with its terminator, 0 if the key is missing or has an empty value, -1 if
    // the value cannot be given whole.
    int result;
    const char *value;
};

class SysKeyValue : public SysTree, public ::testing::WithParamInterface<KeyValueCase> {};

TEST_P(SysKeyValue, GivesTheFirstLinesValueWithItsLength)
{
    const KeyValueCase &c = GetParam();
    std::string content(c.content);
    // A real NUL in the table would end the const char * there, so it is put in only once the
    // std::string has its full length.
    for (char &ch : content) {
        ch = '@' == ch ? '\0' : ch;  // '@' stands for a NUL byte in the table
    }
    Write(root_ / "info", content);
    SysPathContext sys{root_.c_str()};
    // The starting "x" shows that the buffer is emptied also when there is no value or the call
    // fails.
    char value[8] = "x";
    EXPECT_EQ(c.result, ORBASysAttrKeyValueGet(sys, "info", "EMID", value, sizeof value));
    EXPECT_STREQ(c.value, value);
    if (0 < c.result) {
        EXPECT_EQ(static_cast<size_t>(c.result), strlen(value) + 1);
    }
}

// In the second case the commented line is passed over, blanks and quotes are dropped, and the
// first match wins: "ab" gives 2 + 1 = 3. Seven characters and the terminator just fill value[8];
// eight are refused. A NUL in the value is an error and not its end, so "a@b" does not pass as
// "a".
INSTANTIATE_TEST_SUITE_P(Lines, SysKeyValue, ::testing::Values(
    KeyValueCase{"EMID=a\n", 2, "a"},
    KeyValueCase{"# EMID=z\n EMID = \"ab\" \nEMID=c\n", 3, "ab"},
    KeyValueCase{"EMID=\n", 0, ""},
    KeyValueCase{"OTHER=a\n", 0, ""},
    KeyValueCase{"EMID=1234567\n", 8, "1234567"},
    KeyValueCase{"EMID=12345678\n", -1, ""},
    KeyValueCase{"EMID=a@b\n", -1, ""},
    KeyValueCase{"EMID=@\n", -1, ""}));

struct IntCase {
    const char *content;
    int base;
    int result;
    long long value;
    int error;
};

class SysInt : public SysTree, public ::testing::WithParamInterface<IntCase> {};

TEST_P(SysInt, TakesOnlyAWholeNumber)
{
    Write(root_ / "value", GetParam().content);
    SysPathContext sys{root_.c_str()};
    // A number that no case expects: finding it again after a failure proves that the caller's
    // variable was left alone.
    long long value = -7;
    errno = 0;
    EXPECT_EQ(GetParam().result, sys.ReadInt("value", &value, GetParam().base));
    if (0 == GetParam().result) {
        EXPECT_EQ(GetParam().value, value);
    } else {
        EXPECT_EQ(GetParam().error, errno);
        EXPECT_EQ(-7, value);
    }
}

// One trailing newline is allowed and nothing else: "12\n\n" still has a newline after the first
// is dropped. " 12" is refused too, although the strtoll family would skip the blank. The last
// case has twenty digits, more than a long long can hold, and gives ERANGE instead of a clamped
// value.
INSTANTIATE_TEST_SUITE_P(Values, SysInt,
                         ::testing::Values(IntCase{"42\n", 10, 0, 42, 0}, IntCase{"-1\n", 10, 0, -1, 0},
                                           IntCase{"0x1f\n", 16, 0, 31, 0}, IntCase{"ff", 16, 0, 255, 0},
                                           IntCase{"", 10, -1, 0, EINVAL}, IntCase{"\n", 10, -1, 0, EINVAL},
                                           IntCase{"12 \n", 10, -1, 0, EINVAL},
                                           IntCase{" 12\n", 10, -1, 0, EINVAL},
                                           IntCase{"12abc\n", 10, -1, 0, EINVAL},
                                           IntCase{"12\n\n", 10, -1, 0, EINVAL},
                                           IntCase{"99999999999999999999\n", 10, -1, 0, ERANGE}));

TEST_F(SysTree, ResolvesLinksToThePathInsideTheRoot)
{
    SysPathContext sys{root_.c_str()};
    char buf[256];
    ASSERT_EQ(0, sys.RealPath("block/sda/device", buf, sizeof buf));
    EXPECT_EQ(std::string("/") + kDisk, buf);
    // ".." is taken from the folder reached so far: device leads to the disk's folder, block/sda
    // goes down from there, and one step up leaves its block folder.
    ASSERT_EQ(0, sys.RealPath("block/sda/device/block/sda/..", buf, sizeof buf));
    EXPECT_EQ(std::string("/") + kDisk + "/block", buf);
    ASSERT_EQ(0, sys.RealPath("", buf, sizeof buf));
    EXPECT_STREQ("/", buf);
    // A resolved path that does not fit is refused and the buffer emptied, since a shortened path
    // could name another folder.
    char small[8];
    errno = 0;
    EXPECT_EQ(-1, sys.RealPath("block/sda", small, sizeof small));
    EXPECT_EQ(ENAMETOOLONG, errno);
    EXPECT_STREQ("", small);

    // Links on the way are followed, but the last one is read and not entered. Its target has 16
    // characters, so a 16-byte buffer has no room for the terminator and is refused, where
    // readlink(2) would fill it and report no cut.
    ASSERT_EQ(16, sys.ReadLink("block/sda/device", buf, sizeof buf));
    EXPECT_STREQ("../../../0:0:0:0", buf);
    char exact[16];
    EXPECT_EQ(-1, sys.ReadLink("block/sda/device", exact, sizeof exact));
    errno = 0;
    EXPECT_EQ(-1, sys.ReadLink("block/sda/size", buf, sizeof buf));
    EXPECT_EQ(EINVAL, errno);
}

// Planted links and ".." stay inside the root: a climb stops at the root and an absolute target
// starts from the root, as a chroot would, so the folder beside the tree is never reached.
TEST_F(SysTree, NoNameOrLinkLeavesTheRoot)
{
    // Two steps up from class/sas_device already reach the root. The other two have no effect, so
    // the link leads to /outside within the root.
    fs::create_directory_symlink("../../../../outside", root_ / "class/sas_device/climb");
    // The full path of the folder outside is looked up again below the root, where no such path
    // exists, so the result is ENOENT.
    fs::create_directory_symlink(base_ / "outside", root_ / "class/sas_device/absolute");
    fs::create_directory_symlink("/block/sda", root_ / "class/sas_device/rooted");
    fs::create_directories(root_ / "outside");  // the same name inside the root, without the secret
    SysPathContext sys{root_.c_str()};
    char buf[256];
    for (const char *path : {"../outside/secret", "../../../outside/secret", "class/sas_device/climb/secret",
                             "class/sas_device/absolute/secret", "block/sda/device/../../../../../../../outside/secret"}) {
        SCOPED_TRACE(path);
        errno = 0;
        EXPECT_EQ(-1, sys.ReadAttr(path, buf, sizeof buf));
        EXPECT_EQ(ENOENT, errno);
        EXPECT_FALSE(sys.Exists(path));
    }
    ASSERT_EQ(0, sys.RealPath("class/sas_device/climb", buf, sizeof buf));
    EXPECT_STREQ("/outside", buf);
    EXPECT_EQ(9, sys.ReadAttr("class/sas_device/rooted/size", buf, sizeof buf));
    EXPECT_EQ(7, sys.ReadAttr("../../block/sda/device/state", buf, sizeof buf));
}

TEST_F(SysTree, RefusesLoopsAndFilesThatAreNoAttributes)
{
    // Each link names the other, so resolving must stop after a bounded number of links and report
    // ELOOP.
    fs::create_symlink("loop2", root_ / "loop1");
    fs::create_symlink("loop1", root_ / "loop2");
    ASSERT_EQ(0, mkfifo((root_ / "fifo").c_str(), 0600));
    fs::create_symlink("fifo", root_ / "to_fifo");
    SysPathContext sys{root_.c_str()};
    char buf[64];
    errno = 0;
    EXPECT_EQ(-1, sys.ReadAttr("loop1", buf, sizeof buf));
    EXPECT_EQ(ELOOP, errno);
    // A FIFO under an attribute's name neither blocks the reader nor counts as a value.
    for (const char *path : {"fifo", "to_fifo"}) {
        errno = 0;
        EXPECT_EQ(-1, sys.ReadAttr(path, buf, sizeof buf));
        EXPECT_EQ(EINVAL, errno);
        EXPECT_EQ(-1, sys.WriteAttr(path, "1"));
    }
    // The errno tells the refusals apart: a folder read as a value is EISDIR, a name that goes on
    // below a plain file is ENOTDIR, and the FIFO above was EINVAL.
    errno = 0;
    EXPECT_EQ(-1, sys.ReadAttr("block/sda", buf, sizeof buf));
    EXPECT_EQ(EISDIR, errno);
    errno = 0;
    EXPECT_EQ(-1, sys.ReadAttr("block/sda/size/more", buf, sizeof buf));
    EXPECT_EQ(ENOTDIR, errno);
}

TEST_F(SysTree, ListsAndTestsEntriesByTheirTypeBehindLinks)
{
    SysPathContext sys{root_.c_str()};
    POLIBSZLIST list = OLIBCSzListAlloc(1024);
    ASSERT_NE(nullptr, list);
    // The lambda holds list by reference and ListDir gets its address, so if the call changes the
    // pointer, the new one is read here and freed later.
    auto names = [&](int flags) {
        // ListDir's result is compared with the list's whole nItem, which only agrees if the list
        // starts empty.
        OLIBCSzListClear(list);
        // A set, because a folder's entries come in no promised order.
        std::set<std::string> out;
        int n = sys.ListDir("block/sda", &list, flags);
        for (int i = 0; i < list->nItem; ++i) {
            out.insert(list->pszItem[i]);
        }
        EXPECT_EQ(n, list->nItem);
        return out;
    };
    EXPECT_EQ((std::set<std::string>{"size", "ro", "device"}), names(0));
    // device is a link, yet it counts as a folder because its target is one. The same holds for
    // IsDir and IsRegular below.
    EXPECT_EQ((std::set<std::string>{"device"}), names(OLIBC_FILE_ENUM_DIR));
    EXPECT_EQ((std::set<std::string>{"size", "ro"}), names(OLIBC_FILE_ENUM_REG));
    OLIBCSzListClear(list);
    EXPECT_EQ(-1, sys.ListDir("block/sdb", &list, 0));
    EXPECT_EQ(-1, sys.ListDir("block/sda/size", &list, 0));
    OLIBCSzListFree(list);

    EXPECT_TRUE(sys.Exists("block/sda/device/state"));
    EXPECT_FALSE(sys.Exists("block/sdb"));
    EXPECT_TRUE(sys.IsDir("block/sda"));
    EXPECT_TRUE(sys.IsDir("/"));
    EXPECT_FALSE(sys.IsDir("block/sda/size"));
    EXPECT_TRUE(sys.IsRegular("block/sda/size"));
    EXPECT_FALSE(sys.IsRegular("block/sda/device"));
}

TEST_F(SysTree, WritesAWholeValue)
{
    SysPathContext sys{root_.c_str()};
    ASSERT_EQ(0, sys.WriteAttr("block/sda/device/state", "offline"));
    char buf[64];
    EXPECT_EQ(7, sys.ReadAttr("block/sda/device/state", buf, sizeof buf));
    EXPECT_STREQ("offline", buf);
    // Writing never creates an attribute: a missing name fails, and the file must still be absent
    // on disk afterwards.
    EXPECT_EQ(-1, sys.WriteAttr("block/sda/missing", "1"));
    EXPECT_FALSE(fs::exists(root_ / kDisk / "block/sda/missing"));
}

// The pattern walk finds what glob(3) finds on the same tree (where no link leaves it), written as
// the pattern is, in glob's order; only "." and ".." are never matches.
struct GlobCase {
    const char *pattern;
    size_t count;  // the matches glob(3) finds too
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in GlobCase's namespace.
// Without it a case would be printed as raw bytes, pointer included.
void PrintTo(const GlobCase &c, std::ostream *os) { *os << c.pattern; }

class SysGlob : public SysTree, public ::testing::WithParamInterface<GlobCase> {};

TEST_P(SysGlob, FindsWhatGlob3FindsWrittenAsThePatternIs)
{
    // A second disk, a hidden name, a dangling link and a file where a folder is expected.
    const fs::path disk2 = root_ / "devices/pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0";
    fs::create_directories(disk2 / "block/sdb");
    Write(disk2 / "block/sdb/size", "8\n");
    fs::create_directory_symlink("../../../1:0:0:0", disk2 / "block/sdb/device");
    fs::create_directory_symlink("../devices/pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0/block/sdb",
                                 root_ / "block/sdb");
    Write(root_ / "block/.hidden", "1\n");
    fs::create_symlink("../nowhere", root_ / "block/gone");
    const GlobCase &c = GetParam();
    SysPathContext sys{root_.c_str()};
    // An entry already in the vector shows that Glob adds behind what is there. It is removed
    // before the comparison.
    std::vector<std::string> ours{"kept"};
    // Finding nothing is success with no new entries, whereas glob(3) returns an error for it,
    // hence the condition around the loop below.
    ASSERT_EQ(0, sys.Glob(c.pattern, &ours));
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ("kept", ours.front()) << "matches are appended";
    ours.erase(ours.begin());

    glob_t g{};
    const std::string absolute = root_.string() + "/" + c.pattern;
    std::vector<std::string> theirs;
    if (0 == glob(absolute.c_str(), 0, nullptr, &g)) {
        for (size_t i = 0; i < g.gl_pathc; ++i) {
            // Cuts off the root and the slash after it, which leaves the match in the form of the
            // relative pattern.
            std::string match = g.gl_pathv[i] + root_.string().size() + 1;
            // "." and ".." are no entries of a folder: the walk never hands them out.
            if (!match.ends_with("/.") && !match.ends_with("/..")) {
                theirs.push_back(std::move(match));
            }
        }
    }
    globfree(&g);
    // Comparing vectors checks the order as well as the names. The fixed count after it also fails
    // if both walks miss the same entries.
    EXPECT_EQ(theirs, ours);
    EXPECT_EQ(c.count, ours.size());
}

// In the pattern with "../../..", sda's device leads to its disk folder, three steps up is ata1,
// and the star finds host0. In the same way sdb gives host1 below ata2, while gone has no device,
// which makes two.
INSTANTIATE_TEST_SUITE_P(Patterns, SysGlob, ::testing::Values(
    GlobCase{"block/*", 3},                                   // sda, sdb, gone; not .hidden
    GlobCase{"block/.*", 1},
    GlobCase{"block/sd?/size", 2},
    GlobCase{"block/sd[b-z]", 1},
    GlobCase{"block/*/device/../../../*", 2},                 // through the links, ".." where they lead
    GlobCase{"devices/*/*/ata*/host*/target*/*/block/sd*", 2},
    GlobCase{"block/sda/device/state", 1},                   // no wildcard: there or not
    GlobCase{"block/gone", 1},                                // a dangling link is there
    GlobCase{"block/gone/*", 0},
    GlobCase{"block/sda/size/*", 0},                          // a file is no folder
    GlobCase{"block/sd*/missing", 0},
    GlobCase{"nothing/*", 0},
    GlobCase{"class/*", 1}));

TEST_F(SysTree, GlobStaysInsideTheRoot)
{
    // No outside folder is made inside the root in this test, so climb leads to nothing, as
    // absolute does. Only rooted has entries to list.
    fs::create_directory_symlink("../../../../outside", root_ / "class/sas_device/climb");
    fs::create_directory_symlink(base_ / "outside", root_ / "class/sas_device/absolute");
    fs::create_directory_symlink("/block", root_ / "class/sas_device/rooted");
    SysPathContext sys{root_.c_str()};
    std::vector<std::string> found;
    ASSERT_EQ(0, sys.Glob("class/sas_device/*/*", &found));
    // An absolute target starts from the root; a climb stops there; the secret beside the tree is
    // never listed.
    EXPECT_EQ((std::vector<std::string>{"class/sas_device/rooted/sda"}), found);
    found.clear();
    // The leading ".." steps stay at the root, so the star runs over the root's own folders, none
    // of which holds secret. Taken from beside the root it would have found outside/secret.
    ASSERT_EQ(0, sys.Glob("../../*/secret", &found));
    EXPECT_TRUE(found.empty());
    ASSERT_EQ(0, sys.Glob("/block/sd*", &found));
    EXPECT_EQ((std::vector<std::string>{"/block/sda"}), found) << "a leading slash is kept";
    errno = 0;
    EXPECT_EQ(-1, sys.Glob(nullptr, &found));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-1, sys.Glob("block/*", nullptr));
}

TEST(SysPathContextRoot, AMissingRootFailsEveryCall)
{
    SysPathContext sys{"/nonexistent/sys"};
    EXPECT_FALSE(sys);
    char buf[16] = "x";
    errno = 0;
    EXPECT_EQ(-1, sys.ReadAttr("block/sda/size", buf, sizeof buf));
    EXPECT_EQ(EBADF, errno);
    EXPECT_STREQ("", buf);
    // The empty name means the root itself, as RealPath shows above, so it is missing only because
    // the root could not be opened.
    EXPECT_FALSE(sys.Exists(""));
    std::vector<std::string> found;
    errno = 0;
    EXPECT_EQ(-1, sys.Glob("*", &found));
    EXPECT_EQ(EBADF, errno);
    // A null root gives an unusable context, as a missing folder does, and not a crash.
    EXPECT_FALSE(SysPathContext{nullptr});
}

}  // namespace
