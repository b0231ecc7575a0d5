#include "core/device_read.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <syslog.h>
#include <unistd.h>

#include "core/all_io.h"
#include "core/error.h"

static constexpr const char ORBA_UNIT[] = "device_read";

namespace {

constexpr size_t kMinAlign = 4096;

// What the filesystem asks of a direct read of this file: 0 when it would not read it directly
// (the open may still take O_DIRECT and then go through the cache), kMinAlign when it does not say.
size_t DirectAlignment(int fd)
{
    struct statx stx;
    if (0 != statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &stx) || !(stx.stx_mask & STATX_DIOALIGN)) {
        return kMinAlign;
    }
    if (0 == stx.stx_dio_offset_align || 0 == stx.stx_dio_mem_align) {
        return 0;
    }
    return std::max({kMinAlign, static_cast<size_t>(stx.stx_dio_offset_align),
                     static_cast<size_t>(stx.stx_dio_mem_align)});
}

// A filesystem whose files live in memory alone: no device stands behind its cache.
bool KeptInMemory(int fd)
{
    struct statfs sfs;
    return 0 == fstatfs(fd, &sfs) &&
           (TMPFS_MAGIC == static_cast<unsigned long>(sfs.f_type) || RAMFS_MAGIC == static_cast<unsigned long>(sfs.f_type));
}

// Fails with the error state code and errno err.
int Failed(int code, int err, int line)
{
    OLIBCErrSet(code, ORBA_UNIT, line);
    errno = err;
    return -1;
}

}  // namespace

int OrbaDeviceFile::Open(const char *szPath, Road road, bool blFollowLink)
{
    fd_.reset();
    blDirect_ = false;
    llSize_ = 0;
    if (nullptr == szPath || '\0' == szPath[0]) {
        szPath_[0] = '\0';
        return Failed(OLIBC_ERR_OPEN, EINVAL, __LINE__);
    }
    snprintf(szPath_, sizeof szPath_, "%s", szPath);
    // O_NONBLOCK: a FIFO put at the name must not hold the open.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (blFollowLink ? 0 : O_NOFOLLOW);
    int fd = -1;
    int err = EINVAL;
    if (Road::Device == road) {
        fd = open(szPath, flags | O_DIRECT);
        err = errno;
    }
    blDirect_ = 0 <= fd;
    if (0 > fd && EINVAL == err) {
        fd = open(szPath, flags);
        err = errno;
    }
    fd_.reset(fd);
    if (!fd_) {
        return Failed(OLIBC_ERR_OPEN, err, __LINE__);
    }
    struct stat st;
    if (0 != fstat(fd_.get(), &st)) {
        err = errno;
        fd_.reset();
        return Failed(OLIBC_ERR_OPEN, err, __LINE__);
    }
    if (!S_ISREG(st.st_mode)) {
        fd_.reset();
        return Failed(OLIBC_ERR_OPEN, EINVAL, __LINE__);
    }
    llSize_ = st.st_size;
    const bool blInMemory = KeptInMemory(fd_.get());
    if (blDirect_) {
        // A filesystem may take O_DIRECT at the open and still read this file through the cache.
        cbAlign_ = blInMemory ? 0 : DirectAlignment(fd_.get());
        if (0 == cbAlign_ || kOrbaDeviceReadBuffer % cbAlign_ != 0) {
            blDirect_ = false;
            int fl = fcntl(fd_.get(), F_GETFL);
            if (0 > fl || 0 != fcntl(fd_.get(), F_SETFL, fl & ~O_DIRECT)) {
                err = errno;
                ORBA_LOG(LOG_ERR, "Failed to read %s through the cache [%m]", szPath);
                fd_.reset();
                return Failed(OLIBC_ERR_READ, err, __LINE__);
            }
        }
    }
    if (!blDirect_) {
        cbAlign_ = 1;
        if (!blInMemory && 0 != LeftNoPageCached()) {
            err = errno;
            fd_.reset();
            errno = err;
            return -1;
        }
    }
    return 0;
}

// The file's pages are dropped from the cache (only clean ones can go: the caller wrote the
// filesystem out), and a mapping of it, which reads nothing, asks which are still there: a page that
// stayed (mapped by a process, or dirty) would be read in place of the device's bytes.
int OrbaDeviceFile::LeftNoPageCached()
{
    const char *szPath = szPath_;
    if (int rc = posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_DONTNEED); 0 != rc) {
        errno = rc;
        ORBA_LOG(LOG_ERR, "Failed to drop the cached pages of %s [%m]", szPath);
        return Failed(OLIBC_ERR_READ, rc, __LINE__);
    }
    if (0 == llSize_) {
        return 0;
    }
    const long cbPage = sysconf(_SC_PAGESIZE);
    const size_t cbMap = static_cast<size_t>(llSize_);
    void *p = mmap(nullptr, cbMap, PROT_READ, MAP_SHARED, fd_.get(), 0);
    if (MAP_FAILED == p) {
        const int err = errno;
        ORBA_LOG(LOG_ERR, "Failed to map %s [%m]", szPath);
        return Failed(OLIBC_ERR_READ, err, __LINE__);
    }
    const size_t cPages = (cbMap + static_cast<size_t>(cbPage) - 1) / static_cast<size_t>(cbPage);
    OrbaUniqueMalloc<unsigned char> resident{static_cast<unsigned char *>(malloc(cPages))};
    int rc = resident ? mincore(p, cbMap, resident.get()) : -1;
    int saved = resident ? errno : ENOMEM;
    munmap(p, cbMap);
    if (0 != rc) {
        errno = saved;
        ORBA_LOG(LOG_ERR, "Failed to ask which pages of %s are cached [%m]", szPath);
        return Failed(OLIBC_ERR_READ, saved, __LINE__);
    }
    if (std::any_of(resident.get(), resident.get() + cPages, [](unsigned char c) { return 0 != (c & 1); })) {
        ORBA_LOG(LOG_ERR, "%s cannot be read from the device: pages of it stay cached", szPath);
        return Failed(OLIBC_ERR_READ, EBUSY, __LINE__);
    }
    return 0;
}

int OrbaDeviceFile::Read(int64_t llOffset, int64_t llLength, const OrbaDeviceSink &sink, int64_t *pcbRead)
{
    *pcbRead = 0;
    if (!fd_ || 0 > llOffset || 0 > llLength) {
        return Failed(OLIBC_ERR_READ, !fd_ ? EBADF : EINVAL, __LINE__);
    }
    const size_t cbBufferAlign = std::max(cbAlign_, kMinAlign);
    OrbaUniqueMalloc<unsigned char> buf{static_cast<unsigned char *>(aligned_alloc(cbBufferAlign, kOrbaDeviceReadBuffer))};
    if (!buf) {
        return Failed(OLIBC_ERR_OUT_OF_MEMORY, ENOMEM, __LINE__);
    }
    const int64_t llEnd = llLength > INT64_MAX - llOffset ? INT64_MAX : llOffset + llLength;
    // A direct read starts at an aligned offset; the bytes before llOffset are skipped.
    int64_t llAt = llOffset - llOffset % static_cast<int64_t>(cbAlign_);
    while (llAt < llEnd) {
        ssize_t cb = pread(fd_.get(), buf.get(), kOrbaDeviceReadBuffer, static_cast<off_t>(llAt));
        if (0 > cb && EINTR == errno) {
            continue;
        }
        if (0 > cb) {
            const int err = errno;
            ORBA_LOG(LOG_ERR, "Failed to read %s back at %lld [%m]", szPath_, static_cast<long long>(llAt));
            return Failed(OLIBC_ERR_READ, err, __LINE__);
        }
        if (0 == cb) {
            break;
        }
        const int64_t llFrom = std::max(llAt, llOffset);
        const int64_t llTo = std::min(llAt + cb, llEnd);
        if (llFrom < llTo) {
            if (!sink(buf.get() + (llFrom - llAt), static_cast<size_t>(llTo - llFrom))) {
                return Failed(OLIBC_ERR_WRITE, ECANCELED, __LINE__);
            }
            *pcbRead += llTo - llFrom;
        }
        llAt += cb;
        // A direct read that stops short of a whole block has met the end of the file; the next
        // offset could not be read directly anyway.
        if (0 != llAt % static_cast<int64_t>(cbAlign_)) {
            break;
        }
    }
    return 0;
}

int OrbaSameOnDevice(const char *szPath, const char *szSource)
{
    if (nullptr == szSource || '\0' == szSource[0]) {
        return Failed(OLIBC_ERR_OPEN, EINVAL, __LINE__);
    }
    OrbaDeviceFile file;
    if (0 != file.Open(szPath)) {
        const int err = errno;
        ORBA_LOG(LOG_ERR, "Failed to read %s back from the device [%s]", szPath, strerror(err));
        errno = err;
        return -1;
    }
    UniqueFd source{open(szSource, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    struct stat st;
    if (!source || 0 != fstat(source.get(), &st) || !S_ISREG(st.st_mode)) {
        const int err = !source || S_ISREG(st.st_mode) ? errno : EINVAL;
        ORBA_LOG(LOG_ERR, "Failed to open %s to compare %s with it [%s]", szSource, szPath, strerror(err));
        return Failed(OLIBC_ERR_OPEN, err, __LINE__);
    }
    if (st.st_size != file.Size()) {
        ORBA_LOG(LOG_ERR, "%s holds %lld bytes, %s %lld", szPath, static_cast<long long>(file.Size()), szSource,
                 static_cast<long long>(st.st_size));
        return Failed(OLIBC_ERR_READ, EIO, __LINE__);
    }
    // The source is read in small pieces beside the device's buffer: the compare adds no memory of note
    // to a run that already reads its files back. The sink holds one pointer, so that the function
    // object needs no memory of its own: a comparison made where memory runs out fails as a failed read
    // does, never by an exception.
    struct Compared {
        int source;
        unsigned char expected[16 * 1024];
        bool blSourceFailed = false;
        int64_t llDiffer = -1;
        int64_t cbCompared = 0;
    } compared{source.get(), {}};
    Compared *const pCompared = &compared;
    int64_t cbRead = 0;
    const int rc = file.Read(0, INT64_MAX, [pCompared](const unsigned char *p, size_t cb) {
        while (0 < cb) {
            const size_t cbPiece = std::min(cb, sizeof pCompared->expected);
            const ssize_t cbSource = OrbaReadAll(pCompared->source, pCompared->expected, cbPiece);
            if (0 > cbSource) {
                pCompared->blSourceFailed = true;
                return false;
            }
            if (static_cast<size_t>(cbSource) != cbPiece || 0 != memcmp(p, pCompared->expected, cbPiece)) {
                pCompared->llDiffer = pCompared->cbCompared;
                return false;
            }
            pCompared->cbCompared += static_cast<int64_t>(cbPiece);
            p += cbPiece;
            cb -= cbPiece;
        }
        return true;
    }, &cbRead);
    const bool blSourceFailed = compared.blSourceFailed;
    const int64_t llDiffer = compared.llDiffer;
    if (blSourceFailed) {
        const int err = errno;
        ORBA_LOG(LOG_ERR, "Failed to read %s to compare %s with it [%s]", szSource, szPath, strerror(err));
        return Failed(OLIBC_ERR_READ, err, __LINE__);
    }
    if (0 <= llDiffer) {
        ORBA_LOG(LOG_ERR, "%s as the device holds it is not %s: they differ within the %lld bytes from %lld", szPath,
                 szSource, static_cast<long long>(sizeof compared.expected), static_cast<long long>(llDiffer));
        return Failed(OLIBC_ERR_READ, EIO, __LINE__);
    }
    if (0 != rc) {
        return -1;  // the read's own failure, logged there
    }
    // Both whole: the device gave every byte, and the source has none beyond them.
    unsigned char more = 0;
    const ssize_t cbMore = OrbaReadAll(source.get(), &more, 1);
    if (cbRead != file.Size() || 0 != cbMore) {
        ORBA_LOG(LOG_ERR, "%lld of the %lld bytes of %s read back against %s", static_cast<long long>(cbRead),
                 static_cast<long long>(file.Size()), szPath, szSource);
        return Failed(OLIBC_ERR_READ, 0 > cbMore ? errno : EIO, __LINE__);
    }
    return 0;
}
