// fuzz-links: orbacore
// Every key/value reader over one file. The input's first line names the key and the section that
// are looked up; the rest is the file. Beyond not crashing, the single-key reader must agree with
// itself: the length it reports is the value's, and a value never spans a line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "tests/fuzz/fuzz_scratch.h"
#include "core/hash.h"
#include "core/kv_read.h"
#include "core/list.h"

namespace {

const std::string &FilePath() { return ScratchFilePath("fuzz_kv_read"); }

void ReadKey(const char *file, const char *key, int flags)
{
    char value[32];
    int length = OLIBCFileGetKeyValue(file, key, nullptr, 0, flags);
    int rc = OLIBCFileGetKeyValue(file, key, value, sizeof(value), flags);
    Check(-1 <= length && -1 <= rc);
    if (0 < rc) {
        Check(rc == length && static_cast<size_t>(rc) == strlen(value) + 1);
        Check(nullptr == strchr(value, '\n'));
    } else if (0 <= length) {
        Check(0 == rc ? 0 == length : static_cast<int>(sizeof(value)) < length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t eol = input.find('\n');
    std::string name = input.substr(0, std::min(eol, static_cast<size_t>(64)));
    name.resize(strlen(name.c_str()));  // a NUL byte ends the name
    std::string body = std::string::npos == eol ? std::string() : input.substr(eol + 1);

    const std::string &path = FilePath();
    FILE *fp = fopen(path.c_str(), "w");
    if (nullptr == fp) {
        abort();
    }
    fwrite(body.data(), 1, body.size(), fp);
    fclose(fp);
    const char *file = path.c_str();

    ReadKey(file, name.c_str(), 0);
    ReadKey(file, name.c_str(), OLIBC_FILE_KEY_LAST);
    OLIBCFileCheckKeyValue(file, name.c_str(), "yes", 0);

    char value[16];
    OLIBCFileGetSectionValue(file, name.c_str(), name.c_str(), value, sizeof(value));

    POLIBSZHASH hash = OLIBCSzHashAlloc(0);
    int pairs = OLIBCFileGetSection(file, name.c_str(), &hash);
    Check(-1 == pairs || pairs == hash->nPair);
    OLIBCSzHashFree(hash);

    hash = OLIBCSzHashAlloc(0);
    pairs = OLIBCFileGetPair(file, &hash);
    Check(-1 == pairs || pairs == hash->nPair);
    OLIBCSzHashFree(hash);

    POLIBSZLIST keys = OLIBCSzListAlloc(0);
    OLIBCSzListPush(&keys, name.c_str());
    OLIBCSzListPush(&keys, "a");
    hash = OLIBCSzHashAlloc(0);
    pairs = OLIBCFileGetKeys(file, keys, &hash, "=:");
    Check(-1 == pairs || pairs <= 2);
    OLIBCSzHashFree(hash);
    hash = OLIBCSzHashAlloc(0);
    OLIBCFileGetKeys(file, nullptr, &hash, "=");
    OLIBCSzHashFree(hash);

    OLIBCSzListClear(keys);
    int sections = OLIBCFileEnumSection(file, &keys);
    Check(-1 == sections || sections == keys->nItem);
    OLIBCSzListFree(keys);
    return 0;
}
