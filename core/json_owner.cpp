/*
 * Turns JSON text from memory, a stream or a file into an owned json-c value. The file form opens
 * a stream, the stream form collects its bytes, and both end in the text parser, so one set of
 * size and completeness checks serves all three. Failures give an empty owner, with the reason in
 * errno where a parse or read failed.
 */
#include "core/json_owner.h"

#include <cerrno>
#include <string>

#include "core/regular_file.h"

OrbaUniqueJson OrbaJsonParseText(const char *szText, size_t cb)
{
    if (nullptr == szText || cb > kOrbaJsonMaxText) {
        errno = nullptr == szText ? EINVAL : EFBIG;
        return OrbaUniqueJson{};
    }
    std::unique_ptr<json_tokener, void (*)(json_tokener *)> tok{json_tokener_new(), json_tokener_free};
    if (!tok) {
        errno = ENOMEM;
        return OrbaUniqueJson{};
    }
    // The cast to int cannot overflow, as cb is at most 16 MiB here.
    OrbaUniqueJson value{json_tokener_parse_ex(tok.get(), szText, static_cast<int>(cb))};
    // Both "42" and "[1,2" stop in this state; at the end of input the number is complete, while
    // the open array fails with EINVAL.
    if (!value && json_tokener_continue == json_tokener_get_error(tok.get())) {
        // The whole text was taken and a value may still go on (a bare number): the end decides.
        value.reset(json_tokener_parse_ex(tok.get(), "", 1));
        if (!value || json_tokener_success != json_tokener_get_error(tok.get())) {
            errno = EINVAL;
            return OrbaUniqueJson{};
        }
        // The tokener has already taken all cb bytes, so there is no tail to check.
        return value;
    }
    if (!value || json_tokener_success != json_tokener_get_error(tok.get())) {
        errno = EINVAL;
        return OrbaUniqueJson{};
    }
    // What follows the value may only be white space: a NUL or anything else is a damaged file.
    for (size_t i = json_tokener_get_parse_end(tok.get()); i < cb; ++i) {
        if (' ' != szText[i] && '\t' != szText[i] && '\n' != szText[i] && '\r' != szText[i]) {
            errno = EINVAL;
            return OrbaUniqueJson{};
        }
    }
    return value;
}

bool OrbaJsonTextRead(FILE *fp, std::string *pText)
{
    if (nullptr == fp || nullptr == pText) {
        errno = EINVAL;
        return false;
    }
    char chunk[8192];
    size_t got;
    while (0 < (got = fread(chunk, 1, sizeof chunk, fp))) {
        // The bound includes what *pText held on entry and is tested before the append. Exactly
        // 16777216 bytes pass; one more is refused, with the earlier chunks left in *pText.
        if (pText->size() + got > kOrbaJsonMaxText) {
            errno = EFBIG;
            return false;
        }
        pText->append(chunk, got);
    }
    // fread returns 0 both at the end and on an error; without this test a broken read would pass
    // for a short text.
    if (ferror(fp)) {
        errno = EIO;
        return false;
    }
    return true;
}

OrbaUniqueJson OrbaJsonParseStream(FILE *fp)
{
    std::string text;
    if (!OrbaJsonTextRead(fp, &text)) {
        return OrbaUniqueJson{};
    }
    return OrbaJsonParseText(text.data(), text.size());
}

OrbaUniqueJson OrbaJsonParseFile(const char *szPath)
{
    UniqueFile fp = OrbaRegularFileStream(szPath);
    if (!fp) {
        return OrbaUniqueJson{};
    }
    return OrbaJsonParseStream(fp.get());
}

OrbaUniqueJson OrbaJsonMemberGet(json_object *pObj, const char *szKey)
{
    json_object *pMember = nullptr;
    if (nullptr == pObj || nullptr == szKey || !json_object_object_get_ex(pObj, szKey, &pMember)) {
        return OrbaUniqueJson{};
    }
    // json-c lends the member without a reference of its own. Taking one lets the result outlive
    // pObj. A member that is JSON null also comes back empty, as json-c represents it by a NULL
    // pointer.
    return OrbaUniqueJson{json_object_get(pMember)};
}
