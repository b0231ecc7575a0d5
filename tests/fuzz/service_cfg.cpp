// fuzz-links: orbacore
// A service configuration text through the shape check, the merge and the list reader.
#include <cstdint>
#include <json-c/json.h>
#include <string>

#include "core/list.h"
#include "core/servicecfg.h"
#include "core/servicecfg_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The copy adds the terminating NUL that the raw input lacks; parsing through c_str() ends at
    // the first NUL, so "{}" followed by NUL and "x" is parsed as "{}".
    const std::string text(reinterpret_cast<const char *>(data), size);
    ServiceCfgValidateText(text.c_str(), "fuzz");

    // Null comes back for the valid text "null" as well as for broken JSON.
    json_object *pObj = json_tokener_parse(text.c_str());
    if (nullptr == pObj) {
        return 0;
    }
    json_object *pBase = json_object_new_object();
    ORBAServiceCfgObjectMerge(pObj, pBase);
    POLIBSZLIST pList = OLIBCSzListAlloc(512);
    for (const char *key : {"custom", "required_orbaservice", "request_service"}) {
        ORBAServiceCfgListGetFromArray(pBase, key, &pList);
    }
    json_object *pResource = nullptr;
    // The lookup lends pResource without a new reference, so only pBase is released, after the
    // last read.
    if (json_object_object_get_ex(pBase, "required_resource", &pResource)) {
        ORBAServiceCfgListGetFromArray(pResource, "volume", &pList);
    }
    OLIBCSzListFree(pList);
    json_object_put(pBase);
    json_object_put(pObj);
    return 0;
}
