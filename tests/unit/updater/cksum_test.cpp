/*
 * These tests cover the checksum of a boot folder from the bottom up: the quick sum over four
 * bytes of one file, the splitting of a list's data and header lines, the reader that hands those
 * lines out, and the check of a folder against its checksum.orba. A data line carries CRC, size,
 * name, position field and quick sum; the header line carries three totals to compare with what
 * was added up from the lines. Table rows hold the inputs and expected values, and fixture files
 * lie in a TempDir made by each test. The folder checks here feed lists that must be refused, so
 * they expect error codes.
 */
#include "updater/cksum/cksum_check_dir.h"
#include "updater/cksum/cksum_list.h"

#include "updater/boot_checksum.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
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

struct QuickSumCase {
    const char *szName;
    std::string content;
    int64_t llPositionIn;  // the list's field: position plus size
    int result;
    // Compared only when result is CKSUM_OK; the failing rows just fill them with zeros.
    int64_t llPosition, llSum, llSize;
};

// GoogleTest finds this by name and prints the row with it; without it a failure would show the
// struct as raw bytes.
void PrintTo(const QuickSumCase &c, std::ostream *os) { *os << c.szName; }

class QuickSum : public ::testing::TestWithParam<QuickSumCase> {};

TEST_P(QuickSum, SumsFourBytesAroundTheListedPosition)
{
    const QuickSumCase &c = GetParam();
    TempDir dir;
    WriteFile(dir / "f", c.content);
    // llPosition goes in as the list's field and comes back as the offset really summed. The -1 in
    // the other two shows up if a successful call leaves them unset.
    int64_t llPosition = c.llPositionIn, llSum = -1, llSize = -1;
    ASSERT_EQ(c.result, CksumQuickSum((dir / "f").c_str(), &llPosition, &llSum, &llSize));
    if (CKSUM_OK == c.result) {
        EXPECT_EQ(c.llPosition, llPosition);
        EXPECT_EQ(c.llSum, llSum);
        EXPECT_EQ(c.llSize, llSize);
    }
}

// The offset is the field minus the file's size, moved so that four bytes fit. With 8 bytes and
// field 14 the offset is 6; 6 + 4 passes the end, so it steps back four to 2 and sums C to F. With
// 5 bytes and offset 3, stepping back four would give -1, so the last four from offset 1 are
// taken. Files under four bytes are summed whole from 0, and an empty one has the fixed sum 2767.
// Field 7 with size 8 would give offset -1 and is refused as a bad position.
INSTANTIATE_TEST_SUITE_P(Files, QuickSum, ::testing::Values(
    QuickSumCase{"two_bytes_sum_both", std::string("\x01\x02", 2), 2 + 1, 0, 0, 3, 2},
    QuickSumCase{"empty_file", "", 5, 0, 0, 2767, 0},
    QuickSumCase{"inside_keeps_position", "ABCDEFGH", 8 + 2, 0, 2, 'C' + 'D' + 'E' + 'F', 8},
    QuickSumCase{"near_end_steps_back_four", "ABCDEFGH", 8 + 6, 0, 2, 'C' + 'D' + 'E' + 'F', 8},
    QuickSumCase{"near_start_takes_last_four", "abcde", 5 + 3, 0, 1, 'b' + 'c' + 'd' + 'e', 5},
    QuickSumCase{"short_file_from_start", "abc", 3 + 1, 0, 0, 'a' + 'b' + 'c', 3},
    QuickSumCase{"bytes_are_unsigned", "\xff\xff\xff\xff\xff", 5 + 0, 0, 0, 1020, 5},
    QuickSumCase{"position_field_below_size", "ABCDEFGH", 7, CKSUM_ERR_POSITION, 0, 0, 0},
    QuickSumCase{"position_beyond_the_end", "ABCDEFGH", 8 + 100, CKSUM_ERR_READ, 0, 0, 0}));

// A position of -1 on entry asks for a random one, unlike other values, which are read as position
// plus size. Repeating it 50 times samples the range 0 to 996, the last offset with four bytes
// left in a 1000-byte file; with equal bytes the sum is 4 * 'a' wherever it lands.
TEST(QuickSumOf, ARandomPositionLiesInsideTheFile)
{
    TempDir dir;
    WriteFile(dir / "f", std::string(1000, 'a'));
    for (int i = 0; i < 50; ++i) {
        int64_t llPosition = -1, llSum = 0, llSize = 0;
        ASSERT_EQ(0, CksumQuickSum((dir / "f").c_str(), &llPosition, &llSum, &llSize));
        EXPECT_LE(0, llPosition);
        EXPECT_GE(1000 - 4, llPosition);
        EXPECT_EQ(4 * 'a', llSum);
        EXPECT_EQ(1000, llSize);
    }
}

TEST(QuickSumOf, SpecialFilesHaveFixedValuesAndLinksAreNotFollowed)
{
    TempDir dir;
    // The FIFO has no writer, so a quick sum that opened it for a blocking read would hang the
    // test here.
    ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0600));
    // The target does not exist, so a call that followed the link would fail instead of returning
    // its values.
    ASSERT_EQ(0, symlink("abcdef", (dir / "link").c_str()));
    struct Expect {
        std::string path;
        int64_t llPositionIn, llPosition, llSum, llSize;
    };
    // The 999 for the FIFO and the device must not affect the answer: both come back with a
    // position of their own. The link's field is split like a regular file's, 10 - 6 = 4.
    const Expect expected[] = {
        {dir / "fifo", 999, 51, 1824, 0},
        {"/dev/null", 999, 130, 1814, 0},
        {dir / "link", 6 + 4, 4, 4, 6},  // size: the length of the target's name
    };
    for (const Expect &e : expected) {
        int64_t llPosition = e.llPositionIn, llSum = -1, llSize = -1;
        ASSERT_EQ(0, CksumQuickSum(e.path.c_str(), &llPosition, &llSum, &llSize)) << e.path;
        EXPECT_EQ(e.llPosition, llPosition) << e.path;
        EXPECT_EQ(e.llSum, llSum) << e.path;
        EXPECT_EQ(e.llSize, llSize) << e.path;
    }
    int64_t llPosition = 0, llSum = 0, llSize = 0;
    EXPECT_EQ(CKSUM_ERR_LSTAT, CksumQuickSum((dir / "missing").c_str(), &llPosition, &llSum, &llSize));
}

// blNamed tells that the line reached a name, blComplete that the position and sum followed it as
// well. Fields that the line does not reach are expected as empty strings, not as leftovers.
struct DataLineCase {
    const char *szLine;
    bool blNamed, blComplete;
    const char *szCrc, *szSize, *szName, *szPosition, *szSum;
};

// Cut to 40 characters, since one row's line is over 250 characters long.
void PrintTo(const DataLineCase &c, std::ostream *os) { *os << '"' << std::string(c.szLine).substr(0, 40) << '"'; }

class ListDataLine : public ::testing::TestWithParam<DataLineCase> {};

TEST_P(ListDataLine, SplitsFieldsAtBlanksAndAtTheirLimits)
{
    const DataLineCase &c = GetParam();
    cksum::DataLine line;
    cksum::ParseDataLine(c.szLine, line);
    EXPECT_EQ(c.blNamed, line.blNamed);
    EXPECT_EQ(c.blComplete, line.blComplete);
    EXPECT_STREQ(c.szCrc, line.szCrc);
    EXPECT_STREQ(c.szSize, line.szSize);
    EXPECT_STREQ(c.szName, line.szName);
    EXPECT_STREQ(c.szPosition, line.szPosition);
    EXPECT_STREQ(c.szSum, line.szSum);
}

// The rows keep bare pointers into these strings, so they must live as long as the tests. The
// other two are built from kLongName and must stay below it, because initialisation follows the
// order in the file. The name is 258 characters, three over the limit of 255.
const std::string kLongName = std::string(255, 'n') + "xyz";
const std::string kLongNameCut = kLongName.substr(0, 255);
const std::string kLongNameLine = "1 2 " + kLongName + " 9\n";

INSTANTIATE_TEST_SUITE_P(Lines, ListDataLine, ::testing::Values(
    DataLineCase{"3735928559 1024 zImage 1500 412\n", true, true, "3735928559", "1024", "zImage", "1500", "412"},
    DataLineCase{" \t1 2\tname 3 4", true, true, "1", "2", "name", "3", "4"},
    DataLineCase{"1 2 name\n", true, false, "1", "2", "name", "", ""},
    DataLineCase{"1 2\n", false, false, "1", "2", "", "", ""},
    // A field over its limit is cut, and its rest becomes the next field.
    DataLineCase{"1234567890123456 2 n 3\n", true, true, "123456789012345", "6", "2", "n", "3"},
    DataLineCase{kLongNameLine.c_str(), true, true, "1", "2", kLongNameCut.c_str(), "xyz", "9"}));

// Parsing and matching are separate steps: a wrong magic word still parses when three totals
// follow it, and is turned down only by Matches. A line with two totals does not parse at all.
TEST(ListHeaderLine, NeedsTheMagicAndThreeTotals)
{
    cksum::Totals totals;
    ASSERT_TRUE(cksum::Totals::Add(totals.llSizes, 10));
    ASSERT_TRUE(cksum::Totals::Add(totals.llPositions, 20));
    ASSERT_TRUE(cksum::Totals::Add(totals.llSums, 30));
    struct Case {
        const char *szLine;
        bool blParsed, blMatches;
    };
    const Case cases[] = {
        {"#Orbacksum 10 20 30\n", true, true},
        {"# \tOrbacksum 10 20 30", true, true},
        {"#Orbacksum 10 21 30\n", true, false},
        {"#orbacksum 10 20 30\n", true, false},
        {"#Orbacksumx 10 20 30\n", true, false},
        {"#Orbacksum 10 20\n", false, false},
    };
    for (const Case &c : cases) {
        cksum::HeaderLine header;
        EXPECT_EQ(c.blParsed, cksum::ParseHeaderLine(c.szLine, header)) << c.szLine;
        // A header that did not parse has no values worth comparing, so Matches is asked only
        // after success.
        if (c.blParsed) {
            EXPECT_EQ(c.blMatches, totals.Matches(header)) << c.szLine;
        }
    }
    // INT64_MAX - 1 has room for 1 more, so adding 2 would overflow; Add reports that by returning
    // false instead of wrapping the total.
    int64_t llTotal = INT64_MAX - 1;
    EXPECT_FALSE(cksum::Totals::Add(llTotal, 2));
}

// The install picks a boot file's lines out of the patch's list and the check reads the list that
// makes: both must see the same lines, however long. zImage's line is padded with blanks to a length;
// the tail, when there is one, ends the line and starts at a column where a reader of 512-byte pieces
// would begin a new line with it.
struct LongLineCase {
    size_t cchLine;  // without the newline
    const char *szTail;
};

void PrintTo(const LongLineCase &c, std::ostream *os) { *os << c.cchLine << (c.szTail ? " with a tail" : ""); }

class LongListLine : public ::testing::TestWithParam<LongLineCase> {};

TEST_P(LongListLine, IsOneLineToTheCheckAndToTheInstall)
{
    const LongLineCase &c = GetParam();
    std::string zimage = "1234 80 zImage 80 200";
    std::string tail = nullptr == c.szTail ? "" : c.szTail;
    // The lengths are unsigned, so a line shorter than its text would wrap the padding count below
    // to a huge number.
    ASSERT_LE(zimage.size() + tail.size(), c.cchLine);
    zimage += std::string(c.cchLine - zimage.size() - tail.size(), ' ') + tail + "\n";
    const std::string rd = "5678 90 rd.gz 90 100\n";
    // The totals are those of the two lines: 80 + 90 for the sizes, the same for the positions,
    // 200 + 100 for the sums.
    std::string list = zimage + rd + "#Orbacksum 170 170 300\n";

    // The stream reads straight from the string's own memory, so list must stay unchanged until
    // fclose.
    FILE *fp = fmemopen(list.data(), list.size(), "r");
    ASSERT_NE(nullptr, fp);
    {
        // The reader only borrows the stream: it goes out of scope before the test closes fp
        // itself.
        cksum::ListReader reader{fp};
        EXPECT_EQ(cksum::LineKind::Data, reader.Next());
        EXPECT_EQ(zimage, reader.Line());
        cksum::DataLine fields;
        cksum::ParseDataLine(reader.Line(), fields);
        // A tail is text after the fifth field, so the line still counts as complete with its name
        // intact.
        EXPECT_TRUE(fields.blComplete);
        EXPECT_STREQ("zImage", fields.szName);
        EXPECT_FALSE(reader.AtEnd());
        EXPECT_EQ(cksum::LineKind::Data, reader.Next());
        EXPECT_EQ(rd, reader.Line());
        // The tail also starts with the header's magic, so a reader that split the long line would
        // report a header too early, before rd.gz.
        EXPECT_EQ(cksum::LineKind::Header, reader.Next());
        EXPECT_EQ(cksum::LineKind::End, reader.Next());
    }
    fclose(fp);

    TempDir dir;
    WriteFile(dir / "checksum.orba", list);
    EXPECT_EQ(1, UPDTChecksumLinesAppend((dir / "checksum.orba").c_str(), "zImage", (dir / "picked").c_str()));
    // Both calls write to the same file, so the second must add its line behind the first and not
    // replace it. The lines come out unchanged, padding and tail included.
    EXPECT_EQ(1, UPDTChecksumLinesAppend((dir / "checksum.orba").c_str(), "rd.gz", (dir / "picked").c_str()));
    EXPECT_EQ(zimage + rd, ReadFile(dir / "picked"));
}

// A 512-byte buffer takes 511 characters at a time. The tail is 22 characters long, so it starts
// at offset 511 or 1022, exactly where the second or third such piece would begin.
INSTANTIATE_TEST_SUITE_P(Lengths, LongListLine, ::testing::Values(
    LongLineCase{510, nullptr},
    LongLineCase{511, nullptr},  // with its newline, one byte more than a 511-character piece
    LongLineCase{512, nullptr},
    LongLineCase{513, nullptr},
    LongLineCase{5000, nullptr},
    LongLineCase{511 + 22, "#Orbacksum 80 80 200 x"},
    LongLineCase{1022 + 22, "#Orbacksum 80 80 200 x"}));

// AtEnd is true after a line that stopped at the end of the file without a newline, and false in
// the test above, where the newline was there. Past the end, Line gives an empty string, not the
// last line again.
TEST(ListReaderEnd, TellsALastLineWithoutItsNewline)
{
    std::string list = std::string(700, ' ') + "1 2 n 3 4";
    FILE *fp = fmemopen(list.data(), list.size(), "r");
    ASSERT_NE(nullptr, fp);
    {
        cksum::ListReader reader{fp};
        EXPECT_EQ(cksum::LineKind::Data, reader.Next());
        EXPECT_EQ(list, reader.Line());
        EXPECT_TRUE(reader.AtEnd());
        EXPECT_EQ(cksum::LineKind::End, reader.Next());
        EXPECT_STREQ("", reader.Line());
    }
    fclose(fp);
}

// Lists that fail before any file is summed, so nothing is written to the shared temporary file.
struct RefusedListCase {
    const char *szName;
    const char *szList;  // nullptr: no list at all
    int result;
    const char *szLog;
};

void PrintTo(const RefusedListCase &c, std::ostream *os) { *os << c.szName; }

class RefusedList : public ::testing::TestWithParam<RefusedListCase> {};

// The full check, with either value of its second argument, and the check from the device must
// refuse a list with the same code, so each row runs all three. The log is taken once, after the
// last call.
TEST_P(RefusedList, FailsBeforeSummingAnyFile)
{
    const RefusedListCase &c = GetParam();
    TempDir root;
    const std::string dir = root / "bootmnt";
    WriteFile(dir + "/zImage", "kernel");
    // The sibling's file and the secret exist, so their rows can fail only because the path leaves
    // the folder, not because the file is missing.
    WriteFile(root / "bootmnt2/zImage", "kernel");
    WriteFile(root / "secret", "x");
    if (nullptr != c.szList) {
        WriteFile(dir + "/checksum.orba", c.szList);
    }
    LogCapture capture;
    EXPECT_EQ(c.result, CksumCheckDir(dir.c_str(), 0));
    EXPECT_EQ(c.result, CksumCheckDir(dir.c_str(), 1));
    EXPECT_EQ(c.result, CksumCheckDirFromDevice(dir.c_str()));
    std::string log = capture.Take();
    if (nullptr != c.szLog) {
        EXPECT_NE(std::string::npos, log.find(c.szLog)) << log;
    }
}

// A header of three zeros equals the totals of a list with no data lines, yet the list is still
// refused: without a listed file nothing has been checked.
INSTANTIATE_TEST_SUITE_P(Lists, RefusedList, ::testing::Values(
    RefusedListCase{"no_list", nullptr, CKSUM_ERR_OPEN, nullptr},
    RefusedListCase{"header_only", "#Orbacksum 0 0 0\n", CKSUM_ERR_MISMATCH, nullptr},
    RefusedListCase{"empty_list", "", CKSUM_ERR_MISMATCH, nullptr},
    RefusedListCase{"empty_line", "\n#Orbacksum 0 0 0\n", CKSUM_ERR_MISMATCH, nullptr},
    RefusedListCase{"two_fields", "1 6\n", CKSUM_ERR_MISMATCH, nullptr},
    RefusedListCase{"no_quick_sum", "1 6 zImage\n", CKSUM_ERR_MISMATCH, nullptr},
    RefusedListCase{"missing_file", "1 6 vmlinux 6 400\n", CKSUM_ERR_MISMATCH, "Failed to get realpath["},
    RefusedListCase{"leaves_the_folder", "1 1 ../secret 1 120\n", CKSUM_ERR_MISMATCH,
                    "Realpath is not compatible with input path"},
    // Shares the folder's name as a prefix, but is a sibling folder.
    RefusedListCase{"sibling_folder", "1 6 ../bootmnt2/zImage 6 400\n", CKSUM_ERR_MISMATCH,
                    "Realpath is not compatible with input path"}));

// A list that is no regular file is not read: a FIFO with no writer would hold the open for good, a
// zero device would be one endless line. (The test keeps the FIFO open for writing and puts a line
// in it, so that a reader of it gets that far without waiting.)
TEST(CheckDirList, MustBeARegularFile)
{
    TempDir root;
    const std::string dir = root / "bootmnt";
    WriteFile(dir + "/zImage", "kernel");
    const std::string list = dir + "/checksum.orba";
    ASSERT_EQ(0, mkfifo(list.c_str(), 0600));
    // On Linux, opening a FIFO for reading and writing succeeds without a peer, while a write-only
    // O_NONBLOCK open fails when there is no reader. The descriptor stays open across the check,
    // because the byte in the pipe is lost once the last end closes.
    int fdWriter = open(list.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_LE(0, fdWriter);
    ASSERT_EQ(1, write(fdWriter, "\n", 1));
    EXPECT_EQ(CKSUM_ERR_OPEN, CksumCheckDir(dir.c_str(), 0));
    close(fdWriter);

    const std::string folderDir = root / "efi";
    ASSERT_EQ(0, mkdir(folderDir.c_str(), 0700));
    // A folder can be opened for reading, so a successful open alone does not prove that the list
    // is a regular file.
    ASSERT_EQ(0, mkdir((folderDir + "/checksum.orba").c_str(), 0700));
    EXPECT_EQ(CKSUM_ERR_OPEN, CksumCheckDir(folderDir.c_str(), 0));
}

// An empty or null folder gets CKSUM_ERR_NO_DIR, not the CKSUM_ERR_OPEN that a folder without a
// list gives.
TEST(CheckDirDefault, NeedsAFolder)
{
    EXPECT_EQ(CKSUM_ERR_NO_DIR, CksumCheckDirDefault(""));
    EXPECT_EQ(CKSUM_ERR_NO_DIR, CksumCheckDirDefault(nullptr));
    EXPECT_EQ(CKSUM_ERR_NO_DIR, CksumCheckDirFromDevice(""));
    EXPECT_EQ(CKSUM_ERR_NO_DIR, CksumCheckDirFromDevice(nullptr));
}

}  // namespace
