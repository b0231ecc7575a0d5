#include "core/error.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "tests/unit/support/child_run.h"
#include "tests/unit/support/files.h"
#include "tests/unit/support/temp_dir.h"

namespace {

using testsupport::ReadFile;

TEST(ErrorState, AFreshThreadHoldsNoError)
{
    int code = -1, line = -1;
    const char *file = "x";
    std::thread([&] {
        code = OLIBCErrGet();
        file = OLIBCErrorGetFile();
        line = OLIBCErrorGetLine();
    }).join();
    EXPECT_EQ(0, code);
    EXPECT_EQ(nullptr, file);
    EXPECT_EQ(0, line);
}

TEST(ErrorState, KeepsTheLastFailureUntilTheNextOne)
{
    OLIBCErrSet(OLIBC_ERR_OPEN, "first", 10);
    OLIBCErrSet(OLIBC_ERR_WRITE, "second", 20);
    EXPECT_EQ(0x0B00, OLIBCErrGet());
    EXPECT_STREQ("second", OLIBCErrorGetFile());
    EXPECT_EQ(20, OLIBCErrorGetLine());

    // A thread's failures stay its own.
    std::thread([] { OLIBCErrSet(OLIBC_ERR_LOCK, "other", 1); }).join();
    EXPECT_EQ(0x0B00, OLIBCErrGet());
}

class ErrorLogSet : public testsupport::ScratchDir {};

TEST_F(ErrorLogSet, AppendsEachTextAsOneLine)
{
    auto log = dir / "update.log";
    ASSERT_EQ(0, OLIBCErrorLogSet(log.c_str(), "first"));
    ASSERT_EQ(0, OLIBCErrorLogSet(log.c_str(), ""));
    ASSERT_EQ(0, OLIBCErrorLogSet(log.c_str(), "%s stays as written"));
    EXPECT_EQ("first\n\n%s stays as written\n", ReadFile(log));
}

// Under a umask of 0 a log made 0666 would take a false success line from any user.
TEST_F(ErrorLogSet, ANewLogIs0644WhateverTheUmaskAndAnOldOneKeepsItsModeLessOthersWrite)
{
    auto fresh = dir / "update.log";
    auto old = dir / "kept.log";
    auto open = dir / "open.log";
    { std::ofstream(old) << "earlier\n"; }
    { std::ofstream(open) << "earlier\n"; }
    ASSERT_EQ(0, chmod(old.c_str(), 0600));
    ASSERT_EQ(0, chmod(open.c_str(), 0666));
    mode_t previous = umask(0);
    int rcFresh = OLIBCErrorLogSet(fresh.c_str(), "first");
    int rcOld = OLIBCErrorLogSet(old.c_str(), "later");
    int rcOpen = OLIBCErrorLogSet(open.c_str(), "later");
    umask(previous);
    ASSERT_EQ(0, rcFresh);
    ASSERT_EQ(0, rcOld);
    ASSERT_EQ(0, rcOpen);
    struct stat st;
    ASSERT_EQ(0, stat(fresh.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    ASSERT_EQ(0, stat(old.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    ASSERT_EQ(0, stat(open.c_str(), &st));  // an earlier run's log under a umask of 0
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ("first\n", ReadFile(fresh));
    EXPECT_EQ("earlier\nlater\n", ReadFile(old));
}

// A full disk that takes part of a line: the log keeps only whole lines, and the next line starts
// where the cut one would have.
TEST_F(ErrorLogSet, ALineTheDiskTookOnlyPartOfIsCutBackOut)
{
    auto log = dir / "update.log";
    { std::ofstream(log) << "earlier\n"; }
    testsupport::ChildRun run = testsupport::RunInChild([&log] {
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit room = {18, 18};  // room for ten bytes of the line
        if (0 != setrlimit(RLIMIT_FSIZE, &room)) {
            return std::string("setrlimit");
        }
        const int rc = OLIBCErrorLogSet(log.c_str(), "2026/12/17 10:00:00\tStart of the update...");
        return std::to_string(rc) + " " + std::to_string(OLIBCErrGet());
    });
    EXPECT_EQ("-1 " + std::to_string(OLIBC_ERR_WRITE), run.out);
    EXPECT_EQ("earlier\n", ReadFile(log));
    ASSERT_EQ(0, OLIBCErrorLogSet(log.c_str(), "next"));
    EXPECT_EQ("earlier\nnext\n", ReadFile(log));
}

// A run ended by a signal while a cut line is in the log: the signal waits until the line is cut back
// out. Here the signal is sent at the moment the disk refuses the rest of the line.
TEST_F(ErrorLogSet, ASignalWhileALineIsCutShortIsTakenOnceTheLineIsCutBackOut)
{
    auto log = dir / "update.log";
    { std::ofstream(log) << "earlier\n"; }
    testsupport::ChildRun run = testsupport::RunInChild([&log] {
        signal(SIGXFSZ, +[](int) { kill(getpid(), SIGTERM); });
        signal(SIGTERM, SIG_DFL);
        const struct rlimit room = {18, 18};  // room for ten bytes of the line
        if (0 != setrlimit(RLIMIT_FSIZE, &room)) {
            return std::string("setrlimit");
        }
        OLIBCErrorLogSet(log.c_str(), "2026/12/17 10:00:00\tStart of the update...");
        return std::string("not ended by the signal");
    });
    EXPECT_TRUE(WIFSIGNALED(run.status) && SIGTERM == WTERMSIG(run.status)) << run.status << " " << run.out;
    EXPECT_EQ("earlier\n", ReadFile(log));
}

TEST_F(ErrorLogSet, RefusesMissingArgumentsAndUnopenableFiles)
{
    auto log = dir / "update.log";
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(-1, OLIBCErrorLogSet(log.c_str(), nullptr));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    EXPECT_FALSE(std::filesystem::exists(log));

    EXPECT_EQ(-1, OLIBCErrorLogSet(nullptr, "text"));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());

    EXPECT_EQ(-1, OLIBCErrorLogSet((dir / "no/such/dir/log").c_str(), "text"));
    EXPECT_EQ(OLIBC_ERR_OPEN, OLIBCErrGet());
    EXPECT_STREQ("error_log_set", OLIBCErrorGetFile());
}

TEST_F(ErrorLogSet, ALinkAtTheLogNameIsNotWrittenThrough)
{
    auto victim = dir / "shadow";
    auto log = dir / "update.log";
    { std::ofstream(victim) << "root:x:0:\n"; }
    std::filesystem::create_symlink(victim, log);
    EXPECT_EQ(-1, OLIBCErrorLogSet(log.c_str(), "Start of the update..."));
    EXPECT_EQ(OLIBC_ERR_OPEN, OLIBCErrGet());
    EXPECT_EQ("root:x:0:\n", ReadFile(victim));
    EXPECT_TRUE(std::filesystem::is_symlink(log));
}

TEST_F(ErrorLogSet, AFullDiskIsAFailedWrite)
{
    // /dev/full accepts the open and refuses the data at the flush.
    ASSERT_TRUE(std::filesystem::exists("/dev/full"));
    EXPECT_EQ(-1, OLIBCErrorLogSet("/dev/full", "lost line"));
    EXPECT_EQ(OLIBC_ERR_WRITE, OLIBCErrGet());
}

}  // namespace
