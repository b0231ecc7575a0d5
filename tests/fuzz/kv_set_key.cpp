// fuzz-links: orbacore
// The key setters rewrite files whose text comes from outside. Input: the first line is the key, the
// second the value, the rest the file. Keys and values that the reader would see differently
// (surrounding blanks or quotes, '=', a comment marker or '[' first, an empty value, which reads as
// no value) are left out. After setting the
// key the reader finds the value whichever match it takes, a second identical set changes nothing,
// and every line that does not hold the key text is still there, in its order.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/fuzz/fuzz_scratch.h"
#include "core/hash.h"
#include "core/kv_read.h"
#include "core/kv_write.h"

namespace {

const std::string &FilePath() { return ScratchFilePath("fuzz_kv_set"); }

bool IsBlank(char c) { return ' ' == c || '\t' == c || '\n' == c || '\r' == c; }

bool ReadsBackAsWritten(const std::string &text, bool isKey)
{
    if (text.empty() || std::string::npos != text.find_first_of("\r\n") || IsBlank(text.front()) ||
        IsBlank(text.back())) {
        return false;
    }
    if (isKey && (std::string::npos != text.find('=') || '[' == text[0] || ';' == text[0] || '#' == text[0])) {
        return false;
    }
    return !(2 <= text.size() && '"' == text.front() && '"' == text.back());
}

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        end = std::string::npos == end ? text.size() : end;
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

// The lines of before that do not hold key stand in after in the same order.
void CheckOtherLinesKept(const std::string &before, const std::string &after, const std::string &key)
{
    std::vector<std::string> kept = Lines(after);
    size_t at = 0;
    for (const std::string &line : Lines(before)) {
        if (std::string::npos != line.find(key)) {
            continue;
        }
        while (at < kept.size() && kept[at] != line) {
            ++at;
        }
        Check(at < kept.size());
        ++at;
    }
}

void CheckValue(const char *file, const std::string &key, const std::string &value)
{
    std::vector<char> got(value.size() + 2);
    for (int flags : {0, static_cast<int>(OLIBC_FILE_KEY_LAST)}) {
        int n = OLIBCFileGetKeyValue(file, key.c_str(), got.data(), static_cast<int>(got.size()), flags);
        Check(static_cast<int>(value.size()) + 1 == n && value == got.data());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    if (std::string::npos != input.find('\0')) {
        return 0;  // C strings cannot carry these keys, values and lines
    }
    size_t keyEnd = input.find('\n');
    size_t valueEnd = std::string::npos == keyEnd ? keyEnd : input.find('\n', keyEnd + 1);
    if (std::string::npos == valueEnd) {
        return 0;
    }
    const std::string key = input.substr(0, keyEnd);
    const std::string value = input.substr(keyEnd + 1, valueEnd - keyEnd - 1);
    if (!ReadsBackAsWritten(key, true) || !ReadsBackAsWritten(value, false)) {
        return 0;
    }
    const std::string original = input.substr(valueEnd + 1);
    const std::string &path = FilePath();
    const char *file = path.c_str();

    WriteAll(path, original);
    Check(1 == OLIBCFileSetKeyValue(file, key.c_str(), value.c_str(), nullptr));
    const std::string once = ReadAll(path);
    CheckValue(file, key, value);
    CheckOtherLinesKept(original, once, key);
    Check(1 == OLIBCFileSetKeyValue(file, key.c_str(), value.c_str(), nullptr));
    Check(once == ReadAll(path));

    // The several-key setter reads the same text; the lines it leaves alone stay as they were.
    WriteAll(path, original);
    POLIBSZHASH set = OLIBCSzHashAlloc(0);
    POLIBSZHASH remove = OLIBCSzHashAlloc(0);
    Check(nullptr != set && nullptr != remove && 0 <= OLIBCSzHashSetValue(&set, key.c_str(), value.c_str()));
    Check(1 == OLIBCFileSetKeys(file, set, remove, nullptr));
    CheckOtherLinesKept(original, ReadAll(path), key);
    Check(0 <= OLIBCSzHashSetValue(&remove, key.c_str(), ""));
    Check(0 <= OLIBCFileSetKeys(file, set, remove, nullptr));
    OLIBCSzHashFree(set);
    OLIBCSzHashFree(remove);
    return 0;
}
