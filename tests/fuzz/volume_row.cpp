// fuzz-links: orbacore
// One volume-table line through the row parser, and its mount point through the volume-path parsers,
// as a table written by another program would reach them.
#include <cstdint>
#include <cstring>
#include <string>

#include "core/volume.h"
#include "core/volume_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The table is read in pieces of at most 1023 bytes.
    const std::string line(reinterpret_cast<const char *>(data), size < 1023 ? size : 1023);
    ORBAVolumeTabRow row{};
    const int rc = VolumeTabRowParse(line.c_str(), &row);
    if (VOLUME_ROW_OK == rc && (strlen(row.szDevPath) > 127 || strlen(row.szMountPoint) > 127)) {
        __builtin_trap();
    }
    int out[2];
    ORBAVolumePathParse(line.c_str(), out);
    ORBAVolumePathParse(row.szMountPoint, out);
    ORBAVolumePathInfo info{};
    if (0 == ORBAVolumePathInfoParse(line.c_str(), &info) && strlen(info.szVolPath) > 127) {
        __builtin_trap();
    }
    ORBAVolumePathInfoParse(row.szMountPoint, &info);

    // The attribute bytes as getxattr would hand them over.
    std::string attr(reinterpret_cast<const char *>(data), size < 1024 ? size : 1024);
    int value = 1;
    VolumeAttributeFromValue(attr.data(), static_cast<ssize_t>(attr.size()), &value);
    return 0;
}
