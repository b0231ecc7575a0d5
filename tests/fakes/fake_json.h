// tests/fakes/fake_json.h — what the fakes share to read their JSON fixtures and write their command
// records: a fixture read without following a link, the small accessors with a fallback, byte
// strings as hex, and a record replaced in one step.
#pragma once

#include <cstdint>
#include <json-c/json.h>
#include <memory>
#include <string>
#include <vector>

namespace fake_json {

struct Put {
    void operator()(json_object *p) const { json_object_put(p); }
};
using Object = std::unique_ptr<json_object, Put>;

// The parsed file (a regular file, not a link), or nullptr.
Object Read(const char *szPath);
long long Int(json_object *pObj, const char *szKey, long long fallback);
bool Bool(json_object *pObj, const char *szKey, bool fallback);
std::string Text(json_object *pObj, const char *szKey);
// The array under szKey, or nullptr.
json_object *Array(json_object *pObj, const char *szKey);
// A byte array from a JSON array of numbers ([0, 1, 2]) or a hex string ("000102").
std::vector<uint8_t> Bytes(json_object *pValue);
std::string Hex(const std::vector<uint8_t> &bytes);
// Writes the value, indented, over szPath in one step: 0, or -1.
int Write(const char *szPath, json_object *pValue);

}  // namespace fake_json
