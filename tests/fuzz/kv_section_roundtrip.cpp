// fuzz-links: orbacore
// Sections written by the section writers must read back as written. Input: the first line is
// the section name, then "key<TAB>value" lines up to a line "%%", then the file the section is
// written into. Keys the reader would see differently (surrounding blanks or quotes, '=', a '['
// first, a comment marker first) are left out of the pairs; values take any text but line breaks. A
// value holding '"' cannot stand inside the quoted format: both writers refuse the pairs and leave
// the file as it was.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>

#include "tests/fuzz/fuzz_scratch.h"
#include "core/hash.h"
#include "core/kv_read.h"
#include "core/kv_write.h"

namespace {

constexpr const char kFormat[] = "%s=\"%s\"\n";

const std::string &FilePath() { return ScratchFilePath("fuzz_kv_section"); }

bool IsBlank(char c) { return ' ' == c || '\t' == c || '\n' == c || '\r' == c; }

bool ReadsBackAsWritten(const std::string &key)
{
    if (key.empty() || std::string::npos != key.find_first_of("=\r\n") || '[' == key[0] || ';' == key[0] ||
        '#' == key[0] || IsBlank(key.front()) || IsBlank(key.back())) {
        return false;
    }
    return !(2 <= key.size() && '"' == key.front() && '"' == key.back());
}

// The section as the reader sees it must hold every pair; extra pairs may only come from comment
// lines that the rewrite keeps.
void CheckSection(const char *file, const std::string &name, const std::map<std::string, std::string> &pairs,
                  bool exact)
{
    POLIBSZHASH back = OLIBCSzHashAlloc(0);
    int n = OLIBCFileGetSection(file, name.c_str(), &back);
    Check(0 <= n);
    if (exact) {
        Check(static_cast<size_t>(n) == pairs.size());
    }
    for (const auto &[key, value] : pairs) {
        const char *got = OLIBCSzHashGetValue(back, key.c_str());
        Check(nullptr != got && value == got);
    }
    OLIBCSzHashFree(back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    if (std::string::npos != input.find('\0')) {
        return 0;  // C strings cannot carry these names and values
    }
    size_t pos = input.find('\n');
    if (std::string::npos == pos) {
        return 0;
    }
    std::string name = input.substr(0, pos);
    if (std::string::npos != name.find('\r')) {
        return 0;
    }
    ++pos;
    std::map<std::string, std::string> pairs;
    POLIBSZHASH hash = OLIBCSzHashAlloc(0);
    while (pos < input.size()) {
        size_t end = input.find('\n', pos);
        std::string line = input.substr(pos, std::string::npos == end ? std::string::npos : end - pos);
        pos = std::string::npos == end ? input.size() : end + 1;
        if ("%%" == line) {
            break;
        }
        size_t tab = line.find('\t');
        std::string key = line.substr(0, tab);
        std::string value = std::string::npos == tab ? std::string() : line.substr(tab + 1);
        if (!ReadsBackAsWritten(key) || std::string::npos != value.find('\r')) {
            continue;
        }
        pairs[key] = value;
        if (0 > OLIBCSzHashSetValue(&hash, key.c_str(), value.c_str())) {
            abort();
        }
    }
    // A later line of a key replaces its value, so the refusal depends on the final pairs only.
    bool quoteInValue = false;
    for (const auto &pair : pairs) {
        quoteInValue = quoteInValue || std::string::npos != pair.second.find('"');
    }
    const std::string original = input.substr(pos);
    const std::string &path = FilePath();
    const char *file = path.c_str();

    if (quoteInValue) {
        WriteAll(path, original);
        Check(-1 == OLIBCFileAddSection(file, name.c_str(), hash, kFormat));
        Check(-1 == OLIBCFileSetSection(file, name.c_str(), nullptr, hash, kFormat));
        Check(original == ReadAll(path));
        OLIBCSzHashFree(hash);
        return 0;
    }

    // Appending a section that is not there yet gives exactly the pairs.
    WriteAll(path, original);
    int added = OLIBCFileAddSection(file, name.c_str(), hash, kFormat);
    Check(0 <= added);
    if (1 == added) {
        Check(0 == ReadAll(path).compare(0, original.size(), original));  // appended, nothing else changed
        CheckSection(file, name, pairs, true);
    }

    // Replacing the section, in the original file, keeps the text outside it.
    WriteAll(path, original);
    int set = OLIBCFileSetSection(file, name.c_str(), nullptr, hash, kFormat);
    Check(0 <= set);
    if (1 == set) {
        CheckSection(file, name, pairs, false);
        std::string once = ReadAll(path);
        Check(1 == OLIBCFileSetSection(file, name.c_str(), nullptr, hash, kFormat));
        Check(once == ReadAll(path));  // a second identical rewrite changes nothing
    } else {
        Check(original == ReadAll(path));
    }

    // Removing it leaves no section of that name.
    Check(0 <= OLIBCFileRemoveSection(file, name.c_str()));
    POLIBSZHASH after = OLIBCSzHashAlloc(0);
    Check(0 == OLIBCFileGetSection(file, name.c_str(), &after));
    OLIBCSzHashFree(after);
    OLIBCSzHashFree(hash);
    return 0;
}
