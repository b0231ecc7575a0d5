// core/guards.h — owners of the C library's resources, so that no early return leaks them: a stream
// that is closed, a block from malloc, strdup or realloc that is freed, and glob's match list.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <glob.h>
#include <memory>

struct OrbaFileCloser {
    void operator()(FILE *fp) const { fclose(fp); }
};
using OrbaUniqueFile = std::unique_ptr<FILE, OrbaFileCloser>;

struct OrbaFreeDeleter {
    void operator()(void *p) const { free(p); }
};
template <typename T>
using OrbaUniqueMalloc = std::unique_ptr<T, OrbaFreeDeleter>;

// glob's result, freed at scope exit whatever glob returned.
struct OrbaGlob {
    glob_t g{};
    OrbaGlob() = default;
    OrbaGlob(const OrbaGlob &) = delete;
    OrbaGlob &operator=(const OrbaGlob &) = delete;
    ~OrbaGlob() { globfree(&g); }
};

// Frees a chain of records linked through pNext, each with release (free by default); the next
// record is read before its predecessor goes.
template <typename T, typename Fn>
void OrbaChainFree(T *pFirst, Fn &&release)
{
    while (nullptr != pFirst) {
        T *pNext = pFirst->pNext;
        release(pFirst);
        pFirst = pNext;
    }
}

template <typename T>
void OrbaChainFree(T *pFirst)
{
    OrbaChainFree(pFirst, [](T *p) { free(p); });
}
