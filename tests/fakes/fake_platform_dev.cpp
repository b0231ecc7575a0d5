/*
 * Answers the platform device table for a BIOS device, MTD devices and terminals while one object
 * lives. Open maps each descriptor to its path, and the other calls use that map to decide how to
 * answer. Terminals are backed by real pseudo-terminals and hold real descriptors; the BIOS and
 * MTD devices get invented numbers from 1000 up, which must not reach the system's close. The
 * public fields script the answers and collect the requests, so a test sets them before running
 * the code and reads them afterwards.
 */
#include "tests/fakes/fake_platform_dev.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <pty.h>
#include <unistd.h>

#include "hardware/system/platform_dev_testing.h"

namespace {
// Cleared, not restored, by the destructor, so only one object may live at a time.
FakePlatformDev *gActive = nullptr;

// The hardware clock read of the BIOS device: 7 bytes, second, minute and hour first.
constexpr unsigned long kClockRead = 0xC0074B05UL;
constexpr size_t kClockRecord = 7;
// Records are copied between the kernel's struct and the plain byte array, so both must have the
// same size.
static_assert(sizeof(mtd_info_user) == sizeof(FakePlatformDev::MtdAnswer::info));
}  // namespace

const ORBA_PLATFORM_DEV_OPS FakePlatformDev::kOps = {FakePlatformDev::Open, FakePlatformDev::Ioctl,
                                                     FakePlatformDev::Write, FakePlatformDev::Close};

FakePlatformDev::FakePlatformDev() : previous_(ORBAPlatformDevOpsInstall(&kOps))
{
    gActive = this;
}

FakePlatformDev::~FakePlatformDev()
{
    ORBAPlatformDevOpsInstall(previous_);
    // Far ends the code under test left open are closed first. Invented descriptors are skipped,
    // since closing them could hit an unrelated file.
    for (const auto &[fd, path] : open_) {
        if (masters_.count(path)) {
            close(fd);
        }
    }
    for (const auto &[path, fd] : masters_) {
        close(fd);
    }
    gActive = nullptr;
}

void FakePlatformDev::MtdGeometry(const std::string &path, uint32_t size, uint32_t erasesize, int err)
{
    mtd_info_user info {};
    info.type = MTD_NORFLASH;
    info.flags = MTD_CAP_NORFLASH;
    info.size = size;
    info.erasesize = erasesize;
    info.writesize = 1;
    // Creates the entry or overwrites an existing one, so calling this again for a path changes
    // its answer.
    MtdAnswer &answer = mtd[path];
    memcpy(answer.info, &info, sizeof info);
    answer.err = err;
}

bool FakePlatformDev::Terminal(const std::string &path)
{
    int master = -1;
    int slave = -1;
    if (0 != openpty(&master, &slave, nullptr, nullptr, nullptr)) {
        return false;
    }
    close(slave);  // each open of the path reopens the far end
    // Lets TerminalRead stop when nothing is left to read instead of waiting for more.
    fcntl(master, F_SETFL, O_NONBLOCK);
    masters_[path] = master;
    return true;
}

std::string FakePlatformDev::TerminalRead(const std::string &path)
{
    std::string out;
    auto found = masters_.find(path);
    if (masters_.end() == found) {
        return out;
    }
    char buf[256];
    for (;;) {
        ssize_t n = read(found->second, buf, sizeof buf);
        // Ends on any error as well as on end of file: an empty terminal gives EAGAIN, and on
        // Linux one whose far end is closed gives EIO.
        if (0 >= n) {
            break;
        }
        out.append(buf, n);
    }
    return out;
}

int FakePlatformDev::Open(const char *szPath, int flags)
{
    FakePlatformDev *self = gActive;
    self->opens.push_back(szPath);
    // Checked first, so a path listed as missing fails even if it is also a terminal or an MTD
    // device.
    if (self->missing.count(szPath)) {
        errno = ENOENT;
        return -1;
    }
    int fd;
    auto terminal = self->masters_.find(szPath);
    if (self->masters_.end() != terminal) {
        // O_NONBLOCK is dropped so that writes wait for room rather than fail, and O_NOCTTY keeps
        // the terminal from becoming the test process's controlling one.
        fd = open(ptsname(terminal->second), (flags & ~O_NONBLOCK) | O_NOCTTY | O_CLOEXEC);
        if (0 > fd) {
            return -1;
        }
    } else if (0 == strcmp(szPath, ORBA_BIOS_DEVICE) || self->mtdPath == szPath || self->mtd.count(szPath)) {
        fd = self->nextFd_++;
    } else {
        errno = ENOENT;
        return -1;
    }
    self->open_[fd] = szPath;
    return fd;
}

int FakePlatformDev::Ioctl(int fd, unsigned long request, void *pArg)
{
    FakePlatformDev *self = gActive;
    auto found = self->open_.find(fd);
    if (self->open_.end() == found) {
        errno = EBADF;
        return -1;
    }
    const std::string &path = found->second;
    if (path == ORBA_BIOS_DEVICE && ORBA_BIOS_IOCTL_EBOX_SUPPORT == request) {
        if (0 != self->supportErrno) {
            errno = self->supportErrno;
            return -1;
        }
        *static_cast<int *>(pArg) = self->supportAnswer;
        return 0;
    }
    if (path == ORBA_BIOS_DEVICE && ORBA_BIOS_IOCTL_POWER_SCHEDULE == request) {
        if (0 != self->scheduleErrno) {
            errno = self->scheduleErrno;
            return -1;
        }
        self->schedules.push_back(*static_cast<ORBA_POWER_SCHEDULE *>(pArg));
        return 0;
    }
    if (path == ORBA_BIOS_DEVICE && ORBA_BIOS_IOCTL_FRONT_PANEL == request) {
        self->commands.push_back(*static_cast<ORBA_FRONT_PANEL_CMD *>(pArg));
        // The scripted result is returned as it is, and errno is not set even for a negative one.
        return self->frontPanelAnswer;
    }
    // With no clock bytes and no errno scripted, the request falls through to ENOTTY at the end,
    // like one the device does not know.
    if (path == ORBA_BIOS_DEVICE && kClockRead == request && (!self->clock.empty() || 0 != self->clockErrno)) {
        if (0 != self->clockErrno) {
            errno = self->clockErrno;
            return -1;
        }
        unsigned char record[kClockRecord] = {};
        // A shorter clock is padded with zeros and a longer one cut: three bytes set second,
        // minute and hour and leave the other four at 0.
        memcpy(record, self->clock.data(), std::min(self->clock.size(), kClockRecord));
        memcpy(pArg, record, kClockRecord);
        return 0;
    }
    if (ORBA_MTD_IOCTL_MEMGETINFO == request) {
        // The per-path map is asked before mtdPath, so an entry for the same path wins, including
        // its error.
        auto answer = self->mtd.find(path);
        if (self->mtd.end() != answer) {
            if (0 != answer->second.err) {
                errno = answer->second.err;
                return -1;
            }
            memcpy(pArg, answer->second.info, sizeof answer->second.info);
            return 0;
        }
        if (path == self->mtdPath) {
            memcpy(pArg, self->mtdInfo, sizeof self->mtdInfo);
            return 0;
        }
    }
    errno = ENOTTY;
    return -1;
}

ssize_t FakePlatformDev::Write(int fd, const void *pBuf, size_t cb)
{
    // Numbers from 1000 up are the invented ones; a terminal's descriptor is real and goes on to
    // write.
    if (gActive->open_.count(fd) && 1000 <= fd) {
        errno = EINVAL;  // the BIOS and MTD devices take no writes
        return -1;
    }
    return write(fd, pBuf, cb);
}

int FakePlatformDev::Close(int fd)
{
    FakePlatformDev *self = gActive;
    auto found = self->open_.find(fd);
    if (self->open_.end() == found) {
        errno = EBADF;
        return -1;
    }
    // Worked out before the erase, which invalidates found. Only a terminal's descriptor is passed
    // to the system's close.
    bool real = self->masters_.count(found->second);
    self->open_.erase(found);
    return real ? close(fd) : 0;
}
