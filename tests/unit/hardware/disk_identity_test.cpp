// Model, vendor and the sysfs questions about one disk, on a fixture /sys.
#include "hardware/disk/disk_identity.h"

#include <gtest/gtest.h>

#include <regex.h>
#include <string>

#include "core/error.h"
#include "hardware/disk/disk_cache.h"
#include "tests/unit/support/sys_tree.h"
#include "tests/unit/support/log_capture.h"

namespace {

using testsupport::SysTree;

// Builds one or more disks in a fixture sysfs tree and asks the identity functions about them by
// device name: model, vendor, brand, SSD or not, and host driver. Disk() writes the vendor and
// model files that the getters read, while the SSD and driver tests add their own attributes
// through sys_. Every test must lay out its tree before it asks. Failing calls are made with a
// LogCapture in place, and some tests then check the text it took.
class DiskIdentity : public ::testing::Test {
protected:
    // A SCSI disk below its host; the host's scsi_host folder names the driver.
    std::string Disk(const std::string &name, const char *vendor, const char *model, int host = 0)
    {
        // The host number is the only part of the path that changes, so two disks on the same host
        // would share one vendor and one model file. Tests with several disks therefore pass a
        // different host for each.
        const std::string hostDir = "/sys/devices/pci0000:00/0000:00:17.0/ata1/host" + std::to_string(host);
        const std::string scsi = hostDir + "/target0:0:0/0:0:0:0";
        sys_.Block(scsi, name);
        if (nullptr != vendor) {
            sys_.Attr(scsi + "/vendor", vendor);
        }
        if (nullptr != model) {
            sys_.Attr(scsi + "/model", model);
        }
        // The host folder is returned, not the SCSI device's, so that a caller can put
        // scsi_host/hostN/proc_name next to the target folder.
        return hostDir;
    }

    SysTree sys_;
};

struct VendorCase {
    const char *vendor;
    const char *model;
    const char *expected;
};

// The parameter comes in through WithParamInterface because DiskIdentity already derives from
// ::testing::Test; TestWithParam would bring in that base a second time.
class VendorTable : public DiskIdentity, public ::testing::WithParamInterface<VendorCase> {};

TEST_P(VendorTable, AtaModelsNameTheirMaker)
{
    const VendorCase &c = GetParam();
    Disk("sda", c.vendor, c.model);
    char vendor[32] = "";
    // Both getters must agree on each row: the one that reads sysfs already turns an ATA model
    // into its maker.
    ASSERT_EQ(0, ORBADiskLnxDiskGetVendorFromSysfs("/dev/sda", vendor, sizeof vendor));
    EXPECT_STREQ(c.expected, vendor) << c.model;
    ASSERT_EQ(0, ORBADiskLnxDiskGetVendor("/dev/sda", vendor, sizeof vendor));
    EXPECT_STREQ(c.expected, vendor) << c.model;
}

// The model counts only where the vendor is ATA, with or without padding blanks. Any other vendor
// text comes back as it stands: "SEAGATE " keeps its trailing blank and its capitals although its
// model also starts with ST.
INSTANTIATE_TEST_SUITE_P(
    Rows, VendorTable,
    ::testing::Values(VendorCase{"ATA     ", "ST4000VN008-2DR166", "Seagate"},
                      VendorCase{"ATA", "WD40EFRX-68N32N0", "Western Digital"},
                      VendorCase{"ATA", "WDC WD40EFRX", "Western Digital"},
                      VendorCase{"ATA", "HGST HUS726T4TALA6L4", "ATA"},  // no row: the sysfs text stays
                      VendorCase{"ATA", "  hitachi HDS72  ", "Hitachi"},  // trimmed, any case
                      VendorCase{"ATA", "DTLA-307030", "IBM"},
                      VendorCase{"ATA", "XFIREBALLX", "Quantum"},  // not anchored
                      VendorCase{"ATA", "Samsung SSD WD", "ATA"},  // "WD.+" needs a character behind
                      VendorCase{"SEAGATE ", "ST4000NM0023", "SEAGATE "},
                      VendorCase{"Orbalith", "HAT5300-4T", "Orbalith"}));

TEST_F(DiskIdentity, ModelIsTheFirstLineTrimmedAndAMissingAttributeFails)
{
    Disk("sdb", "ATA", "  WD40EFRX-68N32N0  \nsecond line");
    char model[64] = "";
    ASSERT_EQ(0, ORBADiskLnxDiskGetModel("/dev/sdb", model, sizeof model));
    EXPECT_STREQ("WD40EFRX-68N32N0", model);
    // Six bytes hold five characters and the NUL, and a cut model still returns 0. The blanks go
    // before the cut: cutting "  WD40EFRX" first would leave only "WD4". The bare name "sdb" works
    // like "/dev/sdb".
    char small[6] = "";
    ASSERT_EQ(0, ORBADiskLnxDiskGetModel("sdb", small, sizeof small));
    EXPECT_STREQ("WD40E", small);

    testsupport::LogCapture log;
    // Three ways to fail: a disk that is not in the tree, a path with no name behind /dev/, and a
    // buffer of size 0 for a disk that does exist.
    EXPECT_EQ(-1, ORBADiskLnxDiskGetModel("/dev/sdz", model, sizeof model));
    EXPECT_EQ(-1, ORBADiskLnxDiskGetModel("/dev/", model, sizeof model));
    EXPECT_EQ(-1, ORBADiskLnxDiskGetModel("/dev/sdb", model, 0));
    EXPECT_EQ(-1, ORBADiskLnxDiskGetVendorFromSysfs("/dev/sdz", model, sizeof model));
    // Read directly after the sysfs getter, before the next failing call can store a code of its
    // own.
    EXPECT_EQ(OLIBC_ERR_NO_SUCH_FILE, OLIBCErrGet());
    EXPECT_EQ(-1, ORBADiskLnxDiskGetVendor("/dev/sdz", model, sizeof model));
    EXPECT_NE(std::string::npos, log.Take().find("Fail to get disk vendor, err=[0x1792]"));
}

TEST_F(DiskIdentity, VendorMatchAndTheMakersBrand)
{
    Disk("sda", "Orbalith", "HAT5300");
    Disk("sdc", "ATA", "ST4000VN008", 1);
    EXPECT_EQ(1, ORBADiskIsOrbalith("/dev/sda"));
    EXPECT_EQ(0, ORBADiskIsOrbalith("/dev/sdc"));
    // The pattern meets the resolved vendor, not the sysfs text: the file says "ATA", the model
    // ST4000VN008 makes it "Seagate", and "^Sea" matches that.
    EXPECT_EQ(1, ORBADiskVendorMatch("/dev/sdc", "^Sea"));
    EXPECT_EQ(0, ORBADiskVendorMatch("/dev/sdc", "^sea"));  // case-sensitive
    // an empty pattern matches every disk, also one whose vendor cannot be read
    EXPECT_EQ(1, ORBADiskVendorMatch("/dev/sdq", ""));
    testsupport::LogCapture log;
    // With a real pattern the vendor is needed, and one that cannot be read counts as no match, 0
    // and not -1.
    EXPECT_EQ(0, ORBADiskVendorMatch("/dev/sdq", "Sea"));
    // A null path gives -1, which is also true in a condition, so callers have to compare with 1.
    EXPECT_EQ(-1, ORBADiskIsOrbalith(nullptr));
}

TEST_F(DiskIdentity, RotationalDecidesAnSsdAndAnEmptyFileCountsAsOne)
{
    // These disks consist of the queue attribute alone; the SSD question needs neither vendor nor
    // model.
    sys_.Attr("/sys/block/sda/queue/rotational", "1");
    sys_.Attr("/sys/block/sdb/queue/rotational", "0");
    sys_.Attr("/sys/block/sdc/queue/rotational", "", true);
    EXPECT_EQ(0, ORBADiskIsSSD("/dev/sda"));
    EXPECT_EQ(1, ORBADiskIsSSD("/dev/sdb"));
    EXPECT_EQ(1, ORBADiskIsSSD("/dev/sdc"));
    testsupport::LogCapture log;
    // sdd has no rotational file. The next two calls fail for their form, since sda does have one:
    // this function wants the /dev/ prefix, unlike the model getter, and takes no path that
    // climbs.
    EXPECT_EQ(-1, ORBADiskIsSSD("/dev/sdd"));
    EXPECT_EQ(-1, ORBADiskIsSSD("sda"));
    EXPECT_EQ(-1, ORBADiskIsSSD("/dev/../sda"));
    EXPECT_EQ(-1, ORBADiskIsSSD(nullptr));
}

TEST_F(DiskIdentity, TheSataHostDriverIsComparedOverTheLinesLength)
{
    const std::string host0 = Disk("sda", "ATA", "ST1");
    const std::string host1 = Disk("sdb", "ATA", "ST2", 1);
    const std::string host2 = Disk("sdc", "ATA", "ST3", 2);
    // The host number appears twice in the path, in the host folder and again below scsi_host, and
    // both must agree with the number given to Disk().
    sys_.Attr(host0 + "/scsi_host/host0/proc_name", "mvSata");
    sys_.Attr(host1 + "/scsi_host/host1/proc_name", "mv14xx");
    sys_.Attr(host2 + "/scsi_host/host2/proc_name", "mvSa", true);  // a prefix of the text matches too
    EXPECT_EQ(1, ORBADiskIsMvSocDriver("/dev/sda"));
    EXPECT_EQ(0, ORBADiskIsMv1475Driver("/dev/sda"));
    EXPECT_EQ(1, ORBADiskIsMv1475Driver("/dev/sdb"));
    EXPECT_EQ(0, ORBADiskIsMvSocDriver("/dev/sdb"));
    // The line "mvSa" has four characters, so only the first four of "mvSata" are compared and
    // they are equal. "mv14xx" already differs at the third.
    EXPECT_EQ(1, ORBADiskIsMvSocDriver("/dev/sdc"));
    testsupport::LogCapture log;
    Disk("sdd", "ATA", "ST4", 3);  // no scsi_host folder
    // Without a proc_name the answer is -1, which keeps "unknown" apart from the 0 of a different
    // driver.
    EXPECT_EQ(-1, ORBADiskIsMvSocDriver("/dev/sdd"));
    EXPECT_EQ(-1, ORBADiskIsMvSocDriver(nullptr));
    EXPECT_NE(std::string::npos, log.Take().find("Can't get sata chip name from pattern"));
}

// cflags go to the regex compiler, whole asks that the match cover the entire text, and match is
// the expected answer.
struct RegexCase {
    const char *text;
    const char *pattern;
    int cflags;
    int whole;
    int match;
};

class RegexMatch : public ::testing::TestWithParam<RegexCase> {};

TEST_P(RegexMatch, CompilesMatchesAndJudgesTheWholeText)
{
    const RegexCase &c = GetParam();
    EXPECT_EQ(c.match, ORBADiskRegexMatch(c.text, c.pattern, c.cflags, 0, c.whole)) << c.text << " ~ " << c.pattern;
}

// In "xWD40EFRX" the match starts at offset 1, enough for a search but not for the whole text.
// REG_NOSUB makes regexec report no offsets, yet the whole-text check must still work with it. The
// lone "(" does not compile, and that gives 0, not an error value.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegexMatch,
    ::testing::Values(RegexCase{"wd40efrx", "WD[0-9]+EFRX", REG_EXTENDED | REG_ICASE, 0, 1},
                      RegexCase{"wd40efrx", "WD[0-9]+EFRX", REG_EXTENDED, 0, 0},
                      RegexCase{"xWD40EFRX", "WD[0-9]+EFRX", REG_EXTENDED, 0, 1},
                      RegexCase{"xWD40EFRX", "WD[0-9]+EFRX", REG_EXTENDED, 1, 0},
                      RegexCase{"WD40EFRX", "WD[0-9]+EFRX", REG_EXTENDED | REG_NOSUB, 1, 1},
                      RegexCase{"WD40EFRXy", "WD[0-9]+EFRX", REG_EXTENDED, 1, 0},
                      RegexCase{"abc", "(", REG_EXTENDED, 0, 0}));

TEST(RegexMatchArgs, NullTextNeverMatches)
{
    // ".*" matches even an empty text, so the 0 can only come from the null text.
    EXPECT_EQ(0, ORBADiskRegexMatch(nullptr, ".*", REG_EXTENDED, 0, 0));
    EXPECT_EQ(0, ORBADiskRegexMatch("a", nullptr, REG_EXTENDED, 0, 0));
}

}  // namespace
