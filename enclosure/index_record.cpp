/*
 * Keeps the number given to each enclosure in an ini-style record file and in a second copy of
 * that file. An enclosure's section is named by its unique id and holds its number and up to two
 * expander names; Faulty_Section holds a map with one digit per number: 0 free, 1 a hole left by a
 * removal, 2 in use. Calls that read or change numbers take the index lock, shared or exclusive,
 * and then use the NoLock functions, which expect it to be held. A change goes to the record
 * first, then to the copy, and both must give the same answer. The section is written or removed
 * before its digit in the map changes.
 */
#include "enclosure/index_record.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <vector>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "core/all_io.h"
#include "core/atomic_file.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/flock.h"
#include "core/kv_read.h"
#include "core/kv_write.h"
#include "core/lock_file.h"
#include "enclosure/folders.h"
#include "enclosure/model_lookup.h"

namespace {

// Shares the file with the enclosure sections, so a loop over the sections has to skip this name.
constexpr const char kFaultySection[] = "Faulty_Section";
// The digit at position i belongs to number i. AddIndexNoLock writes 2, and
// ORBAEnclosureRemoveFromRecord writes 0 or 1.
constexpr const char kFaultyKey[] = "faulty_map";
constexpr const char kIndexKey[] = "enclosure_index";
// ExpanderNameKey hands out this constant and the next one themselves, and
// ORBAEnclosureRemoveFromRecord tells them apart by address, so each name must stay a single
// array.
constexpr const char kPrimaryKey[] = "primary_enclosure_name";
constexpr const char kSecondaryKey[] = "secondary_enclosure_name";

// Frees the hash on every return path. Callees get the address of p and may change the pointer, so
// the one freed is whatever p holds at the end; take no separate copy of it across such a call.
struct HashOwner {
    POLIBSZHASH p = nullptr;
    ~HashOwner() { OLIBCSzHashFree(p); }
};
// The same for a string list. Items fetched from the list are used only while its owner is in
// scope.
struct ListOwner {
    POLIBSZLIST p = nullptr;
    ~ListOwner() { OLIBCSzListFree(p); }
};

// A held lock, released on scope exit.
class LockHold {
public:
    // Takes over the descriptor, including the -1 of a failed lock call. That lets a caller build
    // the holder straight from the getter and test it afterwards.
    explicit LockHold(int fd) : fd_(fd) {}
    // With a negative descriptor the release does nothing, so a holder that got no lock needs no
    // special case.
    ~LockHold() { ORBAEnclosureLockRelease(&fd_); }
    // Two holders of one descriptor would release it twice, and the second close could hit a
    // descriptor opened in the meantime.
    LockHold(const LockHold &) = delete;
    LockHold &operator=(const LockHold &) = delete;
    explicit operator bool() const { return 0 <= fd_; }

private:
    int fd_;
};

// Opens the lock file and takes a flock on it, LOCK_SH or LOCK_EX. The returned descriptor is the
// lock: the caller keeps it open as long as the lock is needed and gives it to
// ORBAEnclosureLockRelease. Every failure, a timeout included, is logged and gives -1.
int LockGet(const char *szLockFile, int op)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_file_lock";
    // Only chooses the wording of the log lines; the lock itself is taken with op.
    const bool blRead = LOCK_SH == op;
    if (nullptr == szLockFile) {
        ORBA_LOG(LOG_ERR, "error parameter");
        return -1;
    }
    if (0 > ORBAEnclosureRunOrbasasFolderCreate()) {
        ORBA_LOG(LOG_ERR, "Create folder fail");
        return -1;
    }
    int fd = OrbaLockFileOpen(szLockFile, 0666);
    if (0 > fd) {
        if (blRead) {
            ORBA_LOG(LOG_ERR, "Failed to get read lock(%s)", szLockFile);
        } else {
            ORBA_LOG(LOG_ERR, "Failed to get read/write lock(%s)", szLockFile);
        }
        return -1;
    }
    // Eleven attempts a second apart.
    if (OrbaFlockTry(fd, op, 11, 1000 * 1000)) {
        return fd;
    }
    if (blRead) {
        ORBA_LOG(LOG_ERR, "Get read lock(%s) timeout", szLockFile);
    } else {
        ORBA_LOG(LOG_ERR, "Get read/write lock(%s) timeout", szLockFile);
    }
    // The caller sees only -1, so the descriptor has to be closed here or it would leak on every
    // timeout.
    close(fd);
    return -1;
}

// Lower-case hex with no prefix and no padding: id 0x5001 gives "5001". Sections are found again
// by comparing this text, so writers and readers must both build it here.
void UniqueSection(ENCLOSURE_UNIQUE_ID unique, char (&szSection)[128])
{
    snprintf(szSection, sizeof szSection, "%llx", unique);
}

// Passes the value on unchecked. Code that fills a buffer sized by ORBA_NR_ENCLOSURE_MAX has to
// compare the two itself, as FaultyMapSetNoLock does.
int EncMaxChecked()
{
    return ORBAEnclosureEncMaxGet();
}

// The recorded faulty map, one digit an index and one before the first, copied to szMap; false
// when the value is missing or not that long.
bool FaultyValueCopy(POLIBSZHASH pHash, int encMax, char *szMap, int cbMap)
{
    static constexpr const char ORBA_UNIT[] = "Rowquill";
    const char *szValue = OLIBCSzHashGetValue(pHash, kFaultyKey);
    if (nullptr == szValue) {
        ORBA_LOG(LOG_ERR, "ORBASAS: fail to get value of %s", kFaultyKey);
        return false;
    }
    // With encMax 4 the value must have 5 characters, such as "02200". A map recorded under a
    // different encMax is refused, not padded or cut.
    if (strlen(szValue) != static_cast<size_t>(encMax + 1)) {
        ORBA_LOG(LOG_ERR, "ORBASAS: %s value length mismatch(%zu != %d)", kFaultyKey, strlen(szValue), encMax + 1);
        return false;
    }
    // Nothing is cut off here, because the callers make sure that szMap has room for encMax + 2
    // bytes.
    snprintf(szMap, cbMap, "%s", szValue);
    return true;
}

// The faulty map as recorded: 1 with it in szMap, 0 when the record or section is absent, -1.
int FaultyMapGetNoLock(char *szMap, int cbMap)
{
    static constexpr const char ORBA_UNIT[] = "Rowquill";
    int encMax = EncMaxChecked();
    // The map takes encMax + 1 digits and a terminator. With encMax 4 a buffer of 6 bytes passes
    // (4 < 5) and one of 5 is refused (4 >= 4).
    if (nullptr == szMap || encMax >= cbMap - 1) {
        ORBA_LOG(LOG_ERR, "ORBASAS: parameters error");
        return -1;
    }
    const int record = ORBAEnclosureRecordExist(ORBA_ENC_INDEX_RECORD);
    // Hands on both other answers as they are: 0 for no record and a negative value for one that
    // could not be looked at.
    if (1 != record) {
        return record;
    }
    HashOwner hash;
    hash.p = OLIBCSzHashAlloc(1024);
    if (nullptr == hash.p) {
        ORBA_LOG(LOG_ERR, "ORBASAS: fail to get %s pInfoHash", kFaultySection);
        return -1;
    }
    int n = OLIBCFileGetSection(ORBA_ENC_INDEX_RECORD, kFaultySection, &hash.p);
    if (0 > n) {
        ORBA_LOG(LOG_ERR, "ORBASAS: fail to get %s pInfoHash", kFaultySection);
        return -1;
    }
    // The record is there but has no map yet, which callers treat like a missing record and not
    // like an error.
    if (0 == n) {
        return 0;
    }
    if (!FaultyValueCopy(hash.p, encMax, szMap, cbMap)) {
        return -1;
    }
    return 1;
}

// Changes one digit by reading the whole map, editing it and writing it back, so the caller must
// hold the exclusive lock or a change made in between would be lost. It does not take the lock
// itself: flock belongs to the open file, so a second open in the same process would wait for the
// first until it timed out.
int FaultyMapSetNoLock(int encIdx, int value)
{
    static constexpr const char ORBA_UNIT[] = "Rowquill";
    int encMax = EncMaxChecked();
    // Position 0 of the map belongs to no number, so the lowest index accepted is 1.
    if (0 >= encIdx || encIdx > encMax) {
        ORBA_LOG(LOG_ERR, "ORBASAS: encIdx(%d) should > 0 and <= encMax(%d)", encIdx, encMax);
        return -1;
    }
    // Bounds szMap below: encMax + 1 digits and the terminator fit its ORBA_NR_ENCLOSURE_MAX + 2
    // bytes only up to this limit.
    if (ORBA_NR_ENCLOSURE_MAX < encMax) {
        ORBA_LOG(LOG_ERR, "ORBASAS: invalid encIdx(%d), it should less than or equal to ORBA_NR_ENCLOSURE_MAX(%d)",
                 encIdx, ORBA_NR_ENCLOSURE_MAX);
        return -1;
    }
    if (0 > value || 2 < value) {
        ORBA_LOG(LOG_ERR, "ORBASAS: value(%d) must in [0,2]", value);
        return -1;
    }
    HashOwner hash;
    hash.p = OLIBCSzHashAlloc(1024);
    if (nullptr == hash.p) {
        ORBA_LOG(LOG_ERR, "ORBASAS: fail to allocate pInfoHash");
        return -1;
    }
    const int record = ORBAEnclosureRecordExist(ORBA_ENC_INDEX_RECORD);
    // A missing record gives n = 0, the same as a record without the section, and both lead to a
    // new map. A record that could not be looked at stays negative and stops here, so an existing
    // map is not replaced by an empty one.
    int n = 1 == record ? OLIBCFileGetSection(ORBA_ENC_INDEX_RECORD, kFaultySection, &hash.p) : record;
    if (0 > n) {
        ORBA_LOG(LOG_ERR, "ORBASAS: fail to get pInfoHash");
        return -1;
    }
    char szMap[ORBA_NR_ENCLOSURE_MAX + 2];
    const bool blNew = 0 == n;
    if (blNew) {
        // A new map has every number free: encMax 4 gives "00000".
        memset(szMap, '0', encMax + 1);
        szMap[encMax + 1] = '\0';
    } else if (!FaultyValueCopy(hash.p, encMax, szMap, sizeof szMap)) {
        return -1;
    }
    szMap[encIdx] = static_cast<char>('0' + value);
    // Freeing a number also frees the holes directly below it, since nothing above them is in use
    // any more. With "021120", freeing 4 clears positions 4, 3 and 2 and stops at the 2 in
    // position 1, leaving "020000". A new map has no holes to clear.
    if (!blNew && 0 == value) {
        for (int i = encIdx - 1; 1 <= i && '1' == szMap[i]; --i) {
            szMap[i] = '0';
            ORBA_LOG(LOG_ERR, "ORBASAS: Set %s to %s due to encIdx=%d & value=%d, i=%d", kFaultyKey, szMap, encIdx,
                     value, i);
        }
    }
    if (0 > OLIBCSzHashSetValue(&hash.p, kFaultyKey, szMap)) {
        ORBA_LOG(LOG_ERR, "ORBASAS: Set %s hash value fail", kFaultyKey);
        return -1;
    }
    // The section was just found missing under the lock, so only 1, section added, is a success;
    // the 0 that AddIndexNoLock accepts as "already there" counts as a failure here.
    if (blNew && 1 != EncIndexFileAddSectionCoherentlyNoLock(kFaultySection, hash.p)) {
        ORBA_LOG(LOG_ERR, "ORBASAS: add %s section fail", kFaultySection);
        return -1;
    }
    if (!blNew && 1 != EncIndexFileSetSectionCoherentlyNoLock(kFaultySection, hash.p)) {
        ORBA_LOG(LOG_ERR, "ORBASAS: Failed to set %s section", kFaultySection);
        return -1;
    }
    ORBA_LOG(LOG_ERR, "ORBASAS: Set %s to %s, encIdx=%d, value=%d", kFaultyKey, szMap, encIdx, value);
    return 0;
}

// Tells whether the number may be given next: 1 yes, 2 no, 0 when there is no map yet, -1 on
// error. It changes nothing, so the answer holds only while the caller keeps the lock.
int ValidationCheckNoLock(int next)
{
    static constexpr const char ORBA_UNIT[] = "Rowquill";
    int encMax = EncMaxChecked();
    if (0 >= next || next > encMax) {
        ORBA_LOG(LOG_ERR, "ORBASAS: parameters error, nextExpectedEncIdx(%d)", next);
        return -1;
    }
    char szMap[ORBA_NR_ENCLOSURE_MAX + 2] = "";
    // Also refuses an encMax too large for szMap, so the indexing below stays inside the buffer.
    int rc = FaultyMapGetNoLock(szMap, sizeof szMap);
    if (0 == rc) {
        return 0;
    }
    if (0 > rc) {
        ORBA_LOG(LOG_ERR, "ORBASAS: fail to get faultyMap");
        return -1;
    }
    char d = szMap[next];
    bool blHole = false;
    // Looks for a hole below the wanted number; position 0 is not a number and is left out.
    for (int i = 1; i < next; ++i) {
        blHole |= '1' == szMap[i];
    }
    // A hole may be filled at once, but a free number only when no hole lies below it, so holes
    // are used up first. With "021200", 2 gives 1 (a hole), 4 gives 2 (free, but 2 is still a
    // hole) and 1 gives 2 (in use). With "022000", 3 gives 1.
    return ('1' == d || ('0' == d && !blHole)) ? 1 : 2;
}

// Whether a section other than the enclosure's own records encIdx: 1 yes, 0 no, -1 on error.
int NumberHeldElsewhereNoLock(ENCLOSURE_UNIQUE_ID unique, int encIdx)
{
    char szOwn[128];
    UniqueSection(unique, szOwn);
    const int record = ORBAEnclosureRecordExist(ORBA_ENC_INDEX_RECORD);
    // Without a record nobody holds a number, which is answer 0; a failed look is passed on as
    // negative.
    if (1 != record) {
        return record;
    }
    ListOwner sections;
    sections.p = OLIBCSzListAlloc(1024);
    if (nullptr == sections.p || 0 > OLIBCFileEnumSection(ORBA_ENC_INDEX_RECORD, &sections.p)) {
        return -1;
    }
    for (int i = 0; i < sections.p->nItem; ++i) {
        const char *szSection = OLIBCSzListGet(sections.p, i);
        // The enclosure's own section is passed over, so giving an enclosure the number it already
        // has is not a conflict.
        if (0 == strcmp(szSection, kFaultySection) || 0 == strcmp(szSection, szOwn)) {
            continue;
        }
        char szValue[32] = "";
        if (0 == OLIBCFileGetSectionValue(ORBA_ENC_INDEX_RECORD, szSection, kIndexKey, szValue, sizeof szValue) &&
            atoi(szValue) == encIdx) {
            return 1;
        }
    }
    return 0;
}

// The section as the record now holds it, every pair logged: false when a key or its value cannot
// be had, for then what was just written is in doubt and its number is not marked in use.
bool SectionReadBack(const char *szSection)
{
    static constexpr const char ORBA_UNIT[] = "Rowquill";
    HashOwner hash;
    ListOwner keys;
    // Both owners start empty and receive their pointers only on success, so a failure here leaves
    // them nothing to free.
    if (0 > ORBAEnumSepcificSectionKeysNoLock(ORBA_ENC_INDEX_RECORD, szSection, &hash.p, &keys.p)) {
        ORBA_LOG(LOG_ERR, "ORBASAS: fail to get key");
        return false;
    }
    for (int i = 0; i < keys.p->nItem; ++i) {
        const char *szKey = OLIBCSzListGet(keys.p, i);
        if (nullptr == szKey) {
            ORBA_LOG(LOG_ERR, "ORBASAS: fail to get key");
            return false;
        }
        const char *szValue = OLIBCSzHashGetValue(hash.p, szKey);
        if (nullptr == szValue) {
            ORBA_LOG(LOG_ERR, "ORBASAS: fail to get value");
            return false;
        }
        ORBA_LOG(LOG_ERR, "ORBASAS: %s=%s", szKey, szValue);
    }
    return true;
}

// The name key that szKey is (the constant itself), or NULL for any other key.
const char *ExpanderNameKey(const char *szKey)
{
    // Accepts NULL so that an item fetched from a key list can be passed in without a check of its
    // own.
    if (nullptr == szKey) {
        return nullptr;
    }
    if (0 == strcmp(szKey, kPrimaryKey)) {
        return kPrimaryKey;
    }
    return 0 == strcmp(szKey, kSecondaryKey) ? kSecondaryKey : nullptr;
}

// The number a read section holds, found by walking its keys: 1 with *pEncIdx set, 0 when no key is
// enclosure_index (*pEncIdx left alone), -1 when the keys cannot be listed or the number's value
// cannot be had. A key that cannot be fetched is passed over: another one may still be the number.
int SectionIndexScan(POLIBSZHASH pHash, POLIBSZLIST *ppKeys, int *pEncIdx)
{
    static constexpr const char ORBA_UNIT[] = "Rowquill";
    // A section without keys counts as an error here, not as a section without a number.
    if (0 >= OLIBCSzHashEnumKey(pHash, ppKeys)) {
        ORBA_LOG(LOG_ERR, "ORBASAS: fail to enum multipath index section");
        return -1;
    }
    int found = 0;
    for (int i = 0; i < (*ppKeys)->nItem; ++i) {
        const char *szKey = OLIBCSzListGet(*ppKeys, i);
        if (nullptr == szKey) {
            ORBA_LOG(LOG_ERR, "ORBASAS: fail to get key");
            continue;
        }
        if (0 != strcmp(szKey, kIndexKey)) {
            // The expander name keys share the section with the number and are of no interest
            // here.
            continue;
        }
        const char *szValue = OLIBCSzHashGetValue(pHash, szKey);
        if (nullptr == szValue) {
            ORBA_LOG(LOG_ERR, "ORBASAS: fail to get value");
            return -1;
        }
        *pEncIdx = atoi(szValue);
        // No range check is made: atoi turns "12" into 12 and text that does not start with a
        // number into 0.
        found = 1;
    }
    return found;
}

// Section and digit of one enclosure, the caller holding the exclusive lock.
int AddIndexNoLock(ENCLOSURE_INFO *pEncInfo, int encIdx)
{
    // Builds the section in memory, compares it with the record and writes only when they differ.
    // Returns 0 when the section is recorded or was already the same, otherwise -1.
    static constexpr const char ORBA_UNIT[] = "Rowquill";
    char szSection[128];
    UniqueSection(pEncInfo->enclosureUnique, szSection);
    HashOwner hash;
    hash.p = OLIBCSzHashAlloc(512);
    if (nullptr == hash.p) {
        ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "ORBASAS: Failed to allocate hash");
        return -1;
    }
    char szIdx[16];
    snprintf(szIdx, sizeof szIdx, "%d", encIdx);
    if (0 > OLIBCSzHashSetValue(&hash.p, kIndexKey, szIdx)) {
        ORBA_LOG(LOG_ERR, "ORBASAS: Set %s hash value fail", kIndexKey);
        return -1;
    }
    // Adds the name of the master expander of up to two native enclosures. Without any, the
    // section holds just the number.
    for (int i = 0; i < pEncInfo->nativeEncNumber && i < 2; ++i) {
        const ENCLOSURE_INFO *pNative = pEncInfo->pNativeEnclosures[i];
        if (nullptr == pNative) {
            continue;  // a record read back from a file carries no native records
        }
        const EXPANDER_INFO_LIST *pMaster = pNative->expanderInfoList;
        // Stops at the first expander marked master; a native enclosure that has none adds no name
        // and is not an error.
        while (nullptr != pMaster && !pMaster->master) {
            pMaster = pMaster->pNext;
        }
        if (nullptr == pMaster) {
            continue;
        }
        const char *szKey = nullptr;
        if (ORBA_SAS_ENC_TYPE_MP_PRIMARY_NATIVE == pNative->encType) {
            szKey = kPrimaryKey;
        } else if (ORBA_SAS_ENC_TYPE_MP_SECONDARY_NATIVE == pNative->encType) {
            szKey = kSecondaryKey;
        } else {
            // Any other type gives up before either file has been touched.
            ORBA_LOG(LOG_ERR, "ORBASAS: Invalid ORBA_SAS_ENC_TYPE");
            return -1;
        }
        if (0 > OLIBCSzHashSetValue(&hash.p, szKey, pMaster->szExpanderName)) {
            ORBA_LOG(LOG_ERR, "ORBASAS: Set %s hash value fail", szKey);
            return -1;
        }
    }
    // An identical section ends the call with no write to the files or the map. Both 1 (different
    // or not there) and -1 go on to the write, which reports its own failure.
    if (0 == ORBAEnclosureSectionCompareToRecordNoLock(ORBA_ENC_INDEX_RECORD, szSection, hash.p)) {
        return 0;
    }
    int rc = EncIndexFileAddSectionCoherentlyNoLock(szSection, hash.p);
    if (0 > rc) {
        ORBA_LOG(LOG_ERR, "ORBASAS: Failed to add section");
        ORBA_LOG(LOG_ERR, "ORBASAS: Failed to write section to record");
        return -1;
    }
    // The add answers 0 when the section is already there, so the new contents are set in its
    // place. Here 0 from the set is a failure as well, because the section should exist.
    if (0 == rc) {
        rc = EncIndexFileSetSectionCoherentlyNoLock(szSection, hash.p);
        if (0 >= rc) {
            if (0 > rc) {
                ORBA_LOG(LOG_ERR, "ORBASAS: Failed to set section");
            } else {
                ORBA_LOG(LOG_ERR, "ORBASAS: can not set section");
            }
            ORBA_LOG(LOG_ERR, "ORBASAS: Failed to write section to record");
            return -1;
        }
    }
    ORBA_LOG(LOG_ERR, "ORBASAS: Add %llx at index=%d", pEncInfo->enclosureUnique, encIdx);
    if (!SectionReadBack(szSection)) {
        return -1;
    }
    // The digit comes last, so a failed write or read-back leaves the map as it was. A number that
    // was a hole goes from 1 to 2 here.
    if (0 > FaultyMapSetNoLock(encIdx, 2)) {
        ORBA_LOG(LOG_ERR, "ORBASAS: Failed to update faulty section, encIdx = %d", encIdx);
        return -1;
    }
    return 0;
}

// A record larger than this is no record of at most 256 enclosures.
constexpr off_t kRecordCopyMax = 1 << 20;

// The copy gets the same section operation as the record, so it has to start from the record's
// contents: with the record there and the copy gone (a fresh /var/lib, a removed file) every later
// write would disagree and fail, so the copy is made again from the record first. Anything else at
// the copy's name is left to the section operation to judge.
void CopyRemakeFromRecord()
{
    static constexpr const char ORBA_UNIT[] = "Rowquill";
    struct stat st{};
    // Goes on only when the name does not exist at all. lstat does not follow links, so even a
    // dangling link counts as present and is left alone.
    if (0 == lstat(ORBA_ENC_INDEX_RECORD_COPY, &st) || ENOENT != errno) {
        return;
    }
    // O_NOFOLLOW refuses a symbolic link in the record's place, and O_NONBLOCK keeps the open from
    // hanging on a FIFO.
    UniqueFd fd{open(ORBA_ENC_INDEX_RECORD, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (!fd) {
        return;  // no record either: the operation makes both
    }
    // Checks the file that was actually opened, not whatever the name may point to by now.
    if (0 != fstat(fd.get(), &st) || !S_ISREG(st.st_mode) || kRecordCopyMax < st.st_size) {
        ORBA_LOG(LOG_ERR, "ORBASAS: %s is no record to copy", ORBA_ENC_INDEX_RECORD);
        return;
    }
    // One byte more than the limit, so that a file which grew after the fstat shows up: a read of
    // 1048577 bytes is over 1048576 and is refused instead of being copied cut short.
    std::vector<char> image(static_cast<size_t>(kRecordCopyMax) + 1);
    ssize_t cb = OrbaReadAll(fd.get(), image.data(), image.size());
    // The folder is created before the replace that needs it. A failure is only logged, and
    // CoherentWrite then finds out through the answer it gets for the copy.
    if (0 > cb || kRecordCopyMax < cb || 0 > ORBAEnclosureVarLibFolderCreate() ||
        0 != OrbaAtomicReplace(ORBA_ENC_INDEX_RECORD_COPY, image.data(), static_cast<size_t>(cb), 0644)) {
        ORBA_LOG(LOG_ERR, "ORBASAS: Failed to copy %s to %s, err=%m", ORBA_ENC_INDEX_RECORD,
                 ORBA_ENC_INDEX_RECORD_COPY);
        return;
    }
    ORBA_LOG(LOG_ERR, "ORBASAS: %s was missing, copied from %s", ORBA_ENC_INDEX_RECORD_COPY, ORBA_ENC_INDEX_RECORD);
}

// Runs one section operation on the record and then on the copy, and returns their common answer:
// 1 when done, 0 when an add finds the section already there, negative on failure. The caller
// holds the exclusive lock, as both files are changed in separate steps.
int CoherentWrite(const char *szSection, POLIBSZHASH pInfoHash, bool blSet)
{
    static constexpr const char ORBA_UNIT[] = "Rowquill";
    if (nullptr == szSection || nullptr == pInfoHash) {
        ORBA_LOG(LOG_ERR, "ORBASAS: error parameters %p, %p", static_cast<const void *>(szSection),
                 static_cast<void *>(pInfoHash));
        return -1;
    }
    if (0 > ORBAEnclosureRunOrbasasFolderCreate()) {
        ORBA_LOG(LOG_ERR, "ORBASAS: ORBAEnclosureRunOrbasasFolderCreate fail");
        return -1;
    }
    // One place for the operation, so that the record and the copy cannot get different ones.
    auto apply = [&](const char *szFile) {
        return blSet ? OLIBCFileSetSection(szFile, szSection, nullptr, pInfoHash, nullptr)
                     : OLIBCFileAddSection(szFile, szSection, pInfoHash, nullptr);
    };
    // Has to run before the record changes. Copied afterwards, the new copy would already contain
    // an added section, and the same add would answer 0 there against 1 for the record.
    CopyRemakeFromRecord();
    int rc = apply(ORBA_ENC_INDEX_RECORD);
    if (0 > rc) {
        if (blSet) {
            ORBA_LOG(LOG_ERR, "ORBASAS: set %s fail(%s)", szSection, ORBA_ENC_INDEX_RECORD);
        } else {
            ORBA_LOG(LOG_ERR, "ORBASAS: add %s fail(%s)", szSection, ORBA_ENC_INDEX_RECORD);
        }
        // The copy has not had the operation yet, so after this failure it is not ahead of the
        // record.
        return rc;
    }
    if (0 > ORBAEnclosureVarLibFolderCreate()) {
        ORBA_LOG(LOG_ERR, "ORBASAS: ORBAEnclosureVarLibFolderCreate Fail");
        return -1;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The test is for the same answer, not for success: an add that gives 0 on both files is
        // agreement and returns 0. A different answer is tried again, three attempts in all.
        if (apply(ORBA_ENC_INDEX_RECORD_COPY) == rc) {
            return rc;
        }
    }
    if (blSet) {
        ORBA_LOG(LOG_ERR, "ORBASAS: coherence set %s fail(%s)(%s)", szSection, ORBA_ENC_INDEX_RECORD,
                 ORBA_ENC_INDEX_RECORD_COPY);
    } else {
        ORBA_LOG(LOG_ERR, "ORBASAS: coherence add %s fail(%s)(%s)", szSection, ORBA_ENC_INDEX_RECORD,
                 ORBA_ENC_INDEX_RECORD_COPY);
    }
    // The record has already taken the change at this point, so -1 from here does not mean that
    // nothing was written.
    return -1;
}

}  // namespace

// Several readers can hold the shared lock together, but none alongside a writer. Returns a
// descriptor for ORBAEnclosureLockRelease, or -1 after the wait has run out.
int ORBAEnclosureReadLockGet(const char *szLockFile)
{
    return LockGet(szLockFile, LOCK_SH);
}

// The exclusive lock, needed from before the first read of a read-modify-write until after its
// last write.
int ORBAEnclosureReadWriteLockGet(const char *szLockFile)
{
    return LockGet(szLockFile, LOCK_EX);
}

// Takes a pointer so that it can set the descriptor to -1, which turns a second release into a
// no-op instead of closing a reused number.
void ORBAEnclosureLockRelease(int *pFd)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_file_lock";
    if (nullptr == pFd) {
        ORBA_LOG(LOG_ERR, "error parameter");
        return;
    }
    if (0 > *pFd) {
        return;
    }
    // Unlocking explicitly frees the lock even when a forked child still has a duplicate of the
    // descriptor; close alone would leave it held until the last duplicate is gone.
    flock(*pFd, LOCK_UN);
    close(*pFd);
    *pFd = -1;
}

// A record that cannot be looked at may hold numbers: read as none, its numbers would be given again.
int ORBAEnclosureRecordExist(const char *szFile)
{
    static constexpr const char ORBA_UNIT[] = "Rowquill";
    if (nullptr == szFile) {
        // No name is answered like no file.
        return 0;
    }
    const int answer = OrbaLookAnswer(OrbaFileLook(szFile));
    if (0 > answer) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to look at %s, err=%m", szFile);
    }
    // 1 means present, 0 absent and negative unknown. Several callers return the last two as their
    // own result, so these values are part of their contract too.
    return answer;
}

// The caller must hold the exclusive lock. Returns 1 when the section was added to both files, 0
// when both already had it, negative on failure.
int EncIndexFileAddSectionCoherentlyNoLock(const char *szSection, POLIBSZHASH pInfoHash)
{
    return CoherentWrite(szSection, pInfoHash, false);
}

// Same lock rule as the add. Callers accept only 1 as success.
int EncIndexFileSetSectionCoherentlyNoLock(const char *szSection, POLIBSZHASH pInfoHash)
{
    return CoherentWrite(szSection, pInfoHash, true);
}

// Reads one section and lists its keys. On success the caller owns both results and must free
// them; on failure neither output is touched. A missing or empty section is -1, the same as a read
// error.
int ORBAEnumSepcificSectionKeysNoLock(const char *szFile, const char *szSectionName, POLIBSZHASH *ppInfoHash,
                                      POLIBSZLIST *ppKeylist)
{
    if (nullptr == szFile || nullptr == szSectionName || nullptr == ppInfoHash || nullptr == ppKeylist) {
        return -1;
    }
    POLIBSZHASH pHash = OLIBCSzHashAlloc(1024);
    POLIBSZLIST pKeys = OLIBCSzListAlloc(1024);
    // Works on locals, since the calls may change the pointers, and hands them out only after the
    // last step has succeeded.
    if (nullptr == pHash || nullptr == pKeys || 0 >= OLIBCFileGetSection(szFile, szSectionName, &pHash) ||
        0 >= OLIBCSzHashEnumKey(pHash, &pKeys)) {
        OLIBCSzHashFree(pHash);
        OLIBCSzListFree(pKeys);
        return -1;
    }
    *ppInfoHash = pHash;
    *ppKeylist = pKeys;
    return 0;
}

// Compares a section with the one on file: 0 the same, 1 different or no file, -1 on error. The
// caller holds the lock, so that the answer still applies when it writes.
int ORBAEnclosureSectionCompareToRecordNoLock(const char *szFile, const char *szSectionName, POLIBSZHASH inpInfoHash)
{
    static constexpr const char ORBA_UNIT[] = "Rowquill";
    if (nullptr == szFile || nullptr == szSectionName || nullptr == inpInfoHash) {
        ORBA_LOG(LOG_ERR, "ORBASAS: error parameters %p, %p, %p", static_cast<const void *>(szFile),
                 static_cast<const void *>(szSectionName), static_cast<void *>(inpInfoHash));
        return -1;
    }
    const int record = ORBAEnclosureRecordExist(szFile);
    if (1 != record) {
        return 0 == record ? 1 : -1;
    }
    HashOwner hash;
    hash.p = OLIBCSzHashAlloc(512);
    if (nullptr == hash.p || 0 > OLIBCFileGetSection(szFile, szSectionName, &hash.p)) {
        return -1;
    }
    int nOld = hash.p->nPair;
    int nNew = inpInfoHash->nPair;
    // A missing section reads as an empty hash and so differs here from any hash with pairs. Equal
    // counts also make the one-way check below enough: if every old key is found with its value,
    // the new hash has no room for an extra one.
    if (nOld != nNew) {
        ORBA_LOG(LOG_ERR, "ORBASAS: the number of nItem(old=%d, new=%d) mismatch", nOld, nNew);
        return 1;
    }
    // Walks nHash slots, not nPair entries, because pairs can sit anywhere in the table; slots
    // without a key are empty.
    for (int i = 0; i < hash.p->nHash; ++i) {
        const char *szKey = hash.p->pPairs[i].szKey;
        if (nullptr == szKey) {
            continue;
        }
        const char *szNew = OLIBCSzHashGetValue(inpInfoHash, szKey);
        if (nullptr == szNew) {
            ORBA_LOG(LOG_ERR, "ORBASAS: the value of pKey(%s) not found", szKey);
            return 1;
        }
        if (0 != strcmp(szNew, hash.p->pPairs[i].szVal)) {
            ORBA_LOG(LOG_ERR, "ORBASAS: the value(old=%s, new=%s) of pKey(%s) mismatch", hash.p->pPairs[i].szVal,
                     szNew, szKey);
            return 1;
        }
    }
    return 0;
}

int ORBAEnclosureFaultyMapSet(int encIdx, int value)
{
    static constexpr const char ORBA_UNIT[] = "Rowquill";
    int encMax = EncMaxChecked();
    // Repeats the checks of FaultyMapSetNoLock so that bad arguments fail without waiting for the
    // lock. The call below then stops at one of those same checks and writes nothing; a condition
    // added here but not there would let it write without the lock.
    if (0 >= encIdx || encIdx > encMax || ORBA_NR_ENCLOSURE_MAX < encMax || 0 > value || 2 < value) {
        return FaultyMapSetNoLock(encIdx, value);  // logs which argument is wrong
    }
    LockHold lock{ORBAEnclosureReadWriteLockGet(ORBA_ENC_INDEX_LOCK)};
    if (!lock) {
        ORBA_LOG(LOG_ERR, "ORBASAS: lock error");
        return -1;
    }
    return FaultyMapSetNoLock(encIdx, value);
}

// Returns 1 with the map in pFaultyMap, 0 when there is no record or no map, -1 on error. The
// buffer needs encMax + 2 bytes.
int ORBAEnclosureFaultyMapGet(char *pFaultyMap, int mapSize)
{
    static constexpr const char ORBA_UNIT[] = "Rowquill";
    if (nullptr == pFaultyMap || EncMaxChecked() >= mapSize - 1) {
        ORBA_LOG(LOG_ERR, "ORBASAS: parameters error");
        return -1;
    }
    const int record = ORBAEnclosureRecordExist(ORBA_ENC_INDEX_RECORD);
    // Answers without the lock when there is no record. FaultyMapGetNoLock looks again under the
    // lock, since the file may have changed during the wait.
    if (1 != record) {
        return record;
    }
    LockHold lock{ORBAEnclosureReadLockGet(ORBA_ENC_INDEX_LOCK)};
    if (!lock) {
        return -1;
    }
    return FaultyMapGetNoLock(pFaultyMap, mapSize);
}

// Asks whether the number may be given next: 1 yes, 2 no, 0 nothing recorded yet, -1 on error. The
// lock is released on return, so another process may take the number before the caller does;
// ORBAEnclosureIndexCheckAndAdd checks and takes it in one step.
int ORBAEnclosureNextIndexValidationCheck(int nextExpectedEncIdx)
{
    static constexpr const char ORBA_UNIT[] = "Rowquill";
    int encMax = EncMaxChecked();
    if (0 >= nextExpectedEncIdx || nextExpectedEncIdx > encMax) {
        ORBA_LOG(LOG_ERR, "ORBASAS: parameters error, nextExpectedEncIdx(%d)", nextExpectedEncIdx);
        return -1;
    }
    const int record = ORBAEnclosureRecordExist(ORBA_ENC_INDEX_RECORD);
    if (0 > record) {
        ORBA_LOG(LOG_ERR, "ORBASAS: fail to get faultyMap");
        return -1;
    }
    if (0 == record) {
        return 0;
    }
    LockHold lock{ORBAEnclosureReadLockGet(ORBA_ENC_INDEX_LOCK)};
    if (!lock) {
        ORBA_LOG(LOG_ERR, "ORBASAS: fail to get faultyMap");
        return -1;
    }
    return ValidationCheckNoLock(nextExpectedEncIdx);
}

// Records the number without asking the map whether it is next in turn; only a number held by
// another enclosure is refused. Returns 0 or -1.
int ORBAEnclosureAddIndexToRecord(ENCLOSURE_INFO *pEncInfo, int encIdx)
{
    static constexpr const char ORBA_UNIT[] = "Rowquill";
    if (nullptr == pEncInfo) {
        ORBA_LOG(LOG_ERR, "ORBASAS: parameter error");
        return -1;
    }
    LockHold lock{ORBAEnclosureReadWriteLockGet(ORBA_ENC_INDEX_LOCK)};
    if (!lock) {
        ORBA_LOG(LOG_ERR, "ORBASAS: lock error");
        return -1;
    }
    int held = NumberHeldElsewhereNoLock(pEncInfo->enclosureUnique, encIdx);
    // Refuses on 1 and on -1 alike: when the other sections could not be read, the number might be
    // taken.
    if (0 != held) {
        ORBA_LOG(LOG_ERR, "ORBASAS: index %d is held by another enclosure, not given to %llx", encIdx,
                 pEncInfo->enclosureUnique);
        return -1;
    }
    return AddIndexNoLock(pEncInfo, encIdx);
}

// Returns 1 when the number was recorded, 2 when it cannot be had and -1 on error. The checks and
// the write share one exclusive lock, so two processes cannot both find the same number free.
int ORBAEnclosureIndexCheckAndAdd(ENCLOSURE_INFO *pEncInfo, int encIdx)
{
    static constexpr const char ORBA_UNIT[] = "Rowquill";
    if (nullptr == pEncInfo) {
        ORBA_LOG(LOG_ERR, "ORBASAS: parameter error");
        return -1;
    }
    LockHold lock{ORBAEnclosureReadWriteLockGet(ORBA_ENC_INDEX_LOCK)};
    if (!lock) {
        ORBA_LOG(LOG_ERR, "ORBASAS: lock error");
        return -1;
    }
    int valid = ValidationCheckNoLock(encIdx);
    if (0 > valid) {
        return -1;
    }
    // Answer 0, no map yet, goes on just like 1: the first number recorded creates the map.
    if (2 == valid) {
        return 2;
    }
    // The map alone does not settle it: without a map the check above answers 0 even if another
    // enclosure's section already has this number.
    int held = NumberHeldElsewhereNoLock(pEncInfo->enclosureUnique, encIdx);
    if (0 > held) {
        return -1;
    }
    if (1 == held) {
        ORBA_LOG(LOG_ERR, "ORBASAS: index %d is held by another enclosure, not given to %llx", encIdx,
                 pEncInfo->enclosureUnique);
        return 2;
    }
    // Turns the 0 of AddIndexNoLock into this function's 1, because 0 is not among its answers.
    return 0 == AddIndexNoLock(pEncInfo, encIdx) ? 1 : -1;
}

// Returns 1 when the enclosure's section was read, 0 when there is no record or section, -1 on
// error. Of pEncInfo only enclosureUnique is used.
int ORBAEnclosureIndexGetFromRecord(ENCLOSURE_INFO *pEncInfo, int *pEnclosureIndex)
{
    static constexpr const char ORBA_UNIT[] = "Rowquill";
    if (nullptr == pEncInfo || nullptr == pEnclosureIndex) {
        ORBA_LOG(LOG_ERR, "ORBASAS: parameters error");
        return -1;
    }
    const int record = ORBAEnclosureRecordExist(ORBA_ENC_INDEX_RECORD);
    if (0 > record) {
        ORBA_LOG(LOG_ERR, "ORBASAS: fail to get section");
        return -1;
    }
    if (0 == record) {
        ORBA_LOG(LOG_ERR, "ORBASAS: %s doesn't exist.", ORBA_ENC_INDEX_RECORD);
        return 0;
    }
    LockHold lock{ORBAEnclosureReadLockGet(ORBA_ENC_INDEX_LOCK)};
    if (!lock) {
        return -1;
    }
    char szSection[128];
    UniqueSection(pEncInfo->enclosureUnique, szSection);
    HashOwner hash;
    hash.p = OLIBCSzHashAlloc(1024);
    if (nullptr == hash.p) {
        ORBA_LOG(LOG_ERR, "ORBASAS: fail to get section");
        return -1;
    }
    int n = OLIBCFileGetSection(ORBA_ENC_INDEX_RECORD, szSection, &hash.p);
    if (0 > n) {
        ORBA_LOG(LOG_ERR, "ORBASAS: fail to get section");
        return -1;
    }
    if (0 == n) {
        return 0;
    }
    ListOwner keys;
    keys.p = OLIBCSzListAlloc(1024);
    if (nullptr == keys.p) {
        ORBA_LOG(LOG_ERR, "ORBASAS: fail to enum multipath index section");
        return -1;
    }
    // A section without a number gives 0 here and still ends in 1, with *pEnclosureIndex as the
    // caller left it, so the caller should set it to a recognisable value beforehand.
    if (0 > SectionIndexScan(hash.p, &keys.p, pEnclosureIndex)) {
        return -1;
    }
    return 1;
}

// Stricter than ORBAEnclosureIndexGetFromRecord: 0 only when a number was found, and -1 for
// everything else, including a missing record, section or number.
int ORBAEnclosureGetIndexFromRecordByUnique(ENCLOSURE_UNIQUE_ID enclosureUnique, int *pEncIdx)
{
    static constexpr const char ORBA_UNIT[] = "Rowquill";
    if (0 == enclosureUnique || nullptr == pEncIdx) {
        ORBA_LOG(LOG_ERR, "ORBASAS: enclosureUnique == 0");
        return -1;
    }
    LockHold lock{ORBAEnclosureReadLockGet(ORBA_ENC_INDEX_LOCK)};
    if (!lock) {
        return -1;
    }
    char szSection[128];
    UniqueSection(enclosureUnique, szSection);
    HashOwner hash;
    hash.p = OLIBCSzHashAlloc(1024);
    if (nullptr == hash.p || 0 >= OLIBCFileGetSection(ORBA_ENC_INDEX_RECORD, szSection, &hash.p)) {
        ORBA_LOG(LOG_ERR, "ORBASAS: fail to get pInfoHash from %s", ORBA_ENC_INDEX_RECORD);
        return -1;
    }
    ListOwner keys;
    keys.p = OLIBCSzListAlloc(1024);
    if (nullptr == keys.p) {
        ORBA_LOG(LOG_ERR, "ORBASAS: fail to allocate pKeyList");
        return -1;
    }
    return 1 == SectionIndexScan(hash.p, &keys.p, pEncIdx) ? 0 : -1;
}

// Takes one expander name out of the first section that has it. If the other name remains, the
// section stays and keeps its number; otherwise the section goes and its number is freed in the
// map. Returns 0 when that is done, -1 on error or when no section has the name.
int ORBAEnclosureRemoveFromRecord(const char *szExpanderName)
{
    static constexpr const char ORBA_UNIT[] = "Rowquill";
    if (nullptr == szExpanderName) {
        ORBA_LOG(LOG_ERR, "ORBASAS: parameter error");
        return -1;
    }
    LockHold lock{ORBAEnclosureReadWriteLockGet(ORBA_ENC_INDEX_LOCK)};
    if (!lock) {
        ORBA_LOG(LOG_ERR, "ORBASAS: lock error");
        return -1;
    }
    ListOwner sections;
    sections.p = OLIBCSzListAlloc(1024);
    if (nullptr == sections.p) {
        ORBA_LOG(LOG_ERR, "ORBASAS: failed to alloc pSectionList");
        return -1;
    }
    if (0 > OLIBCFileEnumSection(ORBA_ENC_INDEX_RECORD, &sections.p)) {
        ORBA_LOG(LOG_ERR, "ORBASAS: Failed to enum sections from %s", ORBA_ENC_INDEX_RECORD);
        return -1;
    }
    for (int s = 0; s < sections.p->nItem; ++s) {
        const char *szSection = OLIBCSzListGet(sections.p, s);
        if (nullptr == szSection || 0 == strcmp(szSection, kFaultySection)) {
            continue;
        }
        // Declared inside the loop, so each section's hash and keys are freed before the next one
        // is read.
        HashOwner hash;
        ListOwner keys;
        if (0 > ORBAEnumSepcificSectionKeysNoLock(ORBA_ENC_INDEX_RECORD, szSection, &hash.p, &keys.p)) {
            ORBA_LOG(LOG_ERR, "ORBASAS: fail to enum keys from section");
            return -1;
        }
        int match = -1;
        const char *szMatchKey = nullptr;
        // Only the two name keys are compared, so an expander name that happens to equal a number
        // cannot match enclosure_index.
        for (int k = 0; 0 > match && k < keys.p->nItem; ++k) {
            const char *szName = ExpanderNameKey(OLIBCSzListGet(keys.p, k));
            const char *szValue = nullptr == szName ? nullptr : OLIBCSzHashGetValue(hash.p, szName);
            if (nullptr != szValue && 0 == strcmp(szValue, szExpanderName)) {
                match = k;
                szMatchKey = szName;
            }
        }
        if (0 > match) {
            continue;
        }
        if (nullptr == OLIBCSzHashRemoveKey(hash.p, szMatchKey)) {
            ORBA_LOG(LOG_ERR, "ORBASAS: %s=%s and %s not match", szMatchKey, szExpanderName, szSection);
            return -1;
        }
        // Keeps the list in step with the hash: the list drives the scan below, while the hash is
        // what gets written back.
        OLIBCSzListRemove(keys.p, match);
        // What is left decides between rewriting the section and removing it; a key or value that
        // cannot be had leaves that unknown, so nothing is written.
        bool blPrimaryLeft = false;
        bool blSecondaryLeft = false;
        // Stays 0 when the section has no number, and the range check below then refuses it.
        int encIdx = 0;
        for (int k = 0; k < keys.p->nItem; ++k) {
            const char *szKey = OLIBCSzListGet(keys.p, k);
            if (nullptr == szKey) {
                ORBA_LOG(LOG_ERR, "ORBASAS: fail to get key");
                return -1;
            }
            const char *szName = ExpanderNameKey(szKey);
            if (nullptr == szName && 0 != strcmp(szKey, kIndexKey)) {
                continue;
            }
            const char *szValue = OLIBCSzHashGetValue(hash.p, szKey);
            if (nullptr == szValue) {
                ORBA_LOG(LOG_ERR, "ORBASAS: fail to get value");
                return -1;
            }
            // Comparing addresses is enough, because ExpanderNameKey returns the constants
            // themselves.
            if (kPrimaryKey == szName) {
                blPrimaryLeft = true;
            } else if (kSecondaryKey == szName) {
                blSecondaryLeft = true;
            } else {
                encIdx = atoi(szValue);
            }
        }
        // The number indexes the faulty map once the section is gone: one outside the map must stop
        // the removal before either file is changed.
        const int encMax = EncMaxChecked();
        if (0 >= encIdx || encIdx > encMax || ORBA_NR_ENCLOSURE_MAX < encMax) {
            ORBA_LOG(LOG_ERR, "ORBASAS: encIdx(%d) should > 0 and <= encMax(%d)", encIdx, encMax);
            return -1;
        }
        // One path to the enclosure is still recorded, so its number stays in use and the map is
        // not touched.
        if (blPrimaryLeft || blSecondaryLeft) {
            if (1 != EncIndexFileSetSectionCoherentlyNoLock(szSection, hash.p)) {
                ORBA_LOG(LOG_ERR, "ORBASAS: Failed to update %s section", szSection);
                return -1;
            }
            if (blPrimaryLeft) {
                ORBA_LOG(LOG_ERR, "ORBASAS: Remove secondary %s form record(encIdx=%d)", szExpanderName, encIdx);
            } else {
                ORBA_LOG(LOG_ERR, "ORBASAS: Remove primary %s form record(encIdx=%d)", szExpanderName, encIdx);
            }
            return 0;
        }
        int rc = OLIBCFileRemoveSection(ORBA_ENC_INDEX_RECORD, szSection);
        if (0 > rc) {
            ORBA_LOG(LOG_ERR, "ORBASAS: remove %s fail(%s)", szSection, ORBA_ENC_INDEX_RECORD);
        } else {
            int attempt = 0;
            // As in CoherentWrite, the copy must give the record's answer within three attempts;
            // attempt reaches 3 only when all of them differed.
            while (attempt < 3 && OLIBCFileRemoveSection(ORBA_ENC_INDEX_RECORD_COPY, szSection) != rc) {
                ++attempt;
            }
            if (3 == attempt) {
                ORBA_LOG(LOG_ERR, "ORBASAS: coherence remove %s fail(%s)(%s)", szSection, ORBA_ENC_INDEX_RECORD,
                         ORBA_ENC_INDEX_RECORD_COPY);
                rc = -1;
            }
        }
        // 0 is a failure too: the section was listed a moment ago under the same lock, so it
        // should have been there to remove.
        if (0 >= rc) {
            ORBA_LOG(LOG_ERR, "ORBASAS: Remove Section %s fail", szSection);
            return -1;
        }
        // The freed number: free when it is the highest or the next one is free, else a hole. The
        // lock is still held, so the map is changed by the NoLock internals.
        char szMap[ORBA_NR_ENCLOSURE_MAX + 2] = "";
        if (1 != FaultyMapGetNoLock(szMap, sizeof szMap)) {
            ORBA_LOG(LOG_ERR, "ORBASAS: Failed to get faulty section");
            return -1;
        }
        // With encMax 4 and "02220", removing 2 finds 3 in use and leaves a hole: "02120".
        // Removing 3 next finds 4 free, so 3 becomes free and FaultyMapSetNoLock clears the hole
        // at 2 as well: "02000". The highest number has no digit after it, so it is tested first.
        int faulty = (encIdx == encMax || (encIdx < encMax && '0' == szMap[encIdx + 1])) ? 0 : 1;
        if (0 > FaultyMapSetNoLock(encIdx, faulty)) {
            ORBA_LOG(LOG_ERR, "ORBASAS: encIdx=%d or SetFaulty fail, faultyValue=%d", encIdx, faulty);
            return -1;
        }
        ORBA_LOG(LOG_ERR, "ORBASAS: Remove %s and section(%s) from record(encIdx=%d)", szExpanderName, szSection,
                 encIdx);
        return 0;
    }
    // Reached only when every section was looked through; a name that is not recorded is reported
    // as a failure, not as already removed.
    ORBA_LOG(LOG_ERR, "ORBASAS: No such expander name(%s) in Record", szExpanderName);
    return -1;
}
