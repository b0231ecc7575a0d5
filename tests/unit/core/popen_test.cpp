#include "core/popen.h"

#include "core/error.h"
#include "tests/unit/support/child_run.h"
#include "fdopen_spy.h"
#include "tests/unit/support/files.h"
#include "tests/unit/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

std::string ReadAll(FILE *fp)
{
    std::string text;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) {
        text.append(buf, n);
    }
    return text;
}

struct ModeCase {
    const char *name;
    const char *mode;
    const char *output;
};

class PopenRead : public ::testing::TestWithParam<ModeCase> {};

TEST_P(PopenRead, PipesTheStreamsTheModeNames)
{
    FILE *fp = OLIBCPopen("/bin/sh", GetParam().mode, "-c", "echo out; echo err >&2; exit 3", nullptr);
    ASSERT_NE(nullptr, fp);
    EXPECT_EQ(GetParam().output, ReadAll(fp));
    // The raw wait status, for the caller's WEXITSTATUS.
    EXPECT_EQ(0x300, OLIBCPclose(fp));
}

INSTANTIATE_TEST_SUITE_P(Modes, PopenRead,
                         ::testing::Values(ModeCase{"StdoutOnly", "r", "out\n"},
                                           ModeCase{"Both", "rB", "out\nerr\n"},
                                           ModeCase{"StderrOnly", "Er", "err\n"},
                                           ModeCase{"CloseOnExecKept", "re", "out\n"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Popen, RefusesModesThatNameNoSingleDirection)
{
    for (const char *mode : {"rw", "", "rx", "e", "rBE", "R"}) {
        OLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(nullptr, OLIBCPopen("/bin/true", mode, nullptr)) << mode;
        EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet()) << mode;
    }
    char *argv[] = {(char *)"true", nullptr};
    EXPECT_EQ(nullptr, OLIBCPopenv(nullptr, "r", argv));
    EXPECT_EQ(nullptr, OLIBCPopenv("/bin/true", nullptr, argv));
    EXPECT_EQ(nullptr, OLIBCPopenv("/bin/true", "r", nullptr));
}

TEST(Popen, WriteModeFeedsTheChildsInput)
{
    TempDir dir;
    auto out = dir / "out";
    FILE *fp = OLIBCPopen("/bin/sh", "w", "-c", "cat > \"$0\"", out.c_str(), nullptr);
    ASSERT_NE(nullptr, fp);
    fputs("line one\nline two\n", fp);
    EXPECT_EQ(0, OLIBCPclose(fp));
    EXPECT_EQ("line one\nline two\n", ReadFile(out));
}

// A stream always belongs to a program that runs: one that cannot be run gives no stream (its child
// waited for), and a program's own 127 stays its answer.
TEST(Popen, AProgramThatCannotRunGivesNoStream)
{
    for (const char *mode : {"r", "w", "rB"}) {
        OLIBCErrSet(0, nullptr, 0);
        errno = 0;
        EXPECT_EQ(nullptr, OLIBCPopen("/no/such/program", mode, nullptr)) << mode;
        EXPECT_EQ(ENOENT, errno) << mode;
        EXPECT_EQ(OLIBC_ERR_EXEC, OLIBCErrGet()) << mode;
        EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG)) << mode;
    }
    FILE *fp = OLIBCPopen("/bin/sh", "r", "-c", "exit 127", nullptr);
    ASSERT_NE(nullptr, fp);
    EXPECT_EQ("", ReadAll(fp));
    int status = OLIBCPclose(fp);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(127, WEXITSTATUS(status));
}

TEST(Popen, TheParentsEndIsInheritableUnlessAskedOtherwise)
{
    FILE *fp = OLIBCPopen("/bin/true", "r", nullptr);
    ASSERT_NE(nullptr, fp);
    EXPECT_EQ(0, fcntl(fileno(fp), F_GETFD));
    ReadAll(fp);
    OLIBCPclose(fp);
    fp = OLIBCPopen("/bin/true", "re", nullptr);
    ASSERT_NE(nullptr, fp);
    EXPECT_EQ(FD_CLOEXEC, fcntl(fileno(fp), F_GETFD));
    ReadAll(fp);
    OLIBCPclose(fp);
}

TEST(Popen, LaterChildrenDoNotHoldEarlierStreams)
{
    // cat ends when its input closes; a later child still holding the write end would keep it
    // alive, and closing the first stream would wait for the second child.
    FILE *writer = OLIBCPopen("/bin/cat", "w", nullptr);
    ASSERT_NE(nullptr, writer);
    // The second child runs until the test's release file is there (a minute at most, then it notes
    // that it gave up): closing the first stream must not wait for it.
    testsupport::TempDir dir;
    const std::string release = dir / "release";
    const std::string gaveUp = dir / "gave-up";
    FILE *sleeper = OLIBCPopen("/bin/sh", "r", "-c",
                               "i=0; while [ ! -e \"$0\" ]; do [ $i -lt 6000 ] || { : > \"$1\"; exit 0; }; "
                               "sleep 0.01; i=$((i+1)); done",
                               release.c_str(), gaveUp.c_str(), nullptr);
    ASSERT_NE(nullptr, sleeper);
    EXPECT_EQ(0, OLIBCPclose(writer));
    EXPECT_FALSE(std::filesystem::exists(gaveUp)) << "closing the first stream waited for the second child";
    testsupport::WriteFile(release, "");
    EXPECT_EQ(0, OLIBCPclose(sleeper));
}

TEST(Pclose, AStreamOfItsOwnIsUnknownAndLeftOpen)
{
    FILE *fp = fopen("/dev/null", "r");
    ASSERT_NE(nullptr, fp);
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(-1, OLIBCPclose(fp));
    EXPECT_EQ(OLIBC_ERR_CLOSE, OLIBCErrGet());
    EXPECT_NE(-1, fcntl(fileno(fp), F_GETFD)) << "the descriptor is still open";
    EXPECT_EQ(0, fclose(fp));
    EXPECT_EQ(-1, OLIBCPclose(nullptr));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
}

// What a reader of a program's answer sees at the close: the program's own status, whatever it is, or
// none at all for one that a signal ended, however whole its first line looked.
struct ExitCase {
    const char *name;
    const char *script;
    int result;
};

class PcloseExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(PcloseExit, ReadsAnEndOfItsOwnAsTheAnswersStatus)
{
    FILE *fp = OLIBCPopen("/bin/sh", "r", "-c", GetParam().script, nullptr);
    ASSERT_NE(nullptr, fp);
    char line[64];
    ASSERT_NE(nullptr, fgets(line, sizeof line, fp));
    EXPECT_STREQ("answer\n", line);
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(GetParam().result, OLIBCPcloseExit(fp));
    EXPECT_EQ(-1 == GetParam().result ? OLIBC_ERR_EXEC : 0, OLIBCErrGet());
    EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG)) << "the child is waited for";
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PcloseExit,
    ::testing::Values(ExitCase{"EndsWell", "echo answer", 0}, ExitCase{"AnswersThree", "echo answer; exit 3", 3},
                      ExitCase{"Answers255", "echo answer; exit 255", 255},
                      ExitCase{"KilledAfterItsAnswer", "echo answer; kill -KILL $$", -1},
                      ExitCase{"TerminatedAfterItsAnswer", "echo answer; kill -TERM $$", -1},
                      // Far more than a pipe holds after the line the reader takes: read away, so
                      // the program is not ended by a broken pipe.
                      ExitCase{"WritesOnAfterTheLineRead",
                               "echo answer; i=0; while [ $i -lt 2000 ]; do "
                               "echo 0123456789012345678901234567890123456789012345678901234567890123456789; "
                               "i=$((i+1)); done",
                               0},
                      // ... but not for ever: one that never stops is ended by the pipe's close.
                      ExitCase{"WritesOnForEver", "echo answer; exec yes", -1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PcloseExit, AStreamOfItsOwnIsUnknownAndLeftUnread)
{
    TempDir dir;
    auto file = dir / "text";
    testsupport::WriteFile(file, "kept\n");
    FILE *fp = fopen(file.c_str(), "r");
    ASSERT_NE(nullptr, fp);
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(-1, OLIBCPcloseExit(fp));
    EXPECT_EQ(OLIBC_ERR_CLOSE, OLIBCErrGet());
    char line[16];
    ASSERT_NE(nullptr, fgets(line, sizeof line, fp));
    EXPECT_STREQ("kept\n", line);
    EXPECT_EQ(0, fclose(fp));
    EXPECT_EQ(-1, OLIBCPcloseExit(nullptr));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
}

TEST(Pclose, AChildReapedElsewhereIsAFailureNotSuccess)
{
    FILE *fp = OLIBCPopen("/bin/sh", "r", "-c", "exit 7", nullptr);
    ASSERT_NE(nullptr, fp);
    ReadAll(fp);
    // What ignoring SIGCHLD or a reaping handler does: the exit status is gone.
    int status = 0;
    ASSERT_LT(0, waitpid(-1, &status, 0));
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(-1, OLIBCPclose(fp));
    EXPECT_EQ(OLIBC_ERR_CLOSE, OLIBCErrGet());
}

// The stream over the pipe cannot be made: the child is already running and must not be left a
// zombie that nobody waits for. Each mode ends its child differently (end of file, broken pipe).
TEST(Popen, AStreamThatCannotBeMadeLeavesNoChildBehind)
{
    for (const char *mode : {"r", "w"}) {
        auto run = testsupport::RunInChild([&] {
            char *const argv[] = {const_cast<char *>("/bin/cat"), nullptr};
            OLIBCErrSet(0, nullptr, 0);
            fdopenspy::FailNext(1);
            FILE *fp = OLIBCPopenv("/bin/cat", mode, argv);
            fdopenspy::FailNext(0);
            int code = OLIBCErrGet();
            pid_t left = waitpid(-1, nullptr, WNOHANG);
            int waitErrno = errno;
            return std::string(nullptr == fp ? "null" : "stream") + " " + std::to_string(code) + " " +
                   (0 > left && ECHILD == waitErrno ? "none" : "child left " + std::to_string(left));
        });
        EXPECT_EQ("null " + std::to_string(OLIBC_ERR_OPEN) + " none", run.out) << mode;
    }
}

TEST(PopenLock, AChildForkedWhileItIsHeldStartsWithItFree)
{
    OLIBCPopenLockAcquire();
    pid_t pid = fork();
    if (0 == pid) {
        OLIBCPopenLockAcquire();  // would spin for ever without the fork handler
        OLIBCPopenLockRelease();
        _exit(0);
    }
    OLIBCPopenLockRelease();
    ASSERT_LT(0, pid);
    int status = -1;
    for (int i = 0; i < 1200 && 0 == waitpid(pid, &status, WNOHANG); ++i) {  // a minute, for a loaded machine
        usleep(50000);
    }
    if (!WIFEXITED(status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the child never got the lock";
    }
    EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
