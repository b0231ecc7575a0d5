/*
 * Checks how the volume table is read and how volume paths are taken apart. A line is parsed to a
 * row, rows are chained by the enumeration through an optional filter, and the chain is then
 * turned into a list of volume nodes. The table tests write their text to a temporary file first,
 * so they don't touch the system's own table. The path parsers and the attribute decoder are
 * tested by themselves, without that file.
 */
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/volume.h"
#include "core/volume_internal.h"

namespace {

// The defaults let a refused line be written as just its text and the expected result.
struct RowCase {
    const char *line;
    int result;
    const char *dev = "";
    const char *mount = "";
    int status = 0, task = 0, location = 0, container = 0;
};

class VolumeTabRow : public ::testing::TestWithParam<RowCase> {};

TEST_P(VolumeTabRow, ParsesTheSixColumns)
{
    const RowCase &c = GetParam();
    ORBAVolumeTabRow row{};
    ASSERT_EQ(c.result, VolumeTabRowParse(c.line, &row));
    // The columns are compared only for an accepted line; a refused one promises nothing about the
    // row.
    if (VOLUME_ROW_OK != c.result) {
        return;
    }
    EXPECT_STREQ(c.dev, row.szDevPath);
    EXPECT_STREQ(c.mount, row.szMountPoint);
    EXPECT_EQ(c.status, row.status);
    EXPECT_EQ(c.task, row.task);
    EXPECT_EQ(c.location, row.location);
    EXPECT_EQ(c.container, row.container);
}

// The first four lines are accepted and show that tabs, repeated blanks and a missing newline are
// all fine. Column words are not treated alike: "cnr-whatever" is accepted as container 8, while
// "loc-cloud" refuses the line. Location words are case-sensitive, and five or seven columns are a
// wrong format. Locations are single bits: internal 1, expansion unit 2, USB 4, eSATA 8.
INSTANTIATE_TEST_SUITE_P(
    Columns, VolumeTabRow,
    ::testing::Values(
        RowCase{"/dev/md2 /volume1 normal none loc-internal cnr-internal\n", VOLUME_ROW_OK, "/dev/md2", "/volume1",
                1, 1, 1, 2},
        RowCase{"\t/dev/md3  /volumeX2\tcrashed building loc-eunit cnr-eunit", VOLUME_ROW_OK, "/dev/md3",
                "/volumeX2", 2, 2, 2, 4},
        RowCase{"/dev/sdq1 /volumeUSB1/usbshare not_support x loc-usb cnr-cross\n", VOLUME_ROW_OK, "/dev/sdq1",
                "/volumeUSB1/usbshare", 3, 1, 4, 1},
        RowCase{"/dev/sdr1 /volumeSATA1/satashare ok ok loc-esata cnr-whatever\n", VOLUME_ROW_OK, "/dev/sdr1",
                "/volumeSATA1/satashare", 1, 1, 8, 8},
        RowCase{"/dev/md2 /volume1 normal none loc-internal cnr-internal extra\n", VOLUME_ROW_WRONG_FORMAT},
        RowCase{"/dev/md2 /volume1 normal none loc-internal\n", VOLUME_ROW_WRONG_FORMAT},
        RowCase{"\n", VOLUME_ROW_WRONG_FORMAT},
        RowCase{"", VOLUME_ROW_WRONG_FORMAT},
        RowCase{"/dev/md2 /volume1 normal none loc-cloud cnr-internal\n", VOLUME_ROW_BAD_LOCATION},
        RowCase{"/dev/md2 /volume1 normal none LOC-INTERNAL cnr-internal\n", VOLUME_ROW_BAD_LOCATION}));

TEST(VolumeTabRowCut, LongColumnsAreCutTo127Characters)
{
    const std::string dev(200, 'd');
    // The device column has 200 characters and keeps 127. The rest of it must be skipped, not read
    // as the next column, or the location would land in the wrong place and the line would be
    // refused.
    const std::string line = dev + " /volume1 normal none loc-internal cnr-internal";
    ORBAVolumeTabRow row{};
    ASSERT_EQ(VOLUME_ROW_OK, VolumeTabRowParse(line.c_str(), &row));
    EXPECT_EQ(std::string(127, 'd'), row.szDevPath);
}

// Gives each test its own table file. The constructor creates it empty, Write replaces its whole
// content, and the destructor removes it.
class VolumeTable : public ::testing::Test {
protected:
    std::string path;
    VolumeTable()
    {
        // mkstemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal. The descriptor is closed at once, as only the name is needed.
        char templ[] = "/tmp/volumetab.XXXXXX";
        close(mkstemp(templ));
        path = templ;
    }
    ~VolumeTable() override { unlink(path.c_str()); }
    // The stream is a temporary that ends with the statement, so the text is flushed and the file
    // closed before the enumeration opens it.
    void Write(const std::string &text) { std::ofstream(path) << text; }

    // Lists the mount points in chain order, which lets a test compare content and order in one
    // step. A null chain gives an empty vector.
    static std::vector<std::string> MountPoints(const ORBAVolumeTabRow *pRows)
    {
        std::vector<std::string> out;
        for (; nullptr != pRows; pRows = pRows->pNext) {
            out.emplace_back(pRows->szMountPoint);
        }
        return out;
    }
};

TEST_F(VolumeTable, MalformedLinesCostOnlyThemselvesAndTheChainRunsBackwards)
{
    // The second line has a seventh column and the fourth an unknown location. The other three
    // survive, last line first.
    Write("/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
          "/dev/md3 /volume2 normal none loc-internal cnr-internal seven\n"
          "/dev/md4 /volume4 normal none loc-eunit cnr-eunit\n"
          "/dev/md5 /volume5 normal none loc-cloud cnr-internal\n"
          "/dev/sdq1 /volumeUSB1/usbshare normal none loc-usb cnr-cross\n");
    ORBAVolumeTabRow *pRows = nullptr;
    // The error state is cleared first, so the code checked below must come from this enumeration.
    OLIBCErrSet(0, nullptr, 0);
    // Success is returned although a line was bad and the error state is set, so callers must go
    // by the return value and not by the error code alone.
    ASSERT_EQ(0, VolumeTableEnumFromFile(path.c_str(), &pRows, nullptr));
    EXPECT_EQ((std::vector<std::string>{"/volumeUSB1/usbshare", "/volume4", "/volume1"}), MountPoints(pRows));
    EXPECT_EQ(OLIBC_ERR_VOLUME_TABLE, OLIBCErrGet()) << "the invalid location stays in the error state";
    ORBAVolumeTableListFree(pRows);
}

// A filter sees the parsed row and answers with a code: 0 keeps it, 2 keeps it and ends the
// reading, 3 gives up the whole call, and the skip code drops that row only.
TEST_F(VolumeTable, FilterKeepsSkipsStopsOrAborts)
{
    Write("/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
          "/dev/sdq1 /volumeUSB1/usbshare normal none loc-usb cnr-cross\n"
          "/dev/md4 /volumeX4 normal none loc-eunit cnr-eunit\n"
          "/dev/md6 /volume6 normal none loc-internal cnr-internal\n");
    // Locations are bits, so the mask is 1 | 2 = 3. The USB row has 4, and 4 & 3 is 0, so it is
    // dropped, while the internal and expansion-unit rows pass.
    int mask = ORBA_VOL_LOC_INTERNAL | ORBA_VOL_LOC_EUNIT;
    const ORBAVolumeTabFilter byLocation{ORBAVolumeTabFilterByLocation, &mask};
    ORBAVolumeTabRow *pRows = nullptr;
    ASSERT_EQ(0, VolumeTableEnumFromFile(path.c_str(), &pRows, &byLocation));
    EXPECT_EQ((std::vector<std::string>{"/volume6", "/volumeX4", "/volume1"}), MountPoints(pRows));
    ORBAVolumeTableListFree(pRows);

    // Keep the first expansion-unit row and stop there.
    const ORBAVolumeTabFilter stopAtUnit{[](const ORBAVolumeTabRow *pRow, void *) {
                                             // The lambda returns 2 at /volumeX4, which is
                                             // therefore still in the chain; /volume6 on the line
                                             // after it is not read in.
                                             return ORBA_VOL_LOC_EUNIT == pRow->location ? 2 : 0;
                                         },
                                         nullptr};
    // The old chain has been freed, and a call may leave this pointer as it was, so it must not
    // keep the stale value.
    pRows = nullptr;
    ASSERT_EQ(0, VolumeTableEnumFromFile(path.c_str(), &pRows, &stopAtUnit));
    EXPECT_EQ((std::vector<std::string>{"/volumeX4", "/volumeUSB1/usbshare", "/volume1"}), MountPoints(pRows));
    ORBAVolumeTableListFree(pRows);

    const ORBAVolumeTabFilter abortAtUsb{[](const ORBAVolumeTabRow *pRow, void *) {
                                             return ORBA_VOL_LOC_USB == pRow->location ? 3 : 0;
                                         },
                                         nullptr};
    pRows = nullptr;
    EXPECT_EQ(-1, VolumeTableEnumFromFile(path.c_str(), &pRows, &abortAtUsb));
    // /volume1 was accepted before the USB row aborted the call, yet no partial chain is handed
    // out and there is nothing to free.
    EXPECT_EQ(nullptr, pRows);

    int noMask = 0;
    ORBAVolumeTabRow row{};
    row.location = ORBA_VOL_LOC_USB;
    // A missing row aborts, while a missing or zero mask only skips: with no bits to match, no
    // location is selected.
    EXPECT_EQ(ORBA_VOL_FILTER_ABORT, ORBAVolumeTabFilterByLocation(nullptr, &mask));
    EXPECT_EQ(ORBA_VOL_FILTER_SKIP, ORBAVolumeTabFilterByLocation(&row, &noMask));
    EXPECT_EQ(ORBA_VOL_FILTER_SKIP, ORBAVolumeTabFilterByLocation(&row, nullptr));
}

TEST_F(VolumeTable, AMissingTableIsEmptyAndLeavesTheChainAlone)
{
    // The fixture's destructor will try to remove the file again; that fails, and its result is
    // ignored.
    unlink(path.c_str());
    ORBAVolumeTabRow sentinel{};
    // A recognisable non-null start value tells "left alone" from "set to null". The sentinel
    // lives on the stack, so this chain must not be passed to the free function.
    ORBAVolumeTabRow *pRows = &sentinel;
    EXPECT_EQ(0, VolumeTableEnumFromFile(path.c_str(), &pRows, nullptr));
    EXPECT_EQ(&sentinel, pRows);
    EXPECT_EQ(-1, VolumeTableEnumFromFile(path.c_str(), nullptr, nullptr));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
}

// Rows of USB volumes skip the GlusterFS and attribute filters, so they show the list building alone;
// none of these mount points is mounted here.
TEST_F(VolumeTable, NodesRunInFileOrderUntilSortedByNumber)
{
    Write("/dev/sdq1 /volumeUSB3/usbshare crashed none loc-usb cnr-cross\n"
          "/dev/sdr1 /volumeUSB1/usbshare normal none loc-usb cnr-cross\n"
          "/dev/sds1 /volumeUSB2/usbshare normal none loc-usb cnr-cross\n");
    ORBAVolumeTabRow *pRows = nullptr;
    ASSERT_EQ(0, VolumeTableEnumFromFile(path.c_str(), &pRows, nullptr));
    ORBAVolumeInfo *pList = nullptr;
    ASSERT_EQ(0, ORBAVolumeInfoListFromTable(&pList, pRows, 0, 0));

    auto numbers = [](const ORBAVolumeInfo *p) {
        std::vector<int> out;
        for (; nullptr != p; p = p->pNext) {
            out.push_back(p->volNum);
        }
        return out;
    };
    // The row chain is 2, 1, 3, the file backwards. Building the node list turns it round again,
    // which gives the file order 3, 1, 2.
    EXPECT_EQ((std::vector<int>{3, 1, 2}), numbers(pList));
    EXPECT_EQ(ORBA_VOL_LOC_USB, pList->location);
    EXPECT_EQ(ORBA_VOL_CNR_CROSS, pList->container);
    EXPECT_STREQ("/dev/sdq1", pList->szDevPath);
    // With no mount to look at, the node still exists but reports not mounted, file system type -1
    // and not writable.
    EXPECT_EQ(0, pList->blMounted);
    EXPECT_EQ(-1, pList->fsType);
    EXPECT_EQ(0, pList->blWritable);
    // Sorting relinks the nodes and returns the new head. The old head was volume 3, now last, so
    // keeping the old pointer would lose volumes 1 and 2.
    pList = ORBAVolumeInfoListSort(pList);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), numbers(pList));

    // A second call appends; firstOnly builds one node.
    ASSERT_EQ(0, ORBAVolumeInfoListFromTable(&pList, pRows, 1, 0));
    EXPECT_EQ((std::vector<int>{1, 2, 3, 2}), numbers(pList));
    ORBAVolumeInfoListFree(pList);
    ORBAVolumeTableListFree(pRows);
}

TEST_F(VolumeTable, AMountPointThatIsNoVolumePathFailsTheWholeCall)
{
    // The first line is valid and would make a node by itself. The second lies outside the volume
    // paths, and that one row makes the whole call fail with no list to free.
    Write("/dev/sdq1 /volumeUSB1/usbshare normal none loc-usb cnr-cross\n"
          "/dev/sdr1 /mnt/usb normal none loc-usb cnr-cross\n");
    ORBAVolumeTabRow *pRows = nullptr;
    ASSERT_EQ(0, VolumeTableEnumFromFile(path.c_str(), &pRows, nullptr));
    ORBAVolumeInfo *pList = nullptr;
    EXPECT_EQ(-1, ORBAVolumeInfoListFromTable(&pList, pRows, 0, 0));
    EXPECT_EQ(nullptr, pList);
    EXPECT_EQ(-1, ORBAVolumeInfoListFromTable(nullptr, pRows, 0, 0));
    ORBAVolumeTableListFree(pRows);
}

// The result is 1 for a volume path, 0 for some other path and -1 for bad arguments. Number and
// location count only when it is 1.
struct PathCase {
    const char *path;
    int result;
    int number = 0;
    int location = 0;
};
class VolumePathParse : public ::testing::TestWithParam<PathCase> {};

TEST_P(VolumePathParse, GivesNumberAndLocation)
{
    const PathCase &c = GetParam();
    // No expected number or location is -7, so a slot that the parser forgot to fill fails the
    // comparison.
    int out[2] = {-7, -7};
    ASSERT_EQ(c.result, ORBAVolumePathParse(c.path, out)) << c.path;
    if (1 == c.result) {
        EXPECT_EQ(c.number, out[0]) << c.path;
        EXPECT_EQ(c.location, out[1]) << c.path;
    }
}

// A plain or X volume must end its number at a slash or at the end of the text, so "/volume3a" is
// refused. The USB kind is looser: "/volumeUSBabc" passes with number 0. "/volume" alone also
// counts as number 0, and a number too large for an int stops at 2147483647 instead of wrapping.
INSTANTIATE_TEST_SUITE_P(Paths, VolumePathParse,
                         ::testing::Values(PathCase{"/volumeX3", 1, 3, 2}, PathCase{"/volume3a", 0},
                                           PathCase{"/volumeXab", 0}, PathCase{"/volume12/share", 1, 12, 1},
                                           PathCase{"/volume", 1, 0, 1}, PathCase{"/volume/x", 1, 0, 1},
                                           PathCase{"/volumeUSBabc", 1, 0, 4},
                                           PathCase{"/volumeUSB2/usbshare1-1", 1, 2, 4},
                                           PathCase{"/volumeSATA1/satashare", 1, 1, 8},
                                           PathCase{"/volumeGluster7", 1, 7, 0x40},
                                           PathCase{"/volume99999999999999", 1, 2147483647, 1},
                                           PathCase{"/data", 0}, PathCase{"", 0}));

TEST(VolumePathParseArgs, NullArgumentsAreRefused)
{
    int out[2];
    EXPECT_EQ(-1, ORBAVolumePathParse(nullptr, out));
    EXPECT_EQ(-1, ORBAVolumePathParse("/volume1", nullptr));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
}

// Here 0 means success and -1 failure, the reverse of the sense that 0 has in the number parser
// above.
struct InfoCase {
    const char *path;
    int result;
    const char *volPath = "";
    int location = 0;
};
class VolumePathInfo : public ::testing::TestWithParam<InfoCase> {};

TEST_P(VolumePathInfo, GivesTheVolumePartOfThePath)
{
    const InfoCase &c = GetParam();
    ORBAVolumePathInfo info{};
    ASSERT_EQ(c.result, ORBAVolumePathInfoParse(c.path, &info)) << c.path;
    if (0 == c.result) {
        EXPECT_STREQ(c.volPath, info.szVolPath) << c.path;
        EXPECT_EQ(c.location, info.location) << c.path;
    }
}

// Internal, X and Gluster volumes end within the first path item, and a suffix such as ".snap_5"
// belongs to the volume. USB and SATA volumes need the share item as well, so
// "/volumeUSB2/other/photos" fails. The two parsers differ: "/volume1abc" is cut to "/volume1"
// here, though the number parser refuses "/volume3a", and a bare "/volume" fails here but passes
// there.
INSTANTIATE_TEST_SUITE_P(
    Paths, VolumePathInfo,
    ::testing::Values(InfoCase{"/volume2.snap_5/dir/file", 0, "/volume2.snap_5", 1},
                      InfoCase{"/volume1", 0, "/volume1", 1}, InfoCase{"/volume1abc", 0, "/volume1", 1},
                      InfoCase{"/volume12/share/x", 0, "/volume12", 1},
                      InfoCase{"/volumeGluster4/brick", 0, "/volumeGluster4", 0x40},
                      InfoCase{"/volumeX2/f", 0, "/volumeX2", 2},
                      InfoCase{"/volumeUSB1/usbshare2-1/x", 0, "/volumeUSB1/usbshare2-1", 4},
                      InfoCase{"/volumeUSB2/usbshare/photos", 0, "/volumeUSB2/usbshare", 4},
                      InfoCase{"/volumeUSB2/other/photos", -1},
                      InfoCase{"/volumeSATA1/satashare3-4/x", 0, "/volumeSATA1/satashare3-4", 8},
                      InfoCase{"/volumeSATA1/satashare", 0, "/volumeSATA1/satashare", 8},
                      InfoCase{"/volumeSATA1/satasharex", -1},
                      InfoCase{"/volumeSATA/satashare1-2", 0, "/volumeSATA/satashare1-2", 8},
                      InfoCase{"/volumeSATA/satashareX", 0, "/volumeSATA/satashare", 8},
                      InfoCase{"/data", -1}, InfoCase{"/volume", -1}));

TEST(VolumePathInfoLong, AnOverlongPathItemIsCutNotOverrun)
{
    // The second path item is "usbshare" and 6000 more characters, far beyond the usual share
    // names.
    const std::string path = "/volumeUSB1/usbshare" + std::string(6000, 'x') + "/file";
    ORBAVolumePathInfo info{};
    ASSERT_EQ(0, ORBAVolumePathInfoParse(path.c_str(), &info));
    EXPECT_EQ(ORBA_VOL_LOC_USB, info.location);
    // The result is the start of the path, one character short of the array, so the terminator
    // fits. Comparing with a std::string relies on that terminator.
    EXPECT_EQ(path.substr(0, sizeof(info.szVolPath) - 1), info.szVolPath);
}

TEST(VolumePathInfoArgs, NullArgumentsAreRefused)
{
    ORBAVolumePathInfo info{};
    EXPECT_EQ(-1, ORBAVolumePathInfoParse(nullptr, &info));
    EXPECT_EQ(-1, ORBAVolumePathInfoParse("/volume1", nullptr));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
}

// The decoder takes the raw bytes and their count. It drops the last byte, reads the rest as
// decimal, and leaves the caller's value alone if nothing remains or the text is no number.
TEST(VolumeAttribute, TheValueIsADecimalTextWithOneTerminatingByte)
{
    struct Case {
        std::string bytes;
        int result;
        int attr;
    };
    const Case cases[] = {
        {std::string("2\0", 2), 0, 2},
        {std::string("16\n", 3), 0, 16},  // whatever the last byte is, it is dropped
        {"7", 0, 1},                      // one byte: only the terminator, so no value
        {std::string("\0", 1), 0, 1},
        {std::string("abc\0", 4), -1, 1},
    };
    for (const auto &c : cases) {
        // Exactly as many bytes as getxattr returned, on the heap, so a write outside them is caught.
        auto value = std::make_unique<char[]>(c.bytes.size());
        memcpy(value.get(), c.bytes.data(), c.bytes.size());
        // This is the value the caller starts with. The cases expecting 1 show that it survives
        // both an empty value and the failing "abc".
        int attr = 1;
        EXPECT_EQ(c.result, VolumeAttributeFromValue(value.get(), c.bytes.size(), &attr)) << c.bytes;
        EXPECT_EQ(c.attr, attr) << c.bytes;
    }
}

TEST(VolumeAttribute, AnAttributeOfNoBytesIsNoAttribute)
{
    // The byte in front of the buffer must stay as it is: there is no terminator to drop.
    char bytes[2] = {'x', '5'};
    int attr = 1;
    // The buffer starts at the '5' with length 0. Ending the text at length - 1 would overwrite
    // the 'x' in front, and reading anyway would give 5 instead of leaving 1.
    EXPECT_EQ(0, VolumeAttributeFromValue(bytes + 1, 0, &attr));
    EXPECT_EQ(1, attr);
    EXPECT_EQ('x', bytes[0]);
    EXPECT_EQ('5', bytes[1]);
}

}  // namespace
