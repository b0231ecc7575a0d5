// The priority raise of a storage worker as the kernel sees it: lowering an out-of-memory value needs
// root, so these cases run only as root on the host. Each runs in a child of its own with a private
// mount table: a /tmp of its own holds the HA flag, and the child names itself a storage worker.
// Root without CAP_SYS_RESOURCE (in a container) skips them as well.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ha/ha_priority.h"
#include "tests/unit/support/child_run.h"

namespace {

constexpr char kWorkerName[] = "orbascgi_ORBA.Storage.CGI.";

int ReadProcInt(const char *szName)
{
    char szPath[64];
    snprintf(szPath, sizeof szPath, "/proc/self/%s", szName);
    FILE *fp = fopen(szPath, "re");
    int value = -99999;
    if (nullptr != fp) {
        if (1 != fscanf(fp, "%d", &value)) {
            value = -99999;
        }
        fclose(fp);
    }
    return value;
}

bool WriteProcInt(const char *szName, int value)
{
    char szPath[64];
    snprintf(szPath, sizeof szPath, "/proc/self/%s", szName);
    FILE *fp = fopen(szPath, "we");
    if (nullptr == fp) {
        return false;
    }
    bool written = 0 < fprintf(fp, "%d\n", value);
    return 0 == fclose(fp) && written;
}

// In the child: a private mount table with a /tmp holding root's HA flag, and a command line that
// starts with a storage worker's name (written over the process's own argv[0]). An empty string when
// all is set, else what failed.
std::string BecomeAStorageWorkerWithHA()
{
    if (0 != unshare(CLONE_NEWNS) || 0 != mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        0 != mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777")) {
        return std::string("mount namespace: ") + strerror(errno);
    }
    int fd = open("/tmp/.ha.running", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (0 > fd) {
        return std::string("flag: ") + strerror(errno);
    }
    close(fd);
    // The kernel shows the whole argument area, so the name may run on over the later arguments.
    char szArgs[256];
    FILE *fp = fopen("/proc/self/cmdline", "re");
    const size_t cbArgs = nullptr == fp ? 0 : fread(szArgs, 1, sizeof szArgs, fp);
    if (nullptr != fp) {
        fclose(fp);
    }
    if (cbArgs < sizeof kWorkerName) {
        return "command line too short to rename";
    }
    memcpy(program_invocation_name, kWorkerName, sizeof kWorkerName);
    return 1 == HACheckIfChangePriority() ? "" : "not seen as a storage worker";
}

// "inside after" of oom_score_adj (or of oom_adj) around one raised scope.
std::string RaisedScope(const char *szName)
{
    HAPriorityRaise raise;
    if (!raise.raised()) {
        return "not raised";
    }
    const int inside = ReadProcInt(szName);
    const int nice = getpriority(PRIO_PROCESS, 0);
    return std::to_string(inside) + " " + std::to_string(nice);
}

class PriorityRaise : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (0 != geteuid()) {
            GTEST_SKIP() << "lowering the out-of-memory value needs root";
        }
        // Root of a container may lack the right to lower it, too.
        testsupport::ChildRun probe = testsupport::RunInChild([] {
            return std::string(WriteProcInt("oom_score_adj", ReadProcInt("oom_score_adj") - 1) ? "lowered" : "");
        });
        if ("lowered" != probe.out) {
            GTEST_SKIP() << "this root cannot lower the out-of-memory value (CAP_SYS_RESOURCE)";
        }
    }
};

TEST_F(PriorityRaise, OomScoreIsMinus900InsideTheScopeAndTheOldValueAfter)
{
    testsupport::ChildRun run = testsupport::RunInChild([] {
        std::string failed = BecomeAStorageWorkerWithHA();
        if (!failed.empty()) {
            return failed;
        }
        if (!WriteProcInt("oom_score_adj", 123)) {
            return std::string("cannot set the old value");
        }
        std::string inside = RaisedScope("oom_score_adj");
        return inside + " | " + std::to_string(ReadProcInt("oom_score_adj")) + " " +
               std::to_string(getpriority(PRIO_PROCESS, 0));
    });
    ASSERT_TRUE(WIFEXITED(run.status) && 0 == WEXITSTATUS(run.status)) << run.out;
    EXPECT_EQ("-900 -15 | 123 0", run.out);
}

TEST_F(PriorityRaise, WithoutAWritableOomScoreTheOldOomAdjustmentIsUsed)
{
    testsupport::ChildRun run = testsupport::RunInChild([] {
        std::string failed = BecomeAStorageWorkerWithHA();
        if (!failed.empty()) {
            return failed;
        }
        // What the kernel shows for an oom_adj of -13, and the old value.
        if (!WriteProcInt("oom_adj", -13)) {
            return std::string("cannot write oom_adj");
        }
        const int raisedAdj = ReadProcInt("oom_adj");
        if (!WriteProcInt("oom_score_adj", 0)) {
            return std::string("cannot set the old value");
        }
        const int oldAdj = ReadProcInt("oom_adj");
        // A kernel of before oom_score_adj: a device node on a nodev mount over the file, so that it
        // can be opened neither to read nor to write.
        char szSelf[64];
        snprintf(szSelf, sizeof szSelf, "/proc/%d/oom_score_adj", static_cast<int>(getpid()));
        if (0 != mount("/dev/null", szSelf, nullptr, MS_BIND, nullptr) ||
            0 != mount(nullptr, szSelf, nullptr, MS_BIND | MS_REMOUNT | MS_NODEV | MS_RDONLY, nullptr)) {
            return std::string("cannot cover oom_score_adj: ") + strerror(errno);
        }
        std::string inside = RaisedScope("oom_adj");
        return std::to_string(raisedAdj) + " " + std::to_string(oldAdj) + " | " + inside + " | " +
               std::to_string(ReadProcInt("oom_adj"));
    });
    ASSERT_TRUE(WIFEXITED(run.status) && 0 == WEXITSTATUS(run.status)) << run.out;
    // raisedAdj oldAdj | inside nice | after: the fallback writes -13 in the scope and the old value after.
    int raisedAdj = 0, oldAdj = 0, inside = 0, nice = 0, after = 0;
    ASSERT_EQ(5, sscanf(run.out.c_str(), "%d %d | %d %d | %d", &raisedAdj, &oldAdj, &inside, &nice, &after))
        << run.out;
    EXPECT_NE(raisedAdj, oldAdj);
    EXPECT_EQ(raisedAdj, inside) << run.out;
    EXPECT_EQ(-15, nice);
    EXPECT_EQ(oldAdj, after) << run.out;
}

}  // namespace
