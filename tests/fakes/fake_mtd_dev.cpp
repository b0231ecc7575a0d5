/*
 * Plays the flash device for the code under test while one object lives. The constructor installs
 * the table and the destructor restores the previous one; the static callbacks reach the object
 * through gCurrent. Requests are checked against a count of open descriptors and recorded in
 * order, and a format replaces the layout that later reads return.
 */
#include "tests/fakes/fake_mtd_dev.h"

#include "dev/mtd_dev_testing.h"

#include <cerrno>

namespace {

constexpr int kFd = 910000;  // far above any real descriptor of the test process

FakeMtdDev *gCurrent = nullptr;

// Lists each slot whatever the count says: a count of 2 with blocks 5, 6 and 0 gives "2:5,6,0".
std::string LayoutText(const ORBA_MSYS_LAYOUT &layout)
{
    std::string text = std::to_string(layout.count);
    for (int i = 0; i < ORBA_MSYS_PARTITION_MAX; ++i) {
        text += 0 == i ? ':' : ',';
        text += std::to_string(layout.blocks[i]);
    }
    return text;
}

}  // namespace

const ORBA_MTD_DEV_OPS FakeMtdDev::kOps = {&FakeMtdDev::Open, &FakeMtdDev::Ioctl, &FakeMtdDev::Close};

FakeMtdDev::FakeMtdDev() : previous_(ORBAMtdDevOpsInstall(&kOps))
{
    gCurrent = this;
}

FakeMtdDev::~FakeMtdDev()
{
    ORBAMtdDevOpsInstall(previous_);
    gCurrent = nullptr;
}

int FakeMtdDev::Open(const char *szPath, int)
{
    FakeMtdDev &self = *gCurrent;
    self.calls_.push_back(std::string("open ") + szPath);
    if (self.path != szPath) {
        errno = ENOENT;
        return -1;
    }
    if (0 != self.openErrno) {
        errno = self.openErrno;
        return -1;
    }
    // Successful opens share one descriptor number, so this count is what tells whether it is
    // still open.
    ++self.open_;
    return kFd;
}

int FakeMtdDev::Ioctl(int fd, unsigned long request, void *pArg)
{
    FakeMtdDev &self = *gCurrent;
    // Doubles as the suffix of the recorded call and, when not empty, as the sign further down
    // that the request must fail with EBADF.
    const std::string bad = kFd == fd && 0 < self.open_ ? "" : " ?";
    std::string call;
    switch (request) {
    case ORBA_MSYS_IOCTL_PARTITION_SET: {
        const auto *row = static_cast<const ORBA_MSYS_PARTITION *>(pArg);
        call = "set " + std::to_string(row->index) + ":" + std::to_string(row->blocks);
        // A row with an index out of range is still recorded but not stored, which keeps the write
        // inside the array.
        if (row->index < ORBA_MSYS_PARTITION_MAX && request != self.failRequest) {
            self.pending_.blocks[row->index] = row->blocks;
        }
        break;
    }
    case ORBA_MSYS_IOCTL_FORMAT: {
        const auto *layout = static_cast<const ORBA_MSYS_LAYOUT *>(pArg);
        call = "format " + LayoutText(*layout);
        if (request != self.failRequest) {
            // The new layout is the one passed with this request, copied whole. A request scripted
            // to fail skips the copy, so the old layout stays in use.
            self.layout = *layout;
        }
        break;
    }
    case ORBA_MSYS_IOCTL_LAYOUT_GET:
        call = "get";
        if (request != self.failRequest) {
            *static_cast<ORBA_MSYS_LAYOUT *>(pArg) = self.layout;
        }
        break;
    default:
        call = "ioctl " + std::to_string(request);
        self.calls_.push_back(call + bad);
        // An unknown request fails with ENOTTY, even on a bad descriptor.
        errno = ENOTTY;
        return -1;
    }
    self.calls_.push_back(call + bad);
    if (!bad.empty()) {
        errno = EBADF;
        return -1;
    }
    if (request == self.failRequest) {
        errno = EIO;
        return -1;
    }
    return 0;
}

int FakeMtdDev::Close(int fd)
{
    FakeMtdDev &self = *gCurrent;
    // A close beyond the number of opens fails here, so the count cannot drop below zero.
    if (kFd != fd || 0 == self.open_) {
        self.calls_.push_back("close ?");
        errno = EBADF;
        return -1;
    }
    --self.open_;
    self.calls_.push_back("close");
    return 0;
}
