// The configuration-image patchers on small images: which copies of the default address and serial
// they replace, and what happens to each checksum byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enclosure/fw_image.h"
#include "tests/unit/support/log_capture.h"
#include "tests/unit/support/temp_dir.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Patches small configuration images on disk and compares the whole file afterwards, so a stray
// write at any offset shows. Image makes the filler, Put lays addresses or serials into it, Save
// writes it to unit.bin in the scratch directory, the patcher edits that file in place and Load
// reads it back. A checksum byte is expected to move by the same amount as the byte sum of the
// replaced field, modulo 256. A refused image has to give -1 and keep its old bytes.
constexpr unsigned long long kDefault = ORBA_LSI_DEFAULT_SAS_ADDRESS;
constexpr unsigned long long kNew = 0x500e004aaaaaaa3fULL;

// The address as the image stores it: the high 32-bit word first, each word little-endian.
Bytes Stored(unsigned long long address)
{
    Bytes out;
    for (unsigned long long word : {address >> 32, address & 0xffffffffULL}) {
        for (int b = 0; b < 4; ++b) {
            // For 0x500e004aaaaaaa3f the high word 0x500e004a gives 4a 00 0e 50 and the low word
            // 0xaaaaaa3f gives 3f aa aa aa.
            out.push_back(static_cast<unsigned char>(word >> (8 * b)));
        }
    }
    return out;
}

// The sum is not cut to a byte here; the callers subtract two sums first and mask the difference.
unsigned Sum(const Bytes &b)
{
    unsigned s = 0;
    for (unsigned char c : b) {
        s += c;
    }
    return s;
}

// An image of size bytes, a running pattern that holds no copy by chance, checksum bytes marked.
Bytes Image(size_t size)
{
    Bytes image(size);
    for (size_t i = 0; i < size; ++i) {
        // The cast keeps the low byte: index 37 gives 37 * 7 + 1 = 260, stored as 4. Neighbouring
        // bytes always differ, so a patch that lands one byte off is noticed.
        image[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    return image;
}

// Overwrites bytes in place and never grows the image. std::copy checks no bounds, so the caller
// has to keep at plus the length of what within the image.
void Put(Bytes &image, size_t at, const Bytes &what) { std::copy(what.begin(), what.end(), image.begin() + at); }
void Put(Bytes &image, size_t at, const std::string &what) { Put(image, at, Bytes(what.begin(), what.end())); }

class ImagePatch : public testsupport::ScratchDir {
protected:
    // Building the string from iterators keeps the zero bytes of the image. The file name is
    // fixed, so a second Save in one test replaces the first image.
    std::string Save(const Bytes &image) { return Write("unit.bin", std::string(image.begin(), image.end())); }
    Bytes Load() const
    {
        std::string s = Read("unit.bin");
        return Bytes(s.begin(), s.end());
    }
};

TEST_F(ImagePatch, EveryAlignedCopyAndItsOwnChecksumByteArePatched)
{
    Bytes image = Image(1100);
    Put(image, 16, Stored(kDefault));
    Put(image, 512, Stored(kDefault));
    Put(image, 100, Stored(kDefault));   // not a multiple of 8
    Put(image, 1024, Stored(kDefault));  // beyond the first 1024 bytes
    std::string path = Save(image);
    ASSERT_EQ(0, ORBAFirmwareFileLsiSasAddrModify(kDefault, kNew, path.c_str()));

    // Unsigned subtraction wraps and the mask keeps the low byte, so delta also holds when the new
    // address has the smaller sum: a difference of -3 becomes 0xFD, and adding that to a byte
    // takes 3 away.
    const unsigned delta = (Sum(Stored(kNew)) - Sum(Stored(kDefault))) & 0xff;
    // Starting from the original image means the copies at 100 and 1024 are expected to survive
    // unchanged.
    Bytes expected = image;
    Put(expected, 16, Stored(kNew));
    Put(expected, 512, Stored(kNew));
    // The checksum byte lies 7 bytes before its copy: 16 - 7 = 9 and 512 - 7 = 505. It is shifted
    // by delta and not computed anew, so the filler value found there remains its base.
    expected[9] = static_cast<unsigned char>(image[9] + delta);
    expected[505] = static_cast<unsigned char>(image[505] + delta);
    EXPECT_EQ(expected, Load());
}

TEST_F(ImagePatch, TheAddressChecksumWrapsAt256)
{
    Bytes image = Image(64);
    Put(image, 24, Stored(kDefault));
    // 17 is the checksum byte of the copy at 24. 0xF0 + 0x20 is 0x110, of which the byte keeps
    // 0x10.
    image[17] = 0xF0;
    std::string path = Save(image);
    // Only the lowest byte changes, by 0x20.
    ASSERT_EQ(0, ORBAFirmwareFileLsiSasAddrModify(kDefault, kDefault + 0x20, path.c_str()));
    EXPECT_EQ(0x10, Load()[17]);
}

struct RefusedAddressCase {
    // Becomes the last part of the test's name, so it has to be unique in the suite and may hold
    // only letters, digits and underscores.
    const char *name;
    std::vector<size_t> copies;
    size_t size;
};

class AddressRefused : public ImagePatch, public ::testing::WithParamInterface<RefusedAddressCase> {};

TEST_P(AddressRefused, LeavesTheImageAsItWas)
{
    Bytes image = Image(GetParam().size);
    for (size_t at : GetParam().copies) {
        Put(image, at, Stored(kDefault));
    }
    std::string path = Save(image);
    EXPECT_EQ(-1, ORBAFirmwareFileLsiSasAddrModify(kDefault, kNew, path.c_str()));
    EXPECT_EQ(image, Load());
}

// Offset 36 is 4 past a multiple of 8, and 1024 is the first offset outside the window. In the
// last row the copy at 64 has a usable checksum byte at 57, but the copy at 0 would need one at
// -7, and that one is enough to refuse the whole image.
INSTANTIATE_TEST_SUITE_P(
    Images, AddressRefused,
    ::testing::Values(RefusedAddressCase{"OnlyUnaligned", {36}, 256}, RefusedAddressCase{"None", {}, 256},
                      RefusedAddressCase{"OnlyBeyondTheWindow", {1024}, 1100},
                      RefusedAddressCase{"Empty", {}, 0},
                      // Its checksum byte would lie before the file: no copy is patched at all.
                      RefusedAddressCase{"AtOffsetZero", {0, 64}, 256}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ImagePatch, AnAddressCutByTheEndOfTheFileIsNoCopy)
{
    Bytes image = Image(20);
    Bytes stored = Stored(kDefault);
    // Offset 16 is aligned and the four bytes written there equal the high word, so only the
    // missing low word keeps this from being a match.
    Put(image, 16, Bytes(stored.begin(), stored.begin() + 4));
    std::string path = Save(image);
    EXPECT_EQ(-1, ORBAFirmwareFileLsiSasAddrModify(kDefault, kNew, path.c_str()));
    EXPECT_EQ(image, Load());
}

TEST_F(ImagePatch, TheFirstSerialAndItsChecksumByteArePatched)
{
    const std::string serial = "Q9X4471200835";
    Bytes image = Image(600);
    // 101 is odd, so a serial, unlike an address, needs no alignment. The second one at 400 is
    // expected to stay, as only the first is replaced.
    Put(image, 101, ORBA_LSI_DEFAULT_MODULE_SN);
    Put(image, 400, ORBA_LSI_DEFAULT_MODULE_SN);
    image[90] = 0xFE;
    std::string path = Save(image);
    ASSERT_EQ(0, ORBAFirmwareFileLsiSNModify(ORBA_LSI_DEFAULT_MODULE_SN, serial.c_str(), path.c_str()));

    const std::string def = ORBA_LSI_DEFAULT_MODULE_SN;
    const unsigned delta = (Sum(Bytes(serial.begin(), serial.end())) - Sum(Bytes(def.begin(), def.end()))) & 0xff;
    Bytes expected = image;
    Put(expected, 101, serial);
    // The serial's checksum byte lies 11 bytes before it, 101 - 11 = 90. Starting from 0xFE, a
    // delta of 2 or more wraps past 255.
    expected[90] = static_cast<unsigned char>(0xFE + delta);
    EXPECT_EQ(expected, Load());
}

TEST_F(ImagePatch, ASerialEndingOnTheLastByteOfTheWindowIsFound)
{
    Bytes image = Image(1100);
    // 1024 - 13 = 1011 is the last start at which all 13 characters fit, as the final one lands on
    // byte 1023.
    Put(image, 1024 - 13, ORBA_LSI_DEFAULT_MODULE_SN);
    std::string path = Save(image);
    EXPECT_EQ(0, ORBAFirmwareFileLsiSNModify(ORBA_LSI_DEFAULT_MODULE_SN, "Q9X4471200835", path.c_str()));
}

struct RefusedSerialCase {
    const char *name;
    const char *serial;
    long at;  // -1: no default serial in the image
    size_t size;
    // Ties each case to its reason: a refusal that logs another message fails the test even though
    // the result is -1.
    const char *logged;
};

class SerialRefused : public ImagePatch, public ::testing::WithParamInterface<RefusedSerialCase> {};

TEST_P(SerialRefused, LeavesTheImageAsItWas)
{
    Bytes image = Image(GetParam().size);
    if (0 <= GetParam().at) {
        Put(image, static_cast<size_t>(GetParam().at), ORBA_LSI_DEFAULT_MODULE_SN);
    }
    std::string path = Save(image);
    testsupport::LogCapture log;
    EXPECT_EQ(-1, ORBAFirmwareFileLsiSNModify(ORBA_LSI_DEFAULT_MODULE_SN, GetParam().serial, path.c_str()));
    EXPECT_NE(std::string::npos, log.Take().find(GetParam().logged));
    EXPECT_EQ(image, Load());
}

// The two length cases hold a default serial at 100, so only the length stops them. At 1020 the
// serial would end at 1020 + 13 = 1033, outside the window although the file of 1100 bytes holds
// it whole. At 10 the checksum byte would be at 10 - 11 = -1.
INSTANTIATE_TEST_SUITE_P(
    Images, SerialRefused,
    ::testing::Values(RefusedSerialCase{"Twelve", "Q9X447120083", 100, 300, "Incorrect SN length"},
                      RefusedSerialCase{"Fourteen", "Q9X44712008355", 100, 300, "Incorrect SN length"},
                      // Its last characters would lie past the 1024 bytes read.
                      RefusedSerialCase{"CutAtByte1024", "Q9X4471200835", 1020, 1100, "Can't find default SN"},
                      RefusedSerialCase{"Absent", "Q9X4471200835", -1, 300, "Can't find default SN"},
                      // Its checksum byte would lie before the file.
                      RefusedSerialCase{"ChecksumBeforeTheFile", "Q9X4471200835", 10, 300,
                                        "lseek checksum position fail"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ImagePatch, AWrongSerialLengthIsRefusedBeforeAnyFileIsOpened)
{
    testsupport::LogCapture log;
    // The file does not exist, so a patcher that opened it before checking the length would log
    // the open error that is ruled out below.
    EXPECT_EQ(-1, ORBAFirmwareFileLsiSNModify(ORBA_LSI_DEFAULT_MODULE_SN, "SHORT", Path("missing").c_str()));
    std::string text = log.Take();
    EXPECT_NE(std::string::npos, text.find("Incorrect SN length"));
    EXPECT_EQ(std::string::npos, text.find("Failed to open file"));
}

TEST_F(ImagePatch, AnythingButARegularFileIsNotPatched)
{
    Bytes image = Image(64);
    Put(image, 24, Stored(kDefault));
    std::string path = Save(image);
    std::string link = Path("link.bin");
    // The target is an image that can be patched under its own name, so the refusal has to come
    // from the link itself, and the target must not change through it.
    ASSERT_EQ(0, symlink(path.c_str(), link.c_str()));
    EXPECT_EQ(-1, ORBAFirmwareFileLsiSasAddrModify(kDefault, kNew, link.c_str()));
    EXPECT_EQ(-1, ORBAFirmwareFileLsiSasAddrModify(kDefault, kNew, dir.c_str()));
    EXPECT_EQ(image, Load());
}

}  // namespace
