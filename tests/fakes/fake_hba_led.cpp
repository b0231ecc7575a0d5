/*
 * Stands in for the HBA LED device calls during the life of one object. The constructor installs
 * the table and the destructor restores the previous one; the static callbacks find the object
 * through gCurrent. An open turns a path into an invented descriptor tied to a node, LED changes
 * follow that descriptor back to the node, and a close drops it, with each call recorded on the
 * way.
 */
#include "tests/fakes/fake_hba_led.h"

#include "dev/hba_led_testing.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>

namespace {

// Far above any descriptor the test process holds, so a fake one passed to close(2) by mistake
// fails instead of closing a real file.
constexpr int kFirstFd = 910000;

// Set by the constructor and cleared, not restored, by the destructor, so only one object may live
// at a time.
FakeHbaLeds *gCurrent = nullptr;

}  // namespace

const ORBA_HBA_LED_OPS FakeHbaLeds::kOps = {&FakeHbaLeds::Open, &FakeHbaLeds::LedSet, &FakeHbaLeds::Close};

FakeHbaLeds::FakeHbaLeds(std::vector<FakeHbaLedNode> nodes)
    : nodes_(std::move(nodes)), nextFd_(kFirstFd), previous_(ORBAHbaLedOpsInstall(&kOps))
{
    gCurrent = this;
}

FakeHbaLeds::~FakeHbaLeds()
{
    ORBAHbaLedOpsInstall(previous_);
    gCurrent = nullptr;
}

const FakeHbaLedNode *FakeHbaLeds::Node(const std::string &path) const
{
    auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](const FakeHbaLedNode &n) { return n.path == path; });
    return nodes_.end() == it ? nullptr : &*it;
}

FakeHbaLeds::OpenFd *FakeHbaLeds::Find(int fd)
{
    auto it = std::find_if(open_.begin(), open_.end(), [fd](const OpenFd &o) { return o.fd == fd; });
    return open_.end() == it ? nullptr : &*it;
}

int FakeHbaLeds::Open(const char *szPath, int flags)
{
    FakeHbaLeds &self = *gCurrent;
    int access = flags & O_ACCMODE;
    // Recorded before the lookup, so failed opens are listed as well.
    self.calls_.push_back(std::string("open ") + szPath +
                          (O_RDWR == access ? " rw" : O_WRONLY == access ? " wo" : " ro"));
    auto it = std::find_if(self.nodes_.begin(), self.nodes_.end(),
                           [szPath](const FakeHbaLedNode &n) { return n.path == szPath; });
    if (self.nodes_.end() == it) {
        errno = ENOENT;
        return -1;
    }
    if (0 != it->openErrno) {
        errno = it->openErrno;
        return -1;
    }
    // Numbers only count up and are not reused, so a descriptor used after its close is not found
    // and fails with EBADF.
    const int fd = self.nextFd_++;
    self.open_.push_back({fd, static_cast<size_t>(it - self.nodes_.begin())});
    return fd;
}

int FakeHbaLeds::LedSet(int fd, int led)
{
    FakeHbaLeds &self = *gCurrent;
    OpenFd *pOpen = self.Find(fd);
    if (nullptr == pOpen) {
        self.calls_.push_back("led ?");
        errno = EBADF;
        return -1;
    }
    FakeHbaLedNode &node = self.nodes_[pOpen->node];
    // The attempt is recorded even when ledErrno makes it fail; in that case node.led keeps its
    // earlier state.
    self.calls_.push_back("led " + node.path + " " + std::to_string(led));
    if (0 != node.ledErrno) {
        errno = node.ledErrno;
        return -1;
    }
    node.led = led;
    return 0;
}

int FakeHbaLeds::Close(int fd)
{
    FakeHbaLeds &self = *gCurrent;
    OpenFd *pOpen = self.Find(fd);
    if (nullptr == pOpen) {
        self.calls_.push_back("close ?");
        errno = EBADF;
        return -1;
    }
    // The path must be read before the erase below, which invalidates pOpen. The erase turns the
    // pointer back into an index by subtracting the start of the array.
    self.calls_.push_back("close " + self.nodes_[pOpen->node].path);
    self.open_.erase(self.open_.begin() + (pOpen - self.open_.data()));
    return 0;
}
