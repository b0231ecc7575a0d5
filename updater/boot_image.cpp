#include "updater/boot_image.h"
#include "updater/boot_checksum.h"

#include "core/mount_point.h"
#include "core/all_io.h"
#include "core/atomic_file.h"
#include "core/device_read.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/proc.h"
#include "core/proc_children.h"
#include "core/written_out.h"
#include "hardware/boot/boot_lock.h"
#include "updater/cksum/cksum_check_dir.h"
#include "updater/updater_run.h"
#include "updater/execute.h"
#include "updater/staging.h"
#include "updater/updater_util.h"

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <sys/stat.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <syslog.h>
#include <unistd.h>

static constexpr const char ORBA_UNIT[] = "boot_image";

const UPDT_BOOT_FILE grgUpdtBootFile[UPDT_BOOT_FILE_COUNT] = {
    {"zImage", "zImage", 0, 1},
    {"rd.gz", "rd.gz", 0, 1},
    {"vendor", "vender", 0, 0},
    {"grub_cksum.orba", "grub_cksum.orba", 0, 1},
    {"hda1.tgz", "hda1.tgz", 0, 0},
    {"updater", "updater", 0, 0},
    {"VERSION", "VERSION", 0, 0},
    {"checksum.orba", "checksum.orba", 0, 0},
};

namespace {

// The child keeps the current directory, so patch-relative names and a relative volume resolve as
// they would from the patch directory. Operands follow "--": a volume named "-x" is still a path.
constexpr int kExecFlags = OLIBC_PROC_FLAGS_KEEP_DIR;
// A copy onto the boot partition runs to its end: the ending signals wait across the install and the
// put-back, so that the partition never holds a cut boot file. A copy that writes no boot file (the
// backup's, into the volume) is ended with the run.
constexpr int kCopyFlags = kExecFlags | OLIBC_PROC_MUST_FINISH;

// cp writes through a link at its target: a link on the boot partition or in the backup folder would
// have the boot files written wherever it points, as root. Such a link is removed first. The target is
// always named as the file itself in szFolder: the folder is not looked at by its name, which for the
// boot partition at its mount point in /tmp is a mount that the rules for another user's mounts there
// do not describe, and cp with a folder operand would write through whatever stands at the file's name.
// flags: the copy's class, given by the caller (kCopyFlags onto the boot partition).
int Copy(const char *szSource, const char *szFolder, int flags)
{
    const char *szSlash = strrchr(szSource, '/');
    char szTarget[4096];
    if (!OrbaPathJoin(szTarget, szFolder, nullptr == szSlash ? szSource : szSlash + 1)) {
        ORBA_LOG(LOG_ERR, "Failed to name %s in %s", szSource, szFolder);
        return 1;
    }
    if (!OrbaLinkRemoved(szTarget)) {
        ORBA_LOG(LOG_ERR, "Failed to remove link %s [%m]", szTarget);
        return 1;
    }
    // A folder at the file's name would have cp write into it: the file is not installed.
    struct stat st;
    if (0 == lstat(szTarget, &st) && S_ISDIR(st.st_mode)) {
        ORBA_LOG(LOG_ERR, "%s is a folder, not copied over", szTarget);
        return 1;
    }
    return OLIBCExecl("/bin/cp", flags, "-f", "--", szSource, szTarget, nullptr);
}

int Remove(const char *szPath) { return OLIBCExecl("/bin/rm", kExecFlags, "-f", "--", szPath, nullptr); }

int MakeDir(const char *szPath)
{
    return OLIBCExecl("/bin/mkdir", kExecFlags, "-p", "--", szPath, nullptr);
}

// What a shell's caller sees for a command's exit status: the status in the second byte. A command
// that could not be run or waited for (-1) stays -1.
int WaitStatus(int exitStatus) { return 0 < exitStatus ? exitStatus << 8 : exitStatus; }

// Beside a whole backup: the installed system's version file as it was when the backup was taken.
constexpr const char kBackupMark[] = ".installed-VERSION";

// A small file's bytes (a VERSION file, the mark, the backup's list), at most 64 KiB of them.
enum class Text {
    Read,     // whole, in the text
    Absent,   // no file at the name (a link there is none of this program's files either)
    TooLong,  // it fills the 64 KiB: longer than anything this program writes there
    Failed,   // there, but it could not be opened or read whole (errno tells why)
};

Text FileRead(const char *szPath, std::string &text)
{
    text.clear();
    UniqueFd fd{open(szPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (!fd) {
        const int err = errno;
        struct stat st;
        if (ENOENT == err || (ELOOP == err && 0 == lstat(szPath, &st) && S_ISLNK(st.st_mode))) {
            return Text::Absent;
        }
        errno = err;
        return Text::Failed;
    }
    text.resize(64 * 1024);
    ssize_t cb = OrbaReadAll(fd.get(), text.data(), text.size());
    if (0 > cb) {
        text.clear();
        return Text::Failed;
    }
    const bool blTooLong = static_cast<size_t>(cb) == text.size();
    text.resize(blTooLong ? 0 : static_cast<size_t>(cb));
    return blTooLong ? Text::TooLong : Text::Read;
}

// Whether the name itself is taken (links not followed); Unknown when it cannot be looked at.
enum class Presence { Yes, No, Unknown };

Presence NamePresence(const char *szPath)
{
    struct stat st;
    if (0 == lstat(szPath, &st)) {
        return Presence::Yes;
    }
    return ENOENT == errno ? Presence::No : Presence::Unknown;
}

// The installed system's version file as the run read it, held to the rules of FileRead: not through
// a link, and not when it fills the 64 KiB.
std::string InstalledText()
{
    const UPDT_INSTALLED_VERSION &v = UPDTInstalledVersion();
    if (!v.blOpened || v.blLink || 64 * 1024 <= v.text.size()) {
        return {};
    }
    return v.text;
}

// Beside the saved files: which names the partition held when the backup was taken, one
// "held <name>" or "absent <name>" line each. A rollback deletes only a name recorded as absent (a
// file new with this patch); a file it holds no saved copy of and no record for stays where it is.
constexpr const char kHeldList[] = ".partition-files";

// Every name a row's install can create on the partition: the boot name, and the patch name when
// the install copies the file under that one instead (vender).
std::vector<const char *> RowNames(const UPDT_BOOT_FILE &row)
{
    std::vector<const char *> names{row.pszBootName};
    if (0 != strcmp(row.pszBootName, row.pszPatchName)) {
        names.push_back(row.pszPatchName);
    }
    return names;
}

// Whether the partition holds the name now. A name that cannot be examined counts as held: it is
// never recorded as one the rollback may delete.
bool PartitionHolds(const char *szName)
{
    char szPath[4096];
    struct stat st;
    return !OrbaPathJoin(szPath, UPDT_BOOT_MOUNT_POINT, szName) || 0 == lstat(szPath, &st) || ENOENT != errno;
}

int HeldListWrite(const char *szList, const UPDT_BOOT_FILE *rgBootFile, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        for (const char *szName : RowNames(rgBootFile[i])) {
            text += PartitionHolds(szName) ? "held " : "absent ";
            text += szName;
            text += '\n';
        }
    }
    return OrbaAtomicReplace(szList, text.data(), text.size(), 0644);
}

enum class Held { Yes, No, Unknown };

// What the backup's list says of the name; Unknown when there is no list or no line for it.
Held HeldBefore(const std::string &list, std::string_view name)
{
    std::string_view rest = list;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = std::string_view::npos == end ? std::string_view{} : rest.substr(end + 1);
        size_t blank = line.find(' ');
        if (std::string_view::npos != blank && line.substr(blank + 1) == name) {
            std::string_view state = line.substr(0, blank);
            return "absent" == state ? Held::No : "held" == state ? Held::Yes : Held::Unknown;
        }
    }
    return Held::Unknown;
}

// The restore puts a saved file in under "<name>.orbatmp.XXXXXX" and renames it over the file when it is
// whole: one killed mid-copy leaves that temporary on the small partition for good. Such leftovers
// of the table's names go before the backup and the install need the room.
void RemoveLeftoverTemporaries(const UPDT_BOOT_FILE *rgBootFile, int count)
{
    for (int i = 0; i < count; ++i) {
        for (const char *szName : RowNames(rgBootFile[i])) {
            if (0 != OrbaTempFileLeftoversRemove(UPDT_BOOT_MOUNT_POINT, szName)) {
                ORBA_LOG(LOG_ERR, "fail to remove the leftover temporaries of %s/%s [%m]", UPDT_BOOT_MOUNT_POINT,
                         szName);
            }
        }
    }
}

// A patch file that is a link must stay a file of the patch: one pointing out of it would have a
// file of the running system (a key, a password file) put on the boot partition.
bool InPatchDir(const char *szName)
{
    struct stat st;
    if (0 != lstat(szName, &st)) {
        return false;
    }
    if (!S_ISLNK(st.st_mode)) {
        return true;
    }
    char szDir[PATH_MAX];
    char szFile[PATH_MAX];
    if (nullptr == realpath(".", szDir) || nullptr == realpath(szName, szFile)) {
        return false;
    }
    return 0 != strcmp(szFile, szDir) && OrbaPathIsInside(szFile, szDir);
}

// The rows the install removes from the partition rather than copies there.
bool Removed(const UPDT_BOOT_FILE &row)
{
    return 0 == strcmp(row.pszPatchName, "updater") || 0 == strcmp(row.pszPatchName, "VERSION") ||
           (0 == strcmp(row.pszPatchName, "hda1.tgz") && !UPDTRunContext()->blSupportEmmcBoot);
}

}  // namespace

int ORBABootInitPatch(UPDT_BOOT_FILE *rgBootFile, int count)
{
    for (int i = 0; i < count; ++i) {
        UPDT_BOOT_FILE &row = rgBootFile[i];
        struct stat st;
        if (0 != access(row.pszPatchName, F_OK)) {
            // Only a file that is not there is missing from the patch: one that cannot be looked at
            // would have its row skipped (an old file left where the patch replaces or removes it).
            if (ENOENT != errno) {
                syslog(LOG_ERR, "%s(%d): failed to stat file %s", __func__, __LINE__, row.pszPatchName);
                return -1;
            }
            row.blInPatch = 0;
            if (row.blRequired) {
                ORBA_LOG(LOG_ERR, "Lake of %s for upgrade", row.pszPatchName);
                return -1;
            }
            char szPath[4096];
            if (!OrbaPathJoin(szPath, UPDT_BOOT_MOUNT_POINT, row.pszPatchName) ||
                (0 != stat(szPath, &st) && ENOENT != errno)) {
                ORBA_LOG(LOG_ERR, "Failed to stat file %s", szPath);
                return -1;
            }
            continue;
        }
        // cp would wait forever on a FIFO (with the boot lock held and the partition half rewritten)
        // and cannot copy a folder or a device as a boot file: only a regular file is a patch file.
        if (0 != stat(row.pszPatchName, &st) || !S_ISREG(st.st_mode) || !InPatchDir(row.pszPatchName)) {
            syslog(LOG_ERR, "%s(%d): failed to stat file %s", __func__, __LINE__, row.pszPatchName);
            return -1;
        }
        row.blInPatch = 1;
    }
    return 0;
}

int ORBABootBackupPatch(UPDT_BOOT_FILE *rgBootFile, int count)
{
    char szBackup[4096];
    char szMark[4096];
    char szHeld[4096];
    // A link planted at the folder's name would take the saved boot files (and later the restore's
    // source) to wherever it points: the folder must be a real one on the volume.
    // A filesystem another user mounted at the name (-g: the volume is /tmp) is detached first.
    // The folder is opened before anything is saved into it: the volume is asked through it whether
    // the saved files reached the disk (cp's exit and sync(2) tell nothing of a failed write). The
    // folder's own name is synced through the volume's folder opened before the mkdir: one opened by
    // name after it hears nothing that somebody else was told first.
    // Where mkdir -p makes the folder that holds it too, that folder's entry for it is asked through a
    // check on the filesystem, opened on the nearest folder with the rest, before the mkdir.
    OrbaWriteCheck saved;
    OrbaWriteCheck made;
    UniqueFd volume;
    bool blParentMade = false;
    if (!OrbaPathJoin(szBackup, UPDTRunContext()->szUpdVolume, UPDT_BOOT_BACKUP_DIR) || !OrbaPathJoin(szMark, szBackup, kBackupMark) ||
        !OrbaPathJoin(szHeld, szBackup, kHeldList) || !OrbaForeignMountsDetach(szBackup) ||
        !(volume = OrbaNearestDirOpen(szBackup, &blParentMade)) ||
        (blParentMade && !made.Open(UniqueFd{fcntl(volume.get(), F_DUPFD_CLOEXEC, 0)})) || 0 != MakeDir(szBackup) ||
        !OrbaIsRealDir(szBackup) || 0 != OrbaDirFsync(volume.get()) || (blParentMade && 0 != made.WrittenOut()) ||
        !saved.Open(szBackup)) {
        ORBA_LOG(LOG_ERR, "fail to create %s.", UPDT_BOOT_BACKUP_DIR);
        return -1;
    }
    volume.Close();
    made.Close();
    // A backup that outlived its run (killed, or ended before the removal) holds the installed
    // system's boot files while the installed system is still the one it was taken from; the boot
    // partition may hold part of the new files by now, and saving those over it would leave a
    // rollback nothing old to put back. Its files stay; rows it lacks are saved as usual. Only a mark
    // that is not there is no mark: one that is there but cannot be read may be the very mark of such
    // a backup, and nothing is saved over it.
    RemoveLeftoverTemporaries(rgBootFile, count);
    const std::string installed = InstalledText();
    std::string mark;
    const Text markRead = FileRead(szMark, mark);
    if (Text::Failed == markRead) {
        ORBA_LOG(LOG_ERR, "fail to backup images. read %s [%m]", szMark);
        return -1;
    }
    const bool blKeep = !installed.empty() && Text::Read == markRead && mark == installed;
    if (blKeep) {
        ORBA_LOG(LOG_ERR, "%s holds the boot files of the installed system from an unfinished upgrade, kept",
                 szBackup);
    } else if (0 != unlink(szMark) && ENOENT != errno) {
        ORBA_LOG(LOG_ERR, "fail to backup images. unlink %s [%m]", szMark);
        return -1;
    }
    // Which files the partition holds, on the volume's disk before the install changes any: the kept
    // backup's list describes the partition before the unfinished upgrade and stays.
    const Presence heldPresent = blKeep ? NamePresence(szHeld) : Presence::No;
    if (Presence::Unknown == heldPresent ||
        (Presence::No == heldPresent && 0 != HeldListWrite(szHeld, rgBootFile, count))) {
        ORBA_LOG(LOG_ERR, "fail to backup images. write %s [%m]", szHeld);
        return -1;
    }
    // What cp saved, each beside the partition's file it was saved from: read back before the mark.
    std::vector<std::pair<std::string, std::string>> copied;
    for (int i = 0; i < count; ++i) {
        const UPDT_BOOT_FILE &row = rgBootFile[i];
        if (1 != row.blInPatch) {
            continue;
        }
        // Every name the install writes: the file the partition holds under the patch's name (vender)
        // is overwritten by it as much as the one under the boot name.
        for (const char *szName : RowNames(row)) {
            char szSource[4096];
            char szSaved[4096];
            if (!OrbaPathJoin(szSource, UPDT_BOOT_MOUNT_POINT, szName) || !OrbaPathJoin(szSaved, szBackup, szName)) {
                ORBA_LOG(LOG_ERR, "fail to backup images. %s", szName);
                return -1;
            }
            // A kept copy that cannot be looked at is not taken for a missing one: saving the
            // partition's file over it could put a new file where the old one was kept.
            const Presence kept = blKeep ? NamePresence(szSaved) : Presence::No;
            if (Presence::Yes == kept) {
                continue;
            }
            // An optional file may be missing from the partition (a rollback then removes the new one);
            // one that is there, or that cannot be looked at, and could not be saved (a link, the volume
            // full) would be "restored" from a partial copy, or not at all. A link is no file of the
            // partition to save: cp would save what it points to. The copy writes no boot file and is
            // ended with the run: a new backup cut short is never marked, and the next run saves it anew.
            bool blCopied = false;
            if (Presence::Unknown == kept ||
                ((OrbaIsLink(szSource) || !(blCopied = 0 == Copy(szSource, szBackup, kExecFlags))) &&
                 (row.blRequired || Presence::No != NamePresence(szSource)))) {
                ORBA_LOG(LOG_ERR, "fail to backup images. %s",
                         (std::string("cp -f ") + szSource + " " + szBackup).c_str());
                return -1;
            }
            if (blCopied) {
                copied.emplace_back(szSource, szSaved);
            }
        }
    }
    // The backup is whole here (every row saved, or absent from the partition) once its files are on
    // the disk: only then marked, and the mark itself replaced durably, so that a power loss during the
    // install cannot leave a missing or partial mark that has the next run save the half-installed
    // partition. A backup that cannot be marked is no backup a rerun could keep: it fails.
    // The volume's answer is the early warning; each saved file counts once the volume's device holds
    // its bytes: a failed writeback the check cannot hear (a kernel before 5.8, or one whose report
    // somebody else took) leaves the page cache holding what the device lost.
    if (0 != saved.WrittenOut()) {
        ORBA_LOG(LOG_ERR, "fail to backup images. write out %s [%m]", szBackup);
        return -1;
    }
    saved.Close();
    for (const auto &[source, savedFile] : copied) {
        if (0 != OrbaSameOnDevice(savedFile.c_str(), source.c_str())) {
            ORBA_LOG(LOG_ERR, "fail to backup images. write out %s [%m]", savedFile.c_str());
            return -1;
        }
    }
    if (!installed.empty() && !blKeep && 0 != OrbaAtomicReplace(szMark, installed.data(), installed.size(), 0644)) {
        ORBA_LOG(LOG_ERR, "failed to mark %s as whole", szBackup);
        return -1;
    }
    return 0;
}

int ORBABootBackupRemove()
{
    char szBackup[4096];
    char szMark[4096];
    if (!OrbaPathJoin(szBackup, UPDTRunContext()->szUpdVolume, UPDT_BOOT_BACKUP_DIR) || !OrbaPathJoin(szMark, szBackup, kBackupMark)) {
        return -1;
    }
    // Only root's own folder at the name is this program's backup. With -g the volume is /tmp, where
    // any user may have put a link there (the mark would be removed and the folder synced wherever it
    // points) or a folder of their own (not this run's to delete): either is left as it is. The folder
    // is looked at, and its mark removed, through one descriptor; a filesystem another user mounted
    // there is detached first and never entered.
    OrbaForeignMountsDetach(szBackup);
    UniqueFd dir{OrbaNameOpen(szBackup, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    struct stat st;
    if (!dir || 0 != fstat(dir.get(), &st) || geteuid() != st.st_uid) {
        struct stat at;
        if (0 != OrbaNameLstat(szBackup, &at)) {
            if (EXDEV == errno) {
                ORBA_LOG(LOG_ERR, "%s is a mount not made by this program, left as it is", szBackup);
                return 0;
            }
            return ENOENT == errno ? 0 : -1;
        }
        ORBA_LOG(LOG_ERR, "%s is not a folder of this program (mode 0%o, owner %u), left as it is", szBackup,
                 static_cast<unsigned>(at.st_mode), static_cast<unsigned>(at.st_uid));
        return 0;
    }
    // The mark goes first, and durably: a removal cut short (killed, a failing disk) must not leave a
    // marked folder that the next run, before the reboot, would keep as the installed system's boot
    // files while the partition already holds the new ones. A volume that answers EROFS went
    // read-only under the run: the removal is not on its device. A removal the volume did not confirm
    // leaves the folder whole: the mark may still be on the disk, and a marked folder stays what it
    // says only with every file it held.
    if (0 != unlinkat(dir.get(), kBackupMark, 0) && ENOENT != errno) {
        ORBA_LOG(LOG_ERR, "fail to remove the mark %s [%m]", szMark);
        return -1;
    }
    if (0 != OrbaDirFsync(dir.get())) {
        ORBA_LOG(LOG_ERR, "fail to sync %s [%m]", szBackup);
        return -1;
    }
    return UPDTRemoveTree(szBackup);
}

int ORBABootInstallPatch(UPDT_BOOT_FILE *rgBootFile, int count, int blSmallUpdate)
{
    UPDT_SYS_INFO sysInfo{};
    UPDT_PATCH_INFO patchInfo{};
    int err = 0;
    if (0 != UPDTGetSystemInfo("/", &sysInfo, &err)) {
        ORBA_LOG(LOG_ERR, "Failed to get sys (/) info");
        return err;
    }
    const char *const szPatchDir = UPDTRunContext()->szPatchDir;
    if (0 != UPDTGetPatchInfo(szPatchDir, &patchInfo, &err)) {
        ORBA_LOG(LOG_ERR, "Failed to get patch (%s) info", szPatchDir);
        return err;
    }

    RemoveLeftoverTemporaries(rgBootFile, count);
    // rm looks at the name first, and a look would enter another user's mount there and wait on it.
    if (!OrbaForeignMountsDetach(UPDT_BOOT_CHECKSUM_TMP)) {
        ORBA_LOG(LOG_ERR, "failed to detach the mounts at %s [%m]", UPDT_BOOT_CHECKSUM_TMP);
    }
    Remove(UPDT_BOOT_CHECKSUM_TMP);
    // The lines are collected in a file this run makes and appends to through its own descriptor: a
    // file another user put at the name after the removal, or a link there, never gets a line, and
    // its own lines never reach the partition.
    UniqueFd collected;
    if (!blSmallUpdate) {
        collected.reset(UPDTChecksumListCreate(UPDT_BOOT_CHECKSUM_TMP));
        if (!collected) {
            ORBA_LOG(LOG_ERR, "Fail to get checksum. [create %s: %m]", UPDT_BOOT_CHECKSUM_TMP);
            return -1;
        }
    }

    for (int i = 0; i < count; ++i) {
        const UPDT_BOOT_FILE &row = rgBootFile[i];
        if (1 != row.blInPatch || 0 == strcmp(row.pszBootName, UPDT_BOOT_CHECKSUM)) {
            continue;
        }
        bool removal = Removed(row);
        if (!removal && !blSmallUpdate) {
            // The lines whose name field is the boot name, not every line that mentions it.
            std::string selection = std::string("select ") + row.pszBootName + " from " UPDT_BOOT_CHECKSUM
                                    " >> " UPDT_BOOT_CHECKSUM_TMP;
            if (0 >= UPDTChecksumLinesAppendFd(UPDT_BOOT_CHECKSUM, row.pszBootName, collected.get())) {
                ORBA_LOG(LOG_ERR, "Fail to get checksum. [%s]", selection.c_str());
                return -1;
            }
            ORBA_LOG(LOG_ERR, "checksum generated by [%s]", selection.c_str());
        }
        int rc;
        if (removal) {
            char szPath[4096];
            ORBA_LOG(LOG_ERR, "file [%s/%s] is being removed", UPDT_BOOT_MOUNT_POINT, row.pszPatchName);
            if (OrbaPathJoin(szPath, UPDT_BOOT_MOUNT_POINT, row.pszPatchName)) {
                // A user holding the file open would keep its blocks from a rollback's put-back.
                UPDTBootFileReplaced removed{szPath};
                rc = Remove(szPath);
                removed.RoomTaken();
            } else {
                rc = -1;
            }
        } else {
            ORBA_LOG(LOG_ERR, "file [%s] is being copied to [%s]", row.pszPatchName, UPDT_BOOT_MOUNT_POINT);
            rc = Copy(row.pszPatchName, UPDT_BOOT_MOUNT_POINT, kCopyFlags);
        }
        if (0 != rc) {
            ORBA_LOG(LOG_ERR, "fail to install patch.");
            return -1;
        }
        ORBA_LOG(LOG_ERR, "file [%s/%s] process done.", UPDT_BOOT_MOUNT_POINT, row.pszPatchName);
    }

    if (!blSmallUpdate) {
        static constexpr const char kTarget[] = UPDT_BOOT_MOUNT_POINT "/" UPDT_BOOT_CHECKSUM;
        static constexpr const char szCmd[] = "/bin/cp -f " UPDT_BOOT_CHECKSUM_TMP " " UPDT_BOOT_MOUNT_POINT
                                              "/" UPDT_BOOT_CHECKSUM;
        if (0 != collected.Close()) {
            ORBA_LOG(LOG_ERR, "Cmd [%s] fail, ret = %d [%m]", szCmd, -1);
            return -1;
        }
        // cp writes through a link at its target: the list would land wherever it points, as root.
        if (!OrbaLinkRemoved(kTarget)) {
            ORBA_LOG(LOG_ERR, "Failed to remove link %s [%m]", kTarget);
            return -1;
        }
        int rc = UPDTExecute(szCmd);
        if (0 > rc) {
            ORBA_LOG(LOG_ERR, "Cmd [%s] fail, ret = %d [%m]", szCmd, rc);
            return -1;
        }
        ORBA_LOG(LOG_ERR, "checksum file updated by [%s]", szCmd);
    }

    int rc = ORBASyncCmd(1);
    if (0 > rc) {
        ORBA_LOG(LOG_ERR, "ORBASyncCmd() fail, ret = %d", rc);
        return -1;
    }
    return 0;
}

// A small update is never verified: each copied file counts installed once the partition's device
// holds the patch's bytes. The partition's write check tells of a failed writeback of cp's data only
// on a kernel from 5.8 on; the page cache still shows what the device lost.
int ORBABootReadBackPatch(const UPDT_BOOT_FILE *rgBootFile, int count)
{
    for (int i = 0; i < count; ++i) {
        const UPDT_BOOT_FILE &row = rgBootFile[i];
        if (1 != row.blInPatch || 0 == strcmp(row.pszBootName, UPDT_BOOT_CHECKSUM) || Removed(row)) {
            continue;
        }
        const char *szSlash = strrchr(row.pszPatchName, '/');
        char szTarget[4096];
        if (!OrbaPathJoin(szTarget, UPDT_BOOT_MOUNT_POINT, nullptr == szSlash ? row.pszPatchName : szSlash + 1) ||
            0 != OrbaSameOnDevice(szTarget, row.pszPatchName)) {
            ORBA_LOG(LOG_ERR, "file [%s] is not on the device as copied [%m]", szTarget);
            ORBA_LOG(LOG_ERR, "fail to install patch.");
            return -1;
        }
    }
    return 0;
}

// Read from the device: the partition's own mount may share its filesystem with one that another
// process keeps alive, and the recovery's patch is read as its boot would read it.
int ORBABootVerifyPatch(const char *szDir)
{
    if (0 != CksumCheckDirFromDevice(szDir)) {
        syslog(LOG_ERR, "%s(%d): fail to copy checksum file.", __func__, __LINE__);
        return -1;
    }
    return 0;
}

UPDTBootFileReplaced::UPDTBootFileReplaced(const char *szPath)
{
    snprintf(szPath_, sizeof szPath_, "%s", szPath);
    fd_.reset(open(szPath, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd_) {
        if (ENOENT != errno && ELOOP != errno) {
            ORBA_LOG(LOG_ERR, "fail to open %s, its room may stay with its holders [%m]", szPath);
        }
    } else if (0 != fstat(fd_.get(), &st) || !S_ISREG(st.st_mode)) {
        fd_.reset();
    }
}

bool UPDTBootFileReplaced::RoomTaken()
{
    if (!fd_) {
        return true;
    }
    // The caller's errno (of the commit) stays. A file still linked is at a name yet: the rename
    // failed, or a second link keeps it.
    const int err = errno;
    struct stat st;
    const bool blTaken = 0 == fstat(fd_.get(), &st) && (0 != st.st_nlink || 0 == ftruncate(fd_.get(), 0));
    if (!blTaken) {
        ORBA_LOG(LOG_ERR, "fail to empty the replaced %s [%m]", szPath_);
    }
    errno = err;
    return blTaken;
}

namespace {

// The partition's allocation unit (a block, a vfat cluster) and free room, in bytes, and whether its
// files take blocks beside their data that index it.
struct BootRoom {
    unsigned long long cbBlock = 0;
    unsigned long long cbFree = 0;
    bool blIndexBlocks = true;

    bool Read()
    {
        struct statfs fs;
        if (0 != statfs(UPDT_BOOT_MOUNT_POINT, &fs)) {
            return false;
        }
        cbBlock = 0 != fs.f_frsize ? fs.f_frsize : fs.f_bsize;
        if (0 == cbBlock) {
            errno = EINVAL;
            return false;
        }
        cbFree = static_cast<unsigned long long>(fs.f_bfree) * cbBlock;
        blIndexBlocks = MSDOS_SUPER_MAGIC != fs.f_type;
        return true;
    }
    unsigned long long Data(off_t cb) const
    {
        return (static_cast<unsigned long long>(cb) + cbBlock - 1) / cbBlock * cbBlock;
    }
    // Room to spare for the blocks that index cbData bytes of data.
    unsigned long long Margin(unsigned long long cbData) const
    {
        return 0 == cbData || !blIndexBlocks ? 0 : cbData / 64 + 4 * cbBlock;
    }
};

}  // namespace

bool UPDTBootRoomFor(off_t cbFile, unsigned long long *pcbNeed, unsigned long long *pcbFree,
                     unsigned long long *pcbData)
{
    BootRoom room;
    if (!room.Read()) {
        return false;
    }
    const unsigned long long cbData = room.Data(cbFile);
    *pcbNeed = cbData + cbData / 64 + 4 * room.cbBlock;
    *pcbFree = room.cbFree;
    if (nullptr != pcbData) {
        *pcbData = cbData;
    }
    return true;
}

bool UPDTBootRoomInPlaceOf(off_t cbFile, const struct stat &old, unsigned long long *pcbNeed,
                           unsigned long long *pcbRoom)
{
    BootRoom room;
    if (!room.Read()) {
        return false;
    }
    const unsigned long long cbData = room.Data(cbFile);
    const unsigned long long cbHeld = static_cast<unsigned long long>(old.st_blocks) * 512;
    const unsigned long long cbOldData = room.Data(old.st_size);
    // What old holds beyond its data indexes it (a sparse file holds less than its size).
    const unsigned long long cbIndex = cbHeld > cbOldData ? cbHeld - cbOldData : 0;
    *pcbNeed = cbData + cbIndex + room.Margin(cbData > cbOldData ? cbData - cbOldData : 0);
    *pcbRoom = room.cbFree + cbHeld;
    return true;
}

namespace {

// Whether the saved copy fits on the partition only once the file at szTarget is gone. A copy that would have fitted beside
// the file failed for another reason (the saved copy cannot be read): removing the file there would
// not help, and would leave the partition with neither file.
bool FitsOnlyInPlaceOf(const struct stat &saved, const char *szTarget)
{
    struct stat target;
    unsigned long long cbNeed = 0;
    unsigned long long cbFree = 0;
    unsigned long long cbInPlace = 0;
    unsigned long long cbRoom = 0;
    if (0 != lstat(szTarget, &target) || !S_ISREG(target.st_mode) || 1 != target.st_nlink ||
        !UPDTBootRoomFor(saved.st_size, &cbNeed, &cbFree) ||
        !UPDTBootRoomInPlaceOf(saved.st_size, target, &cbInPlace, &cbRoom)) {
        return false;
    }
    return cbFree < cbNeed && cbRoom >= cbInPlace;
}

// Whether every byte of the saved copy can be read: a backup on a failing disk must not cost the file
// it was to replace.
bool ReadsWhole(const char *szSaved, const struct stat &saved)
{
    UniqueFd fd{open(szSaved, O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (!fd) {
        return false;
    }
    std::vector<char> buf(64 * 1024);
    unsigned long long cbRead = 0;
    for (;;) {
        ssize_t cb = OrbaReadAll(fd.get(), buf.data(), buf.size());
        if (0 > cb) {
            return false;
        }
        cbRead += static_cast<unsigned long long>(cb);
        if (static_cast<size_t>(cb) < buf.size()) {
            return cbRead == static_cast<unsigned long long>(saved.st_size);
        }
    }
}

// The file's blocks given back to the partition now. An unlink would free them only at the last close:
// any user may enter the mounted partition and hold a boot file open, and the copy that was to take
// its room would fail with the file already gone.
bool Emptied(const char *szTarget)
{
    UniqueFd fd{open(szTarget, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat st;
    if (!fd || 0 != fstat(fd.get(), &st) || !S_ISREG(st.st_mode) || 0 != ftruncate(fd.get(), 0)) {
        ORBA_LOG(LOG_ERR, "fail to empty %s [%m]", szTarget);
        return false;
    }
    return true;
}

// The saved copy goes in under a temporary name on the partition and is renamed over the file only
// when it is whole: a copy that runs out of space leaves the file that was there as it was. The file
// it replaces gives its room back whoever holds it open, for the rows put back after it.
int CopyBeside(const char *szSaved, const char *szTarget, mode_t mode)
{
    OrbaAtomicFile file;
    if (!file.Open(szTarget)) {
        ORBA_LOG(LOG_ERR, "fail to create a temporary beside %s [%m]", szTarget);
        return -1;
    }
    int rc = OLIBCExecl("/bin/cp", kCopyFlags, "-f", "--", szSaved, file.TempPath(), nullptr);
    if (0 != rc) {
        return rc;  // the temporary goes with its owner
    }
    // What cp wrote counts once the device holds it: the commit's sync is the early warning.
    if (0 != OrbaSameOnDevice(file.TempPath(), szSaved)) {
        ORBA_LOG(LOG_ERR, "fail to put %s in place [%m]", szTarget);
        return -1;
    }
    UPDTBootFileReplaced replaced{szTarget};
    const OrbaCommit commit = file.Commit(mode);
    replaced.RoomTaken();
    if (OrbaCommit::Done != commit) {
        ORBA_LOG(LOG_ERR, "fail to put %s in place [%m]", szTarget);
        return -1;
    }
    return 0;
}

int RestoreCopy(const char *szSaved, const char *szTarget)
{
    struct stat saved;
    if (0 != stat(szSaved, &saved)) {
        return -1;
    }
    int rc = CopyBeside(szSaved, szTarget, saved.st_mode);
    // The file there may be what keeps the old one out: the partial file of an install that ran out
    // of space, or a larger new file. It gives way only when room was what the copy lacked, the saved
    // copy then surely fits and reads whole; the saved copy itself stays in the backup whatever happens.
    if (0 != rc && S_ISREG(saved.st_mode) && FitsOnlyInPlaceOf(saved, szTarget) && ReadsWhole(szSaved, saved)) {
        ORBA_LOG(LOG_ERR, "no room for [%s] beside the file there, replacing it", szTarget);
        rc = Emptied(szTarget) ? CopyBeside(szSaved, szTarget, saved.st_mode) : -1;
    }
    return rc;
}

int RemoveFromPartition(const char *szName)
{
    char szTarget[4096];
    int rc = -1;
    if (OrbaPathJoin(szTarget, UPDT_BOOT_MOUNT_POINT, szName)) {
        // Its room goes with the name, whoever holds the file open.
        UPDTBootFileReplaced removed{szTarget};
        rc = 0 == unlink(szTarget) || ENOENT == errno ? 0 : -1;
        removed.RoomTaken();
    }
    ORBA_LOG(LOG_ERR, "Removing file [%s], result[%d]", szTarget, rc);
    return rc;
}

int RestoreRow(const UPDT_BOOT_FILE &row, const std::string &held)
{
    ORBA_LOG(LOG_ERR, "Restoring [%s]", row.pszBootName);
    char szBackup[4096];
    char szSaved[4096];
    char szTarget[4096];
    if (!OrbaPathJoin(szBackup, UPDTRunContext()->szUpdVolume, UPDT_BOOT_BACKUP_DIR) ||
        !OrbaPathJoin(szSaved, szBackup, row.pszBootName) ||
        !OrbaPathJoin(szTarget, UPDT_BOOT_MOUNT_POINT, row.pszBootName)) {
        return -1;
    }
    int rc = 0;
    // A file the install put under the patch's name (vender) is new when the partition did not hold
    // it: it goes first, and its room with it. One the partition held before gets its saved copy back.
    for (const char *szName : RowNames(row)) {
        if (0 == strcmp(szName, row.pszBootName)) {
            continue;
        }
        if (Held::No == HeldBefore(held, szName)) {
            if (0 != RemoveFromPartition(szName)) {
                rc = -1;
            }
            continue;
        }
        char szOtherSaved[4096];
        char szOtherTarget[4096];
        if (!OrbaPathJoin(szOtherSaved, szBackup, szName) ||
            !OrbaPathJoin(szOtherTarget, UPDT_BOOT_MOUNT_POINT, szName)) {
            rc = -1;
        } else if (Presence::Unknown == NamePresence(szOtherSaved)) {
            // Not taken for a file the backup has no copy of: the new file would stay, the row
            // counted as put back, and the backup that still holds the old one removed.
            ORBA_LOG(LOG_ERR, "fail to look at the saved copy %s [%m]", szOtherSaved);
            rc = -1;
        } else if (OrbaPathPresent(szOtherSaved)) {
            int copied = RestoreCopy(szOtherSaved, szOtherTarget);
            ORBA_LOG(LOG_ERR, "Copying file [%s] as [%s], result[%d]", szOtherSaved, szOtherTarget, WaitStatus(copied));
            if (0 != copied) {
                rc = -1;
            }
        }
    }
    if (OrbaPathPresent(szSaved)) {
        int copied = RestoreCopy(szSaved, szTarget);
        ORBA_LOG(LOG_ERR, "Copying file [%s] as [%s], result[%d]", szSaved, szTarget, WaitStatus(copied));
        return 0 != copied ? -1 : rc;
    }
    // No saved copy: the file is new with this patch only when the backup recorded that the partition
    // lacked it. Without that record (the list or the whole folder gone) it may be the only copy of an
    // old file there is, and it stays.
    if (Held::No != HeldBefore(held, row.pszBootName)) {
        ORBA_LOG(LOG_ERR, "no saved copy of [%s] and no record that it is new, left in place", szTarget);
        return -1;
    }
    return 0 != RemoveFromPartition(row.pszBootName) ? -1 : rc;
}

}  // namespace

int ORBABootRestorePatch(UPDT_BOOT_FILE *rgBootFile, int count)
{
    OLIBCEndingSignalsHeld signalsHeld;
    char szBackup[4096];
    char szHeld[4096];
    std::string held;
    if (OrbaPathJoin(szBackup, UPDTRunContext()->szUpdVolume, UPDT_BOOT_BACKUP_DIR) && OrbaPathJoin(szHeld, szBackup, kHeldList)) {
        // A list that cannot be read tells nothing: no file is then taken for new and deleted.
        if (Text::Failed == FileRead(szHeld, held)) {
            ORBA_LOG(LOG_ERR, "fail to read %s [%m]", szHeld);
        }
    }
    // A copy can fail for want of space while later rows still hold new files larger than the old
    // ones (an install that filled the partition). After a failed pass the rows that failed are put
    // back once more, when the space of the others is free again; only what the last pass could not
    // put back is named as failed.
    std::vector<bool> restored(count > 0 ? count : 0, false);
    int result = 0;
    for (int pass = 0; pass < 2; ++pass) {
        result = 0;
        for (int i = 0; i < count; ++i) {
            const UPDT_BOOT_FILE &row = rgBootFile[i];
            if (restored[i]) {
                continue;
            }
            if (1 != row.blInPatch) {
                ORBA_LOG(LOG_ERR, "Skip restoring [%s]", row.pszBootName);
                restored[i] = true;
            } else if (0 != RestoreRow(row, held)) {
                result = -1;
            } else {
                restored[i] = true;
            }
        }
        if (0 == result) {
            break;
        }
    }
    for (int i = 0; i < count; ++i) {
        if (!restored[i]) {
            ORBA_LOG(LOG_ERR, "Restore [%s] fail, remove it from orbaboot", rgBootFile[i].pszBootName);
        }
    }
    return result;
}

int UPDTRemoveBootFile(const char *szName)
{
    BootMount mount{BootPartition::Two};
    if (!mount) {
        ORBA_LOG(LOG_ERR, "Failed to mount boot partition");
        return -1;
    }
    int result = 0;
    char szPath[4096];
    if (!OrbaPathJoin(szPath, UPDT_BOOT_MOUNT_POINT, szName)) {
        ORBA_LOG(LOG_ERR, "Failed to remove file:%s/%s, Err[%d]", UPDT_BOOT_MOUNT_POINT, szName, 255);
        return WaitStatus(255);
    }
    if (OrbaPathPresent(szPath)) {
        int rc = Remove(szPath);
        if (0 != rc) {
            // The caller sees a wait status, as from a shell: the exit status in the second byte.
            int status = 0 < rc ? rc : 255;
            ORBA_LOG(LOG_ERR, "Failed to remove file:%s, Err[%d]", szPath, status);
            result = WaitStatus(status);
        }
    }
    return result;
}

int UPDTMountSystemRoot(const char *szDevice)
{
    int rc = MakeDir(UPDT_SYSTEM_ROOT);
    if (0 != rc && EEXIST != errno) {
        ORBA_LOG(LOG_ERR, "fail to make directory :%s", UPDT_SYSTEM_ROOT);
        return rc;
    }
    FS_INFO *pInfo = nullptr;
    int found = ORBAFSInfoGet(UPDT_SYSTEM_ROOT, &pInfo);
    if (1 == found && nullptr != pInfo && nullptr != szDevice && 0 == strcmp(pInfo->szDevice, szDevice)) {
        ORBA_LOG(LOG_ERR, "already mounted. dev=%s, path=%s", szDevice, UPDT_SYSTEM_ROOT);
        ORBAFSInfoFree(pInfo);
        return 0;
    }
    ORBAFSInfoFree(pInfo);
    rc = nullptr == szDevice ? 255 : OLIBCExecl("/bin/mount", kExecFlags, szDevice, UPDT_SYSTEM_ROOT, nullptr);
    if (0 != rc) {
        ORBA_LOG(LOG_ERR, "mount root partition failed. devPath=%s, path=%s", szDevice ? szDevice : "", UPDT_SYSTEM_ROOT);
        return 0 < rc ? rc : 255;
    }
    return 0;
}

int UPDTUnmount(const char *szMountPoint)
{
    if (nullptr == szMountPoint) {
        return 255;
    }
    int rc = OLIBCExecl("/bin/umount", kExecFlags, UPDTRunContext()->blNetworkInstall ? "-f" : "-R", szMountPoint, nullptr);
    return 0 <= rc ? rc : 255;
}
