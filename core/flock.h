// core/flock.h — flock on a descriptor, bounded: a number of non-blocking attempts with the one pause
// (core/sleep.h) between them, or a wait that a signal does not end; and a holder that releases the
// lock at scope exit. Each lock of the system keeps its own count of attempts and its own pause.
#pragma once

#include <cstdint>

// Attempt pacing. Plain: the pause follows each failed attempt. From the first: the attempts are due
// at fixed offsets (k * pause) from the first one, so that slow attempts do not stretch the whole
// wait past its time-out.
enum class OrbaPace { Plain, FromFirst };

// OrbaRetry: tries attempts in all (OrbaRetryForever: no end), the first one at once.
constexpr long long OrbaRetryForever = -1;

class OrbaRetry {
public:
    OrbaRetry(long long tries, uint64_t pauseUs, OrbaPace pace = OrbaPace::Plain);
    // After a failed attempt: false when none remains, else pauses until the next one is due.
    // errno is kept as the attempt left it.
    bool Next();
    bool Forever() const { return tries_ < 0; }

private:
    long long tries_;
    uint64_t pauseUs_;
    OrbaPace pace_;
    long long done_ = 0;
    long long startUs_ = 0;
};

// flock(fd, op | LOCK_NB) up to tries times (at least once), pausing as told between two attempts:
// true once held, false with errno from the last attempt (EWOULDBLOCK when another holds it).
bool OrbaFlockTry(int fd, int op, long long tries, uint64_t pauseUs, OrbaPace pace = OrbaPace::Plain);

// flock(fd, op) that waits as long as the holder likes; an interrupting signal does not end the
// wait. true once held, false with errno.
bool OrbaFlockWait(int fd, int op);

// A held flock, released (LOCK_UN) when the holder goes. The descriptor stays the caller's unless the
// holder adopted it, then it is closed after the release too.
class OrbaFlockHold {
public:
    OrbaFlockHold() = default;
    // Waits for the lock on fd (OrbaFlockWait).
    OrbaFlockHold(int fd, int op);
    // Takes over fd with the lock already held on it: released and closed at scope exit.
    static OrbaFlockHold Adopt(int fd);
    OrbaFlockHold(const OrbaFlockHold &) = delete;
    OrbaFlockHold &operator=(const OrbaFlockHold &) = delete;
    OrbaFlockHold(OrbaFlockHold &&other) noexcept;
    OrbaFlockHold &operator=(OrbaFlockHold &&other) noexcept;
    ~OrbaFlockHold() { Release(); }

    explicit operator bool() const { return 0 <= fd_; }
    void Release();

private:
    int fd_ = -1;
    bool owned_ = false;
};
