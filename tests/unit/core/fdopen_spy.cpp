#include "fdopen_spy.h"

#include <cerrno>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <new>

namespace {

int gFailures = 0;
std::vector<fdopenspy::Call> gCalls;

}  // namespace

namespace fdopenspy {

void FailNext(int n) { gFailures = n; }

std::vector<Call> Take()
{
    std::vector<Call> calls;
    calls.swap(gCalls);
    return calls;
}

}  // namespace fdopenspy

// Defined in the executable, this wins over the C library's for every caller linked into it,
// the units under test among them.
extern "C" FILE *fdopen(int fd, const char *mode) noexcept
{
    using Fn = FILE *(*)(int, const char *);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fdopen"));
    int flags = fcntl(fd, F_GETFD);
    // Under the test allocator the note may find no memory: the call then fails as the C library's
    // does when it cannot allocate the stream.
    try {
        gCalls.push_back({fd, 0 <= flags && 0 != (flags & FD_CLOEXEC)});
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return nullptr;
    }
    if (0 < gFailures) {
        --gFailures;
        errno = ENOMEM;
        return nullptr;
    }
    return real(fd, mode);
}
