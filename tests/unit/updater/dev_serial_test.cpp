// The device serial readers on fixture files: what a kernel or chassis file yields, and that an empty
// or cut serial never comes back as success.
#include "core/dev_serial.h"
#include "core/dev_serial_ha.h"
#include "core/error.h"
#include "core/ha_route.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/unit/support/files.h"
#include "tests/unit/support/log_capture.h"
#include "tests/unit/support/temp_dir.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// content is a std::string so that a row can hold a NUL inside the file. A row that fails needs
// cbBuf below 64, because the test then looks at the byte just past it in its 64-byte buffer.
struct KernelCase {
    const char *name;
    std::string content;
    int cbBuf;
    int result;
    const char *serial;  // on success
    int code;            // error state on failure
};

class KernelSerial : public ::testing::TestWithParam<KernelCase> {};

TEST_P(KernelSerial, ReadsOneLineOfTheKernelFile)
{
    const KernelCase &c = GetParam();
    TempDir dir;
    WriteFile(dir / "orba_serial", c.content);
    char buf[64];
    // Filled with a known letter, so that both the clearing of the caller's bytes and a write
    // beyond them can be seen.
    memset(buf, 'x', sizeof buf);
    // Cleared first, so that the code checked on failure comes from this call and not from an
    // earlier row.
    OLIBCErrSet(0, "", 0);
    ASSERT_EQ(c.result, ORBADevSerialFileRead((dir / "orba_serial").c_str(), buf, c.cbBuf));
    if (0 == c.result) {
        EXPECT_STREQ(c.serial, buf);
    } else {
        // On failure the caller's whole buffer is zeroed, so a caller that ignores the result
        // finds an empty string and no part of a serial.
        EXPECT_EQ(c.code, OLIBCErrGet());
        EXPECT_EQ(std::string(static_cast<size_t>(c.cbBuf), '\0'), std::string(buf, static_cast<size_t>(c.cbBuf)));
        EXPECT_EQ('x', buf[c.cbBuf]);  // nothing past the caller's size
    }
}

// The serial needs room for its terminator: ten characters fit in 11 bytes and are refused at 10,
// never cut. The limit of 35 is separate and does cut, as 40 characters come back as 35 although
// the buffer has 64 bytes. One trailing newline is dropped, so "AB\n\n" keeps its second. Text
// stops at the first NUL, and when nothing stands before it the serial counts as not found. The
// explicit lengths 9 and 6 keep the NULs in the strings.
INSTANTIATE_TEST_SUITE_P(
    Files, KernelSerial,
    ::testing::Values(KernelCase{"newline", "1930LWN123\n", 36, 0, "1930LWN123", 0},
                      KernelCase{"no_newline", "1930LWN123", 36, 0, "1930LWN123", 0},
                      KernelCase{"one_newline_dropped", "AB\n\n", 36, 0, "AB\n", 0},
                      KernelCase{"just_fits", "1930LWN123\n", 11, 0, "1930LWN123", 0},
                      KernelCase{"one_short", "1930LWN123\n", 10, -1, nullptr, OLIBC_ERR_BAD_PARAMETER},
                      KernelCase{"too_small", "1930LWN123\n", 8, -1, nullptr, OLIBC_ERR_BAD_PARAMETER},
                      KernelCase{"at_most_35", std::string(40, 'S'), 64, 0, "SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS", 0},
                      KernelCase{"empty", "", 36, -1, nullptr, OLIBC_ERR_NOT_FOUND},
                      KernelCase{"newline_only", "\n", 36, -1, nullptr, OLIBC_ERR_NOT_FOUND},
                      KernelCase{"nul_first", std::string("\0SERIAL1\n", 9), 36, -1, nullptr, OLIBC_ERR_NOT_FOUND},
                      KernelCase{"text_ends_at_nul", std::string("AB\0CD\n", 6), 36, 0, "AB", 0}),
    [](const auto &info) { return std::string(info.param.name); });

// The error code is read once after the four bad calls, so it speaks for the last of them, the
// zero size. A missing file gives a different code, which tells it apart from a bad argument.
TEST(KernelSerialArgs, RefusesBadArgumentsAndMissingFiles)
{
    char buf[36];
    EXPECT_EQ(-1, ORBADevSerialNumberGet(buf, sizeof buf, 2));
    EXPECT_EQ(-1, ORBADevSerialNumberGet(buf, sizeof buf, -1));
    EXPECT_EQ(-1, ORBADevSerialNumberGet(nullptr, 36, 0));
    EXPECT_EQ(-1, ORBADevSerialNumberGet(buf, 0, 0));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    TempDir dir;
    EXPECT_EQ(-1, ORBADevSerialFileRead((dir / "absent").c_str(), buf, sizeof buf));
    EXPECT_EQ(OLIBC_ERR_OPEN, OLIBCErrGet());
}

// Failing rows check just the result; what the buffer then holds is left open.
struct ChassisCase {
    const char *name;
    const char *content;
    int cbBuf;
    int result;
    const char *serial;
};

class ChassisSerial : public ::testing::TestWithParam<ChassisCase> {};

// Blanks, tabs and the carriage return go from both ends, while quotes stay as they are.
TEST_P(ChassisSerial, TakesTheTrimmedFirstLine)
{
    const ChassisCase &c = GetParam();
    TempDir dir;
    WriteFile(dir / "chassis", c.content);
    char buf[64] = "untouched";
    ASSERT_EQ(c.result, ORBADevChassisSerialFileRead((dir / "chassis").c_str(), buf, c.cbBuf));
    if (0 == c.result) {
        EXPECT_STREQ(c.serial, buf);
    }
}

// Unlike the kernel serial, a chassis serial too long for the buffer is cut and still succeeds: 4
// bytes hold "QV1" and the terminator. A line of blanks is empty once trimmed, and so fails like
// an empty file.
INSTANTIATE_TEST_SUITE_P(
    Files, ChassisSerial,
    ::testing::Values(ChassisCase{"blanks_around", "  \tQV12345 \r\n", 36, 0, "QV12345"},
                      ChassisCase{"first_line_only", "QV1\nQV2\n", 36, 0, "QV1"},
                      ChassisCase{"quotes_are_kept", "\"QV1\"\n", 36, 0, "\"QV1\""},
                      ChassisCase{"cut_to_the_buffer", "QV12345\n", 4, 0, "QV1"},
                      ChassisCase{"empty", "", 36, -1, nullptr},
                      ChassisCase{"blank_line", "   \n", 36, -1, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// The chassis file lies in /tmp, where anyone may plant a name.
TEST(ChassisSerialPlanted, OnlyRootsRegularFileCounts)
{
    TempDir dir;
    char buf[36];
    WriteFile(dir / "real", "QV1\n");
    // The link leads to a file with a good serial, so a refusal can only come from its being a
    // link.
    ASSERT_EQ(0, symlink((dir / "real").c_str(), (dir / "link").c_str()));
    EXPECT_EQ(-1, ORBADevChassisSerialFileRead((dir / "link").c_str(), buf, sizeof buf));
    EXPECT_EQ(OLIBC_ERR_OPEN, OLIBCErrGet());
    ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0644));  // no writer: an open that waited would hang here
    EXPECT_EQ(-1, ORBADevChassisSerialFileRead((dir / "fifo").c_str(), buf, sizeof buf));
    // Giving a file away takes root, so this step is left out for other users. The file keeps its
    // good content and gets another owner, and must be refused even when root is the reader.
    if (0 == geteuid()) {
        ASSERT_EQ(0, chown((dir / "real").c_str(), 65534, 65534));
        EXPECT_EQ(-1, ORBADevChassisSerialFileRead((dir / "real").c_str(), buf, sizeof buf));
    }
}

// The route's callbacks take no context argument, so the test steers and watches them through
// these globals. gCustomAsked starts at -1, a value the test does not expect, so that a 1 shows
// the callback really ran.
int gRunning = 0;
int gCustomAsked = -1;
int Running() { return gRunning; }
int PairSerial(int custom, char *buf, int cbBuf)
{
    gCustomAsked = custom;
    snprintf(buf, static_cast<size_t>(cbBuf), "%s", "PAIRSN01");
    return 0;
}

// While HA runs the pair's custom serial is the answer, whatever the kernel holds.
TEST(HaAwareSerial, TakesThePairsCustomSerialWhileHaRuns)
{
    static const OLIBC_HA_ROUTE route = {Running, PairSerial};
    // The route is shared by the whole process, so the former one is kept and put back at the end.
    // The checks between are EXPECTs, which do not leave the test early and skip that. The route
    // is static because it is registered by address.
    const OLIBC_HA_ROUTE *previous = OLIBCHaRouteRegister(&route);
    gRunning = 1;
    char buf[36] = "";
    EXPECT_EQ(0, ORBADevSerialReaderHaAware(buf, sizeof buf));
    EXPECT_STREQ("PAIRSN01", buf);
    EXPECT_EQ(1, gCustomAsked);
    OLIBCHaRouteRegister(previous);
}

}  // namespace
