// The decisions of the HA library on text and numbers already read: keys of conf types, node and
// cluster states, the cluster tools' output, rule identifiers, and the poll of exec-and-check.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/error.h"
#include "core/sleep_testing.h"
#include "ha/ha_conf.h"
#include "ha/ha_crm.h"
#include "ha/ha_node.h"
#include "ha/ha_priority.h"
#include "ha/ha_status.h"
#include "tests/unit/support/files.h"
#include "tests/unit/support/log_capture.h"
#include "tests/unit/support/temp_dir.h"

namespace {

// One call of HAGetConfKey and its expected answer. The test reads key only where result is 1, so
// the refused rows carry "" as a filler, which says nothing about what the buffer holds after a
// refusal.
struct KeyCase {
    int type;
    int index;
    int result;
    const char *key;
};
class ConfKey : public ::testing::TestWithParam<KeyCase> {};
TEST_P(ConfKey, NameAndSlot)
{
    // Starts with a text that is no key in the table, so a call that answers 1 without writing the
    // buffer fails the comparison.
    char key[HA_CONF_KEY_SIZE] = "untouched";
    EXPECT_EQ(GetParam().result, HAGetConfKey(GetParam().type, GetParam().index, key));
    if (1 == GetParam().result) {
        EXPECT_STREQ(GetParam().key, key);
    }
}
// The index matters only for keys with a slot: type 30 with 3 gives "ha_if3", while type 5 with 12
// and type 29 with -1 still give their plain names. For slotted types, 11 passes (type 38), but 12
// (type 30) and -1 (type 33) are refused. Types -1 and 41 lie just outside the range 0 to 40.
INSTANTIATE_TEST_SUITE_P(Table, ConfKey,
                         ::testing::Values(KeyCase{0, 0, 1, "drbd_if"}, KeyCase{5, 12, 1, "drbd_bond_mode_origin"},
                                           KeyCase{12, 0, 1, "corosync_key"}, KeyCase{29, -1, 1, "lan_num"},
                                           KeyCase{30, 3, 1, "ha_if3"}, KeyCase{38, 11, 1, "ha_mac_11"},
                                           KeyCase{40, 0, 1, "mac1_0"}, KeyCase{30, 12, 0, ""},
                                           KeyCase{33, -1, 0, ""}, KeyCase{41, 0, 0, ""}, KeyCase{-1, 0, 0, ""}));

TEST(ConfTypes, EveryRealTypePassesAndOnlyTheClusterKeyStaysOutOfTheCache)
{
    // The types of this node and of the peer (41 to 48) resolve through the host names of the pair.
    for (int type = -2; type <= 52; ++type) {
        const bool blReal = 0 <= type && type <= 40;
        if (type < 41 || 48 < type) {
            // A refused type must leave -1 here, so a caller cannot mistake a leftover number for
            // a resolved type.
            int real = -1;
            EXPECT_EQ(blReal ? 1 : 0, HAGetRealConfType(type, &real)) << type;
            EXPECT_EQ(blReal ? type : -1, real) << type;
        }
        char key[HA_CONF_KEY_SIZE] = "";
        const bool blKey = 1 == HAGetConfKey(type, 0, key);
        EXPECT_EQ(blReal, blKey) << type;
        // The expected answer comes from the key's text, not from a type number: type 12 gives
        // "corosync_key" and must not be cached. Where no key is found, 41 to 48 included, blKey
        // is false and the type must count as not cached.
        EXPECT_EQ(blKey && 0 != strcmp("corosync_key", key), HAConfTypeIsCached(type)) << type << " " << key;
    }
}

TEST(ConfTypes, TheNodeTypesNameTheHostKeys)
{
    char key[HA_CONF_KEY_SIZE] = "";
    // ASSERT rather than EXPECT: after a refused call the buffer need not hold this call's key,
    // and the comparison below would mean nothing.
    ASSERT_EQ(1, HAGetConfKey(HAGetNodeHostConfType(HA_NODE_HOST0), 0, key));
    EXPECT_STREQ("host0", key);
    ASSERT_EQ(1, HAGetConfKey(HAGetNodeHostConfType(HA_NODE_HOST1), 0, key));
    EXPECT_STREQ("host1", key);
    // This node's and the peer's host name: types of their own, resolved by the pair's host names.
    EXPECT_EQ(43, HAGetNodeHostConfType(HA_NODE_LOCAL));
    EXPECT_EQ(44, HAGetNodeHostConfType(HA_NODE_REMOTE));
    EXPECT_EQ(0, HAGetConfKey(HAGetNodeHostConfType(HA_NODE_LOCAL), 0, key));
    // Any other node names no setting at all.
    for (int node : {-1, 0, 5, 255}) {
        const int type = HAGetNodeHostConfType(node);
        int real = -1;
        // The number must lie beyond 48, the last type of the pair, or an unknown node would be
        // taken for one of the settings.
        EXPECT_LT(48, type) << node;
        EXPECT_EQ(0, HAGetRealConfType(type, &real)) << node;
        EXPECT_EQ(-1, real) << node;
    }
}

TEST(ConfValues, QuotesAreRefusedAndTheKeyIsNeverLogged)
{
    // Cleared first, so that the EINVAL below can only come from the refused value.
    errno = 0;
    EXPECT_FALSE(HAConfValueIsWritable("a\"b"));
    EXPECT_EQ(EINVAL, errno);
    // Blanks, equals signs and single quotes pass; of the characters tried here, only the double
    // quote is refused.
    EXPECT_TRUE(HAConfValueIsWritable("a b='c'"));
    // Type 12 is the one whose key is "corosync_key", so its value is replaced by a fixed text;
    // type 7 comes back as it is.
    EXPECT_STREQ("<hidden>", HAConfValueForLog(12, "secret"));
    EXPECT_STREQ("nas1", HAConfValueForLog(7, "nas1"));
}

struct CrmCase {
    const char *words;
    int bits;
    int status;
};
class CrmWords : public ::testing::TestWithParam<CrmCase> {};
TEST_P(CrmWords, BitsAndNodeStatus)
{
    // The computed mask, not the row's, goes on to HANodeStatusFromCrm, so the row checks the two
    // steps as a chain.
    int bits = HACrmStatusFromWords(GetParam().words);
    EXPECT_EQ(GetParam().bits, bits);
    EXPECT_EQ(GetParam().status, HANodeStatusFromCrm(bits));
}
// Each word sets one bit and the bits are joined: OFFLINE 0x08 with UNCLEAN 0x02 gives 0x0A.
// ONLINE alone is status 3, with STANDBY or PENDING 4, with ONFAIL 7. OFFLINE is 6, or 5 with
// STANDBY. Without ONLINE or OFFLINE the status is 0, even when another bit is set.
INSTANTIATE_TEST_SUITE_P(Words, CrmWords,
                         ::testing::Values(CrmCase{"ONLINE", 0x04, 3}, CrmCase{" ONLINE STANDBY", 0x14, 4},
                                           CrmCase{"OFFLINE UNCLEAN", 0x0A, 6}, CrmCase{"OFFLINE", 0x08, 6},
                                           CrmCase{"OFFLINE STANDBY", 0x18, 5}, CrmCase{"ONLINE ONFAIL", 0x24, 7},
                                           CrmCase{"PENDING", 0x40, 0}, CrmCase{"UNCLEAN", 0x02, 0},
                                           CrmCase{"", 0, 0}, CrmCase{"ONLINE PENDING", 0x44, 4}));

TEST(NodeStatusFile, HostIsTheTextBeforeTheFirstColonAndTheLastLineWins)
{
    // nas1 is first OFFLINE (0x08), then replaced by the later ONLINE (0x04); the text after its
    // second colon adds no bit. The host is not trimmed, so "nas2 " keeps its blank, and an empty
    // host is an entry too. Absent hosts are asked for with count, because operator[] of a
    // standard map would add them.
    auto table = HANodeStatusTableParse("nas1:OFFLINE\nnas2 :ONLINE\nno colon ONLINE\nnas1:ONLINE:x\n:STANDBY");
    EXPECT_EQ(0x04, table["nas1"]);
    EXPECT_EQ(0x04, table["nas2 "]);
    EXPECT_EQ(0u, table.count("nas2"));
    EXPECT_EQ(0x10, table[""]);
    EXPECT_EQ(0u, table.count("no colon ONLINE"));
}

struct ClusterCase {
    int s0;
    int s1;
    int cluster;
};
class ClusterFromNodes : public ::testing::TestWithParam<ClusterCase> {};
TEST_P(ClusterFromNodes, FirstMatchingRuleDecides)
{
    EXPECT_EQ(GetParam().cluster, HAClusterStatusFrom(GetParam().s0, GetParam().s1));
}
// The order of the rules shows in {1, 7}: a 1 on either side gives 4 before the 7 can give 3. A 3
// beside a 2 gives 5, and two 3s give 1. What is left, such as {2, 2} or {3, 4}, falls to 2.
// Swapping the nodes changes nothing in the mirrored rows.
INSTANTIATE_TEST_SUITE_P(Rules, ClusterFromNodes,
                         ::testing::Values(ClusterCase{3, 3, 1}, ClusterCase{1, 3, 4}, ClusterCase{3, 1, 4},
                                           ClusterCase{1, 7, 4}, ClusterCase{7, 3, 3}, ClusterCase{3, 7, 3},
                                           ClusterCase{3, 2, 5}, ClusterCase{2, 3, 5}, ClusterCase{2, 2, 2},
                                           ClusterCase{6, 6, 2}, ClusterCase{3, 4, 2}, ClusterCase{0, 3, 2}));

TEST(NodeStatusNames, OutsideTheTableIsUnknown)
{
    EXPECT_STREQ("online", HANodeStatusNameGet(3));
    EXPECT_STREQ("warning_offline", HANodeStatusNameGet(5));
    EXPECT_STREQ("error", HANodeStatusNameGet(7));
    EXPECT_STREQ("unknown", HANodeStatusNameGet(8));
    EXPECT_STREQ("unknown", HANodeStatusNameGet(-1));
}

struct LocateCase {
    const char *output;
    const char *hosts;  // sorted, blank separated
};
class Locate : public ::testing::TestWithParam<LocateCase> {};
TEST_P(Locate, HostsTwoCharactersAfterTheColon)
{
    // A set, so a host reported twice is kept once and the joined text does not depend on the
    // order of the lines.
    std::set<std::string> hosts;
    HACrmParseLocate(GetParam().output, &hosts);
    std::string joined;
    for (const auto &h : hosts) {
        joined += (joined.empty() ? "" : " ") + h;
    }
    EXPECT_EQ(GetParam().hosts, joined);
}
// The name starts two characters after the first colon and ends at the next blank: "x: nas1:
// extra" gives "nas1:" with its own colon. In "one after:x" that position is already the line's
// end, so nothing is found. A last line without a newline still counts.
INSTANTIATE_TEST_SUITE_P(
    Output, Locate,
    ::testing::Values(LocateCase{"resource X is running on: nas1\nresource X is running on: nas2\n", "nas1 nas2"},
                      LocateCase{"  resource X is running on: nas1 Master  \n", "nas1"},
                      LocateCase{"resource X is running on: nas1\nresource X is running on: nas1\n", "nas1"},
                      LocateCase{"no colon here\n\n", ""}, LocateCase{"ends at colon:\n", ""},
                      LocateCase{"one after:x\n", ""}, LocateCase{"two after: y", "y"},
                      LocateCase{"x: nas1: extra\n", "nas1:"}));

TEST(NodeList, ThreeFieldsBetweenSingleBlanksAndNotLost)
{
    std::set<std::string> names;
    HACrmParseNodeList("1 nas1 member\n2 nas2 lost\n3 nas1 member\n4  nas4 member\n5 nas5\n6 nas6 member x\n"
                       "  7 nas7 member  \n\n",
                       &names);
    EXPECT_EQ((std::set<std::string>{"nas1", "nas7"}), names);
}

TEST(RuleIds, KnownKindsAndTheStandbyRuleOfAHost)
{
    // The function is given no buffer size, so the caller must bring an array large enough for the
    // rule's name and the host.
    char id[1024] = "";
    EXPECT_EQ(1, HACrmGetRuleId(id, 0, nullptr));
    EXPECT_STREQ("RULE_SYNC_DONE", id);
    EXPECT_EQ(1, HACrmGetRuleId(id, 8, nullptr));
    EXPECT_STREQ("RULE_TEMP", id);
    EXPECT_EQ(1, HACrmGetRuleId(id, 6, "nas1"));
    EXPECT_STREQ("RULE_SB_nas1", id);
    // Kind 6 is built from the host, so it is refused without one, and also with a host holding
    // quotes, blanks or brackets.
    EXPECT_EQ(0, HACrmGetRuleId(id, 6, nullptr));
    EXPECT_EQ(0, HACrmGetRuleId(id, 6, "x\"] | //*[@id=\"y"));
    EXPECT_EQ(0, HACrmGetRuleId(id, 9, nullptr));
    EXPECT_EQ(0, HACrmGetRuleId(id, 12, nullptr));
    EXPECT_EQ(0, HACrmGetRuleId(id, -1, nullptr));
}

// Exec-and-check runs a real command each pass and pauses through the replaced sleep.
class ExecAndCheck : public ::testing::Test {
protected:
    // Static, because Record and Check are passed as plain function pointers and have no fixture
    // object to reach.
    static inline std::vector<uint64_t> pauses;
    static inline int checks = 0;
    // The number of the check that answers 1. With 0 none does, since checks is already 1 at the
    // first comparison. SetUp does not reset it, so each test sets it before the call.
    static inline int matchAt = 0;
    static void Record(uint64_t us) { pauses.push_back(us); }
    static int Check(const char *) { return ++checks == matchAt ? 1 : 0; }
    void SetUp() override
    {
        pauses.clear();
        checks = 0;
        // The replaced function is kept and put back in TearDown; otherwise later tests in this
        // process would record their pauses instead of sleeping.
        previous_ = OrbaSleepReplace(Record);
    }
    void TearDown() override { OrbaSleepReplace(previous_); }
    // Each run of the script appends one x without a newline, so the file's size is the number of
    // commands really run, counted apart from the checks.
    int Runs() const { return static_cast<int>(testsupport::ReadFile(log_).size()); }

    // The order of these members matters: log_ is built from dir_, script_ from log_, and argv_
    // points into script_'s own buffer, so script_ must not change afterwards.
    testsupport::TempDir dir_;
    std::string log_ = dir_ / "runs";
    std::string script_ = "echo -n x >> " + log_;
    char *argv_[4] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"), script_.data(), nullptr};

private:
    OrbaSleepFn previous_ = nullptr;
};

TEST_F(ExecAndCheck, GivesUpAfterFivePassesAndFourPausesOfThreeSeconds)
{
    matchAt = 0;
    EXPECT_EQ(0, HACrmExecAndCheck("IP", Check, 1, argv_));
    EXPECT_EQ(5, Runs());
    EXPECT_EQ(5, checks);
    // Pauses are in microseconds and lie between passes, so five passes make four and the last
    // failure returns without waiting.
    EXPECT_EQ((std::vector<uint64_t>{3000000, 3000000, 3000000, 3000000}), pauses);
}

TEST_F(ExecAndCheck, StopsAtTheFirstExpectedAnswer)
{
    matchAt = 3;
    EXPECT_EQ(1, HACrmExecAndCheck("IP", Check, 1, argv_));
    EXPECT_EQ(3, Runs());
    // Passes 1 and 2 miss and are each followed by a pause; pass 3 matches and returns at once.
    EXPECT_EQ(2u, pauses.size());
}

TEST(Priority, NullOutputIsRefusedAndLeavesTheOthersAlone)
{
    // Three different values, so a changed or swapped output shows.
    int nice = 11, io = 12, score = 13;
    EXPECT_EQ(0, HAGetPriority(&nice, &io, &score, nullptr));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    EXPECT_EQ(11, nice);
    EXPECT_EQ(12, io);
    EXPECT_EQ(13, score);
}

TEST(Priority, AnIoPriorityWithoutClassComesBackAsBestEffort)
{
    int nice = 0, io = 0, score = INT_MIN, adj = INT_MIN;
    ASSERT_EQ(1, HAGetPriority(&nice, &io, &score, &adj));
    HASetPriority(nice, 4, score, adj);
    // The class sits above bit 13: best effort is 2, and (2 << 13) | 4 is 0x4004. The plain 4
    // passed in has class 0. The call goes through syscall because glibc has no wrapper for it.
    EXPECT_EQ(0x4004, static_cast<int>(syscall(SYS_ioprio_get, 1, getpid())));
    // The priorities belong to the test process itself, so the values read at the start are put
    // back for the tests that follow.
    HASetPriority(nice, io, score, adj);
}

TEST(Priority, WithoutAnOomScoreOnlyTheFallbackIsWritten)
{
    int nice = 0, io = 0, score = INT_MIN, adj = INT_MIN;
    ASSERT_EQ(1, HAGetPriority(&nice, &io, &score, &adj));
    // INT_MIN stands for a value not known. Without this check, the last comparison could match
    // two unread values.
    ASSERT_NE(INT_MIN, score);
    HASetPriority(nice, io, INT_MIN, INT_MIN);
    EXPECT_EQ(OLIBC_ERR_WRITE, OLIBCErrGet()) << "neither value known: nothing written";
    int after = INT_MIN, dummy = INT_MIN;
    ASSERT_EQ(1, HAGetPriority(&nice, &io, &after, &dummy));
    EXPECT_EQ(score, after);
}

}  // namespace
