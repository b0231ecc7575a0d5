#include "core/mount_point.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <new>
#include <string>
#include <string_view>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "core/error.h"
#include "core/fd.h"
#include "core/proc.h"
#include "core/proc_child.h"

static constexpr const char ORBA_UNIT[] = "mount_point";

namespace {

constexpr const char kMountTable[] = "/proc/self/mountinfo";

// Looks at the mount table, each followed by as many detaches as it listed at the name, before a user
// who keeps mounting there is taken to win (OrbaMountsFreeRun then takes the name where they cannot).
constexpr int kDetachRounds = 8;

// The mount table's escapes (\040 for a space, \011, \012, \134) turned back into the bytes.
std::string Unescaped(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if ('\\' == field[i] && i + 3 < field.size()) {
            const char *p = field.data() + i + 1;
            if (p[0] >= '0' && p[0] <= '3' && p[1] >= '0' && p[1] <= '7' && p[2] >= '0' && p[2] <= '7') {
                out.push_back(static_cast<char>((p[0] - '0') * 64 + (p[1] - '0') * 8 + (p[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// A mount table line's fields. The kernel separates them by exactly one blank, and a field may be empty
// (the source of a mount made with an empty one: "- tmpfs  rw"), so an empty field is a field.
class Fields {
public:
    explicit Fields(std::string_view line) : rest_(line) {}

    // The next field, or false past the last one.
    bool Next(std::string_view &field)
    {
        if (done_) {
            return false;
        }
        const size_t blank = rest_.find(' ');
        field = rest_.substr(0, blank);
        if (std::string_view::npos == blank) {
            done_ = true;
            rest_ = {};
        } else {
            rest_.remove_prefix(blank + 1);
        }
        return true;
    }

private:
    std::string_view rest_;
    bool done_ = false;
};

// "major:minor" in decimal, nothing else.
bool DevnoRead(std::string_view text, dev_t &devno)
{
    unsigned int major = 0, minor = 0;
    const char *end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, major);
    if (std::errc() != ec || p == end || ':' != *p) {
        return false;
    }
    auto [q, ec2] = std::from_chars(p + 1, end, minor);
    if (std::errc() != ec2 || q != end) {
        return false;
    }
    devno = makedev(major, minor);
    return true;
}

bool TableRead(std::string &table)
{
    UniqueFd fd{open(kMountTable, O_RDONLY | O_CLOEXEC)};
    if (!fd) {
        return false;
    }
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (0 > n) {
            if (EINTR == errno) {
                continue;
            }
            return false;
        }
        if (0 == n) {
            return true;
        }
        table.append(buf, static_cast<size_t>(n));
    }
}

// The folder szPath lies in and its last component. Each is made as a new string and moved in: GCC 12
// at -O3 takes an assignment into a string that may already hold text for a copy that may overlap
// itself (-Wrestrict), which -Werror turns into a failed build.
bool Split(const char *szPath, std::string &dir, std::string &base)
{
    const std::string_view path(szPath);
    const size_t slash = path.find_last_of('/');
    const std::string_view baseView = std::string_view::npos == slash ? path : path.substr(slash + 1);
    if (baseView.empty() || "." == baseView || ".." == baseView) {
        errno = EINVAL;
        return false;
    }
    const std::string_view dirView = std::string_view::npos == slash ? "." : 0 == slash ? "/" : path.substr(0, slash);
    dir = std::string(dirView);
    base = std::string(baseView);
    return true;
}

bool DirIsShared(const char *szDir)
{
    struct stat st;
    return 0 != stat(szDir, &st) || geteuid() != st.st_uid || 0 != (st.st_mode & 022);
}

// openat2 that stops at a mount: the name's own inode or EXDEV, without a word to what is mounted.
// ENOSYS from a kernel older than the call.
int OpenHere(int dirFd, const char *szBase, int flags)
{
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = static_cast<unsigned long long>(flags);
    how.resolve = RESOLVE_NO_XDEV;
    long fd;
    do {
        fd = syscall(SYS_openat2, dirFd, szBase, &how, sizeof how);
    } while (0 > fd && EINTR == errno);
    return static_cast<int>(fd);
}

// The name itself opened with flags in its folder, or -1 with errno.
int OpenName(const char *szPath, int flags)
{
    if (nullptr == szPath) {
        errno = EINVAL;
        return -1;
    }
    try {
        std::string dir, base;
        if (!Split(szPath, dir, base)) {
            return -1;
        }
        UniqueFd dirFd{open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
        if (!dirFd) {
            return -1;
        }
        if (DirIsShared(dir.c_str())) {
            int fd = OpenHere(dirFd.get(), base.c_str(), flags);
            if (0 <= fd || ENOSYS != errno) {
                return fd;
            }
            // A kernel without openat2: the mount table tells, and a mount made in between is the one
            // window left there.
            if (0 < OrbaMountsAt(szPath)) {
                errno = EXDEV;
                return -1;
            }
        }
        int fd;
        do {
            fd = openat(dirFd.get(), base.c_str(), flags);
        } while (0 > fd && EINTR == errno);
        return fd;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

// Every mount at szPath taken down, the uppermost first, logged when blLog: true when none is left (or
// the mount table cannot be read, which is logged), false with errno.
bool DetachAll(const char *szPath, bool blLog)
{
    for (int nRound = 0; nRound < kDetachRounds; ++nRound) {
        char szSource[256] = "";
        int nMounts = OrbaMountsAt(szPath, nullptr, szSource, sizeof szSource);
        if (0 > nMounts) {
            ORBA_LOG(LOG_ERR, "failed to read %s to look for mounts at %s [%m]", kMountTable, szPath);
            return true;
        }
        if (0 == nMounts) {
            return true;
        }
        // By the name, not following a link there; a lazy detach asks nothing of the filesystem, so a
        // daemon that never answers cannot hold the run. As many as the table listed, then a new look.
        for (int n = 0; n < nMounts; ++n) {
            if (0 != umount2(szPath, MNT_DETACH | UMOUNT_NOFOLLOW)) {
                if (EINVAL == errno) {
                    break;  // fewer now: taken down by their owner in between
                }
                ORBA_LOG(LOG_ERR, "failed to detach %s mounted at %s [%m]", szSource, szPath);
                return false;
            }
        }
        if (blLog) {
            ORBA_LOG(LOG_ERR, "%s was a mount not made by this program (%s), detached", szPath, szSource);
        }
    }
    errno = EBUSY;
    return false;
}

}  // namespace

int OrbaMountsAt(const char *szPath, dev_t *pTop, char *szTopSource, size_t cbTopSource)
{
    if (nullptr == szPath) {
        errno = EINVAL;
        return -1;
    }
    try {
        std::string table;
        if (!TableRead(table)) {
            return -1;
        }
        int nMounts = 0;
        std::string_view rest(table);
        while (!rest.empty()) {
            size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest.remove_prefix(std::string_view::npos == end ? rest.size() : end + 1);
            // id parent major:minor root mount-point options [optional...] - type source super-options
            Fields fields(line);
            std::string_view devno, point, field;
            if (!fields.Next(field) || !fields.Next(field) || !fields.Next(devno) || !fields.Next(field) ||
                !fields.Next(point) || point.empty() || Unescaped(point) != szPath) {
                continue;
            }
            ++nMounts;
            if (nullptr != pTop && !DevnoRead(devno, *pTop)) {
                *pTop = 0;
            }
            // The options, the optional fields up to the lone "-", the type: then the source, empty
            // when the line ends before it.
            std::string_view source;
            if (fields.Next(field)) {
                while (fields.Next(field) && "-" != field) {
                }
                if (fields.Next(field)) {
                    fields.Next(source);
                }
            }
            if (nullptr != szTopSource && 0 < cbTopSource) {
                snprintf(szTopSource, cbTopSource, "%s", Unescaped(source).c_str());
            }
        }
        return nMounts;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

bool OrbaNameIsShared(const char *szPath)
{
    if (nullptr == szPath) {
        return true;
    }
    try {
        std::string dir, base;
        return !Split(szPath, dir, base) || DirIsShared(dir.c_str());
    } catch (const std::bad_alloc &) {
        return true;
    }
}

bool OrbaForeignMountsDetach(const char *szPath)
{
    if (nullptr == szPath || '\0' == *szPath) {
        errno = EINVAL;
        return false;
    }
    return !OrbaNameIsShared(szPath) || DetachAll(szPath, true);
}

int OrbaMountsFreeRun(const char *szPath, int (*pfn)(void *), void *pCtx)
{
    if (nullptr == szPath || nullptr == pfn) {
        errno = EINVAL;
        return -1;
    }
    OLIBCChildWaitable waitable;  // a child that could otherwise not be waited for (SIGCHLD ignored)
    pid_t pid = OLIBCProcFork();
    if (0 > pid) {
        return -1;
    }
    if (0 == pid) {
        int err = 0;
        if (0 != unshare(CLONE_NEWNS) || 0 != mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
            err = errno;
        } else if (!DetachAll(szPath, false)) {
            err = 0 != errno ? errno : EBUSY;
        } else {
            err = pfn(pCtx);
        }
        _exit(err & 0xff);
    }
    int status = 0;
    if (int err = OLIBCProcWaitChild(pid, &status); 0 != err) {
        errno = err;
        return -1;
    }
    if (!WIFEXITED(status)) {
        ORBA_LOG(LOG_ERR, "the step at %s in a mount namespace of its own ended by signal %d", szPath,
                 WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        errno = ECHILD;
        return -1;
    }
    if (0 != WEXITSTATUS(status)) {
        errno = WEXITSTATUS(status);
        return -1;
    }
    return 0;
}

int OrbaNameLstat(const char *szPath, struct stat *pSt)
{
    if (nullptr == pSt) {
        errno = EINVAL;
        return -1;
    }
    UniqueFd fd{OpenName(szPath, O_PATH | O_NOFOLLOW | O_CLOEXEC)};
    return fd ? fstat(fd.get(), pSt) : -1;
}

int OrbaNameOpen(const char *szPath, int flags)
{
    if (0 != (flags & O_CREAT) || O_TMPFILE == (flags & O_TMPFILE)) {
        errno = EINVAL;
        return -1;
    }
    return OpenName(szPath, flags);
}
