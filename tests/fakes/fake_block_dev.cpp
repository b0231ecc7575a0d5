/*
 * Stands in for the block-device table with a scripted list of devices. The constructor installs
 * the fake's functions and the destructor puts the previous table back. As table entries are plain
 * functions without an object, they reach the living fake through one global pointer. Open hands
 * out a number tied to a device's index, and the size and close calls look it up again.
 */
#include "tests/fakes/fake_block_dev.h"

#include "dev/block_dev_testing.h"

#include <algorithm>
#include <cerrno>

namespace {

// Far above any descriptor the test process holds, so a fake one passed to close(2) by mistake
// fails instead of closing a real file.
constexpr int kFirstFd = 900000;

// Null while no fake lives; the table functions use it without a check.
FakeBlockDevs *gCurrent = nullptr;

}  // namespace

const ORBA_BLOCK_DEV_OPS FakeBlockDevs::kOps = {&FakeBlockDevs::Open, &FakeBlockDevs::SizeGet,
                                                &FakeBlockDevs::Close};

FakeBlockDevs::FakeBlockDevs(std::vector<FakeBlockDevice> devices)
    : devices_(std::move(devices)), nextFd_(kFirstFd), previous_(ORBABlockDevOpsInstall(&kOps))
{
    gCurrent = this;
}

FakeBlockDevs::~FakeBlockDevs()
{
    ORBABlockDevOpsInstall(previous_);
    // Cleared, not set back to an earlier fake, so two fakes must not overlap.
    gCurrent = nullptr;
}

int FakeBlockDevs::OpenCount() const
{
    return static_cast<int>(open_.size());
}

int FakeBlockDevs::Open(const char *szPath, int)
{
    FakeBlockDevs &self = *gCurrent;
    // Recorded before the lookup, so failed opens show up in the call list as well.
    self.calls_.push_back(std::string("open ") + szPath);
    auto it = std::find_if(self.devices_.begin(), self.devices_.end(),
                           [szPath](const FakeBlockDevice &d) { return d.path == szPath; });
    if (self.devices_.end() == it) {
        errno = ENOENT;
        return -1;
    }
    if (0 != it->openErrno) {
        errno = it->openErrno;
        return -1;
    }
    // Numbers are not reused, so a descriptor used after its close is caught as EBADF instead of
    // matching a newer open.
    const int fd = self.nextFd_++;
    self.open_.push_back({fd, static_cast<size_t>(it - self.devices_.begin())});
    return fd;
}

int FakeBlockDevs::SizeGet(int fd, unsigned long long *pullBytes)
{
    FakeBlockDevs &self = *gCurrent;
    auto it = std::find_if(self.open_.begin(), self.open_.end(), [fd](const OpenFd &o) { return o.fd == fd; });
    if (self.open_.end() == it) {
        self.calls_.push_back("size ?");
        errno = EBADF;
        return -1;
    }
    const FakeBlockDevice &device = self.devices_[it->device];
    // Recorded before the scripted error is applied, so a failing size call is visible too.
    self.calls_.push_back("size " + device.path);
    if (0 != device.sizeErrno) {
        errno = device.sizeErrno;
        return -1;
    }
    *pullBytes = device.ullBytes;
    return 0;
}

int FakeBlockDevs::Close(int fd)
{
    FakeBlockDevs &self = *gCurrent;
    auto it = std::find_if(self.open_.begin(), self.open_.end(), [fd](const OpenFd &o) { return o.fd == fd; });
    if (self.open_.end() == it) {
        self.calls_.push_back("close ?");
        errno = EBADF;
        return -1;
    }
    // The path is read before the erase, which invalidates the iterator.
    self.calls_.push_back("close " + self.devices_[it->device].path);
    self.open_.erase(it);
    return 0;
}
