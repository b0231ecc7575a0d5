/*
 * Loops over read(), write() and fread() so that callers deal with whole buffers instead of
 * partial transfers. The descriptor loops retry after EINTR and track their own progress; the
 * small-file reader builds on the descriptor read, while the stream reader grows a heap block that
 * passes to the caller on success. Cleanup after a failed read keeps that read's errno.
 */
#include "core/all_io.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

bool OrbaWriteAll(int fd, const void *buf, size_t cb)
{
    const char *p = static_cast<const char *>(buf);
    while (0 < cb) {
        ssize_t written = write(fd, p, cb);
        if (0 > written) {
            if (EINTR == errno) {
                continue;
            }
            return false;
        }
        // A zero return sets no errno and repeating it could loop forever, so it becomes EIO.
        if (0 == written) {
            errno = EIO;
            return false;
        }
        p += written;
        cb -= static_cast<size_t>(written);
    }
    return true;
}

ssize_t OrbaReadAll(int fd, void *buf, size_t cb)
{
    char *p = static_cast<char *>(buf);
    size_t done = 0;
    while (done < cb) {
        ssize_t got = read(fd, p + done, cb - done);
        if (0 > got) {
            if (EINTR == errno) {
                continue;
            }
            return -1;
        }
        // End of file is no error: the caller sees it as a count below cb.
        if (0 == got) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

OrbaStreamEnd OrbaStreamReadAll(FILE *fp, char **ppBuf, size_t *pLen, size_t cbMax, bool *pCut)
{
    constexpr size_t kBlock = 1024;
    *ppBuf = nullptr;
    *pLen = 0;
    if (nullptr != pCut) {
        *pCut = false;
    }
    // The block always has room for one more piece and the NUL.
    size_t cap = kBlock + 1;
    char *buf = static_cast<char *>(malloc(cap));
    if (nullptr == buf) {
        return OrbaStreamEnd::NoMemory;
    }
    size_t len = 0;
    char drop[kBlock];
    for (;;) {
        const bool keep = len < cbMax;
        // With cbMax 1500 and a long stream, the reads ask for 1024, then 476, then whole blocks
        // into drop.
        const size_t want = keep ? (cbMax - len < kBlock ? cbMax - len : kBlock) : sizeof drop;
        const size_t n = fread(keep ? buf + len : drop, 1, want, fp);
        if (0 == n) {
            break;
        }
        if (!keep) {
            if (nullptr != pCut) {
                *pCut = true;
            }
            continue;
        }
        len += n;
        // At cbMax no further block is needed, since the rest goes to drop and the NUL already has
        // its byte.
        if (len + kBlock + 1 > cap && len < cbMax) {
            char *grown = static_cast<char *>(realloc(buf, len + kBlock + 1));
            if (nullptr == grown) {
                int saved = errno;
                free(buf);
                *pLen = len;
                errno = saved;
                return OrbaStreamEnd::NoMoreMemory;
            }
            buf = grown;
            cap = len + kBlock + 1;
        }
    }
    if (ferror(fp)) {
        int saved = errno;
        free(buf);
        errno = saved;
        return OrbaStreamEnd::ReadError;
    }
    buf[len] = '\0';
    // A failed shrink leaves buf valid, so the larger block is handed out instead.
    char *shrunk = static_cast<char *>(realloc(buf, len + 1));
    *ppBuf = nullptr != shrunk ? shrunk : buf;
    *pLen = len;
    return OrbaStreamEnd::Done;
}

ssize_t OrbaFileReadSmall(const char *szPath, char *buf, size_t cbBuf, int openFlags)
{
    if (nullptr == szPath || nullptr == buf || 0 == cbBuf) {
        errno = EINVAL;
        return -1;
    }
    buf[0] = '\0';
    int fd = open(szPath, O_RDONLY | O_CLOEXEC | openFlags);
    if (0 > fd) {
        return -1;
    }
    // One byte stays back for the NUL; a cbBuf of 1 therefore reads nothing and returns 0.
    const ssize_t cb = OrbaReadAll(fd, buf, cbBuf - 1);
    int saved = errno;
    close(fd);
    if (0 > cb) {
        errno = saved;
        return -2;
    }
    buf[cb] = '\0';
    return cb;
}
