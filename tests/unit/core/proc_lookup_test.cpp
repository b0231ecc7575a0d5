#include "core/proc_lookup.h"

#include "core/error.h"
#include "tests/unit/support/child_run.h"
#include "tests/unit/support/files.h"
#include "tests/unit/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <vector>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Waits until /proc/<pid>/<entry> holds text: a forked child shows its new command line only once
// its exec is done, and a zombie only once it has ended.
bool WaitForProcText(pid_t pid, const char *entry, const std::string &text)
{
    std::string path = "/proc/" + std::to_string(pid) + "/" + entry;
    for (int i = 0; i < 2400; ++i) {  // a minute, for a loaded machine
        std::string content = testsupport::ReadFile(path);
        std::replace(content.begin(), content.end(), '\0', ' ');
        if (std::string::npos != content.find(text)) {
            return true;
        }
        usleep(25000);
    }
    return false;
}

using testsupport::RunInChild;
using testsupport::TempDir;
using testsupport::WriteFile;

struct PidFileCase {
    const char *content;
    int pid;
};

class PidFileGet : public ::testing::TestWithParam<PidFileCase> {};

TEST_P(PidFileGet, ReadsOnlyAUsablePid)
{
    TempDir dir;
    auto file = dir / "daemon.pid";
    WriteFile(file, GetParam().content);
    EXPECT_EQ(GetParam().pid, OLIBCProcPidFileGet(file.c_str()));
}

INSTANTIATE_TEST_SUITE_P(
    Contents, PidFileGet,
    ::testing::Values(PidFileCase{"123\n", 123}, PidFileCase{"  42 trailing words\n", 42},
                      PidFileCase{"+7", 7}, PidFileCase{"2147483647", INT_MAX}, PidFileCase{"abc", 0},
                      PidFileCase{"", 0}, PidFileCase{"0\n", 0}, PidFileCase{"-5\n", 0},
                      // Numbers that would wrap into -1 or another negative pid are no pids.
                      PidFileCase{"4294967295\n", 0}, PidFileCase{"2147483648\n", 0},
                      PidFileCase{"99999999999999999999999\n", 0}));

TEST(PidFileGet, AMissingFileIsMinusOne)
{
    EXPECT_EQ(-1, OLIBCProcPidFileGet("/nonexistent/daemon.pid"));
    EXPECT_EQ(-1, OLIBCProcPidFileGet(nullptr));
}

TEST(SignalByPidFile, NeverSignalsAWrappedPid)
{
    TempDir dir;
    auto file = dir / "daemon.pid";
    // kill(-1, 0) would succeed and report "alive" for a file that names no process.
    WriteFile(file, "4294967295\n");
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(-1, OLIBCProcSignalByPidFile(file.c_str(), 0));
    EXPECT_EQ(OLIBC_ERR_OPEN, OLIBCErrGet());
    EXPECT_EQ(0, OLIBCProcIsAliveByPidFile(file.c_str()));
}

TEST(SignalByPidFile, SignalsTheProcessTheFileNames)
{
    TempDir dir;
    auto file = dir / "daemon.pid";
    pid_t pid = fork();
    if (0 == pid) {
        pause();
        _exit(0);
    }
    ASSERT_LT(0, pid);
    WriteFile(file, std::to_string(pid) + "\n");
    EXPECT_EQ(1, OLIBCProcIsAliveByPidFile(file.c_str()));
    EXPECT_EQ(0, OLIBCProcSignalByPidFile(file.c_str(), SIGTERM));
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && SIGTERM == WTERMSIG(status));

    // Gone now: the signal fails.
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(-1, OLIBCProcSignalByPidFile(file.c_str(), SIGTERM));
    EXPECT_EQ(OLIBC_ERR_SIGNAL, OLIBCErrGet());
    EXPECT_EQ(0, OLIBCProcIsAliveByPidFile(file.c_str()));
    EXPECT_EQ(0, OLIBCProcPidAlive(pid));

    EXPECT_EQ(-1, OLIBCProcSignalByPidFile(file.c_str(), -1));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    EXPECT_EQ(-1, OLIBCProcSignalByPidFile(nullptr, 0));
}

TEST(PidAlive, AProcessThatMayNotBeSignalledStillLives)
{
    TempDir dir;
    auto file = dir / "init.pid";
    WriteFile(file, std::to_string(getpid()) + "\n");
    pid_t self = getpid();
    auto run = RunInChild([&] {
        if (0 != setresuid(2, 2, 2)) {
            return std::string("setresuid");
        }
        // The parent runs as root: kill answers EPERM.
        return std::to_string(OLIBCProcPidAlive(self)) + std::to_string(OLIBCProcIsAliveByPidFile(file.c_str()));
    });
    EXPECT_EQ("10", run.out);
    EXPECT_EQ(1, OLIBCProcPidAlive(getpid()));
    // 0 and negative numbers address process groups, not a process.
    EXPECT_EQ(0, OLIBCProcPidAlive(0));
    EXPECT_EQ(0, OLIBCProcPidAlive(-1));
}

TEST(CmdlineMatch, FindsTheArgumentsOrTheStatName)
{
    pid_t sleeper = fork();
    if (0 == sleeper) {
        execl("/bin/sleep", "sleep", "30.4711", nullptr);
        _exit(127);
    }
    ASSERT_LT(0, sleeper);
    // A zombie has no command line left; its name still shows in its stat line.
    pid_t zombie = fork();
    if (0 == zombie) {
        execl("/bin/true", "true", nullptr);
        _exit(127);
    }
    ASSERT_LT(0, zombie);
    ASSERT_TRUE(WaitForProcText(sleeper, "cmdline", "30.4711"));
    ASSERT_TRUE(WaitForProcText(zombie, "stat", "(true) Z"));
    EXPECT_EQ(1, OLIBCProcCmdlineMatch(sleeper, "sleep 30.4711"));  // arguments joined by spaces
    EXPECT_EQ(0, OLIBCProcCmdlineMatch(sleeper, "30.4712"));
    EXPECT_EQ(1, OLIBCProcCmdlineMatch(zombie, "(true)"));

    kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);
    waitpid(zombie, nullptr, 0);
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(0, OLIBCProcCmdlineMatch(zombie, "true"));
    EXPECT_EQ(OLIBC_ERR_OPEN, OLIBCErrGet());
}

}  // namespace

namespace {

// The search looks at every process of the machine: the marker holds this test's pid, so sleepers
// of another run of the suite at the same time are not counted.
class ThreeSleepers : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (pid_t &pid : pids) {
            pid = fork();
            if (0 == pid) {
                execl("/bin/sleep", "sleep", marker.c_str(), nullptr);
                _exit(127);
            }
        }
        for (pid_t pid : pids) {
            ASSERT_TRUE(WaitForProcText(pid, "cmdline", marker));
        }
    }
    void TearDown() override
    {
        for (pid_t pid : pids) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    pid_t pids[3] = {};
    const std::string marker = "30.8152" + std::to_string(getpid());
    const std::string other = "30.8153" + std::to_string(getpid());
};

TEST_F(ThreeSleepers, PsStoresAtMostTheArraysSizeInProcOrder)
{
    pid_t found[2] = {};
    ASSERT_EQ(2, OLIBCProcPs(marker.c_str(), found, 2));
    // /proc lists processes by ascending pid.
    std::vector<pid_t> sorted(pids, pids + 3);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted[0], found[0]);
    EXPECT_EQ(sorted[1], found[1]);

    pid_t all[8] = {};
    EXPECT_EQ(3, OLIBCProcPs(marker.c_str(), all, 8));
    EXPECT_EQ(1, OLIBCProcPs(marker.c_str(), nullptr, 0));
    EXPECT_EQ(1, OLIBCProcIsProcAlive(marker.c_str()));
    EXPECT_EQ(0, OLIBCProcPs(other.c_str(), all, 8));
    EXPECT_EQ(0, OLIBCProcIsProcAlive(other.c_str()));
}

TEST(ProcPs, RefusesBadParameters)
{
    pid_t one[1];
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(-1, OLIBCProcPs(nullptr, one, 1));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    EXPECT_EQ(-1, OLIBCProcPs("x", one, 0));
    EXPECT_EQ(0, OLIBCProcIsProcAlive(nullptr));
}

}  // namespace
