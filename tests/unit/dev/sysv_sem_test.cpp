// Joining a lock's semaphore set against an in-memory set: root's own set is used (closed to root
// first), another user's is refused or taken back, and a take-back lasts a few seconds of rounds on
// the library's clock, writes one line, and never removes a set of root's.
#include "dev/sysv_sem.h"
#include "tests/fakes/fake_sysv_sem.h"
#include "tests/unit/support/log_capture.h"

#include "core/sleep_testing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kId = FakeSysvSem::kId;
constexpr key_t kKey = 0x9335808;
constexpr uint64_t kTickUs = 1000;  // each look at the clock finds it a millisecond later
constexpr uint64_t kStartUs = 1000000000;

uint64_t gNowUs = kStartUs;

uint64_t Tick() { return gNowUs += kTickUs; }
void Pause(uint64_t us) { gNowUs += us; }

// What the capture has taken so far: syslog copies each line to standard error as it is written.
size_t StderrSize()
{
    struct stat st {};
    return 0 == fstat(STDERR_FILENO, &st) ? static_cast<size_t>(st.st_size) : 0;
}

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); std::string::npos != at; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

class SysvSemJoin : public ::testing::Test {
protected:
    void SetUp() override
    {
        gNowUs = kStartUs;
        previousClock_ = OrbaClockReplace(Tick);
        previousSleep_ = OrbaSleepReplace(Pause);
        set_.pfnLogSize = StderrSize;
    }
    void TearDown() override
    {
        OrbaSleepReplace(previousSleep_);
        OrbaClockReplace(previousClock_);
    }

    // A set at the key made by uid 1000, left at 0 (held for good).
    void UsersSet()
    {
        set_.blExists = true;
        set_.value = 0;
        set_.creatorUid = set_.ownerUid = 1000;
        set_.mode = 0666;
    }

    testsupport::LogCapture log_;
    FakeSysvSem sem_;
    FakeSysvSemSet &set_ = sem_.Set();

private:
    OrbaClockFn previousClock_ = nullptr;
    OrbaSleepFn previousSleep_ = nullptr;
};

// A set that was there already: made by root or by someone else, and who may change it.
struct JoinCase {
    const char *name;
    ORBASysvSemForeign foreign;
    uid_t creator;
    uid_t owner;
    int mode;
    int nSetPermFailures;
    int nRemoveFailures;
    int nRemakes;
    int nRemovedFirst;
    int nReplacedFirst;
    bool joined;
    int modeAfter;
    int nSetPerms;
    int nRemoved;  // another user's set taken back from the key
    uid_t removedAs;
    int nCreated;
    int valueAfter;
    const char *line;  // the end of the one take-back line, or nullptr for none
};

void PrintTo(const JoinCase &c, std::ostream *os) { *os << c.name; }

class SysvSemJoinSets : public SysvSemJoin, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(SysvSemJoinSets, OnlyRootsSetIsUsedAndOnlyOnceNoOneElseMayChangeIt)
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
    set_.nReplacedFirst = c.nReplacedFirst;
    errno = 0;
    int id = ORBASysvSemJoin(kKey, 1, c.foreign);
    EXPECT_EQ(c.joined ? kId : -1, id);
    EXPECT_EQ(kKey, set_.lastKey);
    EXPECT_EQ(c.modeAfter, set_.mode);
    EXPECT_EQ(c.nSetPerms, set_.nSetPerms);
    EXPECT_EQ(c.nRemoved, set_.nRemoved);
    EXPECT_EQ(0, set_.nPlainRemoves) << "no set at the key is removed with root's powers";
    EXPECT_EQ(c.removedAs, set_.lastRemoveAsUid);
    EXPECT_EQ(c.nCreated, set_.nCreated);
    EXPECT_EQ(c.valueAfter, set_.value);
    EXPECT_TRUE(set_.blExists);
    const std::string log = log_.Take();
    if (nullptr == c.line) {
        EXPECT_EQ(0u, Count(log, "of key 0x9335808")) << log;
    } else {
        EXPECT_EQ(1u, Count(log, "of key 0x9335808")) << log;
        EXPECT_NE(std::string::npos, log.find(std::string("(made by uid ") + c.line + "\n")) << log;
    }
}

constexpr ORBASysvSemForeign kRefuse = ORBASysvSemForeign::Refuse;
constexpr ORBASysvSemForeign kTakeBack = ORBASysvSemForeign::TakeBack;

INSTANTIATE_TEST_SUITE_P(Sets, SysvSemJoinSets, ::testing::Values(
    //       name  foreign  creator owner mode  setperm-fail rm-fail remakes rm-first replaced-first
    //       joined modeAfter setperms removed removedAs created valueAfter line
    JoinCase{"RootsAlone", kTakeBack, 0, 0, 0600, 0, 0, 0, 0, 0, true, 0600, 0, 0, 0, 0, 1, nullptr},
    JoinCase{"RootsForAll", kTakeBack, 0, 0, 0666, 0, 0, 0, 0, 0, true, 0600, 1, 0, 0, 0, 1, nullptr},
    JoinCase{"RootsForItsGroup", kTakeBack, 0, 0, 0660, 0, 0, 0, 0, 0, true, 0600, 1, 0, 0, 0, 1, nullptr},
    JoinCase{"RootsReadableByAll", kTakeBack, 0, 0, 0644, 0, 0, 0, 0, 0, true, 0600, 1, 0, 0, 0, 1, nullptr},
    JoinCase{"RootsThatCannotBeClosed", kTakeBack, 0, 0, 0666, 1, 0, 0, 0, 0, false, 0666, 1, 0, 0, 0, 1, nullptr},
    JoinCase{"MadeByAUser", kTakeBack, 1000, 1000, 0666, 0, 0, 0, 0, 0, true, 0600, 0, 1, 1000, 1, 1,
             "1000, owned by uid 1000), removed"},
    JoinCase{"MadeByAUserGivenToRoot", kTakeBack, 1000, 0, 0600, 0, 0, 0, 0, 0, true, 0600, 0, 1, 1000, 1, 1,
             "1000, owned by uid 0), removed"},
    JoinCase{"RootsGivenToAUser", kTakeBack, 0, 1000, 0600, 0, 0, 0, 0, 0, true, 0600, 0, 1, 1000, 1, 1,
             "0, owned by uid 1000), removed"},
    JoinCase{"MadeByAUserWhoseIdentityCannotBeTaken", kTakeBack, 1000, 1000, 0666, 0, 1, 0, 0, 0, false, 0666, 0,
             0, 1000, 0, 0, "1000, owned by uid 1000) and cannot be removed, not used"},
    JoinCase{"MadeByAUserOnceMoreAfterItWasRemoved", kTakeBack, 1000, 1000, 0666, 0, 0, 1, 0, 0, true, 0600, 0, 2,
             1000, 1, 1, "1000, owned by uid 1000), removed 2 times"},
    // Two runs of ours at once: the other removed the user's set first, and made its own (or not yet).
    JoinCase{"MadeByAUserAndRemovedByASecondRunAtOnce", kTakeBack, 1000, 1000, 0666, 0, 0, 0, 1, 0, true, 0600, 0,
             0, 1000, 1, 1, nullptr},
    JoinCase{"MadeByAUserAndTakenBackByASecondRunFirst", kTakeBack, 1000, 1000, 0666, 0, 0, 0, 0, 1, true, 0600, 0,
             0, 1000, 1, 1, nullptr},
    // A lock others of the system share: another user's set is theirs, held or not.
    JoinCase{"MadeByAUserRefused", kRefuse, 1000, 1000, 0666, 0, 0, 0, 0, 0, false, 0666, 0, 0, 0, 0, 0, nullptr},
    JoinCase{"RootsGivenToAUserRefused", kRefuse, 0, 1000, 0600, 0, 0, 0, 0, 0, false, 0600, 0, 0, 0, 0, 0, nullptr},
    JoinCase{"RootsForAllClosedWhereOthersAreRefused", kRefuse, 0, 0, 0666, 0, 0, 0, 0, 0, true, 0600, 1, 0, 0, 0,
             1, nullptr}),
    [](const ::testing::TestParamInfo<JoinCase> &info) { return std::string(info.param.name); });

// The user's loop makes the set again whenever root leaves the key free past its next call: root's
// create comes in that very call, and the line is written after it.
TEST_F(SysvSemJoin, TheCreateFollowsTheRemovalAtOnceSoALoopThatTakesEveryGapLoses)
{
    UsersSet();
    set_.blRemakesInGaps = true;
    ASSERT_EQ(kId, ORBASysvSemJoin(kKey, 1, ORBASysvSemForeign::TakeBack));
    EXPECT_EQ(0, set_.nGapRemakes);
    EXPECT_EQ(1, set_.nRemoved);
    EXPECT_EQ(0u, set_.creatorUid);
    EXPECT_EQ(1, set_.value);
    const std::string log = log_.Take();
    EXPECT_EQ(1u, Count(log, "was not root's")) << log;
    EXPECT_NE(std::string::npos, log.find("(made by uid 1000, owned by uid 1000), removed\n")) << log;
}

// A user faster than root for hundreds of rounds is outlasted: the take-back runs on the clock, not a
// number of rounds, and writes one line for all of them.
TEST_F(SysvSemJoin, AUserWhoWinsManyRoundsIsOutlastedWithOneLine)
{
    UsersSet();
    set_.nRemakes = 1000;
    errno = 0;
    ASSERT_EQ(kId, ORBASysvSemJoin(kKey, 1, ORBASysvSemForeign::TakeBack)) << errno;
    EXPECT_EQ(1001, set_.nRemoved);
    EXPECT_EQ(1, set_.nCreated);
    EXPECT_EQ(0u, set_.creatorUid);
    EXPECT_EQ(0600, set_.mode);
    EXPECT_EQ(1, set_.value);
    const std::string log = log_.Take();
    EXPECT_EQ(1u, Count(log, "was not root's")) << log;
    EXPECT_NE(std::string::npos, log.find("(made by uid 1000, owned by uid 1000), removed 1001 times\n")) << log;
}

// Only a user who wins every round for the whole time keeps the key: the lock then fails as on a set
// it may not use, once, after five seconds of rounds and not much later.
TEST_F(SysvSemJoin, AUserWhoWinsEveryRoundForTheWholeTimeKeepsTheKey)
{
    UsersSet();
    set_.nRemakes = 1 << 30;
    errno = 0;
    EXPECT_EQ(-1, ORBASysvSemJoin(kKey, 1, ORBASysvSemForeign::TakeBack));
    EXPECT_EQ(EACCES, errno);
    const uint64_t tookUs = gNowUs - kStartUs;
    EXPECT_LE(5000000u, tookUs);
    EXPECT_GE(5000000u + 2 * kTickUs, tookUs);
    EXPECT_LE(4999, set_.nRemoved) << "a round for each millisecond of the clock";
    EXPECT_EQ(0, set_.nCreated);
    EXPECT_EQ(1000u, set_.creatorUid) << "the user's set stays the user's";
    const std::string log = log_.Take();
    EXPECT_EQ(1u, Count(log, "was not root's")) << log;
    EXPECT_NE(std::string::npos,
              log.find("(made by uid 1000, owned by uid 1000), removed " + std::to_string(set_.nRemoved) +
                       " times and made again each time in 5 s, not used\n"))
        << log;
}

// The system's table of semaphore sets is one per IPC namespace, and any user may fill it: a create
// that finds it full is looked at again for the take-back's time, at a free key as after a user's set
// was taken back, and a table that stays full fails the join with its cause.
struct FullCase {
    const char *name;
    bool blUsersSet;  // a user's set at the key first, taken back
    int nTableFull;
    bool joined;
};

void PrintTo(const FullCase &c, std::ostream *os) { *os << c.name; }

class SysvSemJoinTableFull : public SysvSemJoin, public ::testing::WithParamInterface<FullCase> {};

TEST_P(SysvSemJoinTableFull, ACreateThatFindsTheTableFullIsTriedAgainForTheWholeTime)
{
    const FullCase &c = GetParam();
    if (c.blUsersSet) {
        UsersSet();
    }
    set_.nTableFull = c.nTableFull;
    errno = 0;
    const int id = ORBASysvSemJoin(kKey, 1, ORBASysvSemForeign::TakeBack);
    const int err = errno;
    const std::string log = log_.Take();
    const uint64_t tookUs = gNowUs - kStartUs;
    const std::string cause = "semaphore set of key 0x9335808 cannot be made: the system's table of semaphore sets is "
                              "full\n";
    if (c.joined) {
        EXPECT_EQ(kId, id) << log;
        EXPECT_EQ(1, set_.nCreated);
        EXPECT_EQ(0u, set_.creatorUid);
        EXPECT_EQ(1, set_.value);
        EXPECT_EQ(0u, Count(log, cause)) << log;
    } else {
        EXPECT_EQ(-1, id);
        EXPECT_EQ(ENOSPC, err);
        EXPECT_EQ(0, set_.nCreated);
        EXPECT_LE(5000000u, tookUs);
        EXPECT_GE(5000000u + 1000 + 2 * kTickUs, tookUs) << "the rounds end with the time";
        EXPECT_EQ(1u, Count(log, cause)) << log;
    }
    EXPECT_EQ(c.blUsersSet ? 1u : 0u, Count(log, "(made by uid 1000, owned by uid 1000), removed\n")) << log;
    EXPECT_EQ(c.blUsersSet ? 1u : 0u, Count(log, "was not root's")) << log;
}

INSTANTIATE_TEST_SUITE_P(Sets, SysvSemJoinTableFull, ::testing::Values(
    FullCase{"FreeKeyFullOnce", false, 1, true},
    FullCase{"UsersSetTakenBackThenFullOnce", true, 1, true},
    FullCase{"FreeKeyFullThroughout", false, 1 << 30, false},
    FullCase{"UsersSetTakenBackThenFullThroughout", true, 1 << 30, false}),
    [](const ::testing::TestParamInfo<FullCase> &info) { return std::string(info.param.name); });

}  // namespace
