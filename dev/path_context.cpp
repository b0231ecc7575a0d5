/*
 * Reads, writes, lists and globs names below one root folder. The object holds only the root's
 * descriptor; a call walks its path afresh in Resolve, which yields an open folder and a last
 * name, and the callers act on that pair with the *at calls. Reading and writing go on through
 * OpenRegular, and text results end in Terminated. ListDir and Glob come back to Resolve with
 * paths they build from the names they read, so those names are held inside the root too.
 */
#include "dev/path_context.h"

#include "core/file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The n bytes a read put into buf, terminated; a result that filled the buffer may be cut, so it is
// EOVERFLOW and, like a failed read, leaves buf empty.
ssize_t Terminated(char *buf, size_t cb, ssize_t n)
{
    // With cb 4, a count of 3 fits and the NUL goes into buf[3]; a count of 4 leaves no room for
    // it and becomes -1.
    if (0 <= n && static_cast<size_t>(n) >= cb) {
        errno = EOVERFLOW;
        n = -1;
    }
    buf[0 > n ? 0 : n] = '\0';
    return n;
}

// As the kernel's own limit: a loop of links ends here instead of walking forever.
constexpr int kMaxLinks = 40;

// Queues the components of path so that the first comes off the back first.
void ComponentsPush(std::vector<std::string> *pPending, std::string_view path)
{
    std::vector<std::string> parts;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        // ".." is kept, because what it means depends on the folder the links before it led to;
        // Resolve handles it.
        if (!part.empty() && "." != part) {
            parts.emplace_back(part);
        }
        path.remove_prefix(std::string_view::npos == slash ? path.size() : slash + 1);
    }
    // "a//./b/" gives a, b and is appended as b, a. What was pending before stays underneath, so
    // the rest of a path is walked after a link's target.
    pPending->insert(pPending->end(), parts.rbegin(), parts.rend());
}

UniqueFd DirOpenAt(int dirFd, const char *szName)
{
    // Callers pass a name that Resolve found to be no link; should a link have taken its place
    // since, O_NOFOLLOW makes the open fail instead of following it.
    return UniqueFd{openat(dirFd, szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
}

// Strictly a number of the base over the whole text.
bool NumberParse(const char *szText, int base, long long *pValue)
{
    // strtoll skips leading white space by itself, so " 5" has to be refused here.
    if ('\0' == szText[0] || 0 != isspace(static_cast<unsigned char>(szText[0]))) {
        errno = EINVAL;
        return false;
    }
    char *end = nullptr;
    // strtoll leaves errno alone on success; an old ERANGE would otherwise reject a good value.
    errno = 0;
    long long value = strtoll(szText, &end, base);
    if (ERANGE == errno) {
        return false;
    }
    if (end == szText || '\0' != *end) {
        errno = EINVAL;
        return false;
    }
    *pValue = value;
    return true;
}

bool HasWildcard(std::string_view component)
{
    return std::string_view::npos != component.find_first_of("*?[");
}

// The pattern's components as written, empty ones (from "//" or a trailing "/") left out.
std::vector<std::string> PatternComponents(std::string_view pattern)
{
    // Unlike ComponentsPush this keeps "." and the forward order, since matches are written the
    // way the pattern is.
    std::vector<std::string> parts;
    while (!pattern.empty()) {
        const size_t slash = pattern.find('/');
        std::string_view part = pattern.substr(0, slash);
        if (!part.empty()) {
            parts.emplace_back(part);
        }
        pattern.remove_prefix(std::string_view::npos == slash ? pattern.size() : slash + 1);
    }
    return parts;
}

void PathAppend(std::string *pPath, const std::string &component)
{
    // "" and "block" give "block", "/" and "block" give "/block": a relative pattern stays
    // relative and no slash is doubled.
    if (!pPath->empty() && '/' != pPath->back()) {
        pPath->push_back('/');
    }
    *pPath += component;
}

}  // namespace

SysPathContext::SysPathContext(const char *szRoot)
{
    if (nullptr != szRoot) {
        // The root itself may be named through a link, as O_NOFOLLOW is not set; the confinement
        // starts from the descriptor this yields.
        root_.reset(open(szRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
}

// Walks with a stack of open folders: dirs.back() is the folder reached, walked holds the names
// leading to it, and dirs is always one longer than walked. A link is replaced by the components
// of its target. pOut is written only on success.
bool SysPathContext::Resolve(const char *szPath, bool followLast, Resolved *pOut) const
{
    if (!root_) {
        errno = EBADF;
        return false;
    }
    if (nullptr == szPath) {
        errno = EINVAL;
        return false;
    }
    std::vector<UniqueFd> dirs;
    // A duplicate, because the last entry of dirs is moved out to the caller while root_ must stay
    // open for later calls.
    dirs.emplace_back(fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    if (!dirs.back()) {
        return false;
    }
    std::vector<std::string> walked;
    std::vector<std::string> pending;
    ComponentsPush(&pending, szPath);
    int links = 0;
    std::string last;
    while (!pending.empty()) {
        std::string name = std::move(pending.back());
        pending.pop_back();
        // Stepping back to the folder opened before gives the real parent: after a link block/sda
        // to ../devices/x/sda, ".." leads to devices/x and not to block. At the root it does
        // nothing, so "/../a" is "/a".
        if (".." == name) {
            if (1 < dirs.size()) {
                dirs.pop_back();
                walked.pop_back();
            }
            continue;
        }
        const bool isLast = pending.empty();
        struct stat st {};
        // The last component is checked here as well, so success means that the whole path exists.
        if (0 != fstatat(dirs.back().get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW)) {
            return false;
        }
        if (S_ISLNK(st.st_mode) && (!isLast || followLast)) {
            // The count covers the whole walk, not one chain: the 41st link fails wherever it
            // stands in the path.
            if (kMaxLinks < ++links) {
                errno = ELOOP;
                return false;
            }
            char target[PATH_MAX];
            ssize_t n = readlinkat(dirs.back().get(), name.c_str(), target, sizeof target);
            if (0 > n) {
                return false;
            }
            if (static_cast<size_t>(n) >= sizeof target) {
                errno = ENAMETOOLONG;
                return false;
            }
            // An empty target would push nothing, and a link at the end of the path would pass for
            // the folder that holds it.
            if (0 == n) {
                errno = ENOENT;
                return false;
            }
            // Back to the root's own descriptor: a target "/devices/x" means devices/x below this
            // root, whatever the system's "/" holds.
            if ('/' == target[0]) {
                dirs.resize(1);
                walked.clear();
            }
            // With "size" still pending, a link to "../devices/sda" makes the walk go on with
            // "..", "devices", "sda", "size".
            ComponentsPush(&pending, std::string_view(target, n));
            continue;
        }
        // The last component is not opened, as it may be a file, a FIFO or an unfollowed link; the
        // caller decides what to do with the name.
        if (isLast) {
            last = std::move(name);
            break;
        }
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return false;
        }
        UniqueFd next = DirOpenAt(dirs.back().get(), name.c_str());
        if (!next) {
            return false;
        }
        dirs.push_back(std::move(next));
        walked.push_back(std::move(name));
    }
    pOut->dir = std::move(dirs.back());
    pOut->name = std::move(last);
    pOut->walked = std::move(walked);
    return true;
}

UniqueFd SysPathContext::OpenRegular(const char *szPath, int flags) const
{
    Resolved r;
    if (!Resolve(szPath, true, &r)) {
        return UniqueFd{};
    }
    if (r.name.empty()) {
        errno = EISDIR;
        return UniqueFd{};
    }
    // O_NONBLOCK: a FIFO under an attribute's name must not hold the caller in open().
    UniqueFd fd{openat(r.dir.get(), r.name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (!fd) {
        return fd;
    }
    struct stat st {};
    // The type is asked of the open descriptor, not of the name, so it describes the very file the
    // caller will use.
    if (0 != fstat(fd.get(), &st)) {
        return UniqueFd{};
    }
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return UniqueFd{};
    }
    return fd;
}

ssize_t SysPathContext::ReadRaw(const char *szPath, char *buf, size_t cb) const
{
    if (nullptr == buf || 0 == cb) {
        errno = EINVAL;
        return -1;
    }
    buf[0] = '\0';
    UniqueFd fd = OpenRegular(szPath, O_RDONLY);
    if (!fd) {
        return -1;
    }
    // sysfs and procfs hand over a whole value in one read; a second read could mix two values.
    return Terminated(buf, cb, read(fd.get(), buf, cb));
}

ssize_t SysPathContext::ReadAttr(const char *szPath, char *buf, size_t cb) const
{
    ssize_t n = ReadRaw(szPath, buf, cb);
    // Only one newline goes: "a\n\n" becomes "a\n", and a lone "\n" becomes an empty value of
    // length 0.
    if (0 < n && '\n' == buf[n - 1]) {
        buf[--n] = '\0';
    }
    return n;
}

int SysPathContext::ReadInt(const char *szPath, long long *pValue, int base) const
{
    if (nullptr == pValue) {
        errno = EINVAL;
        return -1;
    }
    // Room for 63 bytes, the newline included; a longer text fails with EOVERFLOW before it is
    // parsed.
    char buf[64];
    if (0 > ReadAttr(szPath, buf, sizeof buf)) {
        return -1;
    }
    // "0x1f\n" with base 16 arrives here as "0x1f" and gives 31. *pValue is written only when the
    // whole text parses.
    return NumberParse(buf, base, pValue) ? 0 : -1;
}

int SysPathContext::WriteAttr(const char *szPath, const char *szValue) const
{
    if (nullptr == szValue) {
        errno = EINVAL;
        return -1;
    }
    UniqueFd fd = OpenRegular(szPath, O_WRONLY);
    if (!fd) {
        return -1;
    }
    // One write: an attribute takes its value whole or not at all, so a rest written after a short
    // write would be a second, different value.
    const size_t cb = strlen(szValue);
    ssize_t n = write(fd.get(), szValue, cb);
    if (0 > n) {
        return -1;
    }
    if (static_cast<size_t>(n) != cb) {
        errno = EIO;
        return -1;
    }
    return 0;
}

ssize_t SysPathContext::ReadLink(const char *szPath, char *buf, size_t cb) const
{
    if (nullptr == buf || 0 == cb) {
        errno = EINVAL;
        return -1;
    }
    buf[0] = '\0';
    Resolved r;
    if (!Resolve(szPath, false, &r)) {
        return -1;
    }
    // The root, or a path ending in "..", is a folder and so no link.
    if (r.name.empty()) {
        errno = EINVAL;
        return -1;
    }
    return Terminated(buf, cb, readlinkat(r.dir.get(), r.name.c_str(), buf, cb));
}

int SysPathContext::RealPath(const char *szPath, char *buf, size_t cb) const
{
    if (nullptr == buf || 0 == cb) {
        errno = EINVAL;
        return -1;
    }
    buf[0] = '\0';
    Resolved r;
    if (!Resolve(szPath, true, &r)) {
        return -1;
    }
    std::string path;
    for (const std::string &name : r.walked) {
        path += '/';
        path += name;
    }
    if (!r.name.empty()) {
        path += '/';
        path += r.name;
    }
    if (path.empty()) {
        path.push_back('/');
    }
    // The NUL needs a byte too: "/devices" is 8 characters long and takes a cb of at least 9.
    if (path.size() >= cb) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(buf, path.c_str(), path.size() + 1);
    return 0;
}

// Reads the folder through readdir and, when a type is asked for, resolves each entry again from
// the root. A failure part-way returns -1 without taking back the names already pushed.
int SysPathContext::ListDir(const char *szPath, POLIBSZLIST *ppList, int flags) const
{
    if (nullptr == ppList || nullptr == *ppList) {
        errno = EINVAL;
        return -1;
    }
    Resolved r;
    if (!Resolve(szPath, true, &r)) {
        return -1;
    }
    UniqueFd fd = r.name.empty() ? std::move(r.dir) : DirOpenAt(r.dir.get(), r.name.c_str());
    if (!fd) {
        return -1;
    }
    // The walk below resolves each entry by name from the root, so the listed folder's own path is
    // kept apart from the descriptor that readdir consumes.
    std::string folder;
    for (const std::string &name : r.walked) {
        folder += name;
        folder += '/';
    }
    if (!r.name.empty()) {
        folder += r.name;
        folder += '/';
    }
    DIR *dir = fdopendir(fd.get());
    if (nullptr == dir) {
        return -1;
    }
    // From here closedir closes the descriptor; without the release it would be closed twice. Had
    // fdopendir failed, fd would still own it.
    fd.release();
    std::unique_ptr<DIR, int (*)(DIR *)> owner{dir, closedir};
    const int typeFlags = flags & (OLIBC_FILE_ENUM_DIR | OLIBC_FILE_ENUM_REG);
    int count = 0;
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // must be 0 before the next call.
    errno = 0;
    while (const dirent *entry = readdir(dir)) {
        if (0 == strcmp(entry->d_name, ".") || 0 == strcmp(entry->d_name, "..")) {
            continue;
        }
        if (0 != typeFlags) {
            const std::string entryPath = folder + entry->d_name;
            // IsDir and IsRegular follow links, so a link to a folder counts as a folder; a
            // dangling link is neither and is left out.
            const bool wanted = ((typeFlags & OLIBC_FILE_ENUM_DIR) && IsDir(entryPath.c_str())) ||
                                ((typeFlags & OLIBC_FILE_ENUM_REG) && IsRegular(entryPath.c_str()));
            if (!wanted) {
                // The type checks may have set errno, as for a dangling link, and at the end of
                // the folder that would look like a failed read.
                errno = 0;
                continue;
            }
        }
        if (0 > OLIBCSzListPush(ppList, entry->d_name)) {
            errno = ENOMEM;
            return -1;
        }
        ++count;
        errno = 0;
    }
    return 0 == errno ? count : -1;
}

bool SysPathContext::Names(const std::string &path, std::vector<std::string> *pNames) const
{
    Resolved r;
    if (!Resolve(path.c_str(), true, &r)) {
        return false;
    }
    UniqueFd fd = r.name.empty() ? std::move(r.dir) : DirOpenAt(r.dir.get(), r.name.c_str());
    if (!fd) {
        return false;
    }
    DIR *dir = fdopendir(fd.get());
    if (nullptr == dir) {
        return false;
    }
    fd.release();
    std::unique_ptr<DIR, int (*)(DIR *)> owner{dir, closedir};
    errno = 0;
    while (const dirent *entry = readdir(dir)) {
        if (0 != strcmp(entry->d_name, ".") && 0 != strcmp(entry->d_name, "..")) {
            pNames->emplace_back(entry->d_name);
        }
        errno = 0;
    }
    return 0 == errno;
}

int SysPathContext::Glob(const char *szPattern, std::vector<std::string> *pMatches) const
{
    if (!root_) {
        errno = EBADF;
        return -1;
    }
    if (nullptr == szPattern || nullptr == pMatches) {
        errno = EINVAL;
        return -1;
    }
    const std::vector<std::string> parts = PatternComponents(szPattern);
    if (parts.empty()) {
        return 0;
    }
    // The paths matched so far, written as the pattern is; components without wildcards are only
    // appended, as glob(3) opens the folder they name when the next wildcard needs it.
    std::vector<std::string> current{'/' == szPattern[0] ? "/" : ""};
    // "block/sd?/size" with sda and sdb present grows from "" to "block", then to "block/sda" and
    // "block/sdb", then gets "/size" on both; the check after the loop drops those that do not
    // exist.
    for (size_t i = 0; i < parts.size() && !current.empty(); ++i) {
        const std::string &part = parts[i];
        if (!HasWildcard(part)) {
            for (std::string &path : current) {
                PathAppend(&path, part);
            }
            continue;
        }
        std::vector<std::string> next;
        for (const std::string &path : current) {
            std::vector<std::string> names;
            // An empty path, from a pattern that starts with a wildcard, resolves to the root
            // folder.
            if (!Names(path, &names)) {
                if (ENOMEM == errno) {
                    return -1;
                }
                continue;
            }
            for (const std::string &name : names) {
                if (0 == fnmatch(part.c_str(), name.c_str(), FNM_PERIOD)) {
                    next.push_back(path);
                    PathAppend(&next.back(), name);
                }
            }
        }
        current = std::move(next);
    }
    if (!HasWildcard(parts.back())) {
        // A last name without wildcards counts when it is there, as lstat(2) sees it.
        std::erase_if(current, [this](const std::string &path) {
            Resolved r;
            return !Resolve(path.c_str(), false, &r);
        });
    }
    // Only this call's matches are sorted, and what *pMatches held before stays in front. Byte
    // order puts "sda10" before "sda2".
    std::sort(current.begin(), current.end());
    pMatches->insert(pMatches->end(), std::make_move_iterator(current.begin()), std::make_move_iterator(current.end()));
    return 0;
}

bool SysPathContext::Exists(const char *szPath) const
{
    Resolved r;
    // Resolve has looked up every name by the time it succeeds. A dangling link counts as missing.
    return Resolve(szPath, true, &r);
}

bool SysPathContext::IsDir(const char *szPath) const
{
    Resolved r;
    if (!Resolve(szPath, true, &r)) {
        return false;
    }
    struct stat st {};
    // An empty name stands for the open folder itself, so there is nothing left to check.
    return r.name.empty() ||
           (0 == fstatat(r.dir.get(), r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) && S_ISDIR(st.st_mode));
}

bool SysPathContext::IsRegular(const char *szPath) const
{
    Resolved r;
    struct stat st {};
    return Resolve(szPath, true, &r) && !r.name.empty() &&
           0 == fstatat(r.dir.get(), r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) && S_ISREG(st.st_mode);
}
