/*
 * Checks the Unicode helpers for caseless comparison, upper-casing in UTF-8 and UTF-16, and the
 * shared collator. Tables of parameters cover the ordinary text, and single tests cover buffer
 * limits and refused input. Failures are read in two steps: the return value first, then the error
 * code left in the library's error state.
 */
#include "core/unicode.h"

#include "core/error.h"

#include <gtest/gtest.h>

#include <unicode/ustring.h>

#include <cstdlib>
#include <string>

namespace {

struct CmpCase {
    const char *a;
    const char *b;
    int result;
};

class CaseCmp : public ::testing::TestWithParam<CmpCase> {};

TEST_P(CaseCmp, OrdersTheUpperCaseFormsByRootCollation)
{
    const CmpCase &c = GetParam();
    // The return value has three orderings, -1, 0 and 1, and -2 for failure, so a caller that only
    // tests for a negative result would take an error for "less".
    EXPECT_EQ(c.result, OLIBCUnicodeUtf8StrCaseCmp(c.a, c.b)) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign: "a" against "B" gives -1 and "B" against "a"
    // gives 1. Equal pairs stay 0.
    EXPECT_EQ(-c.result, OLIBCUnicodeUtf8StrCaseCmp(c.b, c.a)) << c.b << " vs " << c.a;
}

INSTANTIATE_TEST_SUITE_P(Text, CaseCmp, ::testing::Values(
    CmpCase{"abc", "ABC", 0},
    CmpCase{"MiXeD", "mixed", 0},
    CmpCase{"", "", 0},
    CmpCase{"a", "B", -1},                   // byte order would put 'B' first
    CmpCase{"\xC3\xA9", "F", -1},            // é before F, not after every ASCII byte
    CmpCase{"stra\xC3\x9F" "e", "STRASSE", 0},  // ß upper-cases to SS
    CmpCase{"\xC3\xA4", "\xC3\x84", 0},      // ä and Ä
    CmpCase{"A", "\xC3\x84", -1},            // A before Ä
    CmpCase{"", "a", -1},
    CmpCase{"10", "9", -1}));

TEST(CaseCmpFailure, InvalidUtf8AndNullArgumentsGiveMinusTwo)
{
    // 0xFF occurs nowhere in UTF-8, and the lone 0xC3 below is a lead byte without its
    // continuation. One sits in the second argument and one in the first, so both sides are
    // checked.
    EXPECT_EQ(-2, OLIBCUnicodeUtf8StrCaseCmp("ok", "\xFF\xFE"));
    EXPECT_EQ(OLIBC_ERR_UNICODE, OLIBCErrGet());
    EXPECT_EQ(-2, OLIBCUnicodeUtf8StrCaseCmp("\xC3", "ok"));
    EXPECT_EQ(OLIBC_ERR_UNICODE, OLIBCErrGet());
    EXPECT_EQ(-2, OLIBCUnicodeUtf8StrCaseCmp(nullptr, "a"));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    EXPECT_EQ(-2, OLIBCUnicodeUtf8StrCaseCmp("a", nullptr));
}

// U+0390 is one UTF-16 unit whose upper case is three: it fills the 2n + 1 buffer exactly, which ICU
// leaves without a terminator.
TEST(CaseCmpFailure, ExpansionThatFillsTheBufferExactlyStillCompares)
{
    EXPECT_EQ(0, OLIBCUnicodeUtf8StrCaseCmp("\xCE\x90", "\xCE\x90"));
    // Only the left side expands here: the right side is already the three upper-case units, so
    // its buffer of 2 * 3 + 1 units has room to spare.
    EXPECT_EQ(0, OLIBCUnicodeUtf8StrCaseCmp("\xCE\x90", "\xCE\x99\xCC\x88\xCC\x81"));
}

TEST(Collator, IsOpenedOnceForTheProcess)
{
    UCollator *first = OLIBCUnicodeOpenCollator();
    ASSERT_NE(nullptr, first);
    // The same pointer is handed out again, so this test must not close it: later callers would
    // get a closed collator.
    EXPECT_EQ(first, OLIBCUnicodeOpenCollator());
}

struct UpperCase {
    const char *src;
    const char *upper;
};

class Utf8Upper : public ::testing::TestWithParam<UpperCase> {};

TEST_P(Utf8Upper, WritesTheFullUpperCaseAndReturnsItsLength)
{
    const UpperCase &c = GetParam();
    // The length counts UTF-8 bytes, not characters: the three umlauts give 6.
    const int len = static_cast<int>(strlen(c.upper));
    char dst[64];
    // The filler makes a missing terminator show, since the string comparison would run on into
    // the x's.
    memset(dst, 'x', sizeof dst);
    EXPECT_EQ(len, OLIBCUnicodeUtf8StrUpper(c.src, dst, sizeof dst));
    EXPECT_STREQ(c.upper, dst);
    // Null with size 0 is the length query; null with any other size is refused, as the size 4
    // case further down shows.
    EXPECT_EQ(len, OLIBCUnicodeUtf8StrUpper(c.src, nullptr, 0)) << "length only";
}

INSTANTIATE_TEST_SUITE_P(Text, Utf8Upper, ::testing::Values(
    UpperCase{"", ""},
    UpperCase{"abc-XYZ 09", "ABC-XYZ 09"},
    UpperCase{"stra\xC3\x9F" "e", "STRASSE"},               // longer than the source
    UpperCase{"\xC3\xA4\xC3\xB6\xC3\xBC", "\xC3\x84\xC3\x96\xC3\x9C"},
    UpperCase{"\xCE\x90", "\xCE\x99\xCC\x88\xCC\x81"},      // one unit becomes three
    UpperCase{"\xEF\xAC\x83", "FFI"}));                     // the ffi ligature

TEST(Utf8UpperSize, ADestinationOfExactlyTheLengthGetsAnEmptyString)
{
    char dst[8] = "junk";
    // STRASSE takes 7 bytes and a terminator. With size 7 nothing is cut: the old "junk" gives way
    // to an empty string and the needed length still comes back, so a result not below the size
    // means the text did not fit.
    EXPECT_EQ(7, OLIBCUnicodeUtf8StrUpper("stra\xC3\x9F" "e", dst, 7));
    EXPECT_STREQ("", dst);
    EXPECT_EQ(7, OLIBCUnicodeUtf8StrUpper("stra\xC3\x9F" "e", dst, 8));
    EXPECT_STREQ("STRASSE", dst);
}

TEST(Utf8UpperSize, BadArgumentsAndInvalidInputFail)
{
    char dst[8];
    EXPECT_EQ(-1, OLIBCUnicodeUtf8StrUpper(nullptr, dst, sizeof dst));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    EXPECT_EQ(-1, OLIBCUnicodeUtf8StrUpper("a", dst, -1));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    EXPECT_EQ(-1, OLIBCUnicodeUtf8StrUpper("a", nullptr, 4));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    EXPECT_EQ(-1, OLIBCUnicodeUtf8StrUpper("a\xFF", dst, sizeof dst));
    EXPECT_EQ(OLIBC_ERR_UNICODE, OLIBCErrGet());
}

TEST(Utf16Upper, ReallocatesABufferThatIsTooSmall)
{
    const UChar src[] = u"stra\u00DFe";
    // The buffer has to come from malloc, because the call may replace it through the pointer it
    // is given.
    UChar *buf = static_cast<UChar *>(malloc(sizeof(UChar) * 2));
    ASSERT_NE(nullptr, buf);
    // The size counts UTF-16 units, not bytes. Six source units become seven, too many for 2, so
    // buf may point elsewhere afterwards and only its new value may be freed.
    EXPECT_EQ(7, OLIBCUnicodeUtf16StrUpper(src, &buf, 2));
    EXPECT_EQ(0, u_strcmp(u"STRASSE", buf));
    free(buf);
}

TEST(Utf16Upper, AResultThatFillsTheBufferIsTerminated)
{
    const UChar src[] = u"ab";
    UChar *buf = static_cast<UChar *>(malloc(sizeof(UChar) * 2));
    ASSERT_NE(nullptr, buf);
    // Two units fit the capacity of 2 but leave no room for the terminator, so the buffer must
    // have grown before buf[2] may be read. That is why a wrong result ends the test here.
    ASSERT_EQ(2, OLIBCUnicodeUtf16StrUpper(src, &buf, 2));
    EXPECT_EQ(0, buf[2]);  // read here, where the sanitizer sees it, not inside ICU
    EXPECT_EQ(0, u_strcmp(u"AB", buf));
    free(buf);
}

TEST(Utf16Upper, RefusesBadArguments)
{
    UChar src[2] = {'a', 0};
    UChar *buf = static_cast<UChar *>(malloc(sizeof(UChar) * 4));
    UChar *none = nullptr;
    EXPECT_EQ(-1, OLIBCUnicodeUtf16StrUpper(nullptr, &buf, 4));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    EXPECT_EQ(-1, OLIBCUnicodeUtf16StrUpper(src, &buf, 0));
    EXPECT_EQ(-1, OLIBCUnicodeUtf16StrUpper(src, nullptr, 4));
    // A valid pointer to a null buffer is refused too: the call does not allocate the first buffer
    // itself.
    EXPECT_EQ(-1, OLIBCUnicodeUtf16StrUpper(src, &none, 4));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    free(buf);
}

}  // namespace
