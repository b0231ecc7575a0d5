// core/dev_serial.h — the device's serial number: the one burned in at manufacture and the
// customer-visible "custom" one, both kept by the kernel, and the chassis serial that the platform
// start-up writes on models whose chassis carries its own. The readers share one shape,
// (buf, cbBuf) -> 0 or -1, so a caller picks the source by a capability and calls it the same way.
// A serial is plain text of at most 35 characters; callers pass 36-byte buffers. An empty serial is
// no serial: every reader fails on it rather than hand back an empty buffer with success.
#pragma once

enum { ORBA_DEV_SERIAL_KERNEL = 0, ORBA_DEV_SERIAL_CUSTOM = 1 };

#define ORBA_DEV_SERIAL_KERNEL_FILE "/proc/sys/kernel/orba_serial"
#define ORBA_DEV_SERIAL_CUSTOM_FILE "/proc/sys/kernel/orba_custom_serial"
#define ORBA_DEV_CHASSIS_SERIAL_FILE "/tmp/orba-chassis-serial-number"

// kind ORBA_DEV_SERIAL_KERNEL or ORBA_DEV_SERIAL_CUSTOM: 0 with the serial in buf, or -1. A serial
// that does not fit cbBuf leaves buf all zero bytes with 0x0D00 stored, and fails.
int ORBADevSerialNumberGet(char *buf, int cbBuf, int kind);
// The first line of the chassis serial file, trimmed of white space, cut to cbBuf - 1: 0, or -1.
// The file lies in /tmp: it counts only as a regular file of root's, not a link.
int ORBADevChassisSerialGet(char *buf, int cbBuf);

int ORBADevSerialReaderKernel(char *buf, int cbBuf);
int ORBADevSerialReaderCustom(char *buf, int cbBuf);
int ORBADevSerialReaderChassis(char *buf, int cbBuf);

// The same rules on a file of the caller's choosing, so they can be exercised on any file.
int ORBADevSerialFileRead(const char *szPath, char *buf, int cbBuf);
int ORBADevChassisSerialFileRead(const char *szPath, char *buf, int cbBuf);
