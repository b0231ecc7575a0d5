#include "core/atomic_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "core/all_io.h"
#include "core/device_read.h"
#include "core/flock.h"
#include "core/sync_ops.h"
#include "core/written_out.h"

UniqueFd OrbaTempFileCreate(const char *szTarget, char *szTemp, size_t cbTemp)
{
    if (nullptr == szTarget || nullptr == szTemp || 0 == cbTemp) {
        errno = EINVAL;
        return UniqueFd{};
    }
    // A name too long for the infix (a folder's entry holds at most NAME_MAX bytes) gets the plain
    // "<name>.XXXXXX" of the key-file writers: every file that can be made can be replaced.
    for (const char *szForm : {"%s" ORBA_TEMP_INFIX "XXXXXX", "%s.XXXXXX"}) {
        const int n = snprintf(szTemp, cbTemp, szForm, szTarget);
        if (0 > n || static_cast<size_t>(n) >= cbTemp) {
            errno = ENAMETOOLONG;
            continue;
        }
        UniqueFd fd{mkostemp(szTemp, O_CLOEXEC)};
        if (fd || ENAMETOOLONG != errno) {
            if (!fd) {
                szTemp[0] = '\0';
            }
            return fd;
        }
    }
    szTemp[0] = '\0';
    errno = ENAMETOOLONG;
    return UniqueFd{};
}

namespace {

// The folder that holds szPath ("." for a bare name, "/" for a name right under it): false with
// errno.
bool FolderOf(const char *szPath, char (&szDir)[4096])
{
    if (nullptr == szPath || '\0' == szPath[0]) {
        errno = EINVAL;
        return false;
    }
    const char *szSlash = strrchr(szPath, '/');
    if (nullptr == szSlash) {
        strcpy(szDir, ".");
    } else if (szSlash == szPath) {
        strcpy(szDir, "/");
    } else {
        size_t len = static_cast<size_t>(szSlash - szPath);
        if (len >= sizeof szDir) {
            errno = ENAMETOOLONG;
            return false;
        }
        memcpy(szDir, szPath, len);
        szDir[len] = '\0';
    }
    return true;
}

}  // namespace

UniqueFd OrbaDirOpen(const char *szPath)
{
    char szDir[4096];
    if (!FolderOf(szPath, szDir)) {
        return UniqueFd{};
    }
    return UniqueFd{open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
}

UniqueFd OrbaNearestDirOpen(const char *szPath, bool *pMadeAbove)
{
    *pMadeAbove = false;
    std::string at = nullptr != szPath ? szPath : "";
    for (;;) {
        UniqueFd dir = OrbaDirOpen(at.c_str());
        if (dir || ENOENT != errno) {
            return dir;
        }
        const size_t slash = at.find_last_of('/');
        if (std::string::npos == slash || 0 == slash) {
            return dir;
        }
        at.resize(slash);
        *pMadeAbove = true;
    }
}

int OrbaDirFsync(int fdDir)
{
    // Some filesystems cannot sync a directory (EINVAL); the change is then as durable as they make
    // it. EROFS is no such answer: the folder was just changed, so its filesystem went read-only since
    // (as ext4 does when its journal aborts on a failed write), and the change may never reach the
    // device.
    if (0 != OrbaSyncOpsGet()->pfnFsync(fdDir) && EINVAL != errno) {
        return -1;
    }
    return 0;
}

int OrbaDirSync(const char *szPath)
{
    UniqueFd dir = OrbaDirOpen(szPath);
    return dir ? OrbaDirFsync(dir.get()) : -1;
}

OrbaAtomicFile::~OrbaAtomicFile()
{
    if (nullptr != fp_) {
        fclose(fp_);
        fd_.release();
    }
    if (created_) {
        unlink(temp_);
    }
}

bool OrbaAtomicFile::Open(const char *szTarget, bool blLock)
{
    if (nullptr == szTarget || strlen(szTarget) >= sizeof target_) {
        errno = nullptr == szTarget ? EINVAL : ENAMETOOLONG;
        return false;
    }
    strcpy(target_, szTarget);
    // The folder, and with it the filesystem and its block device, is held from before the temporary
    // is made: only a descriptor open before the rename hears a failed writeback of the folder, or of
    // the journal that carries the rename, whoever asks first.
    UniqueFd dir = OrbaDirOpen(szTarget);
    if (!dir || !check_.Open(std::move(dir))) {
        return false;
    }
    fd_ = OrbaTempFileCreate(szTarget, temp_, sizeof temp_);
    if (!fd_) {
        return false;
    }
    created_ = true;
    return !blLock || OrbaFlockWait(fd_.get(), LOCK_EX);
}

FILE *OrbaAtomicFile::Stream()
{
    if (nullptr == fp_) {
        if (!fd_) {
            errno = EBADF;
            return nullptr;
        }
        // The stream shares the descriptor: the owner stays, the stream is closed first.
        fp_ = fdopen(fd_.get(), "w");
    }
    return fp_;
}

OrbaCommit OrbaAtomicFile::Commit(mode_t mode, uid_t uid, gid_t gid)
{
    if (!created_ || !fd_) {
        errno = EBADF;
        return OrbaCommit::WriteFailed;
    }
    if (nullptr != fp_ && 0 != fflush(fp_)) {
        return OrbaCommit::WriteFailed;
    }
    // Owner and mode first: the fsync then confirms the file as it will stand at its name. Set after
    // it, they could be lost to a power loss while the file already counts as written.
    const int fd = fd_.get();
    if ((static_cast<uid_t>(-1) != uid || static_cast<gid_t>(-1) != gid) && 0 != fchown(fd, uid, gid)) {
        return OrbaCommit::WriteFailed;
    }
    if (0 != fchmod(fd, mode & 07777)) {
        return OrbaCommit::WriteFailed;
    }
    if (0 != OrbaSyncOpsGet()->pfnFsync(fd)) {
        return OrbaCommit::WriteFailed;
    }
    // The fsync of this descriptor hears a failed writeback of it from Linux 4.13 on; before, the
    // first fsync of any process takes the error, and the temporary (its mode given above) may be
    // any user's to open. While the bytes written are still in the cache the device must hold the
    // same; a failed writeback's clean pages may leave the cache (any reader can drop them), after
    // which this compare reads the device twice: a caller with the source in hand compares the
    // temporary with it first, as the durable copy and the tools' copies beside do.
    if (0 != OrbaSameOnDevice(temp_, temp_)) {
        return OrbaCommit::WriteFailed;
    }
    if (0 != OrbaSyncOpsGet()->pfnRename(temp_, target_)) {
        return OrbaCommit::RenameFailed;
    }
    created_ = false;
    // Closing after the rename: a lock taken by Open is held until the file is whole at its name.
    // The data was synced before the rename, so close() has nothing left to report.
    if (nullptr != fp_) {
        fclose(fp_);
        fp_ = nullptr;
        fd_.release();
    } else {
        fd_.Close();
    }
    // The folder's fsync alone can answer 0 when the journal commit that carries the rename failed
    // (the journal then aborts, and the device keeps the old name): the filesystem and its device,
    // held from Open, are asked too.
    if (0 != OrbaDirFsync(check_.DirFd()) || 0 != check_.WrittenOut()) {
        return OrbaCommit::DirSyncFailed;
    }
    return OrbaCommit::Done;
}

int OrbaAtomicReplace(const char *szTarget, const void *buf, size_t cb, mode_t mode)
{
    OrbaAtomicFile file;
    if (!file.Open(szTarget)) {
        return -1;
    }
    if (!OrbaWriteAll(file.fd(), buf, cb)) {
        return -1;
    }
    return OrbaCommit::Done == file.Commit(mode) ? 0 : -1;
}

int OrbaDurableCopy(const char *szSource, const char *szTarget, OrbaCopyKeeps keeps)
{
    if (nullptr == szSource || nullptr == szTarget) {
        errno = EINVAL;
        return -1;
    }
    // O_NONBLOCK: a FIFO at the name never holds the copy (it is refused below as no file).
    UniqueFd src{open(szSource, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    struct stat st;
    if (!src || 0 != fstat(src.get(), &st)) {
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    // The mode and owner the file at szTarget gets: the source's, or those of the regular file the copy
    // replaces. One that cannot be looked at is not replaced with other ones.
    struct stat kept = st;
    if (OrbaCopyKeeps::Replaced == keeps) {
        struct stat old;
        if (0 == lstat(szTarget, &old)) {
            if (S_ISREG(old.st_mode)) {
                kept = old;
            }
        } else if (ENOENT != errno) {
            return -1;
        }
    }
    OrbaAtomicFile file;
    if (!file.Open(szTarget)) {
        return -1;
    }
    static constexpr size_t kChunk = 1 << 20;
    std::unique_ptr<char[]> buf{new (std::nothrow) char[kChunk]};
    if (!buf) {
        errno = ENOMEM;
        return -1;
    }
    for (;;) {
        const ssize_t cb = OrbaReadAll(src.get(), buf.get(), kChunk);
        if (0 > cb) {
            return -1;
        }
        if (0 == cb) {
            break;
        }
        if (!OrbaWriteAll(file.fd(), buf.get(), static_cast<size_t>(cb))) {
            return -1;
        }
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (0 != futimens(file.fd(), times) || 0 != OrbaSameOnDevice(file.TempPath(), szSource)) {
        return -1;
    }
    // The owner given where the caller may give it, else the caller's.
    const bool blOwner = 0 == geteuid() || kept.st_uid == geteuid();
    const OrbaCommit commit =
        blOwner ? file.Commit(kept.st_mode, kept.st_uid, kept.st_gid) : file.Commit(kept.st_mode);
    return OrbaCommit::Done == commit ? 0 : -1;
}

OrbaCommit OrbaDurableRename(OrbaWriteCheck &check, const char *szFrom, const char *szTo)
{
    if (0 != check.WrittenOut()) {
        return OrbaCommit::WriteFailed;
    }
    if (0 != OrbaSyncOpsGet()->pfnRename(szFrom, szTo)) {
        return OrbaCommit::RenameFailed;
    }
    // The check, opened on szTo's filesystem before the rename, writes out its folders too and hears
    // a failure of them whoever asked first; a folder opened by name now might hear nothing.
    return 0 == check.WrittenOut() ? OrbaCommit::Done : OrbaCommit::DirSyncFailed;
}

int OrbaDurableMove(const char *szSource, const char *szTarget, OrbaWriteCheck *pCheck)
{
    if (nullptr == szSource || nullptr == szTarget) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (0 != lstat(szSource, &st)) {
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    // The file was written by someone else, through descriptors long closed: a failed writeback of
    // it reaches a descriptor opened now only while nobody has been told of it. The check hears
    // every failure on the target's filesystem from its opening on, whoever is told first; the
    // file's own descriptor, opened here, hears one from before that nobody took.
    OrbaWriteCheck own;
    OrbaWriteCheck *check = pCheck;
    if (nullptr == check || !check->IsOpen()) {
        // The folder wherever a link at its name leads, as szTarget reaches it.
        UniqueFd dir = OrbaDirOpen(szTarget);
        if (!dir || !own.Open(std::move(dir))) {
            return -1;
        }
        check = &own;
    }
    UniqueFd src{open(szSource, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (!src) {
        return -1;
    }
    // Held for the source's removal on another filesystem, which the check does not hear.
    UniqueFd srcDir = OrbaDirOpen(szSource);
    // Synced before the rename: a name that comes back after a power loss holds the whole file.
    if (0 != OrbaSyncOpsGet()->pfnFsync(src.get())) {
        return -1;
    }
    // The source's folder is on the check's filesystem: its change is asked with the rename's.
    switch (OrbaDurableRename(*check, szSource, szTarget)) {
    case OrbaCommit::Done:
        return 0;
    case OrbaCommit::DirSyncFailed: {
        // Not known to be on the device: the file goes back to its source name.
        const int err = errno;
        OrbaSyncOpsGet()->pfnRename(szTarget, szSource);
        errno = err;
        return -1;
    }
    case OrbaCommit::WriteFailed:
        return -1;
    case OrbaCommit::RenameFailed:
        break;
    }
    if (EXDEV != errno || 0 != OrbaDurableCopy(szSource, szTarget)) {
        return -1;
    }
    // The copy's own descriptors hear its failures only while nobody took them first: the check,
    // open from before the copy, hears them whoever did. A copy it does not confirm goes again.
    if (0 != check->WrittenOut()) {
        const int err = errno;
        unlink(szTarget);
        errno = err;
        return -1;
    }
    if (0 != unlink(szSource) && ENOENT != errno) {
        return -1;
    }
    // The source's folder is synced last and its failure let pass: should the old name come back
    // after a power loss beside the new one, both hold the same whole file.
    if (srcDir) {
        OrbaDirFsync(srcDir.get());
    }
    return 0;
}

namespace {

// Whether szEntry is "<szName><szInfix>" and the six characters mkstemp picks.
bool TempNameOf(const char *szEntry, const char *szName, size_t cbName, const char *szInfix)
{
    const size_t cbInfix = strlen(szInfix);
    if (cbName + cbInfix + 6 != strlen(szEntry) || 0 != strncmp(szEntry, szName, cbName) ||
        0 != strncmp(szEntry + cbName, szInfix, cbInfix)) {
        return false;
    }
    for (const char *p = szEntry + cbName + cbInfix; '\0' != *p; ++p) {
        const char c = *p;
        if (!(('a' <= c && 'z' >= c) || ('A' <= c && 'Z' >= c) || ('0' <= c && '9' >= c))) {
            return false;
        }
    }
    return true;
}

}  // namespace

int OrbaTempFileLeftoversRemove(const char *szDir, const char *szName)
{
    if (nullptr == szDir || nullptr == szName || '\0' == *szName) {
        errno = EINVAL;
        return -1;
    }
    DIR *d = opendir(szDir);
    if (nullptr == d) {
        return -1;
    }
    const size_t cbName = strlen(szName);
    int nFailed = 0;
    while (struct dirent *ent = readdir(d)) {
        const char *szEntry = ent->d_name;
        // The name is this program's own: nobody else makes one, so the file is a temporary whatever its
        // mode (a partition without modes of its own, vfat, shows every file alike). Earlier builds named
        // theirs "<name>." and six characters, and so does this one where the longer name does not fit,
        // which an administrator's "m_v7.db.backup" matches too: such a file counts only in the state a
        // temporary has until its commit, mode 0600.
        const bool blOwn = TempNameOf(szEntry, szName, cbName, ORBA_TEMP_INFIX);
        if (!blOwn && !TempNameOf(szEntry, szName, cbName, ".")) {
            continue;
        }
        // Either way a temporary is this process's regular file of one link: a link, a folder, a file of
        // another user or one linked elsewhere is someone's.
        struct stat st;
        if (0 != fstatat(dirfd(d), szEntry, &st, AT_SYMLINK_NOFOLLOW) || !S_ISREG(st.st_mode) ||
            geteuid() != st.st_uid || 1 != st.st_nlink || (!blOwn && 0600 != (st.st_mode & 07777))) {
            continue;
        }
        if (0 != unlinkat(dirfd(d), szEntry, 0) && ENOENT != errno) {
            ++nFailed;
        }
    }
    closedir(d);
    return nFailed;
}
