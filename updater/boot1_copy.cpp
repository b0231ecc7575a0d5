// The copy of one boot file of the patch onto boot partition 1 in group mode: beside the old file, or
// in place of it with the old one saved on the volume first, put back when the copy is not whole.
#include "updater/boot1_copy.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <sodium.h>

#include "core/all_io.h"
#include "core/atomic_file.h"
#include "core/device_read.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/fixed_name.h"
#include "core/mount_point.h"
#include "core/path.h"
#include "core/proc.h"
#include "core/proc_children.h"
#include "updater/boot_image.h"
#include "updater/cksum/cksum_check_dir.h"
#include "updater/updater_util.h"

static constexpr const char ORBA_UNIT[] = "updater";

namespace {

// The child keeps the current directory, so the patch's plain file names work.
constexpr int kFlagsKeepDir = OLIBC_PROC_FLAGS_KEEP_DIR;
// A copy over a boot file of partition 1 itself must finish once begun.
constexpr int kFlagsInPlace = OLIBC_PROC_FLAGS_KEEP_DIR | OLIBC_PROC_MUST_FINISH;
constexpr const char kBootMount[] = UPDT_BOOT_MOUNT_POINT;
// Where a copy in place over a file of boot partition 1 keeps the old file until the copy is whole, on
// the volume and apart from the backup of boot partition 2, whose mark and life it does not share.
constexpr const char kSavedDir[] = "orbaboot1@saved";
// Beside each saved copy: the record of what the copy over it writes ("<name>.copying").
constexpr const char kRecordSuffix[] = ".copying";

// The patch's file copied into a temporary beside the file, which takes the file's name only once it is
// on the device: a copy that fails or runs out of room leaves the old file whole. Until then the
// temporary keeps the mode it was made with, the mark of a leftover a killed try leaves: cp gives it no
// mode, the commit gives it the patch file's. A partition whose files all show the one mode of the mount
// (vfat) had the temporary made with that mode, and it stays. *pblNotWritten: the temporary could not
// be made or filled (out of room, most likely) and is gone again, the old file untouched; a copy that
// failed after that (its commit) says nothing of the room.
UPDTBoot1Copy Boot1CopyBeside(const char *szFile, const char *szPath, const struct stat &source, bool *pblNotWritten)
{
    *pblNotWritten = true;
    OrbaAtomicFile file;
    if (!file.Open(szPath)) {
        ORBA_LOG(LOG_ERR, "fail to create a temporary beside %s [%m]", szPath);
        return UPDTBoot1Copy::Failed;
    }
    if (0 != OLIBCExecl("/bin/cp", kFlagsKeepDir, "-af", "--no-preserve=mode", szFile, file.TempPath(), nullptr)) {
        return UPDTBoot1Copy::Failed;  // the temporary goes with its owner
    }
    *pblNotWritten = false;
    // What cp wrote counts once the device holds it: the commit's sync is the early warning.
    struct stat made;
    if (0 != fstat(file.fd(), &made) || 0 != OrbaSameOnDevice(file.TempPath(), szFile)) {
        ORBA_LOG(LOG_ERR, "fail to put %s in place [%m]", szPath);
        return UPDTBoot1Copy::Failed;
    }
    // The old file gives its room back to the copies after it, whoever holds it open.
    UPDTBootFileReplaced replaced{szPath};
    const OrbaCommit commit = file.Commit(0600 == (made.st_mode & 07777) ? source.st_mode : made.st_mode);
    replaced.RoomTaken();
    if (OrbaCommit::Done != commit) {
        ORBA_LOG(LOG_ERR, "fail to put %s in place [%m]", szPath);
        return UPDTBoot1Copy::Failed;
    }
    return UPDTBoot1Copy::Done;
}

// Whether a copy in place over szPath, cp having ended rc, is on the device: the file at the name is
// still the one fd was opened on (st; cp -f replaces one it cannot open), fd's sync hears nothing of a
// failed write, and the file reads back from the device as szSource: the sync is the early warning
// (before Linux 4.13 another process's fsync of the file may take the failure from it). When not,
// szWhy tells why, for the log line: cp's exit tells nothing of errno.
bool InPlaceConfirmed(int rc, const char *szPath, const char *szSource, int fd, const struct stat &st,
                      char (&szWhy)[64])
{
    struct stat at;
    if (0 < rc) {
        snprintf(szWhy, sizeof szWhy, "cp ended %d", rc);
    } else if (0 > rc) {
        snprintf(szWhy, sizeof szWhy, "%s", 0 != errno ? strerror(errno) : "cp did not exit");
    } else if (0 != lstat(szPath, &at)) {
        snprintf(szWhy, sizeof szWhy, "%s", strerror(errno));
    } else if (at.st_dev != st.st_dev || at.st_ino != st.st_ino) {
        snprintf(szWhy, sizeof szWhy, "another file at the name");
    } else if (0 != fsync(fd)) {
        snprintf(szWhy, sizeof szWhy, "%s", strerror(errno));
    } else if (0 != OrbaSameOnDevice(szPath, szSource)) {
        snprintf(szWhy, sizeof szWhy, "not on the device as copied");
    } else {
        return true;
    }
    return false;
}

// The mode of a file cp wrote in place (it copies none, as into the temporary beside) given as the
// commit of a copy beside gives it: the patch file's (source), unless the partition keeps no mode of
// its own (vfat, where every file shows the mount's and another is refused: cp -a would end 1 after
// writing the whole file, and every try would be put back). There the file keeps the mount's. 0, or
// -1 with errno.
int InPlaceModeGive(int fd, const struct stat &source)
{
    struct statfs fs;
    if (0 != fstatfs(fd, &fs)) {
        return -1;
    }
    return MSDOS_SUPER_MAGIC == fs.f_type ? 0 : fchmod(fd, source.st_mode & 07777);
}

// The saved copy put back over the file at szPath in place, confirmed through fd, opened on the file
// (st) before the write. A write of a failed copy that the device failed after the sync that reported
// the copy's failure is reported at the next one, the put-back's: a put-back not confirmed is made once
// more, all of it written anew, and only the sync after that tells of the put-back itself.
bool Boot1PutBack(const char *szSaved, const char *szPath, int fd, const struct stat &st)
{
    for (int nPass = 0; nPass < 2; ++nPass) {
        char szWhy[64];
        const int rc = OLIBCExecl("/bin/cp", kFlagsInPlace, "-af", "--", szSaved, szPath, nullptr);
        if (InPlaceConfirmed(rc, szPath, szSaved, fd, st, szWhy)) {
            return true;
        }
        ORBA_LOG(LOG_ERR, "fail to put back %s from %s [%s]", szPath, szSaved, szWhy);
    }
    return false;
}

// The saved copy goes once the partition's file is known whole on the device, its record after it: a
// saved copy is never left without the record of what its copy writes. The removal is synced: true
// when the saved copy is gone for good. One that stays, or may come back after a power loss, finds
// the partition's file whole by that record, as long as nothing else is written at the name: a
// removal not confirmed leaves the record alone, the mark that keeps every other file from it.
bool Boot1SavedRemove(const char *szSaved, const char *szRecord)
{
    bool blRemoved = false;
    if (0 != OrbaNameChangeDurably(szSaved, [szSaved, &blRemoved] {
            blRemoved = 0 == unlink(szSaved) || ENOENT == errno;
            return blRemoved ? 0 : -1;
        })) {
        if (blRemoved) {
            ORBA_LOG(LOG_ERR, "fail to sync the removal of %s [%m]", szSaved);
        } else {
            ORBA_LOG(LOG_ERR, "fail to remove %s [%m]", szSaved);
        }
        return false;
    }
    if (0 != unlink(szRecord) && ENOENT != errno) {
        ORBA_LOG(LOG_ERR, "fail to remove %s [%m]", szRecord);
    }
    return true;
}

// What the folder szSavedDir holds for one boot file.
enum class SavedFound {
    None,          // neither a saved copy nor its record: the file at the name is all there is
    Saved,         // a saved copy (szSaved), settled before anything else is decided on the file
    Marked,        // the record alone: the saved copy's removal was not confirmed, and it may come back
    FolderUnseen,  // the folder cannot be looked at: only a copy in place, which saves there first, waits
    Unseen         // the saved copy or its record cannot be looked at: nothing is written at the name
};

// What szSavedDir holds for the file whose saved copy is szSaved and record szRecord. Only root's own
// folder holds this program's saved copies: with -g the volume may be /tmp, where whatever another
// user put at the folder's name holds none (the copy in place takes it away), and a filesystem another
// user mounted there is detached first and never asked. Anything but a file at a name is none. A look
// that fails is logged here, with the name it failed at.
SavedFound Boot1SavedLook(const char *szSavedDir, const char *szSaved, const char *szRecord)
{
    OrbaForeignMountsDetach(szSavedDir);
    struct stat st;
    if (0 != OrbaNameLstat(szSavedDir, &st)) {
        if (OrbaLookAbsent(errno)) {
            return SavedFound::None;
        }
        ORBA_LOG(LOG_ERR, "fail to look at %s [%m]", szSavedDir);
        return SavedFound::FolderUnseen;
    }
    if (!S_ISDIR(st.st_mode) || geteuid() != st.st_uid || 0 != (st.st_mode & 022)) {
        return SavedFound::None;
    }
    if (0 == lstat(szSaved, &st)) {
        if (S_ISREG(st.st_mode)) {
            return SavedFound::Saved;
        }
    } else if (!OrbaLookAbsent(errno)) {
        ORBA_LOG(LOG_ERR, "fail to look at the saved copy %s [%m]", szSaved);
        return SavedFound::Unseen;
    }
    if (0 == lstat(szRecord, &st)) {
        return S_ISREG(st.st_mode) ? SavedFound::Marked : SavedFound::None;
    }
    if (!OrbaLookAbsent(errno)) {
        ORBA_LOG(LOG_ERR, "fail to look at %s [%m]", szRecord);
        return SavedFound::Unseen;
    }
    return SavedFound::None;
}

// A record without its saved copy marks a removal of the saved copy that was not confirmed: the device
// may hold the saved copy still, and a power loss bring it back with its record, naming the file at the
// name then. Until the folder is confirmed again the mark keeps every other file from the name, as a
// saved copy that stays does. A name made in the folder and taken away again has the folder written
// out as it stands now (its few names share one block, which a failed write left unmarked for another),
// confirmed through the folder and its filesystem held from before; only then does the mark go. true
// when it went (or the saved copy's removal is on the device and only the record's own removal failed).
bool Boot1MarkCleared(const char *szSaved, const char *szRecord)
{
    char szTemp[512];
    if (0 != OrbaNameChangeDurably(szRecord, [szRecord, &szTemp] {
            UniqueFd fd = OrbaTempFileCreate(szRecord, szTemp, sizeof szTemp);
            return fd && 0 == unlink(szTemp) ? 0 : -1;
        })) {
        ORBA_LOG(LOG_ERR, "fail to sync the removal of %s [%m]", szSaved);
        return false;
    }
    if (0 != unlink(szRecord) && ENOENT != errno) {
        ORBA_LOG(LOG_ERR, "fail to remove %s [%m]", szRecord);
    }
    return true;
}

constexpr size_t kDigestBytes = crypto_generichash_BYTES;
constexpr size_t kDigestText = 2 * kDigestBytes + 1;  // in hex, with its end

// The digest of the file at szPath in hex: false with errno when it cannot be opened or read whole.
bool FileDigest(const char *szPath, char (&szHex)[kDigestText])
{
    UniqueFd fd{open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    static constexpr size_t kChunk = 64 * 1024;
    std::unique_ptr<unsigned char[]> buf{new (std::nothrow) unsigned char[kChunk]};
    crypto_generichash_state st;
    if (!fd || !buf || 0 > sodium_init() || 0 != crypto_generichash_init(&st, nullptr, 0, kDigestBytes)) {
        if (fd && !buf) {
            errno = ENOMEM;
        }
        return false;
    }
    for (;;) {
        const ssize_t cb = OrbaReadAll(fd.get(), buf.get(), kChunk);
        if (0 > cb) {
            return false;
        }
        if (0 == cb) {
            break;
        }
        crypto_generichash_update(&st, buf.get(), static_cast<unsigned long long>(cb));
    }
    unsigned char digest[kDigestBytes];
    crypto_generichash_final(&st, digest, sizeof digest);
    sodium_bin2hex(szHex, sizeof szHex, digest, sizeof digest);
    return true;
}

// FileDigest of a file on the partition as its device holds it. Each try mounts the partition anew,
// but a user's descriptor inside it keeps the filesystem, and its page cache, alive across the tries
// and the runs: the cache may hold bytes the device never took (a write that failed at writeback, a
// block changed beneath it). errno ENOENT when there is no file at the name.
bool DeviceDigest(const char *szPath, char (&szHex)[kDigestText])
{
    OrbaDeviceFile file;
    crypto_generichash_state st;
    if (0 != file.Open(szPath)) {
        struct stat at;
        errno = 0 != lstat(szPath, &at) && ENOENT == errno ? ENOENT : EIO;
        return false;
    }
    if (0 > sodium_init() || 0 != crypto_generichash_init(&st, nullptr, 0, kDigestBytes)) {
        errno = EIO;
        return false;
    }
    int64_t cbRead = 0;
    const int rc = file.Read(0, file.Size(), [&st](const unsigned char *p, size_t cb) {
        return 0 == crypto_generichash_update(&st, p, static_cast<unsigned long long>(cb));
    }, &cbRead);
    if (0 != rc || cbRead != file.Size()) {
        errno = EIO;
        return false;
    }
    unsigned char digest[kDigestBytes];
    crypto_generichash_final(&st, digest, sizeof digest);
    sodium_bin2hex(szHex, sizeof szHex, digest, sizeof digest);
    return true;
}

// The record beside a saved copy: the digest of the file its copy writes, read into szHex. 1, 0 when
// there is none, -1 when it cannot be read or is no record of this program's.
int Boot1RecordRead(const char *szRecord, char (&szHex)[kDigestText])
{
    char sz[kDigestText + 2];
    const ssize_t cb = OrbaFileReadSmall(szRecord, sz, sizeof sz, O_NOFOLLOW | O_NONBLOCK);
    if (-1 == cb) {
        return OrbaLookAbsent(errno) ? 0 : -1;
    }
    if (static_cast<ssize_t>(kDigestText) != cb || '\n' != sz[kDigestText - 1]) {
        errno = 0 > cb ? errno : EINVAL;
        return -1;
    }
    sz[kDigestText - 1] = '\0';
    memcpy(szHex, sz, kDigestText);
    return 1;
}

// The record of the copy in place that is to write szFile, made to last before the copy begins.
bool Boot1RecordWrite(const char *szRecord, const char *szFile)
{
    char szHex[kDigestText];
    if (!FileDigest(szFile, szHex)) {
        return false;
    }
    szHex[kDigestText - 1] = '\n';
    return 0 == OrbaAtomicReplace(szRecord, szHex, sizeof szHex, 0600);
}

enum class SavedSettle {
    Settled,      // the file at the name is whole: the saved copy, the patch's file, or what a copy wrote
    PutBack,      // the saved copy is to go back over it
    Unreadable    // the saved copy or its record cannot be read: nothing is written over anything
};

// What a saved copy found before a copy asks for. The file at the name is whole when it is the patch's
// file, what the copy over the saved copy was to write (a removal that failed, or a power loss that
// brought back the saved copy after the copy ended well: putting it back would undo that copy, even
// under a later patch), or the saved copy itself. Else it is cut and the saved copy goes back; one the
// volume cannot read whole is never copied over the file, which cp would cut first.
SavedSettle Boot1SavedSettle(const char *szSaved, const char *szRecord, const char *szPath, const char *szFile)
{
    char szAt[kDigestText];
    char szOther[kDigestText];
    // A file that is not there is none of them; one that cannot be read may be any of them.
    const bool blAt = DeviceDigest(szPath, szAt);
    if (!blAt && ENOENT != errno) {
        ORBA_LOG(LOG_ERR, "fail to read %s [%m]", szPath);
        return SavedSettle::Unreadable;
    }
    if (blAt && FileDigest(szFile, szOther) && 0 == strcmp(szAt, szOther)) {
        return SavedSettle::Settled;
    }
    const int recorded = Boot1RecordRead(szRecord, szOther);
    if (0 > recorded) {
        ORBA_LOG(LOG_ERR, "fail to read %s [%m]", szRecord);
        return SavedSettle::Unreadable;
    }
    if (blAt && 1 == recorded && 0 == strcmp(szAt, szOther)) {
        return SavedSettle::Settled;
    }
    if (!FileDigest(szSaved, szOther)) {
        ORBA_LOG(LOG_ERR, "fail to read the saved copy %s [%m]", szSaved);
        return SavedSettle::Unreadable;
    }
    return blAt && 0 == strcmp(szAt, szOther) ? SavedSettle::Settled : SavedSettle::PutBack;
}

// The saved copy that an earlier copy in place over szPath left, put back before this copy: that copy,
// or its put-back, was cut (killed, a power loss) or failed, the file on the partition may be cut, and
// the saved copy is the only whole old file. It goes back in place, as the put-back does; a file no
// longer at the name is made anew first, so that the put-back is confirmed through a descriptor opened
// before its write, and the new name through its folder opened before it. Until then the copy waits.
bool Boot1SavedPutBack(const char *szSaved, const char *szPath)
{
    ORBA_LOG(LOG_ERR, "%s is left by a copy in place that did not end, putting it back", szSaved);
    UniqueFd dir = OrbaDirOpen(szPath);
    UniqueFd fd{open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    const bool blMade = !fd && ENOENT == errno;
    if (blMade) {
        fd.reset(open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    struct stat st;
    if (!dir || !fd || 0 != fstat(fd.get(), &st)) {
        ORBA_LOG(LOG_ERR, "fail to open %s [%m]", szPath);
        return false;
    }
    // Only a file of its own is written over: one with a second link would change at its other name too.
    if (!S_ISREG(st.st_mode) || 1 != st.st_nlink) {
        ORBA_LOG(LOG_ERR, "%s is no file of its own (mode 0%o, %u links), left as it is", szPath,
                 static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_nlink));
        return false;
    }
    OLIBCEndingSignalsHeld held;
    if (!Boot1PutBack(szSaved, szPath, fd.get(), st)) {
        return false;
    }
    if (blMade && 0 != OrbaDirFsync(dir.get())) {
        ORBA_LOG(LOG_ERR, "fail to put back %s from %s [%m]", szPath, szSaved);
        return false;
    }
    return true;
}

// The patch's file copied over the file itself, as cp does in place, for a file that fits only in the
// room of the old one. The old file is saved first, in szSavedDir on the volume, with the record of
// what the copy writes (szRecord) beside it, both made to last, and put back when the copy fails or the
// device does not take it; the device is asked through a descriptor of the file opened before the copy.
UPDTBoot1Copy Boot1CopyInPlace(const char *szFile, const char *szPath, const struct stat &old, const char *szSavedDir,
                           const char *szSaved, const char *szRecord)
{
    // A folder that could not be looked at (its name cleared) may hold a saved copy that is the only
    // whole old file: no save goes there.
    if ('\0' == szSavedDir[0]) {
        ORBA_LOG(LOG_ERR, "no copy of %s in place: the folder of %s cannot be looked at", szPath, szSaved);
        return UPDTBoot1Copy::Failed;
    }
    struct stat source;  // the mode the file takes
    if (0 != stat(szFile, &source)) {
        ORBA_LOG(LOG_ERR, "fail to look at %s [%m]", szFile);
        return UPDTBoot1Copy::Failed;
    }
    // The folder's name is on the disk too, or a power loss could take the saved copy with it: confirmed
    // through the volume's folder and filesystem, held from before the name is made.
    if (0 != OrbaNameChangeDurably(szSavedDir, [szSavedDir] { return OrbaFixedDirMake(szSavedDir); })) {
        ORBA_LOG(LOG_ERR, "fail to save %s as %s [%m]", szPath, szSaved);
        return UPDTBoot1Copy::Failed;
    }
    // What a save or a record killed before its rename left in the folder goes first, with its room
    // (on a machine booting from eMMC, the memory of /tmp).
    for (const char *szLeft : {szSaved, szRecord}) {
        if (0 < OrbaTempFileLeftoversRemove(szSavedDir, strrchr(szLeft, '/') + 1)) {
            ORBA_LOG(LOG_ERR, "fail to remove the leftover temporaries of %s [%m]", szLeft);
        }
    }
    if (0 != OrbaDurableCopy(szPath, szSaved)) {
        ORBA_LOG(LOG_ERR, "fail to save %s as %s [%m]", szPath, szSaved);
        return UPDTBoot1Copy::Failed;
    }
    if (!Boot1RecordWrite(szRecord, szFile)) {
        ORBA_LOG(LOG_ERR, "fail to record the copy of %s in %s [%m]", szFile, szRecord);
        Boot1SavedRemove(szSaved, szRecord);
        return UPDTBoot1Copy::Failed;
    }
    UniqueFd fd{open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat st;
    if (!fd || 0 != fstat(fd.get(), &st) || st.st_dev != old.st_dev || st.st_ino != old.st_ino) {
        ORBA_LOG(LOG_ERR, "fail to open %s [%m]", szPath);
        return UPDTBoot1Copy::Failed;
    }
    ORBA_LOG(LOG_ERR, "no room for %s beside the file there, replacing it in place", szPath);
    // From here the file on the partition is neither the old one nor the new one until the copy or the
    // put-back is whole; a run killed meanwhile leaves the saved copy, which the next copy of the file
    // puts back first. An ending signal waits for both.
    OLIBCEndingSignalsHeld held;
    char szWhy[64];
    int rc = OLIBCExecl("/bin/cp", kFlagsInPlace, "-af", "--no-preserve=mode", szFile, szPath, nullptr);
    if (0 == rc && 0 != InPlaceModeGive(fd.get(), source)) {
        rc = -1;  // errno from the mode's change
    }
    if (InPlaceConfirmed(rc, szPath, szFile, fd.get(), old, szWhy)) {
        Boot1SavedRemove(szSaved, szRecord);
        return UPDTBoot1Copy::Done;
    }
    ORBA_LOG(LOG_ERR, "fail to copy %s in place [%s], putting back %s", szPath, szWhy, szSaved);
    if (Boot1PutBack(szSaved, szPath, fd.get(), old)) {
        Boot1SavedRemove(szSaved, szRecord);
        return UPDTBoot1Copy::Failed;
    }
    return UPDTBoot1Copy::NotPutBack;
}

}  // namespace

// cp writes through links: one at EFI or EFI/boot would have the boot file written outside the
// partition, as root; one at the file is replaced.
UPDTBoot1Copy UPDTBootPartition1Replace(const char *szFile, const char *szTarget, const char *szVolume)
{
    char szPath[128];
    if (!OrbaPathJoin(szPath, kBootMount, szTarget) || UPDTBootEfiLinked() || !OrbaLinkRemoved(szPath)) {
        return UPDTBoot1Copy::Failed;
    }
    // Temporaries of a try that was killed before its rename go first, with the room they hold.
    char szDir[128];
    snprintf(szDir, sizeof szDir, "%s", szPath);
    *strrchr(szDir, '/') = '\0';
    const char *const szName = strrchr(szPath, '/') + 1;
    if (0 < OrbaTempFileLeftoversRemove(szDir, szName)) {
        ORBA_LOG(LOG_ERR, "fail to remove the leftover temporaries of %s [%m]", szPath);
    }
    const std::string record = std::string(szName) + kRecordSuffix;
    char szSavedDir[512];
    char szSaved[512];
    char szRecord[512];
    if (!OrbaPathJoin(szSavedDir, szVolume, kSavedDir) || !OrbaPathJoin(szSaved, szSavedDir, szName) ||
        !OrbaPathJoin(szRecord, szSavedDir, record.c_str())) {
        ORBA_LOG(LOG_ERR, "fail to name the saved copy of %s on %s", szPath, szVolume);
        return UPDTBoot1Copy::Failed;
    }
    // A saved copy there may be the only whole old file, the one at the name possibly cut: it is
    // settled before anything else is decided on the file, and goes only once the file is whole.
    switch (Boot1SavedLook(szSavedDir, szSaved, szRecord)) {
    case SavedFound::Unseen:
        return UPDTBoot1Copy::SavedUnknown;
    case SavedFound::FolderUnseen:
        // Whatever it holds, no copy in place saves there: the copy beside, which writes nothing on
        // the volume, goes on.
        szSavedDir[0] = '\0';
        break;
    case SavedFound::Saved:
        switch (Boot1SavedSettle(szSaved, szRecord, szPath, szFile)) {
        case SavedSettle::Unreadable:
            ORBA_LOG(LOG_ERR, "nothing written over %s", szPath);
            return UPDTBoot1Copy::SavedUnknown;
        case SavedSettle::PutBack:
            if (!Boot1SavedPutBack(szSaved, szPath)) {
                return UPDTBoot1Copy::NotPutBack;
            }
            break;
        case SavedSettle::Settled:
            break;
        }
        // A saved copy that stays names, with its record, the file at the name now: no other may be
        // written there while it does.
        if (!Boot1SavedRemove(szSaved, szRecord)) {
            ORBA_LOG(LOG_ERR, "the saved copy %s stays, nothing written over %s", szSaved, szPath);
            return UPDTBoot1Copy::Failed;
        }
        break;
    case SavedFound::Marked:
        if (!Boot1MarkCleared(szSaved, szRecord)) {
            ORBA_LOG(LOG_ERR, "the saved copy %s stays, nothing written over %s", szSaved, szPath);
            return UPDTBoot1Copy::Failed;
        }
        break;
    case SavedFound::None:
        break;
    }
    struct stat source;
    struct stat old {};
    const bool blOld = 0 == lstat(szPath, &old);
    // Only a file of its own is copied over: one with a second link would change at its other name too.
    const bool blOwn = blOld && S_ISREG(old.st_mode) && 1 == old.st_nlink;
    unsigned long long cbNeed = 0;
    unsigned long long cbFree = 0;
    unsigned long long cbData = 0;
    unsigned long long cbInPlace = 0;
    unsigned long long cbRoom = 0;
    // Only a file that is not there has no room to give: one that cannot be looked at is no absent one.
    if ((!blOld && ENOENT != errno && ENOTDIR != errno) || 0 != stat(szFile, &source) ||
        !UPDTBootRoomFor(source.st_size, &cbNeed, &cbFree, &cbData) ||
        (blOwn && !UPDTBootRoomInPlaceOf(source.st_size, old, &cbInPlace, &cbRoom))) {
        ORBA_LOG(LOG_ERR, "fail to look at %s and the room for it [%m]", szPath);
        return UPDTBoot1Copy::Failed;
    }
    // Beside whenever the data fits: the copy in place saves the old file on the volume first, and puts
    // it back when it fails. In place only when the data does not fit beside, or its temporary did not.
    if (cbData <= cbFree) {
        bool blNotWritten = false;
        const UPDTBoot1Copy copied = Boot1CopyBeside(szFile, szPath, source, &blNotWritten);
        if (UPDTBoot1Copy::Done == copied || !blNotWritten) {
            return copied;
        }
    }
    if (blOwn && cbInPlace <= cbRoom) {
        return Boot1CopyInPlace(szFile, szPath, old, szSavedDir, szSaved, szRecord);
    }
    const unsigned long long cbOld = static_cast<unsigned long long>(old.st_blocks) * 512;
    ORBA_LOG(LOG_ERR, "no room for %s: %llu bytes needed, %llu free, %llu held by the file there", szPath,
             blOwn ? cbInPlace : cbData, cbFree, cbOld);
    return UPDTBoot1Copy::Failed;
}

