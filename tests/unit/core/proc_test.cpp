#include "core/proc.h"

#include "core/error.h"
#include "tests/system/probe/alloc_fault.h"
#include "tests/unit/support/child_run.h"
#include "tests/unit/support/files.h"
#include "tests/unit/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using testsupport::ReadFile;
using testsupport::RunInChild;
using testsupport::TempDir;

// Restores SIGCHLD's action when a test has changed it.
class SigchldKeeper {
public:
    SigchldKeeper() { sigaction(SIGCHLD, nullptr, &saved_); }
    ~SigchldKeeper() { sigaction(SIGCHLD, &saved_, nullptr); }

private:
    struct sigaction saved_ {};
};

bool WaitForFile(const std::filesystem::path &p)
{
    for (int i = 0; i < 2400; ++i) {  // a minute, for a loaded machine
        if (std::filesystem::exists(p) && !ReadFile(p).empty()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// How a program ended, and what the exec helpers make of it: its own exit status, whatever it is, or
// -1 with 0x2A00 when no status came from it (errno: why it never ran; 0 when it ran).
struct EndCase {
    const char *name;
    const char *program;  // "DIR/..." names a file of the case's folder
    const char *script;   // sh -c text, or nullptr
    int flags;
    int result;
    int err;
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class ProgramEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(ProgramEnd, IsTheProgramsAnswerOrNone)
{
    const EndCase &c = GetParam();
    TempDir dir;
    // Not executable by anyone (root too), and executable but in no format the kernel knows.
    testsupport::WriteFile(dir / "plain", "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(0, chmod((dir / "plain").c_str(), 0644));
    testsupport::WriteFile(dir / "garbage", "not a program\n");
    ASSERT_EQ(0, chmod((dir / "garbage").c_str(), 0755));
    std::string program = c.program;
    if (0 == program.rfind("DIR/", 0)) {
        program = dir.path() / program.substr(4);
    }
    const char *argv[] = {program.c_str(), nullptr == c.script ? nullptr : "-c", c.script, nullptr};
    for (int helper = 0; helper < 3; ++helper) {
        OLIBCErrSet(0, nullptr, 0);
        errno = 0;
        int rc = -2;
        if (0 == helper) {
            rc = OLIBCExecv(c.flags, argv);
        } else if (1 == helper) {
            rc = OLIBCExeclIsolated(argv[0], argv[1], argv[2], nullptr);
        } else {
            rc = OLIBCProcExecv(argv[0], const_cast<char *const *>(argv), 1);
        }
        const int err = errno;
        EXPECT_EQ(c.result, rc) << "helper " << helper;
        // OLIBCProcExecv stores a code only for a program that never ran.
        const bool blCode = -1 == c.result && (2 != helper || 0 != c.err);
        EXPECT_EQ(blCode ? OLIBC_ERR_EXEC : OLIBC_ERR_NONE, OLIBCErrGet()) << "helper " << helper;
        if (-1 == c.result) {
            EXPECT_EQ(c.err, err) << "helper " << helper;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProgramEnd,
    ::testing::Values(EndCase{"Zero", "/bin/true", nullptr, 0, 0, 0},
                      EndCase{"Three", "/bin/sh", "exit 3", OLIBC_PROC_FLAGS_ISOLATED, 3, 0},
                      // A tool's own 255 (or 127) is its answer, as any other status.
                      EndCase{"OwnTwoFiftyFive", "/bin/sh", "exit 255", OLIBC_PROC_FLAGS_KEEP_DIR, 255, 0},
                      EndCase{"OwnOneTwentySeven", "/bin/sh", "exit 127", 0, 127, 0},
                      EndCase{"Missing", "/no/such/program", nullptr, 0, -1, ENOENT},
                      EndCase{"MissingAllClosed", "/no/such/program", nullptr,
                              OLIBC_PROC_CLOSE_FDS | OLIBC_PROC_NULL_STDIO, -1, ENOENT},
                      EndCase{"NotExecutable", "DIR/plain", nullptr, OLIBC_PROC_FLAGS_KEEP_DIR, -1, EACCES},
                      EndCase{"NoKnownFormat", "DIR/garbage", nullptr, OLIBC_PROC_FLAGS_ISOLATED, -1, ENOEXEC},
                      // Killed: it ran, but no status came back.
                      EndCase{"Killed", "/bin/sh", "kill -KILL $$", 0, -1, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Execl, AProgramThatNeverRanLeavesNoChildAndNoDescriptor)
{
    auto fds = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator{});
    };
    const auto before = fds();
    EXPECT_EQ(-1, OLIBCExecl("/no/such/program", OLIBC_PROC_FLAGS_KEEP_DIR, nullptr));
    EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG)) << "the child was waited for";
    EXPECT_EQ(ECHILD, errno);
    EXPECT_EQ(before, fds());
}

TEST(Execl, ADetachedProgramThatCannotRunIsAFailure)
{
    OLIBCErrSet(0, nullptr, 0);
    errno = 0;
    EXPECT_EQ(-1, OLIBCExecl("/no/such/program", OLIBC_PROC_DAEMON | OLIBC_PROC_NULL_STDIO, nullptr));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(OLIBC_ERR_EXEC, OLIBCErrGet());
    char *argv[] = {(char *)"x", nullptr};
    EXPECT_EQ(-1, OLIBCProcExecv("/no/such/program", argv, 0));
}

// Without standard streams of its own the caller's pipes take descriptors 0 to 2, which the child's
// streams take over: the start report must still reach the parent.
TEST(Execl, TheReportOutlivesTheChildsStreams)
{
    auto run = RunInChild([] {
        close(0);
        close(1);
        close(2);
        errno = 0;
        int missing = OLIBCExecl("/no/such/program", OLIBC_PROC_FLAGS_ISOLATED, nullptr);
        int err = errno;
        int own = OLIBCExecl("/bin/sh", OLIBC_PROC_FLAGS_ISOLATED, "-c", "exit 255", nullptr);
        return std::to_string(missing) + " " + std::to_string(err) + " " + std::to_string(own);
    });
    EXPECT_EQ("-1 " + std::to_string(ENOENT) + " 255", run.out);
}

// The child's copy of PATH is the one allocation of the child before its exec: when it fails, the
// program must not run with no PATH at all.
TEST(Execl, AChildWhosePathCannotBeKeptNeverRuns)
{
    TempDir dir;
    auto out = dir / "out";
    auto run = RunInChild([&] {
        setenv("PATH", "/usr/bin:/bin", 1);
        const char *argv[] = {"/bin/sh", "-c", "echo \"path=${PATH:-none}\" > \"$0\"", out.c_str(), nullptr};
        allocfault::FailNth(1);
        errno = 0;
        const int rc = OLIBCExecv(OLIBC_PROC_FLAGS_KEEP_DIR, argv);
        const int err = errno;
        allocfault::Disarm();
        const int again = OLIBCExecv(OLIBC_PROC_FLAGS_KEEP_DIR, argv);
        return std::to_string(rc) + " " + std::to_string(err) + " " + std::to_string(again);
    });
    EXPECT_EQ("-1 " + std::to_string(ENOMEM) + " 0", run.out);
    EXPECT_EQ("path=/usr/bin:/bin\n", ReadFile(out)) << "only the second, whole start ran the program";
}

TEST(Execl, WaitsForItsChildWhateverTheCallerDidToSigchld)
{
    SigchldKeeper keep;
    struct sigaction noWait {};
    noWait.sa_handler = SIG_DFL;
    noWait.sa_flags = SA_NOCLDWAIT;
    ASSERT_EQ(0, sigaction(SIGCHLD, &noWait, nullptr));
    EXPECT_EQ(3, OLIBCExecl("/bin/sh", 0, "-c", "exit 3", nullptr));
    struct sigaction now {};
    sigaction(SIGCHLD, nullptr, &now);
    EXPECT_TRUE(now.sa_flags & SA_NOCLDWAIT) << "the caller's flag is put back";

    // Ignored SIGCHLD reaps children at once; a status read after that would be invented.
    signal(SIGCHLD, SIG_IGN);
    EXPECT_EQ(3, OLIBCExecl("/bin/sh", 0, "-c", "exit 3", nullptr));
    EXPECT_EQ(3, OLIBCExeclIsolated("/bin/sh", "-c", "exit 3", nullptr));
    char *argv[] = {(char *)"sh", (char *)"-c", (char *)"exit 4", nullptr};
    EXPECT_EQ(4, OLIBCProcExecv("/bin/sh", argv, 1));
    // A killed child is a failure, never the success an unwaitable child would look like.
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(-1, OLIBCExecl("/bin/sh", 0, "-c", "kill -KILL $$", nullptr));
    EXPECT_EQ(OLIBC_ERR_EXEC, OLIBCErrGet());
    // The detached start waits for its middle process, which it can do here too.
    EXPECT_EQ(0, OLIBCExecl("/bin/true", OLIBC_PROC_DAEMON | OLIBC_PROC_NULL_STDIO, nullptr));
    sigaction(SIGCHLD, nullptr, &now);
    EXPECT_EQ(SIG_IGN, now.sa_handler);
}

TEST(ExeclIsolated, TakesAtMostFourArguments)
{
    EXPECT_EQ(0, OLIBCExeclIsolated("/bin/sh", "-c", "exit 0", "a", "b", nullptr));
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(-1, OLIBCExeclIsolated("/bin/sh", "-c", "exit 0", "a", "b", "c", nullptr));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
}

// What a child started with some flags finds: one line written by a shell into a file.
struct FlagCase {
    const char *name;
    int flags;
    const char *expect;
};

class ForkFlags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(ForkFlags, PrepareTheChild)
{
    const FlagCase &c = GetParam();
    TempDir dir;
    auto out = dir / "out";
    // The parent's state the flags act on: a working directory, an extra variable, an open
    // descriptor 7, priority 10 and its own session.
    auto run = RunInChild([&] {
        if (0 != chdir(dir.path().c_str())) {
            return std::string("chdir");
        }
        setenv("ORBA_TEST_VAR", "kept", 1);
        setenv("PATH", "/usr/bin:/bin", 1);
        int fd = open("/dev/zero", O_RDONLY);
        dup2(fd, 7);
        setpriority(PRIO_PROCESS, 0, 10);
        const char *script =
            "exec 3>\"$0\"; "
            "pwd >&3; "
            "echo \"var=${ORBA_TEST_VAR:-none} path=$PATH\" >&3; "
            "[ -e /proc/$$/fd/7 ] && echo fd7=open >&3 || echo fd7=closed >&3; "
            "echo \"stdout=$(readlink /proc/$$/fd/1)\" >&3; "
            "echo \"nice=$(cut -d' ' -f19 /proc/$$/stat)\" >&3; "
            "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" ] && echo leader >&3 || echo member >&3";
        return std::to_string(OLIBCExecl("/bin/sh", c.flags, "-c", script, out.c_str(), nullptr));
    });
    ASSERT_EQ("0", run.out);
    std::string expect = c.expect;
    auto pos = expect.find("DIR");
    if (std::string::npos != pos) {
        expect.replace(pos, 3, dir.path().string());
    }
    EXPECT_EQ(expect, ReadFile(out));
}

// The output's stdout line: without the null flag the child shares the test's own descriptor 1,
// which is a pipe or a terminal; the cases compare only what the flag decides.
INSTANTIATE_TEST_SUITE_P(
    Table, ForkFlags,
    ::testing::Values(
        FlagCase{"PathOnlyEnv", OLIBC_PROC_PATH_ONLY_ENV | OLIBC_PROC_NULL_STDIO,
                 "DIR\nvar=none path=/usr/bin:/bin\nfd7=open\nstdout=/dev/null\nnice=10\nmember\n"},
        FlagCase{"ChdirRoot", OLIBC_PROC_CHDIR_ROOT | OLIBC_PROC_NULL_STDIO,
                 "/\nvar=kept path=/usr/bin:/bin\nfd7=open\nstdout=/dev/null\nnice=10\nmember\n"},
        FlagCase{"CloseFds", OLIBC_PROC_CLOSE_FDS | OLIBC_PROC_NULL_STDIO,
                 "DIR\nvar=kept path=/usr/bin:/bin\nfd7=closed\nstdout=/dev/null\nnice=10\nmember\n"},
        FlagCase{"NiceZero", OLIBC_PROC_NICE_ZERO | OLIBC_PROC_NULL_STDIO,
                 "DIR\nvar=kept path=/usr/bin:/bin\nfd7=open\nstdout=/dev/null\nnice=0\nmember\n"},
        FlagCase{"Setsid", OLIBC_PROC_SETSID | OLIBC_PROC_NULL_STDIO,
                 "DIR\nvar=kept path=/usr/bin:/bin\nfd7=open\nstdout=/dev/null\nnice=10\nleader\n"},
        FlagCase{"Isolated", OLIBC_PROC_FLAGS_ISOLATED,
                 "/\nvar=none path=/usr/bin:/bin\nfd7=open\nstdout=/dev/null\nnice=0\nleader\n"},
        FlagCase{"KeepDir", OLIBC_PROC_FLAGS_KEEP_DIR,
                 "DIR\nvar=none path=/usr/bin:/bin\nfd7=open\nstdout=/dev/null\nnice=0\nleader\n"},
        FlagCase{"KeepEnv", OLIBC_PROC_FLAGS_KEEP_ENV,
                 "/\nvar=kept path=/usr/bin:/bin\nfd7=open\nstdout=/dev/null\nnice=0\nleader\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ForkFlags, ADetachedChildIsNoLongerOurs)
{
    TempDir dir;
    auto out = dir / "out";
    pid_t self = getpid();
    pid_t pid = OLIBCProcForkFlags(OLIBC_PROC_DAEMON | OLIBC_PROC_NULL_STDIO);
    if (0 == pid) {
        testsupport::WriteFile(out, getppid() == self ? "ours\n" : "detached\n");
        _exit(0);
    }
    EXPECT_EQ(1, pid);
    ASSERT_TRUE(WaitForFile(out));
    EXPECT_EQ("detached\n", ReadFile(out));
}

TEST(Execl, ADetachedProgramIsStartedAndNotWaitedFor)
{
    TempDir dir;
    auto out = dir / "out";
    auto release = dir / "release";
    // The program waits for the test's release file (a minute at most): a helper that waited for it
    // would come back only once the program had given up and written its file.
    EXPECT_EQ(0, OLIBCExecl("/bin/sh", OLIBC_PROC_DAEMON | OLIBC_PROC_NULL_STDIO, "-c",
                            "i=0; while [ ! -e \"$1\" ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done; "
                            "echo done > \"$0\"",
                            out.c_str(), release.c_str(), nullptr));
    EXPECT_FALSE(std::filesystem::exists(out)) << "the helper waited for the program";
    testsupport::WriteFile(release, "x");
    ASSERT_TRUE(WaitForFile(out));
    EXPECT_EQ("done\n", ReadFile(out));

    std::string late = dir / "late";
    char *argv[] = {(char *)"sh", (char *)"-c", (char *)"echo late > \"$0\"", late.data(), nullptr};
    EXPECT_EQ(0, OLIBCProcExecv("/bin/sh", argv, 0));
    ASSERT_TRUE(WaitForFile(dir / "late"));
}

TEST(ProcExecv, WaitsWithTheStreamsOnDevNull)
{
    TempDir dir;
    std::string out = dir / "out";
    char *argv[] = {(char *)"sh", (char *)"-c", (char *)"exec 3>\"$0\"; echo $(readlink /proc/$$/fd/1) >&3; exit 5",
                    out.data(), nullptr};
    EXPECT_EQ(5, OLIBCProcExecv("/bin/sh", argv, 1));
    EXPECT_EQ("/dev/null\n", ReadFile(out));

}

TEST(ProcFork, TheChildsStreamsAreOnDevNull)
{
    TempDir dir;
    auto out = dir / "out";
    pid_t pid = OLIBCProcFork();
    if (0 == pid) {
        char target[64] = {};
        ssize_t n = readlink("/proc/self/fd/1", target, sizeof target - 1);
        testsupport::WriteFile(out, n > 0 ? target : "?");
        _exit(0);
    }
    ASSERT_LT(0, pid);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_EQ("/dev/null", ReadFile(out));
}

TEST(Execl, DroppingCredentialsRunsAsTheExecutablesOwner)
{
    ASSERT_EQ(0u, geteuid());
    TempDir dir;
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0777));
    auto shell = dir / "sh";
    std::filesystem::copy_file("/bin/sh", shell);
    ASSERT_EQ(0, chown(shell.c_str(), 2, 100));  // bin, a group other than 1: every id switches
    auto out = dir / "out";
    EXPECT_EQ(0, OLIBCExecl(shell.c_str(), OLIBC_PROC_DROP_CREDENTIALS | OLIBC_PROC_NULL_STDIO, "-c",
                            "echo $(id -ru) $(id -u) > \"$0\"", out.c_str(), nullptr));
    EXPECT_EQ("2 2\n", ReadFile(out));

    // An owner without a passwd entry: the program is not run at all.
    ASSERT_EQ(0, chown(shell.c_str(), 54321, 100));
    std::filesystem::remove(out);
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(-1, OLIBCExecl(shell.c_str(), OLIBC_PROC_DROP_CREDENTIALS | OLIBC_PROC_NULL_STDIO, "-c",
                              "echo ran > \"$0\"", out.c_str(), nullptr));
    EXPECT_EQ(OLIBC_ERR_EXEC, OLIBCErrGet());
    EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
