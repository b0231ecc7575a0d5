#include "core/fixed_name.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>

#include "core/all_io.h"
#include "core/atomic_file.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/fixed_name_testing.h"
#include "core/mount_point.h"
#include "core/sync_ops.h"
#include "core/sleep.h"
#include "core/written_out.h"

static constexpr const char ORBA_UNIT[] = "fixed_name";

namespace {

// How long a name is taken back from a user who makes it again after each removal. A round is a few
// calls: the name is made in the call right after the removal, so a user wins one only by a hair,
// and only one who wins every round of that time keeps it.
constexpr uint64_t kTakeBackMicroseconds = 5 * 1000000;

int LinuxOpen(const char *szPath, int flags, mode_t mode) { return open(szPath, flags, mode); }

const ORBA_FIXED_NAME_OPS kLinuxOps = {unlink, rename, LinuxOpen, mkdir};
const ORBA_FIXED_NAME_OPS *gpOps = &kLinuxOps;

// What one round took away from a name, logged once the name is made again: a line written in
// between would leave the name free for that long.
struct Removal {
    bool blForeign = false;  // something not of this program's
    bool blFolder = false;
    struct stat st {};
    char szAside[4096] = "";

    void Log(const char *szName) const
    {
        if (blFolder) {
            ORBA_LOG(LOG_ERR, "%s was a folder not made by this program, renamed aside to %s", szName, szAside);
        } else if (blForeign) {
            ORBA_LOG(LOG_ERR, "%s was not a file of this program (mode 0%o, owner %u, %u links), removed", szName,
                     static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_uid),
                     static_cast<unsigned>(st.st_nlink));
        }
    }
};

// What this process left there itself (an earlier run's file): no news worth a log line.
bool OwnPlainFile(const struct stat &st) { return S_ISREG(st.st_mode) && geteuid() == st.st_uid && 1 == st.st_nlink; }

// Whether the rename aside's errno says only that what stood at the name changed after the look at
// it: a folder that went (ENOENT) or became a file (ENOTDIR, or EISDIR from the rename of a file onto
// the folder reserved aside).
bool SwappedSinceTheLook(int err)
{
    return ENOENT == err || ENOTDIR == err || EISDIR == err;
}

// The folder at szAt goes to a new name beside szName, reserved first as an empty folder of ours that
// the rename then replaces: nothing of another user's is deleted, and nothing is overwritten. The
// new name goes to pRemoval. false with errno: EEXIST when what stood at szAt changed since the look.
bool RenameAside(const char *szAt, const char *szName, Removal *pRemoval)
{
    char *szAside = pRemoval->szAside;
    int n = snprintf(szAside, sizeof pRemoval->szAside, "%s.aside.XXXXXX", szName);
    if (0 > n || static_cast<size_t>(n) >= sizeof pRemoval->szAside) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (nullptr == mkdtemp(szAside)) {
        return false;
    }
    if (0 != gpOps->pfnRename(szAt, szAside)) {
        const int err = errno;
        rmdir(szAside);
        errno = SwappedSinceTheLook(err) ? EEXIST : err;
        return false;
    }
    pRemoval->blFolder = true;
    return true;
}

// One try at taking away what stands at szAt, which was found at szName: 0 when nothing is left there,
// EEXIST when what stood there was swapped for something else between the look and the removal (a
// round lost, as a name made again after it), else the errno (EXDEV or EBUSY where a mount stands in
// the way). What went is told in *pGone, for the caller to log (after the create that follows, if any).
int TakeAwayOnce(const char *szAt, const char *szName, Removal *pGone)
{
    struct stat st;
    if (0 != OrbaNameLstat(szAt, &st)) {
        return ENOENT == errno ? 0 : errno;
    }
    if (S_ISDIR(st.st_mode)) {
        if (!RenameAside(szAt, szName, pGone)) {
            return errno;
        }
    } else if (0 != gpOps->pfnUnlink(szAt)) {
        return ENOENT == errno ? 0 : EISDIR == errno ? EEXIST : errno;
    } else {
        pGone->st = st;
        pGone->blForeign = !OwnPlainFile(st);
    }
    return 0;
}

// The rounds of taking a name back: each removal's line is written right after the create that
// follows it, and the rounds go on for kTakeBackMicroseconds, not for a number of them.
class TakeBackRounds {
public:
    explicit TakeBackRounds(const char *szName) : szName_(szName), start_(OrbaMonotonicMicroseconds()) {}
    TakeBackRounds(const TakeBackRounds &) = delete;
    TakeBackRounds &operator=(const TakeBackRounds &) = delete;

    // Whether another round may start: false once the time is up (errno EEXIST), the last round lost.
    bool Next()
    {
        if (0 < nLost_ && kTakeBackMicroseconds <= OrbaMonotonicMicroseconds() - start_) {
            ORBA_LOG(LOG_ERR, "%s was made again by another process each time in %d s (%d times), not made", szName_,
                     static_cast<int>(kTakeBackMicroseconds / 1000000), nLost_);
            errno = EEXIST;
            return false;
        }
        return true;
    }
    // The round's removal, logged now that its create is behind it: the first thing of another's
    // is named, the rounds lost after it are counted.
    void Removed(const Removal &removal)
    {
        if ((removal.blForeign || removal.blFolder) && !blLogged_) {
            const int err = errno;
            removal.Log(szName_);
            errno = err;
            blLogged_ = true;
        }
    }
    // The name was taken again before this round's create.
    void Lost() { ++nLost_; }
    // The name is made: a user who took it in between hears of it once.
    void Made() const
    {
        if (0 < nLost_) {
            ORBA_LOG(LOG_ERR, "%s was made again by another process %d times before this program made it", szName_,
                     nLost_);
        }
    }

private:
    const char *szName_;
    uint64_t start_;
    int nLost_ = 0;
    bool blLogged_ = false;
};

// This process's own folder at szPath that only its owner may change (no mount in the way).
bool OwnProperDir(const char *szPath)
{
    struct stat st;
    return 0 == OrbaNameLstat(szPath, &st) && S_ISDIR(st.st_mode) && geteuid() == st.st_uid && 0 == (st.st_mode & 022);
}

bool MountInTheWay(int err) { return EXDEV == err || EBUSY == err; }

// step() once more in a child where nobody else can mount at szPath (core/mount_point.h): 0, or the
// errno value.
template <typename Step>
int MountsFree(const char *szPath, Step &step)
{
    auto run = [](void *pStep) -> int { return (*static_cast<Step *>(pStep))(); };
    return 0 == OrbaMountsFreeRun(szPath, run, &step) ? 0 : errno;
}

// step() (0 or an errno value) on a name where another user may have mounted a filesystem of theirs
// (made on a folder or file of theirs, never asked): a mount in the way is detached, logged, and the
// step tried again; one made there again in between cannot keep it from happening where it is tried
// last, in a mount namespace of its own.
template <typename Step>
int PastMounts(const char *szPath, Step step)
{
    int err = step();
    if (MountInTheWay(err)) {
        err = OrbaForeignMountsDetach(szPath) ? step() : errno;
        if (MountInTheWay(err) && OrbaNameIsShared(szPath)) {
            err = MountsFree(szPath, step);
        }
    }
    return err;
}

// Takes away what stands at szAt, which was found at szName: true when nothing is left there. What
// another process swaps in between the look and the removal is taken away in the next round, for the
// take-back's time.
bool TakeAway(const char *szAt, const char *szName)
{
    TakeBackRounds rounds{szName};
    while (rounds.Next()) {
        const int err = PastMounts(szAt, [szAt, szName] {
            Removal removal;
            const int e = TakeAwayOnce(szAt, szName, &removal);
            removal.Log(szName);  // nothing unless something went
            return e;
        });
        if (EEXIST == err) {
            rounds.Lost();
            continue;
        }
        errno = err;
        return 0 == err;
    }
    return false;
}

// The temporary's name, removed on every way out unless it was renamed over the target.
struct TempName {
    char sz[4096] = "";
    bool blOwned = false;
    TempName() = default;
    TempName(const TempName &) = delete;
    TempName &operator=(const TempName &) = delete;
    ~TempName()
    {
        if (blOwned) {
            unlink(sz);
        }
    }
};

// The temporary renamed over whatever stands at szPath: 0, or the errno value (EBUSY where a mount is
// in the way).
int RenameOver(TempName &temp, const char *szPath)
{
    TakeBackRounds rounds{szPath};
    for (bool blFirst = true; rounds.Next(); blFirst = false) {
        if (0 == rename(temp.sz, szPath)) {
            temp.blOwned = false;
            rounds.Made();
            return 0;
        }
        if (EISDIR != errno) {
            return errno;
        }
        // A folder at the name again, after the round before took one away or found it gone.
        if (!blFirst) {
            rounds.Lost();
        }
        if (0 == renameat2(AT_FDCWD, temp.sz, AT_FDCWD, szPath, RENAME_EXCHANGE)) {
            // The file is at the name; what stood there (a folder, or whatever took its place since)
            // now has the temporary's name and goes as it would have gone from the name.
            temp.blOwned = false;
            rounds.Made();
            if (!TakeAway(temp.sz, szPath)) {
                ORBA_LOG(LOG_ERR, "%s: what stood there is left at %s [%m]", szPath, temp.sz);
            }
            return 0;
        }
        if (ENOENT == errno) {
            continue;  // the folder went away in between: the rename takes the free name
        }
        // A filesystem or a kernel that cannot exchange two names: the folder goes first, as for any
        // fixed name.
        if (EINVAL != errno && ENOSYS != errno) {
            return errno;
        }
        if (!OrbaFixedNameClear(szPath)) {
            return errno;
        }
    }
    return errno;
}

}  // namespace

bool OrbaFixedNameClear(const char *szPath)
{
    if (nullptr == szPath || '\0' == *szPath) {
        errno = EINVAL;
        return false;
    }
    return TakeAway(szPath, szPath);
}

int OrbaFixedFileCreate(const char *szPath, int flags, mode_t mode)
{
    if (nullptr == szPath || '\0' == *szPath) {
        errno = EINVAL;
        return -1;
    }
    if (O_RDONLY == (flags & O_ACCMODE)) {
        flags |= O_WRONLY;
    }
    TakeBackRounds rounds{szPath};
    while (rounds.Next()) {
        // Taken away and made in one step, so that where a mount was in the way both happen where no
        // one can mount again in between; the create is the very next call after the removal.
        UniqueFd fd;
        int err = PastMounts(szPath, [szPath, flags, mode, &fd, &rounds] {
            Removal removal;
            int e = TakeAwayOnce(szPath, szPath, &removal);
            if (0 != e) {
                return e;
            }
            fd.reset(gpOps->pfnOpen(szPath, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            e = fd ? 0 : errno;
            rounds.Removed(removal);
            return e;
        });
        if (EEXIST == err) {
            rounds.Lost();
            continue;
        }
        if (0 != err) {
            errno = err;
            return -1;
        }
        if (!fd) {
            // Made by the child: root's empty file in a folder where nobody else may take it away or
            // mount on it, opened here by its name.
            const int reopen = (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
            fd.reset(OrbaNameOpen(szPath, reopen));
            struct stat st;
            if (!fd || 0 != fstat(fd.get(), &st) || !OwnPlainFile(st) || 0 != st.st_size) {
                rounds.Lost();
                continue;
            }
        }
        // The mode asked for at open is cut by the umask.
        if (0 != fchmod(fd.get(), mode)) {
            return -1;
        }
        rounds.Made();
        return fd.release();
    }
    return -1;
}

int OrbaFixedFileReplace(const char *szPath, const void *buf, size_t cb, mode_t mode)
{
    if (nullptr == szPath || '\0' == *szPath || (nullptr == buf && 0 != cb)) {
        errno = EINVAL;
        return -1;
    }
    // The folder, and with it the filesystem and its block device, is held from before the temporary
    // is made: only a descriptor open before the rename hears a failed writeback of the folder, or of
    // the journal that carries the rename, whoever asks first.
    UniqueFd dir = OrbaDirOpen(szPath);
    OrbaWriteCheck check;
    if (!dir || !check.Open(std::move(dir))) {
        return -1;
    }
    TempName temp;
    UniqueFd fd = OrbaTempFileCreate(szPath, temp.sz, sizeof temp.sz);
    if (!fd) {
        return -1;
    }
    temp.blOwned = true;
    // The mode before the fsync, which then confirms the file as it will stand at its name.
    if (!OrbaWriteAll(fd.get(), buf, cb) || 0 != fchmod(fd.get(), mode & 07777) ||
        0 != OrbaSyncOpsGet()->pfnFsync(fd.get())) {
        return -1;
    }
    int err = PastMounts(szPath, [&temp, szPath] { return RenameOver(temp, szPath); });
    if (0 != err) {
        errno = err;
        return -1;
    }
    temp.blOwned = false;  // renamed, here or by the child
    fd.Close();
    // The folder's fsync alone can answer 0 when the journal commit that carried the rename failed:
    // the filesystem and its device are asked too.
    return 0 == OrbaDirFsync(check.DirFd()) && 0 == check.WrittenOut() ? 0 : -1;
}

int OrbaFixedDirMake(const char *szPath)
{
    if (nullptr == szPath || '\0' == *szPath) {
        errno = EINVAL;
        return -1;
    }
    TakeBackRounds rounds{szPath};
    while (rounds.Next()) {
        if (OwnProperDir(szPath)) {
            rounds.Made();
            return 0;
        }
        int err = PastMounts(szPath, [szPath, &rounds] {
            // A mount detached in between may have covered root's own folder: it stays, as above.
            if (OwnProperDir(szPath)) {
                return EEXIST;
            }
            Removal removal;
            int e = TakeAwayOnce(szPath, szPath, &removal);
            if (0 != e) {
                return e;
            }
            e = 0 == gpOps->pfnMkdir(szPath, 0700) ? 0 : errno;
            rounds.Removed(removal);
            return e;
        });
        if (EEXIST == err) {
            if (OwnProperDir(szPath)) {
                rounds.Made();
                return 0;
            }
            rounds.Lost();
            continue;
        }
        if (0 != err) {
            errno = err;
            return -1;
        }
        // What was made is looked at through a descriptor: another user cannot have swapped a folder of
        // theirs in since, as the name lies in a sticky folder and the new folder is ours.
        UniqueFd fd{OrbaNameOpen(szPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (!fd || 0 != fchmod(fd.get(), 0700)) {
            return -1;
        }
        rounds.Made();
        return 0;
    }
    return -1;
}

const ORBA_FIXED_NAME_OPS *OrbaFixedNameOpsReplace(const ORBA_FIXED_NAME_OPS *pOps)
{
    const ORBA_FIXED_NAME_OPS *previous = gpOps;
    gpOps = nullptr != pOps ? pOps : &kLinuxOps;
    return previous;
}
