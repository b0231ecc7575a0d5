#include "updater/output.h"
#include "updater/execute.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/sleep_testing.h"
#include "tests/unit/support/files.h"
#include "tests/unit/support/log_capture.h"
#include "tests/unit/support/temp_dir.h"

namespace {

using testsupport::LogCapture;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(LockedFileWrite, CreatesAMissingFile)
{
    TempDir dir;
    EXPECT_EQ(0, UPDTLockedFileWrite((dir / "progress").c_str(), "A:5:      ", 1));
    EXPECT_EQ("A:5:      ", ReadFile(dir / "progress"));
}

TEST(LockedFileWrite, OverwritesFromTheStartWithoutTruncating)
{
    TempDir dir;
    WriteFile(dir / "progress", "P:100:      tail of an older line");
    EXPECT_EQ(0, UPDTLockedFileWrite((dir / "progress").c_str(), "A:-21:      ", 0));
    EXPECT_EQ("A:-21:      tail of an older line", ReadFile(dir / "progress"));
}

TEST(LockedFileWrite, FailsWhenTheFileCanNeitherBeOpenedNorCreated)
{
    TempDir dir;
    EXPECT_EQ(-1, UPDTLockedFileWrite((dir / "missing/progress").c_str(), "x", 1));
}

TEST(LockedFileWrite, DoesNotWriteThroughASymbolicLink)
{
    TempDir dir;
    WriteFile(dir / "victim", "keep");
    ASSERT_EQ(0, symlink((dir / "victim").c_str(), (dir / "progress").c_str()));
    EXPECT_EQ(-1, UPDTLockedFileWrite((dir / "progress").c_str(), "P:1:      ", 1));
    EXPECT_EQ("keep", ReadFile(dir / "victim"));
}

TEST(LockedFileWrite, AFifoAtTheNameIsNotWrittenTo)
{
    TempDir dir;
    ASSERT_EQ(0, mkfifo((dir / "progress").c_str(), 0600));
    EXPECT_EQ(-1, UPDTLockedFileWrite((dir / "progress").c_str(), "P:1:      ", 1));
}

std::vector<uint64_t> gPauses;
void NotePause(uint64_t us) { gPauses.push_back(us); }

// Another process holds the lock for the whole call: the line is lost after the retries, and only after
// them, and the file keeps what it had.
TEST(LockedFileWrite, GivesUpOnALockHeldByAnotherProcess)
{
    TempDir dir;
    const std::string path = dir / "progress";
    WriteFile(path, "P:40:      ");
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t holder = fork();
    ASSERT_LE(0, holder);
    if (0 == holder) {
        int fd = open(path.c_str(), O_RDWR);
        char ok = (0 <= fd && 0 == flock(fd, LOCK_EX)) ? '1' : '0';
        (void)!write(ready[1], &ok, 1);
        pause();
        _exit(0);
    }
    close(ready[1]);  // a holder that dies early gives end of file, not a hang
    {
        struct Reaper {
            pid_t pid;
            ~Reaper()
            {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        } reaper{holder};
        char ok = '0';
        ASSERT_EQ(1, read(ready[0], &ok, 1));
        ASSERT_EQ('1', ok);

        // 20 retries after the first attempt, each after a pause of 337 us; none without retry.
        gPauses.clear();
        OrbaSleepFn previous = OrbaSleepReplace(NotePause);
        EXPECT_EQ(-2, UPDTLockedFileWrite(path.c_str(), "P:50:      ", 1));
        EXPECT_EQ(std::vector<uint64_t>(20, 337), gPauses);
        gPauses.clear();
        EXPECT_EQ(-2, UPDTLockedFileWrite(path.c_str(), "P:60:      ", 0));
        EXPECT_TRUE(gPauses.empty());
        OrbaSleepReplace(previous);
        EXPECT_EQ("P:40:      ", ReadFile(path));
    }
    close(ready[0]);
    EXPECT_EQ(0, UPDTLockedFileWrite(path.c_str(), "P:70:      ", 0));
    EXPECT_EQ("P:70:      ", ReadFile(path));
}

struct ExecuteCase {
    const char *szCmd;
    int result;
    const char *szLog;  // expected in the log line, or nullptr for no failure line
};

void PrintTo(const ExecuteCase &c, std::ostream *os) { *os << (nullptr == c.szCmd ? "NULL" : c.szCmd); }

class Execute : public ::testing::TestWithParam<ExecuteCase> {};

TEST_P(Execute, SucceedsOnlyOnANormalExitWithStatusZero)
{
    const ExecuteCase &c = GetParam();
    LogCapture capture;
    EXPECT_EQ(c.result, UPDTExecute(c.szCmd));
    std::string log = capture.Take();
    if (nullptr == c.szLog) {
        EXPECT_EQ(std::string::npos, log.find("failed to execute")) << log;
    } else {
        EXPECT_NE(std::string::npos, log.find("UPDTExecute(")) << log;
        EXPECT_NE(std::string::npos, log.find(c.szLog)) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, Execute, ::testing::Values(
    ExecuteCase{"true", 0, nullptr},
    ExecuteCase{"exit 3", -1, "failed to execute cmd=[exit 3], ret = 3"},
    ExecuteCase{"echo x > /dev/null && false", -1, "ret = 1"},
    // The shell itself killed: the command never finished.
    ExecuteCase{"kill -KILL $$", -1, "ret = 137"},
    ExecuteCase{nullptr, -1, nullptr}));

}  // namespace
