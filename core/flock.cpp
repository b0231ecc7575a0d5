/*
 * Takes flocks by bounded non-blocking attempts, with OrbaRetry counting them and pausing in
 * between, or by a blocking wait. OrbaFlockHold then carries a held lock and unlocks it. Its
 * descriptor number doubles as its state: -1 means that it holds nothing, so a moved-from or
 * released holder does nothing more.
 */
#include "core/flock.h"

#include <cerrno>
#include <sys/file.h>
#include <unistd.h>

#include "core/sleep.h"

namespace {

// The clock of core/sleep.h, which unit tests replace together with the pause.
long long MonotonicUs()
{
    return static_cast<long long>(OrbaMonotonicMicroseconds());
}

}  // namespace

OrbaRetry::OrbaRetry(long long tries, uint64_t pauseUs, OrbaPace pace)
    : tries_(tries < 0 ? OrbaRetryForever : (0 == tries ? 1 : tries)), pauseUs_(pauseUs), pace_(pace),
      startUs_(OrbaPace::FromFirst == pace ? MonotonicUs() : 0)
{
}

bool OrbaRetry::Next()
{
    ++done_;
    if (!Forever() && done_ >= tries_) {
        return false;
    }
    int saved = errno;
    if (OrbaPace::FromFirst == pace_) {
        // The due time counts from the start: with a pause of 100 and a first attempt that took
        // 30, done_ is 1 and 70 is left to sleep. An overdue attempt starts at once.
        long long leftUs = startUs_ + done_ * static_cast<long long>(pauseUs_) - MonotonicUs();
        if (0 < leftUs) {
            OrbaSleepMicroseconds(static_cast<uint64_t>(leftUs));
        }
    } else {
        OrbaSleepMicroseconds(pauseUs_);
    }
    errno = saved;
    return true;
}

bool OrbaFlockTry(int fd, int op, long long tries, uint64_t pauseUs, OrbaPace pace)
{
    OrbaRetry retry(tries, pauseUs, pace);
    do {
        if (0 == flock(fd, op | LOCK_NB)) {
            return true;
        }
    } while (retry.Next());
    return false;
}

bool OrbaFlockWait(int fd, int op)
{
    int rc;
    do {
        // LOCK_NB is masked out, since with it a lock held elsewhere would fail at once instead of
        // being waited for.
        rc = flock(fd, op & ~LOCK_NB);
    } while (0 != rc && EINTR == errno);
    return 0 == rc;
}

OrbaFlockHold::OrbaFlockHold(int fd, int op)
{
    if (0 <= fd && OrbaFlockWait(fd, op)) {
        fd_ = fd;
    }
}

OrbaFlockHold OrbaFlockHold::Adopt(int fd)
{
    OrbaFlockHold hold;
    hold.fd_ = fd;
    hold.owned_ = 0 <= fd;
    return hold;
}

OrbaFlockHold::OrbaFlockHold(OrbaFlockHold &&other) noexcept : fd_(other.fd_), owned_(other.owned_)
{
    other.fd_ = -1;
    other.owned_ = false;
}

OrbaFlockHold &OrbaFlockHold::operator=(OrbaFlockHold &&other) noexcept
{
    if (this != &other) {
        Release();
        fd_ = other.fd_;
        owned_ = other.owned_;
        other.fd_ = -1;
        other.owned_ = false;
    }
    return *this;
}

void OrbaFlockHold::Release()
{
    if (0 > fd_) {
        return;
    }
    // The unlock and the close may change errno, which a caller on its error path still needs.
    int saved = errno;
    flock(fd_, LOCK_UN);
    if (owned_) {
        close(fd_);
    }
    fd_ = -1;
    owned_ = false;
    errno = saved;
}
