// The boot-device lock against an in-memory semaphore set, so that a refused SETVAL can be played
// without touching the system's real lock.
#include "hardware/boot/boot_lock.h"
#include "hardware/boot/boot_lock_testing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <syslog.h>

namespace {

struct FakeSet {
    bool blExists = false;
    int value = 0;
    int nSetValueFailures = 0;  // SETVAL calls still to refuse
    int nCreated = 0;
    int nRemoved = 0;
    int nOps = 0;
};
FakeSet gSet;
constexpr int kId = 7;

const ORBA_BOOT_SEM_OPS kFakeOps = {
    [](key_t, int, int flags) {
        if (gSet.blExists && (flags & IPC_EXCL)) {
            errno = EEXIST;
            return -1;
        }
        if (!gSet.blExists && !(flags & IPC_CREAT)) {
            errno = ENOENT;
            return -1;
        }
        if (!gSet.blExists) {
            gSet = FakeSet{true, 0, gSet.nSetValueFailures, gSet.nCreated + 1, gSet.nRemoved, gSet.nOps};
        }
        return kId;
    },
    [](int, int value) {
        if (0 < gSet.nSetValueFailures) {
            --gSet.nSetValueFailures;
            errno = EPERM;
            return -1;
        }
        gSet.value = value;
        return 0;
    },
    [](int) {
        gSet.blExists = false;
        ++gSet.nRemoved;
        return 0;
    },
    [](int, struct sembuf *pOps, size_t) {
        ++gSet.nOps;
        if (!gSet.blExists) {
            errno = EIDRM;
            return -1;
        }
        if (0 > gSet.value + pOps->sem_op) {
            errno = EAGAIN;  // the real call would wait here for good
            return -1;
        }
        gSet.value += pOps->sem_op;
        return 0;
    },
};

class BootSemaphore : public ::testing::Test {
protected:
    void SetUp() override
    {
        gSet = FakeSet{};
        ORBABootSemOpsReplace(&kFakeOps);
        openlog("unit", LOG_PERROR | LOG_NDELAY, LOG_USER);
        testing::internal::CaptureStderr();
    }
    void TearDown() override
    {
        if (!taken_) {
            testing::internal::GetCapturedStderr();
        }
        closelog();
        ORBABootSemOpsReplace(nullptr);
    }
    std::string Log()
    {
        taken_ = true;
        return testing::internal::GetCapturedStderr();
    }

private:
    bool taken_ = false;
};

TEST_F(BootSemaphore, SetWhoseValueCannotBeSetIsRemovedAndTheNextCallMakesItAfresh)
{
    gSet.nSetValueFailures = 1;
    int id = -1;
    EXPECT_EQ(0, ORBABootSemGet(&id));
    EXPECT_EQ(-1, id);
    EXPECT_FALSE(gSet.blExists) << "a set left at 0 would read as held for good";
    EXPECT_EQ(1, gSet.nRemoved);

    EXPECT_EQ(1, ORBABootSemGet(&id));
    EXPECT_EQ(kId, id);
    EXPECT_EQ(2, gSet.nCreated);
    EXPECT_EQ(1, gSet.value);
    EXPECT_NE(std::string::npos, Log().find("semctl SETVAL fail semid 7 errno 1"));
}

TEST_F(BootSemaphore, LockOnASetWhoseValueCannotBeSetFailsWithoutWaiting)
{
    gSet.nSetValueFailures = 1;
    EXPECT_EQ(0, ORBABootLock());
    EXPECT_EQ(0, gSet.nOps) << "no wait on a set that was never made free";
    EXPECT_EQ(0, ORBABootLockHeld());
    const std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("ORBABootSemGet fail"));
    EXPECT_NE(std::string::npos, log.find("Wait fail"));
}

TEST_F(BootSemaphore, ExistingSetIsJoinedWithoutResettingItsValue)
{
    gSet.blExists = true;
    gSet.value = 0;  // held by another process
    gSet.nSetValueFailures = 1;
    int id = -1;
    EXPECT_EQ(1, ORBABootSemGet(&id));
    EXPECT_EQ(kId, id);
    EXPECT_EQ(0, gSet.value);
    EXPECT_EQ(0, gSet.nRemoved) << "another process's set is never removed";
}

}  // namespace
