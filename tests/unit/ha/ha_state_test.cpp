#include "ha/ha.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <utility>

#include "tests/unit/support/files.h"
#include "tests/unit/support/temp_dir.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The five state files of one machine, inside a private folder.
struct HaWorld {
    TempDir dir;
    std::string running = dir / "tmp/.ha.running";
    std::string notRunning = dir / "tmp/.ha.not.running";
    std::string supportConf = dir / "etc.defaults/orbainfo.conf";
    std::string runConf = dir / "etc/orbainfo.conf";
    std::string roleActive = dir / "tmp/ha_role_active";
    HA_STATE_FILES files{running.c_str(), notRunning.c_str(), supportConf.c_str(), runConf.c_str(),
                         roleActive.c_str()};

    HaWorld() { std::filesystem::create_directories(dir.path() / "tmp"); }
    bool Exists(const std::string &path) const { return std::filesystem::exists(path); }
};

TEST(HAIsRunning, RunningMarkerWinsOverTheNegativeOne)
{
    HaWorld w;
    WriteFile(w.running, "");
    WriteFile(w.notRunning, "");
    EXPECT_EQ(1, HAIsRunningIn(&w.files));
}

TEST(HAIsRunning, BothKeysYesMeanRunningWithoutWritingAMarker)
{
    HaWorld w;
    WriteFile(w.supportConf, "support_ha=\"YES\"\n");
    WriteFile(w.runConf, "runha=yes\n");
    EXPECT_EQ(1, HAIsRunningIn(&w.files));
    EXPECT_FALSE(w.Exists(w.notRunning));
    EXPECT_FALSE(w.Exists(w.running));
}

TEST(HAIsRunning, NegativeAnswerIsCachedByItsMarkerUntilTheMarkerGoes)
{
    HaWorld w;
    WriteFile(w.supportConf, "support_ha=\"yes\"\n");
    EXPECT_EQ(0, HAIsRunningIn(&w.files));
    ASSERT_TRUE(w.Exists(w.notRunning));
    EXPECT_EQ("", ReadFile(w.notRunning));

    WriteFile(w.runConf, "runha=yes\n");
    EXPECT_EQ(0, HAIsRunningIn(&w.files)) << "the marker decides before the files are read";

    std::filesystem::remove(w.notRunning);
    EXPECT_EQ(1, HAIsRunningIn(&w.files));
}

TEST(HAIsRunning, ADirectoryIsNotAFlag)
{
    HaWorld w;
    std::filesystem::create_directories(w.running);
    EXPECT_EQ(0, HAIsRunningIn(&w.files));
    EXPECT_TRUE(w.Exists(w.notRunning));
}

TEST(HAIsRunning, OnlyRootsOwnRegularFilesAreFlags)
{
    HaWorld w;
    std::filesystem::create_directories(w.dir.path() / "elsewhere");
    std::string target = w.dir / "elsewhere/flag";
    WriteFile(target, "");
    std::filesystem::create_symlink(target, w.running);
    EXPECT_EQ(0, HAIsRunningIn(&w.files)) << "a link is no flag";

    std::filesystem::remove(w.running);
    WriteFile(w.running, "");
    ASSERT_EQ(0, chown(w.running.c_str(), 65534, 65534));
    EXPECT_EQ(0, HAIsRunningIn(&w.files)) << "nor is a file that someone else made";
}

TEST(HAIsActiveNode, AForeignRoleFileIsNotTheActiveRole)
{
    HaWorld w;
    WriteFile(w.running, "");
    WriteFile(w.roleActive, "");
    ASSERT_EQ(0, chown(w.roleActive.c_str(), 65534, 65534));
    EXPECT_EQ(0, HAIsActiveNodeIn(&w.files));
}

TEST(HAIsRunning, UnreadableSettingsCountAsNotRunning)
{
    HaWorld w;  // neither system info file exists
    EXPECT_EQ(0, HAIsRunningIn(&w.files));
    EXPECT_TRUE(w.Exists(w.notRunning));
}

// A system info file that cannot be read (a folder at its name fails the read as a failing medium
// does) answers nothing: unless the other file says no, HA is neither running nor not, and the
// negative marker that later processes believe is not made.
TEST(HARunningAnswer, AnUnreadSettingDecidesNothingAndIsNotKept)
{
    struct Case {
        const char *support;  // nullptr: a folder at the name
        const char *run;
        int answer;
    };
    for (const Case &c : {Case{"support_ha=yes\n", nullptr, -1}, Case{nullptr, "runha=yes\n", -1},
                          Case{nullptr, nullptr, -1}, Case{"support_ha=no\n", nullptr, 0},
                          Case{nullptr, "runha=no\n", 0}}) {
        HaWorld w;
        for (auto [path, text] : {std::pair{&w.supportConf, c.support}, std::pair{&w.runConf, c.run}}) {
            if (nullptr == text) {
                std::filesystem::create_directories(*path);
            } else {
                WriteFile(*path, text);
            }
        }
        const std::string where =
            std::string(c.support ? c.support : "<folder>") + " / " + (c.run ? c.run : "<folder>");
        EXPECT_EQ(c.answer, HARunningAnswerIn(&w.files)) << where;
        EXPECT_EQ(0 == c.answer, w.Exists(w.notRunning)) << where;
        EXPECT_EQ(0, HAIsRunningIn(&w.files)) << where;
        EXPECT_EQ(0 == c.answer, w.Exists(w.notRunning)) << where << ": nor does the two-answer test keep one";
    }
}

TEST(HAIsActiveNode, NeedsRunningHaAndTheRoleFile)
{
    struct Case {
        bool running;
        bool role;
        int active;
    };
    for (const Case &c : {Case{false, true, 0}, Case{true, false, 0}, Case{true, true, 1}}) {
        HaWorld w;
        if (c.running) {
            WriteFile(w.running, "");
        }
        if (c.role) {
            WriteFile(w.roleActive, "");
        }
        EXPECT_EQ(c.active, HAIsActiveNodeIn(&w.files)) << "running " << c.running << ", role " << c.role;
        EXPECT_EQ(c.active, HAActiveNodeAnswerIn(&w.files)) << "running " << c.running << ", role " << c.role;
        EXPECT_EQ(c.running && !c.role ? 1 : 0, HAPassiveNodeAnswerIn(&w.files))
            << "running " << c.running << ", role " << c.role;
    }
}

// A role file that cannot be looked at (here: a name too long to look at) tells neither role while HA
// runs; only a look that finds nothing, or anything but root's file, is "not the active node".
TEST(HAActiveNodeAnswer, ARoleFileThatCannotBeLookedAtIsNeitherRole)
{
    HaWorld w;
    WriteFile(w.running, "");
    const std::string unlookable = w.dir / ("tmp/" + std::string(5000, 'r'));
    HA_STATE_FILES files = w.files;
    files.szRoleActive = unlookable.c_str();
    EXPECT_EQ(-1, HAActiveNodeAnswerIn(&files));
    EXPECT_EQ(-1, HAPassiveNodeAnswerIn(&files));
    EXPECT_EQ(0, HAIsActiveNodeIn(&files));
    std::filesystem::create_directories(w.roleActive);  // a folder there is no marker
    EXPECT_EQ(0, HAActiveNodeAnswerIn(&w.files));
    EXPECT_EQ(1, HAPassiveNodeAnswerIn(&w.files));
}

// An HA state that cannot be read is neither the active node nor one without HA, whatever the role
// file says; the two-answer test takes it for no active node.
TEST(HAActiveNodeAnswer, AnUnreadHaStateIsNeitherNode)
{
    for (const bool role : {false, true}) {
        HaWorld w;
        WriteFile(w.supportConf, "support_ha=yes\n");
        std::filesystem::create_directories(w.runConf);
        if (role) {
            WriteFile(w.roleActive, "");
        }
        EXPECT_EQ(-1, HAActiveNodeAnswerIn(&w.files)) << "role " << role;
        EXPECT_EQ(-1, HAPassiveNodeAnswerIn(&w.files)) << "role " << role;
        EXPECT_EQ(0, HAIsActiveNodeIn(&w.files)) << "role " << role;
        EXPECT_FALSE(w.Exists(w.notRunning)) << "role " << role;
    }
}

TEST(HASyslog, LevelWordBelongsToThePriority)
{
    EXPECT_STREQ("ERROR", HALevelWord(LOG_ERR));
    EXPECT_STREQ("WARN", HALevelWord(LOG_WARNING));
    EXPECT_STREQ("NOTICE", HALevelWord(LOG_NOTICE));
    EXPECT_STREQ("INFO", HALevelWord(LOG_INFO));
    EXPECT_STREQ("DEBUG", HALevelWord(LOG_DEBUG));
    EXPECT_STREQ("ERROR", HALevelWord(LOG_USER | LOG_ERR)) << "the facility bits are not part of the level";
}

}  // namespace
