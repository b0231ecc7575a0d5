// The boot-device lock against an in-memory semaphore set, so that a refused SETVAL can be played
// without touching the system's real lock.
#include "hardware/boot/boot_lock.h"
#include "tests/fakes/fake_sysv_sem.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <syslog.h>

namespace {

// Each test sets fields of the fake semaphore set, calls ORBABootSemGet or ORBABootLock, and reads
// back the set's counters and value. A value of 1 means free and 0 means held. Syslog lines are
// checked too: the fixture sends them to stderr and captures that for the length of a test.
constexpr int kId = FakeSysvSem::kId;

class BootSemaphore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // LOG_PERROR copies each syslog line to stderr, the only place where Log() can find it.
        openlog("unit", LOG_PERROR | LOG_NDELAY, LOG_USER);
        testing::internal::CaptureStderr();
    }
    void TearDown() override
    {
        // GoogleTest allows one stderr capture at a time, so a test that never called Log() must
        // end its own here or the next SetUp aborts.
        if (!taken_) {
            testing::internal::GetCapturedStderr();
        }
        closelog();
    }
    // Ends the capture, so call it at most once per test and keep the text if several checks need
    // it.
    std::string Log()
    {
        taken_ = true;
        return testing::internal::GetCapturedStderr();
    }

    FakeSysvSem sem_;
    // Refers into sem_, which must therefore stay declared first.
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
    // Armed although a join needs no SETVAL: one made by mistake would be refused and fail the
    // call.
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

// Only root uses the boot lock: a set another user made at its key is taken back (the joins and their
// rounds are the dev library's own tests).
TEST_F(BootSemaphore, ASetAnotherUserMadeAtTheKeyIsTakenBackAndMadeFree)
{
    set_.blExists = true;
    set_.value = 0;  // held for good
    // The foreign uid is what separates this set from the held one that is joined above.
    set_.creatorUid = set_.ownerUid = 1000;
    set_.mode = 0666;
    int id = -1;
    ASSERT_EQ(1, ORBABootSemGet(&id));
    EXPECT_EQ(kId, id);
    EXPECT_EQ(1, set_.nRemoved);
    EXPECT_EQ(1000u, set_.lastRemoveAsUid);
    EXPECT_EQ(0u, set_.creatorUid);
    EXPECT_EQ(0600, set_.mode);
    EXPECT_EQ(1, set_.value);
    EXPECT_NE(std::string::npos, Log().find("semaphore set of key 0x9335808 was not root's (made by uid 1000, owned by "
                                            "uid 1000), removed\n"));
}

}  // namespace
