/*
 * These tests feed command lines to the updater's option parser and check what it leaves in the
 * run context and the parse result, then which run is chosen from the flags. Parse builds an argv
 * as main would get it and returns context and result together. Some options end parsing at once
 * with a task of their own; the others fill the context and let it continue, and only then does
 * UPDTRunChoose have flags to decide on.
 */
#include "updater/updater.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/support/log_capture.h"

namespace {

using testsupport::LogCapture;

struct Parsed {
    UPDT_RUN_CONTEXT ctx;
    UPDT_PARSE_OUT out;
};

// The words are taken by value, which gives the parser writable strings that last for the call.
// They are gone when this returns, so what the tests read from the result must not point into
// argv.
Parsed Parse(std::vector<std::string> words, int supportEmmcBoot = 0)
{
    std::vector<char *> argv;
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    // argv ends with a null pointer that argc does not count, as C promises for main.
    argv.push_back(nullptr);
    Parsed p;
    // Set before parsing, because the parser looks at it when it meets -g.
    p.ctx.blSupportEmmcBoot = supportEmmcBoot;
    UPDTParseOptions(static_cast<int>(words.size()), argv.data(), &p.ctx, &p.out);
    return p;
}

struct TaskCase {
    std::vector<std::string> argv;
    UPDT_PARSE_RESULT result;
    const char *taskDir;
};

class ParseEndsAtOnce : public ::testing::TestWithParam<TaskCase> {};

// A task option settles the result by itself: with -h before -f the answer is usage and the folder
// stays empty, so what follows is not acted on. Options before it, such as -x, do not stand in its
// way.
TEST_P(ParseEndsAtOnce, WithTheOptionsOwnArgument)
{
    Parsed p = Parse(GetParam().argv);
    EXPECT_EQ(GetParam().result, p.out.result);
    EXPECT_STREQ(GetParam().taskDir, p.out.szTaskDir);
}

// An argument may follow its option as a word of its own or be attached to it. The row with
// percent signs checks that the folder is taken as plain text and never used as a format. An
// option without its argument, an unknown option and a -k word other than pre or post are bad,
// with no folder set.
INSTANTIATE_TEST_SUITE_P(
    Tasks, ParseEndsAtOnce,
    ::testing::Values(TaskCase{{"updater", "-h", "-f", "/x"}, UPDT_PARSE_USAGE, ""},
                      TaskCase{{"updater", "-f", "/patch/dir"}, UPDT_PARSE_FACTORY, "/patch/dir"},
                      TaskCase{{"updater", "-f/patch/dir"}, UPDT_PARSE_FACTORY, "/patch/dir"},
                      TaskCase{{"updater", "-x", "-f", "/patch/dir"}, UPDT_PARSE_FACTORY, "/patch/dir"},
                      TaskCase{{"updater", "-b", "/bios"}, UPDT_PARSE_BIOS, "/bios"},
                      TaskCase{{"updater", "-b%n%s%s"}, UPDT_PARSE_BIOS, "%n%s%s"},
                      TaskCase{{"updater", "-f"}, UPDT_PARSE_BAD, ""},
                      TaskCase{{"updater", "-k", "foo"}, UPDT_PARSE_BAD, ""},
                      TaskCase{{"updater", "-v"}, UPDT_PARSE_BAD, ""},
                      TaskCase{{"updater", "-z"}, UPDT_PARSE_BAD, ""}));

// A known option without its value and an unknown option leave the same message; only a wrong word
// for -k gets one that names the option.
TEST(ParseOptions, BadCommandLinesSayWhy)
{
    struct Case {
        std::vector<std::string> argv;
        const char *logged;
    };
    for (const Case &c : {Case{{"updater", "-k", "foo"}, "updater: invalid option for -k [pre/post]"},
                          Case{{"updater", "-v"}, "updater: invalid option [?]"},
                          Case{{"updater", "-q"}, "updater: invalid option [?]"}}) {
        // A new capture for each row, so that a message from an earlier row cannot satisfy this
        // one.
        LogCapture log;
        EXPECT_EQ(UPDT_PARSE_BAD, Parse(c.argv).out.result);
        EXPECT_NE(std::string::npos, log.Take().find(c.logged)) << c.argv[1];
    }
}

// The slash replaces the first letter, so the lengths stay 31 and 32: 31 characters pass and 32
// are refused, as the terminator needs a byte too. The folders of -f and -b work alike with a
// limit of 255. A cut path could name some other existing place, so the value is refused whole and
// the volume keeps its default.
TEST(ParseOptions, ValuesLongerThanTheirBufferAreRefusedNotCut)
{
    const std::string fits(31, 'v');
    const std::string tooLong(32, 'v');
    const std::string dirTooLong(256, 'd');
    for (const char *option : {"-v", "-r", "-d", "-a"}) {
        Parsed ok = Parse({"updater", option, "/" + fits.substr(1)});
        EXPECT_EQ(UPDT_PARSE_CONTINUE, ok.out.result) << option;

        LogCapture log;
        Parsed bad = Parse({"updater", option, "/" + tooLong.substr(1)});
        EXPECT_EQ(UPDT_PARSE_BAD, bad.out.result) << option;
        EXPECT_STREQ("/volume1", bad.ctx.szUpdVolume) << option << " must not change the volume";
        EXPECT_NE(std::string::npos, log.Take().find("is too long")) << option;
    }
    EXPECT_EQ(UPDT_PARSE_BAD, Parse({"updater", "-f", dirTooLong}).out.result);
    EXPECT_EQ(UPDT_PARSE_BAD, Parse({"updater", "-b", dirTooLong}).out.result);
    EXPECT_EQ(UPDT_PARSE_FACTORY, Parse({"updater", "-f", dirTooLong.substr(1)}).out.result);
}

// -v and -r both write the volume, so the later one wins, here /volume3. -d sets it as well,
// besides asking for the check on disk, while the folder of -a is kept apart in szRecoveryDir.
TEST(ParseOptions, SetsTheRunContextInCommandLineOrder)
{
    Parsed p = Parse({"updater", "-v", "/volume2", "-r", "/volume3", "-i", "-x", "-s", "-k", "post", "-l", "cht"});
    EXPECT_EQ(UPDT_PARSE_CONTINUE, p.out.result);
    EXPECT_STREQ("/volume3", p.ctx.szUpdVolume);
    EXPECT_STREQ("cht", p.ctx.szLang);
    EXPECT_EQ(1, p.ctx.flags.blSmallUpdate);
    EXPECT_EQ(1, p.ctx.flags.blKeepMigration);
    EXPECT_EQ(1, p.ctx.flags.blExtract);
    EXPECT_EQ(1, p.ctx.flags.blSuccessS);
    EXPECT_EQ(UPDT_HOOK_POST, p.ctx.flags.nHook);
    EXPECT_EQ(0, p.ctx.flags.blCheckOnDisk);

    p = Parse({"/patch/updater", "-p", "-a", "/mnt/sys", "-d", "/patch", "-l", "", "-k", "pre"});
    EXPECT_EQ(1, p.ctx.flags.blPrecheck);
    EXPECT_STREQ("/patch/updater", p.ctx.szUpdaterPath);
    EXPECT_EQ(1, p.ctx.flags.blRecoveryCheck);
    EXPECT_STREQ("/mnt/sys", p.ctx.flags.szRecoveryDir);
    EXPECT_EQ(1, p.ctx.flags.blCheckOnDisk);
    EXPECT_STREQ("/patch", p.ctx.szUpdVolume);
    EXPECT_STREQ("enu", p.ctx.szLang) << "an empty -l keeps the language";
    EXPECT_EQ(UPDT_HOOK_PRE, p.ctx.flags.nHook);

    p = Parse({"updater", "-l", "chtchtcht"});
    // A language that is too long is cut to seven characters and accepted, unlike the paths above,
    // which are refused.
    EXPECT_STREQ("chtchtc", p.ctx.szLang);
}

// On models with eMMC boot -g moves the volume to /tmp, and a -v after it moves it again, since
// options act in the order given. On other models -g sets its flag and leaves the volume alone.
TEST(ParseOptions, GroupUpdateStagesToTmpOnEmmcBootModelsUnlessAVolumeFollows)
{
    Parsed p = Parse({"updater", "-g"}, 1);
    EXPECT_EQ(1, p.ctx.blGroupUpdate);
    EXPECT_STREQ("/tmp", p.ctx.szUpdVolume);
    p = Parse({"updater", "-g", "-v", "/volume2"}, 1);
    EXPECT_STREQ("/volume2", p.ctx.szUpdVolume);
    p = Parse({"updater", "-g"}, 0);
    EXPECT_EQ(1, p.ctx.blGroupUpdate);
    EXPECT_STREQ("/volume1", p.ctx.szUpdVolume);
}

struct RunCase {
    int installer;
    std::vector<std::string> argv;
    UPDT_RUN run;
};

class RunChoose : public ::testing::TestWithParam<RunCase> {};

// The ASSERT comes first because a command line that ended in a task or an error has no run to
// choose.
TEST_P(RunChoose, FirstMatchWins)
{
    Parsed p = Parse(GetParam().argv);
    ASSERT_EQ(UPDT_PARSE_CONTINUE, p.out.result);
    EXPECT_EQ(GetParam().run, UPDTRunChoose(GetParam().installer, &p.ctx.flags));
}

// The check on disk is looked at first, then the recovery check, the precheck, the hooks, and last
// the upgrade. Without the installer the check on disk is an error of its own and does not fall
// through to the recovery check that -a also asks for. With the installer -p and -k have no effect
// on the choice, and the run is an upgrade. Without it -p wins over -k even when -k comes first on
// the line.
INSTANTIATE_TEST_SUITE_P(
    Table, RunChoose,
    ::testing::Values(RunCase{1, {"u", "-a", "/x", "-d", "/p"}, UPDT_RUN_CHECK_ON_DISK},
                      RunCase{1, {"u", "-p", "-a", "/x"}, UPDT_RUN_RECOVERY_CHECK},
                      RunCase{1, {"u", "-p"}, UPDT_RUN_UPGRADE},
                      RunCase{1, {"u", "-k", "pre"}, UPDT_RUN_UPGRADE},
                      RunCase{0, {"u", "-a", "/x", "-d", "/p"}, UPDT_RUN_BAD_CHECK_ON_DISK},
                      RunCase{0, {"u", "-p", "-a", "/x"}, UPDT_RUN_RECOVERY_CHECK},
                      RunCase{0, {"u", "-k", "pre", "-p"}, UPDT_RUN_PRECHECK},
                      RunCase{0, {"u", "-k", "pre"}, UPDT_RUN_HOOK_PRE},
                      RunCase{0, {"u", "-k", "post"}, UPDT_RUN_HOOK_POST},
                      RunCase{0, {"u", "-g", "-x"}, UPDT_RUN_UPGRADE}));

}  // namespace
