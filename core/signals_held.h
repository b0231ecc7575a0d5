// core/signals_held.h — a few calls that a signal must not cut in two. While one lives, every signal
// that can be held waits; it is taken, as it would have been, once the calls are done. For short work
// only: a run ended by a signal meanwhile ends a moment later.
#pragma once

#include <csignal>

class OrbaSignalsHeld {
public:
    OrbaSignalsHeld();                              // every signal that can be held
    explicit OrbaSignalsHeld(const sigset_t &set);  // the signals of set
    ~OrbaSignalsHeld() { Release(); }
    // The mask as it was, now rather than at the end of the scope; keeps errno.
    void Release();
    OrbaSignalsHeld(const OrbaSignalsHeld &) = delete;
    OrbaSignalsHeld &operator=(const OrbaSignalsHeld &) = delete;

private:
    sigset_t saved_ {};
    bool held_ = false;
};
