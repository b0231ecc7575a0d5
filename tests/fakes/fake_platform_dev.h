// tests/fakes/fake_platform_dev.h — a scripted BIOS device, MTD device and front-panel lines: while a
// FakePlatformDev lives, the platform device table answers from it. The BIOS device answers the
// expansion-unit support request and records every power-on schedule and front-panel command; an MTD
// path answers MEMGETINFO; /dev/ttyS1 and /dev/ttyACM0 can be the far ends of pseudo-terminals whose
// near ends the test reads. Every open is recorded.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "hardware/system/platform.h"
#include "hardware/system/platform_dev.h"

class FakePlatformDev {
public:
    FakePlatformDev();
    ~FakePlatformDev();
    FakePlatformDev(const FakePlatformDev &) = delete;
    FakePlatformDev &operator=(const FakePlatformDev &) = delete;

    int supportAnswer = 1;      // the expansion-unit support request's answer
    int supportErrno = 0;       // non-zero: that request fails with it
    int scheduleErrno = 0;      // non-zero: the schedule request fails with it
    int frontPanelAnswer = 0;   // the front-panel request's result
    std::set<std::string> missing;  // paths whose open fails with ENOENT
    unsigned char mtdInfo[32] = {};  // MEMGETINFO's answer on any MTD path
    std::string mtdPath = "/dev/mtd0";

    // Makes path the far end of a new pseudo-terminal; TerminalRead gives what was written to it.
    bool Terminal(const std::string &path);
    std::string TerminalRead(const std::string &path);

    std::vector<ORBA_POWER_SCHEDULE> schedules;
    std::vector<ORBA_FRONT_PANEL_CMD> commands;
    std::vector<std::string> opens;  // paths in open order
    int OpenCount() const { return static_cast<int>(open_.size()); }

private:
    static int Open(const char *szPath, int flags);
    static int Ioctl(int fd, unsigned long request, void *pArg);
    static ssize_t Write(int fd, const void *pBuf, size_t cb);
    static int Close(int fd);
    static const ORBA_PLATFORM_DEV_OPS kOps;

    std::map<std::string, int> masters_;  // terminal path -> near end
    std::map<int, std::string> open_;     // descriptor -> path
    int nextFd_ = 1000;
    const ORBA_PLATFORM_DEV_OPS *previous_;
};
