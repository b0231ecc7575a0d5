// updater/fd_util.h — the driver's owners of a descriptor and of a stdio stream, so that no early
// return leaks one, and a write that finishes what a signal or a short write interrupted.
#pragma once

#include <cerrno>
#include <cstddef>
#include <unistd.h>

#include "core/guards.h"

class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { Close(); }
    explicit operator bool() const { return 0 <= fd_; }
    int get() const { return fd_; }
    // Gives up ownership, for a stream that takes the descriptor over.
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // close()'s own result: a write error can first show here.
    int Close()
    {
        int rc = 0 <= fd_ ? close(fd_) : 0;
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

using UniqueFile = OrbaUniqueFile;

// All cb bytes, or false with errno from write().
inline bool WriteAll(int fd, const char *text, size_t cb)
{
    while (0 < cb) {
        ssize_t written = write(fd, text, cb);
        if (0 > written) {
            if (EINTR == errno) {
                continue;
            }
            return false;
        }
        text += written;
        cb -= static_cast<size_t>(written);
    }
    return true;
}
