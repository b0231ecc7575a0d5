// The image download against the scripted SES device: one WRITE BUFFER carrying the image whole, the
// size limit on either side of 8 MiB, what is refused before anything is opened, the message of each
// refusal, and the download wrappers of an enclosure and its expanders.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/error.h"
#include "enclosure/fw_autoupdate.h"
#include "enclosure/ses_download.h"
#include "tests/fakes/fake_scsi_dev.h"
#include "tests/unit/support/error_state.h"
#include "tests/unit/support/log_capture.h"
#include "tests/unit/support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bytes run 7, 20, 33 and so on, modulo 256. As 13 is odd, the sequence repeats only after 256
// bytes, so data shifted by less than that does not compare equal.
Bytes Pattern(size_t size)
{
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) {
        b[i] = static_cast<uint8_t>(i * 13 + 7);
    }
    return b;
}

class SesDownload : public testsupport::ScratchDir {
protected:
    // Tests also call this inside their loops, to give each round an empty command log and a
    // device without chunks or faults.
    void SetUp() override
    {
        fake_scsi::Reset();
        fake_scsi::RequireNode(false);
        fake_scsi::AddSes("/dev/sg3");
    }
    void TearDown() override { fake_scsi::Uninstall(); }

    // The string is built from the byte range and not from a C string, so zero bytes in the
    // pattern do not cut the image short.
    std::string Image(const Bytes &bytes) { return Write("image.bin", std::string(bytes.begin(), bytes.end())); }

    // Flattens the command log into "node call" strings, so one comparison checks which devices
    // were touched, in what order, and that each was closed.
    static std::vector<std::string> Calls()
    {
        std::vector<std::string> calls;
        for (const fake_scsi::Command &c : fake_scsi::Commands()) {
            calls.push_back(c.node + " " + c.call);
        }
        return calls;
    }
    // The node must have been added before, since the result of Find() is dereferenced directly.
    static const fake_scsi::Device &Dev(const char *szNode = "/dev/sg3") { return *fake_scsi::Find(szNode); }
};

TEST_F(SesDownload, TheImageGoesWholeInOneWriteBufferAtOffsetZero)
{
    for (int type : {ORBA_SES_IMAGE_FIRMWARE, ORBA_SES_IMAGE_CONFIG}) {
        // Without this the second round would find the first round's commands at index 1 and two
        // chunks on the device.
        SetUp();
        // The largest image accepted: 8388608 - 1 = 8388607 bytes, or 0x7FFFFF, which appears as
        // 0x7F, 0xFF, 0xFF in the command's three length bytes.
        const Bytes image = Pattern(ORBA_SES_IMAGE_MAX - 1);
        ASSERT_EQ(0, ORBASESFirmwareUpdate("/dev/sg3", Image(image).c_str(), type)) << type;
        EXPECT_EQ((std::vector<std::string>{"/dev/sg3 open", "/dev/sg3 write_buffer", "/dev/sg3 close"}), Calls());
        const fake_scsi::Command &wb = fake_scsi::Commands()[1];
        // WRITE BUFFER (0x3B) with the mode in byte 1, the image type as buffer ID in byte 2, the
        // offset in bytes 3 to 5 and the length in bytes 6 to 8.
        EXPECT_EQ((Bytes{0x3B, 0x0E, static_cast<uint8_t>(type), 0, 0, 0, 0x7F, 0xFF, 0xFF, 0}), wb.cdb);
        ASSERT_EQ(1u, Dev().chunks.size());
        const fake_scsi::Chunk &chunk = Dev().chunks[0];
        EXPECT_EQ(0x0E, chunk.mode);
        EXPECT_EQ(type, chunk.bufferId);
        EXPECT_EQ(0, chunk.offset);
        EXPECT_EQ(ORBA_SES_IMAGE_MAX - 1, chunk.length);
        EXPECT_TRUE(image == chunk.bytes) << "the image as the patch holds it, byte for byte";
    }
}

TEST_F(SesDownload, AnImageOf8MiBOrMoreIsRefusedBeforeTheDeviceIsOpened)
{
    // The limit is exclusive: exactly 8388608 bytes is already too much, and so is 4096 more.
    for (size_t size : {size_t{ORBA_SES_IMAGE_MAX}, size_t{ORBA_SES_IMAGE_MAX} + 4096}) {
        std::string path = Image(Pattern(size));
        testsupport::LogCapture log;
        EXPECT_EQ(-1, ORBASESWriteBuffer("/dev/sg3", path.c_str(), 0x0E, 0)) << size;
        std::string text = log.Take();
        EXPECT_NE(std::string::npos, text.find("firmware " + path + " size should smaller than 8388608[0x")) << text;
        EXPECT_TRUE(Calls().empty());
    }
}

TEST_F(SesDownload, WhatCannotBeSentIsRefusedBeforeAnythingIsOpened)
{
    struct Case {
        const char *szDevice;
        std::string image;
        int type;
        std::string line;  // empty: no line
    };
    std::string fifo = Path("fifo");
    // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would hang the
    // test instead of failing it.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string missing = Path("missing");
    const std::string empty = Write("empty.bin", "");
    // The rows also fix the order of the checks. Types 2 and -1 come with a missing image and yet
    // report the type, so the type is judged before the file. A null device is refused without a
    // line even though its image and type are good.
    const Case cases[] = {
        {nullptr, Image(Pattern(16)), 0, ""},
        {"/dev/sg3", missing, 2, "firmware type is not supported, device:/dev/sg3[0x"},
        {"/dev/sg3", missing, -1, "firmware type is not supported, device:/dev/sg3[0x"},
        {"/dev/sg3", missing, 0, "failed to open firmware file:" + missing + "[0x"},
        {"/dev/sg3", fifo, 0, "failed to open firmware file:" + fifo + "[0x"},  // a FIFO never stalls the download
        {"/dev/sg3", dir.string(), 1, "failed to open firmware file:" + dir.string() + "[0x"},
        // An empty image would be a download the device takes without anything in it.
        {"/dev/sg3", empty, 0, "failed to read from firmware file:" + empty + "[0x"},
        {"/dev/sg3", empty, 1, "failed to read from firmware file:" + empty + "[0x"},
    };
    for (const Case &c : cases) {
        // A fresh log for each row, so the check for no calls at the end speaks of this row alone.
        fake_scsi::Reset();
        fake_scsi::RequireNode(false);
        fake_scsi::AddSes("/dev/sg3");
        testsupport::LogCapture log;
        EXPECT_EQ(-1, ORBASESWriteBuffer(c.szDevice, c.image.c_str(), 0x0E, c.type)) << c.image;
        std::string text = log.Take();
        if (c.line.empty()) {
            EXPECT_EQ("", text);
        } else {
            EXPECT_NE(std::string::npos, text.find(c.line)) << text;
        }
        // Types other than 0 and 1 must not get as far as the image, so no message about the
        // firmware file may appear.
        if (0 != c.type && 1 != c.type) {
            EXPECT_EQ(std::string::npos, text.find("firmware file")) << "the image is never opened: " << text;
        }
        EXPECT_TRUE(Calls().empty()) << c.image;
    }
}

// A null path differs from an empty file: the empty file is refused above, while no path at all
// still sends the command, with no data.
TEST_F(SesDownload, NoImageSendsAWriteBufferOfLengthZero)
{
    ASSERT_EQ(0, ORBASESWriteBuffer("/dev/sg3", nullptr, 0x0E, 1));
    ASSERT_EQ(1u, Dev().chunks.size());
    EXPECT_EQ(0, Dev().chunks[0].length);
    EXPECT_TRUE(Dev().chunks[0].bytes.empty());
}

TEST_F(SesDownload, EachRefusalOfTheDeviceHasItsMessageAndNoRetry)
{
    // Each row sets one of the three failure kinds and leaves the other two at zero or false.
    struct Case {
        int category;
        bool timeout;
        int errnum;
        const char *szLine;
    };
    // Categories 2, 5, 6, 9 and 11 have a text of their own. The rest share the "res=" line with
    // the raw result: 33 for a timeout, -1 for an OS error, and 3 for category 3.
    const Case cases[] = {
        {2, false, 0, "Write buffer failed, device not ready, device:/dev/sg3[0x"},
        {5, false, 0, "bad field in Write buffer cdb, device:/dev/sg3[0x"},
        {6, false, 0, "Write buffer not done, unit attention, device:/dev/sg3[0x"},
        {9, false, 0, "Write buffer command not supported, device:/dev/sg3[0x"},
        {11, false, 0, "Write buffer, aborted command, device:/dev/sg3[0x"},
        {0, true, 0, "Write buffer failed res=33, device:/dev/sg3[0x"},
        {0, false, 5, "Write buffer failed res=-1, device:/dev/sg3[0x"},
        {3, false, 0, "Write buffer failed res=3, device:/dev/sg3[0x"},
    };
    std::string path = Image(Pattern(100));
    for (const Case &c : cases) {
        fake_scsi::Reset();
        fake_scsi::RequireNode(false);
        fake_scsi::Device &d = fake_scsi::AddSes("/dev/sg3");
        fake_scsi::Fault f;
        // Aims the fault at the first WRITE BUFFER, which is also the only one, as the image goes
        // out in one piece.
        f.chunk = 1;
        f.category = c.category;
        f.timeout = c.timeout;
        f.errnum = c.errnum;
        d.faults.push_back(f);
        testsupport::LogCapture log;
        EXPECT_EQ(-1, ORBASESFirmwareUpdate("/dev/sg3", path.c_str(), 0)) << c.szLine;
        std::string text = log.Take();
        EXPECT_NE(std::string::npos, text.find(c.szLine)) << text;
        // One write between open and close shows both that the download is not repeated and that
        // the device is closed after a failure.
        EXPECT_EQ((std::vector<std::string>{"/dev/sg3 open", "/dev/sg3 write_buffer", "/dev/sg3 close"}), Calls());
        EXPECT_TRUE(fake_scsi::Find("/dev/sg3")->chunks.empty());
    }
}

TEST_F(SesDownload, ADeviceThatCannotBeOpenedIsLogged)
{
    testsupport::LogCapture log;
    // Only /dev/sg3 was added in SetUp, so the open of this node fails although the image is good.
    EXPECT_EQ(-1, ORBASESFirmwareUpdate("/dev/sg9", Image(Pattern(10)).c_str(), 0));
    EXPECT_NE(std::string::npos, log.Take().find("failed to open device /dev/sg9[0x"));
}

// ---- the wrappers

EXPANDER_INFO_LIST Expander(const char *szNode, BOOL master, EXPANDER_INFO_LIST *pNext = nullptr)
{
    // Zeroes the fields that are not set here, such as the model name, which the tests of the
    // model folder fill in themselves.
    EXPANDER_INFO_LIST e{};
    e.master = master;
    snprintf(e.szExpanderDevNode, sizeof e.szExpanderDevNode, "%s", szNode);
    // Only the link is stored: the next entry belongs to the caller and must outlive this one, so
    // lists are built from the last entry to the first.
    e.pNext = pNext;
    return e;
}

TEST_F(SesDownload, TheExpanderWrappersSendTheirImageTypeToTheExpandersDevice)
{
    std::string path = Image(Pattern(32));
    // The list holds the bare node name; the chunks found on /dev/sg3 below show that the wrappers
    // put "/dev/" in front.
    EXPANDER_INFO_LIST e = Expander("sg3", TRUE);
    ASSERT_EQ(0, ORBAEnclosureExpanderFirmwareUpdate(&e, path.c_str()));
    ASSERT_EQ(0, ORBAEnclosureExpanderConfigUpdate(&e, path.c_str()));
    ASSERT_EQ(2u, Dev().chunks.size());
    // Both downloads land on the same device and differ in the buffer ID: 0 for firmware, 1 for
    // configuration.
    EXPECT_EQ(0, Dev().chunks[0].bufferId);
    EXPECT_EQ(1, Dev().chunks[1].bufferId);

    // Clears the error state, so the bad-parameter code checked at the end must come from the
    // calls with a null argument.
    testsupport::ClearError();
    testsupport::LogCapture log;
    EXPECT_EQ(-1, ORBAEnclosureExpanderFirmwareUpdate(nullptr, path.c_str()));
    EXPECT_EQ(-1, ORBAEnclosureExpanderConfigUpdate(&e, nullptr));
    EXPECT_EQ(-1, ORBAEnclosureFirmwareUpdate(nullptr, path.c_str()));
    EXPECT_EQ(-1, ORBAEnclosureConfigUpdate(nullptr, path.c_str()));
    EXPECT_EQ("", log.Take()) << "a NULL argument is not logged";
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
}

// The firmware wrappers log and store the error state as enclosure_firmware_update, the configuration
// wrappers as enclosure_config_update; the state of the download follows the line's text.
TEST_F(SesDownload, EachWrapperLogsUnderItsOwnUnit)
{
    // Each row fills one of the two function pointers and leaves the other null; the lambda below
    // picks the one that is set.
    struct Case {
        const char *szName;
        int (*pfnExpander)(const EXPANDER_INFO_LIST *, const char *);
        int (*pfnEnclosure)(const ENCLOSURE_INFO *, const char *);
        const char *szUnit;
    };
    const Case cases[] = {
        {"expander firmware", ORBAEnclosureExpanderFirmwareUpdate, nullptr, "enclosure_firmware_update"},
        {"expander configuration", ORBAEnclosureExpanderConfigUpdate, nullptr, "enclosure_config_update"},
        {"enclosure firmware", nullptr, ORBAEnclosureFirmwareUpdate, "enclosure_firmware_update"},
        {"enclosure configuration", nullptr, ORBAEnclosureConfigUpdate, "enclosure_config_update"},
    };
    const std::string path = Image(Pattern(32));
    for (const Case &c : cases) {
        SetUp();
        // Makes the download itself fail, so that the wrapper reaches its own log line.
        fake_scsi::Find("/dev/sg3")->faults.push_back(fake_scsi::Fault{.chunk = 1, .category = 2});
        EXPANDER_INFO_LIST e = Expander("sg3", TRUE);
        ENCLOSURE_INFO info{};
        info.expanderInfoList = &e;
        // Gives both signatures one shape, so the two halves of the test need not know which kind
        // of wrapper a row holds.
        auto call = [&](const EXPANDER_INFO_LIST *pExp, const ENCLOSURE_INFO *pInfo, const char *szImage) {
            return nullptr != c.pfnExpander ? c.pfnExpander(pExp, szImage) : c.pfnEnclosure(pInfo, szImage);
        };
        testsupport::LogCapture log;
        EXPECT_EQ(-1, call(&e, &info, path.c_str())) << c.szName;
        const std::string text = log.Take();
        // Expects the unit, a colon and a source line number, the message, and then four
        // upper-case hex digits of the error state followed by a space.
        const std::regex line(std::string(c.szUnit) + R"(:\d+ ORBASESFirmwareUpdate\(\) failed\. \[0x[0-9A-F]{4} )");
        EXPECT_TRUE(std::regex_search(text, line)) << c.szName << ": " << text;

        testsupport::ClearError();
        // A null image is not logged, so here the unit is checked through the file name kept in
        // the error state.
        EXPECT_EQ(-1, call(&e, &info, nullptr)) << c.szName;
        EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet()) << c.szName;
        EXPECT_STREQ(c.szUnit, OLIBCErrorGetFile()) << c.szName;
    }
}

TEST_F(SesDownload, TheEnclosureFirmwareGoesToEveryExpanderUntilOneFails)
{
    fake_scsi::AddSes("/dev/sg4");
    fake_scsi::AddSes("/dev/sg5");
    // The fault sits on the middle device, so the test sees one expander before the failure and
    // one after it.
    fake_scsi::Find("/dev/sg4")->faults.push_back(fake_scsi::Fault{.chunk = 1, .category = 2});
    EXPANDER_INFO_LIST third = Expander("sg5", FALSE);
    EXPANDER_INFO_LIST second = Expander("sg4", FALSE, &third);
    EXPANDER_INFO_LIST first = Expander("sg3", TRUE, &second);
    ENCLOSURE_INFO info{};
    info.expanderInfoList = &first;
    std::string path = Image(Pattern(32));
    testsupport::LogCapture log;
    EXPECT_EQ(-1, ORBAEnclosureFirmwareUpdate(&info, path.c_str()));
    EXPECT_NE(std::string::npos, log.Take().find("ORBASESFirmwareUpdate() failed. [0x"));
    // The first expander keeps its new firmware: a later failure stops the walk but undoes
    // nothing.
    EXPECT_EQ(1u, Dev("/dev/sg3").chunks.size());
    EXPECT_TRUE(Dev("/dev/sg4").chunks.empty());
    for (const std::string &call : Calls()) {
        EXPECT_EQ(std::string::npos, call.find("/dev/sg5")) << "the third expander is never opened";
    }

    // The configuration goes to the master expander alone, wherever it stands in the list.
    first.master = FALSE;
    second.master = TRUE;
    // The fault has to go, as the master is now the very device that refused the firmware.
    fake_scsi::Find("/dev/sg4")->faults.clear();
    ASSERT_EQ(0, ORBAEnclosureConfigUpdate(&info, path.c_str()));
    // This single chunk is the configuration, because the refused firmware left none here.
    ASSERT_EQ(1u, Dev("/dev/sg4").chunks.size());
    EXPECT_EQ(1, Dev("/dev/sg4").chunks[0].bufferId);
    // Still the one chunk from the firmware run, so the first expander, no longer master, got no
    // configuration.
    EXPECT_EQ(1u, Dev("/dev/sg3").chunks.size());

    // With no master left in the list there is no device to choose, and the call fails at the
    // selection, before any download.
    second.master = FALSE;
    testsupport::LogCapture none;
    EXPECT_EQ(-1, ORBAEnclosureConfigUpdate(&info, path.c_str()));
    EXPECT_NE(std::string::npos, none.Take().find("ORBAEnclosureHandlerSelect() failed. [0x"));
}

// ---- the model folder, judged before any file is opened

TEST_F(SesDownload, AModelStringThatNamesNoFolderFailsBeforeAnyFileIsOpened)
{
    struct Case {
        const char *szModel;
        const char *szLine;
    };
    // The folder name is the part after the dash. A missing or empty name, ".", ".." and names
    // with a slash are refused; the last row has an acceptable name whose folder does not exist,
    // and so gets the more specific line.
    const Case cases[] = {
        {"Orbalith", "Failed to find required binary"},
        {"Orbalith-", "Failed to find required binary"},
        {"Orbalith-.", "Failed to find required binary"},
        {"Orbalith-..", "Failed to find required binary"},
        {"Orbalith-../x", "Failed to find required binary"},
        {"Orbalith-a/b", "Failed to find required binary"},
        {"Orbalith-QK4925sas", "Firmaware binary of QK4925sas doesn't exist"},
    };
    // These files lie where a refused name would lead if it were joined to fw/x: "." stays in
    // fw/x, ".." reaches fw, and "../x" comes back to fw/x. Were such a name accepted, the
    // firmware would be found and its line would be missing from the log.
    Write("fw/sas3xfw.fw", "at the folder's top");
    Write("fw/x/sas3xfw.fw", "one folder down");
    Write("fw/x/unit.bin", "one folder down");
    for (const Case &c : cases) {
        EXPANDER_INFO_LIST e = Expander("sg3", TRUE);
        snprintf(e.szModelName, sizeof e.szModelName, "%s", c.szModel);
        ENCLOSURE_INFO info{};
        info.expanderInfoList = &e;
        testsupport::LogCapture log;
        EXPECT_EQ(-1, ORBAEnclosureFirmwareAutoUpdate(&info, Path("fw/x").c_str())) << c.szModel;
        std::string text = log.Take();
        EXPECT_NE(std::string::npos, text.find(c.szLine)) << text;
        // The general line follows in the last row as well, after the one that names the model.
        EXPECT_NE(std::string::npos, text.find("Failed to find required binary")) << text;
        EXPECT_TRUE(Calls().empty()) << c.szModel;
    }
}

TEST_F(SesDownload, AMissingConfigurationImageFailsBeforeAnyCopy)
{
    // Only the firmware is present, so the lookup gets past it and fails on the configuration.
    Write("fw/QK4925sas/sas3xfw.fw", "firmware");
    EXPANDER_INFO_LIST e = Expander("sg3", TRUE);
    snprintf(e.szModelName, sizeof e.szModelName, "Orbalith-QK4925sas");
    ENCLOSURE_INFO info{};
    info.expanderInfoList = &e;
    testsupport::LogCapture log;
    EXPECT_EQ(-1, ORBAEnclosureFirmwareAutoUpdate(&info, Path("fw").c_str()));
    std::string text = log.Take();
    EXPECT_NE(std::string::npos, text.find("Configuration binary of QK4925sas doesn't exist")) << text;
    EXPECT_EQ(std::string::npos, text.find("config binary")) << text;
    // Firmware is not sent on its own when its configuration is missing: both files must be found
    // before a device is opened.
    EXPECT_TRUE(Calls().empty());

    // An enclosure without expanders counts as success, while a null enclosure is an error.
    info.expanderInfoList = nullptr;
    EXPECT_EQ(0, ORBAEnclosureFirmwareAutoUpdate(&info, Path("fw").c_str())) << "no expander, nothing to do";
    EXPECT_EQ(-1, ORBAEnclosureFirmwareAutoUpdate(nullptr, Path("fw").c_str()));
}

}  // namespace
