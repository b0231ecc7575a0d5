#include "updater/cksum/cksum_read_back.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "core/all_io.h"
#include "core/error.h"
#include "core/proc.h"
#include "core/proc_children.h"
#include "core/proc_child.h"
#include "updater/cksum/cksum_check_dir.h"

static constexpr const char ORBA_UNIT[] = "lib/cksum/cksum_check_dir";

namespace cksum {

namespace {

// While it lives, a write to a pipe whose reader is gone fails with EPIPE instead of killing the
// process; a SIGPIPE raised meanwhile is taken away before the signal mask is put back.
class PipeSignalHeld {
public:
    PipeSignalHeld()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        blWasPending_ = 0 == sigpending(&pending) && 1 == sigismember(&pending, SIGPIPE);
        blHeld_ = 0 == pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
    }
    ~PipeSignalHeld()
    {
        if (!blHeld_) {
            return;
        }
        if (!blWasPending_) {
            const struct timespec now = {0, 0};
            while (0 < sigtimedwait(&pipe_, nullptr, &now)) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    PipeSignalHeld(const PipeSignalHeld &) = delete;
    PipeSignalHeld &operator=(const PipeSignalHeld &) = delete;

private:
    sigset_t pipe_;
    sigset_t saved_;
    bool blWasPending_ = false;
    bool blHeld_ = false;
};

}  // namespace

int OpenFromDevice(OrbaDeviceFile &file, const char *szPath, OrbaDeviceFile::Road road, bool blFollowLink)
{
    if (0 == file.Open(szPath, road, blFollowLink)) {
        return CKSUM_OK;
    }
    return OLIBC_ERR_OPEN == OLIBCErrGet() ? CKSUM_ERR_OPEN : CKSUM_ERR_READ;
}

int ReadFromDevice(OrbaDeviceFile &file, int64_t llOffset, int64_t llLength, const OrbaDeviceSink &sink,
                   int64_t *pcbRead)
{
    if (0 == file.Read(llOffset, llLength, sink, pcbRead)) {
        return CKSUM_OK;
    }
    return OLIBC_ERR_WRITE == OLIBCErrGet() ? CKSUM_ERR_WRITE : CKSUM_ERR_READ;
}

int FeedTool(const char *const argv[], OrbaDeviceFile &file, char *szAnswer, size_t cbAnswer)
{
    if (nullptr == szAnswer || 0 == cbAnswer) {
        return CKSUM_ERR_CKSUM;
    }
    szAnswer[0] = '\0';
    int toTool[2];
    if (0 != pipe2(toTool, O_CLOEXEC)) {
        return CKSUM_ERR_CKSUM;
    }
    UniqueFd inRead{toTool[0]};
    UniqueFd writer{toTool[1]};
    int fromTool[2];
    if (0 != pipe2(fromTool, O_CLOEXEC)) {
        return CKSUM_ERR_CKSUM;
    }
    UniqueFd reader{fromTool[0]};
    UniqueFd outWrite{fromTool[1]};
    // The child's standard descriptors are put on /dev/null first: its two ends must lie above them.
    UniqueFd in{fcntl(inRead.get(), F_DUPFD_CLOEXEC, 3)};
    UniqueFd out{fcntl(outWrite.get(), F_DUPFD_CLOEXEC, 3)};
    inRead.Close();
    outWrite.Close();
    if (!in || !out) {
        return CKSUM_ERR_CKSUM;
    }
    OLIBCChildWaitable waitable;
    OLIBCChildToolScope tool;  // a run ended by a signal ends the tool's whole group
    pid_t pid = OLIBCProcFork();
    if (0 == pid) {
        if (0 > dup2(in.get(), STDIN_FILENO) || 0 > dup2(out.get(), STDOUT_FILENO)) {
            _exit(127);
        }
        execv(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    in.Close();
    out.Close();
    if (0 > pid) {
        return CKSUM_ERR_CKSUM;
    }
    // Both ends are pumped together: a tool that prints before it has taken every byte must not
    // be left blocked on a full pipe while this process waits to write.
    const int inFlags = fcntl(writer.get(), F_GETFL);
    const int outFlags = fcntl(reader.get(), F_GETFL);
    bool blPumped = 0 <= inFlags && 0 <= outFlags && 0 == fcntl(writer.get(), F_SETFL, inFlags | O_NONBLOCK) &&
                    0 == fcntl(reader.get(), F_SETFL, outFlags | O_NONBLOCK);
    size_t cbKept = 0;
    size_t cbDrained = 0;
    bool blAnswerEnded = false;
    bool blAnswerFailed = false;
    // What the tool printed so far: the first bytes are kept, the rest read and dropped. A tool that
    // prints on past kDrainCap gives no answer, and is no longer read: the close ends it by the pipe.
    constexpr size_t kDrainCap = 16U << 20;
    auto drain = [&] {
        char buf[4096];
        for (;;) {
            if (kDrainCap < cbDrained) {
                ORBA_LOG(LOG_ERR, "%s wrote more than %zu bytes: no answer", argv[0], kDrainCap);
                blAnswerFailed = true;
                return;
            }
            ssize_t cb = read(reader.get(), buf, sizeof buf);
            if (0 > cb && EINTR == errno) {
                continue;
            }
            if (0 > cb) {
                blAnswerFailed = EAGAIN != errno;
                return;
            }
            if (0 == cb) {
                blAnswerEnded = true;
                return;
            }
            cbDrained += static_cast<size_t>(cb);
            const size_t cbTake = std::min(static_cast<size_t>(cb), cbAnswer - 1 - cbKept);
            memcpy(szAnswer + cbKept, buf, cbTake);
            cbKept += cbTake;
            szAnswer[cbKept] = '\0';
        }
    };
    // Waits until the answer can be read, or (with blWrite) the tool's input takes bytes: false
    // when neither can happen any more, or the answer is already none. Once the input is all given,
    // the answer is awaited only while the tool runs: what it printed is in the pipe when it has
    // ended, and a process it left behind may hold the pipe open for as long as it lives.
    constexpr int kEndedPollMs = 100;
    auto await = [&](bool blWrite) {
        struct pollfd fds[2] = {{reader.get(), POLLIN, 0}, {blWrite ? writer.get() : -1, POLLOUT, 0}};
        if (blAnswerFailed) {
            return false;
        }
        if (blAnswerEnded) {
            fds[0].fd = -1;
        }
        if (-1 == fds[0].fd && -1 == fds[1].fd) {
            return false;
        }
        if (!blWrite) {
            siginfo_t info;
            info.si_pid = 0;
            if (0 == waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) &&
                pid == info.si_pid) {
                drain();
                return false;
            }
        }
        if (0 > poll(fds, 2, blWrite ? -1 : kEndedPollMs)) {
            if (EINTR == errno) {
                return true;
            }
            blAnswerFailed = true;
            return false;
        }
        if (0 != fds[0].revents) {
            drain();
        }
        return true;
    };
    int result = CKSUM_OK;
    int64_t cbRead = 0;
    if (blPumped) {
        PipeSignalHeld held;
        bool blBroken = false;
        result = ReadFromDevice(file, 0, INT64_MAX, [&](const unsigned char *p, size_t cb) {
            while (0 < cb) {
                ssize_t cbWritten = write(writer.get(), p, cb);
                if (0 < cbWritten) {
                    p += cbWritten;
                    cb -= static_cast<size_t>(cbWritten);
                    continue;
                }
                if (0 > cbWritten && (EAGAIN == errno || EINTR == errno) && await(true)) {
                    continue;
                }
                blBroken = true;
                return false;
            }
            return true;
        }, &cbRead);
        writer.Close();
        if (blBroken) {
            result = CKSUM_ERR_CKSUM;  // the tool did not take the whole file: its answer is not of it
        } else if (CKSUM_OK == result && cbRead != file.Size()) {
            ORBA_LOG(LOG_ERR, "%lld of the %lld bytes of %s read back", static_cast<long long>(cbRead),
                     static_cast<long long>(file.Size()), file.Path());
            result = CKSUM_ERR_READ;
        }
        while (await(false)) {
        }
    } else {
        result = CKSUM_ERR_CKSUM;
    }
    writer.Close();
    reader.Close();
    int status = 0;
    if (0 != OLIBCProcWaitChild(pid, &status) || !WIFEXITED(status) || 0 != WEXITSTATUS(status) ||
        blAnswerFailed) {
        return CKSUM_ERR_CKSUM;
    }
    return result;
}

}  // namespace cksum
