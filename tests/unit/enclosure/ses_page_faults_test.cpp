// SES page reads against an expander that lies: page lengths that claim more or less than it sent,
// a type-header count that runs past the page, another page than the one asked for, and reads of one
// page failing n times. A thin table over the fake SES device's changes its answers page by page.
#include "dev/sg_dev_testing.h"
#include "enclosure/ses_pages.h"
#include "tests/fakes/fake_scsi_dev.h"
#include "tests/unit/support/log_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <string>

namespace {

struct PageLie {
    int length = -1;       // bytes 2-3 of the answer; -1: as the fake built them
    int typeCount = -1;    // byte 10 of a configuration page (type headers of the primary subenclosure)
    int pageCode = -1;     // byte 0
    int failures = 0;      // reads of this page that fail with category 2 before one succeeds
};

std::map<int, PageLie> gLies;
const ORBA_SG_DEV_OPS *gpFake = nullptr;

int LyingReceiveDiag(int fd, bool pcv, int pageCode, void *pResp, int cbResp, bool noisy, int verbose)
{
    PageLie &lie = gLies[pageCode];
    if (0 < lie.failures) {
        --lie.failures;
        return ORBA_SG_CAT_NOT_READY;
    }
    int rc = gpFake->pfnReceiveDiag(fd, pcv, pageCode, pResp, cbResp, noisy, verbose);
    auto *p = static_cast<unsigned char *>(pResp);
    if (0 == rc && 0 <= lie.length) {
        p[2] = static_cast<unsigned char>(lie.length >> 8);
        p[3] = static_cast<unsigned char>(lie.length);
    }
    if (0 == rc && 0 <= lie.typeCount) {
        p[10] = static_cast<unsigned char>(lie.typeCount);
    }
    if (0 == rc && 0 <= lie.pageCode) {
        p[0] = static_cast<unsigned char>(lie.pageCode);
    }
    return rc;
}

ORBA_SG_DEV_OPS gLyingOps;

class LyingPages : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_scsi::Reset();
        fake_scsi::RequireNode(false);
        gpFake = ORBASgDevOps();
        gLyingOps = *gpFake;
        gLyingOps.pfnReceiveDiag = LyingReceiveDiag;
        ORBASgDevOpsInstall(&gLyingOps);
        gLies.clear();
        fake_scsi::Device &e = fake_scsi::AddSes("/dev/sg3");
        e.ses.push_back({0x03, {{1, 0x01, 0x2C, 3}, {1, 0x02, 0x58, 4}}});
        e.ses.push_back({0x81, {{1, 0, 0, 1}}});
        e.ses.push_back({0x04, {{1, 0, 55, 0}}});
    }
    void TearDown() override { fake_scsi::Uninstall(); }

    // "rc cooling temperature board" of the enclosure status read.
    static std::string Status()
    {
        ORBA_SES_ENCLOSURE_STATUS *pStatus = nullptr;
        int rc = ORBASESEnclosureStatusGet("/dev/sg3", &pStatus);
        if (0 != rc) {
            return std::to_string(rc);
        }
        std::string out = "0 " + std::to_string(pStatus->coolingNumber) + " " + std::to_string(pStatus->temperature) +
                          " " + std::to_string(pStatus->boardLocation);
        ORBASESEnclosureStatusFree(pStatus);
        return out;
    }
};

TEST_F(LyingPages, AStatusLengthBeyondTheBufferIsCutToIt)
{
    gLies[2].length = 0xFFFF;
    testsupport::LogCapture log;
    EXPECT_EQ("0 2 35 1", Status());
    SgDev dev{"/dev/sg3", O_RDONLY};
    unsigned char page[64];
    int len = 0;
    EXPECT_EQ(0, ORBASESReceiveDiag(dev.fd(), 2, page, sizeof page, &len));
    EXPECT_EQ(64, len);
    EXPECT_NE(std::string::npos, log.Take().find("rsp_len > rsp_buff_size. [0x"));
}

TEST_F(LyingPages, OnlyElementsInsideTheClaimedStatusLengthAreUsed)
{
    // Header, the cooling overall element and the first fan: the rest of the page does not count.
    gLies[2].length = 8 + 4 + 4 - 4;
    EXPECT_EQ("0 1 0 0", Status());
    gLies[2].length = 0;
    EXPECT_EQ("0 0 0 0", Status()) << "a page of its header alone holds no element";
}

TEST_F(LyingPages, AConfigurationPageTooShortForItsDescriptorsIsRefused)
{
    testsupport::LogCapture log;
    gLies[1].length = 0;  // 4 bytes: no enclosure descriptor fits
    EXPECT_EQ("-1", Status());
    gLies[1].length = -1;
    gLies[1].typeCount = 200;  // more type headers than the page holds
    EXPECT_EQ("-1", Status());
    std::string text = log.Take();
    EXPECT_NE(std::string::npos, text.find("ORBASESProcessJoin() failed. [0x")) << text;
}

TEST_F(LyingPages, AnotherPageCodeIsLoggedAndUsedAsItCame)
{
    gLies[2].pageCode = 8;
    testsupport::LogCapture log;
    EXPECT_EQ("0 2 35 1", Status());
    EXPECT_NE(std::string::npos, log.Take().find("Enclosure only supports Short Enclosure. but got 0x8[0x"));
}

TEST_F(LyingPages, FailedReadsOfOnePageRetryTwentyOneTimesEach)
{
    gLies[2].failures = 20;
    EXPECT_EQ("0 2 35 1", Status()) << "the status page's 21st attempt succeeds";
    gLies[1].failures = 20;
    gLies[2].failures = 20;
    EXPECT_EQ("0 2 35 1", Status()) << "each page has attempts of its own";
    gLies[2].failures = 21;
    testsupport::LogCapture log;
    EXPECT_EQ("-1", Status());
    std::string text = log.Take();
    EXPECT_NE(std::string::npos, text.find("Failed to receive diagnosis")) << text;
    EXPECT_NE(std::string::npos, text.find("ORBASESProcessJoin() failed. [0x")) << text;
    gLies[1].failures = 21;
    testsupport::LogCapture log2;
    int loc = -7;
    EXPECT_EQ(-1, ORBASESBoardLocGet("/dev/sg3", &loc));
    EXPECT_EQ(-7, loc);
    EXPECT_NE(std::string::npos, log2.Take().find("populate: couldn't read config page. [0x"));
}

}  // namespace
