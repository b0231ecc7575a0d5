// fuzz-links: orbahw orbacore
// The kernel's table of majors (/proc/devices) as the device-mapper test parses it: the input is the
// table. The parse gives -1, or the major of a line "<major> device-mapper" the table holds.
#include <cstdint>
#include <cstdio>
#include <string>

#include "hardware/disk/disk_dm_testing.h"
#include "tests/fuzz/fuzz_scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string table(reinterpret_cast<const char *>(data), size);
    const int major = ORBADiskDmMajorParse(table.data(), table.size());
    if (-1 != major) {
        Check(std::string::npos != table.find("device-mapper"));
        Check(std::string::npos != table.find(std::to_string(major)));
    }
    return 0;
}
