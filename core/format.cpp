/*
 * Wraps vsnprintf so that a cut text returns -1.
 */
#include "core/format.h"

#include <cstdio>

int OrbaVSnprintf(char *buf, size_t size, const char *format, va_list ap)
{
    if (nullptr == buf || 0 == size || nullptr == format) {
        return -1;
    }
    int n = vsnprintf(buf, size, format, ap);
    // With size 8, an n of 8 already means a cut, since the terminator needs a byte.
    return 0 > n || static_cast<size_t>(n) >= size ? -1 : n;
}

int OrbaSnprintf(char *buf, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = OrbaVSnprintf(buf, size, format, ap);
    va_end(ap);
    return n;
}
