/*
 * Blocks a set of signals for the calling thread and puts the saved mask back once, on Release or
 * destruction.
 */
#include "core/signals_held.h"

#include <cerrno>
#include <pthread.h>

namespace {

sigset_t Every()
{
    sigset_t all;
    sigfillset(&all);
    return all;
}

}  // namespace

OrbaSignalsHeld::OrbaSignalsHeld() : OrbaSignalsHeld(Every()) {}

OrbaSignalsHeld::OrbaSignalsHeld(const sigset_t &set)
{
    // A failed call leaves held_ false, so Release does not install an unsaved mask.
    held_ = 0 == pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

void OrbaSignalsHeld::Release()
{
    if (held_) {
        const int err = errno;
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
        errno = err;
        held_ = false;
    }
}
