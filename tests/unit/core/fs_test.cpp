/*
 * Exercises the file system helpers: type codes, mount records, path listing, free space and
 * directory creation. The mount tests write a table as text, wrap it in Table and hand the stream
 * to the FromStream functions, so the entries are fixed while the paths that must yield a record
 * are real directories. GetAll gathers one such run into a Records, which then owns the records.
 * The directory tests work on a temporary tree through the MkdirP fixture, which also puts the
 * process umask back. Some checks lean on the machine: /, /proc, /dev/shm and /tmp must exist, and
 * changing owners needs root.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/fs.h"
#include "core/fs_internal.h"
#include "core/list.h"
#include "tests/unit/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;

// A mount table held in memory, read as /proc/mounts would be.
struct Table {
    explicit Table(const std::string &text) : text_(text), fp_(fmemopen(text_.data(), text_.size(), "r")) {}
    ~Table() { fclose(fp_); }
    FILE *get() const { return fp_; }

private:
    // Declared before fp_ because members are initialised in this order and fmemopen reads
    // straight from this buffer; the string must also stay unchanged while the stream is open.
    std::string text_;
    FILE *fp_;
};

POLIBSZLIST ListOf(const std::vector<std::string> &items)
{
    POLIBSZLIST pList = OLIBCSzListAlloc(1024);
    for (const auto &item : items) {
        // The push gets the address of the pointer because a list that runs out of room is rebuilt
        // elsewhere. The caller frees the list that comes back.
        OLIBCSzListPush(&pList, item.c_str());
    }
    return pList;
}

std::vector<std::string> Items(POLIBSZLIST pList)
{
    std::vector<std::string> items;
    for (int i = 0; i < pList->nItem; ++i) {
        items.emplace_back(OLIBCSzListGet(pList, i));
    }
    return items;
}

// The records of FSInfoGetAllFromStream for the paths, with the count it returned.
struct Records {
    int count = -1;
    std::vector<FS_INFO *> info;
    // Slots of paths without a record hold null and go to ORBAFSInfoFree like the others.
    ~Records()
    {
        for (auto *p : info) {
            ORBAFSInfoFree(p);
        }
    }
};

void GetAll(const std::string &table, const std::vector<std::string> &paths, Records &out)
{
    Table t{table};
    POLIBSZLIST pList = ListOf(paths);
    PFS_INFO *rg = nullptr;
    out.count = FSInfoGetAllFromStream(t.get(), pList, &rg);
    if (nullptr != rg) {
        // The array has one slot for each path asked for, not one for each record counted, so its
        // length comes from paths. The record pointers pass to out, and only the array itself is
        // freed here.
        out.info.assign(rg, rg + paths.size());
        free(rg);
    }
    OLIBCSzListFree(pList);
}

TEST(FSType, NameRulesComeFirstAndTheMagicDecidesOtherwise)
{
    EXPECT_EQ(2, FSTypeFromName("ext4"));
    EXPECT_EQ(10, FSTypeFromName("fuse.glusterfs"));
    EXPECT_EQ(12, FSTypeFromName("fuse.gvfsd-fuse"));
    EXPECT_EQ(20, FSTypeFromName("fuse.orbahbkpvfs"));
    EXPECT_EQ(5, FSTypeFromName("fuseblk.ntfs"));
    EXPECT_EQ(5, FSTypeFromName("fuse.ntfs"));
    EXPECT_EQ(22, FSTypeFromName("fuse.orbadedup-fused"));
    EXPECT_EQ(-1, FSTypeFromName("ext3"));
    EXPECT_EQ(-1, FSTypeFromName("fuse"));

    // Code 0 is a real answer (0x4D44), so an unknown magic such as 0x9FA0 has to give -1.
    const std::pair<unsigned long, int> magics[] = {
        {0x5346544E, 5}, {0x4D44, 0},      {0xEF53, 1},      {0x01021994, 1}, {0x9123683E, 3},
        {0xFE534D42, 6}, {0xFF534D42, 6},  {0x482B, 7},      {0x9660, 8},     {0x15013346, 9},
        {0x24051905, 11}, {0x61756673, 13}, {0x6969, 14},    {0x2011BAB0, 18}, {0x9FA0, -1},
    };
    for (const auto &[magic, code] : magics) {
        EXPECT_EQ(code, FSTypeFromMagic(magic)) << std::hex << magic;
    }
    // A magic that arrives sign-extended from a 32-bit f_type is the same magic.
    EXPECT_EQ(3, FSTypeFromMagic(static_cast<unsigned long>(static_cast<long>(static_cast<int>(0x9123683E)))));
}

TEST(FSType, ReadOnlyAndCorruptMountsAreNotWritable)
{
    EXPECT_EQ(ORBA_FS_ACCESS_RO, FSAccessFromOptions("ro,relatime"));
    // The corrupt option outweighs rw.
    EXPECT_EQ(ORBA_FS_ACCESS_RO, FSAccessFromOptions("rw,corrupt"));
    EXPECT_EQ(ORBA_FS_ACCESS_RW, FSAccessFromOptions("rw,relatime"));
}

// With /dev/shm first in the table and / first in the list, slot 0 must still be the rootfs entry.
// The count is 2 for three slots, since /nowhere leaves slot 1 null.
TEST(FSInfoGetAll, RecordsFollowTheListOrderWhateverTheTableOrder)
{
    Records r;
    GetAll("/dev/vdb /dev/shm ext4 rw,relatime 0 0\n"
           "rootfs / ext4 ro,relatime 0 0\n",
           {"/", "/nowhere", "/dev/shm"}, r);
    ASSERT_EQ(2, r.count);
    ASSERT_NE(nullptr, r.info[0]);
    EXPECT_STREQ("/", r.info[0]->szPath);
    EXPECT_STREQ("rootfs", r.info[0]->szDevice);
    EXPECT_EQ(ORBA_FS_ACCESS_RO, r.info[0]->access);
    EXPECT_EQ(2, r.info[0]->fsType);
    // The table text carries no sizes, so they have to come from the live file system at the path.
    EXPECT_GT(r.info[0]->ullTotalBytes, 0u);
    EXPECT_GE(r.info[0]->ullTotalBytes, r.info[0]->ullAvailBytes);
    EXPECT_EQ(nullptr, r.info[1]);
    ASSERT_NE(nullptr, r.info[2]);
    EXPECT_STREQ("/dev/vdb", r.info[2]->szDevice);
    EXPECT_EQ(ORBA_FS_ACCESS_RW, r.info[2]->access);
}

TEST(FSInfoGetAll, APathMountedTwiceGetsTheFirstEntry)
{
    Records r;
    GetAll("first / ext4 rw 0 0\nsecond / ext4 ro 0 0\n", {"/"}, r);
    ASSERT_EQ(1, r.count);
    EXPECT_STREQ("first", r.info[0]->szDevice);
}

TEST(FSInfoGetAll, TypesComeFromTheNameThenFromTheMagic)
{
    // /proc has a magic outside the table: only a name rule gives it a record.
    Records named;
    GetAll("gvfsd-fuse /proc fuse.gvfsd-fuse rw 0 0\n", {"/proc"}, named);
    ASSERT_EQ(1, named.count);
    EXPECT_EQ(12, named.info[0]->fsType);

    Records unknown;
    GetAll("other /proc fuse.other rw 0 0\n", {"/proc"}, unknown);
    // Neither the name fuse.other nor the magic gives a type. The array is still returned with its
    // null slot, even though the count is 0.
    EXPECT_EQ(0, unknown.count);
    EXPECT_EQ(nullptr, unknown.info[0]);

    // An entry without a record leaves the path free for a later entry of the same directory.
    Records later;
    GetAll("other /proc fuse.other rw 0 0\nntfs /proc fuse.ntfs rw 0 0\n", {"/proc"}, later);
    ASSERT_EQ(1, later.count);
    EXPECT_STREQ("ntfs", later.info[0]->szDevice);
    EXPECT_EQ(5, later.info[0]->fsType);
}

// The path / does get a record in the tests above, so it is the aufs type of the entry that keeps
// it out here.
TEST(FSInfoGetAll, UnionLayerEntriesAreNeverReported)
{
    Records r;
    GetAll("none / aufs rw 0 0\n", {"/"}, r);
    EXPECT_EQ(0, r.count);
    EXPECT_EQ(nullptr, r.info[0]);
}

TEST(FSInfoGetAll, BadArgumentsLeaveNothingAllocated)
{
    // Starts as a junk non-null pointer, so the null check below proves that a failing call clears
    // its output.
    PFS_INFO *rg = reinterpret_cast<PFS_INFO *>(0x1);
    EXPECT_EQ(-1, FSInfoGetAll(nullptr, &rg));
    EXPECT_EQ(nullptr, rg);
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    PFS_INFO pInfo = nullptr;
    EXPECT_EQ(-1, ORBAFSInfoGet(nullptr, &pInfo));
    EXPECT_EQ(-1, ORBAFSInfoGet("/", nullptr));
}

TEST(FSPathEnum, FiltersByPrefixAndAccess)
{
    const std::string table = "/dev/vda / ext4 rw 0 0\n"
                              "/dev/md2 /volume1 btrfs rw,relatime 0 0\n"
                              "/dev/sdq1 /volumeUSB1/usbshare vfat ro,relatime 0 0\n"
                              "none /volume2 aufs rw 0 0\n"
                              "/dev/md3 /volume3 ext4 nosuid,rw 0 0\n";
    struct Case {
        const char *prefix;
        int flags;
        std::vector<std::string> paths;
    };
    // The prefix is compared as plain text, so /volume also takes in /volumeUSB1/usbshare. Flags
    // of 0 mean no access test, which is not the same as asking for both: the entry with options
    // nosuid,rw is listed under 0 but drops out under RW and RO together. The aufs entry is
    // missing from every case.
    const Case cases[] = {
        {nullptr, 0, {"/", "/volume1", "/volumeUSB1/usbshare", "/volume3"}},
        {"/volume", 0, {"/volume1", "/volumeUSB1/usbshare", "/volume3"}},
        {"/volume", ORBA_FS_PATH_RW | ORBA_FS_PATH_RO, {"/volume1", "/volumeUSB1/usbshare"}},
        {"/volume", ORBA_FS_PATH_RW, {"/volume1"}},
        {nullptr, ORBA_FS_PATH_RO, {"/volumeUSB1/usbshare"}},
    };
    for (const auto &c : cases) {
        // Each case needs a new stream, because the previous run has read its own to the end.
        Table t{table};
        const FS_PATH_FILTER filter{c.prefix, c.flags};
        POLIBSZLIST pList = OLIBCSzListAlloc(1024);
        ASSERT_EQ(0, FSPathEnumFromStream(t.get(), &filter, &pList));
        EXPECT_EQ(c.paths, Items(pList)) << (c.prefix ? c.prefix : "(none)") << " " << c.flags;
        OLIBCSzListFree(pList);
    }
    Table t{table};
    POLIBSZLIST pNone = nullptr;
    EXPECT_EQ(-1, FSPathEnumFromStream(t.get(), nullptr, &pNone));
    EXPECT_EQ(-1, ORBAFSPathEnum(nullptr, nullptr));
}

TEST(FSAvailSize, UnknownPathsHaveNoSpace)
{
    // Failure is reported as 0, the same number a full file system would give.
    EXPECT_EQ(0u, ORBAFSAvailSizeGet(nullptr));
    EXPECT_EQ(0u, ORBAFSAvailSizeGet("/no/such/path"));
    EXPECT_GT(ORBAFSAvailSizeGet("/tmp"), 0u);
}

class MkdirP : public ::testing::Test {
protected:
    TempDir dir;
    // umask returns the previous mask while setting the new one. It belongs to the whole process,
    // so the destructor must restore it or later tests would create files with another mode.
    mode_t oldMask = umask(022);
    ~MkdirP() override { umask(oldMask); }

    void File(const std::string &rel) { std::ofstream(dir / rel) << "x"; }
    static mode_t Mode(const std::string &path)
    {
        // Zeroed first, so a failing stat yields mode 0 and the comparison in the test fails
        // instead of reading garbage.
        struct stat st{};
        stat(path.c_str(), &st);
        return st.st_mode & 07777;
    }
};

TEST_F(MkdirP, CreatesEveryMissingParentWithTheExactMode)
{
    // This mask would cut 0755 down to 0700, so finding 0755 shows that the requested mode is not
    // filtered by it.
    umask(077);
    const std::string path = dir / "a/b/c";
    const char *failedAt = nullptr;
    ASSERT_EQ(0, ORBAFSMkdirP(path.c_str(), &failedAt, 0, -1, -1, 0755));
    // On success the position is the end of the path, its terminating NUL.
    EXPECT_EQ(path.c_str() + path.size(), failedAt);
    EXPECT_EQ(0755u, Mode(dir / "a"));
    EXPECT_EQ(0755u, Mode(path));
    EXPECT_EQ(077u, umask(077)) << "the caller's umask is restored";
}

TEST_F(MkdirP, WithoutAModeTheUmaskApplies)
{
    umask(027);
    ASSERT_EQ(0, ORBAFSMkdirP((dir / "d/e").c_str(), nullptr, 0, -1, -1, -1));
    // A mode of -1 means 0777 less the umask: 0777 without 027 is 0750.
    EXPECT_EQ(0750u, Mode(dir / "d/e"));
}

TEST_F(MkdirP, ExistingDirectoriesKeepTheirModeAndATrailingSlashIsTheEnd)
{
    fs::create_directory(dir / "keep");
    chmod((dir / "keep").c_str(), 0700);
    const std::string path = dir / "keep/new/";
    const char *failedAt = nullptr;
    ASSERT_EQ(0, ORBAFSMkdirP(path.c_str(), &failedAt, 0, -1, -1, 0755));
    EXPECT_EQ(0700u, Mode(dir / "keep"));
    EXPECT_TRUE(fs::is_directory(dir / "keep/new"));
    // With a trailing slash the end position is that slash, one character before the NUL.
    EXPECT_EQ('/', *failedAt);
    EXPECT_EQ(path.c_str() + path.size() - 1, failedAt);
}

TEST_F(MkdirP, AFileInTheWayFailsWhereItStands)
{
    fs::create_directory(dir / "a");
    File("a/b");
    const std::string below = dir / "a/b/c";
    const char *failedAt = nullptr;
    // Cleared so that a value left by an earlier call cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(-1, ORBAFSMkdirP(below.c_str(), &failedAt, 0, -1, -1, 0755));
    EXPECT_EQ(ENOTDIR, errno);
    EXPECT_EQ(OLIBC_ERR_NOT_DIR, OLIBCErrGet());
    EXPECT_EQ(std::string("/c"), failedAt) << "points at the slash after a/b";

    // A file as the last component is a different failure from one in the middle: EEXIST instead
    // of ENOTDIR, with the position at the end of the path. In both cases the file stays.
    const std::string at = dir / "a/b";
    errno = 0;
    EXPECT_EQ(-1, ORBAFSMkdirP(at.c_str(), &failedAt, 0, -1, -1, 0755));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ(OLIBC_ERR_EXISTS, OLIBCErrGet());
    EXPECT_EQ(at.c_str() + at.size(), failedAt);
    EXPECT_TRUE(fs::is_regular_file(dir / "a/b"));
}

TEST_F(MkdirP, ReplacesAFileInTheWayWhenAsked)
{
    File("f");
    // The third argument, 1, permits the file f to give way to a directory of that name.
    ASSERT_EQ(0, ORBAFSMkdirP((dir / "f/g").c_str(), nullptr, 1, -1, -1, 0755));
    EXPECT_TRUE(fs::is_directory(dir / "f/g"));
}

TEST_F(MkdirP, GivesCreatedDirectoriesTheOwnerAskedFor)
{
    if (0 != geteuid()) {
        GTEST_SKIP() << "changing owners needs root";
    }
    fs::create_directory(dir / "old");
    ASSERT_EQ(0, ORBAFSMkdirP((dir / "old/new").c_str(), nullptr, 0, 1234, static_cast<gid_t>(-1), 0755));
    struct stat created{}, existing{};
    stat((dir / "old/new").c_str(), &created);
    stat((dir / "old").c_str(), &existing);
    EXPECT_EQ(1234u, created.st_uid);
    EXPECT_EQ(getgid(), created.st_gid) << "-1 is the real group";
    // Only directories made by the call change owner; the parent that was already there keeps its
    // own.
    EXPECT_EQ(geteuid(), existing.st_uid);
}

TEST_F(MkdirP, RefusesAnEmptyPath)
{
    EXPECT_EQ(-1, ORBAFSMkdirP(nullptr, nullptr, 0, -1, -1, 0755));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    EXPECT_EQ(-1, ORBAFSMkdirP("", nullptr, 0, -1, -1, 0755));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
}

}  // namespace
