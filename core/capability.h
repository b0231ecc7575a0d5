// core/capability.h — what the hardware model can do, as the system info file
// /etc.defaults/orbainfo.conf says with key = "yes" entries (the running state is in
// /etc/orbainfo.conf). Each answer is read once per process and kept; the dual-head and system-DR
// answers are also kept across processes by marker files in /tmp, which the operating system deletes
// to reset them. All return 1 (yes) or 0 (no); a file that cannot be read counts as no, but no marker
// is made from it.
#pragma once

int OLIBCConfKeyIsYes(const char *szKey);

int OLIBCConfIsQorJxm();
int OLIBCConfIsUsbLoft();
int OLIBCConfSupportRaid();
int OLIBCConfSupportSas();
int OLIBCConfBlockM2Sata();
int OLIBCConfRootOnIsolatedDisk();
int OLIBCConfSupportDiskCompatibility();
int OLIBCConfSupportDiskStatusDebug();
int OLIBCConfSupportMultipath();
int OLIBCConfSupportNvme();
int OLIBCConfSupportOrbaDriveAbility();
int OLIBCConfSupportUart2();
int OLIBCConfIsVirtualPlatform();
int OLIBCConfSupportDualHead();
int OLIBCConfSystemDrRunning();
// The same for a step that decides by it: 1, 0, or -1 when /etc/orbainfo.conf could not be read
// (errno kept, the line logged).
int OrbaConfSystemDrAnswer();

// Raw 9600 baud 8N1 without flow control for the front-panel controller's serial line. 0, or -1 for a
// negative descriptor.
int OLIBCSerialPortInit(int fd);
