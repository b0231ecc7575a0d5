#include "core/flock.h"

#include "core/sleep_testing.h"
#include "tests/unit/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::TempDir;

// Every pause asked of the one sleep, none slept; an optional action after a given pause.
std::vector<uint64_t> gPauses;
int gReleaseAfter = -1;
int gHolderFd = -1;

void RecordPause(uint64_t us)
{
    gPauses.push_back(us);
    if (static_cast<int>(gPauses.size()) == gReleaseAfter && 0 <= gHolderFd) {
        flock(gHolderFd, LOCK_UN);
    }
}

// Two open descriptions of one file: flock makes them conflict as two processes would.
class FlockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = (dir_.path() / "lock").string();
        mine_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        other_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_LE(0, mine_);
        ASSERT_LE(0, other_);
        gPauses.clear();
        gReleaseAfter = -1;
        gHolderFd = other_;
        previous_ = OrbaSleepReplace(RecordPause);
    }
    void TearDown() override
    {
        OrbaSleepReplace(previous_);
        gHolderFd = -1;
        if (0 <= mine_) {
            close(mine_);
        }
        close(other_);
    }
    // Whether the other description could take the lock now (and gives it back at once).
    bool OtherCanTake()
    {
        if (0 != flock(other_, LOCK_EX | LOCK_NB)) {
            return false;
        }
        flock(other_, LOCK_UN);
        return true;
    }

    TempDir dir_;
    std::string path_;
    int mine_ = -1;
    int other_ = -1;
    OrbaSleepFn previous_ = nullptr;
};

TEST_F(FlockTest, AFreeLockIsTakenAtOnceWithoutAPause)
{
    EXPECT_TRUE(OrbaFlockTry(mine_, LOCK_EX, 11, 1000000));
    EXPECT_TRUE(gPauses.empty());
    EXPECT_FALSE(OtherCanTake());
}

struct TryCase {
    long long tries;
    size_t pauses;  // pauses between the attempts: one fewer than the attempts
};
class FlockTries : public FlockTest, public ::testing::WithParamInterface<TryCase> {};

TEST_P(FlockTries, AHeldLockIsTriedTheGivenTimesWithThePauseBetween)
{
    ASSERT_EQ(0, flock(other_, LOCK_EX));
    errno = 0;
    EXPECT_FALSE(OrbaFlockTry(mine_, LOCK_EX, GetParam().tries, 337));
    EXPECT_EQ(EWOULDBLOCK, errno);  // the last attempt's answer, not the pause's
    ASSERT_EQ(GetParam().pauses, gPauses.size());
    for (uint64_t us : gPauses) {
        EXPECT_EQ(337u, us);
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, FlockTries,
                         ::testing::Values(TryCase{1, 0}, TryCase{0, 0}, TryCase{2, 1}, TryCase{11, 10},
                                           TryCase{21, 20}));

TEST_F(FlockTest, ALockLetGoDuringThePausesIsTakenAtTheNextAttempt)
{
    ASSERT_EQ(0, flock(other_, LOCK_EX));
    gReleaseAfter = 3;
    EXPECT_TRUE(OrbaFlockTry(mine_, LOCK_EX, 11, 1000000));
    EXPECT_EQ(3u, gPauses.size());
    EXPECT_FALSE(OtherCanTake());
}

// The clock of the pauses, replaced: it moves by the pauses and by what each attempt is said to take.
uint64_t gNowUs = 0;
uint64_t gAttemptUs = 0;
uint64_t FakeNow()
{
    uint64_t now = gNowUs;
    gNowUs += gAttemptUs;  // read once before each pause, after the attempt
    return now;
}
void PauseOnClock(uint64_t us)
{
    RecordPause(us);
    gNowUs += us;
}

TEST_F(FlockTest, PacedFromTheFirstAttemptEachPauseEndsAtItsDueTime)
{
    ASSERT_EQ(0, flock(other_, LOCK_EX));
    OrbaSleepReplace(PauseOnClock);
    for (uint64_t attemptUs : {0u, 20000u}) {
        gPauses.clear();
        gNowUs = 1000000;
        gAttemptUs = attemptUs;
        OrbaClockFn previousClock = OrbaClockReplace(FakeNow);
        EXPECT_FALSE(OrbaFlockTry(mine_, LOCK_EX, 5, 50000, OrbaPace::FromFirst));
        OrbaClockReplace(previousClock);
        // Attempt k + 1 is due k steps after the first: the pause before it is what the attempt
        // left of its step.
        ASSERT_EQ(4u, gPauses.size());
        for (uint64_t us : gPauses) {
            EXPECT_EQ(50000u - attemptUs, us) << attemptUs;
        }
    }
}

TEST_F(FlockTest, ForeverRetriesUntilTheLockIsFree)
{
    ASSERT_EQ(0, flock(other_, LOCK_EX));
    gReleaseAfter = 40;
    EXPECT_TRUE(OrbaFlockTry(mine_, LOCK_EX, OrbaRetryForever, 50000));
    EXPECT_EQ(40u, gPauses.size());
}

TEST_F(FlockTest, ASharedLockAdmitsAnotherSharedOne)
{
    ASSERT_EQ(0, flock(other_, LOCK_SH));
    EXPECT_TRUE(OrbaFlockTry(mine_, LOCK_SH, 1, 0));
    EXPECT_FALSE(OrbaFlockTry(mine_, LOCK_EX, 1, 0));
}

TEST_F(FlockTest, ABadDescriptorFailsWithItsErrno)
{
    EXPECT_FALSE(OrbaFlockTry(-1, LOCK_EX, 3, 10));
    EXPECT_EQ(EBADF, errno);
    EXPECT_FALSE(OrbaFlockWait(-1, LOCK_EX));
    EXPECT_EQ(EBADF, errno);
}

TEST_F(FlockTest, TheHolderReleasesAtScopeExitAndLeavesTheDescriptorOpen)
{
    {
        OrbaFlockHold hold{mine_, LOCK_EX};
        ASSERT_TRUE(hold);
        EXPECT_FALSE(OtherCanTake());
        OrbaFlockHold moved{std::move(hold)};
        EXPECT_FALSE(hold);
        EXPECT_FALSE(OtherCanTake());
    }
    EXPECT_TRUE(OtherCanTake());
    EXPECT_LE(0, fcntl(mine_, F_GETFD));
}

TEST_F(FlockTest, AnAdoptedDescriptorIsReleasedAndClosed)
{
    ASSERT_EQ(0, flock(mine_, LOCK_EX));
    // A duplicate shares the lock, as a forked child's copy would: only the release frees it.
    int dup = fcntl(mine_, F_DUPFD_CLOEXEC, 0);
    ASSERT_LE(0, dup);
    {
        OrbaFlockHold hold = OrbaFlockHold::Adopt(mine_);
        EXPECT_TRUE(hold);
    }
    EXPECT_EQ(-1, fcntl(mine_, F_GETFD));
    EXPECT_TRUE(OtherCanTake());
    mine_ = -1;
    close(dup);
}

TEST_F(FlockTest, AHolderOnABadDescriptorHoldsNothing)
{
    OrbaFlockHold hold{-1, LOCK_EX};
    EXPECT_FALSE(hold);
    OrbaFlockHold none;
    EXPECT_FALSE(none);
}

}  // namespace
