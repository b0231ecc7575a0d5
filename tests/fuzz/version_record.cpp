// fuzz-links: updater_lib orbacore
// The version records read from arbitrary VERSION and info files: the patch's record and the installed
// system's record (both files of the system root hold the input). Whatever the text, the readers must
// leave terminated texts in their fixed fields and answer 0 or -1 with one of their error codes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "updater/updater_util.h"

namespace {

void Require(bool condition)
{
    if (!condition) {
        abort();
    }
}

struct Scratch {
    std::string root;
    Scratch()
    {
        char pattern[] = "/tmp/updtfuzz.XXXXXX";
        Require(nullptr != mkdtemp(pattern));
        root = pattern;
        std::filesystem::create_directories(root + "/etc.defaults");
    }
    ~Scratch()
    {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

void Write(const std::string &path, const uint8_t *data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
}

bool Terminated(const char *sz, size_t cb) { return nullptr != memchr(sz, '\0', cb); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Scratch scratch;
    Write(scratch.root + "/VERSION", data, size);
    Write(scratch.root + "/etc.defaults/VERSION", data, size);
    Write(scratch.root + "/etc.defaults/orbainfo.conf", data, size);

    UPDT_PATCH_INFO patch;
    memset(&patch, 0x5A, sizeof(patch));
    int err = 0;
    int rc = UPDTGetPatchInfo(scratch.root.c_str(), &patch, &err);
    Require(0 == rc || (-1 == rc && (7 == err || 9 == err)));
    if (0 == rc) {
        Require(Terminated(patch.szUnique, sizeof(patch.szUnique)));
        Require(Terminated(patch.szProductVersion, sizeof(patch.szProductVersion)));
        Require(0 != patch.nBuildNumber && 100 <= patch.nVersion);
    }

    UPDT_SYS_INFO sys;
    memset(&sys, 0x5A, sizeof(sys));
    err = 0;
    rc = UPDTGetSystemInfo(scratch.root.c_str(), &sys, &err);
    Require(0 == rc || (-1 == rc && (6 == err || 8 == err)));
    if (0 == rc) {
        Require(Terminated(sys.szUnique, sizeof(sys.szUnique)));
        Require(Terminated(sys.szOsName, sizeof(sys.szOsName)) && '\0' != sys.szOsName[0]);
        Require(Terminated(sys.szProductVersion, sizeof(sys.szProductVersion)));
    }
    return 0;
}
