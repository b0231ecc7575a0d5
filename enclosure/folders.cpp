/*
 * Makes each of the library's two folders when it is missing, one function per folder over a
 * shared helper.
 */
#include "enclosure/folders.h"

#include <cerrno>
#include <sys/stat.h>
#include <syslog.h>

#include "core/error.h"
#include "core/file.h"

namespace {

// The folder exists or was just made (by this process or another one).
bool FolderMake(const char *szDir)
{
    // The order matters: errno is read after mkdir has failed, so an older value cannot pass for
    // success. mkdir makes one level, so the parent must exist.
    return 1 == OLIBCFileCheckDir(szDir) || 0 == mkdir(szDir, 0755) || EEXIST == errno;
}

}  // namespace

int ORBAEnclosureRunOrbasasFolderCreate()
{
    static constexpr const char ORBA_UNIT[] = "enclosure_run_orbasas_folder_create";
    if (FolderMake(ORBA_RUN_ORBASAS_DIR)) {
        return 0;
    }
    ORBA_LOG(LOG_ERR, "Fail to mkdir %s. err=%m", ORBA_RUN_ORBASAS_DIR);
    return -1;
}

int ORBAEnclosureVarLibFolderCreate()
{
    static constexpr const char ORBA_UNIT[] = "Rowquill";
    if (FolderMake(ORBA_VAR_LIB_ORBASAS_DIR)) {
        return 0;
    }
    ORBA_LOG(LOG_ERR, "ORBASAS: Fail to mkdir %s. err=%m", ORBA_VAR_LIB_ORBASAS_DIR);
    return -1;
}
