/*
 * Runs read, write and fgets through one retry template that tells an interrupted call from other
 * failures by errno, which it then puts back.
 */
#include "core/retry_io.h"

#include "core/error.h"

#include <cerrno>
#include <unistd.h>

static constexpr const char ORBA_UNIT[] = "proc_io";

namespace {

constexpr int kAttempts = 3;

template <typename Call, typename Result>
Result Retried(Call call, Result failed)
{
    int saved = errno;
    Result rc = failed;
    for (int i = 0; i < kAttempts; ++i) {
        // Cleared before each attempt because fgets also returns null at end of file, where errno
        // stays as it was; an old EINTR would then pass for an interruption and cause needless
        // retries.
        errno = 0;
        rc = call();
        if (rc != failed || EINTR != errno) {
            break;
        }
    }
    errno = saved;
    return rc;
}

}  // namespace

ssize_t OLIBCProcRead(int fd, void *buf, size_t count)
{
    if (0 > fd || nullptr == buf || 0 == count) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return Retried([&] { return read(fd, buf, count); }, (ssize_t)-1);
}

ssize_t OLIBCProcWrite(int fd, const void *buf, size_t count)
{
    if (0 > fd || nullptr == buf || 0 == count) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return Retried([&] { return write(fd, buf, count); }, (ssize_t)-1);
}

char *OLIBCProcFgets(char *buf, int size, FILE *fp)
{
    if (0 >= size || nullptr == fp || nullptr == buf) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return Retried([&] { return fgets(buf, size, fp); }, (char *)nullptr);
}
