/*
 * Makes a private copy of a configuration image and writes one expander's SAS address and module
 * serial over the defaults in it. Prepare runs Create, which takes the lock and copies the file,
 * then Individualize, which patches the copy at path_ through the two file functions. Each patch
 * also shifts one checksum byte by the change in the byte sum. The lock and the copy belong
 * together: both stay after a successful Prepare, and Remove drops both.
 */
#include "enclosure/fw_image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "core/all_io.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/flock.h"
#include "core/lock_file.h"
#include "enclosure/folders.h"
#include "enclosure/list_cache.h"
#include "enclosure/module_sn.h"

namespace {

// The largest configuration image copied: a download takes less than 8 MiB.
constexpr size_t kImageMax = 8 * 1024 * 1024 - 1;
// Individualize makes these tries one after another, without a pause.
constexpr int kModuleSnTries = 10;
// The copies' lock: the first attempt and one every 100 ms after it, for ten minutes, longer than one
// expander's two downloads take.
constexpr long long kCopyLockTries = 6001;
constexpr uint64_t kCopyLockPauseUs = 100 * 1000;

// The high 32-bit word comes first, but each word is stored lowest byte first: 0x1122334455667788
// becomes 44 33 22 11 88 77 66 55.
void StoredAddress(unsigned long long address, unsigned char (&out)[8])
{
    const unsigned long long words[2] = {address >> 32, address & 0xffffffffULL};
    for (int w = 0; w < 2; ++w) {
        for (int b = 0; b < 4; ++b) {
            out[w * 4 + b] = static_cast<unsigned char>(words[w] >> (8 * b));
        }
    }
}

unsigned ByteSum(const unsigned char *p, size_t cb)
{
    unsigned sum = 0;
    for (size_t i = 0; i < cb; ++i) {
        sum += p[i];
    }
    return sum;
}

// The image opened read-write, when it is a regular file of its own name.
UniqueFd ImageOpen(const char *szPath)
{
    // O_NOFOLLOW refuses a link as the last part of the path, and O_NONBLOCK keeps the open from
    // waiting on a special file, which the fstat check then turns away.
    UniqueFd fd{open(szPath, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat st{};
    if (fd && (0 != fstat(fd.get(), &st) || !S_ISREG(st.st_mode))) {
        errno = EINVAL;
        fd.reset();
    }
    return fd;
}

// A short write counts as a failure and is not continued. The file offset does not move.
bool WriteAt(int fd, const void *buf, size_t cb, off_t at)
{
    return static_cast<ssize_t>(cb) == pwrite(fd, buf, cb, at);
}

// A name under a fixed folder made anew by this process: whatever stands there (a leftover copy, a
// link, a FIFO) goes first, and the new file is created exclusively, never through a link.
UniqueFd ExclusiveCreate(const char *szPath)
{
    // The first pass may find the name taken and clear it, the second creates the file. If the
    // name is taken again in between, the caller gets an empty descriptor instead of an endless
    // loop.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueFd fd{open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)};
        if (fd || EEXIST != errno) {
            return fd;
        }
        struct stat st{};
        // A failed lstat does not end the attempt, since the name may have just vanished. rmdir
        // takes an empty folder only, so one with content makes the creation fail.
        if (0 == lstat(szPath, &st) && 0 != (S_ISDIR(st.st_mode) ? rmdir(szPath) : unlink(szPath))) {
            return UniqueFd{};
        }
    }
    return UniqueFd{};
}

}  // namespace

// Patches each copy of the default address that starts on an 8-byte boundary within the first
// ORBA_LSI_PATCH_WINDOW bytes; finding none is a failure. An error midway leaves earlier copies
// patched, so after -1 the file must be thrown away.
int ORBAFirmwareFileLsiSasAddrModify(unsigned long long defaultAddress, unsigned long long newAddress,
                                     const char *szPath)
{
    static constexpr const char ORBA_UNIT[] = "firmware_file_lsi_sas_addr_modify";
    if (nullptr == szPath) {
        ORBA_LOG(LOG_ERR, "Bad Parameter");
        return -1;
    }
    unsigned char pattern[8];
    unsigned char replacement[8];
    StoredAddress(defaultAddress, pattern);
    StoredAddress(newAddress, replacement);
    // The change in the byte sum, modulo 256. If the sum falls from 0x10 to 0x0c, delta is 0xfc,
    // and a checksum byte of 0x20 becomes 0x1c.
    const unsigned delta = (ByteSum(replacement, 8) - ByteSum(pattern, 8)) & 0xff;

    UniqueFd fd = ImageOpen(szPath);
    if (!fd) {
        ORBA_LOG(LOG_ERR, "Failed to open file %s.\n", szPath);
        return -1;
    }
    unsigned char image[ORBA_LSI_PATCH_WINDOW];
    ssize_t cbRead = OrbaReadAll(fd.get(), image, sizeof image);
    if (0 >= cbRead) {
        return -1;
    }
    const size_t n = static_cast<size_t>(cbRead);
    // The copies are found in the image as read; patching one never makes or hides another.
    size_t offsets[ORBA_LSI_PATCH_WINDOW / 8];
    size_t nCopies = 0;
    for (size_t p = 0; p + 8 <= n; p += 8) {
        if (0 == memcmp(image + p, pattern, 8)) {
            offsets[nCopies++] = p;
        }
    }
    // The checksum byte lies 7 bytes before its copy. Offsets are multiples of 8 in rising order,
    // so 0 is the one case without room, and it can only come first; a copy at 8 has its byte at
    // 1. Testing before the first write leaves the file unchanged.
    if (0 < nCopies && 0 == offsets[0]) {
        ORBA_LOG(LOG_ERR, "Default SAS address at offset 0 of %s has no checksum byte", szPath);
        return -1;
    }
    for (size_t i = 0; i < nCopies; ++i) {
        const size_t p = offsets[i];
        unsigned char cksum = 0;
        if (!WriteAt(fd.get(), replacement, 8, static_cast<off_t>(p)) ||
            1 != pread(fd.get(), &cksum, 1, static_cast<off_t>(p - 7))) {
            return -1;
        }
        cksum = static_cast<unsigned char>(cksum + delta);
        unsigned char back[8];
        if (!WriteAt(fd.get(), &cksum, 1, static_cast<off_t>(p - 7)) ||
            8 != pread(fd.get(), back, 8, static_cast<off_t>(p))) {
            return -1;
        }
        unsigned long long value = 0;
        // The eight bytes are joined as one little-endian number for the log, so the two words
        // appear swapped: 0x1122334455667788 is logged as 5566778811223344.
        for (int b = 7; b >= 0; --b) {
            value = value << 8 | back[b];
        }
        ORBA_LOG(LOG_ERR, "pattern become %llx, cksum:%x @ %d\n", value, cksum, static_cast<int>(p));
    }
    return 0 < nCopies ? 0 : -1;
}

// Replaces the first match of the default serial, at whatever byte offset it starts, unlike the
// address patch with its 8-byte steps and many copies.
int ORBAFirmwareFileLsiSNModify(const char *szDefault, const char *szNew, const char *szPath)
{
    static constexpr const char ORBA_UNIT[] = "firmware_file_lsi_sn_modify";
    if (nullptr == szDefault || nullptr == szNew || nullptr == szPath) {
        ORBA_LOG(LOG_ERR, "Bad Parameter");
        return -1;
    }
    // The new serial overwrites the old one in place, so both must have exactly this length;
    // another would spill into the bytes behind or leave part of the default.
    if (ORBA_LSI_MODULE_SN_LEN != strlen(szDefault) || ORBA_LSI_MODULE_SN_LEN != strlen(szNew)) {
        ORBA_LOG(LOG_ERR, "Incorrect SN length");
        return -1;
    }
    const auto *pDefault = reinterpret_cast<const unsigned char *>(szDefault);
    const auto *pNew = reinterpret_cast<const unsigned char *>(szNew);
    const unsigned delta =
        (ByteSum(pNew, ORBA_LSI_MODULE_SN_LEN) - ByteSum(pDefault, ORBA_LSI_MODULE_SN_LEN)) & 0xff;

    UniqueFd fd = ImageOpen(szPath);
    if (!fd) {
        ORBA_LOG(LOG_ERR, "Failed to open file %s.\n", szPath);
        return -1;
    }
    unsigned char image[ORBA_LSI_PATCH_WINDOW];
    ssize_t cbRead = OrbaReadAll(fd.get(), image, sizeof image);
    if (0 > cbRead) {
        ORBA_LOG(LOG_ERR, "Fail to read from %s.\n", szPath);
        return -1;
    }
    const size_t n = static_cast<size_t>(cbRead);
    // n stands for "not found": a match has to end within the n bytes read, so it cannot start
    // there. An empty file ends up here too.
    size_t at = n;
    for (size_t i = 0; i + ORBA_LSI_MODULE_SN_LEN <= n; ++i) {
        if (0 == memcmp(image + i, pDefault, ORBA_LSI_MODULE_SN_LEN)) {
            at = i;
            break;
        }
    }
    if (n == at) {
        ORBA_LOG(LOG_ERR, "Can't find default SN in %s.\n", szPath);
        return -1;
    }
    // Its checksum byte would lie before the file: the serial is left as it was.
    if (11 > at) {
        ORBA_LOG(LOG_ERR, "lseek checksum position fail");
        return -1;
    }
    // The serial goes in before its checksum byte, 11 bytes ahead of it. A failure between the two
    // leaves them out of step, and the -1 makes Prepare remove the copy.
    if (!WriteAt(fd.get(), pNew, ORBA_LSI_MODULE_SN_LEN, static_cast<off_t>(at))) {
        ORBA_LOG(LOG_ERR, "write new SN fail");
        return -1;
    }
    unsigned char cksum = 0;
    if (1 != pread(fd.get(), &cksum, 1, static_cast<off_t>(at - 11))) {
        ORBA_LOG(LOG_ERR, "read check sum fail");
        return -1;
    }
    cksum = static_cast<unsigned char>(cksum + delta);
    if (!WriteAt(fd.get(), &cksum, 1, static_cast<off_t>(at - 11))) {
        ORBA_LOG(LOG_ERR, "write new checksum fail");
        return -1;
    }
    return 0;
}

// The address in hex starts the file name, so expanders with different addresses get different
// copies: 0x5001 gives "5001_" and the image name. When the path does not fit, szBuf is left
// empty, not cut short.
bool ORBAEnclosureConfigCopyPath(unsigned long long address, char *szBuf, size_t cbBuf)
{
    if (nullptr == szBuf || 0 == cbBuf) {
        return false;
    }
    int cb = snprintf(szBuf, cbBuf, "%s%llx_%s", ORBA_RUN_ORBASAS_DIR, address, ORBA_ENC_CONFIG_IMAGE);
    if (0 > cb || static_cast<size_t>(cb) >= cbBuf) {
        szBuf[0] = '\0';
        return false;
    }
    return true;
}

// Expanders listed here take the image unchanged. An id that is not listed gets the patches, so
// its image must hold both the default address and the default serial, or Individualize fails.
int ORBAEnclosureExpanderConfigIsShared(int expanderId)
{
    switch (expanderId) {
    case ORBA_EXPANDER_ID_PN2859_SLAVE1:
    case ORBA_EXPANDER_ID_PN2859_SLAVE2:
    case ORBA_EXPANDER_ID_PN2859_SLAVE3:
    case ORBA_EXPANDER_ID_QK2968sas_SLAVE1:
    case ORBA_EXPANDER_ID_QK2968sas_SLAVE2:
    case ORBA_EXPANDER_ID_QK2968sas_SLAVE3:
        return 1;
    default:
        return 0;
    }
}

// The file goes before the lock. In the other order, a waiting process could create its copy under
// the same name and lose it to this unlink. Calling this on an empty object does nothing.
void OrbaEncConfigCopy::Remove()
{
    if ('\0' != path_[0]) {
        unlink(path_);
        path_[0] = '\0';
    }
    lock_.reset();
}

// On success path_ is set and the lock is held. Some failures return with the lock still held, so
// the caller must follow a false with Remove, as Prepare does.
bool OrbaEncConfigCopy::Create(unsigned long long address, const char *szImage)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_firmware_auto_update_all";
    Remove();
    char szCopy[sizeof path_];
    if (nullptr == szImage || !ORBAEnclosureConfigCopyPath(address, szCopy, sizeof szCopy) ||
        0 > ORBAEnclosureRunOrbasasFolderCreate()) {
        ORBA_LOG(LOG_ERR, "Failed to copy config binary to %s", ORBA_RUN_ORBASAS_DIR);
        return false;
    }
    // The lock comes before any work on the copy because ExclusiveCreate deletes whatever has that
    // name, which could be a copy another process is still sending.
    lock_.reset(OrbaLockFileOpen(ORBA_ENC_CONFIG_COPY_LOCK, 0600));
    if (!lock_ || !OrbaFlockTry(lock_.get(), LOCK_EX, kCopyLockTries, kCopyLockPauseUs)) {
        ORBA_LOG(LOG_ERR, "Failed to copy config binary to %s", ORBA_RUN_ORBASAS_DIR);
        lock_.reset();
        return false;
    }
    UniqueFd in{open(szImage, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    struct stat st{};
    if (!in || 0 != fstat(in.get(), &st) || !S_ISREG(st.st_mode)) {
        ORBA_LOG(LOG_ERR, "Failed to copy config binary to %s", ORBA_RUN_ORBASAS_DIR);
        return false;
    }
    // There is room for one byte over the limit, so that a file of exactly kImageMax bytes can be
    // told from a larger one. A failed allocation becomes -1 and takes the same error path.
    std::unique_ptr<unsigned char[]> image{new (std::nothrow) unsigned char[kImageMax + 1]};
    ssize_t cb = image ? OrbaReadAll(in.get(), image.get(), kImageMax + 1) : -1;
    if (0 > cb || static_cast<ssize_t>(kImageMax) < cb) {
        ORBA_LOG(LOG_ERR, "Failed to copy config binary to %s", ORBA_RUN_ORBASAS_DIR);
        return false;
    }
    UniqueFd out = ExclusiveCreate(szCopy);
    if (!out) {
        ORBA_LOG(LOG_ERR, "Failed to copy config binary to %s", ORBA_RUN_ORBASAS_DIR);
        return false;
    }
    // path_ is filled once the file exists and is this object's own, so Remove cannot delete a
    // file that Create did not make.
    snprintf(path_, sizeof path_, "%s", szCopy);
    // Close is checked because a write error may show up only there.
    if (!OrbaWriteAll(out.get(), image.get(), static_cast<size_t>(cb)) || 0 != out.Close()) {
        ORBA_LOG(LOG_ERR, "Failed to copy config binary to %s", ORBA_RUN_ORBASAS_DIR);
        Remove();
        return false;
    }
    return true;
}

// Needs a successful Create first. The address is patched before the serial, and a failure can
// leave the copy half patched.
bool OrbaEncConfigCopy::Individualize(const EXPANDER_INFO_LIST *pExp)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_firmware_auto_update_all";
    if (nullptr == pExp || '\0' == path_[0]) {
        ORBA_LOG(LOG_ERR, "Bad Parameter");
        return false;
    }
    if (ORBAEnclosureExpanderConfigIsShared(pExp->expanderID)) {
        ORBA_LOG(LOG_ERR, "%s no need to modify binary", pExp->szModelName);
        return true;
    }
    if (0 > ORBAFirmwareFileLsiSasAddrModify(ORBA_LSI_DEFAULT_SAS_ADDRESS, pExp->address, path_)) {
        ORBA_LOG(LOG_ERR, "Failed to Modify the SAS address");
        return false;
    }
    char szSerial[64] = "";
    bool blSerial = false;
    // Stops at the first successful read. A serial of the wrong length is not read again; the
    // patch below rejects it.
    for (int attempt = 0; attempt < kModuleSnTries && !blSerial; ++attempt) {
        blSerial = 0 == ORBAEnclosureExpanderModuleSNGet(pExp->szExpanderDevNode, szSerial, sizeof szSerial);
    }
    if (!blSerial) {
        ORBA_LOG(LOG_ERR, "Failed to get module SN of %llx", pExp->address);
        return false;
    }
    if (0 > ORBAFirmwareFileLsiSNModify(ORBA_LSI_DEFAULT_MODULE_SN, szSerial, path_)) {
        ORBA_LOG(LOG_ERR, "Failed to Modify the SN");
        return false;
    }
    return true;
}

// After true, the caller must keep this object until the download has ended, since the copy and
// the lock live with it. After false, neither is left.
bool OrbaEncConfigCopy::Prepare(const EXPANDER_INFO_LIST *pExp, const char *szImage)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_firmware_auto_update_all";
    if (nullptr == pExp || nullptr == szImage) {
        ORBA_LOG(LOG_ERR, "Bad Parameter");
        return false;
    }
    if (!Create(pExp->address, szImage) || !Individualize(pExp)) {
        ORBA_LOG(LOG_ERR, "Failed to prepare individual config binary of %llx", pExp->address);
        Remove();
        return false;
    }
    return true;
}
