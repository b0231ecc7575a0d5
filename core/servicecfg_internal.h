// core/servicecfg_internal.h — the shape check of a base service configuration on an object or a text,
// so that tests and the fuzzer reach it without files.
#pragma once

struct json_object;

// 0 when pRoot has the shape of a base configuration; -1 (0x4000) otherwise. szName names it in logs.
int ServiceCfgValidateObject(json_object *pRoot, const char *szName);
// The same on a JSON text; a text that is not JSON fails as well.
int ServiceCfgValidateText(const char *szJson, const char *szName);
