/*
 * Checks how the retried read, write and fgets calls act when signals interrupt them, when an
 * argument is bad and when data simply passes through. The fixture owns a pipe and a SIGUSR1
 * handler, and its helper thread signals the test thread while that thread is blocked in a read.
 * The two threads keep in step through the handler's counter and the kernel's report of the
 * reader's current system call. InterruptThenWrite has to run on the thread that will read, before
 * the read starts, and TearDown joins the helper before it takes the pipe and handler away.
 */
#include "core/retry_io.h"

#include "core/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

// Atomic because the handler raises it on the test thread while the interrupter thread polls it.
std::atomic<int> gInterrupts{0};
void CountInterrupt(int) { ++gInterrupts; }

// A pipe read from the test thread while another thread interrupts it a number of times with a
// signal whose handler does not restart system calls, then writes one byte.
class Interrupted : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, pipe(fds));
        struct sigaction sa {};
        sa.sa_handler = CountInterrupt;
        // Without SA_RESTART a blocked read fails with EINTR instead of being resumed by the
        // kernel, so the retry code really gets to run.
        sa.sa_flags = 0;
        ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &saved));
        gInterrupts = 0;
    }
    void TearDown() override
    {
        // The join comes first because the helper may still use the write end or send SIGUSR1,
        // whose default action would end the process once the old handler is back.
        if (interrupter.joinable()) {
            interrupter.join();
        }
        sigaction(SIGUSR1, &saved, nullptr);
        close(fds[0]);
        close(fds[1]);
    }
    // The interrupter waits until the reader sits in read(2) before each signal and until the
    // handler has run after it, so every signal interrupts a blocked read however slow the machine.
    // With data, it then writes them once the reader waits again.
    void InterruptThenWrite(int times, const char *data = "x")
    {
        // Both identities are taken on the calling thread; inside the lambda they would name the
        // interrupter itself.
        pthread_t reader = pthread_self();
        pid_t readerTid = gettid();
        int writeFd = fds[1];
        interrupter = std::thread([reader, readerTid, times, writeFd, data] {
            for (int i = 0; i < times; ++i) {
                WaitBlockedInRead(readerTid);
                pthread_kill(reader, SIGUSR1);
                // Signal i is done when the count reaches i + 1, so for i = 1 this waits for 2.
                // Pending signals of the same number merge, so sending the next one too early
                // could lose it.
                while (gInterrupts.load() <= i) {
                    usleep(1000);
                }
            }
            if (nullptr == data) {
                return;  // the reader gives up: nothing more to wait for
            }
            WaitBlockedInRead(readerTid);
            if (0 > write(writeFd, data, strlen(data))) {
                return;
            }
        });
    }
    static void WaitBlockedInRead(pid_t tid)
    {
        const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
        // The kernel file begins with the decimal call number. The trailing space stops a short
        // number from matching the start of a longer one.
        const std::string want = std::to_string(SYS_read) + " ";
        for (;;) {
            char buf[64] = {};
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ssize_t n = 0 <= fd ? read(fd, buf, sizeof buf - 1) : -1;
            if (0 <= fd) {
                close(fd);
            }
            // rfind with position 0 can match only at the start, which makes it a prefix test. A
            // failed open or read just leads to another try a millisecond later.
            if (0 < n && 0 == std::string(buf, n).rfind(want, 0)) {
                return;
            }
            usleep(1000);
        }
    }
    int fds[2];
    struct sigaction saved {};
    std::thread interrupter;
};

TEST_F(Interrupted, TwoInterruptionsAreRetriedAndTheDataArrives)
{
    InterruptThenWrite(2);
    char c = 0;
    // A marker that neither success nor EINTR would produce, so finding it afterwards shows that
    // the interruptions left no trace in errno.
    errno = ENOTTY;
    EXPECT_EQ(1, OLIBCProcRead(fds[0], &c, 1));
    EXPECT_EQ('x', c);
    EXPECT_EQ(2, gInterrupts.load());
    EXPECT_EQ(ENOTTY, errno);
}

TEST_F(Interrupted, AThirdInterruptionGivesUpAndLeavesErrnoAlone)
{
    // Nothing is ever written and the write end stays open, so a fourth attempt would block for
    // good; the test ends only because the call gives up.
    InterruptThenWrite(3, nullptr);
    char c = 0;
    errno = ENOTTY;
    EXPECT_EQ(-1, OLIBCProcRead(fds[0], &c, 1));
    EXPECT_EQ(3, gInterrupts.load());
    EXPECT_EQ(ENOTTY, errno);
}

TEST_F(Interrupted, FgetsIsRetriedToo)
{
    InterruptThenWrite(1, "line\n");
    // The stream gets a duplicate descriptor, so fclose does not close fds[0], which TearDown
    // closes itself.
    FILE *fp = fdopen(dup(fds[0]), "r");
    ASSERT_NE(nullptr, fp);
    char line[16] = {};
    errno = ENOTTY;
    EXPECT_EQ(line, OLIBCProcFgets(line, sizeof line, fp));
    EXPECT_STREQ("line\n", line);
    EXPECT_EQ(1, gInterrupts.load());
    EXPECT_EQ(ENOTTY, errno);
    fclose(fp);
}

TEST(RetriedIo, RefusesBadArguments)
{
    char buf[4];
    struct Case {
        int fd;
        void *buf;
        size_t count;
    };
    for (Case c : {Case{-1, buf, 1}, Case{0, nullptr, 1}, Case{0, buf, 0}}) {
        // Clearing the error before each call ties the code checked below to that call alone.
        OLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(-1, OLIBCProcRead(c.fd, c.buf, c.count));
        EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
        OLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(-1, OLIBCProcWrite(c.fd, c.buf, c.count));
        EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    }
    FILE *fp = fopen("/dev/null", "r");
    ASSERT_NE(nullptr, fp);
    EXPECT_EQ(nullptr, OLIBCProcFgets(buf, 0, fp));
    EXPECT_EQ(nullptr, OLIBCProcFgets(nullptr, 4, fp));
    EXPECT_EQ(nullptr, OLIBCProcFgets(buf, 4, nullptr));
    fclose(fp);
}

TEST(RetriedIo, WritesAndReadsThrough)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    EXPECT_EQ(3, OLIBCProcWrite(fds[1], "abc", 3));
    // Three bytes are read into four zeroed ones, so the last serves as the string terminator.
    char buf[4] = {};
    EXPECT_EQ(3, OLIBCProcRead(fds[0], buf, 3));
    EXPECT_STREQ("abc", buf);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
