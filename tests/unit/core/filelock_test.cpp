#include "core/filelock.h"

#include "core/error.h"
#include "tests/unit/support/child_run.h"
#include "tests/unit/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using testsupport::RunInChild;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

// Another process holding flock on a file until it is told to let go (or for a while).
class Holder {
public:
    Holder(const std::filesystem::path &path, int op, int holdMs = -1)
    {
        int ready[2];
        if (0 != pipe(ready) || 0 != pipe(release_)) {
            return;
        }
        pid_ = fork();
        if (0 == pid_) {
            close(ready[0]);
            close(release_[1]);
            int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
            char c = (0 <= fd && 0 == flock(fd, op)) ? 'y' : 'n';
            if (1 != write(ready[1], &c, 1)) {
                _exit(1);
            }
            if (0 <= holdMs) {
                usleep(holdMs * 1000);
            } else if (1 != read(release_[0], &c, 1)) {
                _exit(0);
            }
            _exit(0);
        }
        close(ready[1]);
        close(release_[0]);
        char c = 'n';
        held_ = 1 == read(ready[0], &c, 1) && 'y' == c;
        close(ready[0]);
    }
    ~Holder()
    {
        if (0 < pid_) {
            close(release_[1]);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
    bool held_ = false;
};

class LockByFile : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path file = dir / "lock";
};

TEST_F(LockByFile, CreatesAMissingFileAndLocksIt)
{
    mode_t old = umask(022);
    int fd = -1;
    EXPECT_EQ(1, OLIBCFileLockTimeByFile(file.c_str(), 1, 0, &fd));
    umask(old);
    ASSERT_LE(0, fd);
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    {
        // Another process cannot have it meanwhile.
        int other = open(file.c_str(), O_RDONLY);
        EXPECT_EQ(-1, flock(other, LOCK_SH | LOCK_NB));
        close(other);
    }
    EXPECT_EQ(1, OLIBCFileUnlockByFile(fd));
    Holder after(file, LOCK_EX | LOCK_NB);
    EXPECT_TRUE(after.held()) << "unlocked and closed";
}

TEST_F(LockByFile, ABusyLockFailsWhenTheTimeOutRunsOutAndNotLater)
{
    Holder holder(file, LOCK_EX);
    ASSERT_TRUE(holder.held());
    struct Case {
        int exclusive;
        int timeoutSec;
        int minMs;
        int maxMs;
    };
    for (Case c : {Case{1, 1, 950, 1500}, Case{0, 1, 950, 1500}, Case{1, 0, 0, 200}}) {
        int fd = -1;
        OLIBCErrSet(0, nullptr, 0);
        auto start = Clock::now();
        EXPECT_EQ(0, OLIBCFileLockTimeByFile(file.c_str(), c.exclusive, c.timeoutSec, &fd));
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        EXPECT_EQ(OLIBC_ERR_LOCK, OLIBCErrGet());
        EXPECT_LE(c.minMs, ms) << c.timeoutSec;
        EXPECT_GE(c.maxMs, ms) << c.timeoutSec;
        // The descriptor is the caller's to close, locked or not.
        ASSERT_LE(0, fd);
        EXPECT_EQ(0, close(fd));
    }
}

TEST_F(LockByFile, GetsTheLockOnceTheHolderLetsGo)
{
    Holder holder(file, LOCK_EX, 300);
    ASSERT_TRUE(holder.held());
    int fd = -1;
    auto start = Clock::now();
    EXPECT_EQ(1, OLIBCFileLockTimeByFile(file.c_str(), 1, 3, &fd));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(1, OLIBCFileUnlockByFile(fd));
}

TEST_F(LockByFile, SharedHoldersShareAndExclusiveWaits)
{
    Holder holder(file, LOCK_SH);
    ASSERT_TRUE(holder.held());
    int fd = -1;
    EXPECT_EQ(1, OLIBCFileLockTimeByFile(file.c_str(), 0, 0, &fd));
    EXPECT_EQ(1, OLIBCFileUnlockByFile(fd));
    EXPECT_EQ(0, OLIBCFileLockTimeByFile(file.c_str(), 1, 0, &fd));
    close(fd);
}

TEST_F(LockByFile, RefusesBadArguments)
{
    int fd = -1;
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(0, OLIBCFileLockTimeByFile(nullptr, 1, 0, &fd));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    EXPECT_EQ(0, OLIBCFileLockTimeByFile(file.c_str(), 1, 0, nullptr));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    EXPECT_EQ(0, OLIBCFileLockTimeByFile((dir / "no/such/dir").c_str(), 1, 0, &fd));
    EXPECT_EQ(OLIBC_ERR_OPEN, OLIBCErrGet());

    EXPECT_EQ(0, OLIBCFileUnlockByFile(-1));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    int closed = open("/dev/null", O_RDONLY);
    close(closed);
    EXPECT_EQ(0, OLIBCFileUnlockByFile(closed));
    EXPECT_EQ(OLIBC_ERR_UNLOCK, OLIBCErrGet());
}

TEST(LockTable, HoldsTheTwentyEightNamesInOrderAllFree)
{
    OLIBCFileLockEntry *table = OLIBCFileLockTableGet();
    int n = 0;
    for (; 0 != table[n].lockBit; ++n) {
        EXPECT_EQ(nullptr, table[n].fp);
        EXPECT_EQ(0, table[n].refCount);
    }
    EXPECT_EQ(28, n);
    EXPECT_STREQ("/run/orbasdk/lock/lock_orbainfo", table[0].path);
    EXPECT_EQ(0x800u, table[0].lockBit);
    EXPECT_STREQ("/run/orbasdk/lock/lock_host", table[4].path);
    EXPECT_EQ(0x100u, table[4].lockBit);
    EXPECT_STREQ("/run/orbasdk/lock/lock_sftp_currlog", table[27].path);
    EXPECT_EQ(0x80000000u, table[27].lockBit);
}

TEST(LockTable, AForkedChildHoldsNothingOfItsParent)
{
    OLIBCFileLockEntry *entry = &OLIBCFileLockTableGet()[4];
    entry->fp = fopen("/dev/null", "r");
    ASSERT_NE(nullptr, entry->fp);
    entry->refCount = 2;
    entry->flockOp = LOCK_SH | LOCK_NB;
    int parentFd = fileno(entry->fp);
    auto run = RunInChild([&] {
        OLIBCFileLockEntry *e = &OLIBCFileLockTableGet()[4];
        bool fdClosed = -1 == fcntl(parentFd, F_GETFD);
        return std::to_string(nullptr == e->fp) + std::to_string(e->refCount) + std::to_string(e->flockOp) +
               std::to_string(fdClosed);
    });
    EXPECT_EQ("1001", run.out);
    EXPECT_EQ(2, entry->refCount) << "the parent's table is its own";
    OLIBCFileLockTableReset();
    EXPECT_EQ(nullptr, entry->fp);
}

TEST(LockTable, RequestsWithoutAShareOrExclusiveOperationAreRefused)
{
    for (uint32_t request : {0x100u, 0x104u, 0x108u, 0x103u}) {
        OLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(-1, OLIBCFileLock(request, -1)) << request;
        EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet()) << request;
    }
}

}  // namespace
