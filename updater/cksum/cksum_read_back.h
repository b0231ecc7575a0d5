// updater/cksum/cksum_read_back.h — a listed file's bytes as the device holds them, for the
// verifications that read a partition back after writing it: the core's device read
// (core/device_read.h) with the verification's codes. cksum is fed these bytes on its standard input,
// so that the tool still computes the CRC, and its answer comes back through a pipe: it passes through
// no name that another user could take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/device_read.h"

namespace cksum {

// Direct reads are made this large, at offsets that are multiples of it.
constexpr size_t kReadBackBuffer = kOrbaDeviceReadBuffer;

// OrbaDeviceFile::Open with the verification's codes: CKSUM_OK; CKSUM_ERR_OPEN when the file cannot
// be opened or is no regular file; CKSUM_ERR_READ when it can be read neither way.
int OpenFromDevice(OrbaDeviceFile &file, const char *szPath,
                   OrbaDeviceFile::Road road = OrbaDeviceFile::Road::Device, bool blFollowLink = false);

// OrbaDeviceFile::Read with the verification's codes: CKSUM_OK; CKSUM_ERR_READ when a read failed;
// CKSUM_ERR_WRITE when the sink stopped it.
int ReadFromDevice(OrbaDeviceFile &file, int64_t llOffset, int64_t llLength, const OrbaDeviceSink &sink,
                   int64_t *pcbRead);

// Runs argv (argv[0] the tool's path) with its standard input a pipe filled with the whole file and
// its standard output a pipe read here, and waits for it. Its answer goes to szAnswer, ended by a NUL:
// the first cbAnswer - 1 bytes it printed (the rest is read and dropped). CKSUM_OK; CKSUM_ERR_CKSUM
// when the tool could not be run, did not take every byte, could not be read or did not end with
// status 0; CKSUM_ERR_READ when the file did not read back whole (fewer or more bytes than its size).
int FeedTool(const char *const argv[], OrbaDeviceFile &file, char *szAnswer, size_t cbAnswer);

// CksumQuickSum with the four bytes read from the device.
int QuickSumFromDevice(const char *szPath, int64_t *pPosition, int64_t *pSum, int64_t *pSize);

}  // namespace cksum
