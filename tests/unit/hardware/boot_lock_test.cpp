// The boot-device lock against an in-memory semaphore set, so that a refused SETVAL can be played
// without touching the system's real lock.
#include "hardware/boot/boot_lock.h"
#include "tests/fakes/fake_sysv_sem.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <syslog.h>

namespace {

constexpr int kId = FakeSysvSem::kId;

class BootSemaphore : public ::testing::Test {
protected:
    void SetUp() override
    {
        openlog("unit", LOG_PERROR | LOG_NDELAY, LOG_USER);
        testing::internal::CaptureStderr();
    }
    void TearDown() override
    {
        if (!taken_) {
            testing::internal::GetCapturedStderr();
        }
        closelog();
    }
    std::string Log()
    {
        taken_ = true;
        return testing::internal::GetCapturedStderr();
    }

    FakeSysvSem sem_;
    FakeSysvSemSet &set_ = sem_.Set();

private:
    bool taken_ = false;
};

TEST_F(BootSemaphore, SetWhoseValueCannotBeSetIsRemovedAndTheNextCallMakesItAfresh)
{
    set_.nSetValueFailures = 1;
    int id = -1;
    EXPECT_EQ(0, ORBABootSemGet(&id));
    EXPECT_EQ(-1, id);
    EXPECT_FALSE(set_.blExists) << "a set left at 0 would read as held for good";
    EXPECT_EQ(1, set_.nRemoved);

    EXPECT_EQ(1, ORBABootSemGet(&id));
    EXPECT_EQ(kId, id);
    EXPECT_EQ(2, set_.nCreated);
    EXPECT_EQ(1, set_.value);
    EXPECT_NE(std::string::npos, Log().find("semctl SETVAL fail semid 7 errno 1"));
}

TEST_F(BootSemaphore, LockOnASetWhoseValueCannotBeSetFailsWithoutWaiting)
{
    set_.nSetValueFailures = 1;
    EXPECT_EQ(0, ORBABootLock());
    EXPECT_EQ(0, set_.nOps) << "no wait on a set that was never made free";
    EXPECT_EQ(0, ORBABootLockHeld());
    const std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("ORBABootSemGet fail"));
    EXPECT_NE(std::string::npos, log.find("Wait fail"));
}

TEST_F(BootSemaphore, ExistingSetIsJoinedWithoutResettingItsValue)
{
    set_.blExists = true;
    set_.value = 0;  // held by another process
    set_.nSetValueFailures = 1;
    int id = -1;
    EXPECT_EQ(1, ORBABootSemGet(&id));
    EXPECT_EQ(kId, id);
    EXPECT_EQ(0, set_.value);
    EXPECT_EQ(0, set_.nRemoved) << "another process's set is never removed";
}

TEST_F(BootSemaphore, ANewSetIsRootsAlone)
{
    int id = -1;
    ASSERT_EQ(1, ORBABootSemGet(&id));
    EXPECT_EQ(1, set_.nCreated);
    EXPECT_EQ(0600, set_.mode) << "anyone who may change the set can hang or double every holder";
    EXPECT_EQ(0, set_.nSetPerms);
}

// A set that was there already: made by root or by someone else, and who may change it.
struct JoinCase {
    const char *name;
    uid_t creator;
    uid_t owner;
    int mode;
    int nSetPermFailures;
    int nRemoveFailures;
    int nRemakes;
    int nRemovedFirst;
    bool joined;
    int modeAfter;
    int nSetPerms;
    int nRemoved;  // another user's set is taken back from the key and the lock made afresh
    int nCreated;
    int valueAfter;
};

void PrintTo(const JoinCase &c, std::ostream *os) { *os << c.name; }

class BootSemaphoreJoin : public BootSemaphore, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(BootSemaphoreJoin, OnlyRootsSetIsUsedAndOnlyOnceNoOneElseMayChangeIt)
{
    const JoinCase &c = GetParam();
    set_.blExists = true;
    set_.value = 0 == c.creator && 0 == c.owner ? 1 : 0;  // a user's set is left at 0, held for good
    set_.creatorUid = c.creator;
    set_.ownerUid = c.owner;
    set_.mode = c.mode;
    set_.nSetPermFailures = c.nSetPermFailures;
    set_.nRemoveFailures = c.nRemoveFailures;
    set_.nRemakes = c.nRemakes;
    set_.nRemovedFirst = c.nRemovedFirst;
    int id = -1;
    ASSERT_EQ(1, ORBABootSemGet(&id));  // the lock's own answer: a refused set shows as id -1
    EXPECT_EQ(c.joined ? kId : -1, id);
    EXPECT_EQ(c.modeAfter, set_.mode);
    EXPECT_EQ(c.nSetPerms, set_.nSetPerms);
    EXPECT_EQ(c.nRemoved, set_.nRemoved);
    EXPECT_EQ(c.nCreated, set_.nCreated);
    EXPECT_EQ(c.valueAfter, set_.value);
    const std::string log = Log();
    EXPECT_EQ(0 < c.nRemoved, std::string::npos != log.find("of key 0x9335808 was not root's")) << log;
}

INSTANTIATE_TEST_SUITE_P(Sets, BootSemaphoreJoin, ::testing::Values(
    //       name                                    creator owner mode  setperm-fail rm-fail remakes rm-first
    //       joined modeAfter setperms removed created valueAfter
    JoinCase{"RootsAlone", 0, 0, 0600, 0, 0, 0, 0, true, 0600, 0, 0, 0, 1},
    JoinCase{"RootsForAll", 0, 0, 0666, 0, 0, 0, 0, true, 0600, 1, 0, 0, 1},
    JoinCase{"RootsForItsGroup", 0, 0, 0660, 0, 0, 0, 0, true, 0600, 1, 0, 0, 1},
    JoinCase{"RootsReadableByAll", 0, 0, 0644, 0, 0, 0, 0, true, 0600, 1, 0, 0, 1},
    JoinCase{"RootsThatCannotBeClosed", 0, 0, 0666, 1, 0, 0, 0, false, 0666, 1, 0, 0, 1},
    JoinCase{"MadeByAUser", 1000, 1000, 0666, 0, 0, 0, 0, true, 0600, 0, 1, 1, 1},
    JoinCase{"MadeByAUserGivenToRoot", 1000, 0, 0600, 0, 0, 0, 0, true, 0600, 0, 1, 1, 1},
    JoinCase{"RootsGivenToAUser", 0, 1000, 0600, 0, 0, 0, 0, true, 0600, 0, 1, 1, 1},
    JoinCase{"MadeByAUserAndNotRemovable", 1000, 1000, 0666, 0, 1, 0, 0, false, 0666, 0, 0, 0, 0},
    JoinCase{"MadeByAUserOnceMoreAfterItWasRemoved", 1000, 1000, 0666, 0, 0, 1, 0, true, 0600, 0, 2, 1, 1},
    JoinCase{"MadeByAUserAgainAndAgain", 1000, 1000, 0666, 0, 0, 100, 0, false, 0666, 0, 8, 0, 0},
    JoinCase{"MadeByAUserAndRemovedByASecondRunAtOnce", 1000, 1000, 0666, 0, 0, 0, 1, true, 0600, 0, 0, 1, 1}),
    [](const ::testing::TestParamInfo<JoinCase> &info) { return std::string(info.param.name); });

}  // namespace
