// A replacement killed while its temporary is written out (SIGKILL taken as the fsync returns, as it is
// for a process the device holds in that call): the next run's leftover rule takes the temporary back,
// whatever mode it already had, or its room on a small partition would be gone for good.
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/all_io.h"
#include "core/atomic_file.h"
#include "core/sync_ops_testing.h"
#include "tests/unit/support/temp_dir.h"

namespace {

int KilledAsFileSyncReturns(int fd)
{
    struct stat st;
    const int r = fsync(fd);
    if (0 == fstat(fd, &st) && S_ISREG(st.st_mode)) {
        raise(SIGKILL);
    }
    return r;
}

const OrbaSyncOps kKilledOps = {KilledAsFileSyncReturns, syncfs, rename};

std::vector<std::string> Temporaries(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (d != nullptr) {
        struct dirent *ent = readdir(d);
        if (nullptr == ent) {
            break;
        }
        if (0 == std::string(ent->d_name).rfind("rd.gz.", 0)) {
            names.push_back(ent->d_name);
        }
    }
    if (d != nullptr) {
        closedir(d);
    }
    return names;
}

class KilledCommit : public testsupport::ScratchDir, public ::testing::WithParamInterface<mode_t> {};

TEST_P(KilledCommit, LeavesATemporaryTheNextRunTakesBack)
{
    const std::string target = Path("rd.gz");
    Write("rd.gz", "old");
    const pid_t pid = fork();
    ASSERT_LE(0, pid);
    if (0 == pid) {
        OrbaSyncOpsInstall(&kKilledOps);
        OrbaAtomicFile file;
        if (!file.Open(target.c_str()) || !OrbaWriteAll(file.fd(), "new", 3)) {
            _exit(2);
        }
        file.Commit(GetParam());
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status) && SIGKILL == WTERMSIG(status)) << status;
    ASSERT_EQ(1u, Temporaries(dir.string()).size());
    EXPECT_EQ(0, OrbaTempFileLeftoversRemove(dir.string().c_str(), "rd.gz"));
    EXPECT_EQ(std::vector<std::string>{}, Temporaries(dir.string()));
    EXPECT_EQ("old", Read("rd.gz"));
}

INSTANTIATE_TEST_SUITE_P(Modes, KilledCommit, ::testing::Values(0644, 0400, 0755));

}  // namespace
