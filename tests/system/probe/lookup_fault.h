// tests/system/probe/lookup_fault.h — the probe links every library with the string list's item
// getter and the hash's value getter wrapped (tests/system/probe/CMakeLists.txt), so that a command
// can run a library call as if a key or value it looks up could not be had: the n-th of these
// lookups from arming returns NULL, every other one goes through. Disarmed, they only hand on.
// Lookups inside the list and hash units themselves are not counted.
#pragma once

namespace lookupfault {

// Makes the n-th lookup from now fail (n from 1); 0 disarms.
void FailNth(long n);

// Disarms and tells which getter the failing lookup was in: "key" (the list's item getter),
// "value" (the hash's value getter), or "none" when it was not reached since the last FailNth.
const char *Disarm();

}  // namespace lookupfault
