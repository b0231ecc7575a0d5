// The hook runner on tables of the test's own actions (each runs in a child, so the actions leave
// their trace in a file), the supports of the pre-upgrade actions, and the handler fragments applied
// to a fixture handler.
#include "updater/updater_hook.h"
#include "updater/updater_hook_pre_lib.h"
#include "updater/virt_cluster.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/support/files.h"
#include "tests/unit/support/log_capture.h"
#include "tests/unit/support/temp_dir.h"

namespace {

using testsupport::LogCapture;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Path of the running test's trace, set in SetUp of Hooks. It must be set before an action starts,
// because the child process works on its own copy of this variable.
std::string gTrace;

// Appends, so the order of the lines is the order in which the actions ran. Closing the stream on
// every call writes the line out at once; ActKilled depends on that, as text still buffered would
// be lost with the process.
void Trace(const char *szName)
{
    FILE *fp = fopen(gTrace.c_str(), "a");
    if (nullptr != fp) {
        fprintf(fp, "%s\n", szName);
        fclose(fp);
    }
}

// The comma operator writes the trace line first and then yields the result; the other one-line
// actions work the same way.
int ActOk() { return Trace("ok"), 0; }
int ActFiftySix() { return Trace("56"), 56; }
int ActMinusOne() { return Trace("-1"), -1; }
// The low eight bits of 256 are zero, so this result looks like success once it has passed through
// an exit status.
int ActTwoFiftySix() { return Trace("256"), 256; }
int ActKilled()
{
    Trace("killed");
    // SIGKILL can be neither caught nor ignored, so the return below is not reached and the child
    // ends without an exit code.
    raise(SIGKILL);
    return 0;
}
// Stands behind a failing hook in the tables, so its line in the trace shows whether the walk went
// on.
int ActLast() { return Trace("last"), 0; }

// Each test gets a fresh folder, so no trace is carried over from another test. When no action has
// run, Ran is expected to give empty text.
class Hooks : public ::testing::Test {
protected:
    void SetUp() override { gTrace = dir / "trace"; }
    std::string Ran() { return ReadFile(gTrace); }
    TempDir dir;
};

struct GateCase {
    uint32_t gate;
    uint32_t build;
    bool runs;
};

// WithParamInterface is used because Hooks already derives from testing::Test; TestWithParam would
// bring in that base a second time.
class Gate : public Hooks, public ::testing::WithParamInterface<GateCase> {};

TEST_P(Gate, RunsUpToTheGatesBuild)
{
    // A hook that is skipped gives 0 just like one that ran well, so only the trace tells the two
    // apart.
    const GateCase &c = GetParam();
    const UPDT_HOOK hook = {c.gate, ActOk, UPDT_HOOK_HARD};
    EXPECT_EQ(0, UPDTHookExecute(&hook, c.build));
    EXPECT_EQ(c.runs ? "ok\n" : "", Ran());
}

// Gate 0 runs at any build, another gate only while build <= gate: 23722 runs at build 23722 and
// not at 23723. The pairs with 0x80000000 need an unsigned comparison: as signed 32-bit numbers
// that value is negative, and both answers would turn round.
INSTANTIATE_TEST_SUITE_P(Builds, Gate,
                         ::testing::Values(GateCase{0, 99999, true}, GateCase{23722, 23722, true},
                                           GateCase{23722, 23723, false}, GateCase{25000, 25000, true},
                                           GateCase{25000, 25001, false}, GateCase{23722, 0, true},
                                           GateCase{0x80000000u, 1, true}, GateCase{1, 0x80000000u, false}),
                         [](const auto &info) {
                             // gtest wants unique names made of letters, digits and underscores;
                             // gate and build together are different for every row.
                             return "gate_" + std::to_string(info.param.gate) + "_build_" +
                                    std::to_string(info.param.build);
                         });

TEST_F(Hooks, AnActionsResultReachesTheRunnerAsItsStatusByte)
{
    // Only the low byte of the result survives the child's exit: -1 arrives as 255 and 256 as 0,
    // so a failing action must not return a multiple of 256.
    const std::pair<int (*)(), int> cases[] = {{ActOk, 0}, {ActFiftySix, 56}, {ActMinusOne, 255}, {ActTwoFiftySix, 0}};
    for (auto [action, status] : cases) {
        const UPDT_HOOK hook = {0, action, UPDT_HOOK_HARD};
        EXPECT_EQ(status, UPDTHookActionRun(&hook));
    }
    // Shows that all four actions ran, which the status alone does not for the two that give 0.
    EXPECT_EQ("ok\n56\n-1\n256\n", Ran());
}

TEST_F(Hooks, AKilledActionFails)
{
    const UPDT_HOOK hook = {0, ActKilled, UPDT_HOOK_HARD};
    LogCapture log;
    // A child ended by a signal has no status byte, so the runner answers -1. That stays distinct
    // from an action that returns -1, which arrives as 255.
    EXPECT_EQ(-1, UPDTHookActionRun(&hook));
    EXPECT_NE(std::string::npos, log.Take().find("killed by signal 9"));
    EXPECT_EQ(-1, UPDTHookExecute(nullptr, 0));
}

TEST_F(Hooks, AHardPreHookEndsTheWalkWithItsResult)
{
    // At build 50 the gate of 100 lets the soft hook run; its failure is logged and the walk goes
    // on. The hard hook then fails with 56, which becomes the result, and ActLast is not reached.
    const UPDT_HOOK table[] = {{0, ActOk, UPDT_HOOK_HARD},
                               {100, ActMinusOne, UPDT_HOOK_SOFT},
                               {0, ActFiftySix, UPDT_HOOK_HARD},
                               {0, ActLast, UPDT_HOOK_HARD},
                               {0, nullptr, 0}};
    LogCapture log;
    EXPECT_EQ(56, UPDTHookWalk(table, 1, 50));
    EXPECT_EQ("ok\n-1\n56\n", Ran());
    const std::string lines = log.Take();
    EXPECT_NE(std::string::npos, lines.find("failed to execute action: 100"));  // the gate, not the result
    EXPECT_NE(std::string::npos, lines.find("upgrade flow is interruptted by hard type pre-hook, err=56"));
}

TEST_F(Hooks, AKilledHardPreHookEndsTheWalk)
{
    // Being killed counts as a failure for a hard hook too, and the runner's -1 becomes the result
    // of the walk.
    const UPDT_HOOK table[] = {{0, ActKilled, UPDT_HOOK_HARD}, {0, ActLast, UPDT_HOOK_HARD}, {0, nullptr, 0}};
    EXPECT_EQ(-1, UPDTHookWalk(table, 1, 50));
    EXPECT_EQ("killed\n", Ran());
}

TEST_F(Hooks, PostHookFailuresAreLoggedAndPassedBy)
{
    // With 0 as the second argument of the walk the hard type does not stop it: two hooks fail,
    // the last one still runs and the result is 0. Gate 7 covers build 5, so the first row runs as
    // well.
    const UPDT_HOOK table[] = {{7, ActFiftySix, UPDT_HOOK_HARD}, {0, ActKilled, UPDT_HOOK_HARD},
                               {0, ActLast, UPDT_HOOK_HARD}, {0, nullptr, 0}};
    LogCapture log;
    EXPECT_EQ(0, UPDTHookWalk(table, 0, 5));
    EXPECT_EQ("56\nkilled\nlast\n", Ran());
    const std::string lines = log.Take();
    // The version in the message is the gate of the row, here 7, not the build handed to the walk.
    EXPECT_NE(std::string::npos, lines.find("post-hook of version 7 failed, err=56"));
    EXPECT_NE(std::string::npos, lines.find("post-hook of version 0 failed, err=-1"));
}

TEST(HookTables, HoldTheActionsInTheirOrderGatesAndTypes)
{
    // Rows are compared by position, since a hard hook that fails keeps the later ones from
    // running. A changed order, gate or type in the real table has to be repeated here.
    const std::vector<std::tuple<uint32_t, int (*)(), uint32_t>> pre = {
        {0, UPDTHookVirtClusterCheck, UPDT_HOOK_HARD},   {0, UPDTHookHaPreparePeerLegacy, UPDT_HOOK_HARD},
        {0, UPDTHookHaPreparePeer, UPDT_HOOK_HARD},      {0, UPDTHookCopyRemoteDiskInfo, UPDT_HOOK_HARD},
        {23722, UpdateOrbaPKIVaultKey, UPDT_HOOK_SOFT}, {25000, UPDTHookKptiSync, UPDT_HOOK_HARD}};
    for (size_t i = 0; i < pre.size(); ++i) {
        EXPECT_EQ(pre[i], std::make_tuple(gUPDTPreHooks[i].gate, gUPDTPreHooks[i].action, gUPDTPreHooks[i].type)) << i;
    }
    // The walk is given no length, so a row with a null action marks the end. Checking it right
    // after the expected rows also catches a hook added to the table but not to this list.
    EXPECT_EQ(nullptr, gUPDTPreHooks[pre.size()].action);
    EXPECT_EQ(UPDTHookVirtClusterRollback, gUPDTPostHooks[0].action);
    EXPECT_EQ(0u, gUPDTPostHooks[0].gate);
    EXPECT_EQ(nullptr, gUPDTPostHooks[1].action);
}

// Every caller but the tests passes 512 bytes; a smaller buffer is bounded by its own size.
TEST(UpdtSnprintf, BoundsByTheCallersSize)
{
    // 511 characters and the terminator fill the 512 bytes exactly; one character more no longer
    // fits and gives -1 instead of a shortened text.
    std::vector<char> buf(512);
    EXPECT_EQ(511, UPDTSnprintf(buf.data(), buf.size(), "%s", std::string(511, 'a').c_str()));
    EXPECT_EQ(std::string(511, 'a'), buf.data());
    EXPECT_EQ(-1, UPDTSnprintf(buf.data(), buf.size(), "%s", std::string(512, 'a').c_str()));
    std::vector<char> small(8);  // exact size on the heap: a write past it is caught
    // Seven digits and the terminator take all 8 bytes, so the eighth digit in the call further
    // down is the first that fails.
    EXPECT_EQ(7, UPDTSnprintf(small.data(), small.size(), "%d", 1234567));
    EXPECT_STREQ("1234567", small.data());
    EXPECT_EQ(-1, UPDTSnprintf(small.data(), small.size(), "%d", 12345678));
    EXPECT_EQ(-1, UPDTSnprintf(nullptr, 8, "x"));
    EXPECT_EQ(-1, UPDTSnprintf(small.data(), 0, "x"));
}

class PipeReadAll : public ::testing::TestWithParam<size_t> {};

TEST_P(PipeReadAll, ReadsTheWholeStreamAroundBlockEdges)
{
    std::string content;
    for (size_t i = 0; i < GetParam(); ++i) {
        // 1024 is not a multiple of 26, so the letters at the start of one 1024-byte block differ
        // from those of the next, and blocks swapped or read twice show up in the comparison.
        content += static_cast<char>('a' + i % 26);
    }
    FILE *fp = tmpfile();
    ASSERT_NE(nullptr, fp);
    fwrite(content.data(), 1, content.size(), fp);
    // Takes the position back to the start; without it the read would begin at the end of what was
    // just written. C also requires a repositioning or flush between writing and reading one
    // stream.
    rewind(fp);
    char *buf = nullptr;
    // The count includes the terminator, so an empty stream gives 1 and 0 is left to mean failure.
    EXPECT_EQ(content.size() + 1, UPDTPipeReadAll(fp, &buf));
    ASSERT_NE(nullptr, buf);
    EXPECT_EQ(content, std::string(buf));
    // The buffer belongs to the caller, who releases it with free.
    free(buf);
    fclose(fp);
}

// Zero, one, both sides of 1024, a whole two times 1024, and 5000, which is four times 1024 and
// 904 more.
INSTANTIATE_TEST_SUITE_P(Sizes, PipeReadAll, ::testing::Values(0, 1, 1023, 1024, 1025, 2048, 5000));

TEST(PipeReadAllArgs, RefusesBadParametersAndAFailingStream)
{
    char *buf = nullptr;
    EXPECT_EQ(0u, UPDTPipeReadAll(nullptr, &buf));
    FILE *fp = tmpfile();
    ASSERT_NE(nullptr, fp);
    EXPECT_EQ(0u, UPDTPipeReadAll(fp, nullptr));
    char other = 'x';
    // A pointer that is already set is refused and left as it was. Callers must therefore start
    // from null, also when they reuse a variable.
    char *set = &other;
    EXPECT_EQ(0u, UPDTPipeReadAll(fp, &set));
    EXPECT_EQ(&other, set);
    fclose(fp);
    TempDir dir;
    FILE *wr = fopen((dir / "w").c_str(), "w");  // reading a write-only stream fails
    ASSERT_NE(nullptr, wr);
    EXPECT_EQ(0u, UPDTPipeReadAll(wr, &buf));
    // After a failed read the pointer is still null, so the caller has nothing to free.
    EXPECT_EQ(nullptr, buf);
    fclose(wr);
}

// A handler as the HA package ships it: the message type in the first 8 bytes picks the case.
const char kHandler[] = "#!/bin/sh\n"
                        "MSG_FILE=$1\n"
                        "MSG_TYPE=$(head -c 8 \"$MSG_FILE\")\n"
                        "case \"$MSG_TYPE\" in\n"
                        "P_CHKREQ)\n"
                        "\techo old-check\n"
                        "\t;;\n"
                        "\"START   \")\n"
                        "\techo old-start\n"
                        "\t;;\n"
                        "\"STRUCT  \")\n"
                        "\techo struct\n"
                        "\t;;\n"
                        "esac\n";

// system() returns a wait status, from which the exit code has to be extracted.
int Run(const std::string &command) { return WEXITSTATUS(std::system(command.c_str())); }

// Starts from a fresh copy of the handler on each call and applies the fragments in the given
// order, each to the result of the one before. The returned text has also been through a syntax
// check.
std::string Patched(const TempDir &dir, std::initializer_list<const char *> fragments)
{
    const std::string path = dir / "handle_ais.sh";
    WriteFile(path, kHandler);
    for (const char *fragment : fragments) {
        // The fragment goes to sed as one argument without a shell in between, so its quotes,
        // dollar signs and newlines arrive unchanged.
        const char *argv[] = {"/bin/sed", "-i", fragment, path.c_str(), nullptr};
        pid_t pid = fork();
        if (0 == pid) {
            execv(argv[0], const_cast<char **>(argv));
            // Reached only when execv fails. The nonzero status trips the check in the parent, and
            // _exit keeps the child from running on into the rest of the test.
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && 0 == WEXITSTATUS(status));
    }
    // The -n option makes the shell parse the script without running any command in it.
    EXPECT_EQ(0, Run("sh -n " + path)) << ReadFile(path);
    return ReadFile(path);
}

TEST(HandlerFragments, InsertSyntacticallySoundCasesBeforeTheirLabels)
{
    TempDir dir;
    const std::string pkg = Patched(dir, {gUPDTHaFragmentPatchCheck, gUPDTHaFragmentPassiveStart});
    // The inserted cases open with a subshell, which the shipped ones do not, so the parenthesis
    // after the label identifies the new case.
    const size_t newCheck = pkg.find("P_CHKREQ)\n(\n");
    const size_t newStart = pkg.find("\"START   \")\n(\n");
    ASSERT_NE(std::string::npos, newCheck);
    ASSERT_NE(std::string::npos, newStart);
    // A shell case takes the first label that matches, so the new branch has to stand ahead of the
    // old one, which stays in the text.
    EXPECT_LT(newCheck, pkg.find("P_CHKREQ)\n\techo old-check"));
    EXPECT_LT(newStart, pkg.find("\"START   \")\n\techo old-start"));
    EXPECT_NE(std::string::npos, pkg.find("[check patch_new]"));
    EXPECT_NE(std::string::npos, pkg.find("[upg start for passive_jxm]"));

    // Patched writes the handler anew, so nothing of the two fragments above is left; the last
    // check of this test relies on that.
    const std::string old = Patched(dir, {gUPDTHaFragmentLegacyPre});
    const size_t pre = old.find("UPDT_PRE)\n(\n");
    ASSERT_NE(std::string::npos, pre);
    EXPECT_LT(pre, old.find("\"STRUCT  \")"));
    EXPECT_NE(std::string::npos, old.find("[UPDT_PRE]"));
    EXPECT_EQ(std::string::npos, old.find("[check patch_new]"));
}

TEST(HandlerFragments, HoldNoBackslashForSedToEat)
{
    for (const char *fragment : {gUPDTHaFragmentPatchCheck, gUPDTHaFragmentPassiveStart, gUPDTHaFragmentLegacyPre}) {
        const std::string text = fragment;
        // The shell text begins after the three characters of the insert command: i, backslash and
        // newline. sed removes backslashes from inserted text, so one inside the shell code would
        // not reach the handler.
        const std::string body = text.substr(text.find("i\\\n") + 3);
        std::string stripped;
        for (size_t i = 0; i < body.size(); ++i) {
            if ('\\' == body[i] && i + 1 < body.size() && '\n' == body[i + 1]) {
                continue;  // the line continuation of the insert command
            }
            stripped += body[i];
        }
        EXPECT_EQ(std::string::npos, stripped.find('\\')) << stripped;
    }
}

}  // namespace
