// tests/fakes/fake_block_dev.h — scripted block devices: while a FakeBlockDevs lives, the block-device
// table answers from its list (a size, or the errno of a failed open or size call) and records every
// call, so a test sees which device was asked and that each descriptor was closed.
#pragma once

#include <string>
#include <vector>

#include "dev/block_dev.h"

struct FakeBlockDevice {
    std::string path;
    unsigned long long ullBytes = 0;
    int openErrno = 0;  // non-zero: the open fails with it
    int sizeErrno = 0;  // non-zero: BLKGETSIZE64 fails with it
};

class FakeBlockDevs {
public:
    explicit FakeBlockDevs(std::vector<FakeBlockDevice> devices);
    ~FakeBlockDevs();
    FakeBlockDevs(const FakeBlockDevs &) = delete;
    FakeBlockDevs &operator=(const FakeBlockDevs &) = delete;

    // "open <path>", "size <path>", "close <path>" in call order; a path not in the list opens as
    // ENOENT, and a descriptor the fake never handed out is recorded as "close ?".
    const std::vector<std::string> &Calls() const { return calls_; }
    // Descriptors handed out and not closed yet.
    int OpenCount() const;

private:
    struct OpenFd {
        int fd;
        size_t device;
    };
    static int Open(const char *szPath, int flags);
    static int SizeGet(int fd, unsigned long long *pullBytes);
    static int Close(int fd);
    static const ORBA_BLOCK_DEV_OPS kOps;

    std::vector<FakeBlockDevice> devices_;
    std::vector<OpenFd> open_;
    int nextFd_;
    std::vector<std::string> calls_;
    const ORBA_BLOCK_DEV_OPS *previous_;
};
