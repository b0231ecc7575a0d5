/*
 * Gives back an owned document or an empty one, with every parse failure reported as EINVAL.
 */
#include "core/xml_owner.h"

#include <cerrno>

#include "core/regular_file.h"

OrbaUniqueXmlDoc OrbaXmlReadFile(const char *szPath)
{
    UniqueFd fd = OrbaRegularFileOpen(szPath);
    if (!fd) {
        // errno stays as the open left it, apart from the parse failure below.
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
    // A cb of 0 passes and is left to the parser.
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
