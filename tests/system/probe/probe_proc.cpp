// Commands of the process, lock and credential units: the file-lock table works on the fixed files under
// /run/orbasdk/lock, and the credential units' log lines go to the sandbox's /dev/log.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/credentials.h"
#include "core/error.h"
#include "core/filelock.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "core/sleep_testing.h"
#include "tests/system/probe/probe.h"

static constexpr const char ORBA_UNIT[] = "probe_proc";

namespace {

std::vector<std::string> Split(const char *step)
{
    std::vector<std::string> parts;
    std::string text = step;
    size_t start = 0;
    for (size_t colon; std::string::npos != (colon = text.find(':', start)); start = colon + 1) {
        parts.push_back(text.substr(start, colon - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

uint32_t Number(const std::string &text)
{
    return (uint32_t)strtoul(text.c_str(), nullptr, 0);
}

const char *BaseName(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void PrintTable(const char *who)
{
    printf("%s table", who);
    bool any = false;
    for (OLIBCFileLockEntry *e = OLIBCFileLockTableGet(); 0 != e->lockBit; ++e) {
        if (nullptr != e->fp || 0 != e->refCount) {
            printf(" %s:%d:%d", BaseName(e->path), e->refCount, e->flockOp);
            any = true;
        }
    }
    printf(any ? "\n" : " -\n");
}

// Whether somebody holds the lock file: a fresh descriptor cannot take it exclusively.
const char *Busy(const std::string &name)
{
    std::string path = "/run/orbasdk/lock/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (0 > fd) {
        return "missing";
    }
    bool busy = 0 != flock(fd, LOCK_EX | LOCK_NB);
    close(fd);
    return busy ? "busy" : "free";
}

void Touch(const char *path)
{
    FILE *fp = fopen(path, "w");
    if (nullptr != fp) {
        fclose(fp);
    }
}

// Until the test makes the file (the run's time-out ends a wait the test never ends).
void AwaitFile(const char *path)
{
    while (0 != access(path, F_OK)) {
        usleep(10000);
    }
}

// The pause and the clock of the lock's retries as the "fakeclock" step replaces them: time moves
// only by the pauses, which return at once, so a time-out is told by its attempts on any machine.
// With "holdpause" the first pause also makes a mark and waits for the test's release file: the
// test looks at the lock files while the lock is between two attempts.
uint64_t gNowUs = 1000000000;
int gPauses = 0;
std::string gPauseMark;
std::string gPauseRelease;

void FakePause(uint64_t us)
{
    ++gPauses;
    gNowUs += us;
    if (1 == gPauses && !gPauseMark.empty()) {
        Touch(gPauseMark.c_str());
        AwaitFile(gPauseRelease.c_str());
    }
}

uint64_t FakeNow()
{
    return gNowUs;
}

std::string Ids()
{
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    getresuid(&ru, &eu, &su);
    getresgid(&rg, &eg, &sg);
    char text[128];
    snprintf(text, sizeof text, "%u/%u/%u %u/%u/%u", ru, eu, su, rg, eg, sg);
    return text;
}

}  // namespace

// Steps, each one argument: lock:REQUEST:TIMEOUT unlock:BITS table checkdir busy:NAME
// mark:PATH (creates an empty file, telling the test how far the script got) await:PATH (waits until
// the test creates PATH) fakeclock holdpause:MARK:RELEASE pauses (see FakePause; a lock's "ms" is
// then the time the pauses stand for)
// fork (the child reports its table and what it can lock) exec:FLAGS (a child program counts its
// open lock files).
ORBA_PROBE_COMMAND(lockscript, "STEP...")
{
    for (int i = 0; i < argc; ++i) {
        std::vector<std::string> step = Split(argv[i]);
        const std::string &op = step[0];
        if ("lock" == op && 3 == step.size()) {
            uint64_t start = OrbaMonotonicMicroseconds();
            int rc = OLIBCFileLock(Number(step[1]), atoi(step[2].c_str()));
            long ms = (long)((OrbaMonotonicMicroseconds() - start) / 1000);
            printf("lock rc=%d err=0x%04X ms=%ld\n", rc, 0 == rc ? 0 : OLIBCErrGet(), ms);
        } else if ("unlock" == op && 2 == step.size()) {
            int rc = OLIBCFileUnlock(Number(step[1]));
            printf("unlock rc=%d\n", rc);
        } else if ("table" == op) {
            PrintTable("parent");
        } else if ("checkdir" == op) {
            int rc = OLIBCFileLockCheckDir();
            printf("checkdir rc=%d err=0x%04X\n", rc, 0 == rc ? 0 : OLIBCErrGet());
        } else if ("mark" == op && 2 == step.size()) {
            Touch(step[1].c_str());
        } else if ("await" == op && 2 == step.size()) {
            AwaitFile(step[1].c_str());
        } else if ("fakeclock" == op) {
            OrbaSleepReplace(FakePause);
            OrbaClockReplace(FakeNow);
        } else if ("holdpause" == op && 3 == step.size()) {
            gPauseMark = step[1];
            gPauseRelease = step[2];
            OrbaSleepReplace(FakePause);
            OrbaClockReplace(FakeNow);
        } else if ("pauses" == op) {
            printf("pauses %d\n", gPauses);
        } else if ("busy" == op && 2 == step.size()) {
            printf("%s %s\n", step[1].c_str(), Busy(step[1]));
        } else if ("fork" == op) {
            std::vector<std::string> held;
            for (OLIBCFileLockEntry *e = OLIBCFileLockTableGet(); 0 != e->lockBit; ++e) {
                if (nullptr != e->fp) {
                    held.push_back(BaseName(e->path));
                }
            }
            pid_t pid = OLIBCProcForkFlags(0);
            if (0 == pid) {
                PrintTable("child");
                for (const std::string &name : held) {
                    printf("child %s %s\n", name.c_str(), Busy(name));
                }
                fflush(stdout);
                _exit(0);
            }
            waitpid(pid, nullptr, 0);
        } else if ("exec" == op && 2 == step.size()) {
            fflush(stdout);
            int rc = OLIBCExecl("/bin/sh", (int)Number(step[1]), "-c",
                                "n=0; for f in /proc/$$/fd/*; do case $(readlink $f) in */lock_*) "
                                "n=$((n+1));; esac; done; echo child lock files $n",
                                nullptr);
            printf("exec rc=%d\n", rc);
        } else {
            fprintf(stderr, "bad step %s\n", argv[i]);
            return 2;
        }
        fflush(stdout);
    }
    return 0;
}

// Runs one privileged section from effective ids UID and GID (with "all": real and saved too).
ORBA_PROBE_COMMAND(critical, "UID GID [all]")
{
    if (2 > argc) {
        return 2;
    }
    uid_t uid = (uid_t)atoi(argv[0]);
    gid_t gid = (gid_t)atoi(argv[1]);
    bool all = 3 == argc && 0 == strcmp("all", argv[2]);
    if (0 != (all ? setresgid(gid, gid, gid) : setresgid(-1, gid, -1)) ||
        0 != (all ? setresuid(uid, uid, uid) : setresuid(-1, uid, -1))) {
        perror("set ids");
        return 2;
    }
    ENTERCriticalSection;
    int enterErrno = errno;
    std::string inside = Ids();
    LEAVECriticalSection;
    int leaveErrno = errno;
    printf("enter errno=%d ids=%s\nleave errno=%d ids=%s\n", enterErrno, inside.c_str(), leaveErrno,
           Ids().c_str());
    // Back to root where the real id allows it: the leak checker at exit cannot work in a process
    // whose effective and real ids differ.
    if (!all && (0 != setresuid(0, 0, 0) || 0 != setresgid(0, 0, 0))) {
        return 1;
    }
    return 0;
}

// The credential switchers: "name USER EFFECTIVEONLY", "exe PATH USESTAT" (PATH "-" for none),
// "resetname USER" after dropping every id to 1000.
ORBA_PROBE_COMMAND(switchids, "name USER EFF | exe PATH USESTAT | resetname USER")
{
    if (2 > argc) {
        return 2;
    }
    int rc;
    if (0 == strcmp("name", argv[0]) && 3 == argc) {
        rc = SwitchToUserByName(argv[1], atoi(argv[2]));
    } else if (0 == strcmp("exe", argv[0]) && 3 == argc) {
        rc = SwitchToExecutableOwner(0 == strcmp("-", argv[1]) ? nullptr : argv[1], atoi(argv[2]));
    } else if (0 == strcmp("resetname", argv[0])) {
        if (0 != setresgid(1000, 1000, 1000) || 0 != setresuid(1000, 1000, 1000)) {
            return 2;
        }
        rc = ResetCredentialsByName(argv[1], 0);
    } else {
        return 2;
    }
    printf("rc=%d ids=%s\n", rc, Ids().c_str());
    return 0;
}

namespace {

struct ThreadWrite {
    const char *file;
    int blocks;
    const char *release;
};

void Pause(long ms)
{
    const timespec pause {ms / 1000, (ms % 1000) * 1000L * 1000L};
    nanosleep(&pause, nullptr);
}

// Once release is there (a minute at most), past the time a leftover of an ended tool is given, the
// blocks appended one by one, a pause between each; then the process ends.
void *WriteBlocks(void *arg)
{
    const ThreadWrite &w = *static_cast<const ThreadWrite *>(arg);
    for (int i = 0; 0 != access(w.release, F_OK) && i < 6000; ++i) {
        Pause(10);
    }
    Pause(8000);
    for (int i = 0; i < w.blocks; ++i) {
        const int fd = open(w.file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (0 > fd) {
            _exit(1);
        }
        const std::string line = "block " + std::to_string(i) + "\n";
        const bool whole = static_cast<ssize_t>(line.size()) == write(fd, line.data(), line.size());
        close(fd);
        if (!whole) {
            _exit(1);
        }
        Pause(50);
    }
    _exit(0);
}

}  // namespace

// A tool whose main thread ends at once while another thread writes: "block 0" to "block BLOCKS-1"
// appended to FILE once RELEASE is there and a pause past an ended tool's bounded time is over. Its
// stat shows it ended (Z) all the while.
ORBA_PROBE_COMMAND(threadwrite, "FILE BLOCKS RELEASE")
{
    if (3 != argc) {
        return 2;
    }
    static ThreadWrite w;
    w = {argv[0], atoi(argv[1]), argv[2]};
    pthread_t thread;
    if (0 != pthread_create(&thread, nullptr, WriteBlocks, &w)) {
        return 1;
    }
    pthread_exit(nullptr);
}
