#include "core/marker.h"

#include <sys/stat.h>

bool OrbaMarkerIsTrusted(const char *szPath)
{
    struct stat st;
    return nullptr != szPath && 0 == lstat(szPath, &st) && S_ISREG(st.st_mode) && 0 == st.st_uid;
}
