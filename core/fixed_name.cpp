#include "core/fixed_name.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "core/error.h"
#include "core/fd.h"

static constexpr const char ORBA_UNIT[] = "fixed_name";

namespace {

// Rounds of clearing and making before another user who keeps taking the name wins.
constexpr int kRounds = 5;

// What this process left there itself (an earlier run's file): no news worth a log line.
bool OwnPlainFile(const struct stat &st) { return S_ISREG(st.st_mode) && geteuid() == st.st_uid && 1 == st.st_nlink; }

// The folder goes to a new name beside it, reserved first as an empty folder of ours that the
// rename then replaces: nothing of another user's is deleted, and nothing is overwritten.
bool RenameAside(const char *szPath)
{
    char szAside[4096];
    int n = snprintf(szAside, sizeof szAside, "%s.aside.XXXXXX", szPath);
    if (0 > n || static_cast<size_t>(n) >= sizeof szAside) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (nullptr == mkdtemp(szAside)) {
        return false;
    }
    if (0 != rename(szPath, szAside)) {
        int err = errno;
        rmdir(szAside);
        errno = err;
        return false;
    }
    ORBA_LOG(LOG_ERR, "%s was a folder not made by this program, renamed aside to %s", szPath, szAside);
    return true;
}

}  // namespace

bool OrbaFixedNameClear(const char *szPath)
{
    if (nullptr == szPath || '\0' == *szPath) {
        errno = EINVAL;
        return false;
    }
    struct stat st;
    if (0 != lstat(szPath, &st)) {
        return ENOENT == errno;
    }
    if (S_ISDIR(st.st_mode)) {
        return RenameAside(szPath);
    }
    if (0 != unlink(szPath)) {
        return ENOENT == errno;
    }
    if (!OwnPlainFile(st)) {
        ORBA_LOG(LOG_ERR, "%s was not a file of this program (mode 0%o, owner %u, %u links), removed", szPath,
                 static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_uid),
                 static_cast<unsigned>(st.st_nlink));
    }
    return true;
}

int OrbaFixedFileCreate(const char *szPath, int flags, mode_t mode)
{
    if (O_RDONLY == (flags & O_ACCMODE)) {
        flags |= O_WRONLY;
    }
    for (int nRound = 0; nRound < kRounds; ++nRound) {
        if (!OrbaFixedNameClear(szPath)) {
            return -1;
        }
        UniqueFd fd{open(szPath, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
        if (!fd) {
            if (EEXIST == errno) {
                continue;
            }
            return -1;
        }
        // The mode asked for at open is cut by the umask.
        if (0 != fchmod(fd.get(), mode)) {
            return -1;
        }
        return fd.release();
    }
    errno = EEXIST;
    return -1;
}

int OrbaFixedDirMake(const char *szPath)
{
    if (nullptr == szPath || '\0' == *szPath) {
        errno = EINVAL;
        return -1;
    }
    for (int nRound = 0; nRound < kRounds; ++nRound) {
        struct stat st;
        if (0 == lstat(szPath, &st) && S_ISDIR(st.st_mode) && geteuid() == st.st_uid && 0 == (st.st_mode & 022)) {
            return 0;
        }
        if (!OrbaFixedNameClear(szPath)) {
            return -1;
        }
        if (0 != mkdir(szPath, 0700)) {
            if (EEXIST == errno) {
                continue;
            }
            return -1;
        }
        // What was made is looked at through a descriptor: another user cannot have swapped a folder of
        // theirs in since, as the name lies in a sticky folder and the new folder is ours.
        UniqueFd fd{open(szPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (!fd || 0 != fchmod(fd.get(), 0700)) {
            return -1;
        }
        return 0;
    }
    errno = EEXIST;
    return -1;
}
