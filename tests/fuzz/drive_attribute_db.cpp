// fuzz-links: orbahw orbacore
// A drive attribute database: the whole text through the JSON owner, then every model's entry into a
// conf. A conf is built whole or not at all, with its three specs in their order.
#include <cstdint>

#include "core/json_owner.h"
#include "hardware/drive_bundle/drive_bundle.h"
#include "tests/fuzz/fuzz_scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    OrbaUniqueJson db = OrbaJsonParseText(reinterpret_cast<const char *>(data), size);
    if (!db || !json_object_is_type(db.get(), json_type_object)) {
        return 0;
    }
    json_object_object_foreach(db.get(), model, pEntry)
    {
        (void)model;
        DRIVE_BUNDLE_MODEL_CONF *pConf = nullptr;
        int rc = ORBADriveBundleModelConfFromJson(pEntry, &pConf);
        Check((0 == rc) == (nullptr != pConf));
        Check(-1 <= rc && 1 >= rc);
        if (nullptr != pConf) {
            int kinds[] = {DRIVE_BUNDLE_ATTR_LATER_BAD_BLOCK_COUNT, DRIVE_BUNDLE_ATTR_POWER_ON_HOUR,
                           DRIVE_BUNDLE_ATTR_AVG_ERASE_COUNT};
            const DRIVE_BUNDLE_SMART_ATTR *pAttr = pConf->pSmartAttrs;
            for (int kind : kinds) {
                Check(nullptr != pAttr && kind == pAttr->kind);
                pAttr = pAttr->pNext;
            }
            Check(nullptr == pAttr);
        }
        ORBADriveBundleModelConfFree(&pConf);
    }
    return 0;
}
