// fuzz-links: orbahw orbahw_fakes orbacore
// The system's adapter-card table as the support lookup extracts the model's column from it and reads
// the extracted file back, in a private root (tests/fuzz/private_root.h) whose /usr takes writes of
// its own. The input is the model's hardware-version entry, the card and the kind (one line each),
// then the table. The lookup gives -1, 0, or 1 only when the table holds a "yes".
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dev/sys_roots_testing.h"
#include "hardware/external/adapter_card.h"
#include "tests/fuzz/fuzz_scratch.h"
#include "tests/fuzz/private_root.h"

namespace {

// The table's folder under /usr, on an overlay whose writes stay in this mount namespace.
bool TableRootReady()
{
    static const bool ready = [] {
        if (!PrivateRootEnter()) {
            return false;
        }
        const std::string &scratch = ScratchFilePath("hwcardtab");
        static const std::string root = scratch.substr(0, scratch.rfind('/'));
        static const std::string sys = root + "/sys";
        static const std::string proc = root + "/proc";
        for (const std::string &dir : {sys, proc, proc + "/sys", proc + "/sys/kernel", std::string("/run/fuzzusr"),
                                       std::string("/run/fuzzusr/u"), std::string("/run/fuzzusr/w")}) {
            mkdir(dir.c_str(), 0755);
        }
        ORBASysRootsInstall(sys.c_str(), proc.c_str());
        return 0 == mount("overlay", "/usr", "overlay", 0, "lowerdir=/usr,upperdir=/run/fuzzusr/u,workdir=/run/fuzzusr/w") &&
               (0 == mkdir("/usr/orba", 0755) || EEXIST == errno) &&
               (0 == mkdir("/usr/orba/etc.defaults", 0755) || EEXIST == errno);
    }();
    return ready;
}

std::string Line(std::string_view &rest)
{
    const size_t eol = rest.find('\n');
    std::string line(rest.substr(0, eol));
    rest = std::string_view::npos == eol ? std::string_view{} : rest.substr(eol + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!TableRootReady()) {
        return 0;
    }
    std::string_view rest(reinterpret_cast<const char *>(data), size);
    const std::string model = Line(rest);
    const std::string card = Line(rest);
    const std::string kind = Line(rest);
    if (std::string::npos != card.find('\0') || std::string::npos != kind.find('\0')) {
        return 0;
    }
    const std::string &scratch = ScratchFilePath("hwcardtab");
    WriteAll(scratch.substr(0, scratch.rfind('/')) + "/proc/sys/kernel/orba_hw_version", model + "\n");
    WriteAll(ORBA_ADAPTER_CARD_TABLE, std::string(rest));
    unlink(ORBA_ADAPTER_CARD_RUN_CONF);
    const int rc = ORBAAdapterCardConfGet(card.c_str(), kind.c_str());
    Check(-1 <= rc && rc <= 1);
    if (1 == rc) {
        Check(std::string_view::npos != rest.find("yes"));
    }
    return 0;
}
