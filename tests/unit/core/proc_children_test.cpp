#include "core/proc_children.h"

#include "core/error.h"
#include "core/popen.h"
#include "core/proc.h"
#include "core/proc_child.h"
#include "tests/unit/support/files.h"
#include "tests/unit/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

// A tool that holds: it starts a grandchild in its own group, writes "its pid, the grandchild's" to
// the file named by $0 (whole, by a rename), ignores the ending signals and waits for ever.
constexpr const char kHeldTool[] =
    "trap '' TERM INT HUP QUIT; sleep 600 & echo \"$$ $!\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; wait; wait";

std::vector<pid_t> WaitForPids(const std::filesystem::path &p)
{
    for (int i = 0; i < 2400; ++i) {  // a minute, for a loaded machine
        if (std::filesystem::exists(p)) {
            std::istringstream in(ReadFile(p));
            std::vector<pid_t> pids;
            for (pid_t pid = 0; in >> pid;) {
                pids.push_back(pid);
            }
            if (!pids.empty()) {
                return pids;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return {};
}

// Gone, or a zombie that only its new parent has still to reap: it runs no more.
bool Running(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (0 == line.rfind("State:", 0)) {
            return std::string::npos == line.find('Z');
        }
    }
    return false;
}

// Whether the child ended (and was reaped) within a limit only a held run reaches.
bool EndedWithin(pid_t pid, int seconds, int *pStatus)
{
    for (int i = 0; i < seconds * 40; ++i) {
        if (pid == waitpid(pid, pStatus, WNOHANG)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// How the run under test holds its child.
enum class Holder { ExecIsolated, ExecNoSession, Popen, ForkedCode, Bounded, Shell };

struct EndCase {
    const char *name;
    Holder holder;
    int sig;
};

// The run: the handlers installed, then the held tool started as the case says.
[[noreturn]] void HoldingRun(Holder holder, const std::string &pids)
{
    const rlimit noCore {0, 0};  // SIGQUIT leaves no core behind
    setrlimit(RLIMIT_CORE, &noCore);
    OLIBCProcChildrenEndOnSignals();
    switch (holder) {
    case Holder::ExecIsolated:
        OLIBCExecl("/bin/sh", OLIBC_PROC_FLAGS_ISOLATED, "-c", kHeldTool, pids.c_str(), nullptr);
        break;
    case Holder::ExecNoSession:
        OLIBCExecl("/bin/sh", 0, "-c", kHeldTool, pids.c_str(), nullptr);
        break;
    case Holder::Popen: {
        FILE *fp = OLIBCPopen("/bin/sh", "r", "-c", kHeldTool, pids.c_str(), nullptr);
        char line[64];
        while (nullptr != fp && nullptr != fgets(line, sizeof line, fp)) {
        }
        break;
    }
    case Holder::ForkedCode: {
        pid_t pid = OLIBCProcFork();
        if (0 == pid) {
            OLIBCExecl("/bin/sh", OLIBC_PROC_FLAGS_ISOLATED, "-c", kHeldTool, pids.c_str(), nullptr);
            _exit(0);
        }
        int status = 0;
        OLIBCProcWaitChild(pid, &status);
        break;
    }
    case Holder::Bounded: {
        const char *const argv[] = {"/bin/sh", "-c", kHeldTool, pids.c_str(), nullptr};
        OLIBCExecvBounded(OLIBC_PROC_FLAGS_ISOLATED, argv, 600000);
        break;
    }
    case Holder::Shell: {
        // The fork helper without flags, as the driver's shell lines run.
        OLIBCChildToolScope tool;
        pid_t pid = OLIBCProcForkFlags(0);
        if (0 == pid) {
            execl("/bin/sh", "sh", "-c", kHeldTool, pids.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        OLIBCProcWaitChild(pid, &status);
        break;
    }
    }
    _exit(0);  // the held tool came back: the signal never reached the run
}

class EndOnSignal : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndOnSignal, TheRunEndsItsChildrenAndDiesByTheSignal)
{
    const EndCase &c = GetParam();
    TempDir dir;
    const std::string pids = dir / "pids";
    fflush(nullptr);
    pid_t run = fork();
    ASSERT_LE(0, run);
    if (0 == run) {
        HoldingRun(c.holder, pids);
    }
    std::vector<pid_t> held = WaitForPids(pids);
    ASSERT_EQ(2u, held.size()) << "the tool never started";
    // The forked code's own tool: the run's grandchild, which a signal to the run alone never reaches.
    ASSERT_EQ(0, kill(run, c.sig));
    int status = 0;
    ASSERT_EQ(run, waitpid(run, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && c.sig == WTERMSIG(status)) << "status " << status;
    for (pid_t pid : held) {
        if (Running(pid)) {
            ADD_FAILURE() << pid << " outlived the run";
            kill(pid, SIGKILL);  // it goes with the test
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, EndOnSignal,
    ::testing::Values(EndCase{"IsolatedToolOnTerm", Holder::ExecIsolated, SIGTERM},
                      EndCase{"ToolWithoutSessionOnInt", Holder::ExecNoSession, SIGINT},
                      EndCase{"PopenReaderOnHup", Holder::Popen, SIGHUP},
                      EndCase{"ForkedCodeAndItsToolOnTerm", Holder::ForkedCode, SIGTERM},
                      EndCase{"BoundedToolOnHup", Holder::Bounded, SIGHUP},
                      EndCase{"ShellLineOnInt", Holder::Shell, SIGINT},
                      EndCase{"PopenReaderOnQuit", Holder::Popen, SIGQUIT}),
    [](const auto &info) { return std::string(info.param.name); });

// A writer that must finish: it writes its pid to $0 and, once $1 is there, "whole" to $2. In the
// "leader first" forms the leader writes its pid and its child's and ends once $1 is there; the child,
// of its group, writes once the leader has ended (at once, or after a pause past the bounded time an
// ended tool's group gets): "whole" while the run ($3) still runs, else "late". The run waits for
// what of the group runs, however long; what is left stopped (the stopped job, which never ends) is
// woken, given the bounded time and killed.
constexpr const char kRelease[] =
    "i=0; while [ ! -e \"$1\" ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done";
// ($$ in a subshell is the leader's pid: gone, or a zombie the run has not reaped.)
constexpr const char kLeaderGone[] =
    "i=0; while [ -e /proc/$$ ] && ! grep -q '^State:.*Z' /proc/$$/status 2>/dev/null && [ $i -lt 6000 ]; "
    "do sleep 0.01; i=$((i+1)); done";
constexpr const char kWholeWhileTheRunRuns[] =
    "if grep -q '^State:.*Z' /proc/$3/status; then echo late; else echo whole; fi > \"$2\"";
// Past kGroupGoneRounds x kGroupGonePauseNs.
constexpr const char kPastTheBound[] = "sleep 8";
// A job of its group that outlives it, stopped: nothing but the run wakes or ends it.
constexpr const char kStoppedJob[] = "sleep 600 & kill -STOP $!; stopped=$!; ";
// One that stops itself again whenever it is woken.
constexpr const char kStopsAgain[] = "sh -c 'while :; do kill -STOP $$; done' & stopped=$!; ";

enum class Writer {
    Exec,
    ExecLeaderFirst,
    ChildWritesPastTheBound,
    ChildWritesPastTheBoundBesideAStoppedJob,
    LeavesOneStopped,
    LeavesOneThatStopsAgain,
    ForkedCode,
    EndedUnderHold,  // a tool of the ended class, started while the ending signals are held
};

struct FinishCase {
    const char *name;
    Writer writer;
    int sig;
    size_t pids;  // the leader and what it leaves in its group
};

std::string WriterScript(Writer writer)
{
    const std::string child = [writer] {
        const std::string pause = Writer::ExecLeaderFirst == writer ? "" : std::string(kPastTheBound) + "; ";
        return std::string("(") + kRelease + "; " + kLeaderGone + "; " + pause + kWholeWhileTheRunRuns + ") & ";
    }();
    switch (writer) {
    case Writer::ExecLeaderFirst:
    case Writer::ChildWritesPastTheBound:
        return child + "echo \"$$ $!\" > \"$0\"; " + kRelease;
    case Writer::ChildWritesPastTheBoundBesideAStoppedJob:
        return std::string(kStoppedJob) + child + "echo \"$$ $! $stopped\" > \"$0\"; " + kRelease;
    case Writer::LeavesOneStopped:
    case Writer::LeavesOneThatStopsAgain:
        return std::string(Writer::LeavesOneStopped == writer ? kStoppedJob : kStopsAgain) +
               "echo \"$$ $stopped\" > \"$0\"; " + kRelease + "; echo whole > \"$2\"";
    case Writer::Exec:
    case Writer::ForkedCode:
    case Writer::EndedUnderHold:
        break;
    }
    return std::string("echo $$ > \"$0\"; ") + kRelease + "; echo whole > \"$2\"";
}

[[noreturn]] void WritingRun(Writer writer, const std::string &pid, const std::string &release,
                             const std::string &whole)
{
    OLIBCProcChildrenEndOnSignals();
    const std::string script = WriterScript(writer);
    const std::string self = std::to_string(getpid());
    const char *const argv[] = {"/bin/sh",       "-c",         script.c_str(), pid.c_str(),
                                release.c_str(), whole.c_str(), self.c_str(),   nullptr};
    if (Writer::EndedUnderHold == writer) {
        {
            OLIBCEndingSignalsHeld held;
            OLIBCExecv(OLIBC_PROC_FLAGS_ISOLATED, argv);
        }
        _exit(0);  // the signal held was not taken once the hold ended
    }
    if (Writer::ForkedCode != writer) {
        OLIBCExecv(OLIBC_PROC_FLAGS_ISOLATED | OLIBC_PROC_MUST_FINISH, argv);
        _exit(0);
    }
    pid_t child = OLIBCProcFork();
    if (0 == child) {
        OLIBCExecv(OLIBC_PROC_FLAGS_ISOLATED | OLIBC_PROC_MUST_FINISH, argv);
        _exit(0);
    }
    int status = 0;
    OLIBCProcWaitChild(child, &status);
    _exit(0);
}

// Whether the run took the signal: its handler runs with the ending signals blocked, which they are
// not while it waits for its tool. Until then the writer must not end: a leader reaped by the run's
// own wait before the handler runs is a tool that ended before the signal.
bool InTheHandler(pid_t run, int sig)
{
    for (int i = 0; i < 2400; ++i) {  // a minute, for a loaded machine
        std::ifstream status("/proc/" + std::to_string(run) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (0 == line.rfind("SigBlk:", 0) && 0 != ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1)) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

class FinishOnSignal : public ::testing::TestWithParam<FinishCase> {};

TEST_P(FinishOnSignal, TheRunWaitsForTheWriteThenDiesByTheSignal)
{
    const FinishCase &c = GetParam();
    TempDir dir;
    const std::string pid = dir / "pid";
    const std::string release = dir / "release";
    const std::string whole = dir / "whole";
    fflush(nullptr);
    pid_t run = fork();
    ASSERT_LE(0, run);
    if (0 == run) {
        WritingRun(c.writer, pid, release, whole);
    }
    std::vector<pid_t> writer = WaitForPids(pid);
    ASSERT_EQ(c.pids, writer.size()) << "the writer never started";
    ASSERT_EQ(0, kill(run, c.sig));
    EXPECT_TRUE(InTheHandler(run, c.sig)) << "the run never took the signal";
    // Only now may the write go on: a run that ended the writer, or left it, has no whole write when
    // it is gone.
    testsupport::WriteFile(release, "x");
    int status = 0;
    if (!EndedWithin(run, 120, &status)) {
        ADD_FAILURE() << "the run is held after the write";
        kill(run, SIGKILL);
        waitpid(run, &status, 0);
    }
    EXPECT_TRUE(WIFSIGNALED(status) && c.sig == WTERMSIG(status)) << "status " << status;
    EXPECT_EQ("whole\n", ReadFile(whole));
    for (pid_t p : writer) {
        if (Running(p)) {
            ADD_FAILURE() << p << " outlived the run";
            kill(p, SIGKILL);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FinishOnSignal,
    ::testing::Values(
        FinishCase{"WriterOnTerm", Writer::Exec, SIGTERM, 1},
        FinishCase{"WriterWhoseGroupEndsTheWriteOnHup", Writer::ExecLeaderFirst, SIGHUP, 2},
        FinishCase{"WriterWhoseGroupWritesPastTheBoundOnTerm", Writer::ChildWritesPastTheBound, SIGTERM, 2},
        FinishCase{"WriterWhoseGroupWritesPastTheBoundBesideAStoppedJobOnInt",
                   Writer::ChildWritesPastTheBoundBesideAStoppedJob, SIGINT, 3},
        FinishCase{"WriterLeavingAStoppedJobOnTerm", Writer::LeavesOneStopped, SIGTERM, 2},
        FinishCase{"WriterLeavingAJobThatStopsAgainOnHup", Writer::LeavesOneThatStopsAgain, SIGHUP, 2},
        FinishCase{"ForkedCodesWriterOnInt", Writer::ForkedCode, SIGINT, 1},
        FinishCase{"EndedToolUnderTheHoldOnHup", Writer::EndedUnderHold, SIGHUP, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// The next process the caller's pid namespace makes gets the number pid.
bool NextPidIs(pid_t pid)
{
    const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    const std::string last = std::to_string(pid - 1);
    const bool blSet = 0 <= fd && static_cast<ssize_t>(last.size()) == write(fd, last.data(), last.size());
    if (0 <= fd) {
        close(fd);
    }
    return blSet;
}

constexpr int kNoPidNamespace = 77;

// A run in a pid namespace of its own that sees the /proc of the one outside: there its numbers name
// other processes. Its writer's group has the number of a group outside that runs on (foreign), and
// the run itself the number of a process outside (self): the run must not take that group for its
// writer's, which would hold it for as long as the other group runs. It gives what the writer left
// the bounded time, and dies by the signal.
[[noreturn]] void RunInAPidNamespace(pid_t self, pid_t foreign, const std::string &runPid,
                                     const std::string &started, const std::string &release)
{
    if (0 != unshare(CLONE_NEWPID)) {
        _exit(kNoPidNamespace);
    }
    const pid_t init = fork();
    if (0 == init) {
        if (!NextPidIs(self)) {
            _exit(kNoPidNamespace);
        }
        const pid_t run = fork();
        if (0 == run) {
            char sz[24] = "";
            if (0 >= readlink("/proc/self", sz, sizeof sz - 1) || !NextPidIs(foreign)) {
                _exit(kNoPidNamespace);
            }
            testsupport::WriteFile(runPid, sz);
            OLIBCProcChildrenEndOnSignals();
            const std::string script = std::string("echo $$ > \"$0\"; ") + kRelease;
            const char *const argv[] = {"/bin/sh", "-c", script.c_str(), started.c_str(), release.c_str(), nullptr};
            OLIBCExecv(OLIBC_PROC_FLAGS_ISOLATED | OLIBC_PROC_MUST_FINISH, argv);
            _exit(0);
        }
        int status = 0;
        waitpid(run, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) && SIGTERM == WTERMSIG(status) ? 0 : 1);
    }
    int status = 0;
    waitpid(init, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
}

TEST(FinishOnSignal, AProcOfAnotherPidNamespaceTellsNothingOfTheWritersGroup)
{
    TempDir dir;
    const std::string runPid = dir / "run";
    const std::string started = dir / "started";
    const std::string release = dir / "release";
    const std::string foreignRelease = dir / "foreign";
    fflush(nullptr);
    const pid_t foreign = fork();
    ASSERT_LE(0, foreign);
    if (0 == foreign) {
        setpgid(0, 0);
        for (int i = 0; i < 60000 && !std::filesystem::exists(foreignRelease); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        _exit(0);
    }
    setpgid(foreign, foreign);
    const pid_t outer = fork();
    ASSERT_LE(0, outer);
    if (0 == outer) {
        RunInAPidNamespace(getppid(), foreign, runPid, started, release);
    }
    std::vector<pid_t> run = WaitForPids(runPid);
    std::vector<pid_t> writer = WaitForPids(started);
    int status = 0;
    if (run.empty() && pid_t{outer} == waitpid(outer, &status, WNOHANG) && WIFEXITED(status) &&
        kNoPidNamespace == WEXITSTATUS(status)) {
        testsupport::WriteFile(foreignRelease, "x");
        waitpid(foreign, &status, 0);
        GTEST_SKIP() << "no pid namespace of its own here";
    }
    ASSERT_EQ(1u, run.size());
    ASSERT_EQ(std::vector<pid_t>{foreign}, writer) << "the writer's group has the other group's number";
    ASSERT_EQ(0, kill(run[0], SIGTERM));
    EXPECT_TRUE(InTheHandler(run[0], SIGTERM)) << "the run never took the signal";
    testsupport::WriteFile(release, "x");
    const bool blEnded = EndedWithin(outer, 120, &status);
    testsupport::WriteFile(foreignRelease, "x");
    EXPECT_TRUE(blEnded) << "the run is held by another namespace's group";
    if (!blEnded) {
        kill(outer, SIGKILL);
        waitpid(outer, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && 0 == WEXITSTATUS(status)) << "status " << status;
    int foreignStatus = 0;
    waitpid(foreign, &foreignStatus, 0);
}

TEST(EndOnSignal, ASignalIgnoredAtTheStartStaysIgnored)
{
    TempDir dir;
    const std::string release = dir / "release";
    const std::string started = dir / "started";
    fflush(nullptr);
    pid_t run = fork();
    ASSERT_LE(0, run);
    if (0 == run) {
        signal(SIGHUP, SIG_IGN);  // as nohup starts a program
        OLIBCProcChildrenEndOnSignals();
        int rc = OLIBCExecl("/bin/sh", OLIBC_PROC_FLAGS_ISOLATED, "-c",
                            "echo $$ > \"$0\"; i=0; while [ ! -e \"$1\" ] && [ $i -lt 6000 ]; do sleep 0.01; "
                            "i=$((i+1)); done; [ -e \"$1\" ]",
                            started.c_str(), release.c_str(), nullptr);
        _exit(0 == rc ? 7 : 1);
    }
    ASSERT_FALSE(WaitForPids(started).empty());
    ASSERT_EQ(0, kill(run, SIGHUP));
    testsupport::WriteFile(release, "x");
    int status = 0;
    ASSERT_EQ(run, waitpid(run, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && 7 == WEXITSTATUS(status)) << "status " << status;
}

TEST(ExecvBounded, GivesTheAnswerOfAToolThatEndsInTime)
{
    const char *const three[] = {"/bin/sh", "-c", "exit 3", nullptr};
    EXPECT_EQ(3, OLIBCExecvBounded(OLIBC_PROC_FLAGS_ISOLATED, three, 600000));
    const char *const missing[] = {"/no/such/program", nullptr};
    errno = 0;
    EXPECT_EQ(-1, OLIBCExecvBounded(0, missing, 600000));  // never ran: its reason, not an answer
    EXPECT_EQ(ENOENT, errno);

    OLIBCErrSet(0, nullptr, 0);
    const char *const killed[] = {"/bin/sh", "-c", "kill -KILL $$", nullptr};
    EXPECT_EQ(-1, OLIBCExecvBounded(OLIBC_PROC_FLAGS_ISOLATED, killed, 600000));
    EXPECT_EQ(OLIBC_ERR_EXEC, OLIBCErrGet());
    EXPECT_NE(ETIMEDOUT, errno);

    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(-1, OLIBCExecvBounded(OLIBC_PROC_DAEMON, three, 600000));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(-1, OLIBCExecvBounded(OLIBC_PROC_MUST_FINISH, three, 600000));  // never ended at a limit
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    EXPECT_EQ(-1, OLIBCExecvBounded(0, three, -1));
    EXPECT_EQ(-1, OLIBCExecvBounded(0, nullptr, 1000));
}

class ExecvBoundedLimit : public ::testing::TestWithParam<int> {};

TEST_P(ExecvBoundedLimit, EndsAToolThatOutlivesItWithAllItStarted)
{
    TempDir dir;
    const std::string pids = dir / "pids";
    const char *const argv[] = {"/bin/sh", "-c", kHeldTool, pids.c_str(), nullptr};
    OLIBCErrSet(0, nullptr, 0);
    errno = 0;
    EXPECT_EQ(-1, OLIBCExecvBounded(GetParam(), argv, 3000));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_EQ(OLIBC_ERR_EXEC, OLIBCErrGet());
    std::vector<pid_t> held = WaitForPids(pids);
    ASSERT_EQ(2u, held.size()) << "the tool did not start within the limit";
    int status = 0;
    EXPECT_EQ(-1, waitpid(held[0], &status, WNOHANG)) << "the tool was not waited for";
    for (pid_t pid : held) {
        if (Running(pid)) {
            ADD_FAILURE() << pid << " outlived the limit";
            kill(pid, SIGKILL);
        }
    }
}

// With its own session, and without one: the tool leads a group of its own either way.
INSTANTIATE_TEST_SUITE_P(Flags, ExecvBoundedLimit, ::testing::Values(OLIBC_PROC_FLAGS_ISOLATED, 0));

}  // namespace
