#include "core/error.h"

#include "core/signals_held.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/atomic_file.h"
#include "core/fd.h"

static constexpr const char ORBA_UNIT[] = "error_log_set";

namespace {
struct ErrorState {
    int code;
    const char *file;
    int line;
};
thread_local ErrorState tlsError{0, nullptr, 0};

constexpr mode_t kLogMode = 0644;

// The log opened for appending; a new one is 0644 whatever the umask, since under a umask of 0 any
// user could write lines of their own (a false success) into the log an upgrade is judged by.
// An existing log keeps its mode, less the write bits of the others.
int LogOpen(const char *path)
{
    constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    for (int nTry = 0; nTry < 2; ++nTry) {
        // The new log's name must last as its lines do: its folder is held from before the name is
        // made, the one descriptor that hears of a failed writeback whoever asks first.
        UniqueFd dir = OrbaDirOpen(path);
        if (!dir) {
            return -1;
        }
        UniqueFd fd{open(path, kFlags | O_CREAT | O_EXCL, kLogMode)};
        if (fd) {
            if (0 != fchmod(fd.get(), kLogMode) || 0 != OrbaDirFsync(dir.get())) {
                return -1;
            }
            return fd.release();
        }
        if (EEXIST != errno) {
            return -1;
        }
        fd.reset(open(path, kFlags));
        // Gone between the two opens: made anew once more.
        if (!fd && ENOENT == errno) {
            continue;
        }
        // A log an earlier run made under a umask of 0 loses the write bits of the others; any mode
        // narrower than that is the administrator's and stays.
        struct stat st;
        if (fd && 0 == fstat(fd.get(), &st) && S_ISREG(st.st_mode) && geteuid() == st.st_uid &&
            0 != (st.st_mode & (S_IWGRP | S_IWOTH))) {
            fchmod(fd.get(), st.st_mode & 07755);
        }
        return fd.release();
    }
    return -1;
}
}  // namespace

void OLIBCErrSet(int code, const char *file, int line)
{
    tlsError = ErrorState{code, file, line};
}

int OLIBCErrGet() { return tlsError.code; }
const char *OLIBCErrorGetFile() { return tlsError.file; }
int OLIBCErrorGetLine() { return tlsError.line; }

int OLIBCErrorLogSet(const char *path, const char *text)
{
    if (nullptr == path || nullptr == text) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // A log kept across runs by root: a link planted at its name would have every line appended to
    // whatever file it points at (a password file), so the name itself is written or nothing.
    UniqueFd fd{LogOpen(path)};
    FILE *fp = nullptr;
    if (!fd || nullptr == (fp = fdopen(fd.get(), "a+"))) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    fd.release();  // the stream owns it now
    // A line a full disk cut short would stay in the log and run into the next run's first line: the
    // log is cut back to where this line began. Only this line's bytes are cut: when the log grew past
    // them meanwhile (another writer), it is left as it stands. A signal that would end the run waits
    // until the line is whole or cut back out.
    OrbaSignalsHeld held;
    struct stat before;
    const bool blSized = 0 == fstat(fileno(fp), &before);
    const size_t cbLine = strlen(text) + 1;
    bool written = 0 <= fprintf(fp, "%s", text) && 0 <= fprintf(fp, "\n");
    // A full disk shows only at the flush or the sync: a line that did not reach the disk is not written.
    written = 0 == fflush(fp) && written;
    written = written && 0 == fsync(fileno(fp));
    struct stat after;
    if (!written && blSized && 0 == fstat(fileno(fp), &after) && after.st_size > before.st_size &&
        static_cast<uintmax_t>(after.st_size - before.st_size) <= cbLine) {
        if (0 == ftruncate(fileno(fp), before.st_size)) {
            fsync(fileno(fp));
        }
    }
    written = (0 == fclose(fp)) && written;
    if (!written) {
        OLIBC_ERR_SET(OLIBC_ERR_WRITE);
        return -1;
    }
    return 0;
}
