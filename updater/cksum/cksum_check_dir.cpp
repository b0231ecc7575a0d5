#include "updater/cksum/cksum_check_dir.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "core/all_io.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/fixed_name.h"
#include "core/path.h"
#include "core/popen.h"
#include "updater/cksum/cksum_list.h"
#include "updater/cksum/cksum_read_back.h"

static constexpr const char ORBA_UNIT[] = "lib/cksum/cksum_check_dir";

namespace {

// What "cksum -o 3" says of the file, or the fixed text of a file that cksum cannot read, handed to
// put(text, cb), which answers whether it took the text.
template <typename Put>
int CksumText(const char *szPath, const struct stat &st, Put put)
{
    char szText[32];
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISLNK(st.st_mode)) {
        int cb = S_ISLNK(st.st_mode) ? snprintf(szText, sizeof szText, "0 %ld\n", static_cast<long>(st.st_size))
                                     : snprintf(szText, sizeof szText, "0 0\n");
        return put(szText, static_cast<size_t>(cb)) ? CKSUM_OK : CKSUM_ERR_CKSUM;
    }
    FILE *pipe = OLIBCPopen("/usr/bin/cksum", "r", "-o", "3", szPath, static_cast<char *>(nullptr));
    if (nullptr == pipe) {
        return CKSUM_ERR_CKSUM;
    }
    int result = CKSUM_OK;
    char szLine[cksum::kLineSize];
    while (nullptr != fgets(szLine, sizeof(szLine), pipe)) {
        if (CKSUM_OK == result && !put(szLine, strlen(szLine))) {
            result = CKSUM_ERR_WRITE;  // keep reading: the child must not block on a full pipe
        }
    }
    if (0 != OLIBCPclose(pipe) && CKSUM_OK == result) {
        result = CKSUM_ERR_CKSUM;
    }
    return result;
}

// Fills CKSUM_TMP_FILE with the file's cksum text.
int WriteCksumText(const char *szPath, const struct stat &st)
{
    // A fixed name in /tmp: made anew so that nothing planted there is written through, and read back
    // by its name only once it is root's own file that no one else can take away.
    UniqueFd fd{OrbaFixedFileCreate(CKSUM_TMP_FILE)};
    if (!fd) {
        return CKSUM_ERR_CKSUM;
    }
    int result = CksumText(szPath, st, [&fd](const char *p, size_t cb) { return OrbaWriteAll(fd.get(), p, cb); });
    if (0 != fd.Close() && CKSUM_OK == result) {
        result = CKSUM_ERR_WRITE;
    }
    return result;
}

// The same text of what the device holds of the file, into szAnswer (its first cbAnswer - 1 bytes),
// through pipes alone: cksum reads a regular file from a pipe that this process fills from the device
// (cksum itself would read the page cache). No name in /tmp carries it: another user could take such
// a name in the moment it is free, and every verification pass would fail on a good device.
int CksumTextFromDevice(const char *szPath, const struct stat &st, char *szAnswer, size_t cbAnswer)
{
    if (!S_ISREG(st.st_mode)) {
        size_t cbKept = 0;
        szAnswer[0] = '\0';
        return CksumText(szPath, st, [&](const char *p, size_t cb) {
            const size_t cbTake = std::min(cb, cbAnswer - 1 - cbKept);
            memcpy(szAnswer + cbKept, p, cbTake);
            cbKept += cbTake;
            szAnswer[cbKept] = '\0';
            return true;
        });
    }
    OrbaDeviceFile file;
    if (int result = cksum::OpenFromDevice(file, szPath); CKSUM_OK != result) {
        return result;
    }
    static const char *const kCksum[] = {"/usr/bin/cksum", "-o", "3", nullptr};
    return cksum::FeedTool(kCksum, file, szAnswer, cbAnswer);
}

// One data line against its file; CKSUM_OK when the file matches.
int CheckDataLine(const char *szDir, const char *szLine, cksum::Totals &totals, bool blFromDevice)
{
    cksum::DataLine line;
    cksum::ParseDataLine(szLine, line);
    if (!line.blNamed) {
        return CKSUM_ERR_MISMATCH;
    }
    char szPath[256];
    if (!OrbaPathJoin(szPath, szDir, line.szName)) {
        return CKSUM_ERR_MISMATCH;  // a cut name would name another file
    }
    char szRealDir[PATH_MAX];
    char szRealPath[PATH_MAX];
    if (nullptr == realpath(szDir, szRealDir) || nullptr == realpath(szPath, szRealPath)) {
        const char *szErrFile = OLIBCErrorGetFile();
        syslog(LOG_ERR, "%s:%d Failed to get realpath[0x%04X %s:%d]", ORBA_UNIT, __LINE__, OLIBCErrGet(),
               nullptr == szErrFile ? "" : szErrFile, OLIBCErrorGetLine());
        return CKSUM_ERR_MISMATCH;
    }
    // Whole path components: "/tmp/bootmnt2/x" is not inside "/tmp/bootmnt".
    if (!OrbaPathIsInside(szRealPath, szRealDir)) {
        ORBA_LOG(LOG_ERR, "Realpath is not compatible with input path");
        return CKSUM_ERR_MISMATCH;
    }
    if (!line.blComplete) {
        return CKSUM_ERR_MISMATCH;
    }
    struct stat st;
    if (0 != lstat(szPath, &st)) {
        return CKSUM_ERR_LSTAT;
    }
    char szAnswer[cksum::kLineSize] = "";
    int result = blFromDevice ? CksumTextFromDevice(szPath, st, szAnswer, sizeof szAnswer) : WriteCksumText(szPath, st);
    if (CKSUM_OK != result) {
        return result;
    }
    int64_t llPosition = cksum::FieldValue(line.szPosition);
    if (!cksum::Totals::Add(totals.llPositions, llPosition)) {
        return CKSUM_ERR_MISMATCH;
    }
    int64_t llSum = 0;
    int64_t llSize = 0;
    result = blFromDevice ? cksum::QuickSumFromDevice(szPath, &llPosition, &llSum, &llSize)
                          : CksumQuickSum(szPath, &llPosition, &llSum, &llSize);
    if (CKSUM_OK != result) {
        return result;
    }
    if (llSum != cksum::FieldValue(line.szSum) || llSize != cksum::FieldValue(line.szSize)) {
        return CKSUM_ERR_MISMATCH;
    }
    if (!cksum::Totals::Add(totals.llSums, llSum) || !cksum::Totals::Add(totals.llSizes, llSize)) {
        return CKSUM_ERR_MISMATCH;
    }
    return blFromDevice ? cksum::AnswerMatches(szAnswer, line.szCrc, line.szSize)
                        : CksumCompareResult(line.szCrc, line.szSize);
}

int CheckDir(const char *szDir, int blStrict, bool blFromDevice)
{
    if (nullptr == szDir || '\0' == szDir[0]) {
        return CKSUM_ERR_NO_DIR;
    }
    char szList[256];
    if (!OrbaPathJoin(szList, szDir, CKSUM_LIST_NAME)) {
        return CKSUM_ERR_OPEN;
    }
    // Only a regular file is read as the list: the open of a FIFO would wait for a writer that never
    // comes, and a device node (a zero device) would give one endless line.
    UniqueFd fd{open(szList, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    struct stat st;
    if (!fd || 0 != fstat(fd.get(), &st) || !S_ISREG(st.st_mode)) {
        return CKSUM_ERR_OPEN;
    }
    OrbaUniqueMalloc<char> text;  // the list as the device holds it, read from memory
    UniqueFile list;
    if (blFromDevice) {
        // Written out first: a page that is not yet on the device can be neither read from it nor
        // dropped from the cache.
        if (0 != syncfs(fd.get())) {
            ORBA_LOG(LOG_ERR, "Failed to write out %s before reading it back [%m]", szDir);
            return CKSUM_ERR_WRITE;
        }
        OrbaDeviceFile file;
        if (int result = cksum::OpenFromDevice(file, szList, OrbaDeviceFile::Road::Device, true); CKSUM_OK != result) {
            return result;
        }
        if (0 == file.Size()) {
            return CKSUM_ERR_MISMATCH;  // no data line
        }
        text.reset(static_cast<char *>(malloc(static_cast<size_t>(file.Size()))));
        if (!text) {
            return CKSUM_ERR_READ;
        }
        int64_t cbRead = 0;
        int result = cksum::ReadFromDevice(file, 0, file.Size(), [&](const unsigned char *p, size_t cb) {
            memcpy(text.get() + cbRead, p, cb);
            return true;
        }, &cbRead);
        if (CKSUM_OK != result || cbRead != file.Size()) {
            return CKSUM_ERR_READ;
        }
        list.reset(fmemopen(text.get(), static_cast<size_t>(cbRead), "r"));
    } else {
        list = OrbaFdOpen(fd, "r");
    }
    if (!list) {
        return CKSUM_ERR_OPEN;
    }
    cksum::ListReader reader{list.get()};
    cksum::Totals totals;
    bool blPassed = false;
    for (;;) {
        switch (reader.Next()) {
        case cksum::LineKind::End:
            // A list cut short by a failed read would pass on its first lines alone.
            if (reader.Failed()) {
                return CKSUM_ERR_READ;
            }
            return (!blStrict && blPassed) ? CKSUM_OK : CKSUM_ERR_MISMATCH;
        case cksum::LineKind::Empty:
            return CKSUM_ERR_MISMATCH;
        case cksum::LineKind::Header: {
            cksum::HeaderLine header;
            if (!cksum::ParseHeaderLine(reader.Line(), header) || !totals.Matches(header)) {
                return CKSUM_ERR_MISMATCH;
            }
            return blPassed ? CKSUM_OK : CKSUM_ERR_MISMATCH;
        }
        case cksum::LineKind::Data: {
            int result = CheckDataLine(szDir, reader.Line(), totals, blFromDevice);
            if (CKSUM_OK != result) {
                return result;
            }
            blPassed = true;
            if (reader.Failed()) {
                return CKSUM_ERR_READ;
            }
            if (reader.AtEnd()) {
                return blStrict ? CKSUM_ERR_MISMATCH : CKSUM_OK;
            }
            break;
        }
        }
    }
}

}  // namespace

int CksumCheckDirDefault(const char *szDir)
{
    if (nullptr == szDir || '\0' == szDir[0]) {
        return CKSUM_ERR_NO_DIR;
    }
    return CksumCheckDir(szDir, 0);
}

int CksumCheckDirFromDevice(const char *szDir) { return CheckDir(szDir, 0, true); }

int CksumCheckDir(const char *szDir, int blStrict) { return CheckDir(szDir, blStrict, false); }
