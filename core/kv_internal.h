// core/kv_internal.h — pieces shared by the key/value reader and writer units only: their argument
// check, owners of the stream, the getline buffer and the work lists, and the key test that also
// tells where a line's value begins. Not for use outside core/kv_*.cpp.
#pragma once

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sys/types.h>

#include "core/error.h"
#include "core/guards.h"
#include "core/hash.h"
#include "core/list.h"

// The argument check of the key/value units: the failed condition is logged as text, then 0x0D00.
// It uses the ORBA_UNIT of the unit that expands it.
#define KV_REQUIRE(cond, text, result)                    \
    do {                                                  \
        if (!(cond)) {                                    \
            ORBA_LOG_ARG_INVALID((text), 0);              \
            OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);       \
            return (result);                              \
        }                                                 \
    } while (0)

namespace orba_kv {

using UniqueFile = OrbaUniqueFile;

// A line's length as the int that the line tests take; a line longer than that is cut short.
inline int LineLength(ssize_t len) { return static_cast<int>(len < INT_MAX ? len : INT_MAX); }

// One getline buffer reused for every line of a file. getline ends with -1 at the end of the file and
// also when a line cannot be held (ENOMEM), and only a read error marks the stream: Failed tells a
// file read to its end from one cut short, which a reader would take for the whole file and a
// rewrite would write back without its rest.
struct LineBuffer {
    char *buf = nullptr;
    size_t cap = 0;
    bool failed = false;
    LineBuffer() = default;
    LineBuffer(const LineBuffer &) = delete;
    LineBuffer &operator=(const LineBuffer &) = delete;
    ~LineBuffer() { free(buf); }
    ssize_t Next(FILE *fp)
    {
        ssize_t len = getline(&buf, &cap, fp);
        if (0 > len && !feof(fp)) {
            failed = true;
        }
        return len;
    }
    bool Failed(FILE *fp) const { return failed || ferror(fp); }
};

// The key test of OLIBCFileLineKeyMatch on a writable copy of the line (the copy is cut up). On a
// match *ppRest is the text after the '=' that ended the key, or NULL when no '=' follows it.
int LineKeySplit(char *szCopy, const char *szKey, char **ppRest);

}  // namespace orba_kv
