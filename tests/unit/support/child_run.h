// Runs a piece of a test in a forked child, so that it may change ids, signal actions, priorities or
// its working folder without touching the test process, and hands back what the child reported.
#pragma once

#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "core/all_io.h"

namespace testsupport {

struct ChildRun {
    int status = -1;  // raw wait status of the child; -1 when it could not be started
    std::string out;  // what the body returned
};

template <typename Body>
ChildRun RunInChild(Body body)
{
    int fds[2];
    if (0 != pipe(fds)) {
        return {};
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return {};
    }
    if (0 == pid) {
        close(fds[0]);
        std::string text = body();
        _exit(OrbaWriteAll(fds[1], text.data(), text.size()) ? 0 : 127);
    }
    close(fds[1]);
    ChildRun run;
    char buf[4096];
    ssize_t n;
    while ((n = OrbaReadAll(fds[0], buf, sizeof buf)) > 0) {
        run.out.append(buf, (size_t)n);
    }
    close(fds[0]);
    while (0 > waitpid(pid, &run.status, 0) && EINTR == errno) {
    }
    return run;
}

}  // namespace testsupport
