/*
 * Loads JSON fixtures for the fakes, reads values from them and writes records back. Read returns
 * an owning Object, while the accessors work on plain pointers borrowed from that tree, so the
 * Object must outlive them. Missing keys give the caller's fallback, an empty string or a null
 * array.
 */
#include "tests/fakes/fake_json.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "core/all_io.h"
#include "core/atomic_file.h"
#include "core/fd.h"

namespace fake_json {

Object Read(const char *szPath)
{
    // O_NOFOLLOW refuses a link as the last path component, and O_NONBLOCK keeps the open from
    // hanging on a FIFO, which the regular-file check then rejects. Files above 64 MiB are refused
    // too.
    UniqueFd fd{open(szPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    struct stat st{};
    if (!fd || 0 != fstat(fd.get(), &st) || !S_ISREG(st.st_mode) || st.st_size > (64 << 20)) {
        return nullptr;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    ssize_t n = OrbaReadAll(fd.get(), text.data(), text.size());
    if (0 > n) {
        return nullptr;
    }
    // The file may have shrunk since fstat, so the text is cut to the bytes really read.
    text.resize(static_cast<size_t>(n));
    return Object{json_tokener_parse(text.c_str())};
}

long long Int(json_object *pObj, const char *szKey, long long fallback)
{
    json_object *pValue = nullptr;
    return json_object_object_get_ex(pObj, szKey, &pValue) ? json_object_get_int64(pValue) : fallback;
}

bool Bool(json_object *pObj, const char *szKey, bool fallback)
{
    json_object *pValue = nullptr;
    return json_object_object_get_ex(pObj, szKey, &pValue) ? json_object_get_boolean(pValue) : fallback;
}

// A value that is not a string comes back as its JSON text: the number 3 gives "3".
std::string Text(json_object *pObj, const char *szKey)
{
    json_object *pValue = nullptr;
    return json_object_object_get_ex(pObj, szKey, &pValue) ? std::string(json_object_get_string(pValue))
                                                           : std::string();
}

json_object *Array(json_object *pObj, const char *szKey)
{
    json_object *pValue = nullptr;
    if (!json_object_object_get_ex(pObj, szKey, &pValue) || !json_object_is_type(pValue, json_type_array)) {
        return nullptr;
    }
    // No reference is added, so the caller must not release the array.
    return pValue;
}

std::vector<uint8_t> Bytes(json_object *pValue)
{
    std::vector<uint8_t> out;
    if (json_object_is_type(pValue, json_type_array)) {
        for (size_t i = 0; i < json_object_array_length(pValue); ++i) {
            out.push_back(static_cast<uint8_t>(json_object_get_int(json_object_array_get_idx(pValue, i))));
        }
    } else if (json_object_is_type(pValue, json_type_string)) {
        const char *sz = json_object_get_string(pValue);
        // Takes digits in pairs and ignores an odd one at the end: "0a1" gives the single byte
        // 0x0a.
        for (size_t i = 0; sz[i] && sz[i + 1]; i += 2) {
            char pair[3] = {sz[i], sz[i + 1], '\0'};
            out.push_back(static_cast<uint8_t>(strtoul(pair, nullptr, 16)));
        }
    }
    return out;
}

std::string Hex(const std::vector<uint8_t> &bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

int Write(const char *szPath, json_object *pValue)
{
    const char *szText = json_object_to_json_string_ext(pValue, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
    // The text belongs to pValue and is freed with it, so it is not released here.
    return nullptr == szText ? -1 : OrbaAtomicReplace(szPath, szText, strlen(szText), 0644);
}

}  // namespace fake_json
