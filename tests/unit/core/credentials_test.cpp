/*
 * Runs the id-switching calls and critical-section macros in a child process, so that ids given up
 * there do not carry over to the next test. The child returns the results and its ids from Ids()
 * as one string, which the parent compares whole. A triple such as 0/2/0 shows that just the
 * effective id moved, while 2/2/2 shows that the way back to root is gone.
 */
#include "core/credentials.h"

#include "tests/unit/support/child_run.h"
#include "tests/unit/support/files.h"
#include "tests/unit/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

static constexpr const char ORBA_UNIT[] = "credentials_test";

namespace {

using testsupport::RunInChild;
using testsupport::TempDir;

// "ruid/euid/suid rgid/egid/sgid" of the calling process.
std::string Ids()
{
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    getresuid(&ru, &eu, &su);
    getresgid(&rg, &eg, &sg);
    return std::to_string(ru) + "/" + std::to_string(eu) + "/" + std::to_string(su) + " " +
           std::to_string(rg) + "/" + std::to_string(eg) + "/" + std::to_string(sg);
}

// With more than 256 supplementary groups getgroups returns -1, the loop does not run and the
// answer is false.
bool InGroups(gid_t gid)
{
    gid_t groups[256];
    int n = getgroups(256, groups);
    for (int i = 0; i < n; ++i) {
        if (groups[i] == gid) {
            return true;
        }
    }
    return false;
}

class ExecutableOwner : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running.
        ASSERT_EQ(0u, geteuid()) << "the credential tests switch ids and need root";
        testsupport::WriteFile(dir / "tool", "#!/bin/sh\n");
    }
    TempDir dir;
};

struct OwnerCase {
    const char *name;
    uid_t fileUid;
    gid_t fileGid;
    // 1 looks at the file behind a link, 0 at the link itself.
    int useStat;
    const char *ids;  // after the switch; "bin" is uid 2 with primary group 2, "sys" uid 3 group 3
};

class ExecutableOwnerSwitch : public ExecutableOwner, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(ExecutableOwnerSwitch, TakesTheOwnersIdsAndItsPrimaryGroup)
{
    const OwnerCase &c = GetParam();
    auto tool = dir / "tool";
    auto link = dir / "link";
    ASSERT_EQ(0, chown(tool.c_str(), c.fileUid, c.fileGid));
    ASSERT_EQ(0, symlink(tool.c_str(), link.c_str()));
    // lchown changes the link and not the tool, so the ids after the switch tell which owner was
    // used: 3 for the link, 2 for the tool.
    ASSERT_EQ(0, lchown(link.c_str(), 3, 3));
    auto run = RunInChild([&] {
        int rc = SwitchToExecutableOwner(link.c_str(), c.useStat);
        // Setting the gids leaves the supplementary list alone, so the new group's place in it is
        // checked separately.
        return std::to_string(rc) + " " + Ids() + (InGroups(getegid()) ? " in-group" : "");
    });
    EXPECT_EQ(std::string("1 ") + c.ids + " in-group", run.out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExecutableOwnerSwitch,
    ::testing::Values(
        // Group 1 on the file: only the effective ids move, root stays reachable.
        OwnerCase{"GroupOneEffectiveOnly", 2, 1, 1, "0/2/0 0/2/0"},
        // Any other group: real, effective and saved ids, with the user's own group.
        OwnerCase{"OtherGroupAllIds", 2, 100, 1, "2/2/2 2/2/2"},
        // Without stat the link itself decides: it belongs to sys.
        OwnerCase{"LinkOwnerWithoutStat", 2, 100, 0, "3/3/3 3/3/3"}),
    [](const auto &info) { return std::string(info.param.name); });

// All five refused calls share one child, so a switch by one of them would show in the ids at the
// end.
TEST_F(ExecutableOwner, RefusesWhatItCannotResolveAndKeepsTheIds)
{
    auto tool = dir / "tool";
    ASSERT_EQ(0, chown(tool.c_str(), 54321, 54321));  // no passwd entry
    auto run = RunInChild([&] {
        std::string out;
        out += std::to_string(SwitchToExecutableOwner(tool.c_str(), 1));
        out += std::to_string(SwitchToExecutableOwner((dir / "missing").c_str(), 1));
        out += std::to_string(SwitchToExecutableOwner(static_cast<const char *>(nullptr), 1));
        out += std::to_string(SwitchToUserByName("no-such-user-here", 0));
        out += std::to_string(SwitchToUserByName(static_cast<const char *>(nullptr), 0));
        return out + " " + Ids();
    });
    EXPECT_EQ("00000 0/0/0 0/0/0", run.out);
}

TEST(SwitchToUserByName, EffectiveOnlyKeepsRootAsRealAndSaved)
{
    auto run = RunInChild([] {
        int rc = SwitchToUserByName(std::string("daemon"), 1);
        std::string out = std::to_string(rc) + " " + Ids();
        // The way back is open because the real and saved ids stayed 0.
        rc = SwitchEffectiveIds(0, 0);
        return out + " | " + std::to_string(rc) + " " + Ids();
    });
    EXPECT_EQ("1 0/1/0 0/1/0 | 1 0/0/0 0/0/0", run.out);
}

TEST(ResetCredentials, RegainsRootBeforeSwitchingAndRefusesWithoutAWayBack)
{
    auto run = RunInChild([] {
        // -1 leaves an id as it is. The group goes first: with effective uid 1000 the process
        // could no longer take a gid it does not hold.
        setresgid(-1, 1000, -1);
        setresuid(-1, 1000, -1);
        int rc = ResetCredentialsByName("bin", 0);
        std::string out = std::to_string(rc) + " " + Ids();
        // Now nothing is root any more: the reset cannot get back.
        rc = ResetCredentialsByName("daemon", 0);
        return out + " | " + std::to_string(rc) + " " + Ids();
    });
    // The first reset climbs from 0/1000/0 back to root and becomes bin. The second starts from
    // 2/2/2, has no 0 to return to, and changes nothing.
    EXPECT_EQ("1 2/2/2 2/2/2 | 0 2/2/2 2/2/2", run.out);
}

TEST(CriticalSection, RaisesTheEffectiveIdsAndPutsThemBack)
{
    auto run = RunInChild([] {
        std::string out;
        setresgid(-1, 1000, -1);
        setresuid(-1, 1000, -1);
        // The outcome is read from errno, 0 meaning success.
        ENTERCriticalSection;
        out += std::to_string(errno) + " " + Ids();
        LEAVECriticalSection;
        out += " | " + std::to_string(errno) + " " + Ids();
        return out;
    });
    EXPECT_EQ("0 0/0/0 0/0/0 | 0 0/1000/0 0/1000/0", run.out);
}

TEST(CriticalSection, AsRootChangesNothing)
{
    auto run = RunInChild([] {
        // A stale error is planted before each macro, so the 0 read afterwards shows that the
        // macro sets errno even with no ids to change.
        errno = EBADF;
        ENTERCriticalSection;
        std::string out = std::to_string(errno) + " " + Ids();
        errno = EBADF;
        LEAVECriticalSection;
        return out + " | " + std::to_string(errno) + " " + Ids();
    });
    EXPECT_EQ("0 0/0/0 0/0/0 | 0 0/0/0 0/0/0", run.out);
}

TEST(CriticalSection, WithoutAWayToRootReportsEpermAndStillRunsTheCode)
{
    auto run = RunInChild([] {
        setresgid(1000, 1000, 1000);
        setresuid(1000, 1000, 1000);
        bool ran = false;
        ENTERCriticalSection;
        int enter = errno;
        ran = true;
        LEAVECriticalSection;
        return std::to_string(enter == EPERM) + std::to_string(ran) + " " + Ids();
    });
    // The first 1 stands for EPERM on entering, the second for the code between the macros having
    // run.
    EXPECT_EQ("11 1000/1000/1000 1000/1000/1000", run.out);
}

TEST(CriticalSection, TheScopeGuardLeavesOnEveryWayOut)
{
    auto run = RunInChild([] {
        setresgid(-1, 1000, -1);
        setresuid(-1, 1000, -1);
        std::string inside;
        // Called on the spot, the lambda gives the guard a scope of its own: the return ends it,
        // and 1000 is effective again before the second Ids().
        [&] {
            ORBA_PRIVILEGED_SECTION(section);
            inside = Ids();
            return;
        }();
        return inside + " | " + Ids();
    });
    EXPECT_EQ("0/0/0 0/0/0 | 0/1000/0 0/1000/0", run.out);
}

}  // namespace
