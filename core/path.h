// core/path.h — building and judging paths: a join that refuses to cut a name short (a cut path
// names another file), whether a path lies inside a folder by whole components, and whether a name
// taken from outside is one plain component that cannot climb or descend.
#pragma once

#include <cstddef>
#include <string_view>

// "<szDir>/<szName>" into szBuf; false with errno ENAMETOOLONG (szBuf then empty) when it does not
// fit, EINVAL for a null argument.
bool OrbaPathJoin(char *szBuf, size_t cbBuf, const char *szDir, const char *szName);

template <size_t N>
bool OrbaPathJoin(char (&szBuf)[N], const char *szDir, const char *szName)
{
    return OrbaPathJoin(szBuf, N, szDir, szName);
}

// true when path is dir itself or lies below it, compared by whole components ("/tmp/bootmnt2/x"
// is not inside "/tmp/bootmnt"). Both are taken as written: resolve links first where they matter.
bool OrbaPathIsInside(std::string_view path, std::string_view dir);

// true for a name that is one component: not empty, not "." or "..", no '/' and no NUL.
bool OrbaPathIsSafeComponent(std::string_view name);
