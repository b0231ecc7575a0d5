#include "core/error.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "core/fd.h"

static constexpr const char ORBA_UNIT[] = "error_log_set";

namespace {
struct ErrorState {
    int code;
    const char *file;
    int line;
};
thread_local ErrorState tlsError{0, nullptr, 0};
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
    UniqueFd fd{open(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666)};
    FILE *fp = nullptr;
    if (!fd || nullptr == (fp = fdopen(fd.get(), "a+"))) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    fd.release();  // the stream owns it now
    if (0 > fprintf(fp, "%s", text) || 0 > fprintf(fp, "\n")) {
        OLIBC_ERR_SET(OLIBC_ERR_WRITE);
        fclose(fp);
        return -1;
    }
    // A full disk shows only at the flush or the sync: a line that did not reach the disk is not written.
    bool written = 0 == fflush(fp);
    written = (0 == fsync(fileno(fp))) && written;
    written = (0 == fclose(fp)) && written;
    if (!written) {
        OLIBC_ERR_SET(OLIBC_ERR_WRITE);
        return -1;
    }
    return 0;
}
