/*
 * Plans, backs up, rewrites and restores the flash partitions of an MTD device. The partition list
 * is parsed into a name table, an init step then fills each row of the part table with device,
 * size, image blocks and whether its content differs from the patch's image, and later steps act
 * on those rows. The tables, erase block size, progress counters and repartition flag are globals,
 * so order counts: the name table before UPDTInitPatchInfo, and UPDTMSysInitPatchInfo before
 * UPDTMSysFormat, UPDTMSysDoPatch or UPDTMSysRollBack. The backup must be taken before the first
 * write, since the rollback reads its files.
 */
#include "updater/flash_partition.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "core/all_io.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/fixed_name.h"
#include "core/popen.h"
#include "core/proc.h"
#include "hardware/system/platform.h"
#include "updater/output.h"
#include "updater/updater.h"
#include "updater/updater_run.h"

static constexpr const char ORBA_UNIT[] = "flash_partition";

UPDT_MTD_NAME grgUpdtMtdName[UPDT_MTD_NAME_MAX];
int gcUpdtMtdName = 0;
UPDT_MTD_PART grgUpdtMtdPart[UPDT_MTD_PART_MAX];
int gcUpdtMtdPart = 0;
// Zero until one of the two init functions has read the device; UPDTMSysFormat refuses to run
// while it is, because it divides by this value.
uint32_t guUpdtEraseBlock = 0;
uint32_t guUpdtFlashSize = 0;
// Restarted together by ProgressTotalSet at the end of an init; ProgressAdd moves the first
// towards the second.
uint64_t gullUpdtBytesDone = 0;
uint64_t gullUpdtBytesTotal = 0;
// Set when the borders between partitions must move. UPDTMSysDoPatch then formats first and writes
// each row, matching images included.
int gblUpdtMtdRepartition = 0;
// The layout found on the device before the patch, taken by UPDTMSysInitPatchInfo. The rollback
// returns to it and uses its count to tell which rows have an old content to restore.
ORBA_MSYS_LAYOUT gUpdtMSysLayoutOld = {};

namespace {

// Partitions that carry no patch image and lend no blocks to a neighbour. The names are compared
// without regard to case.
const char *const kReserved[] = {"vendor", "RedBoot Config", UPDT_MTD_FIS_DIRECTORY};

// dd runs from an argument vector in the patch directory, so patch-relative image names work and no
// volume or partition name ever reaches a shell.
int Dd(const std::string &source, const std::string &target, int flags)
{
    const std::string in = "if=" + source;
    const std::string out = "of=" + target;
    return OLIBCExecl("/bin/dd", OLIBC_PROC_FLAGS_KEEP_DIR | flags, in.c_str(), out.c_str(), UPDT_MTD_DD_BLOCK,
                      nullptr);
}

// A flash partition cut half way holds no firmware at all: a signal to the run waits for dd's end.
int DdOntoFlash(const std::string &source, int nIndex)
{
    return Dd(source, "/dev/mtd" + std::to_string(nIndex), OLIBC_PROC_MUST_FINISH);
}

std::string BackupDir()
{
    return std::string(UPDTRunContext()->szUpdVolume) + "/" UPDT_MTD_BACKUP_DIR;
}

std::string BackupPath(const char *szName)
{
    return BackupDir() + "/mtd_" + szName;
}

bool Geometry(const char *szDevice, mtd_info_user *pInfo)
{
    // An erase size of 0 counts as a failure because the callers divide by it.
    return 0 == ORBAMTDGetDeviceInfo(szDevice, pInfo, sizeof(*pInfo)) && 0 != pInfo->erasesize;
}

// Maps the bytes done onto 60 to 100 percent: with 50 of 200 bytes done it reports 60 + 50 * 40 /
// 200 = 70.
void ProgressAdd(uint64_t cb)
{
    gullUpdtBytesDone += cb;
    // Nothing to write means a total of 0, which must not reach the division below.
    if (0 == gullUpdtBytesTotal) {
        return;
    }
    // Copying and verifying both add their bytes here, so the sum can pass the total; the clamp
    // keeps the report at 100 or less.
    const uint64_t done = std::min(gullUpdtBytesDone, gullUpdtBytesTotal);
    UPDTProgressSet('P', static_cast<int>(60 + done * 40 / gullUpdtBytesTotal));
}

// Takes the caller's line so that the log points at the read that failed. Callers pass errno for a
// read error and EIO for a file that merely ended at the wrong length.
void ShortRead(int line, const char *szFile, int64_t llGot, int64_t llExpected, int err)
{
    syslog(LOG_ERR, "%s:%d(%s) read file [%s] only %ld bytes, %ld bytes needed: (%d) %s.", ORBA_UNIT, line,
           __func__, szFile, static_cast<long>(llGot), static_cast<long>(llExpected), err, strerror(err));
}

// The first uImageLen bytes of the partition, padded with 0xFF where the partition is shorter, in
// the fixed scratch file, made anew by this process whatever stood at the name.
bool ImageBufferFill(const char *szDevice, uint32_t uImageLen)
{
    UniqueFd out(OrbaFixedFileCreate(UPDT_MTD_IMAGE_BUFFER));
    UniqueFd in(open(szDevice, O_RDONLY | O_CLOEXEC));
    if (!out || !in) {
        ORBA_LOG(LOG_ERR, "Failed to open %s for %s [%m]", UPDT_MTD_IMAGE_BUFFER, szDevice);
        return false;
    }
    std::vector<char> buf(64 * 1024);
    uint32_t left = uImageLen;
    bool padding = false;
    while (0 < left) {
        // The last round asks for just the remainder, so bytes of the partition beyond the image's
        // length never enter the comparison.
        const size_t want = std::min<size_t>(left, buf.size());
        ssize_t got = 0;
        if (!padding) {
            got = OrbaReadAll(in.get(), buf.data(), want);
            if (0 > got) {
                ORBA_LOG(LOG_ERR, "Failed to read %s [%m]", szDevice);
                return false;
            }
        }
        // A short read marks the partition's end; from then on nothing is read and whole chunks
        // are filler. For a 100 KiB image and an 80 KiB partition, the second round wants 36 KiB,
        // gets 16 and fills 20 with 0xFF, the value erased flash reads as.
        if (static_cast<size_t>(got) < want) {
            memset(buf.data() + got, 0xFF, want - got);
            padding = true;
        }
        if (!OrbaWriteAll(out.get(), buf.data(), want)) {
            ORBA_LOG(LOG_ERR, "Failed to write %s [%m]", UPDT_MTD_IMAGE_BUFFER);
            return false;
        }
        left -= want;
    }
    return 0 == out.Close();
}

// Whether the partition already holds the image: the cksum of its content padded to the image's
// length equals the image's.
bool PartitionHoldsImage(const UPDT_MTD_PART &row)
{
    char szImageSum[32], szImageSize[32], szPartSum[32], szPartSize[32];
    // A checksum that cannot be had gives false, here and below, so doubt leads to a rewrite and
    // not to a skipped partition.
    if (0 != UPDTFileCksum(row.szFile, szImageSum, sizeof(szImageSum), szImageSize, sizeof(szImageSize))) {
        return false;
    }
    // Both sums and sizes come from UPDTFileCksum, which prints them in one format, so comparing
    // the strings compares the numbers.
    bool same = ImageBufferFill(row.szDevice, row.uImageLen) &&
                0 == UPDTFileCksum(UPDT_MTD_IMAGE_BUFFER, szPartSum, sizeof(szPartSum), szPartSize, sizeof(szPartSize)) &&
                0 == strcmp(szImageSum, szPartSum) && 0 == strcmp(szImageSize, szPartSize);
    // The scratch file goes whether or not the comparison worked; it can be as large as the image.
    unlink(UPDT_MTD_IMAGE_BUFFER);
    return same;
}

// The image's length and blocks, from the file in the patch. False for a missing or over-long file,
// or one of more blocks than a row counts (a flash that claims tiny erase blocks).
bool ImageSize(UPDT_MTD_PART *pRow, uint32_t uEraseBlock)
{
    struct stat st {};
    // The length must fit the row's 32-bit field, and a folder or device at the name is refused
    // because its size says nothing about an image.
    if (0 != stat(pRow->szFile, &st) || !S_ISREG(st.st_mode) || UINT32_MAX < static_cast<uint64_t>(st.st_size)) {
        ORBA_LOG(LOG_ERR, "Failed to get size of %s [%m]", pRow->szFile);
        return false;
    }
    // Rounds up to whole erase blocks in 64 bits: 131073 bytes with blocks of 131072 give (131073
    // + 131071) / 131072 = 2. An empty file gives 0.
    const uint64_t blocks = (static_cast<uint64_t>(st.st_size) + uEraseBlock - 1) / uEraseBlock;
    if (INT_MAX < blocks) {
        ORBA_LOG(LOG_ERR, "%s is too large for erase blocks of %u bytes", pRow->szFile, uEraseBlock);
        return false;
    }
    pRow->uImageLen = static_cast<uint32_t>(st.st_size);
    pRow->nBlocks = static_cast<int>(blocks);
    return true;
}

void NeedUpdateDecide(UPDT_MTD_PART *pRow)
{
    // Starts from "write it", and just a proven match takes that back.
    pRow->blNeedUpdate = 1;
    if (PartitionHoldsImage(*pRow)) {
        ORBA_LOG(LOG_ERR, "Skipping %s due to the checksum matches the given MTD or one of white list checksums",
                 pRow->szName);
        pRow->blNeedUpdate = 0;
    }
}

void ProgressTotalSet(const UPDT_MTD_PART *pTable, int count)
{
    gullUpdtBytesDone = 0;
    gullUpdtBytesTotal = 0;
    for (int i = 0; i < count; ++i) {
        // Rows that are skipped add nothing, so the bar can reach its end with the rows that are
        // really written.
        if (pTable[i].blNeedUpdate) {
            gullUpdtBytesTotal += pTable[i].uImageLen;
        }
    }
}

// The N of a partition list's row "mtdN: ...": digits only, at most INT_MAX, and the colon right
// after them. A sign, a blank or a number too large is no device of this flash.
bool DeviceNumberRead(std::string_view line, int *pIndex)
{
    constexpr std::string_view kPrefix = "mtd";
    if (!line.starts_with(kPrefix)) {
        return false;
    }
    size_t pos = kPrefix.size();
    long long value = 0;
    for (; pos < line.size() && '0' <= line[pos] && '9' >= line[pos]; ++pos) {
        value = value * 10 + (line[pos] - '0');
        // Checked after each digit, so value never grows past ten times INT_MAX and a long row of
        // digits cannot overflow it.
        if (INT_MAX < value) {
            return false;
        }
    }
    // Rejects "mtd:" for its missing digits and "mtd12" for its missing colon; "mtd12: ..." gives
    // 12.
    if (kPrefix.size() == pos || pos >= line.size() || ':' != line[pos]) {
        return false;
    }
    *pIndex = static_cast<int>(value);
    return true;
}

// The upper bound differs by caller: the size of the fixed table, the partitions a layout can
// hold, or INT_MAX where just the pointer and the sign matter.
bool TableValid(const UPDT_MTD_PART *pTable, int count, int max)
{
    if (nullptr == pTable || 0 > count || max < count) {
        syslog(LOG_ERR, "%s(%d): parameter error", ORBA_UNIT, __LINE__);
        return false;
    }
    return true;
}

}  // namespace

// Rebuilds the name table from the list's text and returns its row count. Lines that do not parse,
// such as a heading, are passed over; null or empty text leaves an empty table, and rows beyond
// UPDT_MTD_NAME_MAX are dropped.
int UPDTMtdNameTableParse(const char *szText)
{
    gcUpdtMtdName = 0;
    if (nullptr == szText) {
        return 0;
    }
    const char *p = szText;
    while ('\0' != *p && UPDT_MTD_NAME_MAX > gcUpdtMtdName) {
        const char *end = strchr(p, '\n');
        const std::string line(p, nullptr == end ? strlen(p) : static_cast<size_t>(end - p));
        // Without a final newline, p moves to the terminating zero, which ends the loop after this
        // line.
        p = nullptr == end ? p + line.size() : end + 1;
        int index = 0;
        if (!DeviceNumberRead(line, &index)) {
            continue;
        }
        // The name runs from the first quote to the last, so blanks inside it are kept.
        const size_t open = line.find('"');
        const size_t close = line.rfind('"');
        // A single quote mark makes open and close equal and an empty name puts them side by side;
        // both are refused, as is a name that leaves no room for the terminator.
        if (std::string::npos == open || close <= open + 1 || UPDT_MTD_NAME_LEN <= close - open - 1) {
            continue;
        }
        UPDT_MTD_NAME &row = grgUpdtMtdName[gcUpdtMtdName++];
        // The copy below writes no terminator; this zeroing supplies it.
        memset(&row, 0, sizeof(row));
        line.copy(row.szName, close - open - 1, open + 1);
        snprintf(row.szDevice, sizeof(row.szDevice), "/dev/mtd%d", index);
    }
    return gcUpdtMtdName;
}

int UPDTMtdNameTableLoad()
{
    UniqueFd fd(open(UPDT_MTD_PARTITION_LIST, O_RDONLY | O_CLOEXEC));
    std::string text;
    char buf[4096];
    ssize_t got = 0;
    // Gathers the whole list before parsing, so that no row is split at a buffer's edge.
    while (fd && 0 < (got = OrbaReadAll(fd.get(), buf, sizeof(buf)))) {
        text.append(buf, got);
    }
    // An unreadable list empties the table, so that later lookups fail and do not answer from an
    // earlier load. A readable list without usable rows is no error and returns 0.
    if (!fd || 0 > got) {
        ORBA_LOG(LOG_ERR, "Failed to read %s [%m]", UPDT_MTD_PARTITION_LIST);
        gcUpdtMtdName = 0;
        return -1;
    }
    return UPDTMtdNameTableParse(text.c_str());
}

// Looks in the table filled by UPDTMtdNameTableParse, ignoring case; the first match wins. The
// result points into that table, so the next parse can change the text behind it.
const char *SzUPDTGetDeviceByName(const char *szName)
{
    if (nullptr == szName) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return nullptr;
    }
    for (int i = 0; i < gcUpdtMtdName; ++i) {
        if (0 == strcasecmp(grgUpdtMtdName[i].szName, szName)) {
            return grgUpdtMtdName[i].szDevice;
        }
    }
    syslog(LOG_ERR, "%s(%d): unknown partition name [%s]", __func__, __LINE__, szName);
    return nullptr;
}

int GetIdxByName(const char *szName, const char (*rgszNames)[256], int count)
{
    if (nullptr == szName || nullptr == rgszNames || 0 > count) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        // The comparison stops at a row's 256 bytes, so a row without a terminator is not overrun.
        // The length test then refuses a longer name that merely starts with those 256 characters.
        if (0 == strncasecmp(rgszNames[i], szName, 256) && strlen(szName) < 256) {
            return i;
        }
    }
    syslog(LOG_ERR, "%s(%d): unknown partition name [%s]", __func__, __LINE__, szName);
    return -1;
}

int UPDTIsReservedMtdPartition(const char *szName)
{
    if (nullptr == szName) {
        return 0;
    }
    for (const char *reserved : kReserved) {
        if (0 == strcasecmp(reserved, szName)) {
            return 1;
        }
    }
    return 0;
}

// Runs cksum and splits its line "sum size name" into two decimal strings. For an empty file the
// line starts with "4294967295 0", giving "4294967295" and "0". On failure past the parameter
// check both outputs are empty strings.
int UPDTFileCksum(const char *szPath, char *szCksum, size_t cbCksum, char *szSize, size_t cbSize)
{
    if (nullptr == szPath || nullptr == szCksum || nullptr == szSize || 0 == cbCksum || 0 == cbSize) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    szCksum[0] = '\0';
    szSize[0] = '\0';
    // The "--" keeps a path that starts with a dash from being read as an option.
    FILE *fp = OLIBCPopen("/usr/bin/cksum", "r", "--", szPath, nullptr);
    if (nullptr == fp) {
        syslog(LOG_ERR, "Fail to get checksum of %s\n", szPath);
        return -1;
    }
    unsigned long long sum = 0, size = 0;
    char line[4096];
    const bool haveLine = nullptr != fgets(line, sizeof(line), fp);
    char *end = nullptr;
    // strtoull reports an overflow just through errno, so an older value must be cleared before
    // either number is parsed.
    errno = 0;
    if (haveLine) {
        sum = strtoull(line, &end, 10);
    }
    const bool sumOk = haveLine && end != line && ' ' == *end && 0 == errno;
    const char *sizeText = sumOk ? end + 1 : nullptr;
    char *sizeEnd = nullptr;
    if (sumOk) {
        size = strtoull(sizeText, &sizeEnd, 10);
    }
    // The blank or newline after the digits shows that the number is complete and not cut off or
    // run into other text.
    const bool sizeOk = sumOk && sizeEnd != sizeText && (' ' == *sizeEnd || '\n' == *sizeEnd) && 0 == errno;
    // The child is closed before the results are judged, so each way out below has already
    // collected it. Its exit status counts too: a well-formed line from a failed cksum is not
    // taken.
    const int status = OLIBCPcloseExit(fp);
    if (!sumOk || 0 != status) {
        ORBA_LOG(LOG_ERR, "Fail to get checksum, err=%m");
        return -1;
    }
    if (!sizeOk) {
        ORBA_LOG(LOG_ERR, "Fail to get file size, err=%m");
        return -1;
    }
    // snprintf returns the length it wanted, so a result at or above the buffer's size means cut
    // digits. A shortened sum could match the wrong file, hence both outputs are emptied.
    if (static_cast<size_t>(snprintf(szCksum, cbCksum, "%llu", sum)) >= cbCksum ||
        static_cast<size_t>(snprintf(szSize, cbSize, "%llu", size)) >= cbSize) {
        ORBA_LOG(LOG_ERR, "Fail to get checksum, err=%m");
        szCksum[0] = '\0';
        szSize[0] = '\0';
        return -1;
    }
    return 0;
}

// Copies to the source's end in chunks of cbChunk and succeeds just when exactly llExpected bytes
// came through. A failure after the target is opened leaves it truncated or partly written, for
// the caller to deal with.
int UPDTCopyFile(const char *szSource, const char *szTarget, int64_t llExpected, size_t cbChunk)
{
    if (nullptr == szSource || nullptr == szTarget || 0 == cbChunk || 0 > llExpected) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueFd in(open(szSource, O_RDONLY | O_CLOEXEC));
    if (!in) {
        ORBA_LOG(LOG_ERR, "Failed to open %s [%m]", szSource);
        return -1;
    }
    // O_NOFOLLOW makes the open fail when the target's last component is a symbolic link, so the
    // write cannot be led elsewhere.
    UniqueFd out(open(szTarget, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) {
        ORBA_LOG(LOG_ERR, "Failed to open %s [%m]", szTarget);
        return -1;
    }
    std::vector<char> buf(cbChunk);
    int64_t llTotal = 0;
    for (;;) {
        const ssize_t got = OrbaReadAll(in.get(), buf.data(), cbChunk);
        if (0 > got) {
            ShortRead(__LINE__, szSource, llTotal, llExpected, errno);
            return -1;
        }
        if (0 == got) {
            break;
        }
        if (!OrbaWriteAll(out.get(), buf.data(), got)) {
            ORBA_LOG(LOG_ERR, "Failed to write %s [%m]", szTarget);
            return -1;
        }
        llTotal += got;
        ProgressAdd(got);
    }
    // The loop reads to the end and not to llExpected, so a source that is too long is caught here
    // as well as one that is too short.
    if (llTotal != llExpected) {
        ShortRead(__LINE__, szSource, llTotal, llExpected, EIO);
        return -1;
    }
    // EINVAL is what fsync gives for a special file that cannot be synced, which is no write
    // error; other failures mean that the data may not have reached the device.
    if (0 != fsync(out.get()) && EINVAL != errno) {
        ORBA_LOG(LOG_ERR, "Failed to sync %s [%m]", szTarget);
        return -1;
    }
    if (0 != out.Close()) {
        ORBA_LOG(LOG_ERR, "Failed to close %s [%m]", szTarget);
        return -1;
    }
    return 0;
}

// Compares just the first llExpected bytes, so a partition longer than its image still passes.
// Either file ending early is a failure; an expected length of 0 succeeds once both files open.
int UPDTVerifyFile(const char *szFileA, const char *szFileB, int64_t llExpected, size_t cbChunk)
{
    if (nullptr == szFileA || nullptr == szFileB || 0 == cbChunk || 0 > llExpected) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueFd a(open(szFileA, O_RDONLY | O_CLOEXEC));
    UniqueFd b(open(szFileB, O_RDONLY | O_CLOEXEC));
    if (!a || !b) {
        ORBA_LOG(LOG_ERR, "Failed to open %s [%m]", a ? szFileB : szFileA);
        return -1;
    }
    std::vector<char> bufA(cbChunk), bufB(cbChunk);
    int64_t llDone = 0;
    while (llDone < llExpected) {
        // The last chunk is cut to the remainder, so neither file is read past the length being
        // compared.
        const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(cbChunk), llExpected - llDone));
        const ssize_t gotA = OrbaReadAll(a.get(), bufA.data(), want);
        if (static_cast<ssize_t>(want) != gotA) {
            ShortRead(__LINE__, szFileA, llDone + std::max<ssize_t>(gotA, 0), llExpected, 0 > gotA ? errno : EIO);
            return -1;
        }
        const ssize_t gotB = OrbaReadAll(b.get(), bufB.data(), want);
        if (static_cast<ssize_t>(want) != gotB) {
            ShortRead(__LINE__, szFileB, llDone + std::max<ssize_t>(gotB, 0), llExpected, 0 > gotB ? errno : EIO);
            return -1;
        }
        // std::mismatch gives the first differing byte, from which the log works out the offset in
        // the whole file.
        const auto mismatch = std::mismatch(bufA.begin(), bufA.begin() + want, bufB.begin());
        if (bufA.begin() + want != mismatch.first) {
            syslog(LOG_ERR, "%s:%d(%s) compare file [%s] vs [%s] error at offset 0x%ld", ORBA_UNIT, __LINE__, __func__,
                   szFileA, szFileB, static_cast<long>(llDone + (mismatch.first - bufA.begin())));
            return -1;
        }
        llDone += want;
        ProgressAdd(want);
    }
    return 0;
}

// Gives rows with a negative balance the blocks they lack from the spare ones of their direct
// neighbours. With a balance of -3, 2 spare in the next row and 5 in the previous one, it takes 2,
// then 1, and the previous row keeps 4. A row still short ends the run with -1, and the moves made
// so far stay in the table.
int ErrUPDTAdjustPartitionSize(UPDT_MTD_PART *pTable, int count)
{
    if (!TableValid(pTable, count, INT_MAX)) {
        return -1;
    }
    const uint32_t eb = guUpdtEraseBlock;
    for (int i = 0; i < count; ++i) {
        UPDT_MTD_PART &row = pTable[i];
        // The next partition is asked first, the previous one just for what is still missing.
        for (int j : {i + 1, i - 1}) {
            if (0 <= row.nBalance) {
                break;
            }
            if (0 > j || count <= j) {
                continue;
            }
            UPDT_MTD_PART &neighbour = pTable[j];
            if (UPDTIsReservedMtdPartition(neighbour.szName) || 0 >= neighbour.nBalance) {
                continue;
            }
            // A lender gives at most its surplus, so its balance stays at 0 or above and a row
            // settled earlier never becomes short again.
            const int take = std::min(-row.nBalance, neighbour.nBalance);
            const uint32_t cb = static_cast<uint32_t>(take) * eb;
            row.nBalance += take;
            neighbour.nBalance -= take;
            row.uSize += cb;
            neighbour.uSize -= cb;
            if (j > i) {
                neighbour.uStart += cb;  // the border moves up into the next partition
            } else {
                row.uStart -= cb;        // and down into the previous one
            }
            // A moved border changes the content of both partitions, so both are written even if
            // their images matched before.
            row.blNeedUpdate = 1;
            neighbour.blNeedUpdate = 1;
            gblUpdtMtdRepartition = 1;
        }
        if (0 > row.nBalance) {
            syslog(LOG_ERR, "%s(%d): negative balance", __func__, __LINE__);
            return -1;
        }
    }
    return 0;
}

// Needs the name table loaded, since each row's device is looked up by name. Fills the rows from
// the devices and the patch's images, and fails when the images need more blocks than the flash
// has.
int UPDTInitPatchInfo(UPDT_MTD_PART *pTable, int count)
{
    if (!TableValid(pTable, count, UPDT_MTD_PART_MAX)) {
        return -1;
    }
    const char *szFis = SzUPDTGetDeviceByName(UPDT_MTD_FIS_DIRECTORY);
    mtd_info_user info {};
    if (nullptr == szFis || !Geometry(szFis, &info)) {
        return -1;
    }
    guUpdtFlashSize = info.size;
    guUpdtEraseBlock = info.erasesize;
    ORBA_LOG(LOG_ERR, "flashsize = 0x%08X, eraseblock = 0x%08X", guUpdtFlashSize, guUpdtEraseBlock);
    gblUpdtMtdRepartition = 0;
    uint64_t total = 0;
    uint32_t start = 0;
    for (int i = 0; i < count; ++i) {
        UPDT_MTD_PART &row = pTable[i];
        const char *szDevice = SzUPDTGetDeviceByName(row.szName);
        mtd_info_user part {};
        if (nullptr == szDevice || !Geometry(szDevice, &part) ||
            1 != sscanf(szDevice, "/dev/mtd%d", &row.nIndex)) {
            return -1;
        }
        snprintf(row.szDevice, sizeof(row.szDevice), "%s", szDevice);
        // Starts are the running sum of the sizes before, so they hold just when the table lists
        // the partitions in flash order from offset 0 without gaps.
        row.uStart = start;
        row.uSize = part.size;
        start += part.size;
        row.blNeedUpdate = 0;
        // These rows keep their present size: no image is compared, and a balance of 0 means that
        // they neither lend nor need blocks.
        if (UPDTIsReservedMtdPartition(row.szName) || 0 == strcmp(row.szFile, UPDT_MTD_MSYS_IMAGE)) {
            row.uImageLen = 0;
            row.nBlocks = static_cast<int>(part.size / guUpdtEraseBlock);
            row.nBalance = 0;
        } else {
            if (!ImageSize(&row, guUpdtEraseBlock)) {
                return -1;
            }
            // Positive is spare, negative is missing: an 8-block partition with a 10-block image
            // gives -2, which ErrUPDTAdjustPartitionSize then has to find next door.
            row.nBalance = static_cast<int>(part.size / guUpdtEraseBlock) - row.nBlocks;
            NeedUpdateDecide(&row);
        }
        // Summed in 64 bits, so that oversized images show as too large and do not wrap round to a
        // small total.
        total += static_cast<uint64_t>(row.nBlocks) * guUpdtEraseBlock;
    }
    if (total > guUpdtFlashSize) {
        syslog(LOG_ERR, "%s(%d): the binary size exceeds flash size limit(total = %d)", __func__, __LINE__,
               static_cast<int>(total));
        return -1;
    }
    ProgressTotalSet(pTable, count);
    return 0;
}

// Copies each partition of the global table to a file named after it on the update volume, from
// where the rollback takes it. The rows need their szDevice, so an init comes first.
int UPDTBackupOldPartition()
{
    const std::string dir = BackupDir();
    // The old folder goes entirely, so that a file from an earlier run cannot pass for a backup of
    // this one.
    if (0 != OLIBCExecl("/bin/rm", OLIBC_PROC_FLAGS_KEEP_DIR, "-rf", "--", dir.c_str(), nullptr) ||
        0 != OLIBCExecl("/bin/mkdir", OLIBC_PROC_FLAGS_KEEP_DIR, "-p", "--", dir.c_str(), nullptr)) {
        ORBA_LOG(LOG_ERR, "Failed to prepare %s", dir.c_str());
        return -1;
    }
    for (int i = 0; i < gcUpdtMtdPart; ++i) {
        const UPDT_MTD_PART &row = grgUpdtMtdPart[i];
        // A backup cut short is made anew by the next run: this dd is ended with the run.
        if (0 != Dd(row.szDevice, BackupPath(row.szName), 0)) {
            ORBA_LOG(LOG_ERR, "Failed to back up %s", row.szName);
            return -1;
        }
    }
    return 0;
}

int UPDTMSysGetPartitionInfo(ORBA_MSYS_LAYOUT *pLayout)
{
    if (nullptr == pLayout) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    memset(pLayout, 0, sizeof(*pLayout));
    MtdDev dev(UPDT_MTD_MSYS_DEVICE, O_RDONLY);
    if (!dev) {
        syslog(LOG_ERR, "%s(%d): fail to open %s, errno = %d", __func__, __LINE__, UPDT_MTD_MSYS_DEVICE, errno);
        return -1;
    }
    // The count is checked against the array's size because callers index blocks[] with it; on
    // failure the caller gets an empty layout.
    if (0 != dev.LayoutGet(pLayout) || ORBA_MSYS_PARTITION_MAX < pLayout->count) {
        syslog(LOG_ERR, "%s(%d): fail to get partition info, errno = %d", __func__, __LINE__, errno);
        memset(pLayout, 0, sizeof(*pLayout));
        return -1;
    }
    return 0;
}

// The counterpart of UPDTInitPatchInfo for the device with its own layout: sizes come from that
// layout, row i stands for /dev/mtd(i+1), and the old layout is saved for the rollback before
// anything is written.
int UPDTMSysInitPatchInfo(UPDT_MTD_PART *pTable, int count)
{
    if (!TableValid(pTable, count, ORBA_MSYS_PARTITION_MAX)) {
        return -1;
    }
    mtd_info_user info {};
    if (!Geometry(UPDT_MTD_MSYS_DEVICE, &info) || 0 != UPDTMSysGetPartitionInfo(&gUpdtMSysLayoutOld)) {
        return -1;
    }
    guUpdtFlashSize = info.size;
    guUpdtEraseBlock = info.erasesize;
    const uint32_t units = info.size / info.erasesize;
    ORBA_LOG(LOG_ERR, "Available flash units = %d blocks, eraseblock = %d bytes", static_cast<int>(units),
             static_cast<int>(info.erasesize));
    // A different number of partitions alone calls for a new layout, even when each image would
    // fit.
    gblUpdtMtdRepartition = count != gUpdtMSysLayoutOld.count;
    uint64_t blocks = 0;
    uint32_t start = 0;
    for (int i = 0; i < count; ++i) {
        UPDT_MTD_PART &row = pTable[i];
        row.nIndex = i + 1;
        snprintf(row.szDevice, sizeof(row.szDevice), "/dev/mtd%d", row.nIndex);
        // A row beyond the old layout's count is a new partition and starts with no blocks.
        const uint32_t have = i < gUpdtMSysLayoutOld.count ? gUpdtMSysLayoutOld.blocks[i] : 0;
        row.uStart = start;
        row.uSize = have * info.erasesize;
        start += row.uSize;
        if (!ImageSize(&row, info.erasesize)) {
            return -1;
        }
        row.nBalance = static_cast<int>(have) - row.nBlocks;
        // A new partition has no content to compare, so its image is written without a look at the
        // device.
        if (0 == have) {
            row.blNeedUpdate = 1;
        } else {
            NeedUpdateDecide(&row);
        }
        // Counts the larger of old size and image, as UPDTMSysFormat does, because partitions grow
        // but do not shrink here. With 10 blocks present and 12 needed the row counts 12.
        blocks += std::max<int64_t>(row.nBlocks, have);
    }
    if (blocks > units) {
        syslog(LOG_ERR, "%s(%d): the binary size exceeds flash size limit(total = %d)", __func__, __LINE__,
               static_cast<int>(blocks));
        return -1;
    }
    // An image larger than its partition fits the flash, but only once the new layout has grown the
    // partition: written into the old one it would end half written.
    for (int i = 0; i < count; ++i) {
        if (0 > pTable[i].nBalance) {
            gblUpdtMtdRepartition = 1;
        }
    }
    ProgressTotalSet(pTable, count);
    return 0;
}

namespace {

int LayoutWrite(const ORBA_MSYS_LAYOUT &layout)
{
    MtdDev dev(UPDT_MTD_MSYS_DEVICE, O_RDWR);
    if (!dev) {
        syslog(LOG_ERR, "%s(%d): fail to open %s, errno = %d", ORBA_UNIT, __LINE__, UPDT_MTD_MSYS_DEVICE, errno);
        return -1;
    }
    // The partition sizes are set first and the format comes last with the same layout; a failure
    // in between returns at once, with some sizes already set.
    for (uint16_t i = 0; i < layout.count; ++i) {
        if (0 != dev.PartitionSet({i, layout.blocks[i]})) {
            syslog(LOG_ERR, "%s(%d): fail to set partition %d, errno = %d", ORBA_UNIT, __LINE__, i, errno);
            return -1;
        }
    }
    if (0 != dev.Format(layout)) {
        syslog(LOG_ERR, "%s(%d): fail to format, errno = %d", ORBA_UNIT, __LINE__, errno);
        return -1;
    }
    return 0;
}

}  // namespace

int UPDTMSysFormat(UPDT_MTD_PART *pTable, int count)
{
    if (!TableValid(pTable, count, ORBA_MSYS_PARTITION_MAX) || 0 == guUpdtEraseBlock) {
        return -1;
    }
    ORBA_MSYS_LAYOUT layout {};
    layout.count = static_cast<uint16_t>(count);
    for (int i = 0; i < count; ++i) {
        // A partition keeps its old size unless the image needs more: 10 old blocks and a 12-block
        // image give 12.
        const int64_t blocks = std::max<int64_t>(pTable[i].uSize / guUpdtEraseBlock, pTable[i].nBlocks);
        // The layout stores block counts in 16 bits; a larger value would be cut to a wrong size.
        if (UINT16_MAX < blocks) {
            syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
            return -1;
        }
        layout.blocks[i] = static_cast<uint16_t>(blocks);
    }
    return LayoutWrite(layout);
}

// Works on the global table as left by UPDTMSysInitPatchInfo. The first failure ends it with -1,
// leaving earlier rows new and later ones old or, after a format, unwritten; UPDTMSysRollBack is
// the way back.
int UPDTMSysDoPatch()
{
    if (gblUpdtMtdRepartition) {
        syslog(LOG_ERR, "%s(%d): NEED RE-PARTITION!!", __func__, __LINE__);
        if (0 != UPDTMSysFormat(grgUpdtMtdPart, gcUpdtMtdPart)) {
            return -1;
        }
    }
    for (int i = 0; i < gcUpdtMtdPart; ++i) {
        const UPDT_MTD_PART &row = grgUpdtMtdPart[i];
        // A match found under the old layout says nothing once the device is partitioned anew, so
        // the skip applies just when the layout stayed.
        if (!row.blNeedUpdate && !gblUpdtMtdRepartition) {
            syslog(LOG_ERR, "%s: skip updating [%s]", __func__, row.szName);
            continue;
        }
        if (0 != DdOntoFlash(row.szFile, row.nIndex)) {
            ORBA_LOG(LOG_ERR, "Failed to write %s", row.szName);
            return -1;
        }
        syslog(LOG_ERR, "%s: Finish updating [%s]", __func__, row.szName);
    }
    return 0;
}

int UPDTMSysRollBack()
{
    ORBA_MSYS_LAYOUT now {};
    // A layout that cannot be read is treated like a changed one and written again. Comparing
    // whole structures works because UPDTMSysGetPartitionInfo zeroes them before filling.
    if (0 != UPDTMSysGetPartitionInfo(&now) || 0 != memcmp(&now, &gUpdtMSysLayoutOld, sizeof(now))) {
        if (0 != LayoutWrite(gUpdtMSysLayoutOld)) {
            syslog(LOG_ERR, "%s(%d): fail to resize", __func__, __LINE__);
            return -1;
        }
    }
    // One failed restore does not stop the others: as many partitions as possible get their old
    // content back, and the result still tells of the failure.
    int rc = 0;
    for (int i = 0; i < gcUpdtMtdPart; ++i) {
        const UPDT_MTD_PART &row = grgUpdtMtdPart[i];
        if (i >= gUpdtMSysLayoutOld.count) {
            continue;  // a partition the old layout did not have has no backup
        }
        if (0 != DdOntoFlash(BackupPath(row.szName), row.nIndex)) {
            ORBA_LOG(LOG_ERR, "Failed to restore %s", row.szName);
            rc = -1;
        }
    }
    return rc;
}
