/*
 * Builds and checks paths purely as text, without touching the filesystem or keeping any state
 * between calls.
 */
#include "core/path.h"

#include <cerrno>
#include <cstdio>

bool OrbaPathJoin(char *szBuf, size_t cbBuf, const char *szDir, const char *szName)
{
    if (nullptr == szBuf || 0 == cbBuf || nullptr == szDir || nullptr == szName) {
        errno = EINVAL;
        return false;
    }
    int n = snprintf(szBuf, cbBuf, "%s/%s", szDir, szName);
    // snprintf returns the full length without the NUL, so "/tmp/ab" (7) already fails in a 7-byte
    // buffer.
    if (0 > n || static_cast<size_t>(n) >= cbBuf) {
        szBuf[0] = '\0';
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

bool OrbaPathIsInside(std::string_view path, std::string_view dir)
{
    // "/tmp/" is compared as "/tmp", while a lone "/" stays.
    while (1 < dir.size() && '/' == dir.back()) {
        dir.remove_suffix(1);
    }
    if (dir.empty() || path.size() < dir.size() || path.substr(0, dir.size()) != dir) {
        return false;
    }
    if (path.size() == dir.size() || "/" == dir) {
        return true;
    }
    // For dir "/tmp/a", index 6 holds 'b' in "/tmp/ab" (outside) but '/' in "/tmp/a/b" (inside).
    return '/' == path[dir.size()];
}

bool OrbaPathIsSafeComponent(std::string_view name)
{
    if (name.empty() || "." == name || ".." == name) {
        return false;
    }
    // Without the explicit length 2 the set would end before its NUL.
    return std::string_view::npos == name.find_first_of(std::string_view("/\0", 2));
}
