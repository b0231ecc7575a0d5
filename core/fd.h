// core/fd.h — the one owner of a file descriptor, so that no early return leaks one, and the hand-over
// of a descriptor to a stdio stream that then owns it.
#pragma once

#include <cstdio>
#include <unistd.h>

#include "core/guards.h"

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other) {
            Close();
            fd_ = other.release();
        }
        return *this;
    }
    ~UniqueFd() { Close(); }
    explicit operator bool() const { return 0 <= fd_; }
    int get() const { return fd_; }
    // Gives up ownership, for a stream or a caller that takes the descriptor over.
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        Close();
        fd_ = fd;
    }
    // close()'s own result: a write error can first show here.
    int Close()
    {
        int rc = 0 <= fd_ ? close(fd_) : 0;
        fd_ = -1;
        return rc;
    }

private:
    int fd_ = -1;
};

using UniqueFile = OrbaUniqueFile;

// The stream over fd's descriptor; fd gives it up only when fdopen succeeded, so a failure still
// closes it. An empty owner gives an empty stream with errno EBADF.
UniqueFile OrbaFdOpen(UniqueFd &fd, const char *szMode);
