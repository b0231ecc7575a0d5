// The durable replace: the old file or the whole new one, owner and mode as asked, no temporary
// left behind, and a lock on the temporary that a reader of the target's name waits for.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <iterator>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/all_io.h"
#include "core/atomic_file.h"
#include "tests/unit/support/temp_dir.h"

namespace {

using AtomicFile = testsupport::ScratchDir;

TEST_F(AtomicFile, ReplaceWritesTheWholeFileWithItsModeAndLeavesNoTemporary)
{
    const std::string target = Write("VERSION", "old contents that are longer\n");
    ASSERT_EQ(0, OrbaAtomicReplace(target.c_str(), "new\n", 4, 0640));
    EXPECT_EQ("new\n", Read("VERSION"));
    struct stat st;
    ASSERT_EQ(0, stat(target.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(1u, Entries());
}

TEST_F(AtomicFile, ReplacingThroughALinkReplacesTheLinkNotWhatItPointsTo)
{
    const std::string victim = Write("victim", "precious\n");
    const std::string target = Path("mark");
    ASSERT_EQ(0, symlink(victim.c_str(), target.c_str()));
    ASSERT_EQ(0, OrbaAtomicReplace(target.c_str(), "x", 1, 0644));
    EXPECT_EQ("precious\n", Read("victim"));
    EXPECT_EQ("x", Read("mark"));
}

TEST_F(AtomicFile, AFailedCommitKeepsTheOldFileAndRemovesTheTemporary)
{
    const std::string target = Write("kept", "old\n");
    {
        OrbaAtomicFile file;
        ASSERT_TRUE(file.Open(target.c_str()));
        ASSERT_TRUE(OrbaWriteAll(file.fd(), "half", 4));
        // The target became a folder: the rename must fail.
        ASSERT_EQ(0, unlink(target.c_str()));
        ASSERT_EQ(0, mkdir(target.c_str(), 0755));
        ASSERT_EQ(0, mkdir((target + "/inside").c_str(), 0755));
        EXPECT_EQ(OrbaCommit::RenameFailed, file.Commit(0644));
    }
    EXPECT_EQ(1u, Entries());
}

TEST_F(AtomicFile, AnUncommittedFileLeavesTheTargetAlone)
{
    const std::string target = Write("kept", "old\n");
    {
        OrbaAtomicFile file;
        ASSERT_TRUE(file.Open(target.c_str()));
        ASSERT_NE(nullptr, file.Stream());
        fputs("never committed", file.Stream());
    }
    EXPECT_EQ("old\n", Read("kept"));
    EXPECT_EQ(1u, Entries());
}

TEST_F(AtomicFile, ATargetNameTooLongForTheTemporaryIsRefused)
{
    char szTemp[16];
    UniqueFd fd = OrbaTempFileCreate(Path("a-rather-long-name").c_str(), szTemp, sizeof szTemp);
    EXPECT_FALSE(fd);
    EXPECT_EQ(ENAMETOOLONG, errno);
    EXPECT_STREQ("", szTemp);
}

TEST_F(AtomicFile, TheTemporaryIsCloseOnExec)
{
    char szTemp[4096];
    UniqueFd fd = OrbaTempFileCreate(Path("t").c_str(), szTemp, sizeof szTemp);
    ASSERT_TRUE(fd);
    EXPECT_NE(0, fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
    unlink(szTemp);
}

TEST_F(AtomicFile, AReaderLockingTheTargetWaitsForTheWholeFile)
{
    const std::string target = Write("list", "old\n");
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    ASSERT_LE(0, child);
    if (0 == child) {
        close(ready[0]);
        OrbaAtomicFile file;
        if (!file.Open(target.c_str(), true) || !OrbaWriteAll(file.fd(), "new", 3)) {
            _exit(1);
        }
        char c = 'r';
        (void)!write(ready[1], &c, 1);
        usleep(200 * 1000);
        (void)!write(file.fd(), "\n", 1);
        _exit(OrbaCommit::Done == file.Commit(0644) ? 0 : 1);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    close(ready[0]);
    // The writer holds the lock: once renamed, the name's inode is the locked temporary.
    for (;;) {
        UniqueFd reader{open(target.c_str(), O_RDONLY | O_CLOEXEC)};
        ASSERT_TRUE(reader);
        ASSERT_EQ(0, flock(reader.get(), LOCK_EX));
        char buf[16] = "";
        ssize_t n = pread(reader.get(), buf, sizeof buf - 1, 0);
        if (std::string(buf, n > 0 ? n : 0) != "old\n") {
            EXPECT_EQ("new\n", std::string(buf, n));
            break;
        }
        usleep(10 * 1000);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_EQ(0, status);
}

// Only what a replacement of the name itself leaves: "<name>." and the six characters mkstemp picks,
// as a regular file. Files of other names that look alike stay.
TEST_F(AtomicFile, LeftoverTemporariesOfANameAreRemovedAndNothingElse)
{
    for (const char *szName : {"zImage.Ab12Cd", "zImage.000000", "zImage.zzzzzz"}) {
        Write(szName, "half a kernel");
    }
    const char *rgszKept[] = {"zImage", "zImage.old", "zImage.Ab12Cd7", "zImage.Ab12C!", "zImageXAb12Cd",
                              "rd.gz.Ab12Cd", "xzImage.Ab12Cd"};
    for (const char *szName : rgszKept) {
        Write(szName, "keep");
    }
    ASSERT_EQ(0, mkdir(Path("zImage.Folder").c_str(), 0755));
    ASSERT_EQ(0, symlink("zImage", Path("zImage.Linked").c_str()));
    EXPECT_EQ(0, OrbaTempFileLeftoversRemove(dir.string().c_str(), "zImage"));
    EXPECT_EQ(std::size(rgszKept) + 2, Entries());
    for (const char *szName : rgszKept) {
        EXPECT_EQ("keep", Read(szName)) << szName;
    }
    EXPECT_EQ(-1, OrbaTempFileLeftoversRemove(Path("absent").c_str(), "zImage"));
}

}  // namespace
