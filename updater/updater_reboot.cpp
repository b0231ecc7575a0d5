#include "updater/updater_reboot.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>

#include "core/atomic_file.h"
#include "core/device_read.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/proc.h"
#include "core/proc_lookup.h"
#include "core/written_out.h"
#include "core/sleep.h"
#include "hardware/system/platform.h"
#include "hardware/system/platform_dev.h"
#include "updater/execute.h"

static constexpr const char ORBA_UNIT[] = "updater_reboot";

namespace {

constexpr int kExecFlags = OLIBC_PROC_FLAGS_KEEP_DIR;

// 1 on a running system (/initrd is there), 0 in installer mode, -1 when /initrd cannot be looked at:
// neither mode is then known, and the caller fails rather than do the other mode's work.
int RunningSystem()
{
    const int answer = OrbaLookAnswer(OrbaPathLook("/initrd"));
    if (0 > answer) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to look at /initrd, err=%m");
    }
    return answer;
}

bool Exists(const char *szPath)
{
    struct stat st {};
    return 0 == lstat(szPath, &st);
}

// The temporary name beside a command: /sbin/.reboot.new for /sbin/reboot.
std::string TempBeside(const char *szPath)
{
    const char *slash = strrchr(szPath, '/');
    return std::string(szPath, slash + 1) + "." + (slash + 1) + ".new";
}

// Makes szTarget from the command made at its temporary name by argv (the temporary name last),
// renaming it into place once it is on the device, and then its folder synced: the old command stays
// until the new one is complete, and a device that fails the new one's writes never gets it in its
// place. The tool's writes are asked after through the folder's filesystem, opened before it runs
// (a link has no descriptor of its own, and a sync of the new file by its name may hear nothing).
// The command's exit status, or -1 when the temporary name cannot be cleared, the filesystem did
// not take the command or the rename fails.
int MakeBeside(const char *szTarget, const char *szTool, const char *szOption, const char *szSource)
{
    const std::string temp = TempBeside(szTarget);
    OrbaWriteCheck check;
    UniqueFd folder = OrbaDirOpen(temp.c_str());
    if (!folder || !check.Open(std::move(folder))) {
        return -1;
    }
    if (0 != unlink(temp.c_str()) && ENOENT != errno) {
        return -1;
    }
    const int status = OLIBCExecl(szTool, kExecFlags, szOption, szSource, temp.c_str(), nullptr);
    if (0 != status) {
        unlink(temp.c_str());
        return status;
    }
    // A command the tool copied counts once the device holds its bytes: the check before the rename
    // hears a failed writeback of a tool's data only from Linux 5.8 on. A link is the filesystem's own
    // metadata, which the check hears.
    struct stat made;
    if (0 != lstat(temp.c_str(), &made) || (S_ISREG(made.st_mode) && 0 != OrbaSameOnDevice(temp.c_str(), szSource))) {
        ORBA_LOG(LOG_ERR, "%s is not on the device as copied [%m]", temp.c_str());
        unlink(temp.c_str());
        return -1;
    }
    switch (OrbaDurableRename(check, temp.c_str(), szTarget)) {
    case OrbaCommit::Done:
        return 0;
    case OrbaCommit::DirSyncFailed:
        return -1;
    default:
        unlink(temp.c_str());
        return -1;
    }
}

bool ClockRead(int *pSecond, int *pMinute, int *pHour, int *pAdd)
{
    const int running = RunningSystem();
    if (0 > running) {
        ORBA_LOG(LOG_ERR, "Failed to get current time.");
        return false;
    }
    if (1 == running) {
        const time_t now = time(nullptr);
        struct tm local {};
        if (nullptr == localtime_r(&now, &local)) {
            return false;
        }
        *pSecond = local.tm_sec;
        *pMinute = local.tm_min;
        *pHour = local.tm_hour;
        *pAdd = 2;
        return true;
    }
    const int fd = ORBABiosDevOpen();
    if (0 > fd) {
        ORBA_LOG(LOG_ERR, "Failed to get device.");
        return false;
    }
    unsigned char record[8] = {};  // second, minute, hour first; the request moves 7 bytes
    const int rc = ORBAPlatformDevOps()->pfnIoctl(fd, UPDT_BIOS_IOCTL_TIME_GET, record);
    ORBAPlatformDevOps()->pfnClose(fd);
    if (0 > rc) {
        ORBA_LOG(LOG_ERR, "Failed to get current time.");
        return false;
    }
    *pSecond = record[0];
    *pMinute = record[1];
    *pHour = record[2];
    *pAdd = 1;
    return true;
}

// The pid file outlives the daemon: once it has ended its pid may be another process's, which is
// neither waited for nor killed. Only a live process whose command line names the daemon is it.
bool HwDaemonAlive(pid_t pid)
{
    return 1 == OLIBCProcPidAlive(pid) && 1 == OLIBCProcCmdlineMatch(pid, UPDT_HW_DAEMON_NAME);
}

// change() (link or rename: 0 or -1) made szName, then szName's folder synced through a descriptor
// of it opened before the change: true when both did.
template <typename Change>
bool NameMadeDurably(Change change, const char *szName)
{
    UniqueFd dir = OrbaDirOpen(szName);
    return dir && 0 == change() && 0 == OrbaDirFsync(dir.get());
}

}  // namespace

int UPDTRebootCmdsReplace()
{
    // The original is saved as a second name of the same file, so /sbin/reboot stays in place until
    // the updater copy replaces it. A second replacement would save the updater copy over the saved
    // original: the saved one is kept, and only the commands are made again.
    // The folder is opened before the new name is made: a descriptor opened after it hears nothing of
    // a failed writeback somebody else was told first.
    if (!Exists(UPDT_REBOOT_SAVED) && !NameMadeDurably([] { return link(UPDT_REBOOT_CMD, UPDT_REBOOT_SAVED); },
                                                       UPDT_REBOOT_SAVED)) {
        ORBA_LOG(LOG_ERR, "failed to backup reboot binary.");
        return -1;
    }
    const int running = RunningSystem();
    if (0 > running) {
        ORBA_LOG(LOG_ERR, "failed to create new poweroff.");
        return -1;
    }
    if (1 == running) {
        int status = MakeBeside(UPDT_POWEROFF_CMD, "/bin/cp", "-af", UPDT_REBOOT_SAVED);
        if (0 != status) {
            ORBA_LOG(LOG_ERR, "failed to create new poweroff.");
            return status;
        }
        status = MakeBeside(UPDT_HALT_CMD, "/bin/cp", "-af", UPDT_REBOOT_SAVED);
        if (0 != status) {
            ORBA_LOG(LOG_ERR, "failed to create new halt.");
            return status;
        }
    }
    const int status = MakeBeside(UPDT_REBOOT_CMD, "/bin/cp", "-af", "updater");
    if (0 != status) {
        ORBA_LOG(LOG_ERR, "failed to create new reboot.");
    }
    return status;
}

int UPDTRebootCmdsRestore()
{
    if (!Exists(UPDT_REBOOT_SAVED)) {
        ORBA_LOG(LOG_ERR, "backup file does not exist.");
        return -1;
    }
    // The rename replaces the updater copy in one step: there is always a reboot command.
    if (!NameMadeDurably([] { return rename(UPDT_REBOOT_SAVED, UPDT_REBOOT_CMD); }, UPDT_REBOOT_CMD)) {
        ORBA_LOG(LOG_ERR, "failed to restore reboot binary.");
        return -1;
    }
    const int running = RunningSystem();
    if (0 > running) {
        ORBA_LOG(LOG_ERR, "failed to restore poweroff.");
        return -1;
    }
    if (1 == running) {
        int status = MakeBeside(UPDT_POWEROFF_CMD, "/bin/ln", "-s", UPDT_REBOOT_CMD);
        if (0 != status) {
            ORBA_LOG(LOG_ERR, "failed to restore poweroff.");
            return status;
        }
        status = MakeBeside(UPDT_HALT_CMD, "/bin/ln", "-s", UPDT_REBOOT_CMD);
        if (0 != status) {
            ORBA_LOG(LOG_ERR, "failed to restore halt.");
            return status;
        }
    }
    return 0;
}

UPDT_POWER_ON_TIME UPDTPowerOnTime(int second, int minute, int hour, int addMinutes)
{
    int m = minute + addMinutes + (29 < second ? 1 : 0);
    int h = hour + m / 60;
    m %= 60;
    h %= 24;
    return {m, h};
}

int UPDTWaitHwDaemonExit()
{
    const int pid = OLIBCProcPidFileGet(UPDT_HW_DAEMON_PID_FILE);
    if (0 < pid) {
        for (int left = 5; 0 < left && HwDaemonAlive(pid); --left) {
            ORBA_LOG(LOG_ERR, "Waiting for vornd terminatation --- %d", left);
            OrbaSleepSeconds(1);
        }
        if (HwDaemonAlive(pid)) {
            ORBA_LOG(LOG_ERR, "Send SIGKILL to Vornd");
            kill(pid, SIGKILL);
            OrbaSleepSeconds(3);
        }
    }
    int second = 0, minute = 0, hour = 0, add = 0;
    if (!ClockRead(&second, &minute, &hour, &add)) {
        return -1;
    }
    const UPDT_POWER_ON_TIME on = UPDTPowerOnTime(second, minute, hour, add);
    ORBA_POWER_SCHEDULE schedule {};
    schedule.count = 1;
    schedule.enabled = 1;
    schedule.entries[0] = {static_cast<uint8_t>(on.minute), static_cast<uint8_t>(on.hour), 0x7F};
    if (0 != ORBAAutoPowerOnSet(&schedule)) {
        ORBA_LOG(LOG_ERR, "Failed to set next power-on. please do it manually.");
        return -1;
    }
    return 0;
}

int UPDTRebootCmdRun(const char *szPath)
{
    if (nullptr == szPath) {
        ORBA_LOG(LOG_ERR, "Invalid parameter.");
        return -1;
    }
    const char *slash = strrchr(szPath, '/');
    const char *name = nullptr == slash ? szPath : slash + 1;
    if (0 != strcmp(name, "reboot")) {
        return 1;
    }
    if (0 == UPDTWaitHwDaemonExit()) {
        if (0 != UPDTShellRun(UPDT_POWEROFF_CMD)) {
            ORBA_LOG(LOG_ERR, "Failed to run %s", UPDT_POWEROFF_CMD);
        }
    }
    return 0;
}
