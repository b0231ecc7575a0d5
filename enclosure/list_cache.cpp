#include "enclosure/list_cache.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "core/all_io.h"
#include "core/atomic_file.h"
#include "core/capability.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/flock.h"
#include "core/file.h"
#include "core/guards.h"
#include "core/lock_file.h"
#include "core/sleep.h"
#include "enclosure/enclosure_info.h"
#include "enclosure/folders.h"
#include "enclosure/list_cache_testing.h"
#include "enclosure/list_codec.h"
#include "enclosure/topology.h"

namespace {

// The copy under /var/lib gets the temporary's bytes by a rename of its own, so a link planted at
// its name is replaced, never written through.
bool MultipathCopyWrite()
{
    UniqueFd fd{open(ORBA_ENC_LIST_TMP, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat st{};
    if (!fd || 0 != fstat(fd.get(), &st) || !S_ISREG(st.st_mode)) {
        return false;
    }
    OrbaUniqueMalloc<unsigned char> image{static_cast<unsigned char *>(malloc(ORBA_ENC_LIST_IMAGE_MAX + 1))};
    if (!image) {
        return false;
    }
    ssize_t cb = OrbaReadAll(fd.get(), image.get(), ORBA_ENC_LIST_IMAGE_MAX + 1);
    return 0 <= cb && ORBA_ENC_LIST_IMAGE_MAX >= cb &&
           0 == OrbaAtomicReplace(ORBA_ENC_LIST_MP_COPY, image.get(), static_cast<size_t>(cb), 0644);
}

}  // namespace

constinit ORBA_ENC_LIST_ENUM_FN gpOrbaEncListEnum = ORBAEnclosureEnumByValidLink;

int ORBAEnclosureSerializedListGet(void **ppBlock)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_serialized_list_get";
    if (nullptr == ppBlock) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    ENCLOSURE_LIST *pList = nullptr;
    for (int attempt = 1;; ++attempt) {
        int valid = 1;
        pList = nullptr;
        if (0 > gpOrbaEncListEnum(&pList, &valid)) {
            ORBA_LOG(LOG_ERR, "failed to enum enclosure lists");
            return -1;
        }
        if (nullptr == pList) {
            return -1;
        }
        if (1 != pList->status) {
            break;
        }
        if (10 <= attempt) {
            ORBA_LOG(LOG_ERR, "Enclosure enumernation retry up to limit. Be aware of incompelete information.");
            break;
        }
        ORBAEnclosureListFree(pList);
        ORBA_LOG(LOG_ERR, "Enclosure list not ready yet. Retry after 500ms. Count:%d", attempt);
        OrbaSleepMilliseconds(500);
    }
    int cbImage = -1;
    void *pBlock = nullptr;
    for (int size = 1024; size <= ORBA_ENC_LIST_IMAGE_MAX; size += 1024) {
        pBlock = malloc(size);
        if (nullptr == pBlock) {
            ORBA_LOG(LOG_ERR, "failed to create intra-process memory, %d", errno);
            ORBAEnclosureListFree(pList);
            return -1;
        }
        cbImage = ORBAEnclosureListSerialize(pList, pBlock, size);
        if (0 < cbImage) {
            break;
        }
        free(pBlock);
        pBlock = nullptr;
    }
    ORBAEnclosureListFree(pList);
    if (nullptr == pBlock) {
        ORBA_LOG(LOG_ERR, "serialize too many times, exceed our default limit %d, %d", 10, errno);
        return -1;
    }
    *ppBlock = pBlock;
    return cbImage;
}

int ORBAEnclosureListCacheUpdate()
{
    static constexpr const char ORBA_UNIT[] = "enclosure_list_cache_update";
    if (0 > ORBAEnclosureRunOrbasasFolderCreate()) {
        return -1;
    }
    // One writer at a time, from the open of the temporary to its rename: the temporary is truncated
    // when it is opened, before its own lock could be taken.
    UniqueFd writerLock{OrbaLockFileOpen(ORBA_ENC_LIST_WRITER_LOCK, 0600)};
    OrbaFlockHold writer{writerLock.get(), LOCK_EX};
    if (!writer) {
        ORBA_LOG(LOG_ERR, "Failed to open shared status file, %s", ORBA_ENC_LIST_WRITER_LOCK);
        return -1;
    }
    int result = -1;
    void *pBlock = nullptr;
    int cbBlock = ORBAEnclosureSerializedListGet(&pBlock);
    OrbaUniqueMalloc<void> block{pBlock};
    if (0 > cbBlock) {
        ORBA_LOG(LOG_ERR, "failed to get serialized enclosure list");
    } else if (0 > ORBAEnclosureListPointerToOffset(pBlock, cbBlock)) {
        ORBA_LOG(LOG_ERR, "failed to tranfer list into file format");
    } else {
        // Whatever stands at the temporary's name goes first; the writer lock is held. A link, a FIFO
        // or a folder is no writer's leftover and would block every later update. A leftover file
        // would only be truncated here, and anyone could have opened it, as it is readable by all:
        // a user who holds its lock would hold every later writer for good.
        struct stat st{};
        if (0 == lstat(ORBA_ENC_LIST_TMP, &st) &&
            0 != (S_ISDIR(st.st_mode) ? rmdir(ORBA_ENC_LIST_TMP) : unlink(ORBA_ENC_LIST_TMP))) {
            ORBA_LOG(LOG_ERR, "Failed to remove %s, err=%m", ORBA_ENC_LIST_TMP);
        }
        // Made for root alone, so that no one else can open it before its lock is held; it becomes
        // readable by all once it is whole.
        UniqueFd fd{open(ORBA_ENC_LIST_TMP, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)};
        if (!fd || 0 != fstat(fd.get(), &st) || !S_ISREG(st.st_mode)) {
            ORBA_LOG(LOG_ERR, "Failed to open shared status file, %s", ORBA_ENC_LIST_TMP);
        } else {
            OrbaFlockHold tmpLock{fd.get(), LOCK_EX};
            if (!OrbaWriteAll(fd.get(), pBlock, cbBlock) || 0 != fchmod(fd.get(), 0644)) {
                ORBA_LOG(LOG_ERR, "Failed to write whole enclosure info information, read size:%zd, errno:%d",
                         static_cast<ssize_t>(-1), errno);
                // A cut image must not replace a good cache.
                unlink(ORBA_ENC_LIST_TMP);
            } else {
                result = 0;
            }
        }
    }
    block.reset();
    // Only the image this call wrote whole is published. A temporary found here otherwise is a killed
    // writer's, cut anywhere, or this call's own cut one that could not be removed: either would
    // replace a good cache with an image no reader can use.
    struct stat st{};
    if (0 == result && 0 == lstat(ORBA_ENC_LIST_TMP, &st) && S_ISREG(st.st_mode)) {
        if (1 == OLIBCConfSupportMultipath()) {
            if (0 > ORBAEnclosureVarLibFolderCreate()) {
                ORBA_LOG(LOG_ERR, "ORBAEnclosureVarLibFolderCreate Fail");
            }
            if (!MultipathCopyWrite()) {
                ORBA_LOG(LOG_ERR, "cp failed: Src=%s Dest=%s", ORBA_ENC_LIST_TMP, ORBA_ENC_LIST_MP_COPY);
            }
        }
        if (0 != rename(ORBA_ENC_LIST_TMP, ORBA_ENC_LIST_CACHE)) {
            ORBA_LOG(LOG_ERR, "rename fail");
        }
    }
    return result;
}

int ORBAEnclosureListGetFromFile(ENCLOSURE_LIST **ppList, const char *szPath)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_list_get_from_file";
    if (nullptr == ppList || nullptr == szPath) {
        ORBA_LOG(LOG_ERR, "error parameters %p %p", static_cast<void *>(ppList), static_cast<const void *>(szPath));
        return -1;
    }
    *ppList = nullptr;
    UniqueFd fd{open(szPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    struct stat st{};
    if (!fd || 0 != fstat(fd.get(), &st) || !S_ISREG(st.st_mode)) {
        ORBA_LOG(LOG_ERR, "Failed to stat %s", szPath);
        return -1;
    }
    // One more byte than an image may have tells a too large file from a full one.
    OrbaUniqueMalloc<unsigned char> buffer{static_cast<unsigned char *>(calloc(1, ORBA_ENC_LIST_IMAGE_MAX + 1))};
    if (!buffer) {
        ORBA_LOG(LOG_ERR, "Failed to create memory for enclosure status");
        return -1;
    }
    // The cache stays readable by everyone, so anyone can lock it. Writers rename whole images into
    // place, so a reader waits a little for a writer that still holds the name and then reads anyway:
    // a user's lock must not hang every reader.
    const bool blShared = OrbaFlockTry(fd.get(), LOCK_SH, 20, 50 * 1000);
    ssize_t cbRead = OrbaReadAll(fd.get(), buffer.get(), ORBA_ENC_LIST_IMAGE_MAX + 1);
    if (blShared) {
        const int readErrno = errno;
        flock(fd.get(), LOCK_UN);
        errno = readErrno;
    }
    if (0 > cbRead) {
        ORBA_LOG(LOG_ERR, "Failed to read whole file information, read size:%zd, errno:%d", cbRead, errno);
        return -1;
    }
    ENCLOSURE_LIST *pList = nullptr;
    if (0 != ORBAEnclosureListImageDecode(buffer.get(), static_cast<size_t>(cbRead), &pList)) {
        syslog(LOG_WARNING, "%s:%d ORBASAS: Cache header is not the newest version, not using cache.", ORBA_UNIT,
               __LINE__);
        buffer.reset();
        int valid = 1;
        if (0 > ORBAEnclosureEnumByValidLink(&pList, &valid)) {
            ORBA_LOG(LOG_ERR, "ORBASAS: failed to enum enclosure lists");
            return -1;
        }
    }
    *ppList = pList;
    return 0;
}

int ORBAEnclosureListCacheGet(ENCLOSURE_LIST **ppList)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_list_cache_get";
    struct stat st{};
    if (0 != stat(ORBA_ENC_LIST_CACHE, &st)) {
        ORBAEnclosureListCacheUpdate();
        if (0 != stat(ORBA_ENC_LIST_CACHE, &st)) {
            ORBA_LOG(LOG_ERR, "Failed to stat shared status file.");
            return -1;
        }
    }
    return ORBAEnclosureListGetFromFile(ppList, ORBA_ENC_LIST_CACHE);
}

int ORBAEnclosureListCacheFree(ENCLOSURE_LIST *pList)
{
    ORBAEnclosureListFree(pList);
    return 0;
}

int ORBAEnclosureSnapShotGet(ENCLOSURE_LIST **ppList)
{
    return ORBAEnclosureListGetFromFile(ppList, ORBA_ENC_SNAPSHOT);
}

int ORBAEnclosureSnapShotFree(ENCLOSURE_LIST *pList)
{
    ORBAEnclosureListFree(pList);
    return 0;
}
