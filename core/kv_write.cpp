#include "core/kv_write.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/kv_internal.h"
#include "core/kv_read.h"
#include "core/mount_point.h"
#include "core/strutil.h"

static constexpr const char ORBA_UNIT[] = "kv_write";

using orba_kv::LineBuffer;
using orba_kv::UniqueFile;

namespace {

constexpr const char kDefaultFormat[] = "%s=%s\n";

bool HasLineBreak(const char *sz) { return nullptr != sz && nullptr != strpbrk(sz, "\r\n"); }
bool HasQuote(const char *sz) { return nullptr != sz && nullptr != strchr(sz, '"'); }

// A format that writes the value between double quotes (key="value"): a '"' inside the value would
// end it early, and the reader would take the rest of the line for something else.
bool FormatQuotesValue(const char *szFormat)
{
    const char *format = nullptr == szFormat ? kDefaultFormat : szFormat;
    const char *key = strstr(format, "%s");
    const char *value = nullptr == key ? nullptr : strstr(key + 2, "%s");
    return nullptr != value && '"' == value[-1];
}

// A value the line format cannot hold: a line break, or a '"' where the format quotes the value.
bool ValueUnwritable(const char *szValue, bool blQuoted)
{
    return HasLineBreak(szValue) || (blQuoted && HasQuote(szValue));
}

// true when a pair of the hash would not come back from the file as it was written.
bool HashUnwritable(POLIBSZHASH hash, const char *szFormat)
{
    if (nullptr == hash) {
        return false;
    }
    const bool blQuoted = FormatQuotesValue(szFormat);
    for (int i = 0; i < hash->nHash; ++i) {
        const OLIBSZPAIR &pair = hash->pPairs[i];
        if (nullptr != pair.szKey && (HasLineBreak(pair.szKey) || ValueUnwritable(pair.szVal, blQuoted))) {
            return true;
        }
    }
    return false;
}

bool EndsWithNewline(const char *buf, ssize_t len) { return 0 < len && '\n' == buf[len - 1]; }

// A write that fell short on a full quota is told apart from other write failures.
int QuotaOrWrite() { return EDQUOT == errno ? OLIBC_ERR_QUOTA : OLIBC_ERR_WRITE; }

// Opens the key file at szFile as a stream. The files sit under fixed names in shared folders such
// as /tmp: a link planted at the name is not followed, a FIFO does not block the caller, and anything
// but a regular file is refused (0x0900, 0x2700 when it cannot be looked at). pSt gets the file's
// owner and mode. With blMissingOk a file that does not exist gives an empty stream and true.
bool KeyFileOpen(const char *szFile, int flags, const char *szMode, bool blMissingOk, UniqueFile *pOut,
                 struct stat *pSt)
{
    UniqueFd fd{open(szFile, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666)};
    if (!fd) {
        if (blMissingOk && ENOENT == errno) {
            return true;
        }
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return false;
    }
    if (0 != fstat(fd.get(), pSt)) {
        OLIBC_ERR_SET(OLIBC_ERR_STAT);
        return false;
    }
    if (!S_ISREG(pSt->st_mode)) {
        errno = S_ISDIR(pSt->st_mode) ? EISDIR : EINVAL;
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return false;
    }
    *pOut = OrbaFdOpen(fd, szMode);
    if (!*pOut) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return false;
    }
    return true;
}

// The rewrite of a file: "<target>.orbatmp.XXXXXX" beside it, removed on every way out unless it became the
// target. false with 0x0900 stored when it cannot be made.
bool RewriteOpen(OrbaAtomicFile &tmp, const char *szTarget)
{
    if (!tmp.Open(szTarget) || nullptr == tmp.Stream()) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return false;
    }
    return true;
}

// Flush, sync, the target's owner and mode, rename over the target, sync of its folder. A failure
// stores 0x0B00 (0x2400 instead on a full quota when blQuota is set), or 0x2800 for the rename. A
// folder that cannot be synced is a write failure: the rename may not survive a power loss.
OrbaCommit RewriteCommit(OrbaAtomicFile &tmp, uid_t uid, gid_t gid, mode_t mode, bool blQuota = false)
{
    OrbaCommit result = tmp.Commit(mode & 0xfff, uid, gid);
    switch (result) {
    case OrbaCommit::Done:
        break;
    case OrbaCommit::WriteFailed:
        OLIBC_ERR_SET(blQuota ? QuotaOrWrite() : OLIBC_ERR_WRITE);
        break;
    case OrbaCommit::RenameFailed:
        OLIBC_ERR_SET(OLIBC_ERR_RENAME);
        break;
    case OrbaCommit::DirSyncFailed:
        OLIBC_ERR_SET(OLIBC_ERR_WRITE);
        break;
    }
    return result;
}

bool WriteLine(FILE *fp, const char *buf, ssize_t len)
{
    return static_cast<size_t>(len) == fwrite(buf, 1, static_cast<size_t>(len), fp);
}

// A file that does not exist yet gets the one line. O_EXCL: a link left at the name is not followed.
int CreateWithLine(const char *szFile, const char *szFormat, const char *szKey, const char *szValue)
{
    UniqueFd fd{open(szFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
    if (!fd) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    UniqueFile fp = OrbaFdOpen(fd, "w");
    if (!fp) {
        unlink(szFile);
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    bool written = 0 <= fprintf(fp.get(), szFormat, szKey, szValue);
    written = written && 0 == fflush(fp.get()) && 0 == fsync(fileno(fp.get()));
    written = 0 == fclose(fp.release()) && written;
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
    KV_REQUIRE(!HasLineBreak(szSection) && !HashUnwritable(hash, szFormat), "no line break in section or pairs", -1);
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
    KV_REQUIRE(!FormatQuotesValue(szFormat) || !HasQuote(szValue), "((void *)0) == strchr(szValue, '\"')", -1);
    const char *format = nullptr == szFormat ? kDefaultFormat : szFormat;

    // Only a missing file is a new file: one that cannot be read for another reason must not be
    // replaced by a file holding the single line.
    UniqueFile in;
    struct stat st;
    if (!KeyFileOpen(szFile, O_RDONLY, "r", true, &in, &st)) {
        return -1;
    }
    if (!in) {
        return CreateWithLine(szFile, format, szKey, szValue);
    }
    OrbaAtomicFile tmp;
    if (!RewriteOpen(tmp, szFile)) {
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
        std::string spelling;
        try {
            if (match && !replaced) {
                spelling = FileKeySpelling(line.buf, copy.get(), rest);
            }
        } catch (const std::bad_alloc &) {
            OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        bool written;
        if (!match) {
            written = WriteLine(tmp.Stream(), line.buf, len);
        } else if (!replaced) {
            replaced = true;
            written = 0 <= fprintf(tmp.Stream(), format, spelling.c_str(), szValue);
        } else {
            continue;  // later lines of the key would contradict the new value
        }
        if (!written) {
            OLIBC_ERR_SET(OLIBC_ERR_WRITE);
            return -1;
        }
    }
    if (line.Failed(in.get())) {
        OLIBC_ERR_SET(OLIBC_ERR_WRITE);
        return -1;
    }
    if (!replaced) {
        if ((!endsWithNewline && EOF == fputc('\n', tmp.Stream())) || 0 > fprintf(tmp.Stream(), format, szKey, szValue)) {
            OLIBC_ERR_SET(OLIBC_ERR_WRITE);
            return -1;
        }
    }
    return OrbaCommit::Done == RewriteCommit(tmp, st.st_uid, st.st_gid, st.st_mode) ? 1 : -1;
}

int OLIBCFileSetKeys(const char *szFile, POLIBSZHASH setHash, POLIBSZHASH removeHash, const char *szFormat)
{
    KV_REQUIRE(nullptr != szFile, "((void *)0) != szFile", -1);
    KV_REQUIRE(nullptr != setHash, "((void *)0) != setHash", -1);
    KV_REQUIRE(!HashUnwritable(setHash, szFormat), "no line break in setHash", -1);
    const char *format = nullptr == szFormat ? kDefaultFormat : szFormat;

    UniqueFile in;
    struct stat st;
    if (!KeyFileOpen(szFile, O_RDONLY, "r", true, &in, &st)) {
        return -1;
    }
    uid_t uid = in ? st.st_uid : getuid();
    gid_t gid = in ? st.st_gid : getgid();
    mode_t mode = in ? st.st_mode : 0644;
    OrbaAtomicFile tmp;
    if (!RewriteOpen(tmp, szFile)) {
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
                if (0 > fprintf(tmp.Stream(), format, key, value)) {
                    OLIBC_ERR_SET(OLIBC_ERR_WRITE);
                    ok = false;
                } else if (nullptr == OLIBCSzHashRemoveKey(setHash, key)) {
                    ORBA_LOG(LOG_ERR, "OLIBCSzHashRemoveKey() szKey=%s", key);
                    ok = false;
                }
                ++count;
            } else if (!WriteLine(tmp.Stream(), line.buf, len)) {
                OLIBC_ERR_SET(OLIBC_ERR_WRITE);
                ok = false;
            }
            if (!ok) {
                ORBA_LOG(LOG_ERR, "OLIBILineKeyMoveHash2File() failed! szBuf=%s, szFormat=%s", line.buf, format);
                return -1;
            }
        }
        if (line.Failed(in.get())) {
            OLIBC_ERR_SET(OLIBC_ERR_WRITE);
            return -1;
        }
    }

    OrbaSzList keys{OLIBCSzListAlloc(1024)};
    if (nullptr == keys.get()) {
        return -1;
    }
    if (0 > OLIBCSzHashEnumKey(setHash, keys.Out())) {
        ORBA_LOG(LOG_ERR, "OLIBCSzHashEnumKey() failed!");
        return -1;
    }
    for (int i = 0; i < keys.get()->nItem; ++i) {
        const char *key = OLIBCSzListGet(keys.get(), i);
        if (nullptr == key || '\0' == key[0]) {
            continue;
        }
        if (!endsWithNewline) {
            endsWithNewline = true;
            if (EOF == fputc('\n', tmp.Stream())) {
                OLIBC_ERR_SET(OLIBC_ERR_WRITE);
                return -1;
            }
        }
        if (0 > fprintf(tmp.Stream(), format, key, OLIBCSzHashGetValue(setHash, key))) {
            OLIBC_ERR_SET(OLIBC_ERR_WRITE);
            return -1;
        }
        ++count;
    }

    switch (RewriteCommit(tmp, uid, gid, mode)) {
    case OrbaCommit::Done:
        return count;
    case OrbaCommit::RenameFailed:
        ORBA_LOG(LOG_ERR, "file set keys rename fail %d [%m]", errno);
        return -1;
    case OrbaCommit::WriteFailed:
    case OrbaCommit::DirSyncFailed:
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
    KV_REQUIRE(!HasLineBreak(szSection) && !HashUnwritable(hash, szFormat), "no line break in section or pairs", -1);
    KV_REQUIRE(OLIBCFileCheckFormat(szFormat), "OLIBCFileCheckFormat(szFormat)", -1);

    UniqueFile file;
    struct stat st;
    if (!KeyFileOpen(szFile, O_RDWR | O_CREAT | O_APPEND, "a+", false, &file, &st)) {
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
    if (line.Failed(file.get())) {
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
        KV_REQUIRE(!HasLineBreak(szNewName) && !HasLineBreak(szSection) && !HashUnwritable(hash, szFormat),
                   "no line break in section or pairs", -1);
        KV_REQUIRE(OLIBCFileCheckFormat(szFormat), "OLIBCFileCheckFormat(szFormat)", -1);
    }

    UniqueFile in;
    struct stat st;
    if (!KeyFileOpen(szFile, O_RDONLY, "r", false, &in, &st)) {
        return -1;
    }
    OrbaAtomicFile tmp;
    if (!RewriteOpen(tmp, szFile)) {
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
                    0 > OLIBCSzHashToFile(tmp.Stream(), nullptr == szNewName ? szSection : szNewName, hash, szFormat)) {
                    return -1;
                }
                continue;
            }
        } else if (inSection && ';' != line.buf[0] && '#' != line.buf[0]) {
            continue;  // the old pairs; the section's comments stay after the new ones
        }
        if (!WriteLine(tmp.Stream(), line.buf, len)) {
            OLIBC_ERR_SET(QuotaOrWrite());
            return -1;
        }
    }
    if (line.Failed(in.get())) {
        OLIBC_ERR_SET(OLIBC_ERR_READ);
        return -1;
    }
    if (OrbaCommit::Done != RewriteCommit(tmp, st.st_uid, st.st_gid, st.st_mode, true)) {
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
    KV_REQUIRE(!HashUnwritable(hash, szFormat), "no line break in pairs", -1);
    KV_REQUIRE(OLIBCFileCheckFormat(szFormat), "OLIBCFileCheckFormat(szFormat)", -1);
    // Truncated only once it is known to be a regular file of its own name.
    UniqueFile file;
    struct stat st;
    if (!KeyFileOpen(szFile, O_WRONLY | O_CREAT, "w", false, &file, &st)) {
        return -1;
    }
    if (0 != ftruncate(fileno(file.get()), 0)) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    FILE *fp = file.release();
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
    // Marker files live under fixed names in /tmp: a link planted there is not followed, a FIFO does
    // not block the caller, a mount at the name is never entered (core/mount_point.h), and nothing but
    // a regular file counts as made. O_EXCL makes the marker without following whatever is at the name.
    struct stat st;
    bool made = 0 == OrbaNameLstat(szPath, &st);
    if (!made && ENOENT == errno) {
        UniqueFd fd{open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666)};
        made = fd || (EEXIST == errno && 0 == OrbaNameLstat(szPath, &st));
        if (fd) {
            st.st_mode = S_IFREG;
        }
    }
    if (made && !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        made = false;
    }
    if (!made) {
        ORBA_LOG(LOG_ERR, "file exist: %s, errno=%m", szPath);
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    return 0;
}
