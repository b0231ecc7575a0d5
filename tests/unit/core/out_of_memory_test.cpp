// Calls run as on a machine out of memory: every way the code asks for memory can fail (the sanitizers
// answer operator new and strdup from their own allocator, so the test allocator stands in front of
// those too), and a key file's rewrite fails cleanly wherever its memory runs out.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <ostream>
#include <string>

#include "core/error.h"
#include "core/kv_write.h"
#include "tests/system/probe/alloc_fault.h"
#include "tests/unit/support/error_state.h"
#include "tests/unit/support/temp_dir.h"

namespace {

struct Allocator {
    const char *szName;
    // One allocation of the kind, released again: true when it failed as out of memory.
    std::function<bool()> fails;
};

// Through a volatile pointer, so that no allocation below is dropped as unused.
template <class Allocate, class Release>
bool Fails(Allocate allocate, Release release)
{
    void *volatile p = nullptr;
    try {
        p = allocate();
    } catch (const std::bad_alloc &) {
        return true;
    }
    if (nullptr == p) {
        return true;
    }
    release(p);
    return false;
}

const Allocator kAllocators[] = {
    {"malloc", [] { return Fails([] { return malloc(24); }, free); }},
    {"calloc", [] { return Fails([] { return calloc(3, 8); }, free); }},
    {"realloc", [] { return Fails([] { return realloc(nullptr, 24); }, free); }},
    {"operator new", [] { return Fails([] { return ::operator new(24); }, [](void *p) { ::operator delete(p); }); }},
    {"operator new[]",
     [] { return Fails([] { return ::operator new[](24); }, [](void *p) { ::operator delete[](p); }); }},
    {"nothrow new",
     [] { return Fails([] { return ::operator new(24, std::nothrow); }, [](void *p) { ::operator delete(p); }); }},
    {"std::string",
     [] {
         return Fails([] { return static_cast<void *>(new std::string(40, 'x')); },
                      [](void *p) { delete static_cast<std::string *>(p); });
     }},
    {"strdup", [] { return Fails([] { return static_cast<void *>(strdup("a text to copy")); }, free); }},
    {"strndup", [] { return Fails([] { return static_cast<void *>(strndup("a text to copy", 6)); }, free); }},
};

void PrintTo(const Allocator &allocator, std::ostream *os) { *os << allocator.szName; }

class AllocFault : public ::testing::TestWithParam<Allocator> {
protected:
    void TearDown() override { allocfault::Disarm(); }
};

TEST_P(AllocFault, FailsWhenArmedAndHandsOnOtherwise)
{
    allocfault::FailNth(1);
    const bool blFailed = GetParam().fails();
    const bool blReached = allocfault::Disarm();
    EXPECT_TRUE(blFailed);
    EXPECT_TRUE(blReached);
    // Disarmed, the same allocation goes through.
    EXPECT_FALSE(GetParam().fails());
}

INSTANTIATE_TEST_SUITE_P(Kinds, AllocFault, ::testing::ValuesIn(kAllocators),
                         [](const auto &info) {
                             std::string name = info.param.szName;
                             for (char &c : name) {
                                 c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

class OutOfMemory : public testsupport::ScratchDir {};

TEST_F(OutOfMemory, SetKeyValueFailsCleanlyWhereverItsMemoryRunsOut)
{
    // A key spelled longer than a short string holds, so its spelling is copied into memory of its own.
    const std::string before = "# settings\n   a_key_spelled_with_blanks_before_it  = old\nother=1\n";
    const std::string after = "# settings\n   a_key_spelled_with_blanks_before_it  =new\nother=1\n";
    const std::string file = Write("f", before);
    int nFailed = 0;
    long n = 1;
    for (;; ++n) {
        testsupport::ClearError();
        allocfault::FailNth(n);
        const int rc = OLIBCFileSetKeyValue(file.c_str(), "a_key_spelled_with_blanks_before_it", "new", nullptr);
        if (!allocfault::Disarm()) {
            EXPECT_EQ(1, rc);
            EXPECT_EQ(after, Read("f"));
            break;
        }
        if (-1 == rc) {
            ++nFailed;
            // The step that found no memory says so (an open, a read or the rewrite's own copy).
            EXPECT_NE(OLIBC_ERR_NONE, OLIBCErrGet()) << "allocation " << n;
            EXPECT_EQ(before, Read("f")) << "allocation " << n;
        } else {
            EXPECT_EQ(1, rc) << "allocation " << n;
            EXPECT_EQ(after, Read("f")) << "allocation " << n;
            Write("f", before);
        }
        // No temporary of the rewrite is left beside the file.
        EXPECT_EQ(1u, Entries()) << "allocation " << n;
    }
    EXPECT_LT(0, nFailed);
    EXPECT_LT(2, n);
}

}  // namespace
