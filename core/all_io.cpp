#include "core/all_io.h"

#include <cerrno>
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
        if (0 == got) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}
