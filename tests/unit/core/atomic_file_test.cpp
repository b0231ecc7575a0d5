// The durable replace: the old file or the whole new one, owner and mode as asked, no temporary
// left behind, and a lock on the temporary that a reader of the target's name waits for.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fcntl.h>
#include <iterator>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/all_io.h"
#include "core/atomic_file.h"
#include "core/written_out.h"
#include "tests/unit/support/temp_dir.h"

namespace {

using AtomicFile = testsupport::ScratchDir;

TEST_F(AtomicFile, ReplaceWritesTheWholeFileWithItsModeAndLeavesNoTemporary)
{
    // The old text is longer than the four new bytes, so writing over it in place without
    // truncating would leave a tail that the comparison catches.
    const std::string target = Write("VERSION", "old contents that are longer\n");
    ASSERT_EQ(0, OrbaAtomicReplace(target.c_str(), "new\n", 4, 0640));
    EXPECT_EQ("new\n", Read("VERSION"));
    struct stat st;
    ASSERT_EQ(0, stat(target.c_str(), &st));
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky,
    // so a stray special bit fails the test too.
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(1u, Entries());
}

TEST_F(AtomicFile, ReplacingThroughALinkReplacesTheLinkNotWhatItPointsTo)
{
    const std::string victim = Write("victim", "precious\n");
    const std::string target = Path("mark");
    // The link points to a real file, so an open by the target's name would reach the victim. Only
    // a rename over the name leaves the victim's bytes alone.
    ASSERT_EQ(0, symlink(victim.c_str(), target.c_str()));
    ASSERT_EQ(0, OrbaAtomicReplace(target.c_str(), "x", 1, 0644));
    EXPECT_EQ("precious\n", Read("victim"));
    EXPECT_EQ("x", Read("mark"));
}

TEST_F(AtomicFile, AFailedCommitKeepsTheOldFileAndRemovesTheTemporary)
{
    const std::string target = Write("kept", "old\n");
    {
        OrbaAtomicFile file;
        ASSERT_TRUE(file.Open(target.c_str()));
        ASSERT_TRUE(OrbaWriteAll(file.fd(), "half", 4));
        // The target became a folder: the rename must fail.
        ASSERT_EQ(0, unlink(target.c_str()));
        ASSERT_EQ(0, mkdir(target.c_str(), 0755));
        // rename refuses to put a plain file over a folder, and the entry inside also rules out a
        // folder that could be dropped because it is empty.
        ASSERT_EQ(0, mkdir((target + "/inside").c_str(), 0755));
        EXPECT_EQ(OrbaCommit::RenameFailed, file.Commit(0644));
    }
    // The one entry is the folder "kept" itself; "inside" lies a level deeper and is not counted.
    // A temporary still there would make it two.
    EXPECT_EQ(1u, Entries());
}

TEST_F(AtomicFile, AnUncommittedFileLeavesTheTargetAlone)
{
    const std::string target = Write("kept", "old\n");
    {
        // The block ends the object's life with no Commit, so the checks after it see what the
        // destructor did.
        OrbaAtomicFile file;
        ASSERT_TRUE(file.Open(target.c_str()));
        ASSERT_NE(nullptr, file.Stream());
        fputs("never committed", file.Stream());
    }
    EXPECT_EQ("old\n", Read("kept"));
    EXPECT_EQ(1u, Entries());
}

TEST_F(AtomicFile, ATargetNameTooLongForTheTemporaryIsRefused)
{
    char szTemp[16];
    // The name alone has 18 characters, more than the 16 bytes of the buffer before any folder or
    // suffix is added.
    UniqueFd fd = OrbaTempFileCreate(Path("a-rather-long-name").c_str(), szTemp, sizeof szTemp);
    EXPECT_FALSE(fd);
    EXPECT_EQ(ENAMETOOLONG, errno);
    // The buffer starts uninitialised, so the call itself must have emptied it. A caller that
    // unlinks whatever the buffer names then has no garbage path to act on.
    EXPECT_STREQ("", szTemp);
}

TEST_F(AtomicFile, TheTemporaryIsCloseOnExec)
{
    char szTemp[4096];
    UniqueFd fd = OrbaTempFileCreate(Path("t").c_str(), szTemp, sizeof szTemp);
    ASSERT_TRUE(fd);
    EXPECT_NE(0, fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
    // No OrbaAtomicFile owns this temporary, so the test removes the name itself.
    unlink(szTemp);
}

// The child writes the new text in two steps with a pause between them, while the parent keeps
// opening, locking and reading the target. The parent may see "old\n" or "new\n", but never "new"
// without its newline.
TEST_F(AtomicFile, AReaderLockingTheTargetWaitsForTheWholeFile)
{
    const std::string target = Write("list", "old\n");
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    ASSERT_LE(0, child);
    // The child leaves through _exit on each path, so it never runs the rest of the test or the
    // fixture's cleanup on the folder it shares with the parent.
    if (0 == child) {
        close(ready[0]);
        OrbaAtomicFile file;
        // The second argument asks Open for the lock on the temporary, which the parent's flock
        // below has to wait for.
        if (!file.Open(target.c_str(), true) || !OrbaWriteAll(file.fd(), "new", 3)) {
            _exit(1);
        }
        // This byte tells the parent that the temporary is open and holds "new", so the parent's
        // first look falls into the unfinished write.
        char c = 'r';
        (void)!write(ready[1], &c, 1);
        usleep(200 * 1000);
        (void)!write(file.fd(), "\n", 1);
        _exit(OrbaCommit::Done == file.Commit(0644) ? 0 : 1);
    }
    // With its own copy of the write end closed, the parent's read returns 0 if the child dies
    // early, where it would otherwise block for ever.
    close(ready[1]);
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    close(ready[0]);
    // The writer holds the lock: once renamed, the name's inode is the locked temporary.
    for (;;) {
        // The name is opened afresh in each round, because a descriptor taken before the rename
        // stays on the old inode and would show "old\n" for ever.
        UniqueFd reader{open(target.c_str(), O_RDONLY | O_CLOEXEC)};
        ASSERT_TRUE(reader);
        // On the old inode nobody holds a lock and this returns at once. On the renamed one it
        // blocks until the writer's descriptor is gone, which happens after the last byte is
        // written.
        ASSERT_EQ(0, flock(reader.get(), LOCK_EX));
        char buf[16] = "";
        ssize_t n = pread(reader.get(), buf, sizeof buf - 1, 0);
        if (std::string(buf, n > 0 ? n : 0) != "old\n") {
            EXPECT_EQ("new\n", std::string(buf, n));
            break;
        }
        // Old text means the rename has not happened yet. At 10 ms a round, the child's 200 ms
        // pause takes about twenty rounds.
        usleep(10 * 1000);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // A raw status of 0 means a normal exit with code 0, so this also checks that Commit returned
    // Done in the child.
    EXPECT_EQ(0, status);
}

// A temporary as a killed replacement leaves it: this process's file, one link, mode 0600.
void Leftover(const std::string &path)
{
    testsupport::WriteFile(path, "half a kernel");
    // The mode is set outright, since the one given at creation depends on the umask.
    EXPECT_EQ(0, chmod(path.c_str(), 0600));
}

// Only what a replacement of the name itself leaves: "<name>.orbatmp." or, from an earlier build,
// "<name>.", and the six characters mkstemp picks. Files of other names that look alike stay.
TEST_F(AtomicFile, LeftoverTemporariesOfANameAreRemovedAndNothingElse)
{
    // Suffixes of letters, of digits and of both are covered, each under the two name forms.
    for (const char *szName : {"zImage.Ab12Cd", "zImage.000000", "zImage.zzzzzz", "zImage.orbatmp.Ab12Cd",
                               "zImage.orbatmp.000000"}) {
        Leftover(Path(szName));
    }
    // Each name misses the pattern in some part: the suffix is too short or too long or holds a
    // "!", a dot is an X, the case differs, or the name before it is another one.
    const char *rgszKept[] = {"zImage", "zImage.old", "zImage.Ab12Cd7", "zImage.Ab12C!", "zImageXAb12Cd",
                              "rd.gz.Ab12Cd", "xzImage.Ab12Cd", "zImage.orbatmp.Ab12C", "zImage.orbatmp.Ab12Cd7",
                              "zImage.orbatmp.Ab1!Cd", "zImage.orbatmpXAb12Cd", "zImage.Orbatmp.Ab12Cd",
                              "rd.gz.orbatmp.Ab12Cd", "xzImage.orbatmp.Ab12Cd"};
    for (const char *szName : rgszKept) {
        Write(szName, "keep");
        // The kept files get the mode of a real temporary, so only their names can be what saves
        // them.
        ASSERT_EQ(0, chmod(Path(szName).c_str(), 0600));
    }
    // "Folder" and "Linked" have six letters each and fit the pattern by name, so these two must
    // be spared for their type.
    ASSERT_EQ(0, mkdir(Path("zImage.Folder").c_str(), 0755));
    ASSERT_EQ(0, symlink("zImage", Path("zImage.Linked").c_str()));
    EXPECT_EQ(0, OrbaTempFileLeftoversRemove(dir.string().c_str(), "zImage"));
    // The 14 kept files, the folder and the link make 16 entries; the five leftovers are gone.
    EXPECT_EQ(std::size(rgszKept) + 2, Entries());
    for (const char *szName : rgszKept) {
        EXPECT_EQ("keep", Read(szName)) << szName;
    }
    // A folder that cannot be opened is an error, unlike a folder with nothing to remove, which
    // gives 0.
    EXPECT_EQ(-1, OrbaTempFileLeftoversRemove(Path("absent").c_str(), "zImage"));
}

// What stands at a temporary's name decides. At this program's own name any mode counts (cp -a gives
// the patch file's, a vfat mount shows its one mode for every file); at an earlier build's, which an
// administrator's file may bear, only the state a temporary has until its commit.
struct LeftoverCase {
    // Also becomes the test's name once characters other than letters and digits are replaced, so
    // two cases must not differ in those characters alone.
    const char *szWhat;
    // Turns the plain file already written at path into the state under test; dir is for the cases
    // that need a second name beside it.
    void (*make)(const std::string &path, const std::string &dir);
    bool blRemoved;     // at "m_v7.db.Ab12Cd"
    bool blOwnRemoved;  // at "m_v7.db.orbatmp.Ab12Cd"
};

// The three rows with a mode other than 0600 are where the two names part: the own name goes, the
// earlier one stays. A second link, another owner or another file type saves the file under both.
// An ASSERT that fails in a lambda leaves only that lambda, and the test goes on.
const LeftoverCase kLeftoverCases[] = {
    {"root's 0600 file of one link",
     [](const std::string &p, const std::string &) { ASSERT_EQ(0, chmod(p.c_str(), 0600)); }, true, true},
    {"a 0644 file", [](const std::string &p, const std::string &) { ASSERT_EQ(0, chmod(p.c_str(), 0644)); },
     false, true},
    {"a 0755 file", [](const std::string &p, const std::string &) { ASSERT_EQ(0, chmod(p.c_str(), 0755)); },
     false, true},
    {"a 0400 file", [](const std::string &p, const std::string &) { ASSERT_EQ(0, chmod(p.c_str(), 0400)); },
     false, true},
    {"a 0600 file with a second link",
     [](const std::string &p, const std::string &d) {
         ASSERT_EQ(0, chmod(p.c_str(), 0600));
         // The hard link raises the link count to 2 while the mode and owner still match a
         // temporary's.
         ASSERT_EQ(0, link(p.c_str(), (d + "/kept-link").c_str()));
     },
     false, false},
    {"another user's 0600 file",
     [](const std::string &p, const std::string &) {
         ASSERT_EQ(0, chmod(p.c_str(), 0600));
         // Giving a file away takes root, so this row fails for an ordinary user.
         ASSERT_EQ(0, chown(p.c_str(), geteuid() + 1000, 1000));
     },
     false, false},
    {"a FIFO",
     [](const std::string &p, const std::string &) {
         // mkfifo does not replace an existing name, so the written file has to go first.
         ASSERT_EQ(0, unlink(p.c_str()));
         ASSERT_EQ(0, mkfifo(p.c_str(), 0600));
     },
     false, false},
    {"a link to a 0600 file",
     [](const std::string &p, const std::string &d) {
         ASSERT_EQ(0, rename(p.c_str(), (d + "/kept-target").c_str()));
         // The file behind the link looks just like a leftover, so a check that followed the link
         // would wrongly take it.
         ASSERT_EQ(0, chmod((d + "/kept-target").c_str(), 0600));
         ASSERT_EQ(0, symlink("kept-target", p.c_str()));
     },
     false, false},
    {"a folder",
     [](const std::string &p, const std::string &) {
         ASSERT_EQ(0, unlink(p.c_str()));
         ASSERT_EQ(0, mkdir(p.c_str(), 0700));
     },
     false, false},
};

class Leftovers : public testsupport::ScratchDir, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(Leftovers, CountOnlyInTheStateOfAnUncommittedTemporary)
{
    for (const bool blOwn : {false, true}) {
        const std::string path = Write(blOwn ? "m_v7.db.orbatmp.Ab12Cd" : "m_v7.db.Ab12Cd", "a database\n");
        GetParam().make(path, dir.string());
        const bool blRemoved = blOwn ? GetParam().blOwnRemoved : GetParam().blRemoved;
        // Counted after make, which may have added a name: with the second link there are 2
        // entries before the call and 2 after.
        const size_t before = Entries();
        EXPECT_EQ(0, OrbaTempFileLeftoversRemove(dir.string().c_str(), "m_v7.db"));
        struct stat st;
        // lstat looks at the name itself, so a link counts as present whatever it points to.
        EXPECT_EQ(!blRemoved, 0 == lstat(path.c_str(), &st)) << path;
        EXPECT_EQ(before - (blRemoved ? 1 : 0), Entries()) << path;
        // The second round needs an empty folder: a "kept-link" left from the first would make
        // link fail with EEXIST.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
    }
}

INSTANTIATE_TEST_SUITE_P(WhatStandsThere, Leftovers, ::testing::ValuesIn(kLeftoverCases),
                         [](const ::testing::TestParamInfo<LeftoverCase> &info) {
                             std::string id;
                             for (const char *p = info.param.szWhat; *p; ++p) {
                                 // googletest takes only letters, digits and underscores in a
                                 // parameter name, so "a FIFO" becomes "a_FIFO". The cast is
                                 // needed because isalnum is undefined for a negative char.
                                 id += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return id;
                         });

// What a replacement killed before its rename leaves is what the rule takes: before its commit, and
// after a commit's mode was given (as cp -a gives one early) but before its rename.
TEST_F(AtomicFile, AnUncommittedTemporaryIsALeftover)
{
    // Mode 0 stands for no fchmod at all, which leaves the temporary with the mode Open gave it;
    // 0644 is the second round.
    for (const mode_t mode : {mode_t{0}, mode_t{0644}}) {
        const std::string target = Write("zImage", "kernel\n");
        const pid_t child = fork();
        ASSERT_LE(0, child);
        if (0 == child) {
            OrbaAtomicFile file;
            if (file.Open(target.c_str()) && OrbaWriteAll(file.fd(), "half", 4) &&
                (0 == mode || 0 == fchmod(file.fd(), mode))) {
                _exit(0);  // killed before its commit: the destructor never runs
            }
            _exit(1);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_EQ(0, status);
        // The kernel and one temporary: this proves that the child really left something before
        // the removal is judged.
        ASSERT_EQ(2u, Entries());
        EXPECT_EQ(0, OrbaTempFileLeftoversRemove(dir.string().c_str(), "zImage"));
        EXPECT_EQ(1u, Entries()) << std::oct << mode;
        EXPECT_EQ("kernel\n", Read("zImage"));
    }
}

}  // namespace

namespace {

using DurableCopy = testsupport::ScratchDir;

// Takes a full path, so the move test can also read its target under /dev/shm.
std::string TextOf(const std::string &path)
{
    return testsupport::ReadFile(path);
}

TEST_F(DurableCopy, CopiesTheBytesModeAndTimesAndReplacesALinkAtTheTarget)
{
    // 3 MiB and 17 bytes, so a copy made in blocks of a power of two ends with a short one.
    std::string data(3 * (1 << 20) + 17, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        // i * 7 alone repeats every 256 bytes and would make all 4096-byte blocks alike. Adding i
        // / 4096 starts block 0 with 0 and block 1 with 1, so a swapped or repeated block shows.
        data[i] = static_cast<char>(i * 7 + i / 4096);
    }
    const std::string source = Write("zImage", data);
    ASSERT_EQ(0, chmod(source.c_str(), 0751));
    // The first entry is the access time and the second the modification time. The 500 nanoseconds
    // show whether the copy keeps more than whole seconds.
    const struct timespec old[2] = {{1000000000, 0}, {1200000000, 500}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, source.c_str(), old, 0));
    const std::string victim = Write("victim", "precious\n");
    const std::string target = Path("copy");
    ASSERT_EQ(0, symlink(victim.c_str(), target.c_str()));

    ASSERT_EQ(0, OrbaDurableCopy(source.c_str(), target.c_str()));
    EXPECT_EQ(data, TextOf(target));
    EXPECT_EQ("precious\n", Read("victim"));
    struct stat st;
    ASSERT_EQ(0, lstat(target.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0751u, st.st_mode & 07777);
    EXPECT_EQ(1200000000, st.st_mtim.tv_sec);
    EXPECT_EQ(500, st.st_mtim.tv_nsec);
    EXPECT_EQ(3u, Entries());
}

// A copy over a file, as a plain cp makes it: the file keeps its own mode and owner; a name that held
// no regular file (none, or a link, which is replaced and not written through) takes the source's.
TEST_F(DurableCopy, ACopyOverAFileKeepsTheModeAndOwnerOfTheFileItReplaces)
{
    if (0 != geteuid()) {
        GTEST_SKIP() << "owners are given by root only";
    }
    const std::string source = Write("info_hd.remote", "disks of nas2\n");
    ASSERT_EQ(0, chmod(source.c_str(), 0600));
    const std::string replaced = Write("replaced", "disks of an earlier nas2\n");
    ASSERT_EQ(0, chmod(replaced.c_str(), 0644));
    // User and group differ from each other and from root's, so a swapped pair or an owner left at
    // 0 shows.
    ASSERT_EQ(0, chown(replaced.c_str(), 1234, 5678));
    const std::string victim = Write("victim", "precious\n");
    ASSERT_EQ(0, chmod(victim.c_str(), 0666));
    ASSERT_EQ(0, symlink(victim.c_str(), Path("link").c_str()));
    // The victim behind "link" has mode 0666, so a mode looked up through the link would give 0666
    // where the source's 0600 is expected.
    struct Case { const char *target; mode_t mode; uid_t uid; gid_t gid; } cases[] = {
        {"replaced", 0644, 1234, 5678}, {"new", 0600, 0, 0}, {"link", 0600, 0, 0}};
    for (const Case &c : cases) {
        ASSERT_EQ(0, OrbaDurableCopy(source.c_str(), Path(c.target).c_str(), OrbaCopyKeeps::Replaced)) << c.target;
        struct stat st;
        ASSERT_EQ(0, lstat(Path(c.target).c_str(), &st)) << c.target;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.target;
        EXPECT_EQ(c.mode, st.st_mode & 07777) << c.target;
        EXPECT_EQ(c.uid, st.st_uid) << c.target;
        EXPECT_EQ(c.gid, st.st_gid) << c.target;
        EXPECT_EQ("disks of nas2\n", Read(c.target)) << c.target;
    }
    EXPECT_EQ("precious\n", Read("victim"));
}

TEST_F(DurableCopy, ASourceThatIsNoFileLeavesTheTargetAsItWas)
{
    const std::string target = Write("rd.gz", "old ramdisk\n");
    ASSERT_EQ(0, mkdir(Path("folder").c_str(), 0755));
    ASSERT_EQ(0, mkfifo(Path("fifo").c_str(), 0600));  // nobody writes it: a read would wait for ever
    struct Case { std::string source; int err; } cases[] = {
        {Path("folder"), EISDIR}, {Path("absent"), ENOENT}, {Path("fifo"), EINVAL}};
    for (const Case &c : cases) {
        // Cleared in each round, so an error left by the round before cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(-1, OrbaDurableCopy(c.source.c_str(), target.c_str())) << c.source;
        EXPECT_EQ(c.err, errno) << c.source;
        EXPECT_EQ("old ramdisk\n", Read("rd.gz"));
        // The target, the folder and the FIFO; a temporary left by the refused copy would be a
        // fourth.
        EXPECT_EQ(3u, Entries());
    }
}

TEST_F(DurableCopy, AMoveLeavesTheWholeFileAtTheTargetWithinAndAcrossFilesystems)
{
    // /dev/shm is usually a tmpfs of its own. When the scratch folder lies on another filesystem,
    // rename fails with EXDEV and the move has to copy and then remove the source.
    std::string other = "/dev/shm/unit.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(other.data()));
    // Declared after mkdtemp has put the real name in place, so it holds the final path and
    // removes the folder even when an ASSERT returns early.
    struct Guard { std::string d; ~Guard() { std::filesystem::remove_all(d); } } guard{other};
    const std::string targets[] = {Path("OrbaUpgrade.tar.gz"), other + "/OrbaUpgrade.tar.gz"};
    for (const std::string &target : targets) {
        const std::string source = Write("hda1.tgz", "archive bytes\n");
        ASSERT_EQ(0, OrbaDurableMove(source.c_str(), target.c_str())) << target;
        EXPECT_EQ("archive bytes\n", TextOf(target));
        EXPECT_NE(0, access(source.c_str(), F_OK)) << target;
    }
    ASSERT_EQ(0, mkdir(Path("packages").c_str(), 0755));
    // A folder is refused with EISDIR and must still stand at its old name afterwards.
    EXPECT_EQ(-1, OrbaDurableMove(Path("packages").c_str(), (other + "/packages").c_str()));
    EXPECT_EQ(EISDIR, errno);
    EXPECT_EQ(0, access(Path("packages").c_str(), F_OK));
}

using WriteCheck = testsupport::ScratchDir;

TEST_F(WriteCheck, AsksOnlyThroughAFolderItOpenedItself)
{
    OrbaWriteCheck never;
    EXPECT_EQ(-1, never.WrittenOut());
    EXPECT_EQ(EBADF, errno);

    ASSERT_EQ(0, mkdir(Path("backup").c_str(), 0755));
    ASSERT_EQ(0, symlink(Path("backup").c_str(), Path("link").c_str()));
    const std::string file = Write("file", "x");
    // A link is refused even though it leads to a real folder, and after a failed Open the check
    // must answer -1, not 0.
    for (const std::string &name : {Path("link"), file, Path("absent")}) {
        OrbaWriteCheck check;
        EXPECT_FALSE(check.Open(name.c_str())) << name;
        EXPECT_EQ(-1, check.WrittenOut()) << name;
    }

    OrbaWriteCheck check;
    ASSERT_TRUE(check.Open(Path("backup").c_str()));
    Write("backup/zImage", "kernel");
    EXPECT_EQ(0, check.WrittenOut());
    // Asked twice, because one answer must not use up the check.
    EXPECT_EQ(0, check.WrittenOut());
    check.Close();
    EXPECT_FALSE(check.IsOpen());
}

}  // namespace
