// fuzz-links: orbacore
// A pid file's content as found on disk. Whatever it holds, the pid read from it is a usable one or 0:
// never negative (kill() reads those as process groups or every process) and equal to the leading
// number when that fits.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "core/proc_lookup.h"

namespace {

const std::string &FilePath()
{
    static const std::string path = [] {
        char tmpl[] = "/tmp/fuzz_pidfileXXXXXX";
        if (nullptr == mkdtemp(tmpl)) {
            abort();
        }
        return std::string(tmpl) + "/daemon.pid";
    }();
    return path;
}

// The leading decimal number after blanks and an optional '+', or -1 when there is none or it does
// not fit an int.
long long Expected(const uint8_t *data, size_t size)
{
    size_t i = 0;
    while (i < size && isspace(data[i])) {
        ++i;
    }
    if (i < size && '+' == data[i]) {
        ++i;
    }
    long long value = 0;
    size_t start = i;
    for (; i < size && isdigit(data[i]); ++i) {
        value = value * 10 + (data[i] - '0');
        if (value > 0x7fffffff) {
            return -1;
        }
    }
    return i == start ? -1 : value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *fp = fopen(FilePath().c_str(), "w");
    if (nullptr == fp) {
        abort();
    }
    if (0 < size) {
        fwrite(data, 1, size, fp);
    }
    fclose(fp);
    int pid = OLIBCProcPidFileGet(FilePath().c_str());
    long long expected = Expected(data, size);
    if (pid < 0 || pid != (-1 == expected ? 0 : expected)) {
        abort();
    }
    return 0;
}
