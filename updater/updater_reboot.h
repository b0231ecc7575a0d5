// updater/updater_reboot.h — the upgrade's hold on the system's reboot command: /sbin/reboot, /sbin/halt
// and /sbin/poweroff are replaced by copies of the program, and a copy started under the name
// "reboot" powers the machine off after programming the platform to switch itself on again about two
// minutes later, once the hardware event daemon has ended. The saved commands can be put back. No run
// of the program calls them yet.
#pragma once

#define UPDT_REBOOT_CMD "/sbin/reboot"
#define UPDT_HALT_CMD "/sbin/halt"
#define UPDT_POWEROFF_CMD "/sbin/poweroff"
#define UPDT_REBOOT_SAVED UPDT_REBOOT_CMD ".bak"
#define UPDT_HW_DAEMON_PID_FILE "/var/run/vornd.pid"
#define UPDT_HW_DAEMON_NAME "vornd"
#define UPDT_BIOS_IOCTL_TIME_GET 0xC0074B05UL

// 0, -1, or the exit status of the failing copy. Each command is made under a temporary name beside
// it, synced and renamed into place, and the folder synced, so a failed step (a device that fails the
// new command's writes included) leaves the command there; a saved original that is already there is
// kept.
int UPDTRebootCmdsReplace();
// The same result: the saved reboot command back in place, and halt and poweroff links to it.
int UPDTRebootCmdsRestore();

// The power-on time: the clock's time plus addMinutes, one more minute when the seconds are above 29,
// minutes carried into the hour and hours wrapped at 24.
struct UPDT_POWER_ON_TIME {
    int minute;
    int hour;
};
UPDT_POWER_ON_TIME UPDTPowerOnTime(int second, int minute, int hour, int addMinutes);

// Waits up to 5 seconds for the hardware event daemon to end (then kills it and waits 3 more), and
// programs the power-on schedule for every weekday. 0 when it was set, -1 otherwise.
int UPDTWaitHwDaemonExit();
// For a program named "reboot": UPDTWaitHwDaemonExit, then /sbin/poweroff when that gave 0; 0. Any
// other name: 1. NULL: -1.
int UPDTRebootCmdRun(const char *szPath);
