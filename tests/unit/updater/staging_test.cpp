#include "updater/staging.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <vector>
#include <unistd.h>

#include "tests/unit/support/files.h"
#include "tests/unit/support/scoped_cwd.h"
#include "tests/unit/support/temp_dir.h"
#include "updater/updater.h"
#include "updater/updater_steps.h"

namespace {

TEST(StageHasRoom, ReserveMustFitBesideTheUnpackedSizes)
{
    struct Case {
        int64_t llTotal;
        uint64_t ullFree;
        int expected;
    };
    const Case cases[] = {
        {2000000, 2010239, 0},     // one KB short of the reserve
        {2000000, 2010240, 1},     // exactly the reserve left
        {2000000, 9000000000, 1},  // far more than 32 bits of KB
        {0, 9000000000, 0},        // sizes not stated
        {-5, 9000000000, 0},
        {INT64_MAX, UINT64_MAX, 0},  // a total the reserve would overflow
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.expected, UPDTStageHasRoom(c.llTotal, c.ullFree)) << c.llTotal << " KB in " << c.ullFree;
    }
}

TEST(StageProgress, ShareOfTheStatedSizeScaledToSeventy)
{
    struct Case {
        int64_t llWritten;
        int64_t llExtractKB;
        int expected;
    };
    const Case cases[] = {
        {2097152LL * 1024, 4194304, 35},  // half of a 4 GB archive
        {4194304LL * 1024, 4194304, 70},
        {1023, 100, 0},                  // under one KB written counts as nothing
        {99 * 1024, 100, 69},            // 99 % is 69.3: truncated
        {8192LL * 1024, 1024, 560},      // an archive larger than stated; the writer caps at 100
        {5000, 0, 0},                    // no stated size: no divisor
        {5000, -1, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.expected, UPDTStageProgress(c.llWritten, c.llExtractKB))
            << c.llWritten << " bytes of " << c.llExtractKB << " KB";
    }
}

TEST(RemoveUpgradeFiles, RemovesEveryStagedNameOfARelativeVolumeAndKeepsTheList)
{
    namespace fs = std::filesystem;
    testsupport::TempDir tmp;
    const char *const staged[] = {"OrbaUpgrade.tar", "OrbaUpgrade.tar.gz", "OrbaUpgradePackages/pkg.spk",
                                  "OrbaUpgradeIndexdb.txz", "OrbaUpgradeOrbahdpackImg.txz",
                                  "sas_fw_upgrade_tool/tool.sh"};
    for (const char *name : staged) {
        testsupport::WriteFile(tmp / (std::string("patch/vol/") + name), "staged");
    }
    testsupport::WriteFile(tmp / "patch/vol/checksum.orba", "list\n");
    // The volume named as on a command line "-r vol", from the patch folder.
    char szSaved[sizeof gszUpdVolume];
    snprintf(szSaved, sizeof szSaved, "%s", gszUpdVolume);
    snprintf(gszUpdVolume, sizeof gszUpdVolume, "%s", "vol");
    {
        testsupport::ScopedCwd cwd(tmp / "patch");
        ASSERT_TRUE(cwd.entered());
        UPDTRemoveUpgradeFiles();
    }
    snprintf(gszUpdVolume, sizeof gszUpdVolume, "%s", szSaved);

    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator(tmp / "patch/vol")) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(std::vector<std::string>{"checksum.orba"}, left);
}

}  // namespace
