// Commands for the run context: the installed system's version file as the run read it, against the
// key reader reading the file itself.
#include <cstdlib>
#include <string>

#include "core/error.h"
#include "core/kv_read.h"
#include "tests/system/probe/probe.h"
#include "updater/updater_run.h"

namespace {

void Answer(const char *szWho, int r, const char *szValue)
{
    printf("%s r=%d", szWho, r);
    if (0 < r) {
        printf(" value=[%s]", szValue);
    } else {
        printf(" error=0x%04X", OLIBCErrGet());
    }
    printf("\n");
}

}  // namespace

// Each KEY:SIZE is asked of the run's record, then of the file. With "rewrite:TEXT" among them the file
// is replaced by TEXT in between: the record keeps what the run read first.
ORBA_PROBE_COMMAND(installed_keys, "KEY:SIZE|rewrite:TEXT...")
{
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (0 == arg.rfind("rewrite:", 0)) {
            FILE *fp = fopen(UPDT_INSTALLED_VERSION_FILE, "we");
            if (nullptr == fp) {
                return 2;
            }
            fputs(arg.c_str() + 8, fp);
            fclose(fp);
            continue;
        }
        const size_t colon = arg.find(':');
        if (std::string::npos == colon) {
            return 2;
        }
        const std::string key = arg.substr(0, colon);
        const int cb = atoi(arg.c_str() + colon + 1);
        std::string value(static_cast<size_t>(cb > 0 ? cb : 1), '\0');
        OLIBCErrSet(0, "", 0);
        Answer("record", UPDTInstalledKeyGet(key.c_str(), value.data(), cb), value.c_str());
        OLIBCErrSet(0, "", 0);
        Answer("file", OLIBCFileGetKeyValue(UPDT_INSTALLED_VERSION_FILE, key.c_str(), value.data(), cb, 0),
               value.c_str());
    }
    return 0;
}
