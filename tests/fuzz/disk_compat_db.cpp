// fuzz-links: orbahw orbacore
// A disk compatibility database: the whole text through the JSON owner, then every model and firmware
// node of it through the lookup and the timeline, for a few OS versions around the boundaries.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/json_owner.h"
#include "hardware/disk/disk_compatibility.h"
#include "tests/fuzz/fuzz_scratch.h"

namespace {

constexpr long kRegexCopiesLimit = 256;

// An upper bound of how many copies of a repeated part regcomp's tree can hold: the product of 2 for
// each '+' and of the largest number plus one in each {...}, stopped above the limit. It counts '+' and
// '{' wherever they stand (escaped or in a bracket too), which only skips more keys.
long RegexCopiesBound(const char *szPattern)
{
    long copies = 1;
    for (const char *p = szPattern; '\0' != *p && kRegexCopiesLimit >= copies; ++p) {
        if ('+' == *p) {
            copies *= 2;
        } else if ('{' == *p) {
            long largest = 0;
            long number = 0;
            for (++p; '\0' != *p && '}' != *p; ++p) {
                if ('0' <= *p && '9' >= *p) {
                    number = std::min(number * 10 + (*p - '0'), kRegexCopiesLimit + 1);
                    largest = std::max(largest, number);
                } else {
                    number = 0;
                }
            }
            copies *= largest + 1;
            if ('\0' == *p) {
                break;
            }
        }
    }
    return copies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    OrbaUniqueJson db = OrbaJsonParseText(reinterpret_cast<const char *>(data), size);
    if (!db || !json_object_is_type(db.get(), json_type_object)) {
        return 0;
    }
    static const int kVersions[][2] = {{0, 0}, {42218, 0}, {42218, 9}, {42218, 10}, {99999, 99}};
    json_object *pInfo = nullptr;
    if (json_object_object_get_ex(db.get(), "disk_compatbility_info", &pInfo) &&
        json_object_is_type(pInfo, json_type_object)) {
        // The model keys are patterns for the C library's regcomp, whose tree holds a copy of the
        // repeated part for each '+' (twice) and each bound ({0,32767} alone takes gigabytes), so
        // repetitions stacked on one another take memory without bound: such a key says nothing about
        // this code.
        json_object_object_foreach(pInfo, pattern, pUnused)
        {
            (void)pUnused;
            if (kRegexCopiesLimit < RegexCopiesBound(pattern)) {
                return 0;
            }
        }
        json_object_object_foreach(pInfo, model, pModel)
        {
            const int result = ORBADiskCompatibilityLookup(db.get(), model, "default", 42218, 0);
            Check(0 <= result && 3 >= result);
            if (!json_object_is_type(pModel, json_type_object)) {
                continue;
            }
            json_object_object_foreach(pModel, firmware, pFirmware)
            {
                for (const auto &v : kVersions) {
                    const std::string version = std::to_string(v[0]) + "." + std::to_string(v[1]);
                    int interval = -1;
                    int rc = ORBADiskCompatibilityIntervalGet(pFirmware, version.c_str(), &interval);
                    Check(-1 == rc || (0 == rc && 0 <= interval && 3 >= interval));
                    Check(0 <= ORBADiskCompatibilityLookup(db.get(), model, firmware, v[0], v[1]));
                }
            }
        }
    }
    ORBADiskCompatibilityLookup(db.get(), "WD40EFRX", "82.00A82", 42218, 0);
    return 0;
}
