// fuzz-links: orbacore
// A mount table through the mount-point enumeration and the record builder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/fs.h"
#include "core/fs_internal.h"
#include "core/list.h"

namespace {
// The stream reads straight from the string's buffer, so the text must outlive it; passing the
// size keeps bytes after a NUL in the stream.
FILE *Open(std::string &text) { return fmemopen(text.data(), text.size(), "r"); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (0 == size) {
        return 0;
    }
    std::string text(reinterpret_cast<const char *>(data), size);

    POLIBSZLIST pList = OLIBCSzListAlloc(512);
    if (FILE *fp = Open(text)) {
        const FS_PATH_FILTER filter{"/volume", ORBA_FS_PATH_RW};
        // The parity of the input size picks the mode: 4 bytes run with the filter, 5 bytes
        // without one.
        FSPathEnumFromStream(fp, 0 == size % 2 ? &filter : nullptr, &pList);
        fclose(fp);
    }
    OLIBCSzListFree(pList);

    // Paths that exist here, so that statfs succeeds and the type rules run.
    POLIBSZLIST pPaths = OLIBCSzListAlloc(512);
    // "/" stands twice so that a repeated path is tried too.
    for (const char *path : {"/", "/proc", "/tmp", "/"}) {
        OLIBCSzListPush(&pPaths, path);
    }
    if (FILE *fp = Open(text)) {
        PFS_INFO *rg = nullptr;
        const int found = FSInfoGetAllFromStream(fp, pPaths, &rg);
        fclose(fp);
        int counted = 0;
        for (int i = 0; nullptr != rg && i < pPaths->nItem; ++i) {
            counted += nullptr != rg[i];
            ORBAFSInfoFree(rg[i]);
        }
        free(rg);
        // A negative result is not compared; otherwise the count must equal the filled slots, so 3
        // returned with 2 filled traps.
        if (0 <= found && found != counted) {
            __builtin_trap();
        }
    }
    OLIBCSzListFree(pPaths);
    return 0;
}
