#include "core/kv_write.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error.h"
#include "core/file.h"
#include "core/kv_internal.h"
#include "core/kv_read.h"
#include "core/strutil.h"

static constexpr const char ORBA_UNIT[] = "kv_write";

using orba_kv::LineBuffer;
using orba_kv::ListGuard;
using orba_kv::UniqueFile;

namespace {

constexpr const char kDefaultFormat[] = "%s=%s\n";

bool HasLineBreak(const char *sz) { return nullptr != sz && nullptr != strpbrk(sz, "\r\n"); }

bool HashHasLineBreak(POLIBSZHASH hash)
{
    if (nullptr == hash) {
        return false;
    }
    for (int i = 0; i < hash->nHash; ++i) {
        const OLIBSZPAIR &pair = hash->pPairs[i];
        if (nullptr != pair.szKey && (HasLineBreak(pair.szKey) || HasLineBreak(pair.szVal))) {
            return true;
        }
    }
    return false;
}

bool EndsWithNewline(const char *buf, ssize_t len) { return 0 < len && '\n' == buf[len - 1]; }

// A write that fell short on a full quota is told apart from other write failures.
int QuotaOrWrite() { return EDQUOT == errno ? OLIBC_ERR_QUOTA : OLIBC_ERR_WRITE; }

// Where a commit stopped; errno still tells why.
enum class Commit { Done, WriteFailed, RenameFailed };

// The rewrite of a file: "<target>.XXXXXX" beside it, removed on every way out unless it became
// the target.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile()
    {
        if (nullptr != fp_) {
            fclose(fp_);
        }
        if (created_) {
            unlink(path_);
        }
    }

    // false with 0x0900 stored when the file cannot be made.
    bool Open(const char *szTarget)
    {
        int n = snprintf(path_, sizeof(path_), "%s.XXXXXX", szTarget);
        int fd = 0 > n || static_cast<size_t>(n) >= sizeof(path_) ? -1 : mkstemp(path_);
        if (0 <= fd) {
            created_ = true;
            fp_ = fdopen(fd, "w");
            if (nullptr == fp_) {
                close(fd);
            }
        }
        if (nullptr == fp_) {
            OLIBC_ERR_SET(OLIBC_ERR_OPEN);
            return false;
        }
        return true;
    }

    FILE *fp() const { return fp_; }

    // flush, sync, the target's owner and mode, close, rename over the target. A failure stores 0x0B00
    // (0x2400 instead on a full quota when blQuota is set) or 0x2800 for the rename.
    Commit CommitTo(const char *szTarget, uid_t uid, gid_t gid, mode_t mode, bool blQuota = false)
    {
        int fd = fileno(fp_);
        bool written = 0 == fflush(fp_) && 0 == fsync(fd) && 0 == fchown(fd, uid, gid) && 0 == fchmod(fd, mode & 0xfff);
        if (written) {
            FILE *fp = fp_;
            fp_ = nullptr;
            written = 0 == fclose(fp);
        }
        if (!written) {
            OLIBC_ERR_SET(blQuota ? QuotaOrWrite() : OLIBC_ERR_WRITE);
            return Commit::WriteFailed;
        }
        if (0 != rename(path_, szTarget)) {
            OLIBC_ERR_SET(OLIBC_ERR_RENAME);
            return Commit::RenameFailed;
        }
        created_ = false;
        return Commit::Done;
    }

private:
    char path_[4096] = "";
    FILE *fp_ = nullptr;
    bool created_ = false;
};

bool WriteLine(FILE *fp, const char *buf, ssize_t len)
{
    return static_cast<size_t>(len) == fwrite(buf, 1, static_cast<size_t>(len), fp);
}

// The owner and mode that the rewrite of a file keeps; a directory is no key file.
bool TargetStat(FILE *fp, struct stat *pSt)
{
    if (0 != fstat(fileno(fp), pSt)) {
        OLIBC_ERR_SET(OLIBC_ERR_STAT);
        return false;
    }
    if (S_ISDIR(pSt->st_mode)) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return false;
    }
    return true;
}

// A file that does not exist yet gets the one line. O_EXCL: a link left at the name is not followed.
int CreateWithLine(const char *szFile, const char *szFormat, const char *szKey, const char *szValue)
{
    int fd = open(szFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (0 > fd) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    FILE *fp = fdopen(fd, "w");
    if (nullptr == fp) {
        close(fd);
        unlink(szFile);
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    bool written = 0 <= fprintf(fp, szFormat, szKey, szValue);
    written = written && 0 == fflush(fp) && 0 == fsync(fileno(fp));
    written = 0 == fclose(fp) && written;
    if (!written) {
        // The file did not exist before: leaving nothing restores the old state.
        unlink(szFile);
        OLIBC_ERR_SET(OLIBC_ERR_WRITE);
        return -1;
    }
    return 1;
}

// The key as the file spells it: the text before the '=' that ends the key, or the whole line
// without its line end. Leading '=' are kept, else the rewritten line would lose its key.
std::string FileKeySpelling(const char *szLine, const char *szCopy, const char *pRest)
{
    if (nullptr != pRest) {
        return std::string(szLine, static_cast<size_t>(pRest - szCopy - 1));
    }
    size_t len = strlen(szLine);
    if (0 < len && '\n' == szLine[len - 1]) {
        --len;
    }
    if (0 < len && '\r' == szLine[len - 1]) {
        --len;
    }
    return std::string(szLine, len);
}


}  // namespace

int OLIBCFileCheckFormat(const char *szFormat)
{
    if (nullptr == szFormat) {
        return 1;
    }
    const char *key = strstr(szFormat, "%s");
    const char *equals = nullptr == key ? nullptr : strchr(key + 2, '=');
    const char *value = nullptr == equals ? nullptr : strstr(equals + 1, "%s");
    if (nullptr == value || nullptr == strchr(value + 2, '\n')) {
        OLIBC_ERR_SET(OLIBC_ERR_FORMAT);
        return 0;
    }
    return 1;
}

int OLIBCSzHashToFile(FILE *fp, const char *szSection, POLIBSZHASH hash, const char *szFormat)
{
    KV_REQUIRE(nullptr != fp, "((void *)0) != fp", -1);
    KV_REQUIRE(OLIBCFileCheckFormat(szFormat), "OLIBCFileCheckFormat(szFormat)", -1);
    KV_REQUIRE(!HasLineBreak(szSection) && !HashHasLineBreak(hash), "no line break in section or pairs", -1);
    const char *format = nullptr == szFormat ? kDefaultFormat : szFormat;
    if (nullptr != szSection && 0 > fprintf(fp, "[%s]\n", szSection)) {
        OLIBC_ERR_SET(OLIBC_ERR_WRITE);
        return -1;
    }
    if (nullptr == hash) {
        return 0;
    }
    for (int i = 0; i < hash->nHash; ++i) {
        const OLIBSZPAIR &pair = hash->pPairs[i];
        if (nullptr != pair.szKey && 0 > fprintf(fp, format, pair.szKey, pair.szVal)) {
            OLIBC_ERR_SET(OLIBC_ERR_WRITE);
            return -1;
        }
    }
    return 0;
}

int OLIBCFileSetKeyValue(const char *szFile, const char *szKey, const char *szValue, const char *szFormat)
{
    KV_REQUIRE(nullptr != szKey, "((void *)0) != szKey", -1);
    KV_REQUIRE(nullptr != szValue, "((void *)0) != szValue", -1);
    KV_REQUIRE(nullptr != szFile, "((void *)0) != szFile", -1);
    KV_REQUIRE(!HasLineBreak(szKey), "((void *)0) == strpbrk(szKey, \"\\r\\n\")", -1);
    KV_REQUIRE(!HasLineBreak(szValue), "((void *)0) == strpbrk(szValue, \"\\r\\n\")", -1);
    const char *format = nullptr == szFormat ? kDefaultFormat : szFormat;

    UniqueFile in{fopen(szFile, "re")};
    if (!in) {
        // Only a missing file is a new file: one that cannot be read for another reason must not
        // be replaced by a file holding the single line.
        if (ENOENT != errno) {
            OLIBC_ERR_SET(OLIBC_ERR_OPEN);
            return -1;
        }
        return CreateWithLine(szFile, format, szKey, szValue);
    }
    struct stat st;
    if (!TargetStat(in.get(), &st)) {
        return -1;
    }
    TempFile tmp;
    if (!tmp.Open(szFile)) {
        return -1;
    }

    LineBuffer line;
    ssize_t len;
    bool replaced = false;
    bool endsWithNewline = true;  // an empty file gets the line alone
    while (0 <= (len = line.Next(in.get()))) {
        endsWithNewline = EndsWithNewline(line.buf, len);
        OrbaUniqueMalloc<char> copy{strdup(line.buf)};
        if (!copy) {
            OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        char *rest = nullptr;
        bool match = orba_kv::LineKeySplit(copy.get(), szKey, &rest);
        std::string spelling = match && !replaced ? FileKeySpelling(line.buf, copy.get(), rest) : std::string();
        bool written;
        if (!match) {
            written = WriteLine(tmp.fp(), line.buf, len);
        } else if (!replaced) {
            replaced = true;
            written = 0 <= fprintf(tmp.fp(), format, spelling.c_str(), szValue);
        } else {
            continue;  // later lines of the key would contradict the new value
        }
        if (!written) {
            OLIBC_ERR_SET(OLIBC_ERR_WRITE);
            return -1;
        }
    }
    if (ferror(in.get())) {
        OLIBC_ERR_SET(OLIBC_ERR_WRITE);
        return -1;
    }
    if (!replaced) {
        if ((!endsWithNewline && EOF == fputc('\n', tmp.fp())) || 0 > fprintf(tmp.fp(), format, szKey, szValue)) {
            OLIBC_ERR_SET(OLIBC_ERR_WRITE);
            return -1;
        }
    }
    return Commit::Done == tmp.CommitTo(szFile, st.st_uid, st.st_gid, st.st_mode) ? 1 : -1;
}

int OLIBCFileSetKeys(const char *szFile, POLIBSZHASH setHash, POLIBSZHASH removeHash, const char *szFormat)
{
    KV_REQUIRE(nullptr != szFile, "((void *)0) != szFile", -1);
    KV_REQUIRE(nullptr != setHash, "((void *)0) != setHash", -1);
    KV_REQUIRE(!HashHasLineBreak(setHash), "no line break in setHash", -1);
    const char *format = nullptr == szFormat ? kDefaultFormat : szFormat;

    UniqueFile in{fopen(szFile, "re")};
    uid_t uid = getuid();
    gid_t gid = getgid();
    mode_t mode = 0644;
    if (in) {
        struct stat st;
        if (!TargetStat(in.get(), &st)) {
            return -1;
        }
        uid = st.st_uid;
        gid = st.st_gid;
        mode = st.st_mode;
    } else if (ENOENT != errno) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    TempFile tmp;
    if (!tmp.Open(szFile)) {
        return -1;
    }

    int count = 0;
    bool endsWithNewline = true;
    if (in) {
        LineBuffer line;
        ssize_t len;
        while (0 <= (len = line.Next(in.get()))) {
            endsWithNewline = EndsWithNewline(line.buf, len);
            OrbaUniqueMalloc<char> trimmed{strdup(line.buf)};
            if (!trimmed) {
                OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
                return -1;
            }
            OLIBCStrTrimSpace(trimmed.get(), nullptr);
            char *key = nullptr;
            if ('\0' != trimmed.get()[0] && ';' != trimmed.get()[0] && '#' != trimmed.get()[0]) {
                char *cursor = trimmed.get();
                key = OLIBCStrSepNonEmpty(&cursor, "=");
                if (nullptr != key) {
                    OLIBCStrTrimSpace(key, nullptr);
                }
            }
            bool ok = true;
            const char *value = nullptr;
            if (nullptr != key && nullptr != removeHash && nullptr != OLIBCSzHashGetValue(removeHash, key)) {
                if (nullptr == OLIBCSzHashRemoveKey(removeHash, key)) {
                    ORBA_LOG(LOG_ERR, "OLIBCSzHashRemoveKey() szKey=%s", key);
                    ok = false;
                }
                ++count;
            } else if (nullptr != key && nullptr != (value = OLIBCSzHashGetValue(setHash, key))) {
                if (0 > fprintf(tmp.fp(), format, key, value)) {
                    OLIBC_ERR_SET(OLIBC_ERR_WRITE);
                    ok = false;
                } else if (nullptr == OLIBCSzHashRemoveKey(setHash, key)) {
                    ORBA_LOG(LOG_ERR, "OLIBCSzHashRemoveKey() szKey=%s", key);
                    ok = false;
                }
                ++count;
            } else if (!WriteLine(tmp.fp(), line.buf, len)) {
                OLIBC_ERR_SET(OLIBC_ERR_WRITE);
                ok = false;
            }
            if (!ok) {
                ORBA_LOG(LOG_ERR, "OLIBILineKeyMoveHash2File() failed! szBuf=%s, szFormat=%s", line.buf, format);
                return -1;
            }
        }
        if (ferror(in.get())) {
            OLIBC_ERR_SET(OLIBC_ERR_WRITE);
            return -1;
        }
    }

    ListGuard keys{OLIBCSzListAlloc(1024)};
    if (nullptr == keys.p) {
        return -1;
    }
    if (0 > OLIBCSzHashEnumKey(setHash, &keys.p)) {
        ORBA_LOG(LOG_ERR, "OLIBCSzHashEnumKey() failed!");
        return -1;
    }
    for (int i = 0; i < keys.p->nItem; ++i) {
        const char *key = OLIBCSzListGet(keys.p, i);
        if (nullptr == key || '\0' == key[0]) {
            continue;
        }
        if (!endsWithNewline) {
            endsWithNewline = true;
            if (EOF == fputc('\n', tmp.fp())) {
                OLIBC_ERR_SET(OLIBC_ERR_WRITE);
                return -1;
            }
        }
        if (0 > fprintf(tmp.fp(), format, key, OLIBCSzHashGetValue(setHash, key))) {
            OLIBC_ERR_SET(OLIBC_ERR_WRITE);
            return -1;
        }
        ++count;
    }

    switch (tmp.CommitTo(szFile, uid, gid, mode)) {
    case Commit::Done:
        return count;
    case Commit::RenameFailed:
        ORBA_LOG(LOG_ERR, "file set keys rename fail %d [%m]", errno);
        return -1;
    case Commit::WriteFailed:
        return -1;
    }
    return -1;
}

int OLIBCFileAddSection(const char *szFile, const char *szSection, POLIBSZHASH hash, const char *szFormat)
{
    KV_REQUIRE(nullptr != szFile, "((void *)0) != szFile", -1);
    KV_REQUIRE(nullptr != szSection, "((void *)0) != szSection", -1);
    KV_REQUIRE(nullptr != hash, "((void *)0) != hash", -1);
    // Checked before the file is touched: the section is appended in place.
    KV_REQUIRE(!HasLineBreak(szSection) && !HashHasLineBreak(hash), "no line break in section or pairs", -1);
    KV_REQUIRE(OLIBCFileCheckFormat(szFormat), "OLIBCFileCheckFormat(szFormat)", -1);

    UniqueFile file{fopen(szFile, "a+e")};
    if (!file) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    LineBuffer line;
    ssize_t len;
    bool endsWithNewline = false;  // an empty file gets an empty line first
    while (0 <= (len = line.Next(file.get()))) {
        if (OLIBCFileMatchSection(line.buf, orba_kv::LineLength(len), szSection)) {
            return 0;
        }
        endsWithNewline = EndsWithNewline(line.buf, len);
    }
    if (ferror(file.get())) {
        OLIBC_ERR_SET(OLIBC_ERR_READ);
        return -1;
    }
    if (0 != fseek(file.get(), 0, SEEK_END) || (!endsWithNewline && EOF == fputc('\n', file.get()))) {
        OLIBC_ERR_SET(OLIBC_ERR_WRITE);
        return -1;
    }
    if (0 > OLIBCSzHashToFile(file.get(), szSection, hash, szFormat)) {
        return -1;
    }
    FILE *fp = file.release();
    bool written = 0 == fflush(fp) && 0 == fsync(fileno(fp));
    written = 0 == fclose(fp) && written;
    if (!written) {
        OLIBC_ERR_SET(OLIBC_ERR_WRITE);
        return -1;
    }
    return 1;
}

int OLIBCFileModifySection(const char *szFile, const char *szSection, const char *szNewName, POLIBSZHASH hash,
                           int nMode, const char *szFormat)
{
    KV_REQUIRE(nullptr != szFile, "((void *)0) != szFile", -1);
    KV_REQUIRE(nullptr != szSection, "((void *)0) != szSection", -1);
    if (1 == nMode) {
        KV_REQUIRE(!HasLineBreak(szNewName) && !HasLineBreak(szSection) && !HashHasLineBreak(hash),
                   "no line break in section or pairs", -1);
        KV_REQUIRE(OLIBCFileCheckFormat(szFormat), "OLIBCFileCheckFormat(szFormat)", -1);
    }

    UniqueFile in{fopen(szFile, "re")};
    if (!in) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    struct stat st;
    if (!TargetStat(in.get(), &st)) {
        return -1;
    }
    TempFile tmp;
    if (!tmp.Open(szFile)) {
        return -1;
    }

    LineBuffer line;
    ssize_t len;
    bool inSection = false;
    bool found = false;
    while (0 <= (len = line.Next(in.get()))) {
        if (OLIBCFileIsSectionHeader(line.buf, orba_kv::LineLength(len))) {
            inSection = OLIBCFileMatchSection(line.buf, orba_kv::LineLength(len), szSection);
            if (inSection) {
                found = true;
                if (1 == nMode &&
                    0 > OLIBCSzHashToFile(tmp.fp(), nullptr == szNewName ? szSection : szNewName, hash, szFormat)) {
                    return -1;
                }
                continue;
            }
        } else if (inSection && ';' != line.buf[0] && '#' != line.buf[0]) {
            continue;  // the old pairs; the section's comments stay after the new ones
        }
        if (!WriteLine(tmp.fp(), line.buf, len)) {
            OLIBC_ERR_SET(QuotaOrWrite());
            return -1;
        }
    }
    if (ferror(in.get())) {
        OLIBC_ERR_SET(OLIBC_ERR_READ);
        return -1;
    }
    if (Commit::Done != tmp.CommitTo(szFile, st.st_uid, st.st_gid, st.st_mode, true)) {
        return -1;
    }
    if (!found) {
        OLIBC_ERR_SET(OLIBC_ERR_NOT_FOUND);
        return 0;
    }
    return 1;
}

int OLIBCFileSetSection(const char *szFile, const char *szSection, const char *szNewName, POLIBSZHASH hash,
                        const char *szFormat)
{
    KV_REQUIRE(nullptr != hash, "((void *)0) != hash", -1);
    return OLIBCFileModifySection(szFile, szSection, szNewName, hash, 1, szFormat);
}

int OLIBCFileRemoveSection(const char *szFile, const char *szSection)
{
    return OLIBCFileModifySection(szFile, szSection, nullptr, nullptr, 0, nullptr);
}

int OLIBCFileSetPair(const char *szFile, POLIBSZHASH hash, const char *szFormat)
{
    KV_REQUIRE(nullptr != szFile, "((void *)0) != szFile", -1);
    KV_REQUIRE(nullptr != hash, "((void *)0) != hash", -1);
    // The file is truncated in place, so whatever would make the write fail is refused first.
    KV_REQUIRE(!HashHasLineBreak(hash), "no line break in pairs", -1);
    KV_REQUIRE(OLIBCFileCheckFormat(szFormat), "OLIBCFileCheckFormat(szFormat)", -1);
    FILE *fp = fopen(szFile, "we");
    if (nullptr == fp) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    bool written = 0 == OLIBCSzHashToFile(fp, nullptr, hash, szFormat);
    bool synced = 0 == fflush(fp) && 0 == fsync(fileno(fp));
    synced = 0 == fclose(fp) && synced;
    if (!written) {
        return -1;
    }
    if (!synced) {
        // A full disk shows only here: pairs that did not reach the file are not written.
        OLIBC_ERR_SET(OLIBC_ERR_WRITE);
        return -1;
    }
    return 0;
}

int OLIBCFileTouch(const char *szPath)
{
    if (nullptr == szPath) {
        ORBA_LOG(LOG_ERR, "Bad parameters");
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (OLIBCFileExist(szPath)) {
        return 0;
    }
    // Marker files live under fixed names in /tmp: a link planted there is not followed, and a
    // FIFO does not block the caller.
    int fd = open(szPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (0 > fd) {
        ORBA_LOG(LOG_ERR, "file exist: %s, errno=%m", szPath);
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    close(fd);
    return 0;
}
