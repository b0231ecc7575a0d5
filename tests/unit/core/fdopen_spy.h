// Test support: the test binary's own fdopen, standing in front of the C library's. It notes whether
// each descriptor handed to it is close-on-exec (a descriptor a child could inherit shows up here)
// and can be told to fail, so that a test sees what a unit does when its stream cannot be made.
#pragma once

#include <vector>

namespace fdopenspy {

struct Call {
    int fd;
    bool cloexec;
};

// The next n calls fail with ENOMEM and make no stream.
void FailNext(int n);

// The calls since the last Take, oldest first.
std::vector<Call> Take();

}  // namespace fdopenspy
