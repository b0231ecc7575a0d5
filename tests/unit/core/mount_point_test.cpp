// Mounts at fixed names: in a folder others may write, a mount at a name is another user's, found from
// the mount table, never entered, and detached before the name is taken. Each case runs in a child
// with a mount namespace of its own, so nothing it mounts reaches the machine.
#include "core/mount_point.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fd.h"
#include "core/fixed_name.h"
#include "core/marker.h"
#include "tests/unit/support/child_run.h"
#include "tests/unit/support/files.h"
#include "tests/unit/support/log_capture.h"
#include "tests/unit/support/temp_dir.h"

namespace {

using testsupport::ReadFile;
using testsupport::RunInChild;
using testsupport::WriteFile;

// The body's report: "" when every expectation held, else what failed first.
#define CHECK(cond)                                                                \
    do {                                                                           \
        if (!(cond)) {                                                             \
            return #cond " (line " + std::to_string(__LINE__) + ", " + strerror(errno) + ")"; \
        }                                                                          \
    } while (0)

bool OwnNamespace()
{
    return 0 == unshare(CLONE_NEWNS) && 0 == mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
}

// A user's folder at name with a tmpfs of theirs on it, nMounts times over.
bool UsersMountedFolder(const std::string &name, int nMounts)
{
    if (0 != mkdir(name.c_str(), 0755) || 0 != chown(name.c_str(), 1000, 1000)) {
        return false;
    }
    for (int n = 0; n < nMounts; ++n) {
        if (0 != mount("users-tmpfs", name.c_str(), "tmpfs", 0, "size=64k,mode=0755,uid=1000,gid=1000")) {
            return false;
        }
    }
    return true;
}

class MountPoint : public testsupport::ScratchDir {
protected:
    void SetUp() override
    {
        if (0 != geteuid()) {
            GTEST_SKIP() << "mounts need root";
        }
    }
    void Shared() { ASSERT_EQ(0, chmod(dir.c_str(), 01777)); }
};

TEST_F(MountPoint, StackedMountsAtANameWithABlankAreCountedAndNeverEntered)
{
    Shared();
    const std::string name = Path("a b");
    auto run = RunInChild([&]() -> std::string {
        CHECK(OwnNamespace());
        CHECK(UsersMountedFolder(name, 2));
        dev_t top = 0;
        char szSource[64] = "";
        CHECK(2 == OrbaMountsAt(name.c_str(), &top, szSource, sizeof szSource));
        CHECK(0 == strcmp("users-tmpfs", szSource));
        struct stat st;
        CHECK(0 == stat(name.c_str(), &st) && st.st_dev == top);
        CHECK(-1 == OrbaNameLstat(name.c_str(), &st) && EXDEV == errno);
        CHECK(-1 == OrbaNameOpen(name.c_str(), O_RDONLY | O_DIRECTORY) && EXDEV == errno);
        CHECK(OrbaForeignMountsDetach(name.c_str()));
        CHECK(0 == OrbaMountsAt(name.c_str()));
        // What stood under the mounts: the user's own folder, looked at now.
        CHECK(0 == OrbaNameLstat(name.c_str(), &st) && S_ISDIR(st.st_mode) && 1000 == st.st_uid);
        return "";
    });
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("", run.out);
}

TEST_F(MountPoint, RootsFileMountedOnAUsersFileIsNoMarkerAndIsReplaced)
{
    // Mounted over a file of theirs, root's own file looks like a marker of root's when looked at by name.
    Shared();
    const std::string name = Path("marker");
    WriteFile(Path("roots"), "root's\n");
    ASSERT_EQ(0, chmod(Path("roots").c_str(), 0644));
    WriteFile(name, "theirs\n");
    ASSERT_EQ(0, chown(name.c_str(), 1000, 1000));
    auto run = RunInChild([&]() -> std::string {
        CHECK(OwnNamespace());
        CHECK(0 == mount(Path("roots").c_str(), name.c_str(), nullptr, MS_BIND, nullptr));
        struct stat st;
        CHECK(0 == lstat(name.c_str(), &st) && OrbaStatIsTrusted(st));
        CHECK(!OrbaMarkerIsTrusted(name.c_str()));
        CHECK(!OrbaTrustedFileOpen(name.c_str()) && EXDEV == errno);
        CHECK(0 == OrbaFixedFileReplace(name.c_str(), "new\n", 4, 0644));
        CHECK(0 == OrbaMountsAt(name.c_str()));
        CHECK("new\n" == ReadFile(name));
        CHECK(OrbaMarkerIsTrusted(name.c_str()));
        return "";
    });
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("", run.out);
    EXPECT_EQ("root's\n", ReadFile(Path("roots")));
}

TEST_F(MountPoint, EachFixedNameHelperTakesTheNameFromUnderAMount)
{
    Shared();
    auto run = RunInChild([&]() -> std::string {
        CHECK(OwnNamespace());
        const std::string folder = Path("folder"), file = Path("file"), cleared = Path("cleared");
        for (const std::string &name : {folder, file, cleared}) {
            CHECK(UsersMountedFolder(name, 1));
        }
        CHECK(0 == OrbaFixedDirMake(folder.c_str()));
        struct stat st;
        CHECK(0 == lstat(folder.c_str(), &st) && S_ISDIR(st.st_mode) && 0 == st.st_uid && 0700 == (st.st_mode & 07777));
        UniqueFd fd{OrbaFixedFileCreate(file.c_str())};
        CHECK(fd);
        CHECK(0 == lstat(file.c_str(), &st) && S_ISREG(st.st_mode) && 0 == st.st_uid);
        CHECK(OrbaFixedNameClear(cleared.c_str()));
        CHECK(0 != lstat(cleared.c_str(), &st) && ENOENT == errno);
        for (const std::string &name : {folder, file, cleared}) {
            CHECK(0 == OrbaMountsAt(name.c_str()));
        }
        return "";
    });
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("", run.out);
    // Each user's folder went aside whole.
    int nAside = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        nAside += std::string::npos != entry.path().filename().string().find(".aside.") ? 1 : 0;
    }
    EXPECT_EQ(3, nAside);
}

TEST_F(MountPoint, ARenameThatAMountKeepsFromHappeningHappensInANamespaceOfItsOwn)
{
    // The mount stays here (standing for one made again after every detach), yet the child's rename
    // takes the name: the mount goes along with the folder it was made on.
    Shared();
    const std::string name = Path("name");
    const std::string aside = Path("aside");
    auto run = RunInChild([&]() -> std::string {
        CHECK(OwnNamespace());
        CHECK(UsersMountedFolder(name, 2));
        CHECK(0 != rename(name.c_str(), aside.c_str()) && EBUSY == errno);
        struct Names {
            const char *szFrom;
            const char *szTo;
        } names{name.c_str(), aside.c_str()};
        auto step = [](void *p) -> int {
            auto *n = static_cast<Names *>(p);
            return 0 == rename(n->szFrom, n->szTo) ? 0 : errno;
        };
        CHECK(0 == OrbaMountsFreeRun(name.c_str(), step, &names));
        struct stat st;
        CHECK(0 != lstat(name.c_str(), &st) && ENOENT == errno);
        CHECK(0 == OrbaMountsAt(name.c_str()) && 2 == OrbaMountsAt(aside.c_str()));
        // A step's failure comes back as its errno.
        auto fails = [](void *) -> int { return ENOTEMPTY; };
        CHECK(-1 == OrbaMountsFreeRun(aside.c_str(), fails, nullptr) && ENOTEMPTY == errno);
        return "";
    });
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("", run.out);
}

TEST_F(MountPoint, AMountInAFolderOnlyRootMayWriteIsRootsAndStays)
{
    ASSERT_EQ(0, chmod(dir.c_str(), 0755));
    const std::string name = Path("mounted");
    auto run = RunInChild([&]() -> std::string {
        CHECK(OwnNamespace());
        CHECK(0 == mkdir(name.c_str(), 0755));
        CHECK(0 == mount("roots-tmpfs", name.c_str(), "tmpfs", 0, "size=64k,mode=0700"));
        CHECK(!OrbaNameIsShared(name.c_str()));
        struct stat st;
        CHECK(0 == OrbaNameLstat(name.c_str(), &st) && 0700 == (st.st_mode & 07777));
        CHECK(OrbaForeignMountsDetach(name.c_str()));
        CHECK(1 == OrbaMountsAt(name.c_str()));
        CHECK(0 == OrbaFixedDirMake(name.c_str()));
        CHECK(1 == OrbaMountsAt(name.c_str()));
        return "";
    });
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("", run.out);
}

TEST_F(MountPoint, AMountWithAnEmptySourceIsNamedSoInTheDetachLine)
{
    // The table writes an empty source as an empty field ("- tmpfs  rw,..."): the field after it is
    // the super block's options, not the source.
    Shared();
    const std::string name = Path("empty source");
    auto run = RunInChild([&]() -> std::string {
        CHECK(OwnNamespace());
        CHECK(0 == mkdir(name.c_str(), 0755) && 0 == chown(name.c_str(), 1000, 1000));
        CHECK(0 == mount("", name.c_str(), "tmpfs", 0, "size=64k,mode=0755"));
        dev_t top = 0;
        char szSource[64] = "unread";
        CHECK(1 == OrbaMountsAt(name.c_str(), &top, szSource, sizeof szSource));
        struct stat st;
        CHECK(0 == stat(name.c_str(), &st) && st.st_dev == top);
        if ('\0' != szSource[0]) {
            return std::string("source read as \"") + szSource + "\"";
        }
        testsupport::LogCapture log;
        const bool blDetached = OrbaForeignMountsDetach(name.c_str());
        const std::string logged = log.Take();
        CHECK(blDetached);
        CHECK(0 == OrbaMountsAt(name.c_str()));
        if (std::string::npos == logged.find(name + " was a mount not made by this program (), detached")) {
            return "logged: " + logged;
        }
        return "";
    });
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("", run.out);
}

TEST_F(MountPoint, RootsOwnFolderThatAMountCoveredIsKeptAfterTheDetach)
{
    // Only the mount was in the way: what it covered is already the folder asked for.
    Shared();
    const std::string name = Path("roots");
    ASSERT_EQ(0, mkdir(name.c_str(), 0700));
    WriteFile(name + "/kept", "kept\n");
    struct stat before;
    ASSERT_EQ(0, lstat(name.c_str(), &before));
    auto run = RunInChild([&]() -> std::string {
        CHECK(OwnNamespace());
        CHECK(0 == mount("users-tmpfs", name.c_str(), "tmpfs", 0, "size=64k,mode=0755,uid=1000,gid=1000"));
        testsupport::LogCapture log;
        const int rc = OrbaFixedDirMake(name.c_str());
        const std::string logged = log.Take();
        CHECK(0 == rc);
        CHECK(0 == OrbaMountsAt(name.c_str()));
        if (std::string::npos == logged.find(name + " was a mount not made by this program (users-tmpfs), detached") ||
            std::string::npos != logged.find("renamed aside")) {
            return "logged: " + logged;
        }
        return "";
    });
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("", run.out);
    struct stat after;
    ASSERT_EQ(0, lstat(name.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(0700u, after.st_mode & 07777);
    EXPECT_EQ("kept\n", ReadFile(name + "/kept"));
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        EXPECT_EQ(std::string::npos, entry.path().filename().string().find(".aside.")) << entry.path();
    }
}

}  // namespace
