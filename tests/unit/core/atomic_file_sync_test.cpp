// The durable writers on a device that fails a writeback: the sync that tells of it fails, and every
// writer reports it with the old file whole at its name (or, where its header says so, the new one).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ostream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "core/all_io.h"
#include "core/atomic_file.h"
#include "core/error.h"
#include "core/fixed_name.h"
#include "core/sync_ops_testing.h"
#include "core/written_out.h"
#include "tests/unit/support/temp_dir.h"

namespace {

// A regular file's sync, a temporary's only (not the file that was there before), a folder's, a
// whole filesystem's, or its block device's.
enum class Fails { Nothing, FileSync, TemporarySync, FolderSync, FilesystemSync, DeviceSync };

// What the fake does: the chosen sync fails with err (EIO, or EROFS as from a filesystem that went
// read-only); a rename from exdevFrom answers EXDEV, as one to another filesystem; and the mode a
// regular file has when it is synced is kept.
bool IsTemporary(int fd)
{
    char szLink[4096];
    const ssize_t cch = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), szLink, sizeof szLink - 1);
    return 0 < cch && nullptr != strstr(std::string(szLink, static_cast<size_t>(cch)).c_str(), "/target.");
}

struct FakeDevice {
    Fails fails = Fails::Nothing;
    int err = EIO;
    std::string exdevFrom;
    bool blNoSyncfs = false;  // a kernel older than syncfs
    std::vector<mode_t> syncedModes;
    std::set<int> foldersAtRename;  // the descriptors of folders open at the last rename
    std::vector<bool> folderSyncsHeld;  // per folder sync: through one of those
    std::vector<bool> filesystemSyncsHeld;  // per syncfs: likewise
};

std::set<int> OpenFolders()
{
    std::set<int> out;
    DIR *d = opendir("/proc/self/fd");
    if (nullptr != d) {
        while (struct dirent *ent = readdir(d)) {
            struct stat st;
            const int fd = atoi(ent->d_name);
            if ('.' != ent->d_name[0] && fd != dirfd(d) && 0 == fstat(fd, &st) && S_ISDIR(st.st_mode)) {
                out.insert(fd);
            }
        }
        closedir(d);
    }
    return out;
}
FakeDevice gDevice;

// Whether /dev has an openable node of the block device that holds szDir's filesystem, as a write
// check looks for it.
bool DeviceNodeOf(const char *szDir)
{
    struct stat st;
    if (0 != stat(szDir, &st) || 0 == major(st.st_dev)) {
        return false;
    }
    bool blFound = false;
    DIR *d = opendir("/dev");
    while (nullptr != d && !blFound) {
        struct dirent *ent = readdir(d);
        if (nullptr == ent) {
            break;
        }
        struct stat node;
        if (0 == fstatat(dirfd(d), ent->d_name, &node, AT_SYMLINK_NOFOLLOW) && S_ISBLK(node.st_mode) &&
            node.st_rdev == st.st_dev) {
            const int fd = openat(dirfd(d), ent->d_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            blFound = 0 <= fd;
            if (blFound) {
                close(fd);
            }
        }
    }
    if (nullptr != d) {
        closedir(d);
    }
    return blFound;
}

int FakeFsync(int fd)
{
    struct stat st;
    if (0 != fstat(fd, &st)) {
        return -1;
    }
    if (S_ISBLK(st.st_mode)) {
        if (Fails::DeviceSync == gDevice.fails) {
            errno = gDevice.err;
            return -1;
        }
        return fsync(fd);
    }
    const bool blFolder = S_ISDIR(st.st_mode);
    if (!blFolder) {
        gDevice.syncedModes.push_back(st.st_mode & 07777);
    } else {
        gDevice.folderSyncsHeld.push_back(0 != gDevice.foldersAtRename.count(fd));
    }
    if ((blFolder && Fails::FolderSync == gDevice.fails) || (!blFolder && Fails::FileSync == gDevice.fails) ||
        (!blFolder && Fails::TemporarySync == gDevice.fails && IsTemporary(fd))) {
        errno = gDevice.err;
        return -1;
    }
    return fsync(fd);
}

int FakeSyncfs(int fd)
{
    gDevice.filesystemSyncsHeld.push_back(0 != gDevice.foldersAtRename.count(fd));
    if (gDevice.blNoSyncfs) {
        errno = ENOSYS;
        return -1;
    }
    if (Fails::FilesystemSync == gDevice.fails) {
        errno = gDevice.err;
        return -1;
    }
    return syncfs(fd);
}

int FakeRename(const char *szFrom, const char *szTo)
{
    if (gDevice.exdevFrom == szFrom) {
        errno = EXDEV;
        return -1;
    }
    gDevice.foldersAtRename = OpenFolders();
    return rename(szFrom, szTo);
}

const OrbaSyncOps kFakeOps = {FakeFsync, FakeSyncfs, FakeRename};

class FailingDevice : public testsupport::ScratchDir {
protected:
    void SetUp() override
    {
        gDevice = FakeDevice{};
        previous_ = OrbaSyncOpsInstall(&kFakeOps);
    }
    void TearDown() override { OrbaSyncOpsInstall(previous_); }

private:
    const OrbaSyncOps *previous_ = nullptr;
};

// Each writer is asked to put "new" at "target", where "old" is (a move: from "source", onto no
// file, or across filesystems onto "old"; a log's first line: where no log is yet). What must stand afterwards: the return (0 or -1, or
// the commit's outcome), the target's text ("" for no file), and whether the source is whole.
enum class Writer { Commit, Copy, Move, MoveAcross, Check, NewLog, FixedReplace };
struct Row {
    const char *szName;
    Writer writer;
    Fails fails;
    OrbaCommit commit;     // what Commit answers (the other writers: -1)
    const char *szTarget;  // what is at the target afterwards
    int err = EIO;         // what the failing sync answers, and the writer's errno afterwards
};

const Row kRows[] = {
    {"CommitFileSync", Writer::Commit, Fails::FileSync, OrbaCommit::WriteFailed, "old"},
    {"CommitFolderSync", Writer::Commit, Fails::FolderSync, OrbaCommit::DirSyncFailed, "new"},
    // The folder's fsync passes, but the journal commit with the rename failed: the filesystem or its
    // device, held from Open, tells.
    {"CommitFilesystemSync", Writer::Commit, Fails::FilesystemSync, OrbaCommit::DirSyncFailed, "new"},
    {"CommitDeviceSync", Writer::Commit, Fails::DeviceSync, OrbaCommit::DirSyncFailed, "new"},
    // A filesystem that went read-only since the rename (a journal that aborted) confirms nothing.
    {"CommitFolderReadOnly", Writer::Commit, Fails::FolderSync, OrbaCommit::DirSyncFailed, "new", EROFS},
    {"CopyFileSync", Writer::Copy, Fails::FileSync, OrbaCommit::WriteFailed, "old"},
    {"CopyFolderSync", Writer::Copy, Fails::FolderSync, OrbaCommit::DirSyncFailed, "new"},
    {"CopyFilesystemSync", Writer::Copy, Fails::FilesystemSync, OrbaCommit::DirSyncFailed, "new"},
    {"MoveFileSync", Writer::Move, Fails::FileSync, OrbaCommit::WriteFailed, ""},
    {"MoveFilesystemSync", Writer::Move, Fails::FilesystemSync, OrbaCommit::DirSyncFailed, ""},
    {"MoveAcrossTemporarySync", Writer::MoveAcross, Fails::TemporarySync, OrbaCommit::WriteFailed, "old"},
    {"CheckFilesystemSync", Writer::Check, Fails::FilesystemSync, OrbaCommit::DirSyncFailed, "new"},
    {"NewLogFolderSync", Writer::NewLog, Fails::FolderSync, OrbaCommit::DirSyncFailed, ""},
    {"FixedReplaceFileSync", Writer::FixedReplace, Fails::FileSync, OrbaCommit::WriteFailed, "old"},
    {"FixedReplaceFolderSync", Writer::FixedReplace, Fails::FolderSync, OrbaCommit::DirSyncFailed, "new"},
    {"FixedReplaceFolderReadOnly", Writer::FixedReplace, Fails::FolderSync, OrbaCommit::DirSyncFailed, "new", EROFS},
};

void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.szName;
}

class FailedSync : public FailingDevice, public ::testing::WithParamInterface<Row> {};

TEST_P(FailedSync, IsReportedAndLeavesTheOldFileWhole)
{
    const Row &row = GetParam();
    const bool blMove = Writer::Move == row.writer || Writer::MoveAcross == row.writer;
    const bool blNew = Writer::Move == row.writer || Writer::NewLog == row.writer;
    const std::string target = Path("target");
    const std::string source = Write("source", "new");
    if (!blNew) {
        Write("target", "old");
    }
    if (Writer::MoveAcross == row.writer) {
        gDevice.exdevFrom = source;
    }
    if (Fails::DeviceSync == row.fails && !DeviceNodeOf(dir.c_str())) {
        GTEST_SKIP() << "no block device node in /dev for the filesystem of " << dir;
    }
    gDevice.fails = row.fails;
    gDevice.err = row.err;
    errno = 0;
    switch (row.writer) {
    case Writer::Commit: {
        OrbaAtomicFile file;
        ASSERT_TRUE(file.Open(target.c_str()));
        ASSERT_TRUE(OrbaWriteAll(file.fd(), "new", 3));
        EXPECT_EQ(row.commit, file.Commit(0644));
        break;
    }
    case Writer::Copy:
        EXPECT_EQ(-1, OrbaDurableCopy(source.c_str(), target.c_str()));
        break;
    case Writer::Move:
    case Writer::MoveAcross:
        EXPECT_EQ(-1, OrbaDurableMove(source.c_str(), target.c_str()));
        break;
    case Writer::Check: {
        OrbaWriteCheck check;
        ASSERT_TRUE(check.Open(dir.c_str()));
        Write("target", "new");
        EXPECT_EQ(-1, check.WrittenOut());
        break;
    }
    case Writer::NewLog:
        EXPECT_EQ(-1, OLIBCErrorLogSet(target.c_str(), "new"));
        break;
    case Writer::FixedReplace:
        EXPECT_EQ(-1, OrbaFixedFileReplace(target.c_str(), "new", 3, 0644));
        break;
    }
    if (Writer::NewLog != row.writer) {
        EXPECT_EQ(row.err, errno);
    }
    EXPECT_EQ(row.szTarget, 0 == access(target.c_str(), F_OK) ? Read("target") : std::string());
    // The source stays for a later try; no temporary is left beside the target.
    EXPECT_EQ("new", Read("source"));
    EXPECT_EQ(blMove && '\0' == row.szTarget[0] ? 1u : 2u, Entries());
}

INSTANTIATE_TEST_SUITE_P(Writers, FailedSync, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.szName); });

// A kernel without syncfs: the check has heard nothing of the filesystem, whatever a sync, the folder
// or the block device answer, and a commit that asks it is not done.
TEST_F(FailingDevice, AKernelWithoutSyncfsConfirmsNothing)
{
    gDevice.blNoSyncfs = true;
    OrbaWriteCheck check;
    ASSERT_TRUE(check.Open(dir.c_str()));
    Write("target", "new");
    errno = 0;
    EXPECT_EQ(-1, check.WrittenOut());
    EXPECT_EQ(ENOSYS, errno);
    const std::string target = Write("VERSION", "old");
    OrbaAtomicFile file;
    ASSERT_TRUE(file.Open(target.c_str()));
    ASSERT_TRUE(OrbaWriteAll(file.fd(), "new", 3));
    EXPECT_EQ(OrbaCommit::DirSyncFailed, file.Commit(0644));
    EXPECT_EQ(ENOSYS, errno);
}

TEST_F(FailingDevice, ACommitsSyncConfirmsTheFileWithItsFinalMode)
{
    const std::string target = Write("VERSION", "old");
    OrbaAtomicFile file;
    ASSERT_TRUE(file.Open(target.c_str()));
    ASSERT_TRUE(OrbaWriteAll(file.fd(), "new", 3));
    ASSERT_EQ(OrbaCommit::Done, file.Commit(0640));
    // The temporary is 0600 until Commit gives it its mode: the sync must come after that.
    EXPECT_EQ(std::vector<mode_t>{0640}, gDevice.syncedModes);
    // So for a fixed name replaced in one step.
    gDevice.syncedModes.clear();
    ASSERT_EQ(0, OrbaFixedFileReplace(target.c_str(), "new", 3, 0644));
    EXPECT_EQ(std::vector<mode_t>{0644}, gDevice.syncedModes);
}

// A rename is confirmed through its folder opened before it: one opened by name afterwards hears
// nothing of a failed writeback somebody else was told first.
TEST_F(FailingDevice, AReplacementsFolderIsSyncedThroughTheDescriptorHeldFromBefore)
{
    const std::string target = Write("VERSION", "old");
    const std::string source = Write("source", "new");
    OrbaAtomicFile file;
    ASSERT_TRUE(file.Open(target.c_str()));
    ASSERT_TRUE(OrbaWriteAll(file.fd(), "new", 3));
    ASSERT_EQ(OrbaCommit::Done, file.Commit(0644));
    ASSERT_EQ(0, OrbaDurableCopy(source.c_str(), target.c_str()));
    EXPECT_EQ(std::vector<bool>({true, true}), gDevice.folderSyncsHeld);
    // So is the filesystem the rename was written out with.
    EXPECT_EQ(std::vector<bool>({true, true}), gDevice.filesystemSyncsHeld);
}

}  // namespace
