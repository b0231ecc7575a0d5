#include "core/filelock.h"

#include "core/error.h"
#include "core/sleep_testing.h"
#include "tests/unit/support/child_run.h"
#include "tests/unit/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using testsupport::RunInChild;
using testsupport::TempDir;

// Another process holding flock on a file until it is told to let go.
class Holder {
public:
    Holder(const std::filesystem::path &path, int op)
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
            // Until the test closes its end (or ends).
            while (0 < read(release_[0], &c, 1)) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(release_[0]);
        char c = 'n';
        held_ = 1 == read(ready[0], &c, 1) && 'y' == c;
        close(ready[0]);
    }
    ~Holder() { Release(); }
    bool held() const { return held_; }
    // Returns once the holder has ended, its lock gone with it.
    void Release()
    {
        if (0 < pid_) {
            close(release_[1]);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
    bool held_ = false;
};

// The pause and the clock of the retries, replaced: time moves only by the pauses (and by what
// onPause adds, an attempt that took long), so a time-out is checked by its attempts rather than
// waited out, however slowly the machine runs the attempts themselves.
class FakeSleep {
public:
    FakeSleep() : previous_(OrbaSleepReplace(&FakeSleep::Pause)), previousClock_(OrbaClockReplace(&FakeSleep::Now))
    {
        calls = 0;
        lastUs = 0;
        nowUs = 1000000000;
        onPause = nullptr;
    }
    ~FakeSleep()
    {
        OrbaSleepReplace(previous_);
        OrbaClockReplace(previousClock_);
    }
    static inline int calls = 0;
    static inline uint64_t lastUs = 0;
    static inline uint64_t nowUs = 0;
    static inline std::function<void()> onPause;

private:
    static void Pause(uint64_t us)
    {
        ++calls;
        lastUs = us;
        nowUs += us;
        if (onPause) {
            onPause();
        }
    }
    static uint64_t Now() { return nowUs; }
    OrbaSleepFn previous_;
    OrbaClockFn previousClock_;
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
    for (int exclusive : {1, 0}) {
        for (int timeoutSec : {0, 1, 3}) {
            FakeSleep sleep;
            const uint64_t start = FakeSleep::nowUs;
            int fd = -1;
            OLIBCErrSet(0, nullptr, 0);
            EXPECT_EQ(0, OLIBCFileLockTimeByFile(file.c_str(), exclusive, timeoutSec, &fd));
            EXPECT_EQ(OLIBC_ERR_LOCK, OLIBCErrGet());
            // The last attempt falls when the time-out ends.
            EXPECT_EQ(uint64_t(timeoutSec) * 1000000, FakeSleep::nowUs - start) << exclusive << " " << timeoutSec;
            // The descriptor is the caller's to close, locked or not.
            ASSERT_LE(0, fd);
            EXPECT_EQ(0, close(fd));
        }
    }
}

// timeoutSec * 20 + 1 attempts 50 ms apart, each due at its fixed offset from the first: the pauses
// add up to the time-out itself, and an attempt that takes long is made up for by the pauses after
// it, not added to the end.
TEST_F(LockByFile, ABusyLockIsTriedAtFixedStepsUntilTheTimeOutEnds)
{
    Holder holder(file, LOCK_EX);
    ASSERT_TRUE(holder.held());
    struct Case {
        int timeoutSec;
        uint64_t slowUs;  // how long the attempt after the first pause takes
        int pauses;
        uint64_t endUs;   // when the last attempt falls
    };
    for (Case c : {Case{0, 0, 0, 0}, Case{1, 0, 20, 1000000}, Case{3, 0, 60, 3000000},
                   Case{1, 120000, 18, 1000000},    // two steps missed, the rest on time
                   Case{1, 2000000, 1, 2050000}}) {  // the time-out passed: the last attempts at once
        FakeSleep sleep;
        FakeSleep::onPause = [&] {
            if (1 == FakeSleep::calls) {
                FakeSleep::nowUs += c.slowUs;
            }
        };
        const uint64_t start = FakeSleep::nowUs;
        int fd = -1;
        EXPECT_EQ(0, OLIBCFileLockTimeByFile(file.c_str(), 1, c.timeoutSec, &fd));
        close(fd);
        EXPECT_EQ(c.pauses, FakeSleep::calls) << c.timeoutSec << " " << c.slowUs;
        if (0 < c.pauses) {
            EXPECT_EQ(50000u, FakeSleep::lastUs) << c.timeoutSec << " " << c.slowUs;
        }
        EXPECT_EQ(c.endUs, FakeSleep::nowUs - start) << c.timeoutSec << " " << c.slowUs;
    }
}

TEST_F(LockByFile, ALinkOrAFifoAtTheNameIsNeitherFollowedNorWaitedOn)
{
    const auto victim = dir / "victim";
    const auto fifo = dir / "fifo";
    ASSERT_EQ(0, symlink(victim.c_str(), file.c_str()));
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    for (const std::filesystem::path &name : {file, std::filesystem::path(fifo)}) {
        int fd = -1;
        OLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(0, OLIBCFileLockTimeByFile(name.c_str(), 1, 0, &fd)) << name;
        EXPECT_EQ(OLIBC_ERR_OPEN, OLIBCErrGet()) << name;
        EXPECT_EQ(-1, fd) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(victim)) << "made through the link";
}

TEST_F(LockByFile, GetsTheLockOnceTheHolderLetsGo)
{
    Holder holder(file, LOCK_EX);
    ASSERT_TRUE(holder.held());
    FakeSleep sleep;
    FakeSleep::onPause = [&] {
        if (3 == FakeSleep::calls) {
            holder.Release();
        }
    };
    int fd = -1;
    EXPECT_EQ(1, OLIBCFileLockTimeByFile(file.c_str(), 1, 3, &fd));
    EXPECT_EQ(3, FakeSleep::calls) << "the attempt after the holder let go took it";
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

// The table's files live under /run/orbasdk/lock: the body runs in a child with a mount namespace
// of its own and an empty /run, so the host's locks are never touched. "skip" where that cannot be.
testsupport::ChildRun InPrivateRun(const std::function<std::string()> &body)
{
    return RunInChild([&]() -> std::string {
        if (0 != unshare(CLONE_NEWNS) || 0 != mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
            0 != mount("none", "/run", "tmpfs", 0, nullptr) || 0 != mkdir("/run/orbasdk", 0755) ||
            0 != mkdir("/run/orbasdk/lock", 0755)) {
            return "skip";
        }
        return body();
    });
}

#define SKIP_WITHOUT_PRIVATE_RUN(run)                                    \
    if ("skip" == (run).out) {                                           \
        GTEST_SKIP() << "needs a mount namespace of its own (root)";     \
    }

std::string Held()
{
    std::string held;
    for (OLIBCFileLockEntry *e = OLIBCFileLockTableGet(); 0 != e->lockBit; ++e) {
        if (nullptr != e->fp) {
            held += std::filesystem::path(e->path).filename().string() + ":" + std::to_string(e->refCount) + " ";
        }
    }
    return held;
}

TEST(LockTable, MakesReadOnlyLockFilesAndNeverFollowsALinkAtTheirNames)
{
    auto run = InPrivateRun([] {
        std::string report = std::to_string(OLIBCFileLockCheckDir());
        struct stat st{};
        lstat("/run/orbasdk/lock/lock_host", &st);
        report += S_ISREG(st.st_mode) && 0444 == (st.st_mode & 07777) ? " 0444" : " other mode";
        int files = 0;
        for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/run/orbasdk/lock")) {
            ++files;
        }
        report += " " + std::to_string(files);
        // A dangling link and a link to a file of someone else's, planted at two names.
        unlink("/run/orbasdk/lock/lock_pw");
        unlink("/run/orbasdk/lock/lock_gr");
        symlink("/run/made", "/run/orbasdk/lock/lock_pw");
        testsupport::WriteFile("/run/victim", "keep");
        symlink("/run/victim", "/run/orbasdk/lock/lock_gr");
        for (uint32_t request : {0x16u, 0x26u}) {
            OLIBCErrSet(0, nullptr, 0);
            int rc = OLIBCFileLock(request, 0);
            report += " | " + std::to_string(rc) + " " + std::to_string(OLIBCErrGet());
        }
        report += " | " + std::to_string(std::filesystem::exists("/run/made")) + " " + Held();
        return report;
    });
    SKIP_WITHOUT_PRIVATE_RUN(run);
    const std::string refused = "-1 " + std::to_string(OLIBC_ERR_OPEN);
    EXPECT_EQ("0 0444 28 | " + refused + " | " + refused + " | 0 ", run.out);
}

// Of two names the second is busy: the first is given back before every pause, 21 attempts are made
// over the one second, and the call fails holding nothing.
TEST(LockTable, ABusyNameFailsAfterTheTimeOutHoldingNothing)
{
    auto run = InPrivateRun([] {
        if (0 != OLIBCFileLockCheckDir()) {
            return std::string("no lock files");
        }
        Holder holder("/run/orbasdk/lock/lock_host", LOCK_EX);
        FakeSleep sleep;
        int heldDuringPause = 0;
        FakeSleep::onPause = [&] { heldDuringPause += Held().empty() ? 0 : 1; };
        OLIBCErrSet(0, nullptr, 0);
        int rc = OLIBCFileLock(OLIBC_LOCK_ORBAINFO | OLIBC_LOCK_HOST | LOCK_EX | LOCK_NB, 1);
        return std::to_string(holder.held()) + " " + std::to_string(rc) + " " + std::to_string(OLIBCErrGet()) +
               " pauses " + std::to_string(FakeSleep::calls) + " held " + std::to_string(heldDuringPause) + " [" +
               Held() + "]";
    });
    SKIP_WITHOUT_PRIVATE_RUN(run);
    EXPECT_EQ("1 -1 " + std::to_string(OLIBC_ERR_LOCK) + " pauses 20 held 0 []", run.out);
}

TEST(LockTable, ALockHeldAgainIsCountedAndCannotTurnExclusive)
{
    auto run = InPrivateRun([] {
        FakeSleep sleep;
        std::string report;
        // One step a statement: the operands of + are not evaluated in order.
        auto step = [&](int rc) {
            report += std::to_string(rc) + " " + std::to_string(OLIBCErrGet()) + " " + Held() + "|";
        };
        OLIBCErrSet(0, nullptr, 0);
        step(OLIBCFileLock(OLIBC_LOCK_HOST | LOCK_SH | LOCK_NB, 5));
        step(OLIBCFileLock(OLIBC_LOCK_HOST | LOCK_SH | LOCK_NB, 5));
        step(OLIBCFileUnlock(OLIBC_LOCK_HOST));
        step(OLIBCFileLock(OLIBC_LOCK_HOST | LOCK_EX | LOCK_NB, 5));
        step(OLIBCFileUnlock(OLIBC_LOCK_HOST));
        return report + "pauses " + std::to_string(FakeSleep::calls);
    });
    SKIP_WITHOUT_PRIVATE_RUN(run);
    const std::string busy = std::to_string(OLIBC_ERR_LOCK);
    EXPECT_EQ("0 0 lock_host:1 |0 0 lock_host:2 |0 0 lock_host:1 |-1 " + busy + " lock_host:1 |0 " + busy + " |pauses 0",
              run.out);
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
