// fuzz-links: orbahw orbacore
// What a disk or a tool sends back, each reader over the same bytes: an IDENTIFY sector (strings and
// checksum), a SMART values sector (the temperature attributes), a unit serial number page and an
// INQUIRY answer of a SAS disk, a temperature log page, and the hex dumps of sg_raw and
// sg_sat_identify. Every result stays inside its buffer and its range.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hardware/smart/sct.h"
#include "hardware/smart/smart_data.h"
#include "tests/fuzz/fuzz_scratch.h"

namespace {

// The input as a sector of 512 bytes, cut or padded with zeros.
std::vector<unsigned char> Sector(const uint8_t *data, size_t size)
{
    std::vector<unsigned char> sector(512, 0);
    memcpy(sector.data(), data, size < sector.size() ? size : sector.size());
    return sector;
}

int DumpOf(const uint8_t *data, size_t size, int (*reader)(FILE *))
{
    if (0 == size) {
        return reader(nullptr);
    }
    FILE *fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (nullptr == fp) {
        return -1;
    }
    int result = reader(fp);
    fclose(fp);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<unsigned char> sector = Sector(data, size);
    const int received = static_cast<int>(size < 512 ? size : 512);

    char serial[21];
    char firmware[9];
    memset(serial, 'X', sizeof serial);
    memset(firmware, 'X', sizeof firmware);
    SmartAtaStringFormat(serial, sector.data() + 20, 20);
    SmartAtaStringFormat(firmware, sector.data() + 46, 8);
    Check(20 >= strlen(serial) && 8 >= strlen(firmware));
    SmartSectorChecksum(sector.data());

    int celsius = SmartTemperatureAttrGet(sector.data());
    Check(-1 <= celsius && 255 >= celsius);
    celsius = SmartAirflowTemperatureAttrGet(sector.data());
    Check(-1 <= celsius && 255 >= celsius);

    // A SAS answer of exactly the bytes received: a reader that passed them would read past the copy.
    std::vector<unsigned char> answer(data, data + received);
    SmartScsiSerialGet(answer.data(), received, serial, sizeof serial);
    Check(20 >= strlen(serial));
    SmartScsiRevisionGet(answer.data(), received, firmware, sizeof firmware);
    Check(4 >= strlen(firmware));
    celsius = SmartSasTemperaturePageParse(answer.data(), received);
    Check(-1 <= celsius && 255 >= celsius);

    celsius = DumpOf(data, size, ORBADiskSctStatusDumpTemperature);
    Check(-1 <= celsius && 100 >= celsius);
    int supported = DumpOf(data, size, ORBADiskSctIdentifyDumpSupport);
    Check(0 == supported || 1 == supported);
    return 0;
}
