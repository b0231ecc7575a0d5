// Fixed names in a shared folder: whatever another user put there first goes (a folder only renamed
// aside, its contents kept), and the name is made anew by this process with its own mode.
#include "core/fixed_name.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fd.h"
#include "tests/unit/support/files.h"
#include "tests/unit/support/temp_dir.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

struct Plant {
    const char *szWhat;
    std::function<void(const std::string &name, const std::string &dir)> make;
};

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
         ASSERT_EQ(0, link((d + "/victim").c_str(), n.c_str()));
     }},
    {"a link",
     [](const std::string &n, const std::string &d) {
         WriteFile(d + "/victim", "precious\n");
         ASSERT_EQ(0, symlink((d + "/victim").c_str(), n.c_str()));
         Foreign(n);
     }},
    {"a FIFO",
     [](const std::string &n, const std::string &) {
         ASSERT_EQ(0, mkfifo(n.c_str(), 0666));
         Foreign(n);
     }},
    {"another user's folder",
     [](const std::string &n, const std::string &) {
         ASSERT_EQ(0, mkdir(n.c_str(), 0777));
         WriteFile(n + "/mine", "mine\n");
         Foreign(n);
     }},
    {"a folder of root's anyone may write", [](const std::string &n, const std::string &) {
         ASSERT_EQ(0, mkdir(n.c_str(), 0777));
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
            if (0 == entryName.rfind("name.aside.", 0)) {
                ++nAside;
                EXPECT_TRUE(std::filesystem::is_directory(entry.path()));
                if (std::filesystem::exists(entry.path() / "mine")) {
                    EXPECT_EQ("mine\n", ReadFile((entry.path() / "mine").string()));
                }
            }
        }
        const std::string what = GetParam().szWhat;
        EXPECT_EQ(std::string::npos != what.find("folder") ? 1 : 0, nAside) << name;
    }
};

TEST_P(FixedName, AFileIsMadeAnewWithItsOwnMode)
{
    const std::string name = Path("name");
    GetParam().make(name, dir.string());
    const mode_t old = umask(0);
    UniqueFd fd{OrbaFixedFileCreate(name.c_str(), O_WRONLY | O_APPEND)};
    umask(old);
    ASSERT_TRUE(fd) << strerror(errno);
    ASSERT_EQ(4, write(fd.get(), "new\n", 4));
    struct stat st;
    ASSERT_EQ(0, lstat(name.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(geteuid(), st.st_uid);
    EXPECT_EQ(1u, st.st_nlink);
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
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        const std::string entryName = entry.path().filename().string();
        EXPECT_TRUE(entryName == "name" || entryName == "victim" || 0 == entryName.rfind("name.aside.", 0))
            << entryName << " left behind";
    }
}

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

}  // namespace
