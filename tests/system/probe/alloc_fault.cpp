#include "tests/system/probe/alloc_fault.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

// The sanitizer's allocator where the probe is built with it, else the C library's; the sanitizer
// replaces free along with them, so memory from either is released by the free the process has.
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__interceptor_malloc(size_t size) __attribute__((weak));
void *__interceptor_calloc(size_t count, size_t size) __attribute__((weak));
void *__interceptor_realloc(void *p, size_t size) __attribute__((weak));
}

// The sanitizer's own start allocates before its shadow memory exists: what runs in an allocation
// is not instrumented.
#define ALLOC_FAULT_UNCHECKED __attribute__((no_sanitize("address", "undefined")))

namespace {

// Allocations left until the failing one, and the size from which every one fails; 0: disarmed.
// Zero before any constructor runs, since the C run-time allocates before the probe's own start.
std::atomic<long> gLeft{0};
std::atomic<size_t> gFromSize{0};
std::atomic<bool> gReached{false};

ALLOC_FAULT_UNCHECKED bool Fails(size_t size)
{
    const size_t fromSize = gFromSize.load(std::memory_order_relaxed);
    if (0 < fromSize && fromSize <= size) {
        gReached.store(true, std::memory_order_relaxed);
        errno = ENOMEM;
        return true;
    }
    long left = gLeft.load(std::memory_order_relaxed);
    while (0 < left) {
        if (gLeft.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
            if (1 == left) {
                gReached.store(true, std::memory_order_relaxed);
                errno = ENOMEM;
                return true;
            }
            return false;
        }
    }
    return false;
}

}  // namespace

namespace allocfault {

void FailNth(long n)
{
    gReached.store(false, std::memory_order_relaxed);
    gLeft.store(0 < n ? n : 0, std::memory_order_relaxed);
}

void FailFromSize(size_t cb)
{
    gReached.store(false, std::memory_order_relaxed);
    gFromSize.store(cb, std::memory_order_relaxed);
}

bool Disarm()
{
    gLeft.store(0, std::memory_order_relaxed);
    gFromSize.store(0, std::memory_order_relaxed);
    return gReached.load(std::memory_order_relaxed);
}

}  // namespace allocfault

// Defined in the executable, these win over the C library's (and the sanitizer's) for every caller
// linked into it.
extern "C" ALLOC_FAULT_UNCHECKED void *malloc(size_t size) noexcept
{
    if (Fails(size)) {
        return nullptr;
    }
    return nullptr != __interceptor_malloc ? __interceptor_malloc(size) : __libc_malloc(size);
}

extern "C" ALLOC_FAULT_UNCHECKED void *calloc(size_t count, size_t size) noexcept
{
    // A product that overflows is left to the allocator, which refuses it.
    size_t total = 0;
    if (Fails(__builtin_mul_overflow(count, size, &total) ? 0 : total)) {
        return nullptr;
    }
    return nullptr != __interceptor_calloc ? __interceptor_calloc(count, size) : __libc_calloc(count, size);
}

extern "C" ALLOC_FAULT_UNCHECKED void *realloc(void *p, size_t size) noexcept
{
    if (Fails(size)) {
        return nullptr;
    }
    return nullptr != __interceptor_realloc ? __interceptor_realloc(p, size) : __libc_realloc(p, size);
}

// The sanitizers answer these themselves, from their own allocator, without a word to malloc: each
// is made here from the malloc above, so it fails where that does. Every delete that can free what
// these gave is here too, with free, since the sanitizer would take memory from malloc handed to its
// own delete for a mismatch. The aligned forms stay the run-time's, new and delete alike.
namespace {

ALLOC_FAULT_UNCHECKED void *NewBlock(size_t size)
{
    void *p = malloc(0 == size ? 1 : size);
    if (nullptr == p) {
        throw std::bad_alloc();
    }
    return p;
}

}  // namespace

ALLOC_FAULT_UNCHECKED void *operator new(size_t size) { return NewBlock(size); }
ALLOC_FAULT_UNCHECKED void *operator new[](size_t size) { return NewBlock(size); }
ALLOC_FAULT_UNCHECKED void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    return malloc(0 == size ? 1 : size);
}
ALLOC_FAULT_UNCHECKED void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    return malloc(0 == size ? 1 : size);
}
ALLOC_FAULT_UNCHECKED void operator delete(void *p) noexcept { free(p); }
ALLOC_FAULT_UNCHECKED void operator delete[](void *p) noexcept { free(p); }
ALLOC_FAULT_UNCHECKED void operator delete(void *p, size_t) noexcept { free(p); }
ALLOC_FAULT_UNCHECKED void operator delete[](void *p, size_t) noexcept { free(p); }
ALLOC_FAULT_UNCHECKED void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
ALLOC_FAULT_UNCHECKED void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }

extern "C" ALLOC_FAULT_UNCHECKED char *strdup(const char *s) noexcept
{
    const size_t cb = strlen(s) + 1;
    char *p = static_cast<char *>(malloc(cb));
    if (nullptr != p) {
        memcpy(p, s, cb);
    }
    return p;
}

extern "C" ALLOC_FAULT_UNCHECKED char *strndup(const char *s, size_t cbMax) noexcept
{
    const size_t cb = strnlen(s, cbMax);
    char *p = static_cast<char *>(malloc(cb + 1));
    if (nullptr != p) {
        memcpy(p, s, cb);
        p[cb] = '\0';
    }
    return p;
}
