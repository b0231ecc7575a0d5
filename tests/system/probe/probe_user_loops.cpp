// A local user's programs against the run's shared names and tables, as any user may run them: a loop
// that makes a fixed name in /tmp again whenever it is free, and a filler of the IPC namespace's table
// of semaphore sets.
#include "tests/system/probe/probe.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

namespace {

long long NowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool Touch(const char *szPath)
{
    FILE *fp = fopen(szPath, "w");
    return nullptr != fp && 0 == fclose(fp);
}

}  // namespace

// nameloop PATH READY: open(PATH, O_WRONLY | O_CREAT, 0666) over and over, so that the name is made
// again the moment it is free. READY is made once a call has found or made a file of the user's
// there; the loop ends when killed (or after ten minutes).
ORBA_PROBE_COMMAND(nameloop, "PATH READY")
{
    if (2 != argc) {
        return 2;
    }
    const long long endMs = NowMs() + 600000;
    bool ready = false;
    for (unsigned n = 0;; ++n) {
        int fd = open(argv[0], O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (0 <= fd) {
            close(fd);
            if (!ready) {
                ready = Touch(argv[1]);
            }
        }
        if (0 == (n & 0xFFF) && NowMs() > endMs) {
            return 1;
        }
    }
}

// semfill: private semaphore sets made until the table refuses one; prints "made N ERRNO-NAME". The
// sets outlive the program, as long as the IPC namespace does.
ORBA_PROBE_COMMAND(semfill, "")
{
    long n = 0;
    while (0 <= semget(IPC_PRIVATE, 1, IPC_CREAT | 0600)) {
        ++n;
    }
    const int err = errno;
    printf("made %ld %s\n", n, ENOSPC == err ? "ENOSPC" : strerror(err));
    return 0;
}
