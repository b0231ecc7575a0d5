// A reader's close ends with the program it started: a program that has ended, leaving behind a
// process of its own that still holds the pipe's write end, must not hold the reader for as long as
// that process lives.
#include "core/popen.h"

#include "tests/unit/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Whether thread tid is blocked in read(2) on descriptor fd (x86_64 and aarch64 numbers).
bool BlockedInRead(pid_t tid, int fd)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string nr, arg0;
    if (!(in >> nr >> arg0)) {
        return false;
    }
    return std::to_string(SYS_read) == nr && std::stoul(arg0, nullptr, 16) == static_cast<unsigned long>(fd);
}

bool Exited(pid_t pid)
{
    siginfo_t info{};
    return 0 == waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) && pid == info.si_pid;
}

TEST(PcloseExitHold, EndsOnceTheProgramEndedThoughItsChildStillHoldsThePipe)
{
    testsupport::TempDir dir;
    const std::string fifo = dir / "release";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // The program answers, leaves a child that keeps its standard output and waits to be released,
    // and ends by itself with 0.
    const std::string script = "echo $$; ( read x < '" + fifo + "' ) & exit 0";
    FILE *fp = OLIBCPopen("/bin/sh", "r", "-c", script.c_str(), nullptr);
    ASSERT_NE(nullptr, fp);
    char line[64];
    ASSERT_NE(nullptr, fgets(line, sizeof line, fp));
    const pid_t program = static_cast<pid_t>(atol(line));
    const int fd = fileno(fp);

    std::atomic<bool> done{false};
    std::atomic<pid_t> tid{0};
    int status = -2;
    std::thread closer([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        status = OLIBCPcloseExit(fp);
        done = true;
    });
    // Either the close ends, or it is found blocked reading a pipe that only the left-behind child
    // still holds after the program itself has ended: then nothing but that child's end can free it.
    bool held = false;
    while (!done) {
        if (0 != tid && Exited(program) && BlockedInRead(tid, fd)) {
            held = true;
            break;
        }
        sched_yield();
    }
    // Release the child whatever happened, so that the test itself ends.
    int w = open(fifo.c_str(), O_WRONLY);
    if (0 <= w) {
        (void)!write(w, "\n", 1);
        close(w);
    }
    closer.join();
    EXPECT_FALSE(held) << "the close waited for a process the program left behind";
    EXPECT_EQ(0, status);
}

}  // namespace
