// Staging of the patch's system archive and package images on the volume, where the next boot picks
// them up, and their removal on a rollback. Every child gets its paths in an argument vector: the patch
// directory and the volume name come from the command line and the file system, never through a shell.
#include "updater/staging.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <vector>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/atomic_file.h"
#include "core/device_read.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/guards.h"
#include "core/path.h"
#include "core/proc.h"
#include "core/proc_children.h"
#include "core/sleep.h"
#include "core/written_out.h"
#include "updater/boot_checksum.h"
#include "updater/cksum/cksum_check_dir.h"
#include "updater/cksum/cksum_list.h"
#include "updater/cksum/cksum_read_back.h"
#include "updater/output.h"
#include "updater/updater_run.h"
#include "updater/updater_util.h"

static constexpr const char ORBA_UNIT[] = "updater_staging";

namespace {

constexpr const char kArchive[] = "hda1.tgz";
constexpr const char kXz[] = "/usr/bin/xz";
constexpr const char kMv[] = "/bin/mv";
constexpr const char kCp[] = "/bin/cp";
constexpr const char kRm[] = "/bin/rm";
constexpr int kPathSize = 4096;

using Name = UpdtStageRecord::Name;

struct StagedNameInfo {
    const char *szName;
    bool blTree;  // a folder, removed with rm -rf; every other name is a file
};
constexpr StagedNameInfo kStagedNames[UpdtStageRecord::kCount] = {
    {"OrbaUpgrade.tar", false},
    {"OrbaUpgrade.tar.gz", false},
    {"OrbaUpgradePackages", true},
    {"OrbaUpgradeIndexdb.txz", false},
    {"OrbaUpgradeOrbahdpackImg.txz", false},
    {"sas_fw_upgrade_tool", true},
    {CKSUM_LIST_NAME, false},
};

struct PackageMove {
    const char *szPatchName;
    Name staged;
};

// The images that go beside the archive, in the order they are moved.
constexpr PackageMove kPackages[] = {
    {"packages", UpdtStageRecord::Packages},
    {"indexdb.txz", UpdtStageRecord::Indexdb},
    {"orbahdpack_img.txz", UpdtStageRecord::OrbahdpackImg},
};
constexpr const char kSasTool[] = "sas_fw_upgrade_tool";

// The staged name on the volume and the name its earlier copy is kept under while this run stages.
bool StagedPaths(const char *szVolume, Name name, char (&szPath)[kPathSize], char (&szAside)[kPathSize])
{
    std::string aside = std::string(".") + kStagedNames[name].szName + ".previous";
    if (!OrbaPathJoin(szPath, szVolume, kStagedNames[name].szName) || !OrbaPathJoin(szAside, szVolume, aside.c_str())) {
        ORBA_LOG(LOG_ERR, "path of %s on %s too long", kStagedNames[name].szName, szVolume);
        return false;
    }
    return true;
}

// Removes what is at szPath, links not followed: a real folder with rm -rf, anything else with
// unlink. Logged in the words of the clean-up of staged files.
bool RemoveStaged(const char *szPath)
{
    if (OrbaIsRealDir(szPath)) {
        if (0 != UPDTRemoveTree(szPath)) {
            ORBA_LOG(LOG_ERR, "remove %s fail [%m]", szPath);
            return false;
        }
    } else if (0 != unlink(szPath) && ENOENT != errno) {
        ORBA_LOG(LOG_ERR, "unlink %s fail [%m]", szPath);
        return false;
    }
    return true;
}

// A copy set aside by a run that was stopped while it staged is an earlier run's whole one, and what
// the stopped run left at the name may be cut short: the earlier copy goes back, so neither a later
// staging nor a rollback ever ends holding only the stopped run's part. false, logged, when it cannot.
bool GiveBackStoppedRunsCopy(Name name, const char *szPath, const char *szAside)
{
    if (!OrbaPathPresent(szAside)) {
        return true;
    }
    struct stat st;
    if (0 == lstat(szPath, &st) && !S_ISLNK(st.st_mode) &&
        (kStagedNames[name].blTree ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))) {
        ORBA_LOG(LOG_ERR, "%s is in the way of staging", szPath);
        return false;
    }
    if (!RemoveStaged(szPath)) {
        return false;
    }
    if (0 != rename(szAside, szPath)) {
        ORBA_LOG(LOG_ERR, "Failed to put %s back as %s [%m]", szAside, szPath);
        return false;
    }
    ORBA_LOG(LOG_ERR, "%s of a stopped run put back as %s", szAside, szPath);
    return true;
}

// cksum's CRC and size of a file the run stages, as it was measured before it was staged.
struct StagedSums {
    char szCrc[cksum::kNumberFieldLimit + 1] = "";
    char szSize[cksum::kNumberFieldLimit + 1] = "";
};

// The sums of the file at szPath read through the page cache, as the patch hands it over. false,
// logged, when cksum cannot measure it.
bool MeasureThroughCache(const char *szPath, StagedSums &sums)
{
    char szLine[1024];
    if (!UPDTCksumLine(szPath, szLine, sizeof szLine)) {
        return false;
    }
    const char *p = szLine;
    if (!cksum::NextField(p, sums.szCrc, cksum::kNumberFieldLimit) ||
        !cksum::NextField(p, sums.szSize, cksum::kNumberFieldLimit)) {
        ORBA_LOG(LOG_ERR, "unexpected cksum line [%s]", szLine);
        return false;
    }
    return true;
}

// Whether the file at szPath, read back from the device and not from the page cache, has the sums
// it was staged with. A file the run did not write itself (the patch's, renamed or copied) may have
// lost its writeback before the run began, told to whoever synced it first: every sync the run makes
// then answers 0 and the page cache still shows the file whole, while the device holds other bytes.
// Only the bytes read back tell. false, logged, when they differ or cannot be read.
bool OnDeviceAsStaged(const char *szPath, const StagedSums &sums)
{
    static const char *const kCksum[] = {"/usr/bin/cksum", "-o", "3", nullptr};
    OrbaDeviceFile file;
    char szAnswer[cksum::kLineSize] = "";
    int result = cksum::OpenFromDevice(file, szPath);
    if (CKSUM_OK == result) {
        result = cksum::FeedTool(kCksum, file, szAnswer, sizeof szAnswer);
    }
    if (CKSUM_OK == result) {
        result = cksum::AnswerMatches(szAnswer, sums.szCrc, sums.szSize);
    }
    if (CKSUM_OK != result) {
        szAnswer[strcspn(szAnswer, "\n")] = '\0';
        ORBA_LOG(LOG_ERR, "%s does not read back from the device as staged: [%s], staged CRC %s size %s (0x%04X)",
                 szPath, szAnswer, sums.szCrc, sums.szSize, result);
        return false;
    }
    return true;
}

// A regular file of a staged folder, by its name below the folder, with its sums.
struct TreeFile {
    std::string rel;
    StagedSums sums;
};

// Every regular file below szDir (links not followed; a link or a special file has no bytes of its
// own to lose) measured through the page cache, appended to files with its name below the staged
// folder (rel: dir's own). false, logged, when a folder cannot be read or a file measured.
bool MeasureTree(const std::string &dir, const std::string &rel, std::vector<TreeFile> &files)
{
    UniqueFd fd{open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    DIR *d = fd ? fdopendir(fd.get()) : nullptr;
    if (nullptr == d) {
        ORBA_LOG(LOG_ERR, "Failed to read folder %s [%m]", dir.c_str());
        return false;
    }
    fd.release();
    std::vector<std::string> names;
    errno = 0;
    for (struct dirent *e = readdir(d); nullptr != e; e = readdir(d)) {
        if (0 != strcmp(e->d_name, ".") && 0 != strcmp(e->d_name, "..")) {
            names.emplace_back(e->d_name);
        }
        errno = 0;
    }
    const int err = errno;
    closedir(d);
    if (0 != err) {
        errno = err;
        ORBA_LOG(LOG_ERR, "Failed to read folder %s [%m]", dir.c_str());
        return false;
    }
    for (const std::string &name : names) {
        const std::string path = dir + "/" + name;
        const std::string below = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (0 != lstat(path.c_str(), &st)) {
            ORBA_LOG(LOG_ERR, "failed to stat %s, err=%m", path.c_str());
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!MeasureTree(path, below, files)) {
                return false;
            }
        } else if (S_ISREG(st.st_mode)) {
            TreeFile file{below, {}};
            if (!MeasureThroughCache(path.c_str(), file.sums)) {
                return false;
            }
            files.push_back(std::move(file));
        }
    }
    return true;
}

// Whether every file measured below the patch's folder reads back from the device below szDst as
// it was measured.
bool TreeOnDeviceAsStaged(const char *szDst, const std::vector<TreeFile> &files)
{
    for (const TreeFile &file : files) {
        if (!OnDeviceAsStaged((std::string(szDst) + "/" + file.rel).c_str(), file.sums)) {
            return false;
        }
    }
    return true;
}

// A folder of the patch put at szDst on the volume so that it is on the device before the patch's
// folder goes: renamed within one filesystem, else copied (cp -a) into ".<name>.new" beside szDst and
// renamed in once the volume, asked through the staging's check (opened before its first step),
// took every write. Either way its files read back from the device as the patch's folder gave them
// through the cache before the move, and before the staged name is given: a folder the device does
// not hold never takes that name, so that no power loss after a failed read-back can leave it there
// (a staged folder that fails does not fail the run, which then asks for the next boot). 0, or -1
// with errno; the patch then still has its folder, and szDst is as the caller's claim left it.
int MoveTreeDurably(OrbaWriteCheck &check, const char *szVolume, Name name, const char *szSrc, const char *szDst)
{
    std::vector<TreeFile> files;
    if (!MeasureTree(szSrc, "", files)) {
        errno = EIO;
        return -1;
    }
    struct stat src;
    struct stat volume;
    const bool blOnVolume = 0 == stat(szSrc, &src) && 0 == stat(szVolume, &volume) && src.st_dev == volume.st_dev;
    if (blOnVolume && !TreeOnDeviceAsStaged(szSrc, files)) {
        // The failure the check may have heard is this one, told already: the staged files after this
        // one are asked from a clean check, and each reads back from the device on its own.
        check.WrittenOut();
        errno = EIO;
        return -1;
    }
    switch (OrbaDurableRename(check, szSrc, szDst)) {
    case OrbaCommit::Done:
        // The patch's folder is on the volume too: the check asked it with szDst's.
        if (blOnVolume) {
            return 0;
        }
        // Renamed although another filesystem was looked at: read back where it stands now.
        if (TreeOnDeviceAsStaged(szDst, files)) {
            return 0;
        }
        if (0 != rename(szDst, szSrc)) {
            ORBA_LOG(LOG_ERR, "Failed to put %s back as %s [%m]", szDst, szSrc);
        }
        errno = EIO;
        return -1;
    case OrbaCommit::DirSyncFailed: {
        const int err = errno;
        if (0 != rename(szDst, szSrc)) {
            ORBA_LOG(LOG_ERR, "Failed to put %s back as %s [%m]", szDst, szSrc);
        }
        errno = err;
        return -1;
    }
    case OrbaCommit::WriteFailed:
        return -1;
    case OrbaCommit::RenameFailed:
        break;
    }
    if (EXDEV != errno) {
        return -1;
    }
    char szTemp[kPathSize];
    std::string temp = std::string(".") + kStagedNames[name].szName + ".new";
    if (!OrbaPathJoin(szTemp, szVolume, temp.c_str())) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // A killed run's part goes first; the folder is this run's own from its mkdir on.
    if ((OrbaPathPresent(szTemp) && !RemoveStaged(szTemp)) || 0 != mkdir(szTemp, 0700)) {
        return -1;
    }
    std::string contents = std::string(szSrc) + "/.";
    int err = EIO;
    // cp's writes are confirmed by the check alone, which a kernel that keeps a failed writeback from
    // syncfs never tells: the copy is renamed in only once it reads back from the device.
    if (0 == OLIBCExecl(kCp, OLIBC_PROC_FLAGS_KEEP_DIR, "-a", "--", contents.c_str(), szTemp, nullptr) &&
        TreeOnDeviceAsStaged(szTemp, files)) {
        const OrbaCommit placed = OrbaDurableRename(check, szTemp, szDst);
        err = errno;
        if (OrbaCommit::Done == placed) {
            if (0 != UPDTRemoveTree(szSrc)) {
                ORBA_LOG(LOG_ERR, "remove %s fail [%m]", szSrc);
            }
            return 0;
        }
        if (OrbaCommit::WriteFailed != placed && OrbaCommit::RenameFailed != placed) {
            rename(szDst, szTemp);  // not known to be on the device: not staged
        }
    } else {
        check.WrittenOut();  // as above: the failure is told
    }
    RemoveStaged(szTemp);
    errno = err;
    return -1;
}

// A staged file that does not read back from the device goes back to the patch's name: renamed within
// one filesystem, copied back across two (the page cache still holds the bytes the patch gave).
void PutBack(const char *szDst, const char *szSrc)
{
    if (0 == rename(szDst, szSrc)) {
        return;
    }
    if (EXDEV != errno || 0 != OrbaDurableCopy(szDst, szSrc)) {
        ORBA_LOG(LOG_ERR, "Failed to put %s back as %s [%m]", szDst, szSrc);
        return;
    }
    unlink(szDst);
}

// The patch's file or folder szSrc staged as szDst, on the device before the patch's own goes, as
// the staging's check hears it and as its bytes read back from the device agree: a file with pSums
// (its sums measured before, held against the patch's list), or else with its sums measured through
// the cache now (and held against the patch's list szPatchList, which may name it szListed); a folder
// file by file. 0, or -1 (logged with its cause). After a failure the patch still has it: a move
// made before the volume failed to take it is undone.
int MoveDurably(OrbaWriteCheck &check, const char *szVolume, Name name, const char *szSrc, const char *szDst,
                const StagedSums *pSums = nullptr, const char *szPatchList = nullptr, const char *szListed = nullptr)
{
    int r = 0;
    if (kStagedNames[name].blTree) {
        r = MoveTreeDurably(check, szVolume, name, szSrc, szDst);
    } else {
        StagedSums measured;
        if (nullptr == pSums) {
            if (!MeasureThroughCache(szSrc, measured) ||
                (nullptr != szPatchList &&
                 !UPDTChecksumListAgrees(szPatchList, szListed, measured.szCrc, measured.szSize))) {
                ORBA_LOG(LOG_ERR, "failed to move %s to %s, err=%s", szSrc, szDst, strerror(EIO));
                errno = EIO;
                return -1;
            }
            pSums = &measured;
        }
        // On the volume's own filesystem the file is renamed: it reads back from the device before it
        // takes the staged name, so that no power loss after a failed read-back leaves it there. A
        // file copied across reads back at the staged name, and goes back to the patch when it fails.
        struct stat src;
        struct stat volume;
        const bool blOnVolume = 0 == stat(szSrc, &src) && 0 == stat(szVolume, &volume) && src.st_dev == volume.st_dev;
        if (blOnVolume && !OnDeviceAsStaged(szSrc, *pSums)) {
            check.WrittenOut();  // the failure the check may have heard is this one, told already
            ORBA_LOG(LOG_ERR, "failed to move %s to %s, err=%s", szSrc, szDst, strerror(EIO));
            errno = EIO;
            return -1;
        }
        // A killed run's temporary beside the name would keep its room on the volume for good.
        OrbaTempFileLeftoversRemove(szVolume, kStagedNames[name].szName);
        r = OrbaDurableMove(szSrc, szDst, &check);
        struct stat dst;
        const bool blRenamed = blOnVolume && 0 == r && 0 == stat(szDst, &dst) && dst.st_dev == src.st_dev &&
                               dst.st_ino == src.st_ino;
        if (0 == r && !blRenamed && !OnDeviceAsStaged(szDst, *pSums)) {
            PutBack(szDst, szSrc);
            if (0 != check.WrittenOut()) {
                ORBA_LOG(LOG_ERR, "Failed to put %s back as %s [%m]", szDst, szSrc);
            }
            errno = EIO;
            r = -1;
        } else if (0 != r && !OrbaPathPresent(szSrc)) {
            const int err = errno;
            ORBA_LOG(LOG_ERR, "Failed to put %s back as %s", szDst, szSrc);
            errno = err;
        }
    }
    if (0 != r) {
        ORBA_LOG(LOG_ERR, "failed to move %s to %s, err=%m", szSrc, szDst);
    }
    return r;
}

int64_t TotalSize(const UPDT_PATCH_INFO *pInfo)
{
    return pInfo->llExtractSize + pInfo->llPackageExtractSize + pInfo->llIndexdbExtractSize +
           pInfo->llOrbahdpackImgExtractSize;
}

bool VolumeHasRoom(const UPDT_PATCH_INFO *pInfo)
{
    int64_t llTotal = TotalSize(pInfo);
    if (0 >= llTotal) {
        ORBA_LOG(LOG_ERR, "Bad parameters %lld", static_cast<long long>(llTotal));
        return false;
    }
    struct statfs sfs;
    const char *const szVolume = UPDTRunContext()->szUpdVolume;
    if (0 != statfs(szVolume, &sfs)) {
        ORBA_LOG(LOG_ERR, "Failed to statfs %s [%m]", szVolume);
        return false;
    }
    uint64_t ullFreeKB = static_cast<uint64_t>(sfs.f_bsize) * static_cast<uint64_t>(sfs.f_bavail) / 1024;
    if (!UPDTStageHasRoom(llTotal, ullFreeKB)) {
        ORBA_LOG(LOG_ERR, "Require %llu KB > free space %llu KB",
                 static_cast<unsigned long long>(llTotal + kUpdtStageReserveKB),
                 static_cast<unsigned long long>(ullFreeKB));
        return false;
    }
    return true;
}

// The child: xz with its standard output on the staged file the parent opened (fd). Only
// async-signal-safe calls after fork.
[[noreturn]] void DecompressChild(const char *szSrc, int fd)
{
    if (0 > dup2(fd, STDOUT_FILENO)) {
        _exit(1);
    }
    const char *const argv[] = {kXz, "-cd", szSrc, nullptr};
    execv(kXz, const_cast<char *const *>(argv));
    _exit(1);
}

// Decompresses the archive to szDst while writing C:n once a second. true when xz succeeded.
bool Decompress(const char *szSrc, const char *szDst, int64_t llExtractKB)
{
    ORBA_LOG(LOG_ERR, "Decompress %s to %s", kArchive, kStagedNames[UpdtStageRecord::Tar].szName);
    // The parent opens the output and keeps it: a failed writeback of what xz writes reaches this
    // descriptor whoever syncs the file first. The claim of the name has cleared it, so whatever is
    // there now (a folder, a FIFO) is not this run's to write through.
    UniqueFd out{open(szDst, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
    if (!out) {
        ORBA_LOG(LOG_ERR, "Failed to open file %s: %m", szDst);
        ORBA_LOG(LOG_ERR, "UPDTExecute(%s -cd %s > %s) fail.", kXz, szSrc, szDst);
        return false;
    }
    OLIBCChildToolScope tool;  // xz leads a group of its own: a run ended by a signal kills it all
    pid_t pid = OLIBCProcFork();
    if (0 > pid) {
        ORBA_LOG(LOG_ERR, "OLIBCProcFork fail[0x%04X %s:%d]", OLIBCErrGet(), OLIBCErrorGetFile(),
                 OLIBCErrorGetLine());
        return false;
    }
    if (0 == pid) {
        DecompressChild(szSrc, out.get());
    }
    // Without a pidfd (an older kernel, no descriptor left) the pause is the whole second.
    // (The system call itself: this C library declares pidfd_open without C linkage for C++.)
    UniqueFd pidfd{static_cast<int>(syscall(SYS_pidfd_open, pid, 0))};
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (0 == r) {
            struct stat st;
            int64_t llWritten = 0;
            if (0 == stat(szDst, &st)) {
                llWritten = st.st_size;
            } else if (ENOENT != errno) {
                ORBA_LOG(LOG_ERR, "failed to stat %s, err=%m", szDst);
            }
            UPDTProgressSet('C', UPDTStageProgress(llWritten, llExtractKB));
            UPDTStageAwaitChild(pidfd.get());
            continue;
        }
        if (0 > r) {
            if (EINTR == errno) {
                continue;
            }
            ORBA_LOG(LOG_ERR, "waitpid(%d) failed [%m]", static_cast<int>(pid));
            return false;
        }
        if (WIFEXITED(status) && 0 == WEXITSTATUS(status)) {
            // An xz that ends well and writes nothing leaves no system to install: never staged.
            struct stat st;
            if (0 != fstat(out.get(), &st) || 0 >= st.st_size) {
                ORBA_LOG(LOG_ERR, "%s wrote nothing to %s", kXz, szDst);
            } else if (0 != fsync(out.get())) {
                // What xz wrote is still only in memory, and the volume cannot take it: the list
                // written next would vouch for an archive the next boot never finds whole.
                ORBA_LOG(LOG_ERR, "Failed to sync file %s: %m", szDst);
            } else {
                return true;
            }
        }
        ORBA_LOG(LOG_ERR, "UPDTExecute(%s -cd %s > %s) fail.", kXz, szSrc, szDst);
        return false;
    }
}

// Whether the file at szPath, read back from the device, is the cb bytes at p. false, logged, when it
// is not or cannot be read.
bool OnDeviceAsWritten(const char *szPath, const char *p, size_t cb)
{
    OrbaDeviceFile file;
    struct Compared {
        const char *p;
        size_t cbLeft;
        bool blSame;
    } compared{p, cb, true};
    Compared *const pCompared = &compared;
    int64_t cbRead = 0;
    const bool blRead = 0 == file.Open(szPath) && static_cast<int64_t>(cb) == file.Size() &&
                        0 == file.Read(0, file.Size(), [pCompared](const unsigned char *pb, size_t cbRun) {
                            pCompared->blSame = cbRun <= pCompared->cbLeft && 0 == memcmp(pb, pCompared->p, cbRun);
                            pCompared->p += pCompared->blSame ? cbRun : 0;
                            pCompared->cbLeft -= pCompared->blSame ? cbRun : 0;
                            return pCompared->blSame;
                        }, &cbRead);
    if (!blRead || !compared.blSame || static_cast<int64_t>(cb) != cbRead) {
        ORBA_LOG(LOG_ERR, "%s does not read back from the device as written", szPath);
        return false;
    }
    return true;
}

// The list of the volume, written where the claim of its name cleared the way: an earlier run's list
// is set aside, and a link there, which would take the write, as root, wherever it points, is gone.
bool WriteListFile(const char *szList, const char *szLine, int64_t llPositionField, int64_t llSum)
{
    UniqueFile fp;
    if (UPDTStageRecord().Claim(UPDTRunContext()->szUpdVolume, UpdtStageRecord::List)) {
        UniqueFd fd{open(szList, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
        fp = OrbaFdOpen(fd, "w");
    }
    if (!fp) {
        ORBA_LOG(LOG_ERR, "Failed to open file %s", szList);
        ORBA_LOG(LOG_ERR, "Failed to write checksum file");
        return false;
    }
    char szText[1200];
    int cch = snprintf(szText, sizeof szText, "%s %ld %ld\n", szLine, static_cast<long>(llPositionField),
                       static_cast<long>(llSum));
    bool ok = true;
    if (0 > cch || static_cast<size_t>(cch) >= sizeof szText ||
        static_cast<size_t>(cch) != fwrite(szText, 1, static_cast<size_t>(cch), fp.get())) {
        ORBA_LOG(LOG_ERR, "writing unequal bytes to file");
        ok = false;
    }
    if (ok && 0 != fflush(fp.get())) {
        ORBA_LOG(LOG_ERR, "Failed to flush file: %m");
        ok = false;
    }
    if (ok && 0 != fsync(fileno(fp.get()))) {
        ORBA_LOG(LOG_ERR, "Failed to sync file: %m");
        ok = false;
    }
    if (0 != fclose(fp.release()) && ok) {
        ORBA_LOG(LOG_ERR, "Failed to close file: %m");
        ok = false;
    }
    // The list is a 0644 file: on a kernel before 4.13 anybody's fsync of it takes the error of its
    // failed writeback from this run's own. The device must hold the line written.
    ok = ok && OnDeviceAsWritten(szList, szText, static_cast<size_t>(cch));
    if (!ok) {
        ORBA_LOG(LOG_ERR, "Failed to write checksum file");
    }
    return ok;
}

// cksum names the file it read; the list names the staged file.
bool RenameCksumLine(char *szLine, size_t cbLine, const char *szName)
{
    char *pBlank = strchr(szLine, ' ');
    pBlank = nullptr == pBlank ? nullptr : strchr(pBlank + 1, ' ');
    if (nullptr == pBlank) {
        ORBA_LOG(LOG_ERR, "unexpected cksum line [%s]", szLine);
        return false;
    }
    *pBlank = '\0';
    char szNamed[1024];
    int cch = snprintf(szNamed, sizeof szNamed, "%s %s", szLine, szName);
    if (0 > cch || static_cast<size_t>(cch) >= sizeof szNamed || static_cast<size_t>(cch) >= cbLine) {
        ORBA_LOG(LOG_ERR, "cksum line of %s too long", szName);
        return false;
    }
    memcpy(szLine, szNamed, static_cast<size_t>(cch) + 1);
    return true;
}

// The list line of szName, a regular file of the current directory, naming it szListed.
bool MeasureInFolder(const char *szName, const char *szListed, char (&szLine)[1024], int64_t &llPositionField,
                     int64_t &llSum)
{
    if (1 != OLIBCFileExist(szName)) {
        ORBA_LOG(LOG_ERR, "%s not exists!", szName);
        return false;
    }
    if (!UPDTCksumLine(szName, szLine, sizeof szLine)) {
        return false;
    }
    if (0 != strcmp(szName, szListed) && !RenameCksumLine(szLine, sizeof szLine, szListed)) {
        return false;
    }
    int64_t llPosition = -1;  // a random position
    int64_t llSize = 0;
    if (CKSUM_OK != CksumQuickSum(szName, &llPosition, &llSum, &llSize)) {
        ORBA_LOG(LOG_ERR, "Failed to calculate checksum of %s", szName);
        return false;
    }
    llPositionField = llPosition + llSize;
    return true;
}

// The images the patch's list names are checked before anything is staged, so a refused one leaves
// the patch whole, its system archive included. A folder has no line of its own.
bool ImagesAsThePatchLists(const char *szPatchDir, const char *szPatchList)
{
    for (const PackageMove &pkg : kPackages) {
        char szSrc[kPathSize];
        if (kStagedNames[pkg.staged].blTree || !OrbaPathJoin(szSrc, szPatchDir, pkg.szPatchName)) {
            continue;
        }
        // An image that cannot be looked at is no absent one: it would go unverified.
        const OrbaLook look = OrbaPathLook(szSrc);
        if (OrbaLook::Failed == look) {
            ORBA_LOG(LOG_ERR, "Failed to look at %s, err=%m", szSrc);
            return false;
        }
        if (OrbaLook::Absent == look) {
            continue;
        }
        if (!UPDTChecksumListAgreesFile(szPatchList, pkg.szPatchName, szSrc)) {
            return false;
        }
    }
    return true;
}

// The one-line checksum list beside the staged file szStaged, for the next boot's check of it, made of
// szMeasured: the staged file itself, or the patch's archive before it is moved (a run stopped between
// the move and the list would leave an archive that nothing lists, and a second run would find no
// archive in the patch to list). The cksum line names the file without its folder, so it is taken from
// inside the folder; the list is written from the directory the paths were given in. With szPatchList,
// the archive is the patch's own, and its sums must be the ones that list gives it.
bool WriteStagedChecksum(const char *szMeasured, const char *szStaged, const char *szPatchList = nullptr,
                         StagedSums *pSums = nullptr)
{
    const char *pStagedSlash = strrchr(szStaged, '/');
    char szList[kPathSize];
    char szAside[kPathSize];
    if (nullptr == pStagedSlash || '\0' == pStagedSlash[1] ||
        !StagedPaths(UPDTRunContext()->szUpdVolume, UpdtStageRecord::List, szList, szAside)) {
        ORBA_LOG(LOG_ERR, "%s not exists!", szStaged);
        return false;
    }
    char szFolder[kPathSize];
    snprintf(szFolder, sizeof szFolder, "%s", szMeasured);
    char *pSlash = strrchr(szFolder, '/');
    if (nullptr == pSlash || '\0' == pSlash[1]) {
        ORBA_LOG(LOG_ERR, "%s not exists!", szMeasured);
        return false;
    }
    const char *szName = szMeasured + (pSlash - szFolder) + 1;
    if (pSlash == szFolder) {
        pSlash[1] = '\0';  // a file right under "/"
    } else {
        *pSlash = '\0';
    }
    OrbaUniqueMalloc<char> szBack{getcwd(nullptr, 0)};
    if (!szBack) {
        ORBA_LOG(LOG_ERR, "Failed to getcwd [%m]");
        return false;
    }
    if (0 != chdir(szFolder)) {
        ORBA_LOG(LOG_ERR, "Failed to chdir [%m]");
        return false;
    }
    char szLine[1024];
    int64_t llPositionField = 0;
    int64_t llSum = 0;
    bool ok = MeasureInFolder(szName, pStagedSlash + 1, szLine, llPositionField, llSum);
    if (0 != chdir(szBack.get())) {
        ORBA_LOG(LOG_ERR, "Failed to chdir back to %s [%m]", szBack.get());
        ok = false;
    }
    if (ok && (nullptr != szPatchList || nullptr != pSums)) {
        cksum::DataLine measured{};
        cksum::ParseDataLine(szLine, measured);
        ok = nullptr == szPatchList || UPDTChecksumListAgrees(szPatchList, kArchive, measured.szCrc, measured.szSize);
        if (nullptr != pSums) {
            snprintf(pSums->szCrc, sizeof pSums->szCrc, "%s", measured.szCrc);
            snprintf(pSums->szSize, sizeof pSums->szSize, "%s", measured.szSize);
        }
    }
    ok = ok && WriteListFile(szList, szLine, llPositionField, llSum);
    if (ok) {
        ORBA_LOG(LOG_ERR, "checksum of %s is written", szStaged);
    }
    return ok;
}

int StageFail()
{
    UPDTRemoveUpgradeFiles();
    return -1;
}

}  // namespace

int UPDTRemoveTree(const char *szPath)
{
    if (nullptr == szPath || '\0' == szPath[0]) {
        return -1;
    }
    if ('/' == szPath[0]) {
        return OLIBCExeclIsolated(kRm, "-rf", szPath, nullptr);
    }
    OrbaUniqueMalloc<char> szCwd{getcwd(nullptr, 0)};
    if (!szCwd) {
        return -1;
    }
    std::string abs = std::string(szCwd.get()) + "/" + szPath;
    return OLIBCExeclIsolated(kRm, "-rf", abs.c_str(), nullptr);
}

int UPDTStageHasRoom(int64_t llTotalKB, uint64_t ullFreeKB)
{
    if (0 >= llTotalKB || INT64_MAX - kUpdtStageReserveKB < llTotalKB) {
        return 0;
    }
    return static_cast<uint64_t>(llTotalKB + kUpdtStageReserveKB) <= ullFreeKB ? 1 : 0;
}

int UPDTStageProgress(int64_t llWrittenBytes, int64_t llExtractKB)
{
    // A patch that states no unpacked size gives nothing to measure against.
    if (0 >= llExtractKB || 0 > llWrittenBytes) {
        return 0;
    }
    int64_t llPercent = (llWrittenBytes / 1024) * 100 / llExtractKB;
    double value = static_cast<double>(llPercent) * 0.7;
    return value >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

int UPDTMoveExtractPackages(UPDT_PATCH_INFO *pPatchInfo, int extract)
{
    if (nullptr == pPatchInfo) {
        ORBA_LOG(LOG_ERR, "Bad parameters");
        return StageFail();
    }
    const UPDT_RUN_CONTEXT &run = *UPDTRunContext();
    const char *const szVolume = run.szUpdVolume;
    UpdtStageRecord &record = UPDTStageRecord();
    // Opened before anything is staged, on the volume's own folder wherever a link at its name leads:
    // every staged file and folder is confirmed through it, also a file of the patch renamed into
    // place, which no descriptor of this run ever wrote.
    OrbaWriteCheck check;
    if (!check.Open((std::string(szVolume) + "/.").c_str())) {
        ORBA_LOG(LOG_ERR, "Failed to open %s [%m]", szVolume);
        return StageFail();
    }
    char szSrc[kPathSize];
    char szDst[kPathSize];
    char szOther[kPathSize];
    char szAside[kPathSize];
    char szPatchList[kPathSize];
    if (!OrbaPathJoin(szPatchList, run.szPatchDir, CKSUM_LIST_NAME) ||
        !ImagesAsThePatchLists(run.szPatchDir, szPatchList)) {
        return StageFail();
    }
    OrbaPathJoin(szSrc, run.szPatchDir, kArchive);
    const OrbaLook archive = OrbaPathLook(szSrc);
    if (OrbaLook::Failed == archive) {
        ORBA_LOG(LOG_ERR, "Failed to look at %s, err=%m", szSrc);
        return StageFail();
    }
    if (OrbaLook::Present == archive) {
        bool blDecompress = 1 == extract || VolumeHasRoom(pPatchInfo);
        Name staged = blDecompress ? UpdtStageRecord::Tar : UpdtStageRecord::Tgz;
        Name other = blDecompress ? UpdtStageRecord::Tgz : UpdtStageRecord::Tar;
        // The archive is staged in one form: an earlier run's archive in the other form is replaced
        // too, so the volume holds the one archive that its checksum list names. That includes one a
        // stopped run had only set aside, which a later rollback would otherwise give back.
        if (!StagedPaths(szVolume, staged, szDst, szAside) || !StagedPaths(szVolume, other, szOther, szAside) ||
            !record.Claim(szVolume, staged) ||
            ((OrbaPathPresent(szOther) || OrbaPathPresent(szAside)) && !record.Claim(szVolume, other))) {
            return StageFail();
        }
        if (blDecompress) {
            if (!Decompress(szSrc, szDst, pPatchInfo->llExtractSize)) {
                return StageFail();
            }
            StagedSums unpacked;
            if (!WriteStagedChecksum(szDst, szDst, nullptr, &unpacked)) {
                ORBA_LOG(LOG_ERR, "Failed to write checksum of %s under %s", szDst, szVolume);
                return StageFail();
            }
            // The archive's name and its list's, both made now, last as their contents do: the
            // check, opened before, writes out the volume's folders with them.
            if (0 != check.WrittenOut()) {
                ORBA_LOG(LOG_ERR, "Failed to sync folder %s: %m", szVolume);
                return StageFail();
            }
            // xz wrote through this run's descriptor, whose fsync hears a failed writeback only from
            // Linux 4.13 on, whoever asked first: the archive counts once the device holds it.
            if (!OnDeviceAsStaged(szDst, unpacked)) {
                return StageFail();
            }
        } else {
            // The list first: the move takes the archive out of the patch.
            // The sums the list gives the staged archive are the ones it must read back with.
            StagedSums sums;
            if (!WriteStagedChecksum(szSrc, szDst, szPatchList, &sums)) {
                ORBA_LOG(LOG_ERR, "Failed to write checksum of %s under %s", szDst, szVolume);
                return StageFail();
            }
            ORBA_LOG(LOG_ERR, "Move %s to %s", kArchive, kStagedNames[staged].szName);
            if (0 != MoveDurably(check, szVolume, staged, szSrc, szDst, &sums)) {
                ORBA_LOG(LOG_ERR, "UPDTExecute(%s -f %s %s) fail.", kMv, szSrc, szDst);
                return StageFail();
            }
        }
    }
    UPDTProgressSet('C', 70);

    for (const PackageMove &pkg : kPackages) {
        OrbaPathJoin(szSrc, run.szPatchDir, pkg.szPatchName);
        const OrbaLook look = OrbaPathLook(szSrc);
        if (OrbaLook::Absent == look) {
            continue;
        }
        // One that cannot be looked at is not staged, as one that cannot be moved.
        if (OrbaLook::Failed == look) {
            ORBA_LOG(LOG_ERR, "Failed to look at %s, err=%m", szSrc);
            ORBA_LOG(LOG_ERR, "mv %s to %s/%s fail.", pkg.szPatchName, szVolume, kStagedNames[pkg.staged].szName);
            continue;
        }
        if (!StagedPaths(szVolume, pkg.staged, szDst, szAside) || !record.Claim(szVolume, pkg.staged) ||
            0 != MoveDurably(check, szVolume, pkg.staged, szSrc, szDst, nullptr, szPatchList, pkg.szPatchName)) {
            ORBA_LOG(LOG_ERR, "mv %s to %s/%s fail.", pkg.szPatchName, szVolume, kStagedNames[pkg.staged].szName);
            record.Release(szVolume, pkg.staged);
        }
    }

    OrbaPathJoin(szSrc, run.szPatchDir, kSasTool);
    const OrbaLook tool = OrbaPathLook(szSrc);
    if (OrbaLook::Failed == tool) {
        ORBA_LOG(LOG_ERR, "Failed to look at %s, err=%m", szSrc);  // not staged, as one not moved
    } else if (OrbaLook::Present == tool && StagedPaths(szVolume, UpdtStageRecord::SasTool, szDst, szAside)) {
        // The older tool folder goes; a move onto a folder still there would land inside it.
        if (!record.Claim(szVolume, UpdtStageRecord::SasTool)) {
            ORBA_LOG(LOG_ERR, "remove %s fail [%m]", szDst);
        } else if (0 != MoveDurably(check, szVolume, UpdtStageRecord::SasTool, szSrc, szDst)) {
            ORBA_LOG(LOG_ERR, "%s -f %s %s fail.", kMv, szSrc, szDst);
            record.Release(szVolume, UpdtStageRecord::SasTool);
        }
    }
    record.Commit(szVolume);
    return 0;
}

void UPDTRemoveUpgradeFiles()
{
    UPDTStageRecord().Undo(UPDTRunContext()->szUpdVolume);
}

const char *UpdtStageRecord::StagedName(Name name)
{
    return kStagedNames[name].szName;
}

bool UpdtStageRecord::Claim(const char *szVolume, Name name)
{
    if (State::Untouched != rgState_[name]) {
        return true;  // this run holds it already
    }
    char szPath[kPathSize];
    char szAside[kPathSize];
    if (!StagedPaths(szVolume, name, szPath, szAside)) {
        return false;
    }
    if (!GiveBackStoppedRunsCopy(name, szPath, szAside)) {
        return false;
    }
    struct stat st;
    if (0 != lstat(szPath, &st)) {
        if (ENOENT != errno) {
            ORBA_LOG(LOG_ERR, "failed to stat %s, err=%m", szPath);
            return false;
        }
        rgState_[name] = State::Created;
        return true;
    }
    if (S_ISLNK(st.st_mode)) {
        if (0 != unlink(szPath)) {
            ORBA_LOG(LOG_ERR, "unlink %s fail [%m]", szPath);
            return false;
        }
        rgState_[name] = State::Created;
        return true;
    }
    if (kStagedNames[name].blTree ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        // mv onto a folder would put the file inside it; the thing is not this run's to remove.
        ORBA_LOG(LOG_ERR, "%s is in the way of staging", szPath);
        return false;
    }
    if (0 != rename(szPath, szAside)) {
        ORBA_LOG(LOG_ERR, "Failed to set %s aside as %s [%m]", szPath, szAside);
        return false;
    }
    rgState_[name] = State::Replaced;
    return true;
}

void UpdtStageRecord::Release(const char *szVolume, Name name)
{
    State state = rgState_[name];
    rgState_[name] = State::Untouched;
    char szPath[kPathSize];
    char szAside[kPathSize];
    if (State::Untouched == state || !StagedPaths(szVolume, name, szPath, szAside)) {
        return;
    }
    // A file set aside comes back over this run's in one rename; a folder needs the name free.
    if ((State::Created == state || kStagedNames[name].blTree) && OrbaPathPresent(szPath) && !RemoveStaged(szPath)) {
        return;
    }
    if (State::Replaced == state && 0 != rename(szAside, szPath)) {
        ORBA_LOG(LOG_ERR, "Failed to put %s back as %s [%m]", szAside, szPath);
    }
}

void UpdtStageRecord::Commit(const char *szVolume)
{
    for (int i = 0; i < kCount; ++i) {
        if (State::Replaced != rgState_[i]) {
            continue;
        }
        char szPath[kPathSize];
        char szAside[kPathSize];
        if (StagedPaths(szVolume, static_cast<Name>(i), szPath, szAside) && OrbaPathPresent(szAside)) {
            RemoveStaged(szAside);
        }
        rgState_[i] = State::Created;
    }
}

void UpdtStageRecord::Undo(const char *szVolume)
{
    for (int i = 0; i < kCount; ++i) {
        if (State::Untouched == rgState_[i]) {
            // Not this run's, but a stopped run may have left its part there.
            char szPath[kPathSize];
            char szAside[kPathSize];
            if (StagedPaths(szVolume, static_cast<Name>(i), szPath, szAside)) {
                GiveBackStoppedRunsCopy(static_cast<Name>(i), szPath, szAside);
            }
            continue;
        }
        if (List == i && State::Created == rgState_[i]) {
            rgState_[i] = State::Untouched;  // a list of the run's own stays, as the volume's list always has
            continue;
        }
        Release(szVolume, static_cast<Name>(i));
    }
}

UpdtStageRecord &UPDTStageRecord()
{
    static UpdtStageRecord record;
    return record;
}

bool UPDTStageAwaitChild(int pidfd)
{
    if (0 <= pidfd) {
        struct pollfd pfd = {pidfd, POLLIN, 0};
        int ready = poll(&pfd, 1, 1000);
        if (0 <= ready || EINTR == errno) {
            return 0 < ready && 0 != (pfd.revents & POLLIN);
        }
    }
    OrbaSleepSeconds(1);
    return false;
}
