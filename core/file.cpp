/*
 * Reads text files by line, matches and lists names, tells what lies at a path, and takes the
 * first line off a file. The directory listing hands its flags whole to the line matcher, so one
 * word chooses both the kind of entry and the way of matching. The path questions differ in
 * whether they follow a final link and whether they keep failure apart from absence.
 */
#include "core/mount_point.h"
#include "core/file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/guards.h"
#include "core/path.h"
#include "core/strutil.h"
#include "core/unicode.h"

static constexpr const char ORBA_UNIT[] = "file";

namespace {

// A copy of sz, upper-cased by the unicode rules when asked; false on failure (error state set).
bool CopyForMatch(const char *sz, bool upper, OrbaUniqueMalloc<char> *pOut)
{
    if (!upper) {
        pOut->reset(strdup(sz));
        if (!*pOut) {
            OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
            return false;
        }
        return true;
    }
    // The call without a buffer gives the length less the terminator, hence the cb + 1 below; the
    // second call must give the same length or the copy fails.
    int cb = OLIBCUnicodeUtf8StrUpper(sz, nullptr, 0);
    if (0 > cb) {
        return false;
    }
    pOut->reset(static_cast<char *>(malloc(static_cast<size_t>(cb) + 1)));
    if (!*pOut) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return false;
    }
    return cb == OLIBCUnicodeUtf8StrUpper(sz, pOut->get(), cb + 1);
}

}  // namespace

int OLIBCFileReadLines(const char *szFile, POLIBSZLIST *ppList)
{
    if (nullptr == szFile || nullptr == ppList || nullptr == *ppList) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    FILE *fp = fopen(szFile, "re");
    if (nullptr == fp) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    char buf[1024];
    int result = 0;
    // fgets keeps the line break and hands out a longer line in pieces: 1500 bytes and a break
    // give items of 1023 and 478 bytes.
    while (nullptr != fgets(buf, sizeof(buf), fp)) {
        if (0 > OLIBCSzListPush(ppList, buf)) {
            result = -1;
            break;
        }
    }
    // fgets returns null on a read error too, so only the end-of-file mark proves the file was
    // read whole.
    if (0 == result && !feof(fp)) {
        result = -1;
    }
    fclose(fp);
    return result;
}

int OLIBCFileLineMatch(const char *szName, const char *szPattern, int flags)
{
    if (nullptr == szName || nullptr == szPattern || 0 > flags) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    // This holds for directory entries too: given a pattern, the listing leaves out a name
    // starting with either character.
    if (';' == szName[0] || '#' == szName[0]) {
        return 0;
    }
    const bool upper = 0 != (flags & OLIBC_FILE_MATCH_NOCASE);
    OrbaUniqueMalloc<char> name;
    OrbaUniqueMalloc<char> pattern;
    if (!CopyForMatch(szName, upper, &name) || !CopyForMatch(szPattern, upper, &pattern)) {
        return 0;
    }
    size_t cbPattern = strlen(pattern.get());
    if (0 != (flags & OLIBC_FILE_MATCH_PREFIX)) {
        return 0 == strncmp(name.get(), pattern.get(), cbPattern) ? 1 : 0;
    }
    if (0 != (flags & OLIBC_FILE_MATCH_SUFFIX)) {
        // The name ends before its line break: for "ab.conf\n" and ".conf", 5 bytes are compared
        // from offset 7 - 5 = 2. The length test comes first because a longer pattern would wrap
        // the subtraction.
        size_t cbName = strcspn(name.get(), "\n");
        return cbPattern <= cbName && 0 == memcmp(name.get() + cbName - cbPattern, pattern.get(), cbPattern) ? 1 : 0;
    }
    return nullptr != strstr(name.get(), pattern.get()) ? 1 : 0;
}

int OLIBCFileEnumDir(const char *szDir, const char *szPattern, POLIBSZLIST *ppList, int flags)
{
    if (nullptr == szDir || nullptr == ppList || nullptr == *ppList || 0 > flags) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    DIR *dir = opendir(szDir);
    if (nullptr == dir) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    bool wantDirs = 0 != (flags & OLIBC_FILE_ENUM_DIR);
    bool wantFiles = 0 != (flags & OLIBC_FILE_ENUM_REG);
    if (!wantDirs && !wantFiles) {
        wantDirs = wantFiles = true;
    }
    const struct dirent *entry;
    while (nullptr != (entry = readdir(dir))) {
        if (0 == strcmp(entry->d_name, ".") || 0 == strcmp(entry->d_name, "..")) {
            continue;
        }
        char path[4096];
        struct stat st;
        // stat follows links, so a link to a directory counts as a directory, and a dangling one
        // is skipped.
        if (!OrbaPathJoin(path, szDir, entry->d_name) || 0 != stat(path, &st)) {
            continue;
        }
        bool wanted = (wantDirs && S_ISDIR(st.st_mode)) || (wantFiles && S_ISREG(st.st_mode));
        if (!wanted || (nullptr != szPattern && !OLIBCFileLineMatch(entry->d_name, szPattern, flags))) {
            continue;
        }
        // A list that cannot grow lacks the name; the enumeration goes on.
        OLIBCSzListPush(ppList, entry->d_name);
    }
    closedir(dir);
    // This counts the whole list: 3 items held before the call and 2 names added give 5.
    return (*ppList)->nItem;
}

int OLIBCFileExist(const char *szPath)
{
    struct stat st;
    return nullptr != szPath && 0 == stat(szPath, &st) && S_ISREG(st.st_mode) ? 1 : 0;
}

int OLIBCFileCheckDir(const char *szPath)
{
    if (nullptr == szPath || 2 > strlen(szPath) || '/' != szPath[0]) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    struct stat st;
    if (0 != stat(szPath, &st)) {
        // A missing name is a plain no and leaves the error state alone; other stat failures store
        // a code beside the same 0.
        if (ENOENT != errno) {
            OLIBC_ERR_SET(OLIBC_ERR_STAT);
        }
        return 0;
    }
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

int OrbaFileHasLine(const char *szFile, const char *szText)
{
    if (nullptr == szFile || nullptr == szText) {
        return 0;
    }
    OrbaUniqueFile fp{fopen(szFile, "re")};
    if (!fp) {
        return 0;
    }
    char line[1024];
    while (nullptr != fgets(line, sizeof line, fp.get())) {
        char trimmed[1024] = "";
        if (0 < OLIBCStrTrim(const_cast<const char *>(line), trimmed, nullptr) && 0 == strcmp(trimmed, szText)) {
            return 1;
        }
    }
    return 0;
}

OrbaShift OrbaFileShiftLine(const char *szFile, char *buf, int len)
{
    if (nullptr == szFile || nullptr == buf || 0 >= len) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return OrbaShift::Failed;
    }
    buf[0] = '\0';
    OrbaUniqueFile in{fopen(szFile, "re")};
    if (!in) {
        return OrbaShift::Failed;
    }
    struct stat st;
    if (0 != fstat(fileno(in.get()), &st)) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return OrbaShift::Failed;
    }
    OrbaAtomicFile tmp;
    FILE *out = nullptr;
    if (!tmp.Open(szFile) || nullptr == (out = tmp.Stream())) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return OrbaShift::Failed;
    }
    char *line = nullptr;
    size_t cap = 0;
    OrbaUniqueMalloc<char> owner;
    // For an empty file n is -1 here: buf stays empty, and an empty replacement is still
    // committed.
    ssize_t n = getline(&line, &cap, in.get());
    owner.reset(line);
    if (0 < n) {
        // The line keeps its break if it fits in len - 1 bytes. It stays in buf when a later step
        // fails, so only the result tells whether the shift was made.
        snprintf(buf, static_cast<size_t>(len), "%s", line);
    }
    while (0 < n) {
        n = getline(&line, &cap, in.get());
        // getline may have moved the block or kept it. The old pointer is let go first, since
        // reset alone would free memory already freed or still in use.
        owner.release();
        owner.reset(line);
        if (0 < n && static_cast<size_t>(n) != fwrite(line, 1, static_cast<size_t>(n), out)) {
            OLIBC_ERR_SET(OLIBC_ERR_WRITE);
            return OrbaShift::Failed;
        }
    }
    // A line that could not be held (ENOMEM) ends getline as the end of the file does, without marking
    // the stream: the rest of the file would be lost.
    if (ferror(in.get()) || !feof(in.get())) {
        OLIBC_ERR_SET(OLIBC_ERR_READ);
        return OrbaShift::Failed;
    }
    switch (tmp.Commit(st.st_mode & 07777, st.st_uid, st.st_gid)) {
    case OrbaCommit::Done:
        return OrbaShift::Synced;
    case OrbaCommit::DirSyncFailed:
        return OrbaShift::Unsynced;
    case OrbaCommit::RenameFailed:
        OLIBC_ERR_SET(OLIBC_ERR_RENAME);
        return OrbaShift::Failed;
    case OrbaCommit::WriteFailed:
    default:
        OLIBC_ERR_SET(OLIBC_ERR_WRITE);
        return OrbaShift::Failed;
    }
}

// ENOTDIR means that a parent in the path is no directory, so nothing can lie below it.
bool OrbaLookAbsent(int err) { return ENOENT == err || ENOTDIR == err; }

namespace {

OrbaLook Looked(const char *szPath, bool blFileOnly)
{
    if (nullptr == szPath) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        errno = EINVAL;
        return OrbaLook::Failed;
    }
    struct stat st;
    if (0 != stat(szPath, &st)) {
        // errno is kept across the storing of the error state, so the caller still sees stat's own
        // reason, such as EACCES.
        const int err = errno;
        if (OrbaLookAbsent(err)) {
            return OrbaLook::Absent;
        }
        OLIBC_ERR_SET(OLIBC_ERR_STAT);
        errno = err;
        return OrbaLook::Failed;
    }
    // When a file is asked for, a directory at the path counts as absent, not as a failure.
    return !blFileOnly || S_ISREG(st.st_mode) ? OrbaLook::Present : OrbaLook::Absent;
}

}  // namespace

OrbaLook OrbaPathLook(const char *szPath) { return Looked(szPath, false); }

OrbaLook OrbaFileLook(const char *szPath) { return Looked(szPath, true); }

bool OrbaPathExists(const char *szPath)
{
    struct stat st;
    return nullptr != szPath && 0 == stat(szPath, &st);
}

// lstat looks at the name itself, so a dangling link is present here though OrbaPathExists denies
// it.
bool OrbaPathPresent(const char *szPath)
{
    struct stat st;
    return nullptr != szPath && 0 == lstat(szPath, &st);
}

// A mount at a name in a folder others may write is neither (core/mount_point.h), and is not asked.
bool OrbaIsLink(const char *szPath)
{
    struct stat st;
    return nullptr != szPath && 0 == OrbaNameLstat(szPath, &st) && S_ISLNK(st.st_mode);
}

bool OrbaIsRealDir(const char *szPath)
{
    struct stat st;
    return nullptr != szPath && 0 == OrbaNameLstat(szPath, &st) && S_ISDIR(st.st_mode);
}

// True also when the name holds no link, and whatever else is there is left alone; unlink takes
// the link, not its target.
bool OrbaLinkRemoved(const char *szPath)
{
    return !OrbaIsLink(szPath) || 0 == unlink(szPath);
}
