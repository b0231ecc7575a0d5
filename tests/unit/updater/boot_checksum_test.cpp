/*
 * Checks how checksum lines for a named boot file are picked from a list and appended to a
 * collecting file, by path or through an open descriptor, and how that collecting file is created.
 * Each test works in its own temporary folder with real files, links and folders. What matters is
 * exact name matching, unchanged line text, and never writing through a link planted at the output
 * name.
 */
#include "updater/boot_checksum.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fd.h"
#include "tests/unit/support/files.h"
#include "tests/unit/support/temp_dir.h"

namespace {

class ChecksumLines : public ::testing::Test {
protected:
    // Only the names are set here; neither file exists until a test makes it, and some tests
    // depend on that.
    void SetUp() override
    {
        dir_ = scratch_.str();
        list_ = dir_ + "/checksum.orba";
        out_ = dir_ + "/checksum.orba.tmp";
    }

    void WriteList(const std::string &text) { testsupport::WriteFile(list_, text); }
    std::string Out() const { return testsupport::ReadFile(out_); }

    testsupport::TempDir scratch_;
    std::string dir_, list_, out_;
};

// The name is the third field. Near misses surround the wanted ones: other case, a longer name,
// and a letter where "rd.gz" has its dot.
const char kList[] =
    "111 10 zImage 20 300\n"
    "222 11 zImage.old 21 301\n"
    "333 12 rdXgz 22 302\n"
    "444 13 rd.gz 23 303\n"
    "555 14 RD.GZ 24 304\n"
    "  666\t15\trd.gz\t25\t305\n"
    "1234567890123456 13 rd.gz 23 303\n"  // a CRC over 15 digits shifts the fields: this names "13"
    "777 16 grub_cksum.orba 26 306\n"
    "# Orbacksum 91 161 2121\n";

TEST_F(ChecksumLines, TakesOnlyLinesWhoseNameFieldIsTheName)
{
    WriteList(kList);
    // A regular-expression or substring match would also take rdXgz, RD.GZ and zImage.old.
    EXPECT_EQ(2, UPDTChecksumLinesAppend(list_.c_str(), "rd.gz", out_.c_str()));
    EXPECT_EQ(1, UPDTChecksumLinesAppend(list_.c_str(), "zImage", out_.c_str()));
    // Lines keep list order within a call, but calls append one after another, so zImage comes
    // last although it is first in the list. Tabs and leading blanks are copied as they are.
    EXPECT_EQ("444 13 rd.gz 23 303\n"
              "  666\t15\trd.gz\t25\t305\n"
              "111 10 zImage 20 300\n",
              Out());
}

TEST_F(ChecksumLines, NoMatchingLineWritesNothing)
{
    WriteList(kList);
    // These are an absent name, a prefix of a name, and two words that stand in the second field
    // instead of the third.
    for (const char *name : {"vendor", "zImag", "Orbacksum", "10"}) {
        EXPECT_EQ(0, UPDTChecksumLinesAppend(list_.c_str(), name, out_.c_str())) << name;
    }
    // The output must not even be created. Out() could not show this, since it returns an empty
    // string for a missing file too.
    EXPECT_NE(0, access(out_.c_str(), F_OK));
}

TEST_F(ChecksumLines, LastLineWithoutNewlineGetsOne)
{
    WriteList("1 2 zImage 3 4\n5 6 rd.gz 7 8");
    // The unterminated line is taken first, so without an added newline the zImage line would run
    // on from it.
    EXPECT_EQ(1, UPDTChecksumLinesAppend(list_.c_str(), "rd.gz", out_.c_str()));
    EXPECT_EQ(1, UPDTChecksumLinesAppend(list_.c_str(), "zImage", out_.c_str()));
    EXPECT_EQ("5 6 rd.gz 7 8\n1 2 zImage 3 4\n", Out());
}

TEST_F(ChecksumLines, MissingListAndSymlinkedOutputFail)
{
    EXPECT_EQ(-1, UPDTChecksumLinesAppend(list_.c_str(), "zImage", out_.c_str()));

    WriteList(kList);
    std::string victim = dir_ + "/victim";
    std::ofstream(victim) << "keep\n";
    // symlink fails if the name exists, so this also proves that the failed call above left no
    // output file.
    ASSERT_EQ(0, symlink(victim.c_str(), out_.c_str()));
    EXPECT_EQ(-1, UPDTChecksumLinesAppend(list_.c_str(), "zImage", out_.c_str()));
    std::ifstream in(victim);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ("keep\n", content);
}

// Three calls share one descriptor, so the function must leave it open for its caller; closing it
// would make the later append fail.
TEST_F(ChecksumLines, AppendsThroughTheCallersDescriptor)
{
    WriteList(kList);
    int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_LE(0, fd);
    EXPECT_EQ(1, UPDTChecksumLinesAppendFd(list_.c_str(), "zImage", fd));
    EXPECT_EQ(0, UPDTChecksumLinesAppendFd(list_.c_str(), "vendor", fd));
    EXPECT_EQ(1, UPDTChecksumLinesAppendFd(list_.c_str(), "grub_cksum.orba", fd));
    close(fd);
    EXPECT_EQ("111 10 zImage 20 300\n777 16 grub_cksum.orba 26 306\n", Out());
    EXPECT_EQ(-1, UPDTChecksumLinesAppendFd(list_.c_str(), "zImage", -1));
    // Descriptor 1 is open, so the failure here comes from the missing list.
    EXPECT_EQ(-1, UPDTChecksumLinesAppendFd((dir_ + "/none").c_str(), "zImage", 1));
}

// Whatever holds the collecting file's name before the install starts, the file it appends to is
// a new empty one of its own, and nothing a link points to is touched.
TEST_F(ChecksumLines, CollectingFileIsAlwaysANewOneOfItsOwn)
{
    std::string victim = dir_ + "/victim";
    std::ofstream(victim) << "keep\n";
    for (const char *planted : {"file", "link", "dangling link", "nothing"}) {
        // Clears what the previous round left; for a link this removes the link, not its target.
        unlink(out_.c_str());
        if (std::string("file") == planted) {
            std::ofstream(out_) << "1 1 zImage 1 1\n";
        } else if (std::string("link") == planted) {
            ASSERT_EQ(0, symlink(victim.c_str(), out_.c_str()));
        } else if (std::string("dangling link") == planted) {
            ASSERT_EQ(0, symlink((dir_ + "/none").c_str(), out_.c_str()));
        }
        int fd = UPDTChecksumListCreate(out_.c_str());
        ASSERT_LE(0, fd) << planted;
        ASSERT_EQ(5, write(fd, "line\n", 5));
        close(fd);
        struct stat st;
        // lstat does not follow links, so a planted link still in place would be seen as a link
        // and fail the next check.
        ASSERT_EQ(0, lstat(out_.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode)) << planted;
        EXPECT_EQ("line\n", Out()) << planted;
    }
    std::ifstream in(victim);
    EXPECT_EQ("keep\n", std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    // Opening the dangling link with plain O_CREAT would have created its target.
    EXPECT_NE(0, access((dir_ + "/none").c_str(), F_OK));
}

// Another user's folder at the fixed name would fail every upgrade: it goes aside, whole.
TEST_F(ChecksumLines, CollectingFileNameHeldByAFolderIsMadeAnew)
{
    ASSERT_EQ(0, mkdir(out_.c_str(), 0755));
    const std::string inside = out_ + "/theirs";
    // The file inside keeps a simple rmdir from clearing the name. close(-1) fails, so this also
    // checks that open worked.
    ASSERT_EQ(0, close(open(inside.c_str(), O_WRONLY | O_CREAT, 0644)));
    UniqueFd fd{UPDTChecksumListCreate(out_.c_str())};
    ASSERT_TRUE(fd);
    struct stat st;
    ASSERT_EQ(0, lstat(out_.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask includes the set-id and sticky bits, so the mode must be exactly read and write for
    // the owner.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(-1, UPDTChecksumListCreate(nullptr));
}

}  // namespace
