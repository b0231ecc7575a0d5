// core/device_read.h — a file's bytes as the device holds them. The page cache can hold other bytes
// than the device: a write the device took and lost stays there (the kernel marks the page clean and
// tells the failure once, to whoever asks first), the kernel never drops a page that a process keeps
// mapped, and a new mount of a partition that another mount still holds shares its cache. So a file is
// read with O_DIRECT into an aligned buffer; on a filesystem that refuses O_DIRECT it is read through
// the cache only once none of its pages is left there, and otherwise not at all. A filesystem that
// keeps its files in memory alone (tmpfs, ramfs) has no device: what its cache holds is what it holds.
//
// This read is the proof that a lasting write reached the device wherever the kernel's report of a
// failed writeback can be missed (core/written_out.h says where): the write check is its early warning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/fd.h"

// Direct reads are made this large, at offsets that are multiples of it.
constexpr size_t kOrbaDeviceReadBuffer = 256 * 1024;

// Takes the bytes in file order; false stops the read.
using OrbaDeviceSink = std::function<bool(const unsigned char *p, size_t cb)>;

class OrbaDeviceFile {
public:
    // Device: O_DIRECT, and where the filesystem refuses it (EINVAL at the open) an emptied cache.
    // EmptiedCache: the second road alone.
    enum class Road { Device, EmptiedCache };

    // Opens the regular file at szPath (a link only with blFollowLink). 0; -1 with errno and the error
    // state: OLIBC_ERR_OPEN when it cannot be opened or is no regular file (EINVAL), OLIBC_ERR_READ
    // when it can be read neither way (EBUSY where pages of it stay in the cache).
    int Open(const char *szPath, Road road = Road::Device, bool blFollowLink = false);

    // The bytes from llOffset up to llOffset + llLength or the end of the file, whichever comes
    // first, to sink; *pcbRead gets how many went there. 0; -1 with errno and the error state:
    // OLIBC_ERR_READ when a read failed, OLIBC_ERR_WRITE (ECANCELED) when the sink stopped it.
    int Read(int64_t llOffset, int64_t llLength, const OrbaDeviceSink &sink, int64_t *pcbRead);

    int Fd() const { return fd_.get(); }
    const char *Path() const { return szPath_; }
    int64_t Size() const { return llSize_; }
    // Read with O_DIRECT; false on the emptied cache's road and for a file kept in memory alone.
    bool Direct() const { return blDirect_; }

private:
    int LeftNoPageCached();

    char szPath_[256] = "";
    UniqueFd fd_;
    int64_t llSize_ = 0;
    size_t cbAlign_ = 4096;
    bool blDirect_ = false;
};

// Whether the regular file at szPath (a link there is not followed), read as the device holds it, is
// byte for byte the regular file at szSource, read as it stands: 0 when it is; -1 with errno and the
// error state otherwise: OLIBC_ERR_OPEN when either cannot be opened, OLIBC_ERR_READ when either cannot
// be read whole, and OLIBC_ERR_READ with EIO when the bytes or the lengths differ. The file at szPath
// is to be written out first (a written-out check of its filesystem): a page still dirty is neither
// on the device nor dropped from the cache.
int OrbaSameOnDevice(const char *szPath, const char *szSource);
