#include "enclosure/fw_records.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "core/all_io.h"
#include "core/atomic_file.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/flock.h"
#include "core/guards.h"
#include "core/hash.h"
#include "core/kv_read.h"
#include "core/list.h"
#include "core/lock_file.h"
#include "core/strutil.h"
#include "enclosure/enclosure_list.h"
#include "enclosure/firmware.h"
#include "enclosure/folders.h"
#include "enclosure/list_cache.h"
#include "enclosure/model_lookup.h"
#include "enclosure/model_tables.h"
#include "enclosure/topology.h"

namespace {

constexpr int kHashSize = 512;
// The first attempt and one every 100 ms after it, for a minute.
constexpr int kLockTries = 601;
constexpr uint64_t kLockPauseUs = 100 * 1000;
// The largest list or record file taken in: far more sections than enclosures can ever be attached.
constexpr size_t kTextMax = 1024 * 1024;
constexpr const char kPrefix[] = "Orbalith-";
constexpr size_t kPrefixLen = sizeof(kPrefix) - 1;

// The list and hash operations may move a block: callers hand them the owner's Out().
using InfoListOwner = OrbaBlockOwner<ENC_FW_UPDATE_INFO, ORBAEncFwInfoListFree>;
using EncListOwner = OrbaBlockOwner<ENCLOSURE_LIST, ORBAEnclosureListFree>;

enum class Text { Present, Absent, Failed };

// The file's text when root's own regular file stands at the name. The folders of these files are
// root's alone, so such a file is one of this system's whatever its mode bits and link count (a list
// written under umask 002, a second name a snapshot gave it): it is read, and the next write replaces
// it by a rename, so no other name of it is written through. A link, a FIFO, a folder, a device or
// another user's file is no file of this system's: it reads as absent, and the next write replaces
// it. A file of root's that cannot be read whole is a failure, never an absent file, so its sections
// are not lost to a write that starts from an empty text.
Text TrustedTextRead(const char *szPath, std::string *pText)
{
    pText->clear();
    UniqueFd fd{open(szPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    struct stat st;
    if (!fd) {
        const int err = errno;
        if (ENOENT == err || ENOTDIR == err || ELOOP == err) {
            return Text::Absent;
        }
        // A device or socket that cannot be opened is still not a file of this system's.
        if (0 == lstat(szPath, &st) && !S_ISREG(st.st_mode)) {
            return Text::Absent;
        }
        errno = err;
        return Text::Failed;
    }
    if (0 != fstat(fd.get(), &st)) {
        return Text::Failed;
    }
    if (!S_ISREG(st.st_mode) || 0 != st.st_uid) {
        return Text::Absent;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = OrbaReadAll(fd.get(), buf, sizeof buf);
        if (0 > n) {
            return Text::Failed;
        }
        if (0 == n) {
            return Text::Present;
        }
        if (kTextMax < pText->size() + static_cast<size_t>(n)) {
            errno = EFBIG;
            return Text::Failed;
        }
        pText->append(buf, static_cast<size_t>(n));
    }
}

// The lines of a text, without their line ends.
class LineWalk {
public:
    explicit LineWalk(std::string_view text) : rest_(text) {}
    bool Next(std::string_view *pLine)
    {
        if (rest_.empty()) {
            return false;
        }
        size_t end = rest_.find('\n');
        *pLine = rest_.substr(0, end);
        rest_ = std::string_view::npos == end ? std::string_view() : rest_.substr(end + 1);
        return true;
    }

private:
    std::string_view rest_;
};

int LineLen(std::string_view line) { return line.size() < INT_MAX ? static_cast<int>(line.size()) : INT_MAX; }
bool IsHeader(std::string_view line) { return OLIBCFileIsSectionHeader(line.data(), LineLen(line)); }
bool IsSection(std::string_view line, const char *szSection)
{
    return OLIBCFileMatchSection(line.data(), LineLen(line), szSection);
}
bool IsComment(std::string_view line) { return !line.empty() && (';' == line[0] || '#' == line[0]); }

// The names of every section header, in file order.
std::vector<std::string> SectionNames(std::string_view text)
{
    std::vector<std::string> names;
    LineWalk walk(text);
    std::string_view line;
    while (walk.Next(&line)) {
        const char *name = nullptr;
        int cbName = 0;
        if (OLIBCFileSectionHeaderParse(line.data(), LineLen(line), &name, &cbName)) {
            names.emplace_back(name, static_cast<size_t>(cbName));
        }
    }
    return names;
}

// The pairs of the first section named szSection into *ppHash, read as the key/value readers read
// them: any line opening with '[' ends the section, comment lines and lines without a pair are
// skipped. The hash's pair count, or -1.
int SectionPairs(std::string_view text, const char *szSection, POLIBSZHASH *ppHash)
{
    OrbaSzList work{OLIBCSzListAlloc(kHashSize)};
    if (nullptr == work.get()) {
        return -1;
    }
    LineWalk walk(text);
    std::string_view line;
    bool inSection = false;
    while (walk.Next(&line)) {
        if (!inSection) {
            inSection = IsSection(line, szSection);
            continue;
        }
        if (!line.empty() && '[' == line[0]) {
            break;
        }
        if (IsComment(line)) {
            continue;
        }
        std::string copy(line);  // a NUL inside the line ends it here, as it would for the file readers
        OLIBCSzListClear(work.get());
        if (0 > OLIBCStrSepPair(copy.c_str(), work.Out())) {
            if (OLIBC_ERR_BAD_PARAMETER == OLIBCErrGet()) {
                continue;
            }
            return -1;
        }
        if (2 > work.get()->nItem) {
            continue;
        }
        if (0 > OLIBCSzHashSetValue(ppHash, OLIBCSzListGet(work.get(), 0), OLIBCSzListGet(work.get(), 1))) {
            return -1;
        }
    }
    return (*ppHash)->nPair;
}

bool LineSafe(const char *sz) { return nullptr != sz && nullptr == strpbrk(sz, "\r\n"); }

// The hash's pairs in its slot order, in the default line format; false when one would not come back
// from the file as written.
bool PairsText(POLIBSZHASH hash, std::string *pOut)
{
    for (int i = 0; i < hash->nHash; ++i) {
        const OLIBSZPAIR &pair = hash->pPairs[i];
        if (nullptr == pair.szKey) {
            continue;
        }
        if (!LineSafe(pair.szKey) || !LineSafe(pair.szVal) || nullptr != strchr(pair.szKey, '=')) {
            return false;
        }
        pOut->append(pair.szKey).append("=").append(pair.szVal).append("\n");
    }
    return true;
}

// The text with every section szSection's pairs replaced by the hash's (its comment lines kept after
// them), or with the section appended when there is none. *pReplaced tells which.
bool SectionUpsert(std::string_view text, const char *szSection, POLIBSZHASH hash, std::string *pOut,
                   bool *pReplaced)
{
    std::string body;
    if (!LineSafe(szSection) || !PairsText(hash, &body)) {
        return false;
    }
    pOut->clear();
    *pReplaced = false;
    LineWalk walk(text);
    std::string_view line;
    bool inSection = false;
    while (walk.Next(&line)) {
        if (IsHeader(line)) {
            inSection = IsSection(line, szSection);
            if (inSection) {
                *pReplaced = true;
                pOut->append("[").append(szSection).append("]\n").append(body);
                continue;
            }
        } else if (inSection && !IsComment(line)) {
            continue;
        }
        pOut->append(line).append("\n");
    }
    if (!*pReplaced) {
        pOut->append("[").append(szSection).append("]\n").append(body);
    }
    return true;
}

// Writers of the fail list and the record, one at a time from their read to their rename. Without
// the lock (its folder or file cannot be had, or it stays held) the write still goes on: it stays
// whole either way, only an attempt counted at the same time may be lost.
class RecordsLock {
public:
    RecordsLock()
    {
        if (0 == ORBAEnclosureRunOrbasasFolderCreate()) {
            fd_.reset(OrbaLockFileOpen(ORBA_ENC_FW_RECORDS_LOCK, 0600));
        }
        // Bounded: a lock held for good (by a hung writer, or by another user who could open the
        // file) delays the write, it never stops it.
        if (fd_ && !OrbaFlockTry(fd_.get(), LOCK_EX, kLockTries, kLockPauseUs)) {
            fd_.reset();
        }
    }
    RecordsLock(const RecordsLock &) = delete;
    RecordsLock &operator=(const RecordsLock &) = delete;

private:
    UniqueFd fd_;
};

// The section of szFile set to the hash's pairs, the file replaced whole; *pReplaced tells whether
// the section was there. A file that cannot be read is not replaced: its other sections would go.
// The caller holds the records lock.
bool FileSectionSet(const char *szFile, const char *szSection, POLIBSZHASH hash, bool *pReplaced)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_fw_records_file";
    *pReplaced = false;
    std::string text;
    if (Text::Failed == TrustedTextRead(szFile, &text)) {
        OLIBC_ERR_SET(OLIBC_ERR_READ);
        return false;
    }
    std::string out;
    if (!SectionUpsert(text, szSection, hash, &out, pReplaced)) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return false;
    }
    if (0 != OrbaAtomicReplace(szFile, out.data(), out.size(), 0644)) {
        OLIBC_ERR_SET(EDQUOT == errno ? OLIBC_ERR_QUOTA : OLIBC_ERR_WRITE);
        return false;
    }
    return true;
}

// Whole-text number parses: digits only, no sign, no prefix, no white space, in range.
bool DecimalParse(const char *sz, int *pOut)
{
    if (nullptr == sz || '\0' == sz[0]) {
        return false;
    }
    long long value = 0;
    for (const char *p = sz; '\0' != *p; ++p) {
        if ('0' > *p || '9' < *p) {
            return false;
        }
        value = value * 10 + (*p - '0');
        if (INT_MAX < value) {
            return false;
        }
    }
    *pOut = static_cast<int>(value);
    return true;
}

bool SignedDecimalParse(const char *sz, int *pOut)
{
    if (nullptr != sz && '-' == sz[0]) {
        int value = 0;
        if (!DecimalParse(sz + 1, &value)) {
            return false;
        }
        *pOut = -value;
        return true;
    }
    return DecimalParse(sz, pOut);
}

bool HexParse(const char *sz, size_t cb, unsigned long long *pOut)
{
    if (nullptr == sz || 0 == cb || 16 < cb) {
        return false;
    }
    unsigned long long value = 0;
    for (size_t i = 0; i < cb; ++i) {
        char c = sz[i];
        int digit = '0' <= c && '9' >= c ? c - '0' : 'a' <= c && 'f' >= c ? c - 'a' + 10 : 'A' <= c && 'F' >= c ? c - 'A' + 10 : -1;
        if (0 > digit) {
            return false;
        }
        value = value << 4 | static_cast<unsigned>(digit);
    }
    *pOut = value;
    return true;
}

bool HexParse(const char *sz, unsigned long long *pOut) { return nullptr != sz && HexParse(sz, strlen(sz), pOut); }

void SectionName(ENCLOSURE_UNIQUE_ID unique, char (&szSection)[36]) { snprintf(szSection, sizeof szSection, "%llx", unique); }

ENC_FW_UPDATE_INFO *InfoFromText(std::string_view text, const char *szSection)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_fw_info_list";
    OrbaSzHash hash{OLIBCSzHashAlloc(kHashSize)};
    if (nullptr == hash.get()) {
        ORBA_LOG(LOG_ERR, "Failed to allocate hash");
        return nullptr;
    }
    if (0 > SectionPairs(text, szSection, hash.Out())) {
        ORBA_LOG(LOG_ERR, "Failed to get section hash: %s", szSection);
        return nullptr;
    }
    InfoListOwner node{ORBAEncFwInfoAlloc()};
    if (nullptr == node.get()) {
        ORBA_LOG(LOG_ERR, "Failed to init enc fw update info");
        return nullptr;
    }
    if (!HexParse(szSection, &node.get()->enclosureUnique)) {
        ORBA_LOG(LOG_ERR, "Failed to covert %s to int", szSection);
        return nullptr;
    }
    static constexpr const char *kKeys[] = {"encID", "modelName", "fwTarVer", "recordState"};
    const char *values[4] = {};
    for (int i = 0; i < 4; ++i) {
        values[i] = OLIBCSzHashGetValue(hash.get(), kKeys[i]);
        if (nullptr == values[i]) {
            ORBA_LOG(LOG_ERR, "Failed to get value of %s", kKeys[i]);
            return nullptr;
        }
    }
    if (!SignedDecimalParse(values[0], &node.get()->encID) || !HexParse(values[2], &node.get()->fwTarVer) ||
        !SignedDecimalParse(values[3], &node.get()->recordState)) {
        ORBA_LOG(LOG_ERR, "Failed to covert %s to int", szSection);
        return nullptr;
    }
    snprintf(node.get()->modelName, sizeof node.get()->modelName, "%s", values[1]);
    return node.release();
}

bool TempCreate(const char *szTemp, UniqueFd *pFd)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        pFd->reset(open(szTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
        if (*pFd) {
            return true;
        }
        // A leftover of a killed run with the same process id, or anything planted at the name: the
        // name itself goes (a link is removed, never followed), then the file is made anew.
        if (EEXIST != errno) {
            return false;
        }
        struct stat st{};
        if (0 == lstat(szTemp, &st) && 0 != (S_ISDIR(st.st_mode) ? rmdir(szTemp) : unlink(szTemp))) {
            return false;
        }
    }
    return false;
}

}  // namespace

ENC_FW_UPDATE_INFO *ORBAEncFwInfoAlloc()
{
    static constexpr const char ORBA_UNIT[] = "enclosure_fw_info_list";
    auto *pNode = static_cast<ENC_FW_UPDATE_INFO *>(calloc(1, sizeof(ENC_FW_UPDATE_INFO)));
    if (nullptr == pNode) {
        ORBA_LOG(LOG_ERR, "Fail to alloc enc fw update info");
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    pNode->recordState = -1;
    return pNode;
}

int ORBAEncFwInfoListAdd(ENC_FW_UPDATE_INFO **ppList, ENC_FW_UPDATE_INFO *pNode)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_fw_info_list";
    if (nullptr == ppList || nullptr == pNode) {
        ORBA_LOG(LOG_ERR, "Bad parameter");
        return -1;
    }
    ENC_FW_UPDATE_INFO **ppTail = ppList;
    for (; nullptr != *ppTail; ppTail = &(*ppTail)->pNext) {
        // A node added twice would close the list into a ring that no walk or free ever leaves.
        if (*ppTail == pNode) {
            ORBA_LOG(LOG_ERR, "Bad parameter");
            return -1;
        }
    }
    *ppTail = pNode;
    return 0;
}

int ORBAEncFwInfoListRemove(ENC_FW_UPDATE_INFO **ppList, ENC_FW_UPDATE_INFO *pNode)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_fw_info_list";
    if (nullptr == ppList || nullptr == *ppList || nullptr == pNode) {
        ORBA_LOG(LOG_ERR, "Bad parameter");
        return -1;
    }
    for (ENC_FW_UPDATE_INFO **pp = ppList; nullptr != *pp; pp = &(*pp)->pNext) {
        if (*pp == pNode) {
            *pp = pNode->pNext;
            pNode->pNext = nullptr;
            break;
        }
    }
    return 0;
}

int ORBAEncFwInfoListReverse(ENC_FW_UPDATE_INFO **ppList)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_fw_info_list";
    if (nullptr == ppList || nullptr == *ppList) {
        ORBA_LOG(LOG_ERR, "Bad Parameter");
        return -1;
    }
    ENC_FW_UPDATE_INFO *pReversed = nullptr;
    for (ENC_FW_UPDATE_INFO *p = *ppList; nullptr != p;) {
        ENC_FW_UPDATE_INFO *pNext = p->pNext;
        p->pNext = pReversed;
        pReversed = p;
        p = pNext;
    }
    *ppList = pReversed;
    return 0;
}

void ORBAEncFwInfoListFree(ENC_FW_UPDATE_INFO *pList)
{
    OrbaChainFree(pList);
}

POLIBSZHASH ORBAEncFwInfoToHash(const ENC_FW_UPDATE_INFO *pNode)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_fw_info_list";
    if (nullptr == pNode) {
        ORBA_LOG(LOG_ERR, "Bad parameter");
        return nullptr;
    }
    OrbaSzHash hash{OLIBCSzHashAlloc(kHashSize)};
    if (nullptr == hash.get()) {
        ORBA_LOG(LOG_ERR, "Failed to allocate hash");
        return nullptr;
    }
    char szValue[32];
    snprintf(szValue, sizeof szValue, "%d", pNode->encID);
    if (0 > OLIBCSzHashSetValue(hash.Out(), "encID", szValue)) {
        ORBA_LOG(LOG_ERR, "Set encID hash value fail");
        return nullptr;
    }
    char szModel[sizeof pNode->modelName];
    snprintf(szModel, sizeof szModel, "%.*s", static_cast<int>(strnlen(pNode->modelName, sizeof szModel)),
             pNode->modelName);
    if (0 > OLIBCSzHashSetValue(hash.Out(), "modelName", szModel)) {
        ORBA_LOG(LOG_ERR, "Set model name hash value fail");
        return nullptr;
    }
    snprintf(szValue, sizeof szValue, "%llx", pNode->fwTarVer);
    if (0 > OLIBCSzHashSetValue(hash.Out(), "fwTarVer", szValue)) {
        ORBA_LOG(LOG_ERR, "Set %s hash value fail", "fwTarVer");
        return nullptr;
    }
    snprintf(szValue, sizeof szValue, "%d", pNode->recordState);
    if (0 > OLIBCSzHashSetValue(hash.Out(), "recordState", szValue)) {
        ORBA_LOG(LOG_ERR, "Set %s hash value fail", "recordState");
        return nullptr;
    }
    return hash.release();
}

ENC_FW_UPDATE_INFO *ORBAEncFwInfoGetFromSection(const char *szSection, const char *szPath)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_fw_info_list";
    if (nullptr == szSection || nullptr == szPath) {
        ORBA_LOG(LOG_ERR, "Bad parameter");
        return nullptr;
    }
    std::string text;
    if (Text::Present != TrustedTextRead(szPath, &text)) {
        ORBA_LOG(LOG_ERR, "File not existed: %s", szPath);
        return nullptr;
    }
    return InfoFromText(text, szSection);
}

int ORBAEncFwInfoListParse(const char *pText, size_t cbText, ENC_FW_UPDATE_INFO **ppOut)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_fw_info_list";
    if (nullptr == ppOut || (nullptr == pText && 0 != cbText)) {
        ORBA_LOG(LOG_ERR, "Bad Parameter");
        return -1;
    }
    std::string_view text(nullptr == pText ? "" : pText, cbText);
    InfoListOwner list;
    for (const std::string &name : SectionNames(text)) {
        ENC_FW_UPDATE_INFO *pNode = InfoFromText(text, name.c_str());
        if (nullptr != pNode) {
            ORBAEncFwInfoListAdd(list.Out(), pNode);
        }
    }
    *ppOut = list.release();
    return 0;
}

int ORBAEncFwInfoListGetFromFile(ENC_FW_UPDATE_INFO **ppOut, const char *szPath)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_fw_info_list";
    if (nullptr == ppOut || nullptr == szPath) {
        ORBA_LOG(LOG_ERR, "Bad Parameter");
        return -1;
    }
    std::string text;
    switch (TrustedTextRead(szPath, &text)) {
    case Text::Absent:
        *ppOut = nullptr;
        return 0;
    case Text::Failed:
        ORBA_LOG(LOG_ERR, "Failed to enum sections from %s", szPath);
        return -1;
    case Text::Present:
        break;
    }
    return ORBAEncFwInfoListParse(text.data(), text.size(), ppOut);
}

int ORBAEnclosureFirmwareNeedUpdateListGet(ENC_FW_UPDATE_INFO **ppOut)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_firmware_version_check";
    if (nullptr == ppOut) {
        ORBA_LOG(LOG_ERR, "Bad Parameter");
        return -1;
    }
    int encMax = ORBAEnclosureEncMaxGet();
    if (0 >= encMax) {
        return -1;
    }
    EncListOwner encList;
    if (0 > ORBAEnclosureListEnum(encList.Out())) {
        ORBA_LOG(LOG_ERR, "Failed to enum enclosure list");
        return -1;
    }
    InfoListOwner out;
    ENCLOSURE_LIST *pHead = nullptr == encList.get() ? nullptr : EncHeadGet(encList.get());
    int position = 0;
    // An expander that answers with the address of a unit walked before leads the walk back up the
    // chain: the walk ends there, so that no unit is listed (and updated) twice or under a second number.
    std::vector<const ENCLOSURE_LIST *> walked;
    for (ENCLOSURE_LIST *pNode = pHead; nullptr != pNode && position <= encMax;
         pNode = EncListNextGet(encList.get(), pNode, pHead), ++position) {
        if (std::find(walked.begin(), walked.end(), pNode) != walked.end()) {
            ORBA_LOG(LOG_ERR, "find same enclosure %llx in the chain again, probably unsupported topology",
                     nullptr == pNode->pEncInfo ? 0ULL : pNode->pEncInfo->enclosureUnique);
            break;
        }
        walked.push_back(pNode);
        const ENCLOSURE_INFO *pInfo = pNode->pEncInfo;
        if (nullptr == pInfo) {
            continue;
        }
        int upToDate = 0;
        if (0 > ORBAEnclosureFirmwareIsUpToDate(pInfo, &upToDate)) {
            ORBA_LOG(LOG_ERR, "Failed to check is firmware up to date: %llx", pInfo->enclosureUnique);
            continue;
        }
        if (1 == upToDate) {
            continue;
        }
        InfoListOwner node{ORBAEncFwInfoAlloc()};
        if (nullptr == node.get()) {
            ORBA_LOG(LOG_ERR, "Failed to init enc fw update info");
            continue;
        }
        if (nullptr == pInfo->expanderInfoList) {
            ORBA_LOG(LOG_ERR, "There's no expanderInfoList: %llu", pInfo->enclosureUnique);
            return -1;
        }
        bool blSpecs = true;
        for (const EXPANDER_INFO_LIST *pExp = pInfo->expanderInfoList; nullptr != pExp; pExp = pExp->pNext) {
            EXPANDER_MODEL_SPEC *pModelRow = nullptr;
            if (0 > ORBAEnclosureExpanderSpecGet(pExp->expanderID, &pModelRow)) {
                ORBA_LOG(LOG_ERR, "Failed to get model spec: %d", pExp->expanderID);
                blSpecs = false;
                break;
            }
            node.get()->fwTarVer += pModelRow->fwTargetVersion;
            ORBAEnclosureExpanderSpecFree(pModelRow);
        }
        if (!blSpecs) {
            continue;
        }
        node.get()->encID = position;
        node.get()->enclosureUnique = pInfo->enclosureUnique;
        size_t cbName = strnlen(pInfo->szEnclosureName, sizeof pInfo->szEnclosureName);
        const char *szModel = kPrefixLen < cbName ? pInfo->szEnclosureName + kPrefixLen : "";
        snprintf(node.get()->modelName, sizeof node.get()->modelName, "%.*s",
                 static_cast<int>(kPrefixLen < cbName ? cbName - kPrefixLen : 0), szModel);
        if (0 > ORBAEnclosureFirmwareUpdateRecordCheck(node.get())) {
            ORBA_LOG(LOG_ERR, "Failed to get record status");
        }
        ORBAEncFwInfoListAdd(out.Out(), node.release());
    }
    *ppOut = out.release();
    return 0;
}

void ORBAEnclosureFirmwareNeedUpdateListTempName(char *szBuf, size_t cbBuf, int pid)
{
    snprintf(szBuf, cbBuf, "%s.%4d", ORBA_ENC_FW_NEED_UPDATE_LIST, pid);
}

int ORBAEnclosureFirmwareNeedUpdateListCacheUpdate()
{
    static constexpr const char ORBA_UNIT[] = "enclosure_firmware_version_check";
    if (0 > ORBAEnclosureRunOrbasasFolderCreate()) {
        return -1;
    }
    char szTemp[128];
    ORBAEnclosureFirmwareNeedUpdateListTempName(szTemp, sizeof szTemp, static_cast<int>(getpid()));
    UniqueFd fd;
    if (!TempCreate(szTemp, &fd)) {
        ORBA_LOG(LOG_ERR, "Fail to touch %s", szTemp);
        return -1;
    }
    // The temporary goes on every way out but the rename.
    struct TempRemove {
        const char *sz;
        bool blKeep = false;
        ~TempRemove()
        {
            if (!blKeep) {
                unlink(sz);
            }
        }
    } remove{szTemp};
    InfoListOwner list;
    if (0 > ORBAEnclosureFirmwareNeedUpdateListGet(list.Out())) {
        ORBA_LOG(LOG_ERR, "Failed to get list of enclosure needed to be update");
        return -1;
    }
    std::string text;
    for (const ENC_FW_UPDATE_INFO *p = list.get(); nullptr != p; p = p->pNext) {
        OrbaSzHash hash{ORBAEncFwInfoToHash(p)};
        if (nullptr == hash.get()) {
            ORBA_LOG(LOG_ERR, "Failed to convert ENC_FW_UPDATE_INFO to hash");
            continue;
        }
        char szSection[36];
        SectionName(p->enclosureUnique, szSection);
        bool replaced = false;
        std::string next;
        if (!SectionUpsert(text, szSection, hash.get(), &next, &replaced)) {
            ORBA_LOG(LOG_ERR, "Failed to add section");
            return -1;
        }
        text.swap(next);
    }
    if (!OrbaWriteAll(fd.get(), text.data(), text.size()) || 0 != fsync(fd.get()) || 0 != fd.Close()) {
        ORBA_LOG(LOG_ERR, "Failed to add section");
        return -1;
    }
    if (0 != rename(szTemp, ORBA_ENC_FW_NEED_UPDATE_LIST)) {
        ORBA_LOG(LOG_ERR, "Fail to rename %s to %s", szTemp, ORBA_ENC_FW_NEED_UPDATE_LIST);
        return -1;
    }
    remove.blKeep = true;
    if (0 != OrbaDirSync(ORBA_ENC_FW_NEED_UPDATE_LIST)) {
        ORBA_LOG(LOG_ERR, "Fail to rename %s to %s", szTemp, ORBA_ENC_FW_NEED_UPDATE_LIST);
        return -1;
    }
    return 0;
}

int ORBAEnclosureFirmwareNeedUpdateListCacheGet(ENC_FW_UPDATE_INFO **ppOut)
{
    return ORBAEncFwInfoListGetFromFile(ppOut, ORBA_ENC_FW_NEED_UPDATE_LIST);
}

int ORBAEnclosureFirmwareFailListGet(ENC_FW_UPDATE_INFO **ppOut)
{
    return ORBAEncFwInfoListGetFromFile(ppOut, ORBA_ENC_FW_UPDATE_FAIL_LIST);
}

int ORBAEnclosureFirmwareUpdateFailedListGet(ENC_FW_UPDATE_INFO **ppOut)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_firmware_update_record";
    if (nullptr == ppOut) {
        ORBA_LOG(LOG_ERR, "Bad Parameter");
        return -1;
    }
    InfoListOwner list;
    if (0 > ORBAEnclosureFirmwareFailListGet(list.Out())) {
        return -1;
    }
    for (ENC_FW_UPDATE_INFO *p = list.get(); nullptr != p;) {
        ENC_FW_UPDATE_INFO *pNext = p->pNext;
        if (ORBA_ENC_FW_RECORD_FAILED != p->recordState) {
            if (0 > ORBAEncFwInfoListRemove(list.Out(), p)) {
                ORBA_LOG(LOG_ERR, "Failed to remove info from enc fw info list");
                return -1;
            }
            free(p);
        }
        p = pNext;
    }
    *ppOut = list.release();
    return 0;
}

int ORBAEnclosureFirmwareFailListExist()
{
    // The reading rule of the list itself: root's own regular file, whatever its mode and links.
    struct stat st;
    return 0 == lstat(ORBA_ENC_FW_UPDATE_FAIL_LIST, &st) && S_ISREG(st.st_mode) && 0 == st.st_uid ? 1 : 0;
}

int ORBAEnclosureFirmwareFailListSet(const ENC_FW_UPDATE_INFO *pNode)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_firmware_auto_update_all";
    if (nullptr == pNode) {
        ORBA_LOG(LOG_ERR, "Bad Parameter");
        return -1;
    }
    OrbaSzHash hash{ORBAEncFwInfoToHash(pNode)};
    if (nullptr == hash.get()) {
        ORBA_LOG(LOG_ERR, "Failed to convert ENC_FW_UPDATE_INFO to hash");
        return -1;
    }
    char szSection[36];
    SectionName(pNode->enclosureUnique, szSection);
    bool replaced = false;
    RecordsLock lock;
    if (!FileSectionSet(ORBA_ENC_FW_UPDATE_FAIL_LIST, szSection, hash.get(), &replaced)) {
        if (replaced) {
            ORBA_LOG(LOG_ERR, "Failed to set section");
        } else {
            ORBA_LOG(LOG_ERR, "Failed to add section");
        }
        return -1;
    }
    return 0;
}

int ORBAEnclosureFirmwareUpdateRecordParse(const char *pText, size_t cbText, const char *szSection,
                                           ENC_FW_UPDATE_RECORD *pRecord)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_firmware_update_record";
    if (nullptr == szSection || nullptr == pRecord || (nullptr == pText && 0 != cbText)) {
        ORBA_LOG(LOG_ERR, "Bad Parameter");
        return 0;
    }
    OrbaSzHash hash{OLIBCSzHashAlloc(kHashSize)};
    if (nullptr == hash.get()) {
        ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "Failed to allocate hash");
        return 0;
    }
    int nPairs = SectionPairs(std::string_view(nullptr == pText ? "" : pText, cbText), szSection, hash.Out());
    if (0 > nPairs) {
        ORBA_LOG(LOG_ERR, "Failed to get section hash: %s", szSection);
        return 0;
    }
    if (0 == nPairs) {
        *pRecord = ENC_FW_UPDATE_RECORD{};
        return 0;
    }
    static constexpr const char *kKeys[] = {"update_times", "update_times_total", "update_target_version"};
    const char *values[3] = {};
    for (int i = 0; i < 3; ++i) {
        values[i] = OLIBCSzHashGetValue(hash.get(), kKeys[i]);
        if (nullptr == values[i]) {
            ORBA_LOG(LOG_ERR, "Failed to get value of %s", kKeys[i]);
            return 0;
        }
    }
    ENC_FW_UPDATE_RECORD record{};
    for (int i = 0; i < 2; ++i) {
        if (!DecimalParse(values[i], 0 == i ? &record.update_times : &record.update_times_total)) {
            ORBA_LOG(LOG_ERR, "Failed to covert %s to int", values[i]);
            return 0;
        }
    }
    if (!HexParse(values[2], &record.update_target_version)) {
        ORBA_LOG(LOG_ERR, "Failed to covert %s to int", values[2]);
        return 0;
    }
    *pRecord = record;
    return 1;
}

int ORBAEnclosureFirmwareUpdateRecordGet(const char *szSection, ENC_FW_UPDATE_RECORD *pRecord)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_firmware_update_record";
    if (nullptr == szSection || nullptr == pRecord) {
        ORBA_LOG(LOG_ERR, "Bad Parameter");
        return 0;
    }
    std::string text;
    switch (TrustedTextRead(ORBA_ENC_FW_UPDATE_RECORD, &text)) {
    case Text::Absent:
        *pRecord = ENC_FW_UPDATE_RECORD{};
        return 0;
    case Text::Failed:
        ORBA_LOG(LOG_ERR, "Failed to get section hash: %s", szSection);
        return 0;
    case Text::Present:
        break;
    }
    return ORBAEnclosureFirmwareUpdateRecordParse(text.data(), text.size(), szSection, pRecord);
}

int ORBAEnclosureFirmwareUpdateRecordCheck(ENC_FW_UPDATE_INFO *pNode)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_firmware_update_record";
    if (nullptr == pNode) {
        ORBA_LOG(LOG_ERR, "Bad Parameter");
        return -1;
    }
    char szSection[36];
    SectionName(pNode->enclosureUnique, szSection);
    ENC_FW_UPDATE_RECORD record{};
    pNode->recordState =
        1 == ORBAEnclosureFirmwareUpdateRecordGet(szSection, &record) && record.update_target_version == pNode->fwTarVer
            ? 1
            : 0;
    return 0;
}

int ORBAEnclosureFirmwareUpdateRecordSet(const ENC_FW_UPDATE_INFO *pNode)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_firmware_update_record";
    if (nullptr == pNode) {
        ORBA_LOG(LOG_ERR, "Bad Parameter");
        return -1;
    }
    char szSection[36];
    SectionName(pNode->enclosureUnique, szSection);
    // One lock over the read and the rewrite, so a second writer counts on top of this attempt.
    RecordsLock lock;
    ENC_FW_UPDATE_RECORD record{};
    if (1 != ORBAEnclosureFirmwareUpdateRecordGet(szSection, &record)) {
        record = ENC_FW_UPDATE_RECORD{};
    }
    record.update_times_total = INT_MAX == record.update_times_total ? INT_MAX : record.update_times_total + 1;
    if (record.update_target_version == pNode->fwTarVer) {
        record.update_times = INT_MAX == record.update_times ? INT_MAX : record.update_times + 1;
    } else {
        record.update_times = 1;
        record.update_target_version = pNode->fwTarVer;
    }
    OrbaSzHash hash{OLIBCSzHashAlloc(kHashSize)};
    if (nullptr == hash.get()) {
        ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "Failed to allocate hash");
        ORBA_LOG(LOG_ERR, "Failed to set enclosure firmware record into file");
        return -1;
    }
    char szValue[64];
    const struct {
        const char *szKey;
        bool blHex;
        unsigned long long value;
    } kPairs[] = {{"update_times", false, static_cast<unsigned long long>(record.update_times)},
                  {"update_times_total", false, static_cast<unsigned long long>(record.update_times_total)},
                  {"update_target_version", true, record.update_target_version}};
    for (const auto &pair : kPairs) {
        snprintf(szValue, sizeof szValue, pair.blHex ? "%llx" : "%llu", pair.value);
        if (0 > OLIBCSzHashSetValue(hash.Out(), pair.szKey, szValue)) {
            ORBA_LOG(LOG_ERR, "Set %s hash value fail", pair.szKey);
            ORBA_LOG(LOG_ERR, "Failed to set enclosure firmware record into file");
            return -1;
        }
    }
    bool replaced = false;
    if (!FileSectionSet(ORBA_ENC_FW_UPDATE_RECORD, szSection, hash.get(), &replaced)) {
        if (replaced) {
            ORBA_LOG(LOG_ERR, "Failed to set section");
        } else {
            ORBA_LOG(LOG_ERR, "Failed to add section");
        }
        ORBA_LOG(LOG_ERR, "Failed to set enclosure firmware record into file");
        return -1;
    }
    return 0;
}
