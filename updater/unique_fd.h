// updater/unique_fd.h — owner of one file descriptor for the driver's units, so that no early return
// leaks it.
#pragma once

#include <unistd.h>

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
