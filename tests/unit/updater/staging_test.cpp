#include "updater/staging.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <vector>
#include <unistd.h>

#include "core/sleep_testing.h"

#include "tests/unit/support/files.h"
#include "tests/unit/support/scoped_cwd.h"
#include "tests/unit/support/temp_dir.h"
#include "updater/updater.h"
#include "updater/updater_steps.h"

namespace {

TEST(StageHasRoom, ReserveMustFitBesideTheUnpackedSizes)
{
    struct Case {
        int64_t llTotal;
        uint64_t ullFree;
        int expected;
    };
    const Case cases[] = {
        {2000000, 2010239, 0},     // one KB short of the reserve
        {2000000, 2010240, 1},     // exactly the reserve left
        {2000000, 9000000000, 1},  // far more than 32 bits of KB
        {0, 9000000000, 0},        // sizes not stated
        {-5, 9000000000, 0},
        {INT64_MAX, UINT64_MAX, 0},  // a total the reserve would overflow
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.expected, UPDTStageHasRoom(c.llTotal, c.ullFree)) << c.llTotal << " KB in " << c.ullFree;
    }
}

TEST(StageProgress, ShareOfTheStatedSizeScaledToSeventy)
{
    struct Case {
        int64_t llWritten;
        int64_t llExtractKB;
        int expected;
    };
    const Case cases[] = {
        {2097152LL * 1024, 4194304, 35},  // half of a 4 GB archive
        {4194304LL * 1024, 4194304, 70},
        {1023, 100, 0},                  // under one KB written counts as nothing
        {99 * 1024, 100, 69},            // 99 % is 69.3: truncated
        {8192LL * 1024, 1024, 560},      // an archive larger than stated; the writer caps at 100
        {5000, 0, 0},                    // no stated size: no divisor
        {5000, -1, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.expected, UPDTStageProgress(c.llWritten, c.llExtractKB))
            << c.llWritten << " bytes of " << c.llExtractKB << " KB";
    }
}

// The pause between two progress lines while xz runs, with the pause of core/sleep.h counted: a
// child that has ended is not waited for at all, a running one for the second, and without a pidfd
// the second is the pause itself.
TEST(StageAwaitChild, WaitsTheSecondOnlyWhileTheChildRuns)
{
    static std::vector<uint64_t> pauses;
    pauses.clear();
    OrbaSleepFn previous = OrbaSleepReplace([](uint64_t us) { pauses.push_back(us); });
    int hold[2];
    ASSERT_EQ(0, pipe(hold));
    pid_t running = fork();
    if (0 == running) {
        char c;
        close(hold[1]);
        _exit(0 < read(hold[0], &c, 1) ? 1 : 0);  // until the test closes its end
    }
    close(hold[0]);
    pid_t ended = fork();
    if (0 == ended) {
        _exit(0);
    }
    int runningFd = static_cast<int>(syscall(SYS_pidfd_open, running, 0));
    int endedFd = static_cast<int>(syscall(SYS_pidfd_open, ended, 0));
    siginfo_t info{};
    ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT));  // ended, not reaped
    if (0 <= runningFd && 0 <= endedFd) {
        EXPECT_TRUE(UPDTStageAwaitChild(endedFd));
        EXPECT_EQ(std::vector<uint64_t>{}, pauses) << "a child that has ended";
        EXPECT_FALSE(UPDTStageAwaitChild(runningFd));
        EXPECT_EQ(std::vector<uint64_t>{}, pauses) << "the second of a running child is the pidfd's";
    }
    EXPECT_FALSE(UPDTStageAwaitChild(-1));
    EXPECT_EQ(std::vector<uint64_t>{1000000}, pauses) << "without a pidfd";
    OrbaSleepReplace(previous);
    close(hold[1]);
    int status = -1;
    EXPECT_EQ(running, waitpid(running, &status, 0));
    EXPECT_EQ(0, status);
    EXPECT_EQ(ended, waitpid(ended, nullptr, 0));
    for (int fd : {runningFd, endedFd}) {
        if (0 <= fd) {
            close(fd);
        }
    }
    if (0 > runningFd || 0 > endedFd) {
        GTEST_SKIP() << "no pidfd_open on this kernel: only the fallback was checked";
    }
}

namespace fs = std::filesystem;

// A volume "vol" named relative to the current directory, as "-v vol" run from the patch folder is:
// the removals run rm from "/", so a relative name must not reach a tree of that name there.
class StageRecord : public ::testing::Test {
protected:
    void SetUp() override
    {
        back_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_LE(0, back_);
        fs::create_directories(tmp_ / "patch/vol");
        ASSERT_EQ(0, chdir((tmp_ / "patch").c_str()));
    }
    void TearDown() override
    {
        EXPECT_EQ(0, fchdir(back_));
        close(back_);
    }
    void Write(const std::string &name, const std::string &content)
    {
        testsupport::WriteFile(tmp_ / ("patch/vol/" + name), content);
    }
    // Every name under the volume with its content ("/" for a folder).
    std::map<std::string, std::string> Volume() const
    {
        std::map<std::string, std::string> names;
        fs::path root = tmp_ / "patch/vol";
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            std::string rel = fs::relative(it->path(), root).string();
            if (it->is_symlink()) {
                names[rel] = "-> " + fs::read_symlink(it->path()).string();
            } else if (it->is_directory()) {
                names[rel] = "/";
            } else {
                names[rel] = testsupport::ReadFile(it->path().string());
            }
        }
        return names;
    }

    testsupport::TempDir tmp_;
    int back_ = -1;
    UpdtStageRecord record_;
};

TEST_F(StageRecord, UndoGivesBackWhatTheRunReplacedAndRemovesWhatItCreatedOnce)
{
    // An earlier run staged these; this run touches all but the index image.
    Write("OrbaUpgrade.tar", "tar 1");
    Write("OrbaUpgradePackages/old.spk", "package 1");
    Write("OrbaUpgradeIndexdb.txz", "index 1");
    Write("checksum.orba", "list 1\n");
    const auto before = Volume();
    for (auto name : {UpdtStageRecord::Tar, UpdtStageRecord::Tgz, UpdtStageRecord::Packages, UpdtStageRecord::SasTool,
                      UpdtStageRecord::List}) {
        ASSERT_TRUE(record_.Claim("vol", name)) << UpdtStageRecord::StagedName(name);
    }
    Write("OrbaUpgrade.tar", "tar 2");
    Write("OrbaUpgrade.tar.gz", "tgz 2");
    Write("OrbaUpgradePackages/new.spk", "package 2");
    Write("sas_fw_upgrade_tool/tool.sh", "tool 2");
    Write("checksum.orba", "list 2\n");

    record_.Undo("vol");
    EXPECT_EQ(before, Volume());
    // The flow undoes a failed staging twice: once in the step, once in its rollback.
    record_.Undo("vol");
    EXPECT_EQ(before, Volume());
}

TEST_F(StageRecord, ListTheRunCreatedStaysOnUndo)
{
    Write("OrbaUpgradeIndexdb.txz", "index 1");
    ASSERT_TRUE(record_.Claim("vol", UpdtStageRecord::List));
    ASSERT_TRUE(record_.Claim("vol", UpdtStageRecord::Indexdb));
    Write("checksum.orba", "list 2\n");
    Write("OrbaUpgradeIndexdb.txz", "index 2");
    record_.Undo("vol");
    EXPECT_EQ((std::map<std::string, std::string>{
                  {"checksum.orba", "list 2\n"}, {"OrbaUpgradeIndexdb.txz", "index 1"}}),
              Volume());
}

TEST_F(StageRecord, CommitDropsTheEarlierCopiesSetAside)
{
    Write("OrbaUpgradeIndexdb.txz", "index 1");
    Write("OrbaUpgradePackages/old.spk", "package 1");
    ASSERT_TRUE(record_.Claim("vol", UpdtStageRecord::Indexdb));
    ASSERT_TRUE(record_.Claim("vol", UpdtStageRecord::Packages));
    Write("OrbaUpgradeIndexdb.txz", "index 2");
    record_.Release("vol", UpdtStageRecord::Packages);  // its move failed: the earlier folder is back
    record_.Commit("vol");
    EXPECT_EQ((std::map<std::string, std::string>{{"OrbaUpgradeIndexdb.txz", "index 2"}, {"OrbaUpgradePackages", "/"},
                                                  {"OrbaUpgradePackages/old.spk", "package 1"}}),
              Volume());
}

TEST_F(StageRecord, ClaimDropsLinksGivesBackKilledRunsCopiesAndRefusesOtherThingsInTheWay)
{
    testsupport::WriteFile(tmp_ / "outside", "not the volume's");
    ASSERT_EQ(0, symlink((tmp_ / "outside").c_str(), (tmp_ / "patch/vol/OrbaUpgrade.tar").c_str()));
    ASSERT_EQ(0, symlink((tmp_ / "patch/vol/sub").c_str(), (tmp_ / "patch/vol/OrbaUpgradePackages").c_str()));
    fs::create_directories(tmp_ / "patch/vol/sub");
    // A killed run set the earlier index aside and left its own cut short at the name.
    Write(".OrbaUpgradeIndexdb.txz.previous", "index 1");
    Write("OrbaUpgradeIndexdb.txz", "index 2, cut sh");
    fs::create_directories(tmp_ / "patch/vol/checksum.orba");  // a folder where the list goes

    for (auto name : {UpdtStageRecord::Tar, UpdtStageRecord::Packages, UpdtStageRecord::Indexdb}) {
        ASSERT_TRUE(record_.Claim("vol", name)) << UpdtStageRecord::StagedName(name);
    }
    EXPECT_FALSE(record_.Claim("vol", UpdtStageRecord::List));
    EXPECT_EQ((std::map<std::string, std::string>{{"sub", "/"}, {".OrbaUpgradeIndexdb.txz.previous", "index 1"},
                                                  {"checksum.orba", "/"}}),
              Volume());
    record_.Undo("vol");
    EXPECT_EQ((std::map<std::string, std::string>{
                  {"sub", "/"}, {"OrbaUpgradeIndexdb.txz", "index 1"}, {"checksum.orba", "/"}}),
              Volume());
    EXPECT_EQ("not the volume's", testsupport::ReadFile(tmp_ / "outside"));
}

}  // namespace
