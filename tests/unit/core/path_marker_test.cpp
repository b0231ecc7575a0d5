// Path joins that never cut a name, containment by whole components, safe components, trusted
// markers and lock-file opens that a planted link or FIFO cannot redirect.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fd.h"
#include "core/lock_file.h"
#include "core/marker.h"
#include "core/path.h"
#include "core/sleep.h"
#include "core/sleep_testing.h"
#include "tests/unit/support/temp_dir.h"

namespace {

TEST(PathJoin, JoinsWhatFitsAndRefusesWhatWouldBeCut)
{
    // No size is passed with buf, so the limit of 8 bytes has to come from the array's type.
    char buf[8];
    EXPECT_TRUE(OrbaPathJoin(buf, "/a", "bcde"));  // 7 characters and the terminator
    EXPECT_STREQ("/a/bcde", buf);
    // "/a/bcdef" has 8 characters and needs 9 bytes with its terminator. The refusal also empties
    // buf, so a caller that misses the result finds neither the earlier "/a/bcde" nor a shortened
    // name.
    EXPECT_FALSE(OrbaPathJoin(buf, "/a", "bcdef"));
    EXPECT_EQ(ENAMETOOLONG, errno);
    EXPECT_STREQ("", buf);
    EXPECT_FALSE(OrbaPathJoin(buf, nullptr, "x"));
}

struct InsideCase { const char *path; const char *dir; bool inside; };
class PathInside : public ::testing::TestWithParam<InsideCase> {};
TEST_P(PathInside, ComparesWholeComponents)
{
    EXPECT_EQ(GetParam().inside, OrbaPathIsInside(GetParam().path, GetParam().dir));
}
// "/tmp/bootmnt2/x" begins with the same 12 characters as "/tmp/bootmnt", so a bare prefix
// comparison would accept it. A directory counts as inside itself, with or without a trailing
// slash, and an empty directory contains nothing.
INSTANTIATE_TEST_SUITE_P(Cases, PathInside, ::testing::Values(
    InsideCase{"/tmp/bootmnt/zImage", "/tmp/bootmnt", true},
    InsideCase{"/tmp/bootmnt", "/tmp/bootmnt", true},
    InsideCase{"/tmp/bootmnt", "/tmp/bootmnt/", true},
    InsideCase{"/tmp/bootmnt2/x", "/tmp/bootmnt", false},
    InsideCase{"/tmp/boot", "/tmp/bootmnt", false},
    InsideCase{"/etc/passwd", "/", true},
    InsideCase{"/x", "", false}));

// A string_view carries its own length, which lets a case hold a NUL inside the name.
struct ComponentCase { std::string_view name; bool safe; };
class PathComponent : public ::testing::TestWithParam<ComponentCase> {};
TEST_P(PathComponent, IsOnePlainName)
{
    EXPECT_EQ(GetParam().safe, OrbaPathIsSafeComponent(GetParam().name));
}
// The length 3 is spelled out because a view built from the literal alone would stop at the NUL
// and test just "a", a plain name.
INSTANTIATE_TEST_SUITE_P(Cases, PathComponent, ::testing::Values(
    ComponentCase{"zImage", true}, ComponentCase{"..hidden", true}, ComponentCase{"", false},
    ComponentCase{".", false}, ComponentCase{"..", false}, ComponentCase{"a/b", false},
    ComponentCase{"/", false}, ComponentCase{std::string_view("a\0b", 3), false}));

using Marker = testsupport::ScratchDir;

TEST_F(Marker, OnlyARootOwnedRegularFileCounts)
{
    // Files written here belong to the effective user, so without root the first expectation would
    // fail and the chown below would be refused.
    ASSERT_EQ(0u, geteuid()) << "the tests run as root";
    const std::string file = Write("marker", "");
    EXPECT_TRUE(OrbaMarkerIsTrusted(file.c_str()));
    EXPECT_FALSE(OrbaMarkerIsTrusted(Path("absent").c_str()));

    // The link leads to the file that has just been accepted, so the refusal can come only from
    // the link itself.
    const std::string link = Path("link");
    ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
    EXPECT_FALSE(OrbaMarkerIsTrusted(link.c_str()));

    const std::string folder = Path("folder");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    EXPECT_FALSE(OrbaMarkerIsTrusted(folder.c_str()));

    const std::string foreign = Write("foreign", "");
    ASSERT_EQ(0, chown(foreign.c_str(), 1000, 1000));
    EXPECT_FALSE(OrbaMarkerIsTrusted(foreign.c_str()));
}

// Root's file made under umask 0, and another name of a root file: another user can make both (a
// hard link of a file they may write), so neither is a marker, and neither is read as a trusted file.
TEST_F(Marker, AWritableOrLinkedFileOfRootsIsNoMarker)
{
    // 0664 lets the group write, 0646 lets others write and 0666 both: either bit alone is enough
    // for a refusal.
    for (mode_t mode : {0664, 0646, 0666}) {
        const std::string file = Write("writable", "");
        ASSERT_EQ(0, chmod(file.c_str(), mode));
        EXPECT_FALSE(OrbaMarkerIsTrusted(file.c_str())) << std::oct << mode;
        EXPECT_FALSE(OrbaTrustedFileOpen(file.c_str())) << std::oct << mode;
        EXPECT_EQ(EACCES, errno);
        ASSERT_EQ(0, unlink(file.c_str()));
    }
    const std::string progress = Write("progress", "P:40:      ");
    const std::string linked = Path("linked");
    // Both names now share one inode with a link count of 2, so the original name is refused as
    // well until the second is removed.
    ASSERT_EQ(0, link(progress.c_str(), linked.c_str()));
    EXPECT_FALSE(OrbaMarkerIsTrusted(linked.c_str()));
    EXPECT_FALSE(OrbaMarkerIsTrusted(progress.c_str()));
    EXPECT_FALSE(OrbaTrustedFileOpen(linked.c_str()));
    ASSERT_EQ(0, unlink(linked.c_str()));
    EXPECT_TRUE(OrbaMarkerIsTrusted(progress.c_str()));  // alone again, and 0644
    EXPECT_TRUE(OrbaTrustedFileOpen(progress.c_str()));
}

TEST_F(Marker, ATrustedFileIsReadOnlyWhenRootsOwnRegularFile)
{
    const std::string file = Write("serial", "ABC123\n");
    UniqueFile fp = OrbaTrustedFileOpen(file.c_str());
    ASSERT_TRUE(fp);
    char line[16] = "";
    ASSERT_NE(nullptr, fgets(line, sizeof line, fp.get()));
    EXPECT_STREQ("ABC123\n", line);

    const std::string link = Path("link");
    ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
    EXPECT_FALSE(OrbaTrustedFileOpen(link.c_str()));
    EXPECT_EQ(ELOOP, errno);

    // The errors tell the causes apart: ELOOP for a link, EINVAL for a wrong file type, EACCES for
    // a wrong owner or mode.
    const std::string fifo = Path("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    EXPECT_FALSE(OrbaTrustedFileOpen(fifo.c_str()));  // at once, not waiting for a writer
    EXPECT_EQ(EINVAL, errno);

    const std::string foreign = Write("foreign", "XYZ\n");
    ASSERT_EQ(0, chown(foreign.c_str(), 1000, 1000));
    EXPECT_FALSE(OrbaTrustedFileOpen(foreign.c_str()));
    EXPECT_EQ(EACCES, errno);
}

using LockFile = testsupport::ScratchDir;

TEST_F(LockFile, CreatesWithTheModeAndKeepsWhatIsThere)
{
    const std::string made = Path("made");
    UniqueFd fd{OrbaLockFileOpen(made.c_str(), 0640)};
    ASSERT_TRUE(fd);
    struct stat st;
    ASSERT_EQ(0, fstat(fd.get(), &st));
    // The umask can be read only by setting it, so it is put back at once. A mask of 022 leaves
    // 0640 whole, while 077 would leave 0600.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(0640u & ~mask, st.st_mode & 0777);
    // Close-on-exec keeps a program started meanwhile from inheriting the descriptor.
    EXPECT_NE(0, fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);

    // Opening must not truncate: the text in an existing lock file may describe its present
    // holder.
    const std::string kept = Write("kept", "holder 42\n");
    UniqueFd again{OrbaLockFileOpen(kept.c_str())};
    ASSERT_TRUE(again);
    EXPECT_EQ("holder 42\n", Read("kept"));
}

TEST_F(LockFile, RefusesALinkAFifoAndAFolder)
{
    const std::string victim = Write("victim", "precious");
    const std::string link = Path("link");
    ASSERT_EQ(0, symlink(victim.c_str(), link.c_str()));
    EXPECT_EQ(-1, OrbaLockFileOpen(link.c_str()));
    EXPECT_EQ(ELOOP, errno);

    const std::string fifo = Path("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    EXPECT_EQ(-1, OrbaLockFileOpen(fifo.c_str()));  // returns at once instead of waiting for a writer
    EXPECT_EQ(EINVAL, errno);

    EXPECT_EQ(-1, OrbaLockFileOpen(dir.c_str()));
    // The link's target must be untouched, not merely the open refused.
    EXPECT_EQ("precious", Read("victim"));
}

// The replacement is a plain function pointer with no context argument, so its total lives in a
// global that the test resets first.
uint64_t gSlept = 0;
void CountSleep(uint64_t us) { gSlept += us; }

TEST(Sleep, AReplacementTakesEveryPauseAndCanBeUndone)
{
    gSlept = 0;
    // Null means that no earlier replacement was still in place.
    EXPECT_EQ(nullptr, OrbaSleepReplace(CountSleep));
    OrbaSleepSeconds(7);
    OrbaSleepMilliseconds(50);
    // 7 s is 7000000 us and 50 ms is 50000 us.
    EXPECT_EQ(7050000u, gSlept);
    // Left in place, CountSleep would swallow the pauses of later tests in the same process.
    EXPECT_EQ(&CountSleep, OrbaSleepReplace(nullptr));
}

}  // namespace
