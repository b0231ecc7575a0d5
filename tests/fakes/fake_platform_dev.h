// tests/fakes/fake_platform_dev.h — a scripted BIOS device, MTD device and front-panel lines: while a
// FakePlatformDev lives, the platform device table answers from it. The BIOS device answers the
// expansion-unit support request and the hardware clock read, and records every power-on schedule and
// front-panel command; each MTD path answers MEMGETINFO with its own geometry; /dev/ttyS1 and
// /dev/ttyACM0 can be the far ends of pseudo-terminals whose near ends the test reads. Every open is
// recorded.
#pragma once

#include <cstdint>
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
    unsigned char mtdInfo[32] = {};  // MEMGETINFO's answer on mtdPath
    std::string mtdPath = "/dev/mtd0";

    // Further MTD paths, each with its own answer; one of these wins over mtdPath.
    struct MtdAnswer {
        unsigned char info[32] = {};  // MEMGETINFO's record (struct mtd_info_user)
        int err = 0;                  // non-zero: MEMGETINFO fails with it
    };
    std::map<std::string, MtdAnswer> mtd;
    // A NOR flash (partition) of that size and erase size at path.
    void MtdGeometry(const std::string &path, uint32_t size, uint32_t erasesize, int err = 0);

    // The hardware clock's record that the time request reads: second, minute, hour and the rest of
    // its 7 bytes. Empty: the device does not know the request.
    std::vector<unsigned char> clock;
    int clockErrno = 0;  // non-zero: the time request fails with it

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
