/*
 * Runs UPDTGrubVersionRead on a fresh temporary folder for each table row and pins its three kinds
 * of answer: the number itself from 1 to 99, 0 when the key is there but its value is unusable,
 * and -1 when the key or the whole file is missing.
 */
#include "updater/factory_bios.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/unit/support/files.h"
#include "tests/unit/support/temp_dir.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

struct VersionCase {
    const char *name;
    const char *text;  // nullptr: no file at all
    int expected;
};

class GrubVersion : public testing::TestWithParam<VersionCase> {};

TEST_P(GrubVersion, ReadsOnlyVersionsFromOneTo99)
{
    TempDir dir;
    const std::string path = dir / "GRUB_VER";
    // With a null text nothing is written, so the path names a file that does not exist.
    if (nullptr != GetParam().text) {
        WriteFile(path, GetParam().text);
    }
    EXPECT_EQ(GetParam().expected, UPDTGrubVersionRead(path.c_str()));
}

// "08" must give 8, which a reader that takes a leading zero for octal would not. VERSION is the
// tail of GRUB_VERSION and still counts as an absent key.
INSTANTIATE_TEST_SUITE_P(
    Factory, GrubVersion,
    testing::Values(VersionCase{"lowest", "GRUB_VERSION=\"1\"\n", 1},
                    VersionCase{"highest", "GRUB_VERSION=99\n", 99},
                    VersionCase{"leading_zero_is_decimal", "GRUB_VERSION=\"08\"\n", 8},
                    VersionCase{"among_other_keys", "GRUB_NAME=x\nGRUB_VERSION=\"12\"\nOTHER=3\n", 12},
                    VersionCase{"zero", "GRUB_VERSION=\"0\"\n", 0},
                    VersionCase{"hundred", "GRUB_VERSION=\"100\"\n", 0},
                    VersionCase{"negative", "GRUB_VERSION=\"-4\"\n", 0},
                    VersionCase{"not_a_number", "GRUB_VERSION=\"beta\"\n", 0},
                    VersionCase{"overflow", "GRUB_VERSION=\"99999999999999999999\"\n", 0},
                    VersionCase{"empty_value", "GRUB_VERSION=\"\"\n", 0},
                    VersionCase{"key_absent", "VERSION=\"4\"\n", -1},
                    VersionCase{"no_file", nullptr, -1}),
    [](const testing::TestParamInfo<VersionCase> &info) { return std::string(info.param.name); });

}  // namespace
