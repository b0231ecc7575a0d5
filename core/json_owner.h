// core/json_owner.h — the owner of a json-c object, so that no early return leaks a parsed database,
// and the parse of a whole JSON text from a file or an open stream. A text is read whole (up to a
// bound, so a planted endless file cannot eat the memory) and must be one JSON value with nothing but
// white space after it: a database cut short by a full disk fails instead of reading as its head.
#pragma once

#include <cstddef>
#include <cstdio>
#include <json-c/json.h>
#include <memory>
#include <string>

struct OrbaJsonPut {
    void operator()(json_object *pObj) const { json_object_put(pObj); }
};
using OrbaUniqueJson = std::unique_ptr<json_object, OrbaJsonPut>;

// Texts longer than this are refused (EFBIG).
constexpr size_t kOrbaJsonMaxText = 16u << 20;

// The value of the text of cb bytes; empty (errno EINVAL) when it is no complete JSON value or
// anything but white space follows it.
OrbaUniqueJson OrbaJsonParseText(const char *szText, size_t cb);
// The rest of the stream appended to *pText, within the bound: false with errno (EFBIG, EIO).
bool OrbaJsonTextRead(FILE *fp, std::string *pText);
// The value of the rest of the stream; empty with errno when it cannot be read or does not parse.
OrbaUniqueJson OrbaJsonParseStream(FILE *fp);
// The value of the file (a regular file, opened without waiting on a FIFO); empty with errno.
OrbaUniqueJson OrbaJsonParseFile(const char *szPath);

// A new reference to the member, or empty when the object has no such member.
OrbaUniqueJson OrbaJsonMemberGet(json_object *pObj, const char *szKey);
