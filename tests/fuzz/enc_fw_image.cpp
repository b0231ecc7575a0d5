// fuzz-links: orbaenc
// The configuration-image patchers on any image. The input is the new address (8 bytes), the new
// serial (13 bytes, a NUL read as 'A'), then the image. Whatever the image, a patcher changes nothing
// beyond the first 1024 bytes, never the file's length, and every field it patches moves the byte sum
// by exactly twice its checksum delta (the field and its checksum byte), so a patched image's sum is
// predictable; a refused image is left byte for byte.
#include <cstdint>
#include <cstring>
#include <string>

#include "enclosure/fw_image.h"
#include "tests/fuzz/fuzz_scratch.h"

namespace {

std::string Stored(unsigned long long address)
{
    std::string out;
    for (unsigned long long word : {address >> 32, address & 0xffffffffULL}) {
        for (int b = 0; b < 4; ++b) {
            out.push_back(static_cast<char>(word >> (8 * b)));
        }
    }
    return out;
}

unsigned Sum(const std::string &s)
{
    unsigned sum = 0;
    for (unsigned char c : s) {
        sum += c;
    }
    return sum;
}

void CheckBeyondWindow(const std::string &before, const std::string &after)
{
    Check(before.size() == after.size());
    if (ORBA_LSI_PATCH_WINDOW < before.size()) {
        Check(0 == before.compare(ORBA_LSI_PATCH_WINDOW, std::string::npos, after, ORBA_LSI_PATCH_WINDOW,
                                  std::string::npos));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (21 > size) {
        return 0;
    }
    unsigned long long address = 0;
    memcpy(&address, data, 8);
    std::string serial(reinterpret_cast<const char *>(data + 8), ORBA_LSI_MODULE_SN_LEN);
    for (char &c : serial) {
        c = '\0' == c ? 'A' : c;
    }
    const std::string image(reinterpret_cast<const char *>(data + 21), size - 21);
    const std::string &path = ScratchFilePath("encfwimg");

    WriteAll(path, image);
    int rc = ORBAFirmwareFileLsiSasAddrModify(ORBA_LSI_DEFAULT_SAS_ADDRESS, address, path.c_str());
    std::string after = ReadAll(path);
    CheckBeyondWindow(image, after);
    const std::string pattern = Stored(ORBA_LSI_DEFAULT_SAS_ADDRESS);
    size_t copies = 0;
    bool atZero = false;
    for (size_t p = 0; p + 8 <= image.size() && p + 8 <= ORBA_LSI_PATCH_WINDOW; p += 8) {
        if (0 == image.compare(p, 8, pattern)) {
            atZero = atZero || 0 == p;
            ++copies;
        }
    }
    if (0 == copies || atZero) {
        Check(-1 == rc && image == after);
    } else {
        Check(0 == rc);
        const unsigned delta = (Sum(Stored(address)) - Sum(pattern)) & 0xff;
        Check(((Sum(image) + 2 * delta * copies) & 0xff) == (Sum(after) & 0xff));
    }

    WriteAll(path, image);
    rc = ORBAFirmwareFileLsiSNModify(ORBA_LSI_DEFAULT_MODULE_SN, serial.c_str(), path.c_str());
    after = ReadAll(path);
    CheckBeyondWindow(image, after);
    const std::string window = image.substr(0, ORBA_LSI_PATCH_WINDOW);
    const size_t at = window.find(ORBA_LSI_DEFAULT_MODULE_SN);
    if (std::string::npos == at || 11 > at) {
        Check(-1 == rc && image == after);
    } else {
        Check(0 == rc && 0 == after.compare(at, ORBA_LSI_MODULE_SN_LEN, serial));
        const unsigned delta = (Sum(serial) - Sum(ORBA_LSI_DEFAULT_MODULE_SN)) & 0xff;
        Check(((Sum(image) + 2 * delta) & 0xff) == (Sum(after) & 0xff));
    }
    return 0;
}
