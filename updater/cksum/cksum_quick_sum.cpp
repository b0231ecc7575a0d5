/*
 * Computes the quick sum of one file and compares cksum's answer with the list's fields. Both
 * public quick sums run the same QuickSum and differ only in the reader passed in, through the
 * page cache or from the device, so position and pseudo values cannot drift apart between them.
 * CksumCompareResult takes its line from CKSUM_TMP_FILE and leaves the comparison to
 * AnswerMatches, which works on any line held in memory.
 */
#include "updater/cksum/cksum_check_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/all_io.h"
#include "core/fd.h"
#include "updater/cksum/cksum_list.h"
#include "updater/cksum/cksum_read_back.h"

namespace {

// The quick sum's cb bytes at llPosition of the regular file at szPath, into buf.
using QuickBytesReader = int (*)(const char *szPath, int64_t llPosition, unsigned char *buf, size_t cb);

int ReadThroughCache(const char *szPath, int64_t llPosition, unsigned char *buf, size_t cb)
{
    UniqueFd fd{open(szPath, O_RDONLY | O_CLOEXEC)};
    if (!fd) {
        return CKSUM_ERR_OPEN;
    }
    if (static_cast<off_t>(-1) == lseek(fd.get(), static_cast<off_t>(llPosition), SEEK_SET)) {
        return CKSUM_ERR_SEEK;
    }
    // lseek accepts a position past the end of the file, so such a position shows up only here, as
    // a short read.
    ssize_t cbRead = OrbaReadAll(fd.get(), buf, cb);
    return 0 > cbRead || static_cast<size_t>(cbRead) < cb ? CKSUM_ERR_READ : CKSUM_OK;
}

int ReadQuickFromDevice(const char *szPath, int64_t llPosition, unsigned char *buf, size_t cb)
{
    OrbaDeviceFile file;
    if (int result = cksum::OpenFromDevice(file, szPath); CKSUM_OK != result) {
        return result;
    }
    int64_t cbRead = 0;
    int result = cksum::ReadFromDevice(file, llPosition, static_cast<int64_t>(cb), [&](const unsigned char *p, size_t cbPart) {
        memcpy(buf + cbRead, p, cbPart);  // Read never gives more than asked
        return true;
    }, &cbRead);
    // The count is checked besides the code, because a read that ends early need not report an
    // error.
    return CKSUM_OK != result || cbRead < static_cast<int64_t>(cb) ? CKSUM_ERR_READ : CKSUM_OK;
}

int QuickSum(const char *szPath, int64_t *pPosition, int64_t *pSum, int64_t *pSize, QuickBytesReader read)
{
    if (nullptr == szPath || nullptr == pPosition || nullptr == pSum || nullptr == pSize) {
        return CKSUM_ERR_LSTAT;
    }
    struct stat st;
    if (0 != lstat(szPath, &st)) {
        return CKSUM_ERR_LSTAT;
    }
    struct Pseudo {
        int64_t llPosition;
        int64_t llSum;
    };
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
        Pseudo pseudo = S_ISBLK(st.st_mode) ? Pseudo{117, 2552} : S_ISCHR(st.st_mode) ? Pseudo{130, 1814} : Pseudo{51, 1824};
        *pPosition = pseudo.llPosition;
        *pSum = pseudo.llSum;
        *pSize = 0;
        return CKSUM_OK;
    }
    // For a link, lstat gives the length of its target text as the size. Leaving at zero also
    // keeps the modulo below from dividing by zero.
    int64_t llSize = st.st_size;
    if (0 == llSize) {
        *pPosition = 0;
        *pSum = 2767;
        *pSize = 0;
        return CKSUM_OK;
    }
    // The list's field is position plus size: for a file of 10 bytes, 14 means position 4, while 9
    // gives -1 and is refused.
    int64_t llPosition = 0 > *pPosition ? random() % llSize : *pPosition - llSize;
    if (0 > llPosition) {
        return CKSUM_ERR_POSITION;
    }
    // Nothing is read for a link, the position doubles as its sum: target length 5 and field 8
    // give position 3 and sum 3.
    if (S_ISLNK(st.st_mode)) {
        // The link itself is listed, not what it points at.
        *pSize = llSize;
        *pPosition = llPosition;
        *pSum = llPosition;
        return CKSUM_OK;
    }
    // Moves the start back so that four bytes fit. With size 10, position 8 becomes 4; with size
    // 5, position 3 becomes 1; under four bytes it becomes 0. A position moved once stays put when
    // it comes back from the list, so writing and checking sum the same bytes.
    if (llPosition + 3 >= llSize) {
        llPosition = 3 >= llPosition ? (4 > llSize ? 0 : llSize - 4) : llPosition - 4;
    }
    unsigned char buf[4] = {0, 0, 0, 0};
    size_t cbWant = 4 > llSize ? static_cast<size_t>(llSize) : sizeof(buf);
    if (int result = read(szPath, llPosition, buf, cbWant); CKSUM_OK != result) {
        return result;
    }
    *pSize = llSize;
    *pPosition = llPosition;
    *pSum = static_cast<int64_t>(buf[0]) + buf[1] + buf[2] + buf[3];
    return CKSUM_OK;
}

}  // namespace

int CksumQuickSum(const char *szPath, int64_t *pPosition, int64_t *pSum, int64_t *pSize)
{
    return QuickSum(szPath, pPosition, pSum, pSize, ReadThroughCache);
}

int cksum::QuickSumFromDevice(const char *szPath, int64_t *pPosition, int64_t *pSum, int64_t *pSize)
{
    return QuickSum(szPath, pPosition, pSum, pSize, ReadQuickFromDevice);
}

int CksumCompareResult(const char *szCrc, const char *szSize)
{
    if (nullptr == szCrc || nullptr == szSize) {
        return CKSUM_ERR_MISMATCH;
    }
    // The name lies in /tmp, so a symbolic link standing there must make the open fail instead of
    // being followed.
    UniqueFd fd{open(CKSUM_TMP_FILE, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    UniqueFile tmp = OrbaFdOpen(fd, "r");
    if (!tmp) {
        return CKSUM_ERR_OPEN;
    }
    char szLine[cksum::kLineSize];
    if (nullptr == fgets(szLine, sizeof(szLine), tmp.get())) {
        return CKSUM_ERR_MISMATCH;
    }
    return cksum::AnswerMatches(szLine, szCrc, szSize);
}

int cksum::AnswerMatches(const char *szLine, const char *szCrc, const char *szSize)
{
    if ('\n' == szLine[0] || '\0' == szLine[0]) {
        return CKSUM_ERR_MISMATCH;
    }
    // The first line alone, as a line read from a file would be.
    const char *szEnd = strchr(szLine, '\n');
    // NextField counts a newline as a blank. Without this cut, "123\n456" would pass as CRC 123
    // and size 456, taking the size from the second line.
    char szFirstLine[cksum::kLineSize];
    snprintf(szFirstLine, sizeof szFirstLine, "%.*s", nullptr == szEnd ? static_cast<int>(sizeof szFirstLine) - 1
                                                                          : static_cast<int>(szEnd - szLine), szLine);
    char szFirst[cksum::kNumberFieldLimit + 1];
    char szSecond[cksum::kNumberFieldLimit + 1];
    const char *p = szFirstLine;
    if (!cksum::NextField(p, szFirst, cksum::kNumberFieldLimit) ||
        !cksum::NextField(p, szSecond, cksum::kNumberFieldLimit)) {
        return CKSUM_ERR_MISMATCH;
    }
    // Whatever follows the second field, such as a file name, is ignored. Leading zeros count:
    // "007" does not match "7".
    return (0 == strcmp(szFirst, szCrc) && 0 == strcmp(szSecond, szSize)) ? CKSUM_OK : CKSUM_ERR_MISMATCH;
}
