/*
 * Runs the migration copy and the pg_dump script writer against real files in temporary folders.
 * The copy tests share a fixture with a new patch, an older copy at the target and a checksum
 * list, and they look at what stands on disk afterwards: either the whole new copy with its own
 * checksum lines, or the whole old one, with no half-made folder beside it. The script tests check
 * the text, run its choice of service script in a shell, and check that writing it replaces
 * whatever already has the name.
 */
#include "updater/migration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/unit/support/files.h"
#include "tests/unit/support/log_capture.h"
#include "tests/unit/support/scoped_cwd.h"
#include "tests/unit/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The patch is the current directory of the copy, as in the flow.
class MigrationCopy : public testing::Test {
protected:
    void SetUp() override
    {
        WriteFile(tmp_ / "patch/zImage", "new kernel");
        WriteFile(tmp_ / "patch/rd.gz", "new ramdisk");
        // A shell would read this name as the command x, then id with its output sent to a file
        // pwned. The copy has to treat it as a plain name, and a file patch/pwned would show that
        // it did not.
        WriteFile(tmp_ / "patch/x;id>pwned", "odd name");
        WriteFile(tmp_ / "patch/checksum.orba",
                  "1 10 zImage 12 400\n"
                  "2 11 zImage.old 13 401\n"
                  "3 10 ZIMAGE 12 402\n"
                  "4 11 rd.gz 14 403\n"
                  "5 8 x;id>pwned 9 404\n"
                  "#Orbacksum 29 38 1205\n");
        // The older copy differs from the patch in both files, so a test can tell a replaced copy
        // from a kept one.
        WriteFile(tmp_ / "root/.orba/patch/zImage", "old kernel");
        WriteFile(tmp_ / "root/.orba/patch/checksum.orba", "old list\n");
        // The names given to the copy are relative and are found through the current directory, so
        // this comes after the patch is written and before any copy.
        cwd_.emplace(tmp_ / "patch");
        ASSERT_TRUE(cwd_->entered());
    }
    void TearDown() override { cwd_.reset(); }

    int Copy(const std::vector<std::string> &names)
    {
        rows_.assign(std::max<size_t>(1, names.size()), {});  // rows as the flow has them, even for none
        for (size_t i = 0; i < names.size(); ++i) {
            snprintf(rows_[i].data(), UPDT_PATCH_FILE_ROW, "%s", names[i].c_str());
        }
        // The rows lie one after the other in the vector, each a fixed block of
        // UPDT_PATCH_FILE_ROW characters, so they can be passed as the two-dimensional array the
        // function takes. Having at least one row keeps the pointer non-null when the list is
        // empty.
        auto *pRows = reinterpret_cast<const char(*)[UPDT_PATCH_FILE_ROW]>(rows_.data());
        return UPDTMigrationCopy(Target().c_str(), pRows, static_cast<int>(names.size()), "checksum.orba",
                                 Collected().c_str());
    }
    std::string Target() const { return tmp_ / "root/.orba/patch"; }
    std::string Collected() const { return tmp_ / "checksum.orba.recover"; }
    std::vector<std::string> TargetNames() const
    {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(Target())) {
            names.push_back(entry.path().filename().string());
        }
        // A directory is listed in no fixed order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }
    // Left unsorted, as the tests compare it with the single name "patch".
    std::vector<std::string> OrbaNames() const
    {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(tmp_ / "root/.orba")) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }
    // Both contents are checked, since a new list beside an old kernel would be a mixed copy. A
    // ".new" or ".old" folder left behind would appear as a second name.
    void ExpectOldCopyKept() const
    {
        EXPECT_EQ("old kernel", ReadFile(Target() + "/zImage"));
        EXPECT_EQ("old list\n", ReadFile(Target() + "/checksum.orba"));
        EXPECT_EQ(std::vector<std::string>{"patch"}, OrbaNames()) << "no half-made sibling stays";
    }

    // Declared before cwd_, so the folder outlives the object that made it the current directory.
    TempDir tmp_;
    std::optional<testsupport::ScopedCwd> cwd_;
    std::vector<std::array<char, UPDT_PATCH_FILE_ROW>> rows_;
};

TEST_F(MigrationCopy, ReplacesThePreviousCopyWithTheFilesAndTheirOwnLines)
{
    ASSERT_EQ(0, Copy({"zImage", "rd.gz", "x;id>pwned"}));
    EXPECT_EQ((std::vector<std::string>{"checksum.orba", "rd.gz", "x;id>pwned", "zImage"}), TargetNames());
    EXPECT_EQ("new kernel", ReadFile(Target() + "/zImage"));
    EXPECT_EQ("odd name", ReadFile(Target() + "/x;id>pwned"));
    // Only the lines whose name field is the entry: not zImage.old, not the other case, not the header.
    EXPECT_EQ("1 10 zImage 12 400\n4 11 rd.gz 14 403\n5 8 x;id>pwned 9 404\n",
              ReadFile(Target() + "/checksum.orba"));
    EXPECT_EQ(ReadFile(Target() + "/checksum.orba"), ReadFile(Collected()));
    EXPECT_FALSE(fs::exists(tmp_ / "patch/pwned"));
    EXPECT_EQ(std::vector<std::string>{"patch"}, OrbaNames());
}

TEST_F(MigrationCopy, FirstCopyCreatesTheFolder)
{
    fs::remove_all(tmp_ / "root/.orba");
    ASSERT_EQ(0, Copy({"rd.gz"}));
    EXPECT_EQ((std::vector<std::string>{"checksum.orba", "rd.gz"}), TargetNames());
    struct stat st;
    ASSERT_EQ(0, stat(Target().c_str(), &st));
    // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0755.
    EXPECT_EQ(0755u, st.st_mode & 07777);
}

TEST_F(MigrationCopy, FailuresLeaveThePreviousCopyWhole)
{
    WriteFile(tmp_ / "patch/unlisted", "no checksum line");
    // In the first two lists zImage is good and comes first, so the failure arrives when part of
    // the work may already be done.
    const std::vector<std::vector<std::string>> failing = {
        {"zImage", "missing"},   // the second file cannot be copied
        {"zImage", "unlisted"},  // a file the patch's list does not cover
        {},                      // nothing to copy
    };
    for (const auto &names : failing) {
        EXPECT_EQ(-1, Copy(names)) << names.size() << " names";
        ExpectOldCopyKept();
    }
}

TEST_F(MigrationCopy, ACopyLeftAsideByAStoppedRunIsKeptWhenTheNextRunFails)
{
    // Stopped after the previous copy was put aside and before the new one took its place.
    fs::rename(Target(), Target() + ".old");
    // At this point the target is gone and ".old" is the one good copy left. The next run has to
    // bring it back before it clears leftovers, or its own failure would leave nothing.
    WriteFile(Target() + ".new/zImage", "half-way");
    EXPECT_EQ(-1, Copy({"zImage", "missing"}));
    ExpectOldCopyKept();
}

// "<target>.new" and "<target>.old" are removed before the copy; in their 1100 bytes a 1099-byte
// target's ".new" would be cut back to the target itself.
TEST_F(MigrationCopy, ATargetTooLongForItsSiblingsIsRefusedUntouched)
{
    std::string target = tmp_ / "root";
    // Each turn adds a slash and 200 characters, as a single name may have at most 255 bytes on
    // Linux. From 30 bytes, five turns give 1035 and the last name takes the remaining 63 after
    // its slash, which makes 1099. The loop stops at 898 or more, so that last name never exceeds
    // 200.
    while (target.size() + 201 < 1099) {
        target += "/" + std::string(200, 'd');
    }
    target += "/" + std::string(1099 - target.size() - 1, 'p');
    ASSERT_EQ(1099u, target.size());
    WriteFile(target + "/keep", "previous copy");
    const char rows[1][UPDT_PATCH_FILE_ROW] = {"zImage"};
    EXPECT_EQ(-1, UPDTMigrationCopy(target.c_str(), rows, 1, "checksum.orba", Collected().c_str()));
    EXPECT_EQ("previous copy", ReadFile(target + "/keep"));
}

TEST_F(MigrationCopy, EmptyListNeverMakesTheCollectedFile)
{
    testsupport::LogCapture log;
    ASSERT_EQ(-1, Copy({}));
    std::string text = log.Take();
    EXPECT_NE(std::string::npos, text.find(" fail to back up image to " + Target() + "\n")) << text;
    // symlink_status does not follow links, so even a dangling link at the name would count as
    // something made.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Collected())));
}

TEST_F(MigrationCopy, FolderTakesTheLinesOfTheFilesBelowIt)
{
    WriteFile(tmp_ / "patch/sas_fw_upgrade_tool/tool.sh", "tool");
    WriteFile(tmp_ / "patch/sas_fw_upgrade_tool/fw/image.bin", "firmware");
    // Shares its first letters with the folder but lies outside it, so its line must not be taken:
    // a match has to include the slash after the folder's name.
    WriteFile(tmp_ / "patch/sas_fw_upgrade_toolbox", "another file");
    WriteFile(tmp_ / "patch/checksum.orba",
              "1 10 zImage 12 400\n"
              "6 4 sas_fw_upgrade_tool/tool.sh 5 405\n"
              "7 12 sas_fw_upgrade_toolbox 13 406\n"
              "8 8 sas_fw_upgrade_tool/fw/image.bin 9 407\n");
    ASSERT_EQ(0, Copy({"zImage", "sas_fw_upgrade_tool"}));
    EXPECT_EQ("firmware", ReadFile(Target() + "/sas_fw_upgrade_tool/fw/image.bin"));
    // The folder's lines stand in the order of their paths, fw/image.bin before tool.sh, and not
    // in the order of the patch's list, which has tool.sh first.
    const std::string list = "1 10 zImage 12 400\n"
                             "8 8 sas_fw_upgrade_tool/fw/image.bin 9 407\n"
                             "6 4 sas_fw_upgrade_tool/tool.sh 5 405\n";
    EXPECT_EQ(list, ReadFile(Target() + "/checksum.orba"));

    // A folder the list says nothing about cannot be verified either: the copy made above stays.
    WriteFile(tmp_ / "patch/checksum.orba", "1 10 zImage 12 400\n7 12 sas_fw_upgrade_toolbox 13 406\n");
    EXPECT_EQ(-1, Copy({"zImage", "sas_fw_upgrade_tool"}));
    EXPECT_EQ(list, ReadFile(Target() + "/checksum.orba"));
}

TEST_F(MigrationCopy, CollectedFileIsMadeAnewNotWrittenThroughALink)
{
    WriteFile(tmp_ / "victim", "keep me\n");
    fs::create_symlink(tmp_ / "victim", Collected());
    ASSERT_EQ(0, Copy({"zImage"}));
    EXPECT_EQ("keep me\n", ReadFile(tmp_ / "victim"));
    // Asked without following links, because a link to victim would otherwise pass for a regular
    // file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Collected())));
    EXPECT_EQ("1 10 zImage 12 400\n", ReadFile(Collected()));
}

TEST(PgDumpScript, LinesEndWithABlankAndTheScriptRunsTheDumpBetweenStartAndStop)
{
    std::string script = gszUpdtPgDumpScript;
    EXPECT_EQ(431u, script.size());
    // Has to hold before the loop below: without a final newline find would return npos, nl + 1
    // would wrap to 0, and the loop would start over without end.
    ASSERT_EQ('\n', script.back());
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < script.size();) {
        size_t nl = script.find('\n', pos);
        lines.push_back(script.substr(pos, nl - pos));
        pos = nl + 1;
    }
    for (const std::string &line : lines) {
        EXPECT_EQ(' ', line.back()) << line;
    }
    // Guards the indexes below, since size() - 3 is unsigned and would wrap on a shorter list.
    ASSERT_LE(4u, lines.size());
    EXPECT_EQ("#!/bin/sh ", lines.front());
    EXPECT_EQ("${PGSQL_SCRIPT} start ", lines[lines.size() - 3]);
    // Finding the text at position 0 means the line begins with it; what follows is left open.
    EXPECT_EQ(0u, lines[lines.size() - 2].find("/usr/bin/pg_dumpall -U postgres --disable-triggers -f "
                                               "${PGDATA}/pgsql-32bit.sql > ${PGDATA}/pg_upgrade_dump.log 2>&1"));
    EXPECT_EQ("${PGSQL_SCRIPT} stop ", lines.back());
}

TEST(PgDumpScript, ChoosesTheStartScriptThatExists)
{
    // Run the script's choice with the service scripts replaced by the test's own.
    TempDir tmp;
    std::string script = gszUpdtPgDumpScript;
    const std::string kRcDir = "/usr/orba/etc.defaults/rc.sysv";
    for (size_t pos; std::string::npos != (pos = script.find(kRcDir));) {
        script.replace(pos, kRcDir.size(), tmp.path().string());
    }
    size_t start = script.find("if ");
    // The 4 takes in "fi \n" itself, so the cut ends after the closing line and the echo starts a
    // new one.
    size_t end = script.find("fi \n") + 4;
    std::string choice = script.substr(start, end - start) + "echo \"$PGSQL_SCRIPT\"\n";
    auto run = [&] {
        // The single quotes keep this outer shell from expanding $PGSQL_SCRIPT, so the inner one
        // does it after making the choice.
        std::string cmd = "sh -c '" + choice + "'";
        FILE *p = popen(cmd.c_str(), "r");
        char buf[512] = "";
        if (nullptr == fgets(buf, sizeof buf, p)) {
            buf[0] = '\0';
        }
        pclose(p);
        return std::string(buf);
    };
    // With neither script there the choice falls to pgsql.sh, and S20pgsql.sh is taken once it
    // exists. The newline is the one echo adds, which fgets keeps.
    EXPECT_EQ(tmp / "pgsql.sh\n", run());
    WriteFile(tmp / "S20pgsql.sh", "");
    EXPECT_EQ(tmp / "S20pgsql.sh\n", run());
}

TEST(PgDumpScript, WrittenOnlyAsANewFileWithMode0700)
{
    TempDir tmp;
    const std::string path = tmp / ".@DDPGDUMP.sh";
    // Under this umask a file created with 0700 would end up as 0500, so the expected mode shows
    // that it is set apart from the creation.
    mode_t old = umask(0277);  // the script must still be runnable
    ASSERT_EQ(0, UPDTPgDumpScriptWrite(path.c_str()));
    umask(old);
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_EQ(gszUpdtPgDumpScript, ReadFile(path));

    // Whatever already stands at the name (a file, a link, another user's folder) goes, never written
    // through or into, and the script is made anew.
    WriteFile(tmp / "victim", "keep me\n");
    const std::string link = tmp / "link.sh";
    fs::create_symlink(tmp / "victim", link);
    fs::create_symlink(tmp / "nowhere", tmp / "dangling.sh");
    const std::string folder = tmp / "folder.sh";
    fs::create_directory(folder);
    WriteFile(folder + "/theirs", "x");
    // The first entry is the script written above, so a second run over its own file is covered
    // too.
    for (const std::string &taken : {path, link, (tmp / "dangling.sh"), folder}) {
        ASSERT_EQ(0, UPDTPgDumpScriptWrite(taken.c_str())) << taken;
        ASSERT_EQ(0, lstat(taken.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode)) << taken;
        EXPECT_EQ(0700u, st.st_mode & 07777);
        EXPECT_EQ(gszUpdtPgDumpScript, ReadFile(taken));
    }
    EXPECT_EQ("keep me\n", ReadFile(tmp / "victim"));
    // Writing through the dangling link would have created this file.
    EXPECT_FALSE(fs::exists(tmp / "nowhere"));
    int nAside = 0;
    for (const auto &entry : fs::directory_iterator(tmp.path())) {
        // The folder is moved to a name with this prefix and not deleted, so its content must
        // still be there, in exactly one such folder.
        if (0 == entry.path().filename().string().rfind("folder.sh.aside.", 0)) {
            ++nAside;
            EXPECT_EQ("x", ReadFile(entry.path() / "theirs"));
        }
    }
    EXPECT_EQ(1, nAside);
}

}  // namespace
