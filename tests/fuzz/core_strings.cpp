// fuzz-links: orbacore
// Key/value lines from outside files go through the pair splitter, the trims and the string hash;
// the hash and a byte-sorted list are checked against std::map and std::multiset as they are fed.
#include "core/hash.h"
#include "core/list.h"
#include "core/strutil.h"
#include "core/unicode.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Feeds the input line by line to the string library and aborts when a checked result disagrees
// with a standard container or with a second call of the same function. The hash, both lists and
// the two models last for the whole input, so state builds up across lines, while pairs, tokens
// and buffers are made anew for each line. A model gains an entry only after the library reports
// success, and the full comparison follows the last line.
void Check(bool ok)
{
    if (!ok) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    POLIBSZHASH hash = OLIBCSzHashAlloc(0);
    POLIBSZLIST sorted = OLIBCSzListAlloc(0);
    POLIBSZLIST unicode = OLIBCSzListAlloc(0);
    // The order is chosen while the list is empty and nothing here sorts it again, so each push
    // has to insert in place for the final walk to match.
    OLIBCSzListSort(sorted, OP_SORTED);
    OLIBCSzListSort(unicode, OP_UNICODE_SORTED);
    std::map<std::string, std::string> model;
    std::multiset<std::string> sortedModel;

    size_t start = 0;
    while (start < input.size() && nullptr != hash && nullptr != sorted) {
        size_t end = input.find('\n', start);
        if (std::string_view::npos == end) {
            end = input.size();
        }
        std::string line(input.substr(start, end - start));
        start = end + 1;
        line = line.c_str();  // an embedded NUL ends the line as it would in a C reader

        std::string trimmed(line.size() + 1, '\0');
        Check(0 <= OLIBCStrTrimSpace(line.c_str(), trimmed.data()));
        std::string inPlace = line;
        // Without an output buffer the trim works in place; its result must be the length of the
        // text the first call produced.
        Check(OLIBCStrTrimSpace(inPlace.data(), nullptr) == static_cast<int>(strlen(trimmed.c_str())));
        Check(0 == strcmp(inPlace.c_str(), trimmed.c_str()));

        POLIBSZLIST pair = OLIBCSzListAlloc(0);
        if (0 == OLIBCStrSepPair(line.c_str(), &pair) && 2 == pair->nItem) {
            std::string key = OLIBCSzListGet(pair, 0), value = OLIBCSzListGet(pair, 1);
            // A leading '-' makes the line a removal: the value "-1" drops the key, while "1"
            // stores it.
            if (!value.empty() && '-' == value[0]) {
                const char *removed = OLIBCSzHashRemoveKey(hash, key.c_str());
                Check((nullptr != removed) == (0 != model.count(key)));
                model.erase(key);
            } else if (0 <= OLIBCSzHashSetValue(&hash, key.c_str(), value.c_str())) {
                model[key] = value;
            }
            // A value taken from the hash itself, set under a second key.
            const char *own = OLIBCSzHashGetValue(hash, key.c_str());
            // After a removal own is null and nothing is copied; otherwise a key "a" holding "1"
            // gives "a#" the value "1" as well.
            if (nullptr != own && 0 <= OLIBCSzHashSetValue(&hash, (key + "#").c_str(), own)) {
                model[key + "#"] = model[key];
            }
        }
        OLIBCSzListFree(pair);

        POLIBSZLIST tokens = OLIBCSzListAlloc(0);
        OLIBCStrTok(line.c_str(), " ,;=", &tokens);
        for (int i = 0; i < tokens->nItem; ++i) {
            if (0 <= OLIBCSzListPush(&sorted, OLIBCSzListGet(tokens, i))) {
                sortedModel.insert(OLIBCSzListGet(tokens, i));
            }
            OLIBCSzListPush(&unicode, OLIBCSzListGet(tokens, i));
        }
        OLIBCSzListFree(tokens);

        // Each '=' adds one byte, so seven of them and the NUL just fill the eight spare bytes;
        // with eight or more the result no longer fits and the size limit comes into play.
        std::string replaced(line.size() + 8, '\0');
        OLIBCStrReplace(line.c_str(), "=", "==", replaced.data(), static_cast<int>(replaced.size()));
        char upper[64];
        OLIBCUnicodeUtf8StrUpper(line.c_str(), upper, sizeof upper);
    }

    if (nullptr != hash) {
        Check(static_cast<int>(model.size()) == OLIBCSzHashEnumKey(hash, nullptr));
        for (const auto &[key, value] : model) {
            const char *got = OLIBCSzHashGetValue(hash, key.c_str());
            Check(nullptr != got && value == got);
        }
    }
    if (nullptr != sorted) {
        Check(static_cast<size_t>(sorted->nItem) == sortedModel.size());
        int i = 0;
        // std::string compares bytes as unsigned, so 0x80 and above must come after ASCII, and a
        // token pushed twice must appear twice.
        for (const std::string &s : sortedModel) {
            Check(s == OLIBCSzListGet(sorted, i++));
        }
        std::vector<char> joined(static_cast<size_t>(sorted->nSize) * 2 + 1);
        OLIBCSzListDumpToStr(sorted, ",", joined.data(), static_cast<int>(joined.size()));
    }
    POLIBSZLIST both = nullptr != sorted ? OLIBCSzListOr(&sorted, sorted, OLIBC_SZLIST_OR_NEW) : nullptr;
    OLIBCSzListFree(both);
    OLIBCSzListFree(unicode);
    OLIBCSzListFree(sorted);
    OLIBCSzHashFree(hash);
    return 0;
}
