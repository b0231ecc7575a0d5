// updater/cksum/cksum_read_back.h — a listed file's bytes as the device holds them, for the
// verifications that read a partition back after writing it. The page cache can hold other bytes
// than the device: a write the device took and lost stays there, the kernel never drops a page that
// a process keeps mapped, and a new mount of a partition that another mount still holds shares its
// cache. So a file is read with O_DIRECT into an aligned buffer; on a filesystem that refuses O_DIRECT
// it is read through the cache only once none of its pages is left there, and otherwise not at all.
// cksum is fed these bytes on its standard input, so that the tool still computes the CRC, and its
// answer comes back through a pipe: it passes through no name that another user could take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/fd.h"

namespace cksum {

// Direct reads are made this large, at offsets that are multiples of it.
constexpr size_t kReadBackBuffer = 256 * 1024;

// Takes the bytes in file order; false stops the read.
using ReadBackSink = std::function<bool(const unsigned char *p, size_t cb)>;

class DeviceFile {
public:
    // Device: O_DIRECT, and where the filesystem refuses it (EINVAL at the open) an emptied cache.
    // EmptiedCache: the second road alone.
    enum class Road { Device, EmptiedCache };

    // Opens the regular file at szPath (a link only with blFollowLink). CKSUM_OK; CKSUM_ERR_OPEN when
    // it cannot be opened or is no regular file; CKSUM_ERR_READ when it can be read neither way.
    int Open(const char *szPath, Road road = Road::Device, bool blFollowLink = false);

    // The bytes from llOffset up to llOffset + llLength or the end of the file, whichever comes
    // first, to sink; *pcbRead gets how many went there. CKSUM_OK; CKSUM_ERR_READ when a read
    // failed; CKSUM_ERR_WRITE when the sink stopped it.
    int Read(int64_t llOffset, int64_t llLength, const ReadBackSink &sink, int64_t *pcbRead);

    int Fd() const { return fd_.get(); }
    const char *Path() const { return szPath_; }
    int64_t Size() const { return llSize_; }
    bool Direct() const { return blDirect_; }

private:
    int LeftNoPageCached();

    char szPath_[256] = "";
    UniqueFd fd_;
    int64_t llSize_ = 0;
    size_t cbAlign_ = 4096;
    bool blDirect_ = false;
};

// Runs argv (argv[0] the tool's path) with its standard input a pipe filled with the whole file and
// its standard output a pipe read here, and waits for it. Its answer goes to szAnswer, ended by a NUL:
// the first cbAnswer - 1 bytes it printed (the rest is read and dropped). CKSUM_OK; CKSUM_ERR_CKSUM
// when the tool could not be run, did not take every byte, could not be read or did not end with
// status 0; CKSUM_ERR_READ when the file did not read back whole (fewer or more bytes than its size).
int FeedTool(const char *const argv[], DeviceFile &file, char *szAnswer, size_t cbAnswer);

// CksumQuickSum with the four bytes read from the device.
int QuickSumFromDevice(const char *szPath, int64_t *pPosition, int64_t *pSum, int64_t *pSize);

}  // namespace cksum
