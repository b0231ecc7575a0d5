#include "core/xml_owner.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "core/fd.h"

OrbaUniqueXmlDoc OrbaXmlReadFile(const char *szPath)
{
    if (nullptr == szPath) {
        errno = EINVAL;
        return OrbaUniqueXmlDoc{};
    }
    UniqueFd fd{open(szPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    struct stat st;
    if (!fd || 0 != fstat(fd.get(), &st)) {
        return OrbaUniqueXmlDoc{};
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return OrbaUniqueXmlDoc{};
    }
    // The descriptor stays ours: libxml2 reads it but does not close it.
    OrbaUniqueXmlDoc doc{xmlReadFd(fd.get(), szPath, nullptr, kOrbaXmlParseOptions)};
    if (!doc) {
        errno = EINVAL;
    }
    return doc;
}

OrbaUniqueXmlDoc OrbaXmlReadText(const char *szText, int cb)
{
    if (nullptr == szText || 0 > cb) {
        errno = EINVAL;
        return OrbaUniqueXmlDoc{};
    }
    OrbaUniqueXmlDoc doc{xmlReadMemory(szText, cb, "memory.xml", nullptr, kOrbaXmlParseOptions)};
    if (!doc) {
        errno = EINVAL;
    }
    return doc;
}
