// Fixed names in a shared folder: whatever another user put there first goes (a folder only renamed
// aside, its contents kept), and the name is made anew by this process with its own mode.
#include "core/fixed_name.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fd.h"
#include "core/fixed_name_testing.h"
#include "core/sleep_testing.h"
#include "tests/unit/support/files.h"
#include "tests/unit/support/log_capture.h"
#include "tests/unit/support/temp_dir.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// One thing that can stand at the name before the call under test. The tests run once per entry,
// so a new kind of leftover needs only a new row in kPlants.
struct Plant {
    // More than a label: ExpectNothingElseChanged searches it for "folder" to decide whether
    // something must have been renamed aside, and the suite builds the test's name from it.
    // Wording must fit both uses and stay unique.
    const char *szWhat;
    std::function<void(const std::string &name, const std::string &dir)> make;
};

// lchown changes a link itself and not its target, so a planted symlink becomes uid 1000's while
// the victim keeps its owner. Giving a file away needs the privilege to do so, hence a run as
// root.
void Foreign(const std::string &path) { ASSERT_EQ(0, lchown(path.c_str(), 1000, 1000)); }

const Plant kPlants[] = {
    {"nothing", [](const std::string &, const std::string &) {}},
    {"an earlier run's file", [](const std::string &n, const std::string &) { WriteFile(n, "old\n"); }},
    {"another user's file",
     [](const std::string &n, const std::string &) {
         WriteFile(n, "theirs\n");
         Foreign(n);
     }},
    {"a hard link to a file of root's",
     [](const std::string &n, const std::string &d) {
         WriteFile(d + "/victim", "precious\n");
         // The name and the victim are now one inode with two links. Opening it in place instead
         // of making a new file would put the written bytes into the victim.
         ASSERT_EQ(0, link((d + "/victim").c_str(), n.c_str()));
     }},
    {"a link",
     [](const std::string &n, const std::string &d) {
         WriteFile(d + "/victim", "precious\n");
         // An open that follows the link would reach the victim, whose content is compared
         // afterwards.
         ASSERT_EQ(0, symlink((d + "/victim").c_str(), n.c_str()));
         Foreign(n);
     }},
    {"a FIFO",
     [](const std::string &n, const std::string &) {
         // With no reader, a plain write-only open of a FIFO blocks, so a create that opened what
         // it found would hang here.
         ASSERT_EQ(0, mkfifo(n.c_str(), 0666));
         Foreign(n);
     }},
    {"another user's folder",
     [](const std::string &n, const std::string &) {
         ASSERT_EQ(0, mkdir(n.c_str(), 0777));
         // A marker that shows the folder was moved with its contents and not emptied or deleted.
         WriteFile(n + "/mine", "mine\n");
         Foreign(n);
     }},
    {"a folder of root's anyone may write", [](const std::string &n, const std::string &) {
         ASSERT_EQ(0, mkdir(n.c_str(), 0777));
         // mkdir's mode is cut by the umask (0777 under 022 gives 0755), so chmod sets it in full.
         // The owner is already this process; the open mode alone makes this folder one to
         // replace.
         ASSERT_EQ(0, chmod(n.c_str(), 0777));
     }},
};

class FixedName : public testsupport::ScratchDir, public ::testing::WithParamInterface<Plant> {
protected:
    // What the plant left behind apart from the name itself: a victim untouched, a folder aside.
    void ExpectNothingElseChanged(const std::string &name)
    {
        if (std::filesystem::exists(Path("victim"))) {
            EXPECT_EQ("precious\n", ReadFile(Path("victim")));
        }
        int nAside = 0;
        for (const auto &entry : std::filesystem::directory_iterator(dir)) {
            const std::string entryName = entry.path().filename().string();
            // rfind with position 0 can match only at the start, so this is a prefix test that
            // doesn't scan the rest of the name.
            if (0 == entryName.rfind("name.aside.", 0)) {
                ++nAside;
                EXPECT_TRUE(std::filesystem::is_directory(entry.path()));
                if (std::filesystem::exists(entry.path() / "mine")) {
                    EXPECT_EQ("mine\n", ReadFile((entry.path() / "mine").string()));
                }
            }
        }
        const std::string what = GetParam().szWhat;
        // A planted folder must give exactly one entry aside, any other plant none: "a FIFO"
        // expects 0, "another user's folder" expects 1.
        EXPECT_EQ(std::string::npos != what.find("folder") ? 1 : 0, nAside) << name;
    }
};

// Runs the create over each plant with the umask at 0, so the mode found is the one the function
// asked for. Under a umask of 077 even a request for 0666 would come out as 0600 and pass.
TEST_P(FixedName, AFileIsMadeAnewWithItsOwnMode)
{
    const std::string name = Path("name");
    GetParam().make(name, dir.string());
    const mode_t old = umask(0);
    UniqueFd fd{OrbaFixedFileCreate(name.c_str(), O_WRONLY | O_APPEND)};
    // Put back before the first assertion, since a failed ASSERT leaves the test at once and would
    // carry the zero umask into later ones.
    umask(old);
    ASSERT_TRUE(fd) << strerror(errno);
    ASSERT_EQ(4, write(fd.get(), "new\n", 4));
    struct stat st;
    ASSERT_EQ(0, lstat(name.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask 07777 takes in the setuid, setgid and sticky bits too, so none of them may be set
    // either.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(geteuid(), st.st_uid);
    EXPECT_EQ(1u, st.st_nlink);
    // The open doesn't truncate and it appends, so a reused file from an earlier run would read
    // "old\nnew\n" here.
    EXPECT_EQ("new\n", ReadFile(name));
    ExpectNothingElseChanged(name);
}

TEST_P(FixedName, AReplacementTakesTheNameInOneStepWithItsOwnMode)
{
    const std::string name = Path("name");
    GetParam().make(name, dir.string());
    const mode_t old = umask(0);
    const int rc = OrbaFixedFileReplace(name.c_str(), "new\n", 4, 0644);
    umask(old);
    ASSERT_EQ(0, rc) << strerror(errno);
    struct stat st;
    ASSERT_EQ(0, lstat(name.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ(geteuid(), st.st_uid);
    EXPECT_EQ(1u, st.st_nlink);
    EXPECT_EQ("new\n", ReadFile(name));
    ExpectNothingElseChanged(name);
    // Beyond the name, only the victim and a folder aside may remain, so a working file used for
    // the replacement would be caught here.
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        const std::string entryName = entry.path().filename().string();
        EXPECT_TRUE(entryName == "name" || entryName == "victim" || 0 == entryName.rfind("name.aside.", 0))
            << entryName << " left behind";
    }
}

// Unlike the file cases, a folder may already stand at the name. The 0777 one of this process's
// own must still be replaced, which the 0700 mode, the empty content and the entry aside show
// together.
TEST_P(FixedName, AFolderIsRootsOwnAndPrivate)
{
    const std::string name = Path("name");
    GetParam().make(name, dir.string());
    const mode_t old = umask(0);
    ASSERT_EQ(0, OrbaFixedDirMake(name.c_str())) << strerror(errno);
    umask(old);
    struct stat st;
    ASSERT_EQ(0, lstat(name.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_EQ(geteuid(), st.st_uid);
    EXPECT_TRUE(std::filesystem::is_empty(name));
    ExpectNothingElseChanged(name);
}

INSTANTIATE_TEST_SUITE_P(WhatStoodThere, FixedName, ::testing::ValuesIn(kPlants),
                         [](const ::testing::TestParamInfo<Plant> &info) {
                             std::string id;
                             for (const char *p = info.param.szWhat; *p; ++p) {
                                 // Test names may hold only letters, digits and underscores: "a
                                 // FIFO" becomes "a_FIFO". The cast is needed because isalnum is
                                 // undefined for negative char values.
                                 id += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return id;
                         });

using FixedDir = testsupport::ScratchDir;

TEST_F(FixedDir, RootsOwnPrivateFolderIsKeptWithWhatItHolds)
{
    const std::string name = Path("mnt");
    ASSERT_EQ(0, mkdir(name.c_str(), 0755));
    WriteFile(name + "/kept", "x");
    struct stat before;
    ASSERT_EQ(0, stat(name.c_str(), &before));
    ASSERT_EQ(0, OrbaFixedDirMake(name.c_str()));
    struct stat after;
    ASSERT_EQ(0, stat(name.c_str(), &after));
    // The same inode number shows that this is the very folder from before, not a new one with its
    // content copied. Mode 0755, which lets nobody else write, is accepted and left as it is, not
    // tightened to 0700.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(0755u, after.st_mode & 07777);
    EXPECT_EQ("x", ReadFile(name + "/kept"));
}

TEST_F(FixedDir, AReplacementThatCannotBeMadeLeavesNothing)
{
    EXPECT_EQ(-1, OrbaFixedFileReplace(Path("absent/name").c_str(), "x", 1, 0644));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(0u, Entries());
}

// ------------------------------------------------------------------ a user's loop at the name

// A user's loop that makes the name again (a file of uid 1000) whenever a removal leaves it free past
// the remover's next call, or when anything was logged between the removal and the create; with
// nWins it also beats that many creates that come right after a removal (a user faster by a hair).
struct UsersLoop {
    std::string name;
    // Spent one at a time by Settle, and only on creates with no log line since the removal.
    int nWins = 0;
    int nMade = 0;
    // Set when the name is removed and cleared by the next call that goes through the table, so
    // one removal gives the loop at most one chance.
    bool blFreed = false;
    size_t cbLogAtRemoval = 0;
};
// Global because the replaced operations are plain function pointers with no argument to carry
// state.
UsersLoop gLoop;

constexpr uint64_t kTickUs = 1000;  // each look at the clock finds it a millisecond later
constexpr uint64_t kStartUs = 1000000000;
uint64_t gNowUs = kStartUs;
// Moves the clock before it answers, so the first look gives kStartUs + 1000. Time passes only by
// being looked at, which makes the five seconds pass without waiting.
uint64_t Tick() { return gNowUs += kTickUs; }

// What the capture has taken so far: syslog copies each line to standard error as it is written.
size_t LogSize()
{
    struct stat st {};
    return 0 == fstat(STDERR_FILENO, &st) ? static_cast<size_t>(st.st_size) : 0;
}

// Plays the loop's turn just before each operation of the program. Before another removal the loop
// always remakes a freed name. Before a create it does so if the log has grown since the removal,
// or else by spending one of nWins; with none left the create finds the name free.
void Settle(bool blCreate)
{
    if (!gLoop.blFreed) {
        return;
    }
    gLoop.blFreed = false;
    if (blCreate && LogSize() == gLoop.cbLogAtRemoval) {
        if (0 == gLoop.nWins) {
            return;
        }
        --gLoop.nWins;
    }
    WriteFile(gLoop.name, "theirs\n");
    ASSERT_EQ(0, lchown(gLoop.name.c_str(), 1000, 1000));
    ++gLoop.nMade;
}

void Freed(const char *szPath)
{
    // Only the contested name counts; removing or renaming any other path gives the loop no turn.
    if (gLoop.name == szPath) {
        gLoop.blFreed = true;
        gLoop.cbLogAtRemoval = LogSize();
    }
}

int LoopUnlink(const char *szPath)
{
    // The loop's turn comes first, so this unlink meets the file the loop made after an earlier
    // removal. Freed runs only on success, so a failure's errno reaches the caller unchanged.
    Settle(false);
    int rc = unlink(szPath);
    if (0 == rc) {
        Freed(szPath);
    }
    return rc;
}

int LoopRename(const char *szFrom, const char *szTo)
{
    Settle(false);
    int rc = rename(szFrom, szTo);
    if (0 == rc) {
        Freed(szFrom);
    }
    return rc;
}

int LoopOpen(const char *szPath, int flags, mode_t mode)
{
    // The flags aren't looked at: every open through the table counts as a create.
    Settle(true);
    return open(szPath, flags, mode);
}

int LoopMkdir(const char *szPath, mode_t mode)
{
    Settle(true);
    return mkdir(szPath, mode);
}

const ORBA_FIXED_NAME_OPS kLoopOps = {LoopUnlink, LoopRename, LoopOpen, LoopMkdir};

// Counts overlapping matches too, since the search resumes one character after each hit.
size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); std::string::npos != at; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

struct LoopCase {
    const char *szName;
    bool blFolder;      // OrbaFixedDirMake, else OrbaFixedFileCreate
    bool blPlantFolder; // what stands there first: the user's folder, else the user's file
    int nWins;
    bool blMade;
    const char *szFirstLine;  // the line naming what stood there first
    // The word "lost" stands for a line that holds the number of rounds, which is known only after
    // the run; the test builds the text from gLoop.nMade.
    const char *szLastLine;   // the line of the rounds lost, or nullptr for none
};

void PrintTo(const LoopCase &c, std::ostream *os) { *os << c.szName; }

class FixedNameLoop : public testsupport::ScratchDir, public ::testing::WithParamInterface<LoopCase> {
protected:
    void SetUp() override
    {
        // Each case measures its time from kStartUs, so the clock must go back before the program
        // first looks at it.
        gNowUs = kStartUs;
        previousClock_ = OrbaClockReplace(Tick);
        previousOps_ = OrbaFixedNameOpsReplace(&kLoopOps);
    }
    void TearDown() override
    {
        OrbaFixedNameOpsReplace(previousOps_);
        OrbaClockReplace(previousClock_);
        gLoop = UsersLoop{};
    }

private:
    OrbaClockFn previousClock_ = nullptr;
    const ORBA_FIXED_NAME_OPS *previousOps_ = nullptr;
};

// Whatever the loop gets it wins only by being faster than the call right after a removal: the line
// of what was taken away comes after the create, and the rounds go on for five seconds of the clock.
TEST_P(FixedNameLoop, AUsersLoopWinsOnlyByOutrunningEveryRoundForTheWholeTime)
{
    const LoopCase &c = GetParam();
    const std::string name = Path("name");
    if (c.blPlantFolder) {
        ASSERT_EQ(0, mkdir(name.c_str(), 0777));
        ASSERT_EQ(0, lchown(name.c_str(), 1000, 1000));
    } else {
        WriteFile(name, "theirs\n");
        ASSERT_EQ(0, lchown(name.c_str(), 1000, 1000));
    }
    // Set only after the plant stands, because the loop reacts to removals of this path.
    gLoop.name = name;
    gLoop.nWins = c.nWins;
    testsupport::LogCapture capture;
    errno = 0;
    bool blMade = false;
    if (c.blFolder) {
        blMade = 0 == OrbaFixedDirMake(name.c_str());
    } else {
        UniqueFd fd{OrbaFixedFileCreate(name.c_str())};
        blMade = static_cast<bool>(fd);
    }
    // Saved at once, as taking the log may change errno.
    const int err = errno;
    const std::string log = capture.Take();
    EXPECT_EQ(c.blMade, blMade) << strerror(err) << "\n" << log;
    if (c.blMade) {
        // A line logged between removal and create would let the loop win without spending nWins,
        // and nMade would then exceed it. With nWins 1000, a thousand creates fail and the next
        // one succeeds.
        EXPECT_EQ(c.nWins, gLoop.nMade) << "the loop wins only the rounds it outruns\n" << log;
    }
    struct stat st {};
    ASSERT_EQ(0, lstat(name.c_str(), &st));
    if (c.blMade) {
        EXPECT_EQ(c.blFolder, S_ISDIR(st.st_mode));
        EXPECT_EQ(geteuid(), st.st_uid);
    } else {
        EXPECT_EQ(EEXIST, err);
        EXPECT_EQ(1000u, st.st_uid) << "the name stays the loop's";
        const uint64_t tookUs = gNowUs - kStartUs;
        // At 1000 us a look, 5000 looks make 5,000,000 us. The program must not give up sooner and
        // may overshoot by two looks at most.
        EXPECT_LE(5000000u, tookUs);
        EXPECT_GE(5000000u + 2 * kTickUs, tookUs);
        EXPECT_LE(4999, gLoop.nMade) << "a round for each millisecond of the clock";
    }
    // The loop's files can match the same text as the first one, so a count of one also shows that
    // later rounds aren't logged line by line.
    EXPECT_EQ(1u, Count(log, c.szFirstLine)) << log;
    if (nullptr == c.szLastLine) {
        // Both closing lines contain these words, so this rules out either of them.
        EXPECT_EQ(0u, Count(log, "was made again")) << log;
    } else {
        const std::string last = std::string(c.szLastLine) == "lost"
                                     ? "was made again by another process each time in 5 s (" +
                                           std::to_string(gLoop.nMade) + " times), not made"
                                     : c.szLastLine;
        EXPECT_EQ(1u, Count(log, last)) << log;
    }
}

constexpr const char *kFileLine = "was not a file of this program (mode 0100644, owner 1000, 1 links), removed";
constexpr const char *kFolderLine = "was a folder not made by this program, renamed aside to ";

// INT_MAX is far above the roughly 5000 rounds the clock allows, so that loop never runs out of
// wins. The cases with 0 expect no closing line, as no round is lost.
INSTANTIATE_TEST_SUITE_P(Loops, FixedNameLoop, ::testing::Values(
    //       name                          folder plant-folder wins  made  first line   last line
    LoopCase{"FileOverAUsersFile", false, false, 0, true, kFileLine, nullptr},
    LoopCase{"FileOverAUsersFolder", false, true, 0, true, kFolderLine, nullptr},
    LoopCase{"FolderOverAUsersFile", true, false, 0, true, kFileLine, nullptr},
    LoopCase{"FolderOverAUsersFolder", true, true, 0, true, kFolderLine, nullptr},
    LoopCase{"FileAgainstALoopFasterForAThousandRounds", false, false, 1000, true, kFileLine,
             "was made again by another process 1000 times before this program made it"},
    LoopCase{"FolderAgainstALoopFasterForAThousandRounds", true, false, 1000, true, kFileLine,
             "was made again by another process 1000 times before this program made it"},
    LoopCase{"FileAgainstALoopFasterEveryRound", false, false, INT_MAX, false, kFileLine, "lost"}),
    [](const ::testing::TestParamInfo<LoopCase> &info) { return std::string(info.param.szName); });

}  // namespace

// A user who swaps what stands at the name between this program's look and its removal (a folder
// removed before it is renamed aside, a folder put in place of a file before the file's unlink, a file
// in place of a folder) has made the name again: a round lost, not the call.
namespace {

// Read each as what is there, then what it becomes: FileForFolder takes a file away and puts a
// folder there, FolderForFile the reverse.
enum class Swap { FolderRemoved, FileForFolder, FolderForFile };

struct Swapper {
    std::string name;
    Swap swap = Swap::FolderRemoved;
    // Moves still to make; at 0 SwapNow does nothing.
    int nLeft = 0;
} gSwapper;

// The user's move, made once per round just before the removal that it spoils.
void SwapNow(const char *szPath, bool blRename)
{
    if (gSwapper.name != szPath || 0 >= gSwapper.nLeft) {
        return;
    }
    // A file is removed by unlink and a folder by rename, so FileForFolder waits for an unlink and
    // the other two for a rename. A call of the other kind leaves the move unspent.
    if (Swap::FileForFolder == gSwapper.swap ? blRename : !blRename) {
        return;
    }
    --gSwapper.nLeft;
    switch (gSwapper.swap) {
    case Swap::FolderRemoved:
        // The rename that follows finds nothing at the name and fails with ENOENT.
        rmdir(szPath);
        break;
    case Swap::FileForFolder:
        unlink(szPath);
        // unlink refuses a folder, so the removal chosen for the file now fails.
        mkdir(szPath, 0777);
        break;
    case Swap::FolderForFile:
        rmdir(szPath);
        // rename doesn't refuse a file for being one, so unlike the other two swaps this one need
        // not show up as a failed call.
        WriteFile(szPath, "theirs\n");
        break;
    }
}

int SwapUnlink(const char *szPath)
{
    SwapNow(szPath, false);
    return unlink(szPath);
}

int SwapRename(const char *szFrom, const char *szTo)
{
    SwapNow(szFrom, true);
    return rename(szFrom, szTo);
}

// open is variadic, so its address doesn't fit the table's three-argument pointer; mkdir fits as
// it is.
int PlainOpen(const char *szPath, int flags, mode_t mode) { return open(szPath, flags, mode); }

const ORBA_FIXED_NAME_OPS kSwapOps = {SwapUnlink, SwapRename, PlainOpen, mkdir};

enum class Maker { File, Folder, Clear };

struct SwapCase {
    const char *szName;
    Swap swap;
    Maker maker;
};

void PrintTo(const SwapCase &c, std::ostream *os) { *os << c.szName; }

class FixedNameSwap : public testsupport::ScratchDir, public ::testing::WithParamInterface<SwapCase> {
protected:
    void SetUp() override
    {
        testsupport::ScratchDir::SetUp();
        previous_ = OrbaFixedNameOpsReplace(&kSwapOps);
    }
    void TearDown() override
    {
        OrbaFixedNameOpsReplace(previous_);
        gSwapper = Swapper{};
        testsupport::ScratchDir::TearDown();
    }

private:
    const ORBA_FIXED_NAME_OPS *previous_ = nullptr;
};

TEST_P(FixedNameSwap, WhatIsSwappedInBeforeItsRemovalGoesInTheNextRound)
{
    const SwapCase &c = GetParam();
    const std::string name = Path("name");
    // The start must be what the swap takes away: a file for FileForFolder, a folder for the other
    // two.
    if (Swap::FileForFolder == c.swap) {
        WriteFile(name, "theirs\n");
    } else {
        ASSERT_EQ(0, mkdir(name.c_str(), 0777));
    }
    // Owned by uid 1000, the thing has to be removed. A private folder of this process's own would
    // be kept, and no removal would come to trigger the swap.
    ASSERT_EQ(0, lchown(name.c_str(), 1000, 1000));
    // Armed with a single move, so the first removal is spoiled and a later round can succeed.
    gSwapper = Swapper{name, c.swap, 1};
    testsupport::LogCapture capture;
    errno = 0;
    bool blDone = false;
    switch (c.maker) {
    case Maker::File: {
        UniqueFd fd{OrbaFixedFileCreate(name.c_str())};
        blDone = static_cast<bool>(fd);
        break;
    }
    case Maker::Folder:
        blDone = 0 == OrbaFixedDirMake(name.c_str());
        break;
    case Maker::Clear:
        blDone = OrbaFixedNameClear(name.c_str());
        break;
    }
    const int err = errno;
    ASSERT_TRUE(blDone) << strerror(err) << "\n" << capture.Take();
    // Without this the test could pass with the swap never made.
    EXPECT_EQ(0, gSwapper.nLeft) << "the swap was met";
    struct stat st {};
    // The result is kept, not asserted here, because after a clear the lstat must fail, while
    // after either make it must succeed.
    const int at = lstat(name.c_str(), &st);
    switch (c.maker) {
    case Maker::File:
        ASSERT_EQ(0, at);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(geteuid(), st.st_uid);
        break;
    case Maker::Folder:
        ASSERT_EQ(0, at);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(geteuid(), st.st_uid);
        break;
    case Maker::Clear:
        EXPECT_NE(0, at) << "the name is free";
        break;
    }
}

// Clear is paired only with the swaps that leave something at the name, so its success means that
// the newcomer was removed as well.
INSTANTIATE_TEST_SUITE_P(Swaps, FixedNameSwap, ::testing::Values(
    //       name                               swap                 maker
    SwapCase{"FileWhereAFolderIsRemoved", Swap::FolderRemoved, Maker::File},
    SwapCase{"FileWhereAFolderBecomesAFile", Swap::FolderForFile, Maker::File},
    SwapCase{"FileWhereAFileBecomesAFolder", Swap::FileForFolder, Maker::File},
    SwapCase{"FolderWhereAFolderIsRemoved", Swap::FolderRemoved, Maker::Folder},
    SwapCase{"FolderWhereAFileBecomesAFolder", Swap::FileForFolder, Maker::Folder},
    SwapCase{"ClearWhereAFolderBecomesAFile", Swap::FolderForFile, Maker::Clear},
    SwapCase{"ClearWhereAFileBecomesAFolder", Swap::FileForFolder, Maker::Clear}),
    [](const ::testing::TestParamInfo<SwapCase> &info) { return std::string(info.param.szName); });

}  // namespace
