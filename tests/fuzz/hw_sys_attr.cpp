// fuzz-links: orbahw orbahw_fakes orbacore
// A device attribute made of key=value lines (a port multiplier's orba_pm_info) as the key lookup
// reads it from a private /sys: the first input line names the key, the rest is the attribute. The
// lookup gives -1, 0 (value empty) or strlen(value) + 1 of a value that fits, holds no NUL and no
// line break, and is empty on -1.
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "dev/sys_roots.h"
#include "dev/sys_roots_testing.h"
#include "tests/fuzz/fuzz_scratch.h"

namespace {

const std::string &AttrPath()
{
    static const std::string attr = [] {
        const std::string &scratch = ScratchFilePath("hwattr");
        const std::string root = scratch.substr(0, scratch.rfind('/'));
        // The roots are kept by pointer: the strings live as long as the process.
        static const std::string sys = root + "/sys";
        static const std::string proc = root + "/proc";
        mkdir(sys.c_str(), 0755);
        mkdir(proc.c_str(), 0755);
        ORBASysRootsInstall(sys.c_str(), proc.c_str());
        return sys + "/orba_pm_info";
    }();
    return attr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const size_t eol = text.find('\n');
    const std::string key = text.substr(0, std::string::npos == eol ? 0 : std::min<size_t>(eol, 64));
    if (std::string::npos != key.find('\0')) {
        return 0;
    }
    WriteAll(AttrPath(), std::string::npos == eol ? text : text.substr(eol + 1));
    for (int cbValue : {1, 8, 64, 4096}) {
        char szValue[4096];
        memset(szValue, 'x', sizeof szValue);
        const int rc = ORBASysAttrKeyValueGet(ORBASysfsOpen(), "orba_pm_info", key.c_str(), szValue, cbValue);
        Check(-1 <= rc && rc <= cbValue);
        if (-1 == rc) {
            Check('\0' == szValue[0]);
        } else if (0 < rc) {
            Check(static_cast<size_t>(rc) == strnlen(szValue, cbValue) + 1);
            Check(nullptr == memchr(szValue, '\n', rc - 1));
        }
    }
    return 0;
}
