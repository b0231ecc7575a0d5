/*
 * Answers questions about mounted filesystems from the kernel's mount table and statfs, and
 * creates directory paths. The public functions open the table and pass the stream to the
 * FromStream functions, which do the matching, so the stream's owner closes it on every return. A
 * record is built from a table entry first, then completed by statfs on the caller's path, and
 * enters the result array only when its type is known. Creating a path works on its own, one
 * component after another, from the top down.
 */
#include "core/fs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mntent.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "core/error.h"
#include "core/guards.h"
#include "core/fs_internal.h"

static constexpr const char ORBA_UNIT[] = "fs";

namespace {
constexpr const char kMountTable[] = "/proc/mounts";
// getmntent_r keeps the whole entry in this buffer; longer entries are cut by the C library.
constexpr int kEntryBuffer = 4096;

using UniqueFile = OrbaUniqueFile;

struct NameRule {
    const char *szName;
    int fsType;
};
// Names are compared whole. The magic table has no rule that gives ext4, glusterfs, gvfs, hbkpvfs
// or dedup, so these codes come from the name alone; a name not listed here leaves the choice to
// the magic number.
constexpr NameRule kNameRules[] = {
    {"ext4", ORBA_FS_TYPE_EXT4},
    {"fuse.glusterfs", ORBA_FS_TYPE_GLUSTERFS},
    {"fuse.gvfsd-fuse", ORBA_FS_TYPE_GVFS},
    {"fuse.orbahbkpvfs", ORBA_FS_TYPE_HBKPVFS},
    {"fuseblk.ntfs", ORBA_FS_TYPE_NTFS},
    {"fuse.ntfs", ORBA_FS_TYPE_NTFS},
    {"fuse.orbadedup-fused", ORBA_FS_TYPE_DEDUP},
};

struct MagicRule {
    unsigned long magic;
    int fsType;
};
constexpr MagicRule kMagicRules[] = {
    {0x5346544EUL, ORBA_FS_TYPE_NTFS},    {0x4D44UL, ORBA_FS_TYPE_FAT},
    {0xEF53UL, ORBA_FS_TYPE_EXT3},        {0x01021994UL, ORBA_FS_TYPE_EXT3},
    {0x9123683EUL, ORBA_FS_TYPE_BTRFS},   {0xFE534D42UL, ORBA_FS_TYPE_SMB},
    {0xFF534D42UL, ORBA_FS_TYPE_SMB},     {0x482BUL, ORBA_FS_TYPE_HFSPLUS},
    {0x9660UL, ORBA_FS_TYPE_ISO9660},     {0x15013346UL, ORBA_FS_TYPE_UDF},
    {0x24051905UL, ORBA_FS_TYPE_UBIFS},   {0x61756673UL, ORBA_FS_TYPE_AUFS},
    {0x6969UL, ORBA_FS_TYPE_NFS},         {0x2011BAB0UL, ORBA_FS_TYPE_EXFAT},
};

// The union layer of the live system is listed under its branches; its own entry is never reported.
bool IsAufs(const struct mntent &entry) { return 0 == strcmp(entry.mnt_type, "aufs"); }

// snprintf terminates the copy, so a 300-character path ends up as its first 255 characters in a
// 256-byte field.
void CopyCut(char *dst, size_t cbDst, const char *src) { snprintf(dst, cbDst, "%s", src); }

// Next slot after `last` (wrapping) whose path equals dir and that still has no record, or -1.
int FindFreeSlot(const OLIBSZLIST *pPaths, PFS_INFO *rgpInfo, int last, const char *dir)
{
    // The search starts behind the last match, which is quick when table and list share an order,
    // and a path listed twice can take two entries. For the list /a, /b, /a and last 0, an entry
    // for /a tries slot 1, then takes slot 2. A further /a finds both slots filled and gets -1.
    const int count = pPaths->nItem;
    for (int step = 1; step <= count; ++step) {
        const int slot = (last + step) % count;
        const char *path = pPaths->pszItem[slot];
        if (nullptr == rgpInfo[slot] && nullptr != path && 0 == strcmp(path, dir)) {
            return slot;
        }
    }
    return -1;
}

// The kernel's mount table; NULL with 0x0900 after the debug line that says why.
UniqueFile OpenMountTable()
{
    UniqueFile fp{setmntent(kMountTable, "re")};
    if (!fp) {
        ORBA_LOG(LOG_DEBUG, "Failed to open /proc/mounts, errno=%m");
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
    }
    return fp;
}

void FreeAll(PFS_INFO *rgpInfo, int count)
{
    for (int i = 0; i < count; ++i) {
        free(rgpInfo[i]);
    }
    free(rgpInfo);
}
}  // namespace

int FSTypeFromName(const char *szType)
{
    if (nullptr == szType) {
        return -1;
    }
    for (const auto &rule : kNameRules) {
        if (0 == strcmp(szType, rule.szName)) {
            return rule.fsType;
        }
    }
    return -1;
}

int FSTypeFromMagic(unsigned long magic)
{
    // f_type is a signed word on some ABIs: compare the 32 bits the magic numbers are defined in.
    magic &= 0xFFFFFFFFUL;
    // After the mask, a sign-extended 0xFFFFFFFF9123683E is 0x9123683E and matches its rule.
    for (const auto &rule : kMagicRules) {
        if (magic == rule.magic) {
            return rule.fsType;
        }
    }
    return -1;
}

int FSAccessFromOptions(const char *szOptions)
{
    // Only the start of the options is compared with "ro", while "corrupt" counts anywhere:
    // "rw,corrupt" is read-only. NULL options count as writable.
    if (nullptr != szOptions && (0 == strncmp(szOptions, "ro", 2) || nullptr != strstr(szOptions, "corrupt"))) {
        return ORBA_FS_ACCESS_RO;
    }
    return ORBA_FS_ACCESS_RW;
}

int FSInfoGetAllFromStream(FILE *fpTable, const OLIBSZLIST *pPaths, PFS_INFO **prgpFSInfo)
{
    if (nullptr != prgpFSInfo) {
        *prgpFSInfo = nullptr;
    }
    if (nullptr == fpTable || nullptr == pPaths || nullptr == prgpFSInfo) {
        ORBA_LOG(LOG_ERR, "null input found in FSInfoGetAll()");
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    *prgpFSInfo = nullptr;
    const int count = pPaths->nItem;
    // Zeroed pointers are what marks a slot as free. At least one element is allocated, so that an
    // empty list also returns an array and not NULL.
    auto *rgpInfo = static_cast<PFS_INFO *>(calloc(0 < count ? count : 1, sizeof(PFS_INFO)));
    if (nullptr == rgpInfo) {
        ORBA_LOG(LOG_ERR, "Failed to calloc for FS_INFO pointer array");
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }

    int found = 0;
    int last = -1;
    struct mntent entry;
    char buffer[kEntryBuffer];
    while (0 < count && nullptr != getmntent_r(fpTable, &entry, buffer, sizeof(buffer))) {
        if (IsAufs(entry)) {
            continue;
        }
        const int slot = FindFreeSlot(pPaths, rgpInfo, last, entry.mnt_dir);
        if (0 > slot) {
            continue;
        }
        // The position moves on before statfs has answered. If the record is dropped below, its
        // slot stays NULL and a later entry for the same path can still fill it once the search
        // wraps round.
        last = slot;
        const char *path = pPaths->pszItem[slot];
        auto *pInfo = static_cast<PFS_INFO>(calloc(1, sizeof(FS_INFO)));
        if (nullptr == pInfo) {
            ORBA_LOG(LOG_ERR, "Failed to calloc for %s", path);
            OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
            FreeAll(rgpInfo, count);
            return -1;
        }
        CopyCut(pInfo->szPath, sizeof(pInfo->szPath), path);
        CopyCut(pInfo->szDevice, sizeof(pInfo->szDevice), entry.mnt_fsname);
        pInfo->access = FSAccessFromOptions(entry.mnt_opts);
        pInfo->fsType = FSTypeFromName(entry.mnt_type);

        struct statfs st;
        if (0 != statfs(path, &st)) {
            ORBA_LOG(LOG_DEBUG, "Failed to statfs %s", path);
            // pInfo is not in the array yet, so FreeAll would miss it; it must be freed here. A
            // failed statfs costs this record only, not the whole call.
            free(pInfo);
            continue;
        }
        // Widened before the multiplication: 4096 times 2,000,000 blocks is 8,192,000,000 bytes,
        // more than 32 bits hold.
        const auto blockSize = static_cast<unsigned long long>(st.f_bsize);
        pInfo->ullAvailBytes = blockSize * static_cast<unsigned long long>(st.f_bavail);
        pInfo->ullTotalBytes = blockSize * static_cast<unsigned long long>(st.f_blocks);
        pInfo->ullFreeInodes = static_cast<unsigned long long>(st.f_ffree);
        pInfo->ullTotalInodes = static_cast<unsigned long long>(st.f_files);
        // The magic number is consulted only if the name decided nothing. When that fails too, the
        // record is dropped and the slot stays NULL.
        if (0 > pInfo->fsType) {
            pInfo->fsType = FSTypeFromMagic(static_cast<unsigned long>(st.f_type));
            if (0 > pInfo->fsType) {
                free(pInfo);
                continue;
            }
        }
        rgpInfo[slot] = pInfo;
        ++found;
    }
    *prgpFSInfo = rgpInfo;
    return found;
}

int FSInfoGetAll(const OLIBSZLIST *pPaths, PFS_INFO **prgpFSInfo)
{
    if (nullptr != prgpFSInfo) {
        *prgpFSInfo = nullptr;
    }
    if (nullptr == pPaths || nullptr == prgpFSInfo) {
        ORBA_LOG(LOG_ERR, "null input found in FSInfoGetAll()");
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    *prgpFSInfo = nullptr;
    UniqueFile fp = OpenMountTable();
    if (!fp) {
        return -1;
    }
    return FSInfoGetAllFromStream(fp.get(), pPaths, prgpFSInfo);
}

int ORBAFSInfoGet(const char *szPath, PFS_INFO *ppInfo)
{
    if (nullptr == szPath || nullptr == ppInfo) {
        ORBA_LOG(LOG_ERR, "bad parameter");
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    *ppInfo = nullptr;
    POLIBSZLIST pList = OLIBCSzListAlloc(1024);
    if (nullptr == pList) {
        return -1;
    }
    if (0 > OLIBCSzListPush(&pList, szPath)) {
        OLIBCSzListFree(pList);
        return -1;
    }
    PFS_INFO *rgpInfo = nullptr;
    const int found = FSInfoGetAll(pList, &rgpInfo);
    OLIBCSzListFree(pList);
    if (0 > found) {
        return -1;
    }
    if (nullptr == rgpInfo) {
        ORBA_LOG(LOG_ERR, "FSInfoGetAll(): rgpFSInfo is NULL");
        return -1;
    }
    *ppInfo = rgpInfo[0];
    // Only the array goes; the record itself passes to the caller.
    free(rgpInfo);
    return nullptr != *ppInfo ? 1 : 0;
}

void ORBAFSInfoFree(PFS_INFO pInfo) { free(pInfo); }

unsigned long long ORBAFSAvailSizeGet(const char *szPath)
{
    if (nullptr == szPath) {
        syslog(LOG_ERR, "%s(%d)bad parameter", ORBA_UNIT, __LINE__);
        return 0;
    }
    struct statfs st;
    if (0 != statfs(szPath, &st)) {
        // A failed statfs gives the same 0 as a full filesystem.
        return 0;
    }
    return static_cast<unsigned long long>(st.f_bsize) * static_cast<unsigned long long>(st.f_bavail);
}

// Appends to the caller's list in table order, without removing duplicates. When a push fails, the
// paths added before it stay in the list.
int FSPathEnumFromStream(FILE *fpTable, const FS_PATH_FILTER *pFilter, POLIBSZLIST *ppList)
{
    if (nullptr == fpTable || nullptr == ppList || nullptr == *ppList) {
        ORBA_LOG(LOG_DEBUG, "bad parameter");
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const char *szPrefix = nullptr != pFilter ? pFilter->szPrefix : nullptr;
    const int flags = nullptr != pFilter ? pFilter->flags : 0;
    const size_t cchPrefix = nullptr != szPrefix ? strlen(szPrefix) : 0;
    struct mntent entry;
    char buffer[kEntryBuffer];
    while (nullptr != getmntent_r(fpTable, &entry, buffer, sizeof(buffer))) {
        if (IsAufs(entry)) {
            continue;
        }
        // A comparison of text, not of path components: the prefix /volume lets /volume1 through
        // as well as /volume/x.
        if (nullptr != szPrefix && 0 != strncmp(entry.mnt_dir, szPrefix, cchPrefix)) {
            continue;
        }
        if (0 != flags) {
            // With both bits set either kind of mount passes; with one bit, only mounts whose
            // options begin with that word.
            const bool rw = (flags & ORBA_FS_PATH_RW) && 0 == strncmp(entry.mnt_opts, "rw", 2);
            const bool ro = (flags & ORBA_FS_PATH_RO) && 0 == strncmp(entry.mnt_opts, "ro", 2);
            if (!rw && !ro) {
                continue;
            }
        }
        if (0 > OLIBCSzListPush(ppList, entry.mnt_dir)) {
            return -1;
        }
    }
    return 0;
}

int ORBAFSPathEnum(const FS_PATH_FILTER *pFilter, POLIBSZLIST *ppList)
{
    if (nullptr == ppList || nullptr == *ppList) {
        ORBA_LOG(LOG_DEBUG, "bad parameter");
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueFile fp = OpenMountTable();
    if (!fp) {
        return -1;
    }
    return FSPathEnumFromStream(fp.get(), pFilter, ppList);
}

namespace {
// Restores the process umask on every way out of ORBAFSMkdirP.
class UmaskGuard {
public:
    // umask can only be read by setting it, so the call that clears it also yields the value to
    // restore.
    explicit UmaskGuard(bool clear) : active_(clear), old_(clear ? umask(0) : 0) {}
    ~UmaskGuard()
    {
        if (active_) {
            umask(old_);
        }
    }
    UmaskGuard(const UmaskGuard &) = delete;
    UmaskGuard &operator=(const UmaskGuard &) = delete;

private:
    bool active_;
    mode_t old_;
};
}  // namespace

int ORBAFSMkdirP(const char *szPath, const char **ppFailedAt, int replaceNonDir, uid_t uid, gid_t gid, int mode)
{
    if (nullptr == szPath || '\0' == *szPath) {
        ORBA_LOG_ARG_INVALID(nullptr == szPath ? "((void *)0) != szPath" : "0 != *szPath", 0);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    std::string path;
    try {
        path = szPath;
    } catch (...) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    const mode_t dirMode = -1 == mode ? 0777 : static_cast<mode_t>(mode);
    // mkdir takes the umask's bits out of its mode: 0775 under umask 022 would become 0755. With
    // mode -1 that is wanted, so the umask stays.
    UmaskGuard umaskGuard{-1 != mode};
    const bool setOwner = !(static_cast<uid_t>(-1) == uid && static_cast<gid_t>(-1) == gid);
    const uid_t owner = static_cast<uid_t>(-1) == uid ? getuid() : uid;
    const gid_t group = static_cast<gid_t>(-1) == gid ? getgid() : gid;

    const size_t length = path.size();
    // The leading slash is skipped, as the root needs no creating. For "/" alone the loop does not
    // run and the call succeeds.
    size_t pos = '/' == path[0] ? 1 : 0;
    while (pos < length) {
        size_t end = path.find('/', pos);
        if (std::string::npos == end) {
            end = length;
        }
        if (end == pos) {  // "//": nothing between the slashes
            ++pos;
            continue;
        }
        // The prefix runs from the start of the path, so parents are handled before children.
        // "/a//b/" gives "/a", then "/a//b", which counts as last because only a slash follows.
        const std::string prefix = path.substr(0, end);
        // The last component ends the path, or is only followed by slashes.
        const bool last = std::string::npos == path.find_first_not_of('/', end);
        // The copy has the same offsets as szPath, so end is valid in both: a failure at "/a" of
        // "/a/b" points to "/b". errno is set last, so that nothing done while recording the error
        // can change it.
        auto fail = [&](int code, int err) {
            if (nullptr != ppFailedAt) {
                *ppFailedAt = szPath + end;
            }
            OLIBC_ERR_SET(code);
            errno = err;
            return -1;
        };

        struct stat st;
        bool create = false;
        // stat follows links, so a link to a directory is accepted as one.
        if (0 == stat(prefix.c_str(), &st)) {
            if (!S_ISDIR(st.st_mode)) {
                if (!replaceNonDir) {
                    // With a plain file at /a/f, asking for /a/f gives EEXIST, while asking for
                    // /a/f/x gives ENOTDIR.
                    return last ? fail(OLIBC_ERR_EXISTS, EEXIST) : fail(OLIBC_ERR_NOT_DIR, ENOTDIR);
                }
                // unlink removes a link itself, not its target. ENOENT is no failure: the name is
                // free, whoever removed it.
                if (0 != unlink(prefix.c_str()) && ENOENT != errno) {
                    return fail(OLIBC_ERR_MKDIR, errno);
                }
                create = true;
            }
        } else {
            // Whatever made stat fail, mkdir is tried, and its errno is the one reported.
            create = true;
        }
        if (create) {
            if (0 != mkdir(prefix.c_str(), dirMode)) {
                const int err = errno;
                // Another process may have made the directory since the stat above; that counts as
                // success, but its owner is left alone. mkdir's errno was saved because this stat
                // can overwrite it.
                if (!(EEXIST == err && 0 == stat(prefix.c_str(), &st) && S_ISDIR(st.st_mode))) {
                    return fail(OLIBC_ERR_MKDIR, err);
                }
            } else if (setOwner) {
                (void)!chown(prefix.c_str(), owner, group);
            }
        }
        pos = end + 1;
    }
    if (nullptr != ppFailedAt) {
        // The end of the path: its terminator, or its trailing slash.
        size_t tail = length;
        // For "/a/b//" tail goes from 6 to 4, the first trailing slash. The limit of 1 keeps the
        // root's own slash.
        while (tail > 1 && '/' == szPath[tail - 1]) {
            --tail;
        }
        *ppFailedAt = szPath + (tail < length ? tail : length);
    }
    return 0;
}
