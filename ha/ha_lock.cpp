#include "ha/ha_lock.h"

#include <cerrno>
#include <cstring>
#include <sys/file.h>
#include <sys/stat.h>

#include "core/fd.h"
#include "core/file.h"
#include "core/flock.h"
#include "core/lock_file.h"
#include "core/marker.h"
#include "core/mount_point.h"
#include "ha/ha.h"
#include "ha/ha_priority.h"
#include "ha/ha_types.h"

static constexpr const char ORBA_UNIT[] = "ha_resource_lock";

namespace {
struct LockEntry {
    int type;
    const char *szPath;
};
constexpr LockEntry kLocks[] = {
    {0, "/tmp/ha/.ha.space.lock"},
    {1, "/tmp/ha/.ha.hdinfoset.lock"},
    {2, "/tmp/ha/.ha.mdinfoset.lock"},
    {3, "/tmp/ha/.ha.ifinfoset.lock"},
    {4, "/tmp/ha/.ha.nodeinfoset.lock"},
    {5, "/tmp/ha/.ha.upgrade.lock"},
    {6, "/tmp/ha/.ha.orbalog.send.lock"},
    {7, "/tmp/ha/.ha.space.check.task.lock"},
    {8, "/tmp/ha/.ha.load_overview.lock"},
    {9, "/tmp/ha/.ha.load_space.lock"},
    {10, "/tmp/ha/.ha.crm_operation.lock"},
    {11, "/tmp/ha/.ha.disk_info.lock"},
    {12, "/tmp/ha/.ha.hb_operation.lock"},
    {13, "/tmp/ha/.ha.user_action_impact_conf.lock"},
    {14, "/tmp/ha/.ha.boot.status.lock"},
    {15, "/tmp/ha/.ha.error.node.conf.lock"},
    {16, "/tmp/ha/.ha.hotspare_conf.lock"},
    {17, "/tmp/ha/.ha.switchover.check.lock"},
};
constexpr const char kSafeModeMarker[] = "/var/lib/ha/ha.safemode.info";
constexpr uint64_t kRetryPauseUs = 1000 * 1000;
constexpr mode_t kLockFileMode = 0600;
}  // namespace

int HATmpDirCheck()
{
    if (0 == mkdir(HA_TMP_DIR, 0755)) {
        // The HA package's other programs read here too: 0755 whatever this process's umask is.
        chmod(HA_TMP_DIR, 0755);
    } else if (EEXIST != errno) {
        HA_LOG(LOG_ERR, "mkdir failed %s", strerror(errno));
    }
    // Lock files and flags of the whole cluster live here: a folder that someone other than root
    // owns or may write could swap them for links or hold the locks for ever, and so could a filesystem
    // another user mounted there, which is not asked (core/mount_point.h).
    struct stat st;
    if (0 != OrbaNameLstat(HA_TMP_DIR, &st)) {
        HA_LOG(LOG_ERR, "Failed to stat %s: %m", HA_TMP_DIR);
        return -1;
    }
    if (!S_ISDIR(st.st_mode) || 0 != st.st_uid || 0 != (st.st_mode & (S_IWGRP | S_IWOTH))) {
        HA_LOG(LOG_ERR, "%s is not a folder of root's that only root may write", HA_TMP_DIR);
        return -1;
    }
    return 0;
}

int HAGetResourceLockIndex(int type)
{
    for (size_t i = 0; i < sizeof kLocks / sizeof kLocks[0]; ++i) {
        if (kLocks[i].type == type) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int HAResourceLock(FILE **lockFile, int type, int retries)
{
    if (nullptr == lockFile) {
        HA_LOG(LOG_ERR, "Error parameter");
        return -1;
    }
    *lockFile = nullptr;
    int index = HAGetResourceLockIndex(type);
    if (0 > index) {
        HA_LOG(LOG_ERR, "Error file lock type : %d", type);
        return -1;
    }
    if (0 != HATmpDirCheck()) {
        return -1;
    }
    const char *path = kLocks[index].szPath;
    // flock needs no more than a descriptor open for reading: a lock file that others may read is one
    // that any local user can hold for ever. Only root opens these for writing, so only root may open
    // them at all, also when an older run left one readable.
    UniqueFd fd{OrbaLockFileOpen(path, kLockFileMode)};
    UniqueFile fp;
    if (fd && 0 != fchmod(fd.get(), kLockFileMode)) {
        fd.reset();
    }
    if (fd) {
        fp = OrbaFdOpen(fd, "r+");
    }
    if (!fp) {
        HA_LOG(LOG_ERR, "failed to fopen %s, errno=%m", path);
        return -1;
    }
    // retries further attempts after the first, a second apart.
    const long long tries = 0 < retries ? static_cast<long long>(retries) + 1 : 1;
    if (!OrbaFlockTry(fileno(fp.get()), LOCK_EX, tries, kRetryPauseUs)) {
        return -1;
    }
    *lockFile = fp.release();
    return 0;
}

int HAResourceUnlock(FILE **lockFile)
{
    if (nullptr == lockFile || nullptr == *lockFile) {
        return -1;
    }
    if (0 != flock(fileno(*lockFile), LOCK_UN)) {
        HA_LOG(LOG_ERR, "failed to unlock, errno=%m");
    }
    fclose(*lockFile);
    *lockFile = nullptr;
    return 0;
}

int HAIsSafeMode()
{
    HAPriorityRaise raise;
    if (1 != HAIsRunning()) {
        return 0;
    }
    // A marker that cannot be looked at may be there: the pair is then neither in safe mode nor out of it.
    const int answer = OrbaLookAnswer(OrbaFileLook(kSafeModeMarker));
    if (0 > answer) {
        HA_LOG(LOG_ERR, "Failed to look at %s, err=%m", kSafeModeMarker);
    }
    return answer;
}
