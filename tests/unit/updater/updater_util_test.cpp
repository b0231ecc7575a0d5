/*
 * Checks how the version records of the installed system and of a patch are read, how the files of
 * a patch folder are listed and how a file is moved over another. The record tests write key files
 * into a temporary folder from a complete set of keys plus the changes of one case, so a case
 * differs from a good record only in the keys it names. Results come back as a return value and,
 * for the records, a separate error code. Where several failures share a code, the captured log
 * tells them apart.
 */
#include "updater/updater_util.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/unit/support/files.h"
#include "tests/unit/support/log_capture.h"
#include "tests/unit/support/temp_dir.h"

namespace {

using testsupport::LogCapture;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

using Keys = std::map<std::string, std::optional<std::string>>;  // nullopt: the key is left out

// Lays the changes over a copy of the base and writes one line per key. A key set to nullopt
// replaces the base value and is then skipped, so it vanishes from the text, whereas an empty
// string still writes the key with empty quotes. Cases need both, as absent and empty are
// different input.
std::string KeyText(const Keys &base, const Keys &changes)
{
    Keys keys = base;
    for (const auto &[key, value] : changes) {
        keys[key] = value;
    }
    std::string text;
    for (const auto &[key, value] : keys) {
        if (value) {
            text += key + "=\"" + *value + "\"\n";
        }
    }
    return text;
}

// The complete record, which gives version 701: 7 times 100 plus 1.
const Keys kSystemVersion = {
    {"majorversion", "7"}, {"minorversion", "1"}, {"buildphase", "2"}, {"productversion", "7.1"}, {"buildnumber", "42661"},
};
const Keys kSystemInfo = {{"unique", "orba_x86_64_jx3600"}, {"os_name", "OrbaOS"}};

// An err of -1 is the value the test sets beforehand, so it means the call left the code alone. A
// null szLog skips the log check, and the three fields after it are compared only when the call
// succeeds.
struct SystemCase {
    const char *szName;
    Keys info, version;  // changes to the keys above
    int result, err;
    const char *szLog;
    int nVersion;
    const char *szOsName;
    const char *szProductVersion;
};

// gtest finds this by the argument's type and prints the case name in failure messages in place of
// the bytes of the struct.
void PrintTo(const SystemCase &c, std::ostream *os) { *os << c.szName; }

class SystemInfo : public ::testing::TestWithParam<SystemCase> {};

TEST_P(SystemInfo, ReadsTheInstalledVersionRecord)
{
    const SystemCase &c = GetParam();
    TempDir root;
    // The reader is given a root folder and looks below its etc.defaults, so a temporary folder
    // can take the place of the real system.
    WriteFile(root / "etc.defaults/orbainfo.conf", KeyText(kSystemInfo, c.info));
    WriteFile(root / "etc.defaults/VERSION", KeyText(kSystemVersion, c.version));
    UPDT_SYS_INFO info{};
    int err = -1;
    LogCapture capture;
    ASSERT_EQ(c.result, UPDTGetSystemInfo(root.path().c_str(), &info, &err));
    std::string log = capture.Take();
    EXPECT_EQ(c.err, err);
    if (nullptr != c.szLog) {
        EXPECT_NE(std::string::npos, log.find(c.szLog)) << log;
    }
    if (0 == c.result) {
        EXPECT_EQ(c.nVersion, info.nVersion);
        EXPECT_STREQ(c.szOsName, info.szOsName);
        EXPECT_STREQ(c.szProductVersion, info.szProductVersion);
        EXPECT_STREQ("orba_x86_64_jx3600", info.szUnique);
    }
}

// The version is major times 100 plus minor modulo 100: 1 and 205 give 105, while 0 and 99 give
// 99, which is refused because 100 is the lowest that passes. A missing or empty os_name falls
// back to JXM and a missing productversion to empty text; neither is an error. A missing unique
// gives code 8, the faults in VERSION give 6. Five digits are too long for majorversion but pass
// for buildnumber, so the length limit depends on the key.
INSTANTIATE_TEST_SUITE_P(Records, SystemInfo, ::testing::Values(
    SystemCase{"complete", {}, {}, 0, -1, nullptr, 701, "OrbaOS", "7.1"},
    SystemCase{"os_name_absent", {{"os_name", std::nullopt}}, {}, 0, -1, nullptr, 701, "JXM", "7.1"},
    SystemCase{"os_name_empty", {{"os_name", ""}}, {}, 0, -1, nullptr, 701, "JXM", "7.1"},
    SystemCase{"product_version_absent", {}, {{"productversion", std::nullopt}}, 0, -1, nullptr, 701, "OrbaOS", ""},
    SystemCase{"version_100_passes", {}, {{"majorversion", "1"}, {"minorversion", "0"}}, 0, -1, nullptr, 100, "OrbaOS", "7.1"},
    SystemCase{"minor_taken_modulo_100", {}, {{"majorversion", "1"}, {"minorversion", "205"}}, 0, -1, nullptr, 105, "OrbaOS", "7.1"},
    SystemCase{"version_99_fails", {}, {{"majorversion", "0"}, {"minorversion", "99"}}, -1, 6, "bad buildnumber or version of system in", 0, "", ""},
    SystemCase{"build_number_0", {}, {{"buildnumber", "0"}}, -1, 6, "bad buildnumber or version of system in", 0, "", ""},
    SystemCase{"unique_absent", {{"unique", std::nullopt}}, {}, -1, 8, "fail to read company in", 0, "", ""},
    SystemCase{"major_absent", {}, {{"majorversion", std::nullopt}}, -1, 6, "fail to read major version in", 0, "", ""},
    SystemCase{"major_too_long", {}, {{"majorversion", "10000"}}, -1, 6, "fail to read major version in", 0, "", ""},
    SystemCase{"minor_absent", {}, {{"minorversion", std::nullopt}}, -1, 6, "fail to read minor version in", 0, "", ""},
    SystemCase{"buildphase_absent", {}, {{"buildphase", std::nullopt}}, -1, 6, "fail to read buildphase in", 0, "", ""},
    SystemCase{"buildnumber_absent", {}, {{"buildnumber", std::nullopt}}, -1, 6, "fail to read buildnumber in", 0, "", ""}));

TEST(SystemInfoOf, ConvertsNumbersBaseTen)
{
    TempDir root;
    WriteFile(root / "etc.defaults/orbainfo.conf", KeyText(kSystemInfo, {}));
    WriteFile(root / "etc.defaults/VERSION",
              KeyText(kSystemVersion, {{"majorversion", "07"}, {"minorversion", "08"}, {"buildphase", "beta"}}));
    UPDT_SYS_INFO info{};
    int err = -1;
    ASSERT_EQ(0, UPDTGetSystemInfo(root.path().c_str(), &info, &err));
    EXPECT_EQ(7, info.nMajor);
    EXPECT_EQ(8, info.nMinor);
    EXPECT_EQ(708, info.nVersion);
    EXPECT_EQ(0, info.nBuildPhase);
    EXPECT_EQ(42661, info.nBuildNumber);
}

// A root long enough that "<root>//etc.defaults/orbainfo.conf" does not fit its 128 bytes: cut
// short it would name "orbainfo.c", a file of anyone's choosing, whose keys must not pass for the
// system's. The VERSION path still fits.
TEST(SystemInfoOf, APathThatDoesNotFitIsNotCutShort)
{
    TempDir dir;
    std::string root = dir.path().string() + "/";
    // Pads the root to 102 characters. The 28 of the orbainfo.conf path make 130, too many for 127
    // and a terminator; cut there, 25 would remain, ending in orbainfo.c. The 22 of the VERSION
    // path make 124 and fit. The temporary folder's own path must not be longer than 102, as the
    // unsigned subtraction would wrap.
    root += std::string(102 - root.size(), 'r');
    // The decoy holds a complete set of keys, so a reader that cut the path short would succeed
    // and fail this test.
    WriteFile(root + "//etc.defaults/orbainfo.c", KeyText(kSystemInfo, {}));
    WriteFile(root + "//etc.defaults/VERSION", KeyText(kSystemVersion, {}));
    // sizeof counts the terminator of the literal, hence the minus one. The assertion makes sure
    // the path really is too long before the result is judged.
    ASSERT_LT(127u, root.size() + sizeof "//etc.defaults/orbainfo.conf" - 1);
    UPDT_SYS_INFO info{};
    int err = -1;
    EXPECT_EQ(-1, UPDTGetSystemInfo(root.c_str(), &info, &err));
    EXPECT_EQ(UPDT_ERR_SYSTEM_UNIQUE, err);
}

TEST(SystemInfoOf, RefusesNullArgumentsWithoutAnErrorCode)
{
    UPDT_SYS_INFO info{};
    UPDT_PATCH_INFO patch{};
    // A value that none of the calls would set by chance; finding it unchanged at the end covers
    // all five refusals at once.
    int err = 42;
    EXPECT_EQ(-1, UPDTGetSystemInfo(nullptr, &info, &err));
    EXPECT_EQ(-1, UPDTGetSystemInfo("/", nullptr, &err));
    EXPECT_EQ(-1, UPDTGetSystemInfo("/", &info, nullptr));
    EXPECT_EQ(-1, UPDTGetPatchInfo(nullptr, &patch, &err));
    EXPECT_EQ(-1, UPDTGetPatchInfo(".", nullptr, &err));
    EXPECT_EQ(42, err);
}

// The extractsize does not fit in 32 bits, so a reader that narrows the number is caught in
// StoresEveryField.
const Keys kPatchVersion = {
    {"unique", "orba_x86_64_jx3600"}, {"majorversion", "7"}, {"minorversion", "2"}, {"buildphase", "1"},
    {"productversion", "7.2"}, {"buildnumber", "64570"}, {"extractsize", "1234567890123"},
    {"packageextractsize", "2048"}, {"indexdbextractsize", "30"}, {"orbahdpackimgextractsize", "40"},
};

// szProductVersion has a default, so only the case that leaves out that key has to state another
// value.
struct PatchCase {
    const char *szName;
    Keys version;
    int result, err;
    const char *szLog;
    const char *szProductVersion = "7.2";
};

void PrintTo(const PatchCase &c, std::ostream *os) { *os << c.szName; }

class PatchInfo : public ::testing::TestWithParam<PatchCase> {};

TEST_P(PatchInfo, ReadsThePatchVersionRecord)
{
    const PatchCase &c = GetParam();
    TempDir dir;
    WriteFile(dir / "VERSION", KeyText(kPatchVersion, c.version));
    UPDT_PATCH_INFO info{};
    int err = -1;
    LogCapture capture;
    ASSERT_EQ(c.result, UPDTGetPatchInfo(dir.path().c_str(), &info, &err));
    std::string log = capture.Take();
    EXPECT_EQ(c.err, err);
    if (nullptr != c.szLog) {
        EXPECT_NE(std::string::npos, log.find(c.szLog)) << log;
    }
    if (0 == c.result) {
        EXPECT_STREQ(c.szProductVersion, info.szProductVersion);
    }
}

// A missing unique gives code 9 and the other faults 7, where the system record uses 8 and 6, so
// the code also says which record was bad. The message then names the key. A size of 16 digits is
// refused rather than cut, while the 13 digits of the base record pass.
INSTANTIATE_TEST_SUITE_P(Records, PatchInfo, ::testing::Values(
    PatchCase{"complete", {}, 0, -1, nullptr},
    PatchCase{"product_version_absent", {{"productversion", std::nullopt}}, 0, -1, nullptr, ""},
    PatchCase{"unique_absent", {{"unique", std::nullopt}}, -1, 9, nullptr},
    PatchCase{"major_absent", {{"majorversion", std::nullopt}}, -1, 7, "Fail to read new major version"},
    PatchCase{"minor_absent", {{"minorversion", std::nullopt}}, -1, 7, "Fail to read new minor version"},
    PatchCase{"buildphase_absent", {{"buildphase", std::nullopt}}, -1, 7, "Fail to read new build phase"},
    PatchCase{"buildnumber_absent", {{"buildnumber", std::nullopt}}, -1, 7, "Fail to read new build number"},
    PatchCase{"extractsize_absent", {{"extractsize", std::nullopt}}, -1, 7, "Fail to get patch size"},
    PatchCase{"package_size_absent", {{"packageextractsize", std::nullopt}}, -1, 7, "Fail to get package size"},
    PatchCase{"indexdb_size_absent", {{"indexdbextractsize", std::nullopt}}, -1, 7, "Fail to get indexdb size"},
    PatchCase{"hdpack_size_absent", {{"orbahdpackimgextractsize", std::nullopt}}, -1, 7, "Fail to get orbahdpack size"},
    PatchCase{"size_too_long", {{"extractsize", "1234567890123456"}}, -1, 7, "Fail to get patch size"},
    PatchCase{"version_99_fails", {{"majorversion", "0"}, {"minorversion", "99"}}, -1, 7, "bad buildnumber or version of patch in"},
    PatchCase{"build_number_0", {{"buildnumber", "0"}}, -1, 7, "bad buildnumber or version of patch in"}));

TEST(PatchInfoOf, StoresEveryField)
{
    TempDir dir;
    // The minor number is stored whole as 305, while only its last two digits enter the version: 7
    // times 100 plus 5 gives 705.
    WriteFile(dir / "VERSION", KeyText(kPatchVersion, {{"minorversion", "305"}}));
    UPDT_PATCH_INFO info{};
    int err = -1;
    ASSERT_EQ(0, UPDTGetPatchInfo(dir.path().c_str(), &info, &err));
    EXPECT_STREQ("orba_x86_64_jx3600", info.szUnique);
    EXPECT_STREQ("7.2", info.szProductVersion);
    EXPECT_EQ(7, info.nMajor);
    EXPECT_EQ(305, info.nMinor);
    EXPECT_EQ(1, info.nBuildPhase);
    EXPECT_EQ(64570, info.nBuildNumber);
    EXPECT_EQ(705, info.nVersion);
    EXPECT_EQ(1234567890123LL, info.llExtractSize);
    EXPECT_EQ(2048, info.llPackageExtractSize);
    EXPECT_EQ(30, info.llIndexdbExtractSize);
    EXPECT_EQ(40, info.llOrbahdpackImgExtractSize);
}

TEST(PatchInfoOf, NeedsANonEmptyOwnerReadableRegularFile)
{
    struct Case {
        const char *szName;
        void (*make)(const std::string &path);
    };
    // Each entry puts the path into one state that must be refused before any key is read. All
    // share code 7 with a bad record, so the message with the path is what sets them apart.
    const Case cases[] = {
        {"missing", [](const std::string &) {}},
        {"empty", [](const std::string &path) { WriteFile(path, ""); }},
        {"mode_0000",
         [](const std::string &path) {
             WriteFile(path, KeyText(kPatchVersion, {}));
             // The mode is taken away after the content is written, as the write needs it. A
             // privileged user can open such a file all the same, so there the refusal has to come
             // from the mode bits.
             chmod(path.c_str(), 0);
         }},
        {"directory", [](const std::string &path) { std::filesystem::create_directory(path); }},
    };
    for (const Case &c : cases) {
        TempDir dir;
        c.make(dir / "VERSION");
        UPDT_PATCH_INFO info{};
        int err = -1;
        LogCapture capture;
        EXPECT_EQ(-1, UPDTGetPatchInfo(dir.path().c_str(), &info, &err)) << c.szName;
        EXPECT_EQ(7, err) << c.szName;
        EXPECT_NE(std::string::npos, capture.Take().find("the file [" + (dir / "VERSION") + "]")) << c.szName;
    }
}

// Reads only the first count rows, since the rest of the array was not filled. The names are
// sorted because a folder is read in no fixed order.
std::vector<std::string> Listed(const char (*rows)[UPDT_PATCH_FILE_ROW], int count)
{
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        names.emplace_back(rows[i]);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ListPatchFiles, TakesRegularFilesButTheKnownOnesAndOnlyTheToolFolder)
{
    TempDir dir;
    // Of these 13 names only VERSION, rd.gz and zImage are expected back; the other ten are known
    // to the lister and left out.
    for (const char *name : {"hda1.tgz", "indexdb.txz", "orbahdpack_img.txz", "checksum.orba", "Orbalith.sig",
                             "updater_manutil", "createvolume", "SkipCheckPackingMatch", "RedBoot.msys", "configupdate",
                             "zImage", "rd.gz", "VERSION"}) {
        WriteFile(dir / name, "x");
    }
    std::filesystem::create_directory(dir / "sas_fw_upgrade_tool");
    // Of the three folders only sas_fw_upgrade_tool is taken, so being a folder is not enough and
    // the name decides.
    std::filesystem::create_directory(dir / "packages");
    std::filesystem::create_directory(dir / "hda1.tgz.d");
    // The link points to a file that is listed itself, yet the link is not, so an entry is judged
    // by its own type and not by that of its target.
    ASSERT_EQ(0, symlink("zImage", (dir / "zImage.link").c_str()));
    ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0600));

    char rows[32][UPDT_PATCH_FILE_ROW];
    int count = -1;
    // The size argument is in bytes for the whole array, not a number of rows.
    ASSERT_EQ(0, UPDTListPatchFiles(dir.path().c_str(), rows, sizeof(rows), &count));
    EXPECT_EQ((std::vector<std::string>{"VERSION", "rd.gz", "sas_fw_upgrade_tool", "zImage"}), Listed(rows, count));
}

TEST(ListPatchFiles, StopsWhenTheRowsAreFull)
{
    TempDir dir;
    for (int i = 0; i < 33; ++i) {
        WriteFile(dir / ("file" + std::to_string(i)), "x");
    }
    char rows[33][UPDT_PATCH_FILE_ROW];
    int count = -1;
    LogCapture capture;
    // The array has room for all 33 files, but the call is told of 8192 bytes, which hold 32 rows.
    // The next file gives -7, while the 32 rows already written stay valid and are counted. Which
    // file is left over depends on the folder's order, so only the number is checked.
    EXPECT_EQ(-7, UPDTListPatchFiles(dir.path().c_str(), rows, 8192, &count));
    EXPECT_NE(std::string::npos, capture.Take().find("not enough space for rgszPathInfo[][]"));
    EXPECT_EQ(32, count);
    EXPECT_EQ(32u, Listed(rows, count).size());

    EXPECT_EQ(0, UPDTListPatchFiles(dir.path().c_str(), rows, sizeof(rows), &count));
    // The count starts afresh on each call; added to the 32 from before it would be 65.
    EXPECT_EQ(33, count);
}

TEST(ListPatchFiles, NeverWritesPastAnArrayThatIsNotAWholeNumberOfRows)
{
    TempDir dir;
    WriteFile(dir / "zImage", "x");
    WriteFile(dir / "rd.gz", "x");
    // Room for one row and 44 bytes. The second file must be refused rather than written into the
    // partial row, so the number of rows has to be rounded down. The exact size on the heap lets a
    // memory checker see a write past the end.
    std::vector<char> buffer(UPDT_PATCH_FILE_ROW + 44);
    auto rows = reinterpret_cast<char (*)[UPDT_PATCH_FILE_ROW]>(buffer.data());
    int count = -1;
    EXPECT_EQ(-7, UPDTListPatchFiles(dir.path().c_str(), rows, static_cast<int>(buffer.size()), &count));
    EXPECT_EQ(1, count);
}

TEST(ListPatchFiles, RefusesBadArgumentsAndMissingFolders)
{
    TempDir dir;
    char rows[2][UPDT_PATCH_FILE_ROW];
    int count = 0;
    // Null pointers and a size of 0 give -1, while a folder that cannot be opened gives -5, so a
    // caller can tell misuse from a missing folder.
    EXPECT_EQ(-1, UPDTListPatchFiles(nullptr, rows, sizeof(rows), &count));
    EXPECT_EQ(-1, UPDTListPatchFiles(dir.path().c_str(), nullptr, sizeof(rows), &count));
    EXPECT_EQ(-1, UPDTListPatchFiles(dir.path().c_str(), rows, 0, &count));
    EXPECT_EQ(-1, UPDTListPatchFiles(dir.path().c_str(), rows, sizeof(rows), nullptr));
    LogCapture capture;
    EXPECT_EQ(-5, UPDTListPatchFiles((dir / "missing").c_str(), rows, sizeof(rows), &count));
    EXPECT_NE(std::string::npos, capture.Take().find("failed to open " + (dir / "missing") + " directory"));
}

TEST(MoveFile, MovesOverTheTargetAndReportsAFailedMove)
{
    TempDir dir;
    WriteFile(dir / "new.db", "new");
    WriteFile(dir / "installed.db", "old");
    EXPECT_EQ(0, UPDTMoveFile((dir / "new.db").c_str(), (dir / "installed.db").c_str()));
    EXPECT_EQ("new", ReadFile(dir / "installed.db"));
    // The source is gone after the first move, and that is what makes the second, identical call
    // fail.
    EXPECT_FALSE(std::filesystem::exists(dir / "new.db"));

    LogCapture capture;
    EXPECT_EQ(-1, UPDTMoveFile((dir / "new.db").c_str(), (dir / "installed.db").c_str()));
    EXPECT_NE(std::string::npos, capture.Take().find("mv " + (dir / "new.db") + " " + (dir / "installed.db") + " failed"));
    // A failed move must leave the installed file as it was.
    EXPECT_EQ("new", ReadFile(dir / "installed.db"));
}

}  // namespace
