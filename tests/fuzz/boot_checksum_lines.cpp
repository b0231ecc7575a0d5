// fuzz-links: updater_lib orbacore
// Picking a boot file's lines out of an arbitrary checksum list: every line taken must name that file
// in the field the verification reads, and the count returned must be the number of lines written.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "updater/boot_checksum.h"
#include "updater/cksum/cksum_list.h"

namespace {
void Require(bool condition)
{
    if (!condition) {
        abort();
    }
}

std::string TempPath(const char *tag)
{
    return std::string("/tmp/fuzz_boot_checksum_") + tag + "." + std::to_string(getpid());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string list = TempPath("list"), out = TempPath("out");
    FILE *fp = fopen(list.c_str(), "wb");
    if (nullptr == fp) {
        return 0;
    }
    fwrite(data, 1, size, fp);
    fclose(fp);
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.orba"}) {
        unlink(out.c_str());
        int n = UPDTChecksumLinesAppend(list.c_str(), name, out.c_str());
        Require(-1 <= n);
        FILE *in = fopen(out.c_str(), "rb");
        Require((0 < n) == (nullptr != in));
        if (nullptr == in) {
            continue;
        }
        int lines = 0;
        char *line = nullptr;
        size_t cb = 0;
        while (0 < getline(&line, &cb, in)) {
            cksum::DataLine fields{};
            cksum::ParseDataLine(line, fields);
            Require(fields.blNamed && 0 == strcmp(fields.szName, name));
            ++lines;
        }
        free(line);
        fclose(in);
        Require(lines == n);
    }
    unlink(out.c_str());
    unlink(list.c_str());
    return 0;
}
