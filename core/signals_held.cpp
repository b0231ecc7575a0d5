#include "core/signals_held.h"

#include <cerrno>
#include <pthread.h>

OrbaSignalsHeld::OrbaSignalsHeld()
{
    sigset_t all;
    sigfillset(&all);
    held_ = 0 == pthread_sigmask(SIG_BLOCK, &all, &saved_);
}

OrbaSignalsHeld::~OrbaSignalsHeld()
{
    if (held_) {
        const int err = errno;
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
        errno = err;
    }
}
