// tests/fakes/fake_mtd_dev.h — a scripted MSys flash: while a FakeMtdDev lives, the flash-device table
// answers from it. /dev/mtd0 holds a layout that the layout request reads; the partition requests
// collect the rows of a new layout and the format request makes it the one in use. Every call is
// recorded, so a test sees the order of the requests and that each descriptor was closed.
#pragma once

#include <string>
#include <vector>

#include "dev/mtd_dev.h"

class FakeMtdDev {
public:
    FakeMtdDev();
    ~FakeMtdDev();
    FakeMtdDev(const FakeMtdDev &) = delete;
    FakeMtdDev &operator=(const FakeMtdDev &) = delete;

    std::string path = "/dev/mtd0";
    ORBA_MSYS_LAYOUT layout = {};  // the layout in use
    int openErrno = 0;             // non-zero: the open fails with it
    unsigned long failRequest = 0; // this request fails with EIO

    // "open <path>", "set <index>:<blocks>", "format <count>:<b0>,<b1>,<b2>", "get", "close" in call
    // order; a request on a descriptor the fake never handed out is recorded with " ?".
    const std::vector<std::string> &Calls() const { return calls_; }
    int OpenCount() const { return open_; }

private:
    static int Open(const char *szPath, int flags);
    static int Ioctl(int fd, unsigned long request, void *pArg);
    static int Close(int fd);
    static const ORBA_MTD_DEV_OPS kOps;

    std::vector<std::string> calls_;
    ORBA_MSYS_LAYOUT pending_ = {};
    int open_ = 0;
    const ORBA_MTD_DEV_OPS *previous_;
};
