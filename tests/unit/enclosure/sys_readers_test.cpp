// The shared readers, the model lookups and the disk lookups on a fixture /sys and /proc: one-line
// values, SAS addresses, the platform name, and the walks through the kernel's links (the device
// above an expander, the host and expander above a disk, a disk's SAS protocol) as realpath(3) made
// them on the real tree.
#include "enclosure/enclosure_lookup.h"
#include "enclosure/model_lookup.h"
#include "enclosure/sys_readers.h"
#include "tests/unit/enclosure/sys_fixture.h"
#include "tests/unit/support/error_state.h"
#include "tests/unit/support/log_capture.h"

#include <gtest/gtest.h>

#include <string>

#include "core/error.h"

namespace {

using testsupport::SysTree;

// ---- one-line values ------------------------------------------------------------------------------

struct LineCase {
    const char *name;
    const char *value;  // nullptr: no attribute
    // The size passed to the reader, terminator included; it may be smaller than the real buffer
    // but not larger than the test's 64 bytes.
    int cbBuf;
    int result;
    // What the buffer must hold afterwards, on failure too, where an empty string is expected.
    const char *text;
};

// GoogleTest finds this overload by argument type and prints the case name in a failure, where it
// would otherwise dump the struct's raw bytes, pointers included.
void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }

class FileContent : public ::testing::TestWithParam<LineCase> {};

// Runs once per LineCase, each time on a fixture tree of its own, so a missing attribute is really
// absent and not left over from another case.
TEST_P(FileContent, TheFirstLineCutToTheBufferWithoutTrailingBlanks)
{
    const LineCase &c = GetParam();
    SysTree sys;
    if (nullptr != c.value) {
        sys.Attr("/sys/class/sas_expander/expander-0:0/vendor_id", c.value, true);
    }
    char szBuf[64];
    // The buffer starts without any terminator, so the string comparison below holds only if the
    // reader writes one itself, even when it fails.
    memset(szBuf, 'x', sizeof szBuf);
    testsupport::LogCapture log;
    EXPECT_EQ(c.result, ORBAEnclosureFileContentGet("class/sas_expander/expander-0:0/vendor_id", szBuf, c.cbBuf));
    EXPECT_STREQ(c.text, szBuf);
    const bool missing = nullptr == c.value;
    // Compares in both directions: the message must appear for a missing file and must not appear
    // otherwise. The empty file also returns -1, but without this line.
    EXPECT_EQ(missing, enctest::Logged(log.Take(),
                                       "Unable to retrieve file /sys/class/sas_expander/expander-0:0/vendor_id"));
}

// An empty first line is a valid empty value and returns 0, while a file with no bytes at all
// returns -1. With a size of 5, four characters and the terminator fit, so "Orbalith" becomes
// "Orba".
INSTANTIATE_TEST_SUITE_P(Values, FileContent, ::testing::Values(
    LineCase{"Plain", "Orbalith\n", 64, 0, "Orbalith"},
    LineCase{"LeadingBlanksKeptTrailingCut", "  Orba lith \t\n\nsecond\n", 64, 0, "  Orba lith"},
    LineCase{"NoNewline", "Orbalith", 64, 0, "Orbalith"},
    LineCase{"CutToTheBuffer", "Orbalith\n", 5, 0, "Orba"},
    LineCase{"EmptyLine", "\nsecond\n", 64, 0, ""},
    LineCase{"EmptyFile", "", 64, -1, ""},
    LineCase{"Missing", nullptr, 64, -1, ""}));

TEST(FileContentArgs, NullArgumentsAndADirectory)
{
    SysTree sys;
    // The path exists as a directory, so the null and zero-size calls below fail because of their
    // arguments and not because of a missing path.
    sys.Dir("/sys/class/sas_expander/expander-0:0");
    char szBuf[8];
    EXPECT_EQ(-1, ORBAEnclosureFileContentGet(nullptr, szBuf, sizeof szBuf));
    EXPECT_EQ(-1, ORBAEnclosureFileContentGet("class/sas_expander/expander-0:0", nullptr, 8));
    EXPECT_EQ(-1, ORBAEnclosureFileContentGet("class/sas_expander/expander-0:0", szBuf, 0));
    testsupport::LogCapture log;
    // All arguments are valid here; the failure comes from the path being a directory. Only the
    // return value is checked, and the log is drained unread.
    EXPECT_EQ(-1, ORBAEnclosureFileContentGet("class/sas_expander/expander-0:0", szBuf, sizeof szBuf));
    log.Take();
}

struct AddressCase {
    const char *name;
    const char *value;  // nullptr: no attribute
    int result;
    // The expected value after the call; the failing cases keep the 7 the test put there.
    unsigned long long address;
    // Text the log must contain. A null pointer means the log is not checked, not that it must be
    // empty.
    const char *logged;
};

void PrintTo(const AddressCase &c, std::ostream *os) { *os << c.name; }

class SasAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(SasAddress, TheDigitsAfterTheFirstTwoCharacters)
{
    const AddressCase &c = GetParam();
    SysTree sys;
    if (nullptr != c.value) {
        sys.Attr("/sys/class/sas_device/expander-0:0/sas_address", c.value, true);
    }
    // A start value no successful case produces, which shows that a failed read leaves the
    // caller's variable alone.
    unsigned long long address = 7;
    testsupport::LogCapture log;
    EXPECT_EQ(c.result, ORBAEnclosureSASAddressGet("class/sas_device/expander-0:0/sas_address", &address));
    EXPECT_EQ(c.address, address);
    const std::string text = log.Take();
    if (nullptr != c.logged) {
        EXPECT_TRUE(enctest::Logged(text, c.logged)) << text;
    }
}

// The prefix is skipped by length and not compared, so "zz" does as well as "0x". A line of one
// character has no digits after the prefix and counts as having no address, just like an empty
// file.
INSTANTIATE_TEST_SUITE_P(Values, SasAddress, ::testing::Values(
    AddressCase{"Kernel", "0x500e004aaaaaaa3f\n", 0, 0x500e004aaaaaaa3fULL, nullptr},
    AddressCase{"AnyTwoCharactersSkipped", "zz500e004aaaaaaa3f\n", 0, 0x500e004aaaaaaa3fULL, nullptr},
    AddressCase{"OnlyTheFirstLine", "0x12\n0x34\n", 0, 0x12, nullptr},
    AddressCase{"OneCharacter", "0\n", -1, 7, "/sys/class/sas_device/expander-0:0/sas_address have no address. "},
    AddressCase{"Empty", "", -1, 7, "have no address. "},
    AddressCase{"Missing", nullptr, -1, 7, "Open /sys/class/sas_device/expander-0:0/sas_address failed. "}));

TEST(SasAddressArgs, NullArgumentsAreABadParameter)
{
    unsigned long long address = 0;
    // Clears any earlier error first, so the code checked below must have been set by this call.
    testsupport::ClearError();
    EXPECT_EQ(-1, ORBAEnclosureSASAddressGet(nullptr, &address));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    EXPECT_EQ(-1, ORBAEnclosureSASAddressGet("class/sas_device/expander-0:0/sas_address", nullptr));
}

// ---- the platform's model name --------------------------------------------------------------------

TEST(PlatformName, ReadOnceCutAtTheJSuffixWhereAsked)
{
    // The tree starts without the platform file, so the first read has to fail and log both the
    // reader's message and the caller's.
    SysTree sys;
    char szBuf[64];
    testsupport::LogCapture missing;
    EXPECT_EQ(-1, OrbaHWVersionGet(szBuf, sizeof szBuf));
    std::string text = missing.Take();
    EXPECT_TRUE(enctest::Logged(text, "Unable to retrieve file /proc/sys/kernel/orba_hw_version")) << text;
    EXPECT_TRUE(enctest::Logged(text, "Fail to get model name from /proc/sys/kernel/orba_hw_version.")) << text;

    // The earlier failure is not remembered: the next call reads the file planted here. The blank
    // before the newline has to go as well, or "-j" would not be at the end of the name.
    sys.Attr("/proc/sys/kernel/orba_hw_version", "BL8390-j \n");
    ASSERT_EQ(0, OrbaHWVersionGet(szBuf, sizeof szBuf));
    EXPECT_STREQ("BL8390", szBuf);
    // The same file read with false keeps the suffix, so the cut depends on that argument and not
    // on the file.
    ASSERT_EQ(0, ORBAEnclosurePlatformNameRead(szBuf, sizeof szBuf, false));
    EXPECT_STREQ("BL8390-j", szBuf);
    EXPECT_EQ(-1, OrbaHWVersionGet(nullptr, 8));
}

TEST(ModelLookup, ExpanderAndControllerIdsFromTheirStringsAndThePlatform)
{
    SysTree sys;
    enctest::PlantExpander(sys, "expander-0:0", 0x500e004aaaaaaa3fULL, "0209", "QB39471kb+");
    // The second expander differs in its product string, whose "_S2" ending leads to a slave id
    // below.
    enctest::PlantExpander(sys, "expander-0:1", 0x500e004aaaaaaa7fULL, "0209", "PN2859_S2");
    sys.Attr("/sys/class/scsi_host/host0/board_name", "ORBA3216-12i4e");
    testsupport::LogCapture log;
    // No platform name yet: no id.
    EXPECT_EQ(0, ORBAEnclosureMasterExpanderModelIdGet("expander-0:0"));
    EXPECT_EQ(0, ORBAEnclosureDirectHostModelIdGet("host0"));
    // The log is taken after both lookups, so these checks do not tell which of the two wrote
    // which line. An id of 0 stands for "no id".
    std::string text = log.Take();
    EXPECT_TRUE(enctest::Logged(text, "ORBAEnclosureFileContentGet() failed, path /proc/sys/kernel/orba_hw_version[0x"))
        << text;
    EXPECT_TRUE(enctest::Logged(text, "Fail to get model name from /proc/sys/kernel/orba_hw_version.")) << text;

    // One expander model sits in three platforms: the platform decides, "-j" or not.
    sys.Attr("/proc/sys/kernel/orba_hw_version", "QB39471Nkb+-j");
    // The expander's product string stays the same through these two steps; only the platform file
    // changes. The id follows it at once, which also means the platform name must not be cached
    // between calls.
    EXPECT_EQ(ORBA_EXPANDER_ID_QB39471Nkbp, ORBAEnclosureMasterExpanderModelIdGet("expander-0:0"));
    sys.Attr("/proc/sys/kernel/orba_hw_version", "QBN39471kb+");
    EXPECT_EQ(ORBA_EXPANDER_ID_QBN39471kbp, ORBAEnclosureExpanderModelIdGet("expander-0:0"));
    // The master lookup answers 0 for a slave expander, while the general lookup below finds its
    // id. Callers that need slaves as well cannot use the master one.
    EXPECT_EQ(0, ORBAEnclosureMasterExpanderModelIdGet("expander-0:1"));
    EXPECT_EQ(ORBA_EXPANDER_ID_PN2859_SLAVE2, ORBAEnclosureExpanderModelIdGet("expander-0:1"));

    // The board of the platform, the platform cut at "-j".
    sys.Attr("/proc/sys/kernel/orba_hw_version", "BL8390-j");
    // The controller id takes both strings: the board name planted at the start and the platform
    // name without "-j".
    EXPECT_EQ(ORBA_BL8390_SAS3216, ORBAEnclosureDirectHostModelIdGet("host0"));
    sys.Attr("/sys/class/scsi_host/host0/board_name", "SAS9300-8i_1");
    testsupport::LogCapture unknown;
    // Both calls return 0 for different reasons, and only the log separates them: host0 has a
    // board name that is not known for this platform, host9 has no board_name file. The logged
    // model shows the name already cut to BL8390.
    EXPECT_EQ(0, ORBAEnclosureDirectHostModelIdGet("host0"));
    EXPECT_EQ(0, ORBAEnclosureDirectHostModelIdGet("host9"));
    text = unknown.Take();
    EXPECT_TRUE(enctest::Logged(text, "Unknown SAS controller at host0, board name: SAS9300-8i_1, model:BL8390"))
        << text;
    EXPECT_TRUE(enctest::Logged(text, "Fail to read from /sys/class/scsi_host/host9/board_name")) << text;
}

// ---- walks through the kernel's links -------------------------------------------------------------

constexpr const char kHost[] = "/sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0/host0";

// host0 -> port-0:0 -> expander-0:0 -> port-0:0:12 -> end_device-0:0:12 -> disk sas13, and disk sas1
// on the host's own end device, with the class links the SAS transport layer makes.
void Topology(const SysTree &sys)
{
    // The directory depth below is what the lookups depend on, since they climb from a link's
    // target by a fixed number of "..". An extra or missing level would make them land on another
    // device.
    const std::string expander = std::string(kHost) + "/port-0:0/expander-0:0";
    sys.Attr(expander + "/sas_device/expander-0:0/sas_address", "0x500e004aaaaaaa3f");
    sys.Dir(expander + "/sas_expander/expander-0:0");
    // Four levels up from this target pass sas_expander, the expander and port-0:0 and end at
    // host0, which is how the device above the expander is found.
    sys.Link("/sys/class/sas_expander/expander-0:0", expander + "/sas_expander/expander-0:0");
    sys.Dir(expander + "/phy-0:0:12");
    // The phy directory lies beside the port, and the port holds only a link to it; a disk's phy
    // is found through its port.
    sys.Link(expander + "/port-0:0:12/phy-0:0:12", expander + "/phy-0:0:12");
    const std::string end = expander + "/port-0:0:12/end_device-0:0:12";
    sys.Attr(end + "/sas_device/end_device-0:0:12/target_port_protocols", "ssp");
    sys.Link("/sys/class/sas_device/end_device-0:0:12", end + "/sas_device/end_device-0:0:12");
    sys.Block(end + "/target0:0:12/0:0:12:0", "sas13");

    // Without an expander in between, this disk sits two levels higher than sas13, which matters
    // for the lookups that climb a fixed number of levels.
    const std::string hostEnd = std::string(kHost) + "/port-0:1/end_device-0:1";
    sys.Attr(hostEnd + "/sas_device/end_device-0:1/target_port_protocols", "sata");
    sys.Link("/sys/class/sas_device/end_device-0:1", hostEnd + "/sas_device/end_device-0:1");
    sys.Dir(std::string(kHost) + "/phy-0:6");
    sys.Link(std::string(kHost) + "/port-0:1/phy-0:6", std::string(kHost) + "/phy-0:6");
    sys.Block(hostEnd + "/target0:1:0/0:1:0:0", "sas1");
}

TEST(KernelLinks, TheDeviceAboveAnExpanderIsItsHost)
{
    SysTree sys;
    Topology(sys);
    char szName[64];
    ASSERT_EQ(0, ORBAEnclosureUpperLayerDeviceNameGet("expander-0:0", szName, sizeof szName));
    EXPECT_STREQ("host0", szName);
    // A class link that climbs to the root leaves no name.
    sys.Dir("/sys/devices/a");
    // Repoints the class link at a directory only three levels below the root, so four steps up
    // leave no last path component to take as a name.
    sys.Link("/sys/class/sas_expander/expander-0:0", "/sys/devices/a");
    testsupport::LogCapture log;
    EXPECT_EQ(-1, ORBAEnclosureUpperLayerDeviceNameGet("expander-0:0", szName, sizeof szName));
    // This expander was never planted, so the path cannot be resolved at all; the log shows a
    // different message from the one for a resolved path without a name.
    EXPECT_EQ(-1, ORBAEnclosureUpperLayerDeviceNameGet("expander-7:7", szName, sizeof szName));
    const std::string text = log.Take();
    EXPECT_TRUE(enctest::Logged(text, "Invalid real path format of /sys/")) << text;
    EXPECT_TRUE(enctest::Logged(text, "Failed to get real path of /sys/class/sas_expander/expander-7:7/../../../../"))
        << text;
}

TEST(KernelLinks, TheHostExpanderAndPhyAboveADisk)
{
    SysTree sys;
    Topology(sys);
    char szHost[64];
    char szExpander[64];
    ASSERT_EQ(0, ORBAEnclosureDiskHostExpanderNameGet("sas13", szHost, sizeof szHost, szExpander, sizeof szExpander));
    EXPECT_STREQ("host0", szHost);
    EXPECT_STREQ("expander-0:0", szExpander);
    ASSERT_EQ(0, ORBAEnclosureDiskHostExpanderNameGet("sas1", szHost, sizeof szHost, szExpander, sizeof szExpander));
    EXPECT_STREQ("host0", szHost);
    // A disk on the host directly is a success with an empty expander name. The buffer still held
    // "expander-0:0" from the call before, so the lookup has to clear it.
    EXPECT_STREQ("", szExpander);

    char szBuf[64];
    ASSERT_EQ(0, ORBAEnclosureSASSysfsAttrGetFromDisk(ORBA_SAS_ATTR_PHY, "sas13", szBuf, sizeof szBuf));
    EXPECT_STREQ("phy-0:0:12", szBuf);
    ASSERT_EQ(0, ORBAEnclosureSASSysfsAttrGetFromDisk(ORBA_SAS_ATTR_EXPANDER, "sas13", szBuf, sizeof szBuf));
    EXPECT_STREQ("expander-0:0", szBuf);
    // From sas1's SCSI device, five levels up pass the target, end device, port and host0 and
    // reach the PCI device, where host* matches host0.
    ASSERT_EQ(0, ORBAEnclosureSASSysfsAttrGetFromDisk(ORBA_SAS_ATTR_HOST, "sas1", szBuf, sizeof szBuf));
    EXPECT_STREQ("host0", szBuf);
    testsupport::LogCapture log;
    // For sas13 the same five levels end in port-0:0, below the host, where nothing matches host*.
    // This attribute lookup therefore serves only directly attached disks, while the host and
    // expander lookup above handles both.
    EXPECT_EQ(-1, ORBAEnclosureSASSysfsAttrGetFromDisk(ORBA_SAS_ATTR_HOST, "sas13", szBuf, sizeof szBuf));
    EXPECT_EQ(-1, ORBAEnclosureDiskHostExpanderNameGet("sas99", szHost, sizeof szHost, szExpander, sizeof szExpander));
    const std::string text = log.Take();
    EXPECT_TRUE(enctest::Logged(text, "failed to use glob to find disk path:/sys/block/sas13/device/../../../../../host*"))
        << text;
    EXPECT_TRUE(enctest::Logged(text, "failed to find realpath of /sys/block/sas99")) << text;
}

TEST(KernelLinks, TheProtocolOfTheDisksTarget)
{
    SysTree sys;
    Topology(sys);
    EXPECT_EQ(ORBA_SAS_PROTOCOL_SSP, ORBAEnclosureSASProtocolGet("/dev/sas13"));
    EXPECT_EQ(ORBA_SAS_PROTOCOL_SATA, ORBAEnclosureSASProtocolGet("/dev/sas1"));
    // Overwrites the attribute with an empty one: the disk is still found, but its protocol reads
    // as unknown.
    sys.Attr(std::string(kHost) + "/port-0:1/end_device-0:1/sas_device/end_device-0:1/target_port_protocols", "", true);
    EXPECT_EQ(ORBA_SAS_PROTOCOL_UNKNOWN, ORBAEnclosureSASProtocolGet("/dev/sas1"));
    testsupport::LogCapture log;
    // A disk that does not exist gives the same answer as an unreadable protocol, so a caller
    // cannot tell the two apart from the result.
    EXPECT_EQ(ORBA_SAS_PROTOCOL_UNKNOWN, ORBAEnclosureSASProtocolGet("/dev/sas99"));
    log.Take();
}

}  // namespace
