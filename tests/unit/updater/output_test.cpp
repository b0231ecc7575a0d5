#include "updater/output.h"
#include "updater/execute.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fd.h"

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

// What another user (or root under a careless umask) can leave at the name before a run. Each plant
// gives the path of what must stay as it was, or "" when nothing of it is left to look at.
struct Plant {
    const char *szName;
    std::string (*pfnMake)(const TempDir &dir, const std::string &path);
};

void PrintTo(const Plant &p, std::ostream *os) { *os << p.szName; }

std::string LinkToVictim(const TempDir &dir, const std::string &path)
{
    WriteFile(dir / "victim", "keep");
    EXPECT_EQ(0, symlink((dir / "victim").c_str(), path.c_str()));
    return dir / "victim";
}

std::string DanglingLink(const TempDir &dir, const std::string &path)
{
    EXPECT_EQ(0, symlink((dir / "nowhere").c_str(), path.c_str()));
    return "";
}

std::string Fifo(const TempDir &, const std::string &path)
{
    EXPECT_EQ(0, mkfifo(path.c_str(), 0666));
    return "";
}

std::string OtherUsersFile(const TempDir &, const std::string &path)
{
    WriteFile(path, "keep");
    EXPECT_EQ(0, chown(path.c_str(), 1000, 1000));
    return "";
}

std::string WritableBy(const std::string &path, mode_t mode)
{
    WriteFile(path, "keep");
    EXPECT_EQ(0, chmod(path.c_str(), mode));
    return "";
}

std::string WritableByAll(const TempDir &, const std::string &path) { return WritableBy(path, 0666); }
std::string WritableByGroup(const TempDir &, const std::string &path) { return WritableBy(path, 0664); }

std::string SecondLink(const TempDir &dir, const std::string &path)
{
    WriteFile(path, "keep");
    EXPECT_EQ(0, link(path.c_str(), (dir / "second").c_str()));
    return dir / "second";
}

std::string Folder(const TempDir &, const std::string &path)
{
    WriteFile(path + "/theirs", "keep");
    return "";
}

class PlantedName : public ::testing::TestWithParam<Plant> {
protected:
    void SetUp() override
    {
        if (0 != geteuid()) {
            GTEST_SKIP() << "planting another user's file needs root";
        }
    }

    // The file at the name is root's own 0644 file with one link, holding text alone; what was
    // planted kept what it held; no temporary is left beside it.
    void ExpectReplaced(const std::string &path, const std::string &kept, const std::string &text)
    {
        struct stat st;
        ASSERT_EQ(0, lstat(path.c_str(), &st));
        ASSERT_TRUE(S_ISREG(st.st_mode)) << std::oct << st.st_mode;  // a FIFO left there would block the read
        EXPECT_EQ(0644u, st.st_mode & 07777);
        EXPECT_EQ(geteuid(), st.st_uid);
        EXPECT_EQ(1u, st.st_nlink);
        EXPECT_EQ(text, ReadFile(path));
        if (!kept.empty()) {
            EXPECT_EQ("keep", ReadFile(kept));
        }
        for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
            std::string name = entry.path().filename().string();
            if (0 == name.rfind("progress.aside.", 0)) {
                EXPECT_EQ("keep", ReadFile(entry.path() / "theirs"));  // a folder is renamed, not emptied
                continue;
            }
            EXPECT_TRUE("progress" == name || "victim" == name || "second" == name) << name;
        }
    }

    TempDir dir;
};

TEST_P(PlantedName, IsReplacedByRootsOwnFileBeforeTheWrite)
{
    const std::string path = dir / "progress";
    std::string kept = GetParam().pfnMake(dir, path);
    // A holder of the planted file keeps only that: nothing reaches it.
    UniqueFd old{open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    EXPECT_EQ(0, UPDTLockedFileWrite(path.c_str(), "R:0:      ", 1));
    ASSERT_NO_FATAL_FAILURE(ExpectReplaced(path, kept, "R:0:      "));
    struct stat st;
    if (old && 0 == fstat(old.get(), &st) && S_ISREG(st.st_mode)) {
        char buf[16] = "";
        EXPECT_EQ(4, pread(old.get(), buf, sizeof buf, 0));
        EXPECT_STREQ("keep", buf);
    }
    // The next line finds root's own file and goes in place.
    EXPECT_EQ(0, UPDTLockedFileWrite(path.c_str(), "C:5:      ", 1));
    EXPECT_EQ("C:5:      ", ReadFile(path));
}

TEST_P(PlantedName, IsClaimedAsRootsOwnEmptyFile)
{
    const std::string path = dir / "progress";
    std::string kept = GetParam().pfnMake(dir, path);
    EXPECT_EQ(0, UPDTOutputFileClaim(path.c_str()));
    ASSERT_NO_FATAL_FAILURE(ExpectReplaced(path, kept, ""));
}

INSTANTIATE_TEST_SUITE_P(Plants, PlantedName, ::testing::Values(
    Plant{"LinkToAFile", LinkToVictim},
    Plant{"DanglingLink", DanglingLink},
    Plant{"Fifo", Fifo},
    Plant{"OtherUsersFile", OtherUsersFile},
    Plant{"RootsFileWritableByAll", WritableByAll},
    Plant{"RootsFileWritableByGroup", WritableByGroup},
    Plant{"RootsFileWithASecondLink", SecondLink},
    Plant{"Folder", Folder}),
    [](const ::testing::TestParamInfo<Plant> &info) { return std::string(info.param.szName); });

TEST(LockedFileWrite, RootsOwnFileIsKeptAndWrittenInPlace)
{
    TempDir dir;
    const std::string path = dir / "progress";
    WriteFile(path, "P:100:      older");
    ASSERT_EQ(0, chmod(path.c_str(), 0640));
    struct stat before;
    ASSERT_EQ(0, stat(path.c_str(), &before));
    EXPECT_EQ(0, UPDTLockedFileWrite(path.c_str(), "A:-20:      ", 1));
    EXPECT_EQ(0, UPDTOutputFileClaim(path.c_str()));
    struct stat after;
    ASSERT_EQ(0, stat(path.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(0640u, after.st_mode & 07777);
    EXPECT_EQ("A:-20:      older", ReadFile(path));
}

TEST(LockedFileWrite, AMissingFileIs0644WhateverTheUmask)
{
    TempDir dir;
    mode_t previous = umask(0);
    EXPECT_EQ(0, UPDTLockedFileWrite((dir / "progress").c_str(), "A:10:      ", 1));
    EXPECT_EQ(0, UPDTOutputFileClaim((dir / "message").c_str()));
    umask(previous);
    for (const char *name : {"progress", "message"}) {
        struct stat st;
        ASSERT_EQ(0, stat((dir / name).c_str(), &st)) << name;
        EXPECT_EQ(0644u, st.st_mode & 07777) << name;
    }
    EXPECT_EQ("", ReadFile(dir / "message"));
}

std::vector<uint64_t> gPauses;
void NotePause(uint64_t us) { gPauses.push_back(us); }

// Another process that holds a lock on the file until it goes.
class LockHolder {
public:
    LockHolder(const std::string &path, int openFlags, int op)
    {
        int ready[2];
        if (0 != pipe(ready)) {
            ADD_FAILURE() << "pipe";
            return;
        }
        pid_ = fork();
        if (0 == pid_) {
            int fd = open(path.c_str(), openFlags);
            char ok = (0 <= fd && 0 == flock(fd, op)) ? '1' : '0';
            (void)!write(ready[1], &ok, 1);
            pause();
            _exit(0);
        }
        close(ready[1]);  // a holder that dies early gives end of file, not a hang
        char ok = '0';
        held_ = 0 < pid_ && 1 == read(ready[0], &ok, 1) && '1' == ok;
        close(ready[0]);
    }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;
    ~LockHolder() { Release(); }

    bool Held() const { return held_; }
    void Release()
    {
        if (0 < pid_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

// Another process holds the lock for the whole call: the line is lost after the retries, and only after
// them, and the file keeps what it had.
TEST(LockedFileWrite, GivesUpOnALockHeldByAnotherProcess)
{
    TempDir dir;
    const std::string path = dir / "progress";
    WriteFile(path, "P:40:      ");
    {
        LockHolder holder(path, O_RDWR, LOCK_EX);
        ASSERT_TRUE(holder.Held());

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
    EXPECT_EQ(0, UPDTLockedFileWrite(path.c_str(), "P:70:      ", 0));
    EXPECT_EQ("P:70:      ", ReadFile(path));
}

// A shared lock taken through a read-only descriptor, as any user can on a 0644 file: an ordinary
// line is dropped as before, the final line goes in place after the same attempts, and says so.
TEST(LockedFileWrite, TheFinalLineIsWrittenThoughTheLockStaysBusy)
{
    TempDir dir;
    const std::string path = dir / "progress";
    WriteFile(path, "R:0:      ");
    struct stat before;
    ASSERT_EQ(0, stat(path.c_str(), &before));
    LockHolder holder(path, O_RDONLY, LOCK_SH);
    ASSERT_TRUE(holder.Held());
    OrbaSleepFn previous = OrbaSleepReplace(NotePause);
    EXPECT_EQ(-2, UPDTLockedFileWrite(path.c_str(), "A:10:      ", 1));
    EXPECT_EQ("R:0:      ", ReadFile(path));

    gPauses.clear();
    LogCapture capture;
    EXPECT_EQ(0, UPDTLockedFileWriteFinal(path.c_str(), "A:-20:      "));
    std::string log = capture.Take();
    OrbaSleepReplace(previous);
    EXPECT_EQ(std::vector<uint64_t>(20, 337), gPauses);
    EXPECT_EQ("A:-20:      ", ReadFile(path));
    EXPECT_NE(std::string::npos, log.find(path + " stays locked by another process, the final line is written "
                                                 "without the lock")) << log;
    struct stat after;
    ASSERT_EQ(0, stat(path.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);

    // With the lock free the final line is an ordinary locked write, and nothing is logged.
    holder.Release();
    LogCapture quiet;
    EXPECT_EQ(0, UPDTLockedFileWriteFinal(path.c_str(), "R:0:      "));
    EXPECT_EQ("", quiet.Take());
    EXPECT_EQ("R:0:      " "  ", ReadFile(path));  // in place: the longer line's last blanks stay
}

TEST(LockedFileWrite, TheFinalLineFailsOnlyWhereAnyLineWould)
{
    TempDir dir;
    EXPECT_EQ(-1, UPDTLockedFileWriteFinal((dir / "missing/progress").c_str(), "A:-21:      "));
    EXPECT_EQ(-1, UPDTLockedFileWriteFinal(nullptr, "A:-21:      "));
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
